// The command-thread watchdog behind event 0x132013, with connection threads held inside their
// requests: which threads count as over time, which ask for a restart, and the lines' levels.
#include <inttypes.h>

#include "bridge_fixture.h"

namespace {

// One row of the test: the set-up and the answer the watchdog must give. The level and text of
// each log line are not stored here; the test body works them out from timeout and held.
struct WatchdogCase {
    const char *name;
    // Stored as the bridge's connection time-out. 0 puts every held thread over time at once, so
    // no case has to sleep; 600 is far longer than the test runs, so none is.
    int32_t timeout;
    std::vector<int32_t> held;   // codes of the requests held inside the dispatcher, one connection each
    // Serves both as the value expected in the event's payload and as the number of restart lines
    // expected in the log.
    uint32_t restart;
};

// Codes 18 and 30 are the commands that may run long, code 3 is not. The first row mixes them to
// show that a single ordinary command over time is enough for a restart.
const WatchdogCase kCases[] = {
    {"every thread over time, one of them may not run long", 0, {3, 18, 30}, 1},
    {"over time, but only in commands that may run long", 0, {18, 30}, 0},
    {"within the time-out", 600, {3}, 0},
    {"no connection", 0, {}, 0},
};

void PrintTo(const WatchdogCase &c, std::ostream *out) { *out << c.name; }

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so every other
// character becomes an underscore: "no connection" gives "no_connection". Two rows must not end up
// with the same result. The cast matters because isalnum is undefined for negative char values.
std::string CaseName(const testing::TestParamInfo<WatchdogCase> &info) {
    std::string name;
    for (const char *c = info.param.name; *c; c++) name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
}

}  // namespace

class BridgeWatchdogTest : public BridgeTest, public testing::WithParamInterface<WatchdogCase> {};

TEST_P(BridgeWatchdogTest, Check) {
    const WatchdogCase &c = GetParam();
    StartServer();
    // The variable is looked up in the loaded bridge, so the store reaches the copy that the
    // watchdog reads.
    BridgeSymbol<std::atomic<int32_t>>("xeld_ipc_conn_timeout")->store(c.timeout);
    std::vector<std::unique_ptr<xeld_agent::Client>> clients;
    for (int32_t code : c.held) {
        clients.emplace_back(new xeld_agent::Client);
        Connect(*clients.back());
        ASSERT_TRUE(clients.back()->Send(code, "", "hold:watchdog"));
        // Waits until this request is inside the dispatcher before the next client connects. The
        // check below therefore finds exactly held.size() busy threads.
        ASSERT_TRUE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", clients.size()));
    }

    // Neither 0 nor 1, so a handler that leaves the payload unwritten fails the comparison.
    uint32_t restart = 0xeeeeeeee;
    EXPECT_EQ(0, Deliver(XELD_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, &restart, sizeof restart));
    EXPECT_EQ(c.restart, restart);
    EXPECT_EQ(c.restart, LogCount(2, "[CmdHandler] Forced to restart XELD since one of IPC thread is over timeout."));

    // One line per thread, at the level its state gives; the summary at the level of the last
    // over-time thread's line, or 5.
    const std::vector<std::string> lines = log_.lines();
    int summary_level = 5;
    for (int32_t code : c.held) {
        // Repeats the watchdog's rule for one thread. With time-out 0, code 3 gives level 2 and
        // code 18 gives level 4; with time-out 600 either would give 7.
        const bool over = c.timeout == 0, restarts = over && code != 18 && code != 30;
        const int level = !over ? 7 : restarts ? 2 : 4;
        // The commas on both sides keep code 3 from matching the line of code 30.
        const std::string tail = ", code=" + std::to_string(code) + ", ";
        // One line at any level, together with one at the expected level, rules out a second copy
        // logged at another level.
        EXPECT_EQ(1u, log_.Count(tail)) << code;
        EXPECT_EQ(1u, LogCount(level, tail)) << code;
        for (const std::string &line : lines) {
            if (line.find(tail) == std::string::npos) continue;
            EXPECT_EQ(0u, line.find("[CmdHandler] Cmd processing thread[0x")) << line;
            EXPECT_NE(std::string::npos, line.find("] name=CMDFD_000")) << line;
            EXPECT_NE(std::string::npos, line.find(std::string("timedout=") + (over ? "1" : "0") +
                                                   ", shouldRestart=" + (restarts ? "1" : "0")))
                << line;
        }
    }
    // The order of the threads is not known beforehand, so the expected level is read back from
    // the log. With codes 3, 18 and 30 over time, the summary is at level 2 if the line of code 3
    // comes last, otherwise at 4.
    for (const std::string &line : lines) {   // in the log's order, which is the map's
        if (line.find("[CmdHandler] Cmd processing thread[") != 0 || line.find("timedout=1") == std::string::npos)
            continue;
        summary_level = line.find("shouldRestart=1") != std::string::npos ? 2 : 4;
    }
    char summary[200];
    snprintf(summary, sizeof summary,
             "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%zu, "
             "numOfActiveCmdThreadsOverTimeout=%zu, shouldRestart=%u",
             c.timeout, c.held.size(), c.timeout == 0 ? c.held.size() : 0, c.restart);
    // Without a connection the check must stay silent, so not even a summary with zero counts is
    // accepted.
    EXPECT_EQ(c.held.empty() ? 0u : 1u, LogCount(summary_level, summary)) << summary;
    if (c.held.empty()) {
        EXPECT_EQ(0u, log_.Count("[CmdHandler]"));
    }

    // Opened only after all checks: once released, the requests finish and their threads no longer
    // count as held. The replies are read afterwards because none of them can arrive while the
    // gate is shut.
    probe_gate_open("watchdog");
    for (auto &client : clients) {
        xeld_agent::Reply reply;
        EXPECT_TRUE(client->Read(reply));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeWatchdogTest, testing::ValuesIn(kCases), CaseName);
