// The real xeld in the foreground (-n) under a private install root: start-up, main-loop events,
// signals, the orderly stop and its watchdog, and the failures that end the start.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <regex>

#include <string>
#include <vector>

#include "daemon_fixture.h"

using namespace xeld_test;

namespace {

const unsigned kBridge = 0x132000;  // answers the reload-all event like the agent bridge
// The ids ascend from kBridge to kBeta. The tests expect init and start in ascending id order and
// the stop in descending order, so a changed id can change which module a test meets first.
const unsigned kAlpha = 0x200000;
const unsigned kBeta = 0x300000;

// Builds the text a test module logs on an entry call: Mod(kAlpha, "stop") gives "[TESTMOD
// 0x200000] stop". The log is searched for it as a substring, so "init" also matches an init line
// with arguments, while "stop" does not match "notify_stop", because the entry follows the bracket
// directly.
std::string Mod(unsigned id, const char *entry) {
    char text[64];
    snprintf(text, sizeof text, "[TESTMOD 0x%x] %s", id, entry);
    return text;
}

class XeldTest : public DaemonTest {
protected:
    // Starts the daemon and returns once the log holds the ready line. A ready line left by an
    // earlier run would satisfy the wait at once, so tests that start the daemon repeatedly unlink
    // the log first. The assertion leaves this helper, not the test that called it.
    void StartReady(const std::vector<std::string> &options = {}) {
        Start(options);
        ASSERT_TRUE(WaitForLog(kReady)) << ReadFile(LogFile());
    }
};

}  // namespace

TEST_F(XeldTest, StartsModulesInOrderAndStopsThemInOrderOnSigterm) {
    // The map lists the modules as Beta, Bridge, Alpha on purpose: the order expected below is by
    // id, so it cannot come from the order of the map.
    WriteFeatureMap({TestModule(kBeta), TestModule(kBridge), TestModule(kAlpha)});
    WriteIni("main=xeld_thread_pool_mode=2,xeld_sync_process_tp_cnt=4\n");
    // Level 7 is needed for the "shutdown process" line expected below, which is missing at level
    // 6.
    StartReady({"-v", "7"});
    ASSERT_TRUE(WaitForLog("wxLogging has been initialized entering main loop"));
    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;

    EXPECT_TRUE(LogHas("xeld_thread_pool_mode=2"));
    // The ini sets just the process count to 4; the file count of 8 is the daemon's own value.
    EXPECT_TRUE(LogHas("xeld_sync_process_tp_cnt=4, xeld_sync_file_tp_cnt=8"));
    // Each search begins on the line after the previous match, so other lines may lie between two
    // texts, but two texts can't share a line. All three notify_stop calls must come before the
    // first stop.
    ExpectLogOrder({Mod(kBridge, "init"), Mod(kAlpha, "init"), Mod(kBeta, "init"), Mod(kBridge, "start"),
                    Mod(kAlpha, "start"), Mod(kBeta, "start"), Mod(kBridge, "recv 0x13200e"),
                    "Reload all config done", kReady, "shutdown process", "event is received. exit application",
                    "Create main_exit thread successfully", "wait child threads", Mod(kBeta, "notify_stop"),
                    Mod(kAlpha, "notify_stop"), Mod(kBridge, "notify_stop"), Mod(kBeta, "stop"), Mod(kAlpha, "stop"),
                    Mod(kBridge, "stop"), Mod(kBeta, "destroy"), Mod(kAlpha, "destroy"), Mod(kBridge, "destroy"),
                    "[OSSL] cleanup doing", "[OSSL] ATEXIT callback executed", "[OSSL] cleanup done", "| end |"});
    // This is the watchdog's last line, seen when a stop hangs; an orderly stop ends before the
    // watchdog gets there.
    EXPECT_FALSE(LogHas("<< main_exit"));
    // Compared as a whole file: one line for each module, in ascending id order although they
    // stopped in descending order, with the id padded to eight hex digits.
    EXPECT_EQ("[STOPPED] MID=0x00132000\n[STOPPED] MID=0x00200000\n[STOPPED] MID=0x00300000\n",
              ReadFile(work_dir_ + "modules.dmp"));
}

