// Filter compiler command line, run as the real program: options and their errors, the output
// name, how the output and statistics files are written, and the guest-mode lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvc_test_util.h"

using kvc_test::agent_port;
using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::policy;
using kvc_test::Result;
using kvc_test::run_kvc;
using kvc_test::RunOptions;
using kvc_test::setting;
using testing::HasSubstr;
using testing::StartsWith;
using xeld_test::TempDir;

namespace {

// Runs the kvc program with a command line and checks its exit status, its two output streams and
// the folder it leaves behind. The output tests compare the full set of file names afterwards, so
// a stray temporary file fails them. Error texts are compared whole where nothing else may be
// printed, which shows that the refusal came before the compile. Runs that might block are started
// with spawn_kvc, so that the test can watch them while they run. The guest-mode tests share a
// fixture that moves the lock file into a folder of their own.
const std::string kUsage = kvc_test::kvc_path() + ": [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";

// Gives the names without "." and ".." as a set, since readdir returns them in no fixed order. A
// folder that cannot be opened gives an empty set too, so a check for emptiness needs the folder
// to exist.
std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(KvcCommandLine, BadCommandLinesExitOneAfterTheUsageLine) {
    TempDir dir;
    xeld_test::WriteFile(dir / "p.xml", policy({agent_port()}));
    const std::string input = dir / "p.xml";
    // A missing option value gives the bare usage line, an argument the program does not know is
    // named first, and an input that cannot be opened gives its own line without usage. The -rc
    // row shows that flags cannot be joined into one argument.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kUsage},
        {{"-r"}, kUsage},
        {{"-r", "-c"}, kUsage},
        {{"-r", "-c", input, "-o"}, kUsage},
        {{"-x", "-c", input}, kvc_test::kvc_path() + ": invalid option '-x'\n\n" + kUsage},
        {{"-r", "-c", input, "extra"}, kvc_test::kvc_path() + ": invalid option 'extra'\n\n" + kUsage},
        {{"-rc", input}, kvc_test::kvc_path() + ": invalid option '-rc'\n\n" + kUsage},
        {{"-r", "-c", dir / "missing.xml"}, "can't open " + dir / "missing.xml" + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = run_kvc(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
    }
    EXPECT_EQ((std::set<std::string>{"p.xml"}), files_in(dir.path()));
}

TEST(KvcCommandLine, VersionAndHelpExitZero) {
    // The trailing -c lacks its file, which is an error in the test above; -v still wins and the
    // run exits 0.
    Result v = run_kvc({"-v", "-c"});
    EXPECT_EQ(0, v.status);
    EXPECT_EQ("12.6.0.5801\n", v.out);
    EXPECT_EQ("", v.err);

    Result h = run_kvc({"-h"});
    EXPECT_EQ(0, h.status);
    // Help splits its text: the usage line goes to standard error, the option list to standard
    // output.
    EXPECT_EQ(kUsage, h.err);
    EXPECT_EQ("\nOptions:\n  -h               print this help\n  -v               print version\n"
              "  -r               raw mode, no BIO (compression or encryption)\n"
              "  -s               dump statistics to kvc.stats\n  -g               guest mode\n"
              "  -o <outfile>     specify output file\n  -c <infile>      specify input file\n\nversion: 12.6.0.5801\n",
              h.out);
}

TEST(KvcOutput, TheOutputNameComesFromTheLastDotOfThePolicyPathOrFromMinusO) {
    // The last dot after the last slash starts the part that .qrf replaces, and without one .qrf
    // is added at the end: sub/a.b.xml gives sub/a.b.qrf, policy gives policy.qrf. Of two -o
    // options the last counts. The long output names have 255 characters, in the last row 251 plus
    // the four of .qrf.
    struct Case {
        std::string input;
        std::vector<std::string> extra;
        std::string output;
    } cases[] = {
        {"policy.enc", {}, "policy.qrf"},
        {"policy", {}, "policy.qrf"},
        {"dir.old/policy", {}, "dir.old/policy.qrf"},  // the dot of the folder is not the policy's
        {"sub/a.b.xml", {}, "sub/a.b.qrf"},
        {"policy.xml", {"-o", "chosen.bin"}, "chosen.bin"},
        {"policy.xml", {"-o", "first.bin", "-o", "last.bin"}, "last.bin"},
        // The longest names a folder holds: the temporary file beside has a short name of its own.
        {"policy.xml", {"-o", std::string(255, 'o')}, std::string(255, 'o')},
        {std::string(251, 'p') + ".xml", {}, std::string(251, 'p') + ".qrf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        mkdir((dir / "dir.old").c_str(), 0755);
        mkdir((dir / "sub").c_str(), 0755);
        xeld_test::WriteFile(dir / c.input, policy({setting("tcpMssLimit", "5"), agent_port()}));
        std::vector<std::string> args = {"-r", "-c", c.input};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunOptions in_dir;
        // The names in the table are relative, so the run has to start in the test's folder.
        in_dir.cwd = dir.path();
        Result r = run_kvc(args, in_dir);
        ASSERT_EQ(0, r.status) << r.err;
        Compiled file(dir / c.output);
        ASSERT_TRUE(file.ok());
        // The value 5 of tcpMssLimit shows that the file holds this policy, not just that some
        // file was written.
        EXPECT_EQ(5u, file.root()->settings[40]);
    }
}

TEST(KvcOutput, TheFileIsPrivateAndNoTemporaryStaysBehind) {
    TempDir dir;
    Result r = compile_raw(dir, policy({setting("standbySecret1", "77"), agent_port()}));
    ASSERT_EQ(0, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat((dir / "policy.qrf").c_str(), &st));
    // The mask drops the file type and keeps the permission bits: read and write for the owner and
    // nothing for anyone else, in a file compiled from a policy that sets standbySecret1.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ((std::set<std::string>{"policy.xml", "policy.qrf"}), files_in(dir.path()));
}

TEST(KvcOutput, AFailedRunLeavesAnOlderFileAsItWas) {
    TempDir dir;
    xeld_test::WriteFile(dir / "policy.qrf", "older");
    Result r = compile_raw(dir, policy({"<bogus/>"}));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("older", xeld_test::ReadFile(dir / "policy.qrf"));
    EXPECT_EQ((std::set<std::string>{"policy.xml", "policy.qrf"}), files_in(dir.path()));
}

// A name that cannot be written is refused before the policy is even opened: nothing is
// compiled, nothing printed but the one line.
TEST(KvcOutput, ANameThatCannotFitIsRefusedBeforeAnyWork) {
    TempDir dir;
    // The input's name has 254 characters and is legal, but the derived name, with .qrf for .x,
    // has 256, one over the 255 that a folder entry may have.
    const std::string input = dir / (std::string(252, 'x') + ".x");
    xeld_test::WriteFile(input, policy({agent_port()}));
    // The folder, a slash and the n's add up to 1024, one over the 1023 characters the program
    // accepts. The last part may exceed 255 as well, yet the expected message is the one about the
    // whole length, so that check must come first.
    const std::string long_path = dir / std::string(1024 - dir.path().size() - 1, 'n');
    ASSERT_EQ(1024u, long_path.size());
    const std::string long_part = dir / std::string(256, 'o');
    const std::string derived = dir / (std::string(252, 'x') + ".qrf");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", long_path},
         kvc_test::kvc_path() + ": output file name longer than 1023 characters: " + long_path + "\n"},
        {{"-o", long_part}, "can't open " + long_part + " for writing: File name too long\n"},
        {{}, "can't open " + derived + " for writing: File name too long\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"-r", "-c", input};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run_kvc(args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
    }
    EXPECT_EQ((std::set<std::string>{std::string(252, 'x') + ".x"}), files_in(dir.path()));
}

TEST(KvcOutput, AnOutputInAMissingFolderIsRefused) {
    TempDir dir;
    // The expected ending starts with a newline, so other output comes before it: unlike an
    // over-long name, a missing folder is reported after the compile has begun to print.
    Result missing_folder = compile_raw(dir, policy({agent_port()}), {"-o", dir / "no/such/out.qrf"});
    EXPECT_EQ(1, missing_folder.status);
    // The line ends the output: under the sanitizers a leaked compile result would follow it.
    EXPECT_THAT(missing_folder.err,
                testing::EndsWith("\ncan't open " + dir / "no/such/out.qrf" + " for writing: No such file or directory\n"));
    EXPECT_EQ((std::set<std::string>{"policy.xml"}), files_in(dir.path()));
}

// The output is opened by name when the compiled file is put in place: a folder there fails with
// the output's own name and no temporary file stays behind.
TEST(KvcOutput, AFolderInPlaceOfTheOutputIsRefused) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "od").c_str(), 0755));
    Result r = compile_raw(dir, policy({agent_port()}), {"-o", dir / "od"});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, testing::EndsWith("\ncan't open " + dir / "od" + " for writing: Is a directory\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr(".kvc-")));
    EXPECT_EQ((std::set<std::string>{"policy.xml", "od"}), files_in(dir.path()));
    EXPECT_TRUE(files_in(dir / "od").empty());
}

