// The scan control module's scheduler, stop and reload: the recount every interval, a stop that
// ends a waiting scheduler at once and waits for a pinned event, events refused after it, and a
// reload in one process that brings every module-wide value back to its default.
#include <gtest/gtest.h>

#include "module_fixture.h"

using namespace module_test;

namespace {

TEST_F(ModuleTest, SchedulerRecountsEachIntervalAndStopEndsItAtOnce) {
    Load("", false);
    *Symbol<uint32_t>("sctrl_schedule_interval_s") = 1;
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    EXPECT_EQ(0, SendGlobal(Global(1)));
    ASSERT_TRUE(WaitForLine(">>Receive Event: XELD_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "schedule check quarantine dir size..."));
    EXPECT_TRUE(Logged(LOG_DEBUG, ">>> check quarantine dir scheduler func"));
    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_TRUE(Logged(LOG_DEBUG, "<<<check quarantine dir scheduler func rc="));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[SCAN] SCTRL module has stopped."));
}

// The default interval: the scheduler waits its 600 seconds, and stop's request wakes it (a lost
// signal would hang the join until the test's time-out).
TEST_F(ModuleTest, StopWakesTheWaitingScheduler) {
    Load();
    ASSERT_TRUE(WaitForLine(">>> check quarantine dir scheduler func"));
    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_TRUE(Logged(LOG_DEBUG, "<<<check quarantine dir scheduler func rc=0"));
    EXPECT_FALSE(Logged(LOG_DEBUG, "schedule check quarantine dir size..."));
}

TEST_F(ModuleTest, StopWaitsForAPinnedEventThenRefusesEvents) {
    Load();
    EXPECT_EQ(0, SendGlobal(Global(1)));
    *Symbol<uint32_t>("sctrl_stop_pass_ms") = 20;
    std::thread pinned = PinnedEvent();
    Pin().WaitHeld(1);
    std::thread stopper([] { ModuleMgr::GetInstance()->StopAllModules(); });
    ASSERT_TRUE(WaitForLine("[SCAN] SCTRL module stop pending..."));
    EXPECT_FALSE(Logged(LOG_DEBUG, "[SCAN] SCTRL module has stopped."));
    EXPECT_EQ(1u, ReadObjects().in_use_threads);
    Pin().Release();
    pinned.join();
    stopper.join();
    // The event's count line is logged after the unlock that lets stop go on, so the two lines
    // may come in either order; that stop waited shows above (not stopped while pinned).
    EXPECT_GE(LineIndex("[SCAN]<<Receive Event: XELD_EVENT_SCANENGINE_SCAN_SYNC (0)"), 0);
    EXPECT_GE(LineIndex("[SCAN] SCTRL module has stopped."), 0);
    EXPECT_EQ(0, ReadObjects().working);  // the drained object was freed

    // Still loaded but stopping: the entry refuses every event.
    xeld_event *event = EventTo(XELD_MODULE_ID_SCANCTRL, kOtherEvent, nullptr, 0, XELD_MODULE_ID_CMD_HANDLER);
    EXPECT_EQ(3, Ops()->receive_event(Manager(), event, nullptr, nullptr));
    xeld_event_release(event);
    EXPECT_TRUE(Logged(LOG_ERR, "[SCAN] Receiving shutdown. SCTRL object might be destroyed."));
    EXPECT_EQ(1, Symbol<std::atomic<int32_t>>("sctrl_is_going_to_stop")->load());
}

TEST_F(ModuleTest, ReloadStartsWithEveryValueAtItsDefault) {
    Load("max_objs=2");
    EXPECT_EQ(0, SendGlobal(Global(1)));
    xeld_vm_config *vm = Vm("0000-0000-0000");
    vm->xdrWaveFieldsEnabled = 1;
    vm->processChainInfoSizeThresholdKB = 64;
    EXPECT_EQ(0, SendVm(vm));
    EXPECT_EQ(64u, Symbol<std::atomic<uint32_t>>("final_process_chain_info_size_threshold_kb")->load());
    EXPECT_EQ(1, Symbol<std::atomic<int32_t>>("final_xdr_wave_fields_enabled")->load());

    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(XELD_MODULE_ID_SCANCTRL));
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[SCAN] *** scanctrl_so_unloading() ***\n"));
    EXPECT_EQ(2u, log_.Count(LOG_WARNING, "[SCAN] *** scanctrl_so_loaded() ***\n"));
    EXPECT_EQ(0, Symbol<std::atomic<int32_t>>("sctrl_is_going_to_stop")->load());
    EXPECT_EQ(128u, Symbol<std::atomic<uint32_t>>("final_process_chain_info_size_threshold_kb")->load());
    EXPECT_EQ(0, Symbol<std::atomic<int32_t>>("final_xdr_wave_fields_enabled")->load());
    const Objects o = ReadObjects();
    EXPECT_EQ(0, o.working);
    EXPECT_EQ(SCTRL_NO_INDEX, o.index);
    EXPECT_EQ(2, Manager()->max_objs);
    // The new instance starts from nothing: a VM configuration waits for a global one again.
    EXPECT_EQ(3, SendVm(Vm("0000-0000-0000")));
    EXPECT_EQ(0, SendGlobal(Global(1)));
    EXPECT_EQ(1, ReadObjects().working);
}

}  // namespace
