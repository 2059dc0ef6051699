// The daemon-state record through its real file: supervisor, worker and print sides, with
// forked children as the other process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "xeld_log.h"
#include "xeld_prefix.h"
#include "xeld_states.h"
#include "xeld_test_util.h"

// The install root is read once per process, and the record is mapped for the process's life.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace {

// Runs the daemon-state record through its file: a test plants a file, or none, takes the role of
// supervisor, worker or print side, and compares the bytes, mode and log lines that result. The
// role is a setting of one singleton per process, so a second role at the same time runs in a
// forked child, whose exit status and standard output come back to the test. Worker lines are
// caught in this list; a child fills its own copy, which the parent never sees. SetUp has to set
// the root before the singletons are first used.
std::vector<std::string> g_lines;  // the worker's log lines, caught at g_log

void CatchLine(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    g_lines.push_back(message);
}

bool Caught(const std::string &part) {
    for (const auto &line : g_lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

struct ChildResult {
    // As waitpid gives it, so it has to be read through ExitedWith; it stays -1 if the wait fails.
    int status;
    std::string out;  // what the child wrote on standard output
};

// Runs body in a forked child whose standard output comes back through a pipe; the child's
// exit status is body's answer.
ChildResult RunInChild(const std::function<int()> &body) {
    int pipe_fd[2];
    EXPECT_EQ(0, pipe(pipe_fd));
    // Text still in the buffer would be copied by the fork and come out a second time, through the
    // child's pipe.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fd[1], STDOUT_FILENO);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        int rc = body();
        // _exit does not flush stdio, so the output would be lost without this.
        fflush(stdout);
        // Leaves without exit handlers or destructors; the temporary directory and the test run
        // belong to the parent.
        _exit(rc);
    }
    // While the parent holds a write end too, the read below never reaches the end of the pipe.
    close(pipe_fd[1]);
    ChildResult result{-1, ""};
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
    close(pipe_fd[0]);
    // Waited for after the pipe is drained, because a child facing a full pipe would not end
    // before someone reads.
    EXPECT_EQ(pid, waitpid(pid, &result.status, 0));
    return result;
}

// A file that cannot be opened gives an empty string, so a missing log reads like an empty one.
std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// False for a child that was killed by a signal, so a crash on the mapping never passes as a
// normal end.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

class DaemonStates : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        // Has to come before the first GetInstance below, which may read the root for good.
        setenv("XELD_ROOT", root_.c_str(), 1);
        path_ = XELDPrefix::GetInstance()->GetUnixSHMPath();
        // The path must begin with the temporary root; otherwise the tests would write to and
        // delete a file outside it.
        ASSERT_EQ(0u, path_.rfind(root_, 0)) << path_;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        g_log_set_default_handler(CatchLine, nullptr);
        xeld_log_mask = 0xff;
        states_ = XELDStates::GetInstance();
    }

    void WriteFile(const void *data, size_t size, mode_t mode) {
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)size, write(fd, data, size));
        // open applies the umask and ignores the mode of a file that already exists: 0666 under a
        // umask of 022 would become 0644.
        ASSERT_EQ(0, fchmod(fd, mode));
        close(fd);
    }
    void WriteRecord(const xeld_states_record &record) { WriteFile(&record, sizeof record, 0600); }

    // The file as it lies on disk, apart from any mapping.
    std::string FileBytes() { return ReadWhole(path_); }
    xeld_states_record FileRecord() {
        xeld_states_record record;
        std::string bytes = FileBytes();
        EXPECT_EQ(sizeof record, bytes.size());
        // Bounded by both sizes, since a file of the wrong length fails the expectation above but
        // does not end the test.
        memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
        return record;
    }
    mode_t FileMode() {
        struct stat st;
        // lstat looks at the path itself and does not follow a symbolic link.
        EXPECT_EQ(0, lstat(path_.c_str(), &st));
        return st.st_mode & 07777;
    }

    xeld_test::TempDir dir_;
    std::string root_;
    std::string path_;
    XELDStates *states_ = nullptr;
};

