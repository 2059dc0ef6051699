// Log files: rotation by size through the real writer, the retry of a live file that could not be
// opened, the rules by which the guest list file is reloaded, and whole lines in a file that
// several processes append to at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <map>
#include <utility>

#include "log_fixture.h"

using xeld_test::FileExists;
using xeld_test::Grep;
using xeld_test::ReadFile;
using xeld_test::WriteFile;

namespace {

// Every line also goes to standard output; megabytes of it stay out of the test's output.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// Logs n records of about 2 KB each through a writer that keeps count files of 1 MiB: 1000
// records pass the rotation size, which is checked at records 1, 1001, 2001 ...
void LogBulk(int count, int n) {
    xeld_log_file_count = count;
    xeld_log_file_MB = 1;
    QuietStdout quiet;
    xeld_log_init();
    std::string filler(2000, 'x');
    for (int i = 1; i <= n; i++) XELD_LOG(LOG_ERR, "bulk %05d %s", i, filler.c_str());
    xeld_log_fini();
}

// A file of that size that holds no data.
int MakeSparse(const char *path, off_t size) {
    const int fd = creat(path, 0600);
    if (fd < 0) return -1;
    const int rc = ftruncate(fd, size);
    close(fd);
    return rc;
}

}  // namespace

TEST_F(LogTest, RotationWithCountThreeKeepsTwoCopiesAndDropsTheOldest) {
    LogBulk(3, 3001);  // three rotations
    std::string live = MainLog(), one = Path("kv_am-01.log"), two = Path("kv_am-02.log");
    EXPECT_TRUE(FileExists(live));
    EXPECT_TRUE(FileExists(one));
    EXPECT_TRUE(FileExists(two));
    EXPECT_FALSE(FileExists(Path("kv_am-03.log")));

    // Records 1-1001 were in the copy deleted by the third rotation.
    EXPECT_EQ(0u, Grep(live, "bulk ").size());
    EXPECT_EQ(1000u, Grep(one, "bulk ").size());
    EXPECT_EQ(1000u, Grep(two, "bulk ").size());
    EXPECT_EQ(1u, Grep(two, "bulk 01002 ").size());
    EXPECT_EQ(1u, Grep(one, "bulk 03001 ").size());
    // The third rotation's lines went into the file it rotated.
    EXPECT_EQ(1u, Grep(one, "[kv_am/5] | Check log rotate kv_am 2/3 drop:0 ").size());
    EXPECT_EQ(1u, Grep(one, "| mv " + one + " -> " + two + " success |").size());
    EXPECT_EQ(1u, Grep(one, "| mv " + live + " -> " + one + " success |").size());
}

TEST_F(LogTest, FirstRotationReportsTheMissingCopies) {
    LogBulk(5, 1001);
    std::string one = Path("kv_am-01.log");
    for (int k = 1; k <= 3; k++) {
        char copy[32];
        snprintf(copy, sizeof copy, "kv_am-%02d.log", k);
        EXPECT_EQ(1u, Grep(one, "| acceess file " + Path(copy) + " failed (2) No such file or directory |").size()) << k;
    }
    EXPECT_EQ(1u, Grep(one, "| mv " + MainLog() + " -> " + one + " success |").size());
    EXPECT_FALSE(FileExists(Path("kv_am-02.log")));
}

TEST_F(LogTest, CountOneNeverRotates) {
    LogBulk(1, 1001);
    EXPECT_FALSE(FileExists(Path("kv_am-01.log")));
    EXPECT_EQ(1001u, Grep(MainLog(), "bulk ").size());
    EXPECT_EQ(1u, Grep(MainLog(), "[kv_am/5] | Disable log rotate because log count = 1 |").size());
}

TEST_F(LogTest, LiveFileThatCouldNotBeOpenedIsRetriedAtTheNextCheck) {
    std::string folder = Path("later");
    free(xeld_log_path);
    xeld_log_path = strdup(folder.c_str());
    xeld_log_info *info = xeld_log_info_new(NULL);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(nullptr, info->file);
    xeld_log_rotate(info);
    EXPECT_EQ(nullptr, info->file);

    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    xeld_log_rotate(info);
    ASSERT_NE(nullptr, info->file);
    xeld_log_info_delete(info);
    EXPECT_EQ(1u, Grep(folder + "/kv_am.log", "[kv_am/5] | Check log rotate kv_am 0/5 ").size());
}