// What the output names is replaced by the rename: anything but a regular file is refused before
// the compile and left as it was. The node is made in the test's folder, never a real device.
TEST(KvcOutput, ANodeAFifoOrALinkInPlaceOfTheOutputIsRefused) {
    enum Kind { kFifo, kLinkToAFile, kDanglingLink, kDevice };
    const struct {
        const char *name;
        Kind kind;
    } rows[] = {{"fifo", kFifo}, {"link to a file", kLinkToAFile}, {"dangling link", kDanglingLink}, {"device", kDevice}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string out = dir / "out.qrf";
        xeld_test::WriteFile(dir / "target", "older");
        if (row.kind == kFifo) {
            ASSERT_EQ(0, mkfifo(out.c_str(), 0644));
        } else if (row.kind == kLinkToAFile) {
            ASSERT_EQ(0, symlink("target", out.c_str()));
        } else if (row.kind == kDanglingLink) {
            ASSERT_EQ(0, symlink("missing", out.c_str()));
        } else if (mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            // Making a device node needs privileges, and EPERM is the one failure let through. The
            // loop goes on instead of skipping the test, since the rows before have done their
            // checks.
            ASSERT_EQ(EPERM, errno);
            printf("device node: skipped, mknod needs root\n");
            continue;
        }
        struct stat before;
        // lstat looks at the link itself; stat would follow it and fail on the dangling one.
        ASSERT_EQ(0, lstat(out.c_str(), &before));
        Result r = compile_raw(dir, policy({agent_port()}), {"-o", out});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("can't open " + out + " for writing: not a regular file\n", r.err);
        EXPECT_EQ("", r.out);
        struct stat after;
        ASSERT_EQ(0, lstat(out.c_str(), &after));
        // A rename over the node would bring in a file with another inode, so an equal inode and
        // mode show that it was not replaced.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ("older", xeld_test::ReadFile(dir / "target"));
        EXPECT_EQ((std::set<std::string>{"policy.xml", "out.qrf", "target"}), files_in(dir.path()));
    }
}