TEST_F(XeldTest, OptionsThatEndTheProgramAtOnce) {
    // A log folder below a plain file cannot be made; the daemon, detached, would log nowhere.
    WriteFile(root_ / "plain", "");
    const std::string no_log_dir = root_ / "plain/logs";
    // A working folder open to all: another user could put a listener in place of the socket.
    const std::string open_dir = root_ / "open";
    ASSERT_EQ(0, mkdir(open_dir.c_str(), 0700));
    // The mode given to mkdir is cut by the umask, so chmod sets the exact 0777 that the expected
    // message quotes.
    ASSERT_EQ(0, chmod(open_dir.c_str(), 0777));
    // The out and err texts are looked for inside the output, not compared with all of it. A bad
    // -v ends the program with status 1, whereas a bad -q or -L gets its line and parsing goes on,
    // so the -h after it still prints the usage with status 0.
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string out;  // in standard output
        std::string err;  // in standard error
    } rows[] = {
        {{"xeld", "-h"}, 0, "Usage : xeld [-h] [-n]", ""},
        {{"xeld", "-n", "-x"}, 0, "  -q              log queue size (10000)\n", "invalid option"},
        {{"xeld", "-n", "-d", "/proc/1/am"}, 1, "", "fail to write directory /proc/1/am, exit.\n"},
        {{"xeld", "-g", no_log_dir}, 1, "", "fail to write directory " + no_log_dir + ", exit.\n"},
        {{"xeld", "-n", "-d", open_dir}, 1, "",
         "working folder " + open_dir + " refused: " + open_dir + " is owned by uid " + std::to_string(geteuid()) +
             " with mode 0777"},
        {{"xeld", "-s"}, 0, "Open ", ""},
        {{"xeld", "-Z"}, 0, "Usage : xeld [-h] [-n]", "invalid option"},
        {{"xeld", "-n", "-v", "abc"}, 1, "", "-v abc: the debug level is a decimal number\nUsage : xeld [-h] [-n]"},
        {{"xeld", "-n", "-v", "7x"}, 1, "", "-v 7x: the debug level is a decimal number\nUsage : xeld [-h] [-n]"},
        {{"xeld", "-q", "0x10", "-h"}, 0, "Usage : xeld", "-q 0x10 is no decimal number, the setting keeps its value\n"},
        {{"xeld", "-L", "0", "-h"}, 0, "Usage : xeld", "-L 0 is out of range (1 to 9223372036854775807)"},
    };
    for (const auto &row : rows) {
        RunResult run = Run(row.argv);
        EXPECT_EQ(row.status, run.status) << row.argv.back() << run.err;
        EXPECT_NE(std::string::npos, run.out.find(row.out)) << row.argv.back() << ": " << run.out;
        EXPECT_NE(std::string::npos, run.err.find(row.err)) << row.argv.back() << ": " << run.err;
    }
}

