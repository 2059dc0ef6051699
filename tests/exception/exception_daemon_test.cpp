// The process exclusion module in the real daemon: loaded from the feature map with an argument
// override from "kv_am.ini", reloaded through the daemon's reload event (sent by the test module
// that stands at the agent bridge's id), and stopped with the daemon. Read from the daemon's log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "daemon/daemon_fixture.h"

namespace {

using namespace xeld_test;

const char kModule[] = "libxeld_exception.so";

TEST_F(DaemonTest, ExceptionModuleStartsWithItsOverrideAndReloads) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""},
                     {kModule, 0x24b000, "proc_exception_cache_capacity=64"},
                     TestModule(0x132000, "send_event=0x100402,send_payload=0x24b000")});
    WriteIni("main=debug_level=7\n" + lib_dir_ + kModule + "=wildcard_exception_enable=1\n");
    WriteFile(work_dir_ + "proc_exception_wildcard.ini", "/opt/*/bin\n");
    Start();
    ASSERT_TRUE(WaitForLog("[MODULE] Reload module(")) << ReadFile(LogFile());
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);

    const std::string missing = "path " + work_dir_ + "kv_am-exclude-process_img_path.ini doesn't exist. "
                                "No such file or directory(2)";
    const struct {
        const char *line;
        size_t count;
    } rows[] = {
        {"[kv_am/3] | [Except] ExceptionCore is inited |", 2},
        {"[kv_am/5] | [ExceptConfig] wildcard_exception_enable=1 |", 2},
        {"[kv_am/5] | [ExceptConfig] proc_exception_cache_capacity=64 |", 2},
        {"proc_exception_wildcard.ini doesn't exist", 0},
        {"[kv_am/4] | [Except] WildcardCore has stopped |", 4},  // notify_stop and stop, twice
    };
    for (const auto &row : rows) EXPECT_EQ(row.count, LogCount(row.line)) << row.line;
    EXPECT_EQ(2u, LogCount("[kv_am/3] | " + missing + " |"));
    ExpectLogOrder({"[Except] ExceptionCore is inited", "[Except] WildcardCore has stopped",
                    "[Except] ExceptionCore is inited", "[MODULE] Reload module(", "[Except] WildcardCore has stopped"});
}

// FIFOs in place of the files read at start and at the module's reload: the daemon's ini file,
// the stored global configuration and both exclusion ini files. Each open waited for a writer:
// the start never came, SIGTERM went unanswered. Each is refused with its line now.
TEST_F(DaemonTest, FifosInPlaceOfTheFilesReadAtStartHangNeitherStartNorReloadNorStop) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""},
                     {kModule, 0x24b000, ""},
                     TestModule(0x132000, "send_event=0x100402,send_payload=0x24b000")});
    const std::string exclude = work_dir_ + "kv_am-exclude-process_img_path.ini",
                      wildcard = work_dir_ + "proc_exception_wildcard.ini";
    for (const std::string &path : {work_dir_ + "kv_am.ini", work_dir_ + "amgblcfg.xml", exclude, wildcard})
        ASSERT_EQ(0, mkfifo(path.c_str(), 0644)) << path;
    Start();
    ASSERT_TRUE(WaitForLog("[Except] ExceptionCore is inited", 60, 2)) << ReadFile(LogFile());  // and reloaded
    Signal(SIGTERM);
    const RunResult run = Finish(30);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(work_dir_ + "kv_am.ini is not a regular file: ignored")) << run.err;
    EXPECT_EQ(1u, LogCount(work_dir_ + "kv_am.ini is not a regular file: no argument overrides"));
    for (const std::string &path : {exclude, wildcard})
        EXPECT_EQ(2u, LogCount("[kv_am/3] | [Except] " + path + " is not a regular file: skipped |")) << path;
}

// Large exclusion ini files: a huge one whose first line holds a NUL was read byte by byte to its
// end before being refused (1 GiB: not ready after 25 s, SIGTERM unanswered), and a long line
// was skipped through the stream's locked getc. The first stops at its NUL, the second is
// skipped in blocks.
TEST_F(DaemonTest, LargeExclusionFilesNeitherStallTheStartNorTheStop) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""}, {kModule, 0x24b000, ""}, TestModule(0x132000)});
    const std::string exclude = work_dir_ + "kv_am-exclude-process_img_path.ini",
                      wildcard = work_dir_ + "proc_exception_wildcard.ini";
    WriteFile(exclude, std::string("x\0", 2));
    ASSERT_EQ(0, truncate(exclude.c_str(), 1ll << 36));  // 64 GiB, sparse
    WriteFile(wildcard, std::string(64 << 20, 'a') + "*\n/opt/*/bin\n");
    Start();
    ASSERT_TRUE(WaitForLog(kReady)) << ReadFile(LogFile());
    // What the start read: the long line and the first line up to its NUL, not the 64 GiB after it.
    std::ifstream io("/proc/" + std::to_string(daemon_->pid()) + "/io");
    std::string key;
    long long read_bytes = -1;
    while (io >> key && key != "rchar:") io.ignore(256, '\n');
    io >> read_bytes;
    EXPECT_GT(read_bytes, 64ll << 20);
    EXPECT_LT(read_bytes, 1ll << 30);
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(30).status);
    EXPECT_EQ(1u, LogCount("[Except] " + exclude + " is not a text file: skipped"));
    EXPECT_EQ(1u, LogCount("[Except] " + wildcard + " line 1 is longer than 4095 characters: skipped"));
    EXPECT_EQ(0u, LogCount("a stop is asked"));
}

// A stop signal sent while the start reads a file (blocked then, so it waits as pending) ends the
// read at its next block; the start goes on to ready, where the stop is taken. The test module
// before the exclusion module returns from its init only once the signal waits.
TEST_F(DaemonTest, AStopDuringAStartUpReadEndsTheRead) {
    WriteFeatureMap({{"libxeld_dispatcher.so", 0x119000, ""}, TestModule(0x200000, "init=wait_stop"),
                     {kModule, 0x24b000, ""}, TestModule(0x132000)});
    const std::string wildcard = work_dir_ + "proc_exception_wildcard.ini";
    std::string lines;
    while (lines.size() < (8u << 20)) lines += "/opt/*/bin\n";
    WriteFile(wildcard, lines);
    Start();
    ASSERT_TRUE(WaitForLog("[TESTMOD 0x200000] init")) << ReadFile(LogFile());
    Signal(SIGTERM);
    EXPECT_EQ(0, Finish(60).status);
    ExpectLogOrder({"[TESTMOD 0x200000] init saw the stop",
                    "[Except] " + wildcard + ": a stop is asked, reading ended after 0 bytes", kReady,
                    "event is received. exit application", "[Except] WildcardCore has stopped"});
}

}  // namespace
