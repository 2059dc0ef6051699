// The real xeld as a daemon, started as the re-rooted kv_am (so that the running-daemon check
// recognises it) with a kv_am.cleanup script that records each of its runs: the pid file, worker
// restarts, signals, the stop, and a second or stale daemon. The test process is a subreaper, so
// the detached supervisor becomes its child: the test collects its exit status and kills what is
// left at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "../daemon/daemon_fixture.h"

using namespace xeld_test;

namespace {

const unsigned kBridge = 0x132000;  // answers the reload-all event like the agent bridge
const unsigned kAlpha = 0x200000;
const char kWorkerLine[] = "[DAEMON] fork child process ";
const char kWorkerStopped[] = "[OSSL] cleanup done";  // the worker's last line at the default mask
const int kTimeout = 60;

// A process of the daemon, seen from the log line it wrote: "fork child process %X:%X:%X".
struct LoggedProcess {
    pid_t pid, parent, supervisor;
};

class SupervisorTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
        bin_dir_ = root_ / "opt/kv_agent/";
        ASSERT_EQ(0, symlink(kXeld, KvAm().c_str()));
        WriteFile(
            bin_dir_ + "kv_am.cleanup",
            "#!/bin/sh\n{ echo \"run $# $XELD_CORE_MAX $XELD_BT_MAX $XELD_GDB_BT_MAX\"; ls -l /proc/$$/fd; } >> '" +
                CleanupRecord() + "'\n");
        ASSERT_EQ(0, chmod((bin_dir_ + "kv_am.cleanup").c_str(), 0755));
        WriteFeatureMap({TestModule(kBridge)});
    }

    // Whatever is left of a daemon goes with its process group, and the orphans come here.
    void TearDown() override {
        for (pid_t group : groups_) kill(-group, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        // Daemon processes write to /dev/null: their sanitizer reports go to files instead.
        for (const char *name : {"asan", "ubsan"}) {
            std::vector<std::string> reports;
            GDir *dir = g_dir_open(root_.path().c_str(), 0, nullptr);
            for (const char *entry; dir && (entry = g_dir_read_name(dir));)
                if (g_str_has_prefix(entry, name) && entry[strlen(name)] == '.') reports.push_back(root_ / entry);
            if (dir) g_dir_close(dir);
            for (const std::string &report : reports) ADD_FAILURE() << report << ":\n" << ReadFile(report);
        }
    }

    std::string KvAm() const { return bin_dir_ + "kv_am"; }
    std::string PidFile() const { return work_dir_ + "kv_am.pid"; }
    std::string CleanupRecord() const { return root_ / "cleanup.txt"; }

    std::vector<std::string> DaemonEnv() const {
        std::vector<std::string> env = Env();
        if (*XELD_SANITIZE_MODE) {
            const char *asan = getenv("ASAN_OPTIONS"), *ubsan = getenv("UBSAN_OPTIONS");
            env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":log_path=" + (root_ / "asan"));
            env.push_back(std::string("UBSAN_OPTIONS=") + (ubsan ? ubsan : "") + ":log_path=" + (root_ / "ubsan"));
        }
        return env;
    }

    // Starts the daemon under argv0; the starting process ends at once, with its status here.
    RunResult Launch(const std::string &argv0) { return RunProgram(KvAm(), {argv0}, DaemonEnv()); }

    // Starts the daemon and waits until its first worker is ready; the supervisor's pid, from the
    // pid file.
    pid_t StartDaemon(const std::string &argv0 = "") {
        RunResult run = Launch(argv0.empty() ? KvAm() : argv0);
        if (run.status != 0) {
            ADD_FAILURE() << "the daemon did not start (" << run.status << "):\n" << ReadFile(LogFile());
            return -1;
        }
        if (!WaitForLogCount(kReady, 1)) {
            ADD_FAILURE() << "no worker became ready:\n" << ReadFile(LogFile());
            return -1;
        }
        const pid_t supervisor = (pid_t)atoi(ReadFile(PidFile()).c_str());
        EXPECT_EQ(std::to_string(supervisor) + "\n", ReadFile(PidFile()));
        Adopt(supervisor);
        return supervisor;
    }

    void Adopt(pid_t supervisor) {
        const pid_t group = getpgid(supervisor);
        EXPECT_GT(group, 0);
        EXPECT_NE(getpgrp(), group);
        if (group > 0 && group != getpgrp()) groups_.push_back(group);
    }

    bool WaitForLogCount(const std::string &text, size_t count, int timeout_s = kTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (LogCount(text) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Every worker started so far, in order.
    std::vector<LoggedProcess> Workers() const {
        std::vector<LoggedProcess> workers;
        for (const std::string &line : Grep(LogFile(), kWorkerLine)) {
            unsigned pid, parent, supervisor;
            if (sscanf(line.c_str() + line.find(kWorkerLine) + strlen(kWorkerLine), "%X:%X:%X", &pid, &parent,
                       &supervisor) == 3)
                workers.push_back({(pid_t)pid, (pid_t)parent, (pid_t)supervisor});
        }
        return workers;
    }

    // Waits for the supervisor (a child of this subreaper once detached) to end; its exit status,
    // 128 + the signal that ended it, or -1 when it still runs after the timeout.
    int WaitForEnd(pid_t pid, int timeout_s = kTimeout) {
        const int fd = (int)syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            int ready;
            while ((ready = poll(&p, 1, timeout_s * 1000)) < 0 && errno == EINTR) {
            }
            close(fd);
            if (ready == 0) return -1;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool Alive(pid_t pid) const {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t after_name = stat.rfind(')');
        return after_name != std::string::npos && stat.size() > after_name + 2 && stat[after_name + 2] != 'Z';
    }

    // Stops the daemon with a SIGTERM to its supervisor; the supervisor's exit status.
    int Stop(pid_t supervisor) {
        kill(supervisor, SIGTERM);
        return WaitForEnd(supervisor);
    }

    std::string bin_dir_;
    std::vector<pid_t> groups_;  // of the daemons started
};

size_t CountLines(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
    return count;
}

}  // namespace

TEST_F(SupervisorTest, WorkerRunsUnderTheSupervisorAndSigtermStopsBothInOrder) {
    WriteIni("main=xeld_core_file_count=2,xeld_bt_file_count=12\n");
    const pid_t supervisor = StartDaemon();
    ASSERT_GT(supervisor, 0);
    const std::vector<LoggedProcess> workers = Workers();
    ASSERT_EQ(1u, workers.size());
    EXPECT_EQ(supervisor, workers[0].parent);
    EXPECT_EQ(supervisor, workers[0].supervisor);
    EXPECT_TRUE(LogHas("[DAEMON] Monitor process "));

    // The cleanup script ran once, before the worker, without arguments, with the three counts,
    // and without the pid file or the daemon-state record among its descriptors.
    const std::string cleanup = ReadFile(CleanupRecord());
    EXPECT_EQ(1u, CountLines(cleanup, "run ")) << cleanup;
    EXPECT_NE(std::string::npos, cleanup.find("run 0 2 10 10\n")) << cleanup;
    EXPECT_EQ(std::string::npos, cleanup.find("kv_am.pid")) << cleanup;
    EXPECT_EQ(std::string::npos, cleanup.find("kv_am.shm")) << cleanup;

    // The worker maps the daemon-state record once and holds one descriptor of it, none of the
    // pid file.
    const std::string proc = "/proc/" + std::to_string(workers[0].pid);
    EXPECT_EQ(1u, Grep(proc + "/maps", "kv_am.shm").size()) << ReadFile(proc + "/maps");
    size_t record_fds = 0, pid_fds = 0;
    GDir *fds = g_dir_open((proc + "/fd").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, fds);
    for (const char *fd; (fd = g_dir_read_name(fds));) {
        gchar *target = g_file_read_link((proc + "/fd/" + fd).c_str(), nullptr);
        if (target && g_str_has_suffix(target, "kv_am.shm")) record_fds++;
        if (target && g_str_has_suffix(target, "kv_am.pid")) pid_fds++;
        g_free(target);
    }
    g_dir_close(fds);
    EXPECT_EQ(1u, record_fds);
    EXPECT_EQ(0u, pid_fds);

    EXPECT_EQ(0, Stop(supervisor));
    EXPECT_FALSE(FileExists(PidFile()));
    EXPECT_FALSE(Alive(workers[0].pid));
    // The supervisor passes the signal on in its handler and logs it from its loop, so the worker's
    // stop may be in the log before that line; both come before the supervisor sees the worker end.
    ExpectLogOrder({"[DAEMON] signal:15 doing", "[DAEMON] Child process exited with status 0", "Monitor process ",
                    "delete pid file."});
    ExpectLogOrder({kWorkerStopped, "[DAEMON] Child process exited with status 0"});
    EXPECT_FALSE(LogHas("Restart child process"));
    EXPECT_EQ(1u, Workers().size());
}

TEST_F(SupervisorTest, CrashedWorkerIsStartedAgainAfterOneSecond) {
    const pid_t supervisor = StartDaemon();
    ASSERT_GT(supervisor, 0);
    const pid_t first = Workers().at(0).pid;
    xeld_test::SignalMainThread(first, SIGSEGV);
    ASSERT_TRUE(WaitForLogCount(kReady, 2)) << ReadFile(LogFile());
    const std::vector<LoggedProcess> workers = Workers();
    ASSERT_EQ(2u, workers.size());
    EXPECT_NE(first, workers[1].pid);
    EXPECT_EQ(supervisor, workers[1].parent);
    // The worker notes its crash in the log and to the supervisor, whose line names the signal
    // rather than only the abort that ended the worker.
    ExpectLogOrder({"| kv_am: signal 11 (SIGSEGV), hook descriptors closed: none |",
                    "[DAEMON] Child process terminated by signal: 11 (SIGSEGV, ended by SIGABRT)",
                    "[DAEMON] do restart trashing control 2.", "[DAEMON] Delaying 1000ms before restart 1",
                    kWorkerLine});
    EXPECT_FALSE(LogHas("Restart child process due to"));  // a crash records no reason
    EXPECT_EQ(2u, CountLines(ReadFile(CleanupRecord()), "run "));
    EXPECT_EQ(0, Stop(supervisor));
    EXPECT_FALSE(FileExists(PidFile()));
}

TEST_F(SupervisorTest, WorkerKilledWithSigkillIsNotStartedAgain) {
    const pid_t supervisor = StartDaemon();
    ASSERT_GT(supervisor, 0);
    kill(Workers().at(0).pid, SIGKILL);
    EXPECT_EQ(0, WaitForEnd(supervisor));
    EXPECT_TRUE(LogHas("[DAEMON] Child process terminated by force kill"));
    EXPECT_EQ(1u, Workers().size());
    EXPECT_FALSE(FileExists(PidFile()));
}

// The supervisor starts from a zeroed daemon-state record: an old reason 3 with five restarts
// counted is gone, and the worker's reason is counted from one.
TEST_F(SupervisorTest, ThreadPoolModeChangeStartsANewWorkerAndCountsReasonThree) {
    WriteFeatureMap({TestModule(kBridge, "send_event=0x100403")});
    std::string record(164, '\0');
    const int32_t old_reason = 3, old_count = 5;
    memcpy(&record[144], &old_reason, sizeof old_reason);
    memcpy(&record[148 + 2 * 4], &old_count, sizeof old_count);
    WriteFile(work_dir_ + "kv_am.shm", record);
    ASSERT_EQ(0, Launch(KvAm()).status);
    ASSERT_TRUE(WaitForLogCount(kReady, 2)) << ReadFile(LogFile());
    const pid_t supervisor = (pid_t)atoi(ReadFile(PidFile()).c_str());
    Adopt(supervisor);
    ExpectLogOrder({"Update restart count for Change Thread Pool, count=1", kWorkerStopped,
                    "[DAEMON] Child process exited with status 0",
                    "[DAEMON] Restart child process due to Change Thread Pool detected", kWorkerLine});
    EXPECT_EQ(0, Stop(supervisor));
    EXPECT_FALSE(FileExists(PidFile()));
}

TEST_F(SupervisorTest, CleanupScriptThatCannotRunIsLoggedAndTheWorkerStillStarts) {
    ASSERT_EQ(0, unlink((bin_dir_ + "kv_am.cleanup").c_str()));
    const pid_t supervisor = StartDaemon();
    ASSERT_GT(supervisor, 0);
    EXPECT_TRUE(LogHas("Error running '" + bin_dir_ + "kv_am.cleanup': No such file or directory (2)"))
        << ReadFile(LogFile());
    EXPECT_EQ(0, Stop(supervisor));
}

TEST_F(SupervisorTest, SecondDaemonEndsWithStatusOneAndLeavesThePidFile) {
    // The first daemon's lock refuses the second also when the first runs under another name,
    // which the command-line check alone would not recognise.
    const struct {
        std::string first_argv0;
        bool recognised;  // the command-line check finds the running daemon
    } rows[] = {
        {KvAm(), true},
        {kXeld, false},
    };
    for (const auto &row : rows) {
        unlink(LogFile().c_str());
        const pid_t supervisor = StartDaemon(row.first_argv0);
        ASSERT_GT(supervisor, 0) << row.first_argv0;
        const std::string pid_file = ReadFile(PidFile());
        RunResult second = Launch(KvAm());
        EXPECT_EQ(1, second.status) << row.first_argv0;
        EXPECT_EQ(pid_file, ReadFile(PidFile()));
        EXPECT_TRUE(LogHas("another kv_am process is already running, exiting"));
        EXPECT_EQ(row.recognised, LogHas("is kv_am")) << row.first_argv0;
        EXPECT_EQ(1u, Workers().size());
        EXPECT_EQ(0, Stop(supervisor));
        EXPECT_FALSE(FileExists(PidFile()));
    }
}

TEST_F(SupervisorTest, StalePidFileIsReplaced) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    // Its first argument begins with the daemon's path but is not the daemon's path.
    RunningProgram lookalike("/bin/sleep", {KvAm() + ".old", "60"});
    const struct {
        std::string contents;
        const char *logged;  // a line of the check; NULL: none to look for
    } rows[] = {
        {std::to_string(dead) + "\n", "not running, r_code= -1"},
        {std::to_string(getpid()) + "\n", nullptr},  // a living process of another program
        {std::to_string(lookalike.pid()) + "\n", nullptr},
        {"", "Could not read pid from pidfile"},
    };
    for (const auto &row : rows) {
        unlink(LogFile().c_str());
        WriteFile(PidFile(), row.contents);
        const pid_t supervisor = StartDaemon();
        ASSERT_GT(supervisor, 0) << row.contents;
        EXPECT_EQ(row.contents.empty() ? 0u : 1u, LogCount("is not running, and delete the file.")) << row.contents;
        if (row.logged) {
            EXPECT_TRUE(LogHas(row.logged)) << row.contents;
        }
        EXPECT_FALSE(LogHas("is kv_am"));
        EXPECT_EQ(0, Stop(supervisor));
        EXPECT_FALSE(FileExists(PidFile()));
    }
}