TEST_F(DaemonStates, SupervisorStartLeavesAPrivateRecordOfZeros) {
    // No byte of the filling is zero, so any part the supervisor fails to clear shows up.
    std::string filled(sizeof(xeld_states_record), '\x5a');
    struct Case {
        const char *name;
        std::string content;  // empty with present false: no file
        bool present;
        mode_t mode;
    } cases[] = {
        {"missing", "", false, 0},
        {"held values", filled, true, 0600},
        {"world-writable", filled, true, 0666},
        {"empty", "", true, 0600},
        {"short", filled.substr(0, 20), true, 0644},
        {"longer", filled + "tail", true, 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        if (c.present) WriteFile(c.content.data(), c.content.size(), c.mode);
        states_->SetProcessType(XELDStates::PROCESS_TYPE_SUPERVISOR);
        ASSERT_TRUE(states_->InitStates());
        states_->DeinitStates();
        std::string bytes = FileBytes();
        // A short file grows to the record's 164 bytes, while a longer one keeps its length: 164
        // and the 4 of "tail" stay 168.
        size_t size = std::max(c.content.size(), sizeof(xeld_states_record));
        EXPECT_EQ(size, bytes.size());
        // The record is four caches of nine 32-bit counters (144 bytes), the reason (4) and four
        // counts (16), 164 in all. Bytes after it are not checked.
        EXPECT_EQ(std::string(sizeof(xeld_states_record), '\0'), bytes.substr(0, 164));
        EXPECT_EQ(0600u, FileMode());
    }
}

TEST_F(DaemonStates, WorkerTightensAWorldWritableRecordAndKeepsItsValues) {
    xeld_states_record record{};
    // Some value other than zero, to tell the worker's start, which keeps the record, from the
    // supervisor's, which clears it.
    record.restart_count.count[0] = 5;
    WriteFile(&record, sizeof record, 0666);
    states_->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
    ASSERT_TRUE(states_->InitStates());
    EXPECT_EQ(0600u, FileMode());
    xeld_restart_reason_count_t counts;
    ASSERT_TRUE(states_->GetRestartReasonCount(&counts));
    EXPECT_EQ(5, counts.count[0]);
    EXPECT_TRUE(Caught("Init XELD states successfully"));
}

TEST_F(DaemonStates, WorkerChildRecordsReasonAndSupervisorTakesIt) {
    states_->SetProcessType(XELDStates::PROCESS_TYPE_SUPERVISOR);
    ASSERT_TRUE(states_->InitStates());
    ChildResult child = RunInChild([] {
        // The fork copied the singleton along with the supervisor's role, so the child has to take
        // the worker's role before anything else.
        XELDStates *worker = XELDStates::GetInstance();
        worker->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
        if (!worker->InitStates()) return 1;
        bool ok = worker->SetRestartReason(XELD_RESTART_REASON_CHANGE_THREAD_POOL) &&
                  worker->SetRestartReason(XELD_RESTART_REASON_CHANGE_THREAD_POOL);
        worker->DeinitStates();
        // Different codes tell a failed start (1) from a refused reason (2).
        return ok ? 0 : 2;
    });
    ASSERT_TRUE(ExitedWith(child.status, 0)) << child.status;

    xeld_restart_reason_count_t counts;
    ASSERT_TRUE(states_->GetRestartReasonCount(&counts));
    EXPECT_EQ(0, counts.count[0]);
    EXPECT_EQ(0, counts.count[1]);
    // Reason 3 is counted at index 2, one below its number, and was recorded twice; the supervisor
    // sees this through its own mapping.
    EXPECT_EQ(2, counts.count[2]);
    EXPECT_EQ(0, counts.count[3]);
    EXPECT_EQ(3, FileRecord().restart_reason);
    EXPECT_EQ(XELD_RESTART_REASON_CHANGE_THREAD_POOL, states_->GetAndClearRestartReason());
    // The first call took the reason and reset it, so a second one finds none.
    EXPECT_EQ(XELD_RESTART_REASON_NONE, states_->GetAndClearRestartReason());
    EXPECT_EQ(0, FileRecord().restart_reason);
    // Taking the reason leaves the counts alone; they go on adding up across restarts of the
    // worker.
    EXPECT_EQ(2, FileRecord().restart_count.count[2]);
}

TEST_F(DaemonStates, ReasonsOneToFourCountAndOthersClearWithoutCounting) {
    states_->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
    ASSERT_TRUE(states_->InitStates());
    struct Case {
        XELD_RESTART_REASON reason;
        int32_t recorded;
        // The record is not reset between rows. Reason 7 after reason 1 leaves the counts at {1,
        // 0, 0, 0} but sets the recorded reason to 0, and reason 1 in the last row raises its
        // count to 2.
        int32_t counts[4];  // after this row, the rows before it included
        const char *line;   // nullptr: no line
    } cases[] = {
        {1, 1, {1, 0, 0, 0}, "Update restart count for OOM, count=1"},
        {7, 0, {1, 0, 0, 0}, nullptr},
        {2, 2, {1, 1, 0, 0}, "Update restart count for IPC hang, count=1"},
        {0, 0, {1, 1, 0, 0}, nullptr},
        {4, 4, {1, 1, 0, 1}, "Update restart count for FD leaks, count=1"},
        {-1, 0, {1, 1, 0, 1}, nullptr},
        {3, 3, {1, 1, 1, 1}, "Update restart count for Change Thread Pool, count=1"},
        {5, 0, {1, 1, 1, 1}, nullptr},
        {1, 1, {2, 1, 1, 1}, "Update restart count for OOM, count=2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        // Lines of earlier rows would satisfy the search for this one, or break the check that
        // there is none.
        g_lines.clear();
        // True for numbers outside 1 to 4 as well: clearing the reason is a success, not an error.
        EXPECT_TRUE(states_->SetRestartReason(c.reason));
        xeld_states_record record = FileRecord();
        EXPECT_EQ(c.recorded, record.restart_reason);
        for (int i = 0; i < 4; i++) EXPECT_EQ(c.counts[i], record.restart_count.count[i]) << i;
        if (c.line)
            EXPECT_TRUE(Caught(std::string("[kv_am/2] | ") + c.line + " ["));
        else
            EXPECT_FALSE(Caught("Update restart count"));
    }
    EXPECT_STREQ("None", xeld_restart_reason_string[0]);
}

TEST_F(DaemonStates, UnmappedOrReadOnlyRecordRefusesEveryOperation) {
    states_->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
    xeld_restart_reason_count_t counts;
    // The role is set but nothing is mapped yet, so each call has to notice the missing record and
    // return its failure value.
    EXPECT_FALSE(states_->SetRestartReason(XELD_RESTART_REASON_OOM));
    EXPECT_EQ(XELD_RESTART_REASON_NONE, states_->GetAndClearRestartReason());
    EXPECT_FALSE(states_->GetRestartReasonCount(&counts));
    EXPECT_TRUE(Caught("[kv_am/3] | Invalid shared memory address ["));
    states_->PrintStates();
    EXPECT_TRUE(Caught("[kv_am/3] | Can not access shared memory ["));

    // The print type maps the file read-only: writes are refused, not faulted on.
    xeld_states_record record{};
    record.restart_reason = 1;
    WriteRecord(record);
    ChildResult child = RunInChild([] {
        XELDStates *printer = XELDStates::GetInstance();
        printer->SetProcessType(XELDStates::PROCESS_TYPE_PRINT);
        // Maps the record without the rest of InitStates, as PrintRecord does.
        if (!printer->InitSharedMem()) return 1;
        xeld_restart_reason_count_t c;
        // The two writing calls must fail while reading the counts still works on the same
        // mapping.
        bool refused = !printer->SetRestartReason(XELD_RESTART_REASON_FD_LEAKS) &&
                       printer->GetAndClearRestartReason() == XELD_RESTART_REASON_NONE &&
                       printer->GetRestartReasonCount(&c);
        printer->DeinitSharedMem();
        return refused ? 0 : 2;
    });
    EXPECT_TRUE(ExitedWith(child.status, 0)) << child.out;
    // In the print role the message is plain text on standard output, without the prefix seen in
    // the worker's log.
    EXPECT_NE(std::string::npos, child.out.find("Invalid shared memory address\n"));
    // The planted reason is still there, and FD_LEAKS, which is reason 4, has not raised its count
    // at index 3.
    EXPECT_EQ(1, FileRecord().restart_reason);
    EXPECT_EQ(0, FileRecord().restart_count.count[3]);
}

// Does not look at the result of the mapping, so PrintStates is also tried without a record. The
// answer is always 0, so another status means the child ended abnormally.
int PrintRecord() {
    XELDStates *printer = XELDStates::GetInstance();
    printer->SetProcessType(XELDStates::PROCESS_TYPE_PRINT);
    printer->InitSharedMem();
    printer->PrintStates();
    printer->DeinitSharedMem();
    return 0;
}

TEST_F(DaemonStates, PrintShowsEveryCacheAndTheCountersWhateverTheMask) {
    xeld_states_record record{};
    for (int kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++) {
        int32_t *field = &record.scancache[kind].max;
        // Walks the nine counters of one cache in the order they are printed, starting at max.
        // Each value names its place: kind 2 and i = 6 give 207, the query count of the third
        // cache.
        for (int i = 0; i < 9; i++) field[i] = 100 * kind + i + 1;
    }
    record.restart_reason = 3;
    for (int i = 0; i < 4; i++) record.restart_count.count[i] = 11 * (i + 1);
    WriteRecord(record);
    // With no level enabled, the text can come out only if printing bypasses the mask.
    xeld_log_mask = 0;

    ChildResult child = RunInChild(PrintRecord);
    ASSERT_TRUE(ExitedWith(child.status, 0));
    // Compared as a whole, so order, tabs and the lines around mapping and unmapping are fixed
    // too.
    EXPECT_EQ("Init shared memory successfully\n"
              "AM:\t max=1 \tsize=2 \tadd=3 \texpire=4 \tevict=5 \tcollision=6\n"
              "  \t query=7 \thit=8 \tmiss=9\n"
              "AM-S:\t max=101 \tsize=102 \tadd=103 \texpire=104 \tevict=105 \tcollision=106\n"
              "  \t query=107 \thit=108 \tmiss=109\n"
              "AM-RT:\t max=201 \tsize=202 \tadd=203 \texpire=204 \tevict=205 \tcollision=206\n"
              "  \t query=207 \thit=208 \tmiss=209\n"
              "IM:\t max=301 \tsize=302 \tadd=303 \texpire=304 \tevict=305 \tcollision=306\n"
              "  \t query=307 \thit=308 \tmiss=309\n"
              "Restart reason (3) count:\n"
              "\tOut of memory: 11\n"
              "\tIPC command hang: 22\n"
              "\tChange thread pool mode: 33\n"
              "Deinit shared memory successfully\n",
              child.out);
    EXPECT_EQ(0600u, FileMode());
    // The fourth count is not in the printed text, so it is looked up in the file.
    EXPECT_EQ(44, FileRecord().restart_count.count[3]);
}

// A record file that is missing, empty or short ends both sides normally: the print side
// reports it and leaves the file as it was, the worker makes the file whole.
TEST_F(DaemonStates, ShortEmptyOrMissingFileEndsNormally) {
    struct Case {
        const char *name;
        bool present;
        size_t size;
        const char *print_says;
    } cases[] = {
        {"missing", false, 0, "Open "},
        {"empty", true, 0, "Daemon state unavailable: "},
        {"short", true, 163, "Daemon state unavailable: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        // Ones instead of zeros, so a print side that cleared or filled up the file would be
        // noticed.
        std::string content(c.size, '\x01');
        if (c.present) WriteFile(content.data(), content.size(), 0600);

        ChildResult print = RunInChild(PrintRecord);
        EXPECT_TRUE(ExitedWith(print.status, 0)) << print.status;
        EXPECT_NE(std::string::npos, print.out.find(c.print_says)) << print.out;
        EXPECT_NE(std::string::npos, print.out.find("Can not access shared memory\n"));
        // Printing must not create the file where there was none.
        EXPECT_EQ(c.present, std::filesystem::exists(path_));
        if (c.present) {
            EXPECT_EQ(content, FileBytes());
        }

        // Runs on what the print side left behind, so the worker has to create or lengthen the
        // file itself before it can record a reason.
        ChildResult worker = RunInChild([] {
            XELDStates *w = XELDStates::GetInstance();
            w->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
            if (!w->InitStates()) return 1;
            bool ok = w->SetRestartReason(XELD_RESTART_REASON_CHANGE_THREAD_POOL);
            w->DeinitStates();
            return ok ? 0 : 2;
        });
        EXPECT_TRUE(ExitedWith(worker.status, 0)) << worker.status;
        // Also checks the length, because FileRecord expects exactly one record.
        xeld_states_record record = FileRecord();
        EXPECT_EQ(3, record.restart_reason);
        EXPECT_EQ(0600u, FileMode());
    }
}

// Only a regular file owned by the daemon's user is the record; the others stay untouched.
TEST_F(DaemonStates, ForeignFileIsRefusedByEverySide) {
    const std::string target = root_ + "/elsewhere";
    struct Case {
        const char *name;
        std::function<void()> plant;
        const char *says;
        // Giving a file to another user needs root, so this row is skipped for ordinary users.
        bool root_only;
    } cases[] = {
        {"symbolic link",
         [&] {
             // 200 bytes are more than the record's 164, so clearing or cutting the file through
             // the link would change it visibly.
             std::ofstream(target) << std::string(200, 'k');
             ASSERT_EQ(0, symlink(target.c_str(), path_.c_str()));
         },
         "Open ", false},
        {"directory", [&] { ASSERT_EQ(0, mkdir(path_.c_str(), 0700)); }, "Open ", false},
        {"fifo", [&] { ASSERT_EQ(0, mkfifo(path_.c_str(), 0600)); }, "is not a regular file",
         false},
        {"other user's file",
         [&] {
             std::string bytes(sizeof(xeld_states_record), '\x07');
             WriteFile(bytes.data(), bytes.size(), 0666);
             ASSERT_EQ(0, chown(path_.c_str(), 65534, 65534));
         },
         "is owned by uid 65534", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0) continue;
        // The previous row may have left a directory. A symbolic link is removed itself, not its
        // target, which is still needed at the end.
        std::filesystem::remove_all(path_);
        c.plant();
        struct stat before;
        // Taken from the planted object itself, so for the link these are the link's own mode,
        // size and owner.
        ASSERT_EQ(0, lstat(path_.c_str(), &before));
        for (auto type : {XELDStates::PROCESS_TYPE_SUPERVISOR, XELDStates::PROCESS_TYPE_WORKER}) {
            g_lines.clear();
            ChildResult child = RunInChild([type] {
                XELDStates *s = XELDStates::GetInstance();
                s->SetProcessType(type);
                // Turned round on purpose: a start that succeeds is the failure here.
                return s->InitStates() ? 1 : 0;
            });
            EXPECT_TRUE(ExitedWith(child.status, 0)) << type;
        }
        // The same refusal, seen in the worker's log.
        g_lines.clear();
        // Repeated in this process because lines caught in a child stay in the child's copy of the
        // list.
        states_->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
        EXPECT_FALSE(states_->InitStates());
        EXPECT_TRUE(Caught(c.says));
        EXPECT_TRUE(Caught("Init XELD states failed"));
        struct stat after;
        ASSERT_EQ(0, lstat(path_.c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(before.st_uid, after.st_uid);
    }
    // Written through the first row's path setup and never touched again, so both roles must have
    // left the link's target alone.
    EXPECT_EQ(std::string(200, 'k'), ReadWhole(target));
}

TEST_F(DaemonStates, LoggerRoutesByProcessType) {
    const std::string supervisor_log = root_ + "/supervisor.log";
    auto supervisor_file = [&] { return ReadWhole(supervisor_log); };
    // Lets the LOG_ERR lines below through and holds the LOG_DEBUG ones back.
    xeld_log_mask = 0x1f;

    // Supervisor: straight into its log file, under the mask; nothing without a file.
    states_->SetProcessType(XELDStates::PROCESS_TYPE_SUPERVISOR);
    // No log path is set yet; the line is dropped, not kept for later, as the check for "no file"
    // shows.
    states_->Logger(LOG_WARNING, 12, "nothing_set", "caller.cpp", "no file %d", 0);
    xeld_watchdog_log_path = g_strdup(supervisor_log.c_str());
    states_->Logger(LOG_ERR, 42, "caller", "caller.cpp", "hello %d", 7);
    states_->Logger(LOG_DEBUG, 43, "caller", "caller.cpp", "masked %d", 8);
    std::string written = supervisor_file();
    // The direct writer adds its own time stamp and process fields around the line.
    const std::string line = "[kv_am-M/3] | [DAEMON] hello 7 [caller.cpp:42:caller] | xeld_states.cpp:";
    const size_t at = written.find(line);
    ASSERT_NE(std::string::npos, at) << written;
    // Searched from behind the matched part, because the number between the file name and the
    // function changes with the source.
    EXPECT_NE(std::string::npos, written.find(":Logger", at + line.size())) << written;
    EXPECT_EQ(std::string::npos, written.find("masked"));
    EXPECT_EQ(std::string::npos, written.find("no file"));
    // A single newline means one line was written, so the masked one left no empty line either.
    EXPECT_EQ(1, std::count(written.begin(), written.end(), '\n'));
    // The supervisor's line went to its file alone, past the handler the worker uses.
    EXPECT_TRUE(g_lines.empty());

    // Worker: through the log convention, under the mask.
    states_->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
    states_->Logger(LOG_ERR, 42, "caller", "caller.cpp", "hello %d", 7);
    states_->Logger(LOG_DEBUG, 43, "caller", "caller.cpp", "masked %d", 8);
    ASSERT_EQ(1u, g_lines.size());
    // rfind at position 0 is a test of the beginning; the next check covers the end, so just the
    // source line number stays open.
    EXPECT_EQ(0u, g_lines[0].rfind("[kv_am/3] | hello 7 [caller.cpp:42:caller] | xeld_states.cpp:", 0))
        << g_lines[0];
    EXPECT_EQ(g_lines[0].size() - strlen(":Logger"), g_lines[0].rfind(":Logger")) << g_lines[0];
    EXPECT_EQ(written, supervisor_file());

    // Print: plain text on standard output whatever the mask, cut at 1023 characters.
    ChildResult child = RunInChild([] {
        // Changes the child's copy; the parent keeps 0x1f.
        xeld_log_mask = 0;
        XELDStates *s = XELDStates::GetInstance();
        s->SetProcessType(XELDStates::PROCESS_TYPE_PRINT);
        s->Logger(LOG_DEBUG, 1, "caller", "caller.cpp", "plain %s", "text");
        // 2000 characters go in and 1023 come out, still followed by the line end.
        s->Logger(LOG_DEBUG, 2, "caller", "caller.cpp", "%s", std::string(2000, 'x').c_str());
        return 0;
    });
    EXPECT_EQ("plain text\n" + std::string(1023, 'x') + "\n", child.out);
    EXPECT_EQ(1u, g_lines.size());
    EXPECT_EQ(written, supervisor_file());
}

}  // namespace