// An output that is the input, by its name, by the name derived from it or by another link to it,
// would overwrite the policy: refused, and the policy stays.
TEST(KvcOutput, AnOutputThatIsTheInputIsRefused) {
    const std::string text = policy({agent_port()});
    // The rows reach the input by the same text, by another spelling, by the derived name, where
    // x.qrf maps to itself, and by a second hard link. Comparing names as strings would miss the
    // second and the last.
    const struct {
        const char *input;
        std::vector<std::string> extra;
        const char *output;
    } rows[] = {
        {"same.xml", {"-o", "same.xml"}, "same.xml"},
        {"same.xml", {"-o", "./same.xml"}, "./same.xml"},
        {"x.qrf", {}, "x.qrf"},
        {"same.xml", {"-o", "hard.qrf"}, "hard.qrf"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.output);
        TempDir dir;
        xeld_test::WriteFile(dir / row.input, text);
        // Made in each row, not just the one that names it, so the expected listing has the same
        // form throughout.
        ASSERT_EQ(0, link((dir / row.input).c_str(), (dir / "hard.qrf").c_str()));
        std::vector<std::string> args = {"-r", "-c", row.input};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        Result r = run_kvc(args, in_dir);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(std::string("can't open ") + row.output + " for writing: it is the input\n", r.err);
        EXPECT_EQ(text, xeld_test::ReadFile(dir / row.input));
        EXPECT_EQ((std::set<std::string>{row.input, "hard.qrf"}), files_in(dir.path()));
    }
}