// A value that is no number or lies outside its range keeps the default with its line: a negative
// exit timeout used to end the stop at once with no module stopped, a negative pending count
// dropped every scan result. A stop that hangs shows the exit timeout the daemon kept.
TEST_F(XeldTest, SettingsOutsideTheirRangeKeepTheDefaultWithALine) {
    // The hanging stop brings the watchdog's countdown into the log, which is how the exit timeout
    // in force becomes visible.
    WriteFeatureMap({TestModule(kBridge), TestModule(kAlpha, "stop=hang")});
    WriteIni("main=xeld_exit_timeout=-1,xeld_max_event=-1,xeld_mem_limit=0\nmain=xeld_exit_timeout=abc\n");
    StartReady({"-o", "xeld_max_event=0x1z"});
    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(1, run.status) << run.err;
    // The first line comes from the -o option and the others from the two ini lines; each refused
    // value is quoted as it was given.
    for (const char *line : {
             "xeld_max_event=0x1z is no number, the setting keeps its value\n",
             "xeld_exit_timeout=-1 is out of range (0 to 3600), the setting keeps its value\n",
             "xeld_max_event=-1 is out of range (0 to 2147483647), the setting keeps its value\n",
             "xeld_mem_limit=0 is out of range (1 to 9223372036854775807), the setting keeps its value\n",
             "xeld_exit_timeout=abc is no number, the setting keeps its value\n",
         })
        EXPECT_NE(std::string::npos, run.err.find(line)) << line << run.err;
    // Neither -1 nor abc was taken, so the countdown runs from 5/5 down to 1/5.
    ExpectLogOrder({">> main_exit Countdown 5", "Countdown 5/5 seconds ...", "Countdown 1/5 seconds ...", "<< main_exit"});
    // A separate call starts again at the top of the log. The module's stop is thus only tied to
    // come before the watchdog's end, and its place among the countdown lines stays open.
    ExpectLogOrder({Mod(kAlpha, "stop"), "<< main_exit"});
}

// Both readers of kv_am.ini cap a line before they hold it: a 256 MiB line was buffered whole by
// each (the start took 5 s and 535 MB). The lines after it still count, and an override line's CR
// is stripped as the main line's is (it used to end the module's last argument).
TEST_F(XeldTest, IniReadersHoldNoMoreOfALineThanTheyRead) {
    WriteFeatureMap({TestModule(kBridge), TestModule(kAlpha)});
    const std::string ini = work_dir_ + "kv_am.ini";
    const long long huge = 256ll << 20;
    WriteIni("");
    // Growing the empty file with truncate makes a sparse first line of 256 MiB of zero bytes,
    // which takes next to no disk space.
    ASSERT_EQ(0, truncate(ini.c_str(), huge));
    {
        FILE *file = fopen(ini.c_str(), "a");
        ASSERT_NE(nullptr, file);
        fprintf(file, "\nmain=debug_level=7\r\n%slibxeld_testmod_200000.so=color=blue\r\n", lib_dir_.c_str());
        fclose(file);
    }
    StartReady();
    // VmHWM is the peak resident memory of the process. It has to be read while the daemon runs,
    // since its /proc entry goes away with it.
    const std::vector<std::string> status = Grep("/proc/" + std::to_string(daemon_->pid()) + "/status", "VmHWM:");
    ASSERT_EQ(1u, status.size());
    // Skips the six characters of "VmHWM:"; stoll then passes over the blanks and stops before the
    // unit kB.
    const long long peak_kb = std::stoll(status[0].substr(6));
    Signal(SIGTERM);
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status);
    EXPECT_LT(peak_kb * 1024, huge) << status[0];
    // The two readers have their own limits and outputs: the reader of the main lines reports 1023
    // characters on standard error, the reader of the module arguments 4608 bytes in the log.
    EXPECT_NE(std::string::npos, run.err.find(ini + ": line 1 is longer than 1023 characters, skipped")) << run.err;
    EXPECT_TRUE(LogHas("Argument line 1 is longer than 4608 bytes: skipped")) << ReadFile(LogFile());
    // The " |" is the log's own separator after the message; a CR left on the argument would stand
    // before it and break the match.
    EXPECT_TRUE(LogHas(Mod(kAlpha, "init color=blue |"))) << ReadFile(LogFile());
    // This line needs debug level 7, which is set nowhere but in the main line behind the long
    // one.
    EXPECT_TRUE(LogHas("shutdown process")) << "the main line after the long one is read";
}

