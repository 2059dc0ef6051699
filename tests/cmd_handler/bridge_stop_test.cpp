// Stopping and unloading the bridge while agents are connected: an idle connection does not hold
// the stop, and a request still inside the request dispatcher holds it until it returns, so no
// connection thread runs the module's code after the unload.
#include <stdio.h>

#include "bridge_fixture.h"

namespace {

const uint32_t kBridge = XELD_MODULE_ID_CMD_HANDLER;

}  // namespace

TEST_F(BridgeTest, StopEndsWithinAWaitTurnOfNotifyStopDespiteAnIdleConnection) {
    StartServer();
    xeld_agent::Client idle;
    Connect(idle);
    xeld_agent::Reply reply;
    ASSERT_TRUE(idle.Request(kEchoText, reply, "", "x"));

    const auto start = std::chrono::steady_clock::now();
    ModuleMgr::GetInstance()->StopAllModules();
    // One half-second turn of the server loop, with room for a slow build; the idle connection's
    // 3-second receive time-out does not hold it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(idle.WaitClosed(0));
    EXPECT_EQ(0u, log_.Count("[AMCMDIPC] agent/log disconnect"));
}

TEST_F(BridgeTest, UnloadWaitsForTheRequestInsideTheDispatcher) {
    StartServer();
    xeld_agent::Client idle, busy;
    Connect(idle);
    Connect(busy);
    ASSERT_TRUE(busy.Send(3, "", "hold:unload"));
    ASSERT_TRUE(probe_wait(kBridge, "enter", 1));

    std::thread stopper([] {
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        probe_note(kBridge, "released", 0);
    });
    // The loop has ended and shut the live connections down, one after another: wait for both
    // before the held request may answer.
    EXPECT_TRUE(idle.WaitClosed(10000));
    EXPECT_TRUE(busy.WaitClosed(10000));
    probe_gate_open("unload");
    stopper.join();

    EXPECT_LT(probe_index(kBridge, "leave"), probe_index(kBridge, "released"));
    EXPECT_EQ(nullptr, dlopen(LibraryPath("xeld_cmd_handler").c_str(), RTLD_NOW | RTLD_NOLOAD));
    // The reply had nowhere to go.
    EXPECT_EQ(1u, LogCount(3, "[AMCMDIPC] write rsp len failed"));
}

// Request codes 1, 5 and 10 call the module manager: a stop that held the manager while it waited
// for the connection threads would wait for good.
TEST_F(BridgeTest, StopWhileACode10RequestIsOnItsWayIntoTheManager) {
    StartServer();
    xeld_agent::Client client;
    Connect(client);
    ASSERT_TRUE(client.Send(kKvvaStatus, "", "hold:manager"));
    ASSERT_TRUE(probe_wait(kBridge, "enter", 1));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        ModuleMgr::GetInstance()->StopAllModules();
        stopped = true;
    });
    std::atomic<int32_t> *stop_flag = BridgeSymbol<std::atomic<int32_t>>("am_cmd_handler_stop");
    ASSERT_TRUE(WaitFor([&] { return stop_flag->load() == 1; }));
    probe_gate_open("manager");
    if (!WaitFor([&] { return stopped.load(); }, 30000)) {
        fprintf(stderr, "the stop still waits for the request inside the module manager\n");
        fflush(stderr);
        _exit(1);
    }
    stopper.join();
    EXPECT_EQ(1u, probe_count(kBridge, "leave"));
}
