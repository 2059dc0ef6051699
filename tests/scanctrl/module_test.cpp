// The scan control module loaded by the real module manager: its entries, the dispatcher rows and
// notices, the pElk binding, and the global configuration, restart and pattern events building and
// replacing scan-control objects through the stand-in engine.
#include <gtest/gtest.h>

#include <functional>

#include "module_fixture.h"
#include "scanctrl_am_vm.h"
#include "xeld_lrucache.h"

using namespace module_test;

namespace {

TEST_F(ModuleTest, EntriesAndBadInput) {
    Load();
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[SCAN] *** scanctrl_so_loaded() ***\n"));
    const xeld_operations *ops = Ops();
    EXPECT_EQ(nullptr, ops->crash);
    for (const void *entry : {(const void *)ops->init, (const void *)ops->destroy, (const void *)ops->start,
                              (const void *)ops->stop, (const void *)ops->interested_event,
                              (const void *)ops->receive_event, (const void *)ops->module_id,
                              (const void *)ops->notify_stop})
        EXPECT_NE(nullptr, entry);
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_SCANCTRL, ops->interested_event());
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_SCANCTRL, ops->module_id());
    EXPECT_EQ(3, ops->start(nullptr));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] scanctrl_xeld_module_start(): sctrl_M is null."));
    EXPECT_EQ(3, ops->stop(nullptr));

    xeld_event *event = xeld_event_alloc(0);
    EXPECT_EQ(3, ops->receive_event(nullptr, event, nullptr, nullptr));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] SCTRL object has NOT been initialized."));
    xeld_event_release(event);
    EXPECT_EQ(8, ops->receive_event(Manager(), nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] Event is empty."));

    // Before the first global configuration only its three events are taken.
    char vm_id[48] = "0000-0000-0000";
    EXPECT_EQ(3, SendVm(Vm(vm_id)));
    EXPECT_EQ(3, Send(XELD_EVENT_COMMON_DELETE_VM, vm_id, sizeof vm_id, [](void *) {}));
    EXPECT_EQ(3, Send(kOtherEvent));
    EXPECT_EQ(4u, log_.Count(LOG_ERR, "[SCAN] SCTRL object has NOT been initialized."));
    EXPECT_EQ(0, Send(XELD_EVENT_DISPATCHER_GLOBAL_CONFIG));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[SCAN] NULL == pglobal_config"));
    EXPECT_EQ(0u, Restarts());

    auto report = Function<uint8_t (*)(uint8_t, const char *)>("sctrl_scan_report");
    const struct {
        uint8_t type;
        const char *line;
    } reports[] = {{1, "[Scan Report][VIRUS] t1"}, {2, "[Scan Report][ERROR] t2"}, {9, "[Scan Report][UNKNOWN] t9"}};
    for (const auto &row : reports) {
        EXPECT_EQ(row.type, report(row.type, ("t" + std::to_string(row.type)).c_str()));
        EXPECT_EQ(1u, log_.Count(LOG_DEBUG, row.line)) << row.line;
    }
}