TEST_F(XeldTest, MissingLogFolderIsMadeAndTakesTheLog) {
    WriteFeatureMap({TestModule(kBridge)});
    // Set before the start because LogFile() follows log_dir_, and the wait for the ready line
    // reads that file. Neither logs nor logs/xeld exists yet, so the daemon has to make both
    // levels.
    log_dir_ = root_ / "logs/xeld";
    StartReady({"-g", log_dir_});
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
    EXPECT_TRUE(LogHas("[OSSL] cleanup done"));
    EXPECT_FALSE(FileExists(work_dir_ + "kv_am.log"));
}

// The key and the map are opened without waiting for a FIFO's writer and refused unless they are
// regular files: the start ends at once with its line, where it used to hang beyond SIGTERM's
// reach (or took a directory for a file of the largest size).
TEST_F(XeldTest, ContentFileThatIsNoRegularFileEndsTheStart) {
    WriteFeatureMap({TestModule(kBridge)});
    const std::string key = lib_dir_ + "content.key";
    // Both contents are kept because each row deletes one of the files and the next row needs the
    // pair whole again.
    const std::string key_bytes = ReadFile(key), map_bytes = ReadFile(MapFile());
    const struct {
        std::string path;
        bool fifo;  // else a directory
        std::string line;
    } rows[] = {
        {key, true, "Content key file " + key + " is not a regular file"},
        {key, false, "Content key file " + key + " is not a regular file"},
        {MapFile(), true, "Input file feature_set_mapping.cfg is not a regular file"},
        {MapFile(), false, "Input file feature_set_mapping.cfg is not a regular file"},
    };
    for (const auto &row : rows) {
        const std::string what = row.path + (row.fifo ? " as FIFO" : " as directory");
        // The rows expect much the same lines, so a log left by the previous row could make this
        // one pass.
        unlink(LogFile().c_str());
        ASSERT_EQ(0, unlink(row.path.c_str())) << what;
        ASSERT_EQ(0, row.fifo ? mkfifo(row.path.c_str(), 0600) : mkdir(row.path.c_str(), 0700)) << what;
        Start();
        RunResult run = Finish(30);
        EXPECT_EQ(1, run.status) << what;
        // A refused key also makes the map undecipherable, so the second line is the same in the
        // key rows and the map rows.
        ExpectLogOrder({row.line, "Decrypt file feature_set_mapping.cfg failed"});
        EXPECT_FALSE(LogHas("too large")) << what;
        EXPECT_FALSE(LogHas(Mod(kBridge, "init"))) << what;
        ASSERT_EQ(0, row.fifo ? unlink(row.path.c_str()) : rmdir(row.path.c_str())) << what;
        // Both files are written back whichever was replaced. The key gets mode 0600 again, as a
        // newly made file need not have it.
        WriteFile(key, key_bytes);
        ASSERT_EQ(0, chmod(key.c_str(), 0600));
        WriteFile(MapFile(), map_bytes);
    }
}

// A sparse guest list of 1 TB used to be allocated whole and aborted the worker at once.
TEST_F(XeldTest, HugeGuestListIsRefusedAndTheDaemonRuns) {
    WriteFeatureMap({TestModule(kBridge)});
    const std::string list = work_dir_ + "kv_am-guest.ini";
    WriteFile(list, "");
    // 1LL << 40 is the 1099511627776 bytes quoted in the expected line, a million times the limit
    // of 1048576; the file is sparse and holds no data.
    ASSERT_EQ(0, truncate(list.c_str(), 1LL << 40));
    StartReady();
    ASSERT_TRUE(WaitForLog(">> LOG: kv_am-guest.ini is too large: 1099511627776 bytes, at most 1048576, previous list kept"))
        << ReadFile(LogFile());
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
}

// Holds only where the OpenSSL in use finds no FIPS provider. The start has to fail before the
// first module's init.
TEST_F(XeldTest, FipsModeWithoutProviderEndsTheStart) {
    WriteFeatureMap({TestModule(kBridge)});
    Start({"-F"});
    RunResult run = Finish(30);
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(LogHas("[OSSL] FIPS mode requested, but no FIPS provider is available")) << ReadFile(LogFile());
    EXPECT_FALSE(LogHas(Mod(kBridge, "init")));
}