TEST_F(LogTest, GuestListReloadRules) {
    std::string list = Path("kv_am-guest.ini"), status = Path("status.log");
    FILE *out = fopen(status.c_str(), "w");
    ASSERT_NE(nullptr, out);
    auto write_list = [&](const std::string &contents, time_t mtime) {
        WriteFile(list, contents);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, list.c_str(), times, 0));
    };
    auto lines_with = [&](const std::string &needle) {
        fflush(out);
        return Grep(status, needle).size();
    };

    xeld_log_monitor(out);  // no file, no list: nothing to say
    EXPECT_EQ(0u, lines_with(">> LOG"));

    write_list("g1\nother\n", 1000);
    xeld_log_monitor(out);
    EXPECT_TRUE(xeld_log_guest_listed("g1"));
    EXPECT_TRUE(xeld_log_guest_listed("other"));
    EXPECT_EQ(1u, lines_with(">> LOG: kv_am-guest.ini modifytime changed! 0 -> 1000 |"));
    EXPECT_EQ(1u, lines_with(">> LOG: kv_am-guest.ini modifytime changed! 1000 -> 1000 done |"));

    write_list("g2\n", 1000);  // same modification time: not read again
    xeld_log_monitor(out);
    EXPECT_TRUE(xeld_log_guest_listed("g1"));
    EXPECT_FALSE(xeld_log_guest_listed("g2"));

    write_list("", 2000);  // emptied: a read error, the previous list stays, tried again later
    xeld_log_monitor(out);
    xeld_log_monitor(out);
    EXPECT_EQ(2u, lines_with(">> LOG: fread(kv_am-guest.ini) error 0 |"));
    EXPECT_TRUE(xeld_log_guest_listed("g1"));

    write_list("g3\r\n", 3000);  // lines are not trimmed
    xeld_log_monitor(out);
    EXPECT_FALSE(xeld_log_guest_listed("g1"));
    EXPECT_FALSE(xeld_log_guest_listed("g3"));
    EXPECT_TRUE(xeld_log_guest_listed("g3\r"));

    ASSERT_EQ(0, unlink(list.c_str()));  // deleted: the list is dropped
    xeld_log_monitor(out);
    EXPECT_FALSE(xeld_log_guest_listed("g3\r"));
    EXPECT_EQ(1u, lines_with(">> LOG: kv_am-guest.ini modifytime changed! 3000 -> 0 done |"));
    xeld_log_monitor(out);
    EXPECT_EQ(1u, lines_with("3000 -> 0 done"));
    fclose(out);
}

// What is not a regular file of at most 1 MB is not read: a FIFO would hold the writer, a huge
// file its memory. The previous list stays, and the refusal is written once per change.
TEST_F(LogTest, GuestListThatIsNoRegularFileOrTooLargeIsRefused) {
    std::string list = Path("kv_am-guest.ini"), status = Path("status.log");
    FILE *out = fopen(status.c_str(), "w");
    ASSERT_NE(nullptr, out);
    auto set_mtime = [&](time_t mtime) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, list.c_str(), times, 0));
    };
    auto lines_with = [&](const std::string &needle) {
        fflush(out);
        return Grep(status, needle).size();
    };
    WriteFile(list, "g1\n");
    set_mtime(1000);
    xeld_log_monitor(out);
    ASSERT_TRUE(xeld_log_guest_listed("g1"));

    const struct {
        const char *what;
        int (*make)(const char *path);
        std::string line;
    } rows[] = {
        {"directory", [](const char *p) { return mkdir(p, 0700); }, "kv_am-guest.ini is not a regular file"},
        {"fifo", [](const char *p) { return mkfifo(p, 0600); }, "kv_am-guest.ini is not a regular file"},
        {"too large", [](const char *p) { return MakeSparse(p, (1 << 20) + 1); },
         "kv_am-guest.ini is too large: 1048577 bytes, at most 1048576, previous list kept"},
    };
    time_t mtime = 2000;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(0, remove(list.c_str()));
        ASSERT_EQ(0, row.make(list.c_str()));
        set_mtime(mtime++);
        const size_t before = lines_with(row.line);
        xeld_log_monitor(out);
        xeld_log_monitor(out);
        EXPECT_EQ(before + 1, lines_with(row.line));
        EXPECT_TRUE(xeld_log_guest_listed("g1"));
    }
    ASSERT_EQ(0, remove(list.c_str()));
    WriteFile(list, "g2\n");
    set_mtime(mtime);
    xeld_log_monitor(out);
    EXPECT_TRUE(xeld_log_guest_listed("g2"));
    EXPECT_FALSE(xeld_log_guest_listed("g1"));
    fclose(out);
}