// With an observer in the dispatcher's place: the six rows in order, the loaded notice, and at stop
// the withdrawal before the unloaded notice.
TEST_F(ModuleTest, StartRegistersSixRowsAndStopWithdrawsThem) {
    std::mutex mutex;
    std::vector<xeld_dispatch_row> rows;
    std::vector<uint32_t> unregistered_counts;
    recorder_set_hook([&](uint32_t module, xeld_event *e, void **, uint64_t *) {
        if (module != RECORDER_OBSERVER) return 0;
        std::lock_guard<std::mutex> lock(mutex);
        const auto *list = static_cast<const xeld_dispatch_list_payload *>(e->payload);
        if (e->event_id == XELD_EVENT_DISPATCHER_REGISTER_LIST && list->module_id == XELD_MODULE_ID_SCANCTRL)
            rows.assign(list->rows, list->rows + list->count);
        if (e->event_id == XELD_EVENT_DISPATCHER_UNREGISTER_LIST && list->module_id == XELD_MODULE_ID_SCANCTRL)
            unregistered_counts.push_back(list->count);
        return 0;
    });
    AddLibrary(RECORDER_OBSERVER, "dispatch_recorder_observer");
    AddRecorderAt(XELD_MODULE_ID_RTSCAN);
    AddLibrary(XELD_MODULE_ID_SCANCTRL, "xeld_scanctrl");
    ASSERT_TRUE(Boot());
    WaitIdle();
    const uint32_t expected[] = {0x119009, 0x11900a, 0x11900d, 0x11900e, 0x11900f, 0x119010};
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(6u, rows.size());
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(expected[i], rows[i].event_id);
            EXPECT_EQ(2, rows[i].priority);
            EXPECT_EQ(0, rows[i].mode);
            EXPECT_EQ(0, rows[i].flag);
        }
    }
    const std::vector<Receipt> loaded = ReceiptsOf(RECORDER_OBSERVER);
    EXPECT_EQ(1, std::count_if(loaded.begin(), loaded.end(),
                               [](const Receipt &r) { return r.event == XELD_EVENT_DISPATCHER_MODULE_LOADED; }));
    EXPECT_TRUE(Logged(LOG_NOTICE, "scanctrl - scanctrl_loaded() ok"));

    ModuleMgr::GetInstance()->StopAllModules();
    WaitIdle();
    EXPECT_EQ(std::vector<uint32_t>{0}, unregistered_counts);
    EXPECT_TRUE(Logged(LOG_NOTICE, "scanctrl - scanctrl_unloaded() ok"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[SCAN] SCTRL module has stopped."));
    ModuleMgr::GetInstance()->ReleaseAllModules();
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[SCAN] *** scanctrl_so_unloading() ***\n"));
}

// With or without the pElk stand-in in the library directory the module loads and the first
// global configuration builds its first object.
class PelkTest : public ModuleTest {
protected:
    void Check(bool installed) {
        if (installed) InstallPelk();
        Load();
        EXPECT_EQ(installed ? 0u : 1u, log_.Count(LOG_CRIT, "[SCAN] pElk is not supporterd."));
        EXPECT_EQ(installed ? 1u : 0u, log_.Count(LOG_CRIT, "[SCAN] dlopen(libxeld_pelk.so) success"));
        EXPECT_EQ(installed ? 1u : 0u, log_.Count(LOG_DEBUG, "[pElk] create(purge="));
        EXPECT_EQ(0, SendGlobal(Global(1, 1)));
        EXPECT_EQ(1, ReadObjects().working);
        EXPECT_EQ(installed ? 0u : 1u, log_.Count(LOG_NOTICE, "[SCAN] PELK is not available. Turn off PELK"));
        EXPECT_EQ(installed ? 1 : 0, Manager()->pelk_enable);
        EXPECT_EQ(installed ? 1u : 0u, log_.Count(LOG_DEBUG, "[pElk] start_server_check("));
        WaitIdle();
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        EXPECT_EQ(installed ? 1u : 0u, log_.Count(LOG_DEBUG, "[pElk] destroy("));
        EXPECT_TRUE(Logged(LOG_DEBUG, "[SCAN] SCTRL module has destroyed."));
    }
};

TEST_F(PelkTest, Absent) { Check(false); }
TEST_F(PelkTest, InTheLibraryDirectory) { Check(true); }

// The first object purges the real-time scan cache at the next event; an unchanged configuration
// builds nothing; a replay after the agent's push is skipped; the settings are applied.
TEST_F(ModuleTest, GlobalConfigurationBuildsTheFirstObjectOnce) {
    Load();
    xeld_global_config *first = Global(1);
    first->max_file_scan_size_mb = 40;
    first->max_quarantined_space_mb = 77;
    first->sap_feature_on = 1;
    first->proxy_auth_pass = strdup("hunter2");
    EXPECT_EQ(0, SendGlobal(first));
    Objects o = ReadObjects();
    EXPECT_EQ(1, o.working);
    EXPECT_EQ(0, o.index);
    EXPECT_EQ(0u, Purges());  // at the next event
    EXPECT_TRUE(Logged(LOG_INFO, "[SCAN] max file scan size: old[0] MB -> now[40] MB"));
    EXPECT_TRUE(Logged(LOG_DEBUG, "[SCAN] proxy_auth_pass = " XELD_SECRET_MASK));
    EXPECT_EQ(0u, log_.Count("hunter2"));
    EXPECT_EQ(77u, *Symbol<uint64_t>("qtn_max_space_mb"));
    EXPECT_EQ(1, Symbol<std::atomic<int32_t>>("sctrl_sap_enable")->load());

    EXPECT_EQ(0, SendGlobal(Global(1)));  // unchanged: no restart
    EXPECT_EQ(1u, Purges());
    EXPECT_EQ(1u, Restarts());
    EXPECT_EQ(0, Symbol<std::atomic<int32_t>>("sctrl_sap_enable")->load());

    EXPECT_EQ(0, SendGlobal(Global(0)));  // a replay after the agent's push
    EXPECT_TRUE(Logged(LOG_CRIT, "[SCAN] global conf (1 -> 0) is configured by agent, so skip the configuration"));
    // The restart frees the idle old object at once, and the new one purges.
    EXPECT_EQ(0, Send(XELD_EVENT_SCANENGINE_RESTART));
    EXPECT_EQ(2u, Restarts());
    EXPECT_EQ(2u, Purges());
    EXPECT_EQ(0, Send(kOtherEvent));
    EXPECT_EQ(2u, Purges());
    o = ReadObjects();
    EXPECT_EQ(1, o.working);
    EXPECT_EQ(1, o.count);
    EXPECT_EQ(1, o.index);
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[SCAN] sctrl_manager_clean() - Cleaning objects: 0"));
}

// A changed pElk switch or extended-engine setting restarts; unchanged ones do not.
TEST_F(ModuleTest, ChangedSwitchesRestart) {
    InstallPelk();
    Load();
    const struct {
        int32_t pelk_enable, skarvx;
        size_t restarts;
    } rows[] = {{0, 0, 1}, {0, 0, 1}, {1, 0, 2}, {1, 0, 2}, {1, 1, 3}, {1, 1, 3}, {0, 1, 4}};
    for (const auto &row : rows) {
        xeld_global_config *g = Global(1, row.pelk_enable);
        g->skarvx_scan_enabled = row.skarvx;
        EXPECT_EQ(0, SendGlobal(g));
        EXPECT_EQ(row.restarts, Restarts()) << row.pelk_enable << " " << row.skarvx;
        EXPECT_EQ(row.pelk_enable, Manager()->pelk_enable);
    }
    EXPECT_EQ(4u, log_.Count(LOG_DEBUG, "[pElk] engine_handle("));  // one per new object
}

// An object that cannot be built leaves the last conf_from_agent, so a replay is not skipped and
// builds it once the engine works.
TEST_F(ModuleTest, FailedRestartIsTriedAgainByTheNextConfiguration) {
    Load();
    setenv("XELD_SK_FAIL", "SKInit=-7", 1);
    EXPECT_EQ(9, SendGlobal(Global(1)));
    EXPECT_TRUE(Logged(LOG_ERR, "[SCAN] Create new SCTRL object failed. (unable to restart)"));
    EXPECT_TRUE(Logged(LOG_ERR, "[SCAN] ERROR scanctrl_restart_sctrl()"));
    EXPECT_EQ(0, ReadObjects().count);
    unsetenv("XELD_SK_FAIL");
    EXPECT_EQ(0, SendGlobal(Global(0)));
    EXPECT_EQ(1, ReadObjects().working);
    EXPECT_EQ(0, Manager()->last_conf_from_agent);
}

// Configuration records as the bridge sends them, through the dispatcher: the global one builds
// the object, the VM one fills the registry, both deletion ids drop a VM whatever its letter case.
TEST_F(ModuleTest, ConfigurationThroughTheDispatcher) {
    Load();
    auto to_dispatcher = [](uint32_t id, void *payload, uint64_t size, xeld_release_func release) {
        xeld_event *e = ToDispatcher(id, payload, size);
        e->payload_release = release;
        send_xeld_event_sync(e);
        xeld_event_release(e);
    };
    xeld_global_config *g = Global(1);
    to_dispatcher(XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g, xeld_event_free_global_config);
    EXPECT_EQ(1, ReadObjects().working);
    for (const char *id : {"Guest-A", "Guest-B"}) {
        xeld_vm_config *vm = Vm(id);
        to_dispatcher(XELD_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof *vm, xeld_event_free_vm_config);
    }
    EXPECT_EQ(2u, g_list_length(Manager()->m_pvm_manager->m_vmlist));
    EXPECT_EQ(1u, g_list_length(Manager()->config_manager->configs));  // one configuration, shared
    char guest_a[] = "GUEST-A";
    to_dispatcher(XELD_EVENT_DISPATCHER_DELETE_VM, guest_a, sizeof guest_a, [](void *) {});
    char guest_b[] = "guest-b";
    EXPECT_EQ(0, Send(XELD_EVENT_COMMON_DELETE_VM, guest_b, sizeof guest_b, [](void *) {}));
    EXPECT_EQ(0u, g_list_length(Manager()->m_pvm_manager->m_vmlist));
    EXPECT_EQ(2u, log_.Count(LOG_INFO, ">>Receive Event: XELD_EVENT_COMMON_DELETE_VM"));
    EXPECT_EQ(0, Send(XELD_EVENT_COMMON_DELETE_VM, guest_b, sizeof guest_b, [](void *) {}));
    EXPECT_TRUE(Logged(LOG_ERR, "[SCAN] vm not found [guest-b]"));
}

// The global and VM configurations and the pattern update empty the scanned-files statistics.
TEST_F(ModuleTest, ConfigurationEventsEmptyTheStatistics) {
    Load();
    EXPECT_EQ(0, SendGlobal(Global(1)));
    XELDTopNScannedFilesCache *cache = Symbol<XELDTopNScannedFilesCache>("topNScannedFiles");
    const std::function<void()> sends[] = {
        [] { SendGlobal(Global(1)); },
        [] { SendVm(Vm("0000-0000-0000")); },
        [] { Send(XELD_EVENT_DISPATCHER_PATTERN_UPDATE); },
    };
    for (const auto &send : sends) {
        XELDTopNScannedFilesValue value;
        value.file_name = "/srv/a";
        ASSERT_TRUE(cache->AddCacheNode("/srv/a", value, nullptr, nullptr, 5));
        ASSERT_EQ(1u, cache->Size());
        send();
        EXPECT_EQ(0u, cache->Size());
    }
    WaitIdle();
}

// With one slot every restart after the first finds the table full.
TEST_F(ModuleTest, OneSlotTableIsFullAtEveryLaterRestart) {
    Load("max_objs=1");
    EXPECT_EQ(0, SendGlobal(Global(1)));
    for (int i = 0; i < 3; i++) EXPECT_EQ(11, Send(XELD_EVENT_SCANENGINE_RESTART));
    EXPECT_EQ(3u, log_.Count(LOG_ERR, "[SCAN] SCTRL Object table is full. (Couldn't restart now)"));
    EXPECT_EQ(1, ReadObjects().working);
}

// Two slots with the old object pinned: the table is full until the pinned event has ended and
// cleaning freed the object; its successor purges only then.
TEST_F(ModuleTest, PinnedOldObjectBlocksItsSlotUntilCleaned) {
    Load("max_objs=2");
    EXPECT_EQ(0, SendGlobal(Global(1)));
    std::thread pinned = PinnedEvent();
    Pin().WaitHeld(1);
    EXPECT_EQ(1u, Purges());
    EXPECT_EQ(0, Send(XELD_EVENT_SCANENGINE_RESTART));
    EXPECT_EQ(11, Send(XELD_EVENT_SCANENGINE_RESTART));
    Objects o = ReadObjects();
    EXPECT_EQ(2, o.working);
    EXPECT_EQ(1, o.index);
    EXPECT_EQ(1u, Purges());  // the old object still serves
    EXPECT_TRUE(Logged(LOG_NOTICE, "[SCAN] sctrl_manager_clean() - don't clean objects: 0(1,1)"));
    Pin().Release();
    pinned.join();
    // Its entry frees the old object and the successor purges; the restart's own successor too.
    EXPECT_EQ(0, Send(XELD_EVENT_SCANENGINE_RESTART));
    EXPECT_EQ(3u, Purges());
    o = ReadObjects();
    EXPECT_EQ(1, o.working);
    EXPECT_EQ(0, o.index);
}

// Cleaning stops the pElk server check once no remaining object uses pElk.
TEST_F(ModuleTest, CleaningStopsTheServerCheckWhenNoObjectNeedsIt) {
    InstallPelk();
    Load();
    EXPECT_EQ(0, SendGlobal(Global(1, 1)));
    EXPECT_EQ(0, Send(XELD_EVENT_SCANENGINE_RESTART));
    EXPECT_EQ(0, Send(kOtherEvent));
    EXPECT_TRUE(Logged(LOG_INFO, "[SCAN] sctrl_manager_get_pelk_enable() 1"));
    EXPECT_FALSE(Logged(LOG_INFO, "[SCAN] sctrl_manager_get_pelk_enable() 0"));
    EXPECT_EQ(0, SendGlobal(Global(1, 0)));
    const size_t stops = log_.Count(LOG_DEBUG, "[pElk] stop_server_check(");
    EXPECT_EQ(0, Send(kOtherEvent));  // frees the object built with pElk
    EXPECT_TRUE(Logged(LOG_INFO, "[SCAN] sctrl_manager_get_pelk_enable() 0"));
    EXPECT_EQ(stops + 1, log_.Count(LOG_DEBUG, "[pElk] stop_server_check("));
}

// The pattern update restarts through an event to the module itself.
TEST_F(ModuleTest, PatternUpdateRestartsThroughTheModule) {
    Load();
    EXPECT_EQ(0, Send(XELD_EVENT_DISPATCHER_PATTERN_UPDATE));  // no object: the loaded notice again
    WaitIdle();
    EXPECT_EQ(0u, Restarts());
    EXPECT_EQ(2u, log_.Count(LOG_NOTICE, "scanctrl - scanctrl_loaded() ok"));
    EXPECT_EQ(0, SendGlobal(Global(1)));
    EXPECT_EQ(0, Send(XELD_EVENT_DISPATCHER_PATTERN_UPDATE));
    WaitIdle();
    EXPECT_EQ(2u, Restarts());
    EXPECT_TRUE(Logged(LOG_INFO, ">>Receive Event: XELD_EVENT_SCANENGINE_RESTART"));
}

}  // namespace