TEST_F(XeldTest, MissingOrUndecipherableFeatureMapEndsTheStart) {
    const struct {
        const char *name;
        const char *content;  // NULL: no file
        const char *line;
    } rows[] = {
        {"missing", nullptr, "Decrypt file feature_set_mapping.cfg failed"},
        {"not enciphered under the key", "<features><platform platform='0'/></features>", "Parse XML buffer failed"},
    };
    for (const auto &row : rows) {
        unlink(MapFile().c_str());
        unlink(LogFile().c_str());
        if (row.content) WriteFile(MapFile(), row.content);
        Start();
        RunResult run = Finish(30);
        EXPECT_EQ(1, run.status) << row.name;
        EXPECT_TRUE(LogHas(row.line)) << row.name << ": " << ReadFile(LogFile());
        EXPECT_FALSE(LogHas(kReady)) << row.name;
    }
}

TEST_F(XeldTest, ModuleThatFailsToInitOrStartEndsTheStartAndTheOthersAreUnloaded) {
    const struct {
        const char *args;
        const char *line;
        // The bridge has the lower id and is initialised before Alpha fails. When init fails
        // nothing has been started, so destroy is enough; when start fails the bridge already runs
        // and gets notify_stop and stop first.
        std::vector<std::string> bridge;  // the bridge's entries after the failure
    } rows[] = {
        {"init=fail", "Init plugins failed, abort", {"destroy"}},
        {"start_rc=7", "Start plugins failed, abort", {"notify_stop", "stop", "destroy"}},
    };
    for (const auto &row : rows) {
        unlink(LogFile().c_str());
        WriteFeatureMap({TestModule(kBridge), TestModule(kAlpha, row.args)});
        Start();
        RunResult run = Finish(30);
        EXPECT_EQ(1, run.status) << row.args;
        std::vector<std::string> order = {Mod(kAlpha, "init"), row.line};
        for (const std::string &entry : row.bridge) order.push_back(Mod(kBridge, entry.c_str()));
        ExpectLogOrder(order);
        // The reload-all event must not be sent when the start fails.
        EXPECT_FALSE(LogHas(Mod(kBridge, "recv 0x13200e"))) << row.args;
    }
}

TEST_F(XeldTest, ReloadEventReloadsTheModuleItNames) {
    // On the reload-all event the bridge sends 0x100402 to the daemon core, with kAlpha's id
    // 0x200000 as its four-byte payload.
    WriteFeatureMap({TestModule(kBridge, "send_event=0x100402,send_payload=0x200000"), TestModule(kAlpha)});
    StartReady({"-v", "7"});
    ASSERT_TRUE(WaitForLog("[MODULE] Reload module("));
    ExpectLogOrder({"event is received. reload module", Mod(kAlpha, "stop"), Mod(kAlpha, "destroy"),
                    Mod(kAlpha, "init"), "[MODULE] Reload module("});
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
    // One init and one destroy belong to the reload, the other init to the start and the other
    // destroy to the final stop. The bridge is not named in the event and keeps its single init.
    EXPECT_EQ(2u, LogCount(Mod(kAlpha, "init")));
    EXPECT_EQ(2u, LogCount(Mod(kAlpha, "destroy")));
    EXPECT_EQ(1u, LogCount(Mod(kBridge, "init")));
}

TEST_F(XeldTest, ReloadEventWithoutModuleIdIsIgnored) {
    // With a size of 2 the module copies just two of the id's four bytes, too few for a module id.
    WriteFeatureMap({TestModule(kBridge, "send_event=0x100402,send_payload=0x200000,send_payload_size=2"),
                     TestModule(kAlpha)});
    StartReady();
    ASSERT_TRUE(WaitForLog("reload module event without a module id (payload of 2 bytes), ignored"));
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
    EXPECT_EQ(1u, LogCount(Mod(kAlpha, "init")));
}