// Waits for a run that may hang on what it was handed; one still running after the bound is
// killed and counts as hung (-2).
int bounded_status(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes this a poll: 0 comes back while the child runs. An exit status is 0 to
        // 255, so -1 for a run ended by a signal and -2 for a hung one cannot be mistaken for it.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
}

TEST(KvcOutput, MinusSPutsTheStatisticsFileInTheCurrentFolder) {
    TempDir dir;
    xeld_test::WriteFile(dir / "p.xml", policy({agent_port()}));
    xeld_test::WriteFile(dir / "kvc.stats", "older");
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    Result r = run_kvc({"-s", "-r", "-c", "p.xml"}, in_dir);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE("older", xeld_test::ReadFile(dir / "kvc.stats"));
    EXPECT_EQ((std::set<std::string>{"p.xml", "p.qrf", "kvc.stats"}), files_in(dir.path()));

    // A compile that fails keeps the statistics it wrote, in place of the older file.
    xeld_test::WriteFile(dir / "bad.xml", policy({"<bogus/>"}));
    Result bad = run_kvc({"-s", "-r", "-c", "bad.xml"}, in_dir);
    EXPECT_EQ(1, bad.status);
    EXPECT_EQ((std::set<std::string>{"p.xml", "p.qrf", "bad.xml", "kvc.stats"}), files_in(dir.path()));
}