namespace {

// The text of line i of writer w (kind 'w' worker, 's' supervisor): its own letter, so that a
// piece of another line inside it shows, and a length from 1 to 1900 bytes, so that lines
// straddle every buffer size (the whole record stays within the 2047 characters a text keeps).
std::string Filler(char kind, int w, int i) {
    const char letter = char((kind == 'w' ? 'a' : 'p') + w);
    return std::string(1 + (size_t)(w * 7919 + i * 104729) % 1900, letter);
}

// The exit status of a child, waiting at most timeout_ms; a child still running then is killed
// and counts as failed.
int WaitChild(pid_t pid, int timeout_ms) {
    const int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        close(fd);
        if (ready == 0) kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Worker processes (each through its writer thread) and supervisor processes append to one log at
// once, as the daemon's two processes do: every line in the file is one whole record. A writer
// whose stream flushed its buffer wherever it filled put pieces of lines into the file, and the
// other processes' lines between them.
TEST_F(LogTest, ProcessesAppendingToOneLogAtOnceNeverCutALine) {
    const int kWorkers = 3, kSupervisors = 2, kWorkerLines = 1500, kSupervisorLines = 300;
    const std::string log = MainLog();
    // What the lines depend on, whatever the cases before this one in the process left.
    xeld_log_mask = 0x1f;
    xeld_log_file_MB = 64;        // no rotation within the test's 5 MB
    xeld_log_queue_size = 10000;  // no record dropped
    xeld_log_set_uuid("");
    int start[2];
    ASSERT_EQ(0, pipe(start));
    std::vector<pid_t> children;
    for (int c = 0; c < kWorkers + kSupervisors; c++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid > 0) {
            children.push_back(pid);
            continue;
        }
        // The child: standard streams off, then all start when the parent closes the pipe.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(start[1]);
        char byte;
        while (read(start[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (c < kWorkers) {
            xeld_log_init();
            for (int i = 0; i < kWorkerLines; i++)
                XELD_LOG(LOG_ERR, "worker %d line %d %s", c, i, Filler('w', c, i).c_str());
            xeld_log_fini();
        } else {
            xeld_watchdog_log_path = strdup(log.c_str());
            const int s = c - kWorkers;
            for (int i = 0; i < kSupervisorLines; i++)
                XELD_LOG_SUPERVISOR(LOG_ERR, "supervisor %d line %d %s", s, i, Filler('s', s, i).c_str());
        }
        _exit(0);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) EXPECT_EQ(0, WaitChild(pid, 120000));

    // Every line opens with its time and holds one record head; the lines of the test's records
    // hold their whole text, once each. The writer's own lines ("Check log rotate") are whole too.
    std::map<std::pair<char, int>, std::vector<int>> seen;  // (kind, writer) -> count per line
    size_t broken = 0, foreign = 0;
    std::string first_broken;
    auto Broken = [&](const std::string &line) {
        if (broken++ == 0) first_broken = line.substr(0, 200);
    };
    const std::vector<std::string> lines = xeld_test::ReadLines(log);
    for (const std::string &line : lines) {
        const size_t head = line.find(": [kv_am");
        if (line.size() < 40 || !isdigit((unsigned char)line[0]) || line[4] != '-' || head != 26 ||
            line.find(": [kv_am", head + 1) != std::string::npos) {
            Broken(line);
            continue;
        }
        char kind;
        int w, i, used = 0;
        const size_t text = line.find("] | ") + 4;
        if (sscanf(line.c_str() + text, "worker %d line %d %n", &w, &i, &used) == 2 && used > 0) {
            kind = 'w';
        } else if (sscanf(line.c_str() + text, "supervisor %d line %d %n", &w, &i, &used) == 2 && used > 0) {
            kind = 's';
        } else {
            foreign++;
            if (line.find("[kv_am/5] | ") == std::string::npos || line.rfind(":log") != line.size() - 4) Broken(line);
            continue;
        }
        const int writers = kind == 'w' ? kWorkers : kSupervisors, count = kind == 'w' ? kWorkerLines : kSupervisorLines;
        // A worker's line ends in its empty uuid and domain, a supervisor's in the domain "log".
        const std::string expected = Filler(kind, w, i) + " | log_files_test.cpp:", tail = kind == 'w' ? "::" : "::log";
        if (w < 0 || w >= writers || i < 0 || i >= count || line.compare(text + (size_t)used, expected.size(), expected) != 0 ||
            line.rfind(tail) != line.size() - tail.size()) {
            Broken(line);
            continue;
        }
        std::vector<int> &counts = seen[{kind, w}];
        counts.resize((size_t)count);
        counts[(size_t)i]++;
    }
    EXPECT_EQ(0u, broken) << "the first: " << first_broken;
    EXPECT_EQ((size_t)(kWorkers * kWorkerLines + kSupervisors * kSupervisorLines), lines.size() - foreign - broken);
    for (int c = 0; c < kWorkers + kSupervisors; c++) {
        const char kind = c < kWorkers ? 'w' : 's';
        const int w = c < kWorkers ? c : c - kWorkers, count = c < kWorkers ? kWorkerLines : kSupervisorLines;
        std::vector<int> counts = seen[{kind, w}];
        counts.resize((size_t)count);
        int wrong = 0;
        for (int n : counts) wrong += n != 1;
        EXPECT_EQ(0, wrong) << "lines of " << kind << " " << w << " missing or repeated";
    }
}