TEST_F(XeldTest, ThreadPoolModeChangeRecordsRestartReasonThreeAndStops) {
    // The event alone makes the daemon stop: no signal is sent in this test, and status 0 shows an
    // orderly end.
    WriteFeatureMap({TestModule(kBridge, "send_event=0x100403")});
    Start();
    RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
    ExpectLogOrder({"Change thread pool mode, exit application", "Create main_exit thread successfully",
                    Mod(kBridge, "stop")});
    // A second run under the same root reads the recorded restart reason after the daemon has
    // ended, so the count must have been stored outside the process.
    RunResult states = Run({"xeld", "-s"});
    EXPECT_EQ(0, states.status);
    EXPECT_NE(std::string::npos, states.out.find("Restart reason (3) count:")) << states.out;
    EXPECT_NE(std::string::npos, states.out.find("\tChange thread pool mode: 1")) << states.out;
}

TEST_F(XeldTest, UserSignalsRaiseAndLowerTheDebugLevel) {
    const struct {
        const char *level;
        int sig;
        const char *changed;
        bool info_lines;  // severity 6 ("shutdown process") enabled afterwards
    } rows[] = {
        {"6", SIGUSR1, "debug_level changed: 6->7", true},
        {"7", SIGUSR2, "debug_level changed: 7->6", false},
    };
    WriteFeatureMap({TestModule(kBridge)});
    for (const auto &row : rows) {
        unlink(LogFile().c_str());
        StartReady({"-v", row.level});
        Signal(row.sig);
        // The change must be logged before SIGTERM goes out; otherwise "shutdown process" might be
        // judged by the old level.
        ASSERT_TRUE(WaitForLog(row.changed)) << ReadFile(LogFile());
        Signal(SIGTERM);
        EXPECT_EQ(0, Finish(30).status);
        EXPECT_EQ(row.info_lines, LogHas("shutdown process")) << row.changed;
        EXPECT_TRUE(LogHas("event is received. exit application"));
    }
}

// The watchdog ends the process whatever the log does: with standard output a pipe that nobody
// reads, the log's copy to it used to freeze the writer, and the watchdog waited for the writer.
TEST_F(XeldTest, WatchdogEndsAStopThatHangs) {
    const struct {
        const char *timeout;
        const char *line;  // NULL: no countdown at all
        bool unread_stdout;
    } rows[] = {
        {"1", "Countdown 1/1 seconds ...", false},
        {"0", nullptr, false},
        {"1", "Countdown 1/1 seconds ...", true},
    };
    // Alpha has the higher id and is stopped first, so its hang keeps the bridge's stop and the
    // OpenSSL cleanup from being reached.
    WriteFeatureMap({TestModule(kBridge), TestModule(kAlpha, "stop=hang")});
    for (const auto &row : rows) {
        unlink(LogFile().c_str());
        WriteIni(std::string("main=xeld_exit_timeout=") + row.timeout + "\n");
        // Made anew for each row and kept until the row ends, so the pipe outlives the daemon that
        // writes to it.
        FullPipe unread;
        Start({}, row.unread_stdout ? unread.write_fd() : -1);
        ASSERT_TRUE(WaitForLog(kReady)) << ReadFile(LogFile());
        Signal(SIGTERM);
        RunResult run = Finish(30);
        EXPECT_EQ(1, run.status) << row.timeout;
        EXPECT_TRUE(LogHas("<< main_exit")) << ReadFile(LogFile());
        if (row.line) {
            ExpectLogOrder({">> main_exit Countdown 1", row.line, "<< main_exit"});
            ExpectLogOrder({Mod(kAlpha, "stop"), "<< main_exit"});
        } else {
            // A timeout of 0 ends the process without any countdown line, yet still with status 1
            // and the watchdog's last line.
            EXPECT_FALSE(LogHas("Countdown"));
        }
        EXPECT_FALSE(LogHas(Mod(kBridge, "stop")));
        EXPECT_FALSE(LogHas("[OSSL] cleanup doing"));
    }
}

