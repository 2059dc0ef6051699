// Stopping and unloading the bridge while agents are connected: an idle connection does not hold
// the stop, and a request still inside the request dispatcher holds it until it returns and has
// answered, so no connection thread runs the module's code after the unload.
#include <stdio.h>

#include <vector>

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

// The held request still answers: the agent's own stop request is one that is inside the
// dispatcher when its flag ends the server's loop.
TEST_F(BridgeTest, UnloadWaitsForTheRequestInsideTheDispatcherWhichStillAnswers) {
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
    // The loop has ended and shut the waiting connection down.
    EXPECT_TRUE(idle.WaitClosed(10000));
    probe_gate_open("unload");
    xeld_agent::Reply reply;
    ASSERT_TRUE(busy.Read(reply));
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_TRUE(busy.WaitClosed(10000));
    stopper.join();

    EXPECT_LT(probe_index(kBridge, "leave"), probe_index(kBridge, "released"));
    EXPECT_EQ(nullptr, dlopen(LibraryPath("xeld_cmd_handler").c_str(), RTLD_NOW | RTLD_NOLOAD));
    EXPECT_EQ(0u, LogCount(3, "[AMCMDIPC] write rsp"));
}

// An agent that stops reading a long reply holds neither its connection thread nor the stop: the
// write fails after the socket's send time-out, and the connection ends there.
TEST_F(BridgeTest, AReplyNobodyReadsFailsInsteadOfHoldingTheStop) {
    StartServer();
    xeld_agent::Client deaf;
    Connect(deaf);
    ASSERT_TRUE(deaf.Send(kEchoBinary, "", std::string(8 << 20, 'r')));
    ASSERT_TRUE(WaitFor([&] { return LogCount(3, "[AMCMDIPC] write rsp body failed with binary data") == 1; },
                        30000));
    xeld_test::Watchdog watchdog(60, "the stop after a reply nobody read");
    // The cut reply ended its connection: what came of it is followed by the end, not by a next
    // request's reply read from inside it.
    std::vector<char> buffer(1 << 16);
    size_t got = 0;
    ssize_t r;
    while ((r = recv(deaf.fd(), buffer.data(), buffer.size(), 0)) > 0) got += (size_t)r;
    EXPECT_EQ(0, r) << strerror(errno);
    EXPECT_LT(got, sizeof(KvAmRspHdr) + (8u << 20));
    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_FALSE(ModuleMgr::GetInstance()->IsModuleStarted(kBridge));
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