// The statistics file follows the output's rule: what its name holds is replaced by a rename,
// so anything but a regular file there is refused before the compile, unfollowed and unopened.
// The FIFO has a reader, so a run that opened it would go on rather than hang the test.
TEST(KvcOutput, AFifoOrALinkInPlaceOfTheStatisticsFileIsRefused) {
    enum Kind { kFifo, kLinkToAFile, kDanglingLink };
    const struct {
        const char *name;
        Kind kind;
    } rows[] = {{"fifo", kFifo}, {"link to a file", kLinkToAFile}, {"dangling link", kDanglingLink}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        xeld_test::WriteFile(dir / "p.xml", policy({agent_port()}));
        xeld_test::WriteFile(dir / "target", "older");
        const std::string stats = dir / "kvc.stats";
        int reader = -1;
        if (row.kind == kFifo) {
            ASSERT_EQ(0, mkfifo(stats.c_str(), 0644));
            // O_NONBLOCK lets the read end open at once; a blocking open would wait for a writer
            // that is not there yet.
            reader = open(stats.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        } else {
            ASSERT_EQ(0, symlink(row.kind == kLinkToAFile ? "target" : "missing", stats.c_str()));
        }
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        // The captured streams go to a separate folder, so they do not show up in the listing of
        // dir.
        TempDir capture;
        int status = bounded_status(
            kvc_test::spawn_kvc({"-s", "-r", "-c", "p.xml"}, in_dir, capture / "out", capture / "err"));
        if (reader >= 0)
            close(reader);
        EXPECT_EQ(1, status);
        EXPECT_EQ("can't open kvc.stats for writing: not a regular file\n", xeld_test::ReadFile(capture / "err"));
        EXPECT_EQ("older", xeld_test::ReadFile(dir / "target"));
        EXPECT_EQ((std::set<std::string>{"p.xml", "kvc.stats", "target"}), files_in(dir.path()));
    }
}

// Guest mode locks "/tmp/kvc.lck", moved under XELD_ROOT for the tests.
class KvcGuestLock : public testing::Test {
protected:
    // The lock file's folder has to exist before a guest run. GoogleTest builds a new fixture for
    // each test, so the lock file and the policy are not shared between tests.
    void SetUp() override {
        ASSERT_EQ(0, mkdir((root_ / "tmp").c_str(), 0755));
        xeld_test::WriteFile(root_ / "p.xml", policy({agent_port()}));
        options_.env = {{"XELD_ROOT", root_.path()}};
    }
    std::string lock_path() const { return root_ / "tmp/kvc.lck"; }
    std::vector<std::string> guest_args() const { return {"-g", "-r", "-c", root_ / "p.xml"}; }

    TempDir root_;
    RunOptions options_;
};

TEST_F(KvcGuestLock, ARunCreatesTheLockFileAndCompiles) {
    Result r = run_kvc(guest_args(), options_);
    ASSERT_EQ(0, r.status) << r.err;
    struct stat st;
    // The lock file is still there after the run; lstat makes sure that it is a file itself and
    // not a link to one.
    ASSERT_EQ(0, lstat(lock_path().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(xeld_test::FileExists(root_ / "p.qrf"));
}

TEST_F(KvcGuestLock, ALinkOrAFolderInPlaceOfTheLockFileIsRefused) {
    xeld_test::WriteFile(root_ / "target", "keep");
    // The link points to an existing file, so following it could succeed; the run must fail on the
    // link, and the target must keep its text.
    ASSERT_EQ(0, symlink((root_ / "target").c_str(), lock_path().c_str()));
    Result link = run_kvc(guest_args(), options_);
    EXPECT_EQ(1, link.status);
    EXPECT_THAT(link.err, StartsWith(kvc_test::kvc_path() + ": can't lock " + lock_path() + ": "));
    EXPECT_EQ("keep", xeld_test::ReadFile(root_ / "target"));

    ASSERT_EQ(0, unlink(lock_path().c_str()));
    ASSERT_EQ(0, mkdir(lock_path().c_str(), 0755));
    Result folder = run_kvc(guest_args(), options_);
    EXPECT_EQ(1, folder.status);
    EXPECT_THAT(folder.err, HasSubstr("can't lock " + lock_path() + ": "));
    EXPECT_FALSE(xeld_test::FileExists(root_ / "p.qrf"));
}

// Another user's lock file would make every guest run wait on that user's lock: refused at once
// with the reason, though that user holds the lock.
TEST_F(KvcGuestLock, AnotherUsersLockFileIsRefusedWithoutWaiting) {
    int fd = open(lock_path().c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    // Giving a file away needs root, so an ordinary user's run ends here as skipped. It happens
    // before the lock is taken, and the early exit closes the descriptor itself.
    if (fchown(fd, 65534, 65534) != 0) {
        ASSERT_EQ(EPERM, errno);
        close(fd);
        GTEST_SKIP() << "another user's file needs root";
    }
    // The zeroed l_start and l_len cover the file from its start to its end, however long it
    // grows.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Record locks belong to a process and a child does not inherit them, so the spawned run meets
    // this lock as one held by somebody else.
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &whole));
    TempDir capture;
    // If the run waited for the lock, which is held until the close below, bounded_status would
    // return -2 and the check for 1 would fail.
    int status = bounded_status(kvc_test::spawn_kvc(guest_args(), options_, capture / "out", capture / "err"));
    close(fd);
    EXPECT_EQ(1, status);
    EXPECT_EQ(kvc_test::kvc_path() + ": can't lock " + lock_path() + ": owned by another user\n",
              xeld_test::ReadFile(capture / "err"));
    EXPECT_FALSE(xeld_test::FileExists(root_ / "p.qrf"));
}

// Whether the kernel lists a lock request of pid waiting for the lock file.
bool waiting_for_lock(pid_t pid, ino_t inode) {
    // In /proc/locks a blocked request is marked with "->", and the file is given as
    // major:minor:inode. The colon and spaces around the numbers stop inode 123 from matching 1234
    // and process 12 from matching 312. If the list cannot be opened, the answer is false.
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string ino = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos &&
            line.find(ino) != std::string::npos)
            return true;
    return false;
}

TEST_F(KvcGuestLock, AGuestRunWaitsWhileAnotherHoldsTheLock) {
    int fd = open(lock_path().c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &whole));
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));

    TempDir capture;
    pid_t pid = kvc_test::spawn_kvc(guest_args(), options_, capture / "out", capture / "err");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    // The state is read before the clock, so there is at least one look even with the deadline
    // passed, and waiting keeps the last answer.
    while (!(waiting = waiting_for_lock(pid, st.st_ino)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An EXPECT rather than an ASSERT: after a failure the test must still go on to release the
    // lock and collect the child.
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(xeld_test::FileExists(root_ / "p.qrf"));

    whole.l_type = F_UNLCK;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &whole));
    EXPECT_EQ(0, kvc_test::wait_status(pid)) << xeld_test::ReadFile(capture / "err");
    EXPECT_TRUE(xeld_test::FileExists(root_ / "p.qrf"));
    // Closing any descriptor of the file drops this process's locks on it, so the descriptor must
    // stay open, and the test must not open and close the file elsewhere, while the lock is
    // needed.
    close(fd);
}

} // namespace