TEST_F(XeldTest, FatalSignalClosesHookDescriptorsAndAborts) {
    WriteFeatureMap({TestModule(kBridge), TestModule(kAlpha, "hooks=open")});
    StartReady();
    // The module logs its descriptors during init, so the line is already there once the daemon is
    // ready.
    std::vector<std::string> hooks = Grep(LogFile(), Mod(kAlpha, "hooks "));
    ASSERT_EQ(1u, hooks.size());
    int fds[3] = {-1, -1, -1};
    ASSERT_EQ(3, sscanf(hooks[0].c_str() + hooks[0].find("hooks ") + 6, "%d %d %d", &fds[0], &fds[1], &fds[2]));
    SignalMainThread(SIGSEGV);
    RunResult run = Finish(30);
    // Status 134 with SIGABRT as 6: the process ends by abort, not by the SIGSEGV it was sent.
    EXPECT_EQ(128 + SIGABRT, run.status);
    char note[128];
    snprintf(note, sizeof note, "kv_am: signal %d (SIGSEGV), hook descriptors closed: %d %d %d", SIGSEGV, fds[0],
             fds[1], fds[2]);
    EXPECT_NE(std::string::npos, run.err.find(std::string(note) + "\n")) << run.err;

    // The note is a line of the log file too, in the log's form and time, written by the handler.
    const std::vector<std::string> lines = ReadLines(LogFile());
    const int at = LogIndex(note);
    // Index 0 is refused too, because the line before the note is needed for the comparison of
    // times.
    ASSERT_GT(at, 0) << ReadFile(LogFile());
    std::smatch m;
    // Group 1 is the time without its microseconds, group 2 the message and group 3 the process id
    // in upper-case hex.
    const std::regex form(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{6}: \[kv_am/2\] \| (.*) \| ([0-9A-F]+):[0-9A-F]+:0::crash$)");
    ASSERT_TRUE(std::regex_match(lines[at], m, form)) << lines[at];
    EXPECT_EQ(note, m[2].str());
    EXPECT_EQ((unsigned)daemon_->pid(), (unsigned)std::stoul(m[3].str(), nullptr, 16));
    auto local_time = [](const std::string &text) {
        struct tm tm = {};
        // With -1, mktime works out itself whether daylight saving time applies; 0 would shift
        // summer times by an hour.
        tm.tm_isdst = -1;
        return strptime(text.c_str(), "%F %T", &tm) ? mktime(&tm) : (time_t)-1;
    };
    const time_t before = local_time(lines[at - 1].substr(0, 19));
    const time_t crashed = local_time(m[1].str());
    EXPECT_NE((time_t)-1, before);
    EXPECT_GE(crashed, before);
    // The handler's time must use the same time zone as the ordinary lines: a note written in UTC
    // on a machine two hours ahead would lie 7200 seconds off.
    EXPECT_LT(crashed - before, 60);
}

TEST_F(XeldTest, RealTimeHookSupportRunsTheInitScriptStopAllFirst) {
    WriteFeatureMap({TestModule(kBridge)});
    const std::string script = root_ / "opt/kv_agent/kv_am.init";
    // The script finds the private root through XELD_ROOT, which it inherits from the daemon, and
    // leaves its arguments in a file there.
    WriteFile(script, "#!/bin/sh\necho \"$@\" > \"$XELD_ROOT/init-called\"\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    StartReady({"-R"});
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
    // The whole content is compared, so stopAll must be the script's one argument.
    EXPECT_EQ("stopAll\n", ReadFile(root_ / "init-called"));
    EXPECT_TRUE(LogHas("xeld_rthook_support=1"));
}
