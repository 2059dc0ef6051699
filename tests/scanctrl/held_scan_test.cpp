// A scan request held inside the engine (a signature's delay) while scan control restarts its
// objects or the module manager reloads the module: the request is answered from the object it
// started on, whose engine contexts outlive it, and no engine call meets a quit context.
#include <atomic>
#include <fstream>
#include <thread>

#include "scan_request_fixture.h"

using namespace module_test;

namespace {

constexpr int kDelayMs = 2000;  // far longer than a restart or a reload takes

class HeldScanTest : public ScanRequestTest {
protected:
    void SetUp() override {
        ScanRequestTest::SetUp();
        xeld_test::WritePatternFile(".", "zuk$bel.", 177,
                                    Signature() + "sig SLOW_X " + xeld_test::HexOf("ZZ-SLOW-ZZ") + " Trojan 3 4 0 delay=" +
                                        std::to_string(kDelayMs) + "\n");
    }

    // A request on its own thread, answered after the engine's delay.
    struct Held {
        std::thread thread;
        std::atomic<bool> answered{false};
        Reply reply;
        std::string path;
    };
    // Sends a held request and returns once it is inside the engine (the n-th scan entering it).
    void Hold(Held &held, const std::string &name, size_t nth) {
        held.path = File(name, "ZZ-SLOW-ZZ");
        held.thread = std::thread([&held] {
            held.reply = Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(held.path));
            held.answered = true;
        });
        ASSERT_TRUE(WaitForLine("SE_VIRUS_UNKNOWN: begin SKScanResource", nth));
    }
    static void ExpectDetection(const Reply &reply) {
        EXPECT_EQ(0, reply.status);
        ASSERT_TRUE(reply.has_dispatch);
        EXPECT_EQ(2, reply.data.scan_status);
        EXPECT_EQ(1, reply.data.engine_scanned);
    }

    // Engine calls that found their context quit or unknown.
    size_t CallsOnQuitContexts() const {
        std::ifstream trace(dir_.path() + "/trace");
        size_t n = 0;
        for (std::string line; std::getline(trace, line);) n += line.find(" rc=-5") != std::string::npos;
        return n;
    }
};

// Two restarts of two kinds while the request is held: the middle object is built and freed
// meanwhile, the held object lives on until its request is out, and the verdict is stamped with
// the held object's own patterns.
TEST_F(HeldScanTest, ObjectRestartsWhileTheEngineHoldsTheRequest) {
    Configure();
    Held held;
    Hold(held, "slow.com", 1);
    EXPECT_EQ(1u, ReadObjects().in_use_threads);
    xeld_test::WritePatternFile(".", "zuk$bel.", 178, Signature());  // for the objects built from now on

    EXPECT_EQ(0, Send(XELD_EVENT_SCANENGINE_RESTART));
    EXPECT_EQ(0, Send(XELD_EVENT_DISPATCHER_PATTERN_UPDATE));  // restarts through an event to the module
    ASSERT_TRUE(WaitForLine("-->scanctrl_restart_sctrl()", 3));
    WaitIdle();
    Objects o = ReadObjects();
    EXPECT_EQ(2, o.working);  // the held one and the newest
    EXPECT_EQ(2, o.index);
    EXPECT_TRUE(Logged(LOG_NOTICE, "[SCAN] sctrl_manager_clean() - Cleaning objects: 1"));
    EXPECT_TRUE(Logged(LOG_NOTICE, "[SCAN] sctrl_manager_clean() - don't clean objects: 0(1,1)"));
    EXPECT_FALSE(held.answered) << "the engine's delay ended before the restarts";

    held.thread.join();
    ExpectDetection(held.reply);
    EXPECT_TRUE(Logged(LOG_INFO, "[SCAN/ABC] SKARV Pattern Version: 1.177.01"));
    const std::vector<Reported> got = WaitReported(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(held.path, got[0].path);

    // The next event frees the drained object; a request then runs on the newest one.
    EXPECT_EQ(0, Send(kOtherEvent));
    o = ReadObjects();
    EXPECT_EQ(1, o.working);
    EXPECT_EQ(1, o.count);
    ExpectDetection(Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(File("later.com", Infected()))));
    EXPECT_TRUE(Logged(LOG_INFO, "[SCAN/ABC] SKARV Pattern Version: 1.178.01"));
    EXPECT_EQ(0u, CallsOnQuitContexts());
}

// Two reloads of the module, each with a request held in the engine: in the first the stop waits
// for it, in the second the stop gives up first and the unload waits for the call before destroy.
TEST_F(HeldScanTest, ModuleReloadsWhileTheEngineHoldsTheRequest) {
    Configure();
    const struct {
        uint32_t stop_pass_ms;
        const char *stop_line;  // logged by the stop while the request is still held
    } reloads[] = {
        {1000, "[SCAN] SCTRL module stop pending..."},
        {5, "[SCAN] SCTRL module has stopped."},  // 60 passes of 5 ms
    };
    size_t round = 0;
    for (const auto &reload : reloads) {
        SCOPED_TRACE(reload.stop_pass_ms);
        round++;
        *Symbol<uint32_t>("sctrl_stop_pass_ms") = reload.stop_pass_ms;
        Held held;
        Hold(held, "slow" + std::to_string(round) + ".com", round);
        std::thread reloader([] { EXPECT_TRUE(ModuleMgr::GetInstance()->ReloadModule(XELD_MODULE_ID_SCANCTRL)); });
        EXPECT_TRUE(WaitForLine(reload.stop_line, round));
        EXPECT_FALSE(held.answered) << "the engine's delay ended before the stop";
        held.thread.join();
        reloader.join();
        ExpectDetection(held.reply);
        EXPECT_EQ(round, log_.Count(LOG_WARNING, "[SCAN] *** scanctrl_so_unloading() ***\n"));
        const std::vector<Reported> got = WaitReported(round);
        ASSERT_EQ(round, got.size());
        EXPECT_EQ(held.path, got.back().path);

        // The new instance starts from nothing and scans once configured.
        EXPECT_EQ(3, Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(File("early.com", Infected()))).status);
        ASSERT_EQ(0, SendGlobal(Global()));
        ASSERT_EQ(0, SendVm(Vm(kVm)));
    }
    ExpectDetection(Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(File("after.com", Infected()))));
    EXPECT_EQ(3u, WaitReported(3).size());
    EXPECT_EQ(0u, CallsOnQuitContexts());
}

}  // namespace