TEST_F(SupervisorTest, DebugLevelSignalToTheSupervisorReachesTheWorker) {
    const pid_t supervisor = StartDaemon();
    ASSERT_GT(supervisor, 0);
    kill(supervisor, SIGUSR1);
    ASSERT_TRUE(WaitForLog("debug_level changed: 5->6", kTimeout)) << ReadFile(LogFile());
    EXPECT_TRUE(WaitForLog("[DAEMON] pass_signal: 10 to child", kTimeout));
    EXPECT_EQ(0, Stop(supervisor));
}

// A worker whose stop hangs: after the third SIGTERM from outside the supervisor ends anyway.
TEST_F(SupervisorTest, SupervisorStopsWaitingAfterThreeSigterms) {
    WriteFeatureMap({TestModule(kBridge), TestModule(kAlpha, "stop=hang")});
    WriteIni("main=xeld_exit_timeout=120\n");
    const pid_t supervisor = StartDaemon();
    ASSERT_GT(supervisor, 0);
    const pid_t worker = Workers().at(0).pid;
    for (int count = 1; count <= 2; count++) {
        kill(supervisor, SIGTERM);
        const std::string logged = "time:" + std::to_string(count) + " is_running:0";
        ASSERT_TRUE(WaitForLog(logged, kTimeout)) << ReadFile(LogFile());
    }
    EXPECT_TRUE(WaitForLog("[TESTMOD 0x200000] stop", kTimeout));
    EXPECT_EQ(0, Stop(supervisor));
    EXPECT_TRUE(Alive(worker));
    EXPECT_FALSE(FileExists(PidFile()));
    EXPECT_FALSE(LogHas("Child process exited"));
}

// With -R the init script's "stopAll" runs as a program with one argument, not through a shell.
TEST_F(SupervisorTest, InitScriptStopAllRunsWithItsArgument) {
    const std::string record = root_ / "init.txt";
    WriteFile(bin_dir_ + "kv_am.init", "#!/bin/sh\necho \"$# $1\" >> '" + record + "'\n");
    ASSERT_EQ(0, chmod((bin_dir_ + "kv_am.init").c_str(), 0755));
    Start({"-R"});
    ASSERT_TRUE(WaitForLog(kReady)) << ReadFile(LogFile());
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(kTimeout).status);
    EXPECT_EQ("1 stopAll\n", ReadFile(record));
}
