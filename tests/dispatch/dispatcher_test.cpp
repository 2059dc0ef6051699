// The stand-in dispatcher with two recorder modules, all loaded by the real module manager:
// fan-out of the sender's payload and result, withdrawal, a metrics query that both modules fill,
// result blocks of several receivers, re-entrant sends, and modules that start and stop while
// another thread's deliveries run.
#include <atomic>
#include <thread>

#include "dispatch_fixture.h"
#include "xeld_dispatch_metrics.h"

namespace {

// Sends events to the dispatcher and checks which recorder got them, in what order, on which
// thread and with which pointers. A test boots the modules through BootWith, clears the probe,
// sends, and then reads the notes the recorders left; where a receiver has to answer, a hook runs
// inside its delivery. Synchronous sends can be checked at once, while asynchronous ones need a
// wait for the pool first. The probe, the hook and the module manager are shared by the whole
// process, so notes from booting or an earlier step count until they are cleared.
const uint32_t kGlobal = XELD_EVENT_DISPATCHER_GLOBAL_CONFIG;
const uint32_t kVm = XELD_EVENT_DISPATCHER_VM_CONFIG;
const uint32_t kLoaded = XELD_EVENT_DISPATCHER_MODULE_LOADED;
const uint32_t kMetrics = XELD_EVENT_DISPATCHER_GET_METRICS;
const uint32_t kReady = XELD_EVENT_DISPATCHER_STATE_READY;

std::string Hex(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "%x", id);
    return text;
}

// Joins the ids in the form recorder_init parses: {0x11900d, 0x119016} becomes "11900d:119016". An
// empty list gives an empty string and thus a recorder without registrations.
std::string Rows(std::initializer_list<uint32_t> ids) {
    std::string rows;
    for (uint32_t id : ids) rows += (rows.empty() ? "" : ":") + Hex(id);
    return rows;
}

// A malloc'ed block holding the module's id: a receiver's own reply.
void *IdBlock(uint32_t module) {
    // Allocated separately for each call, so the dispatcher can keep one reply and free another
    // independently.
    uint32_t *block = (uint32_t *)malloc(sizeof module);
    *block = module;
    return block;
}

}  // namespace

class DispatcherTest : public DispatchTest {
protected:
    // The stand-in and both recorders, started in ascending id order; B may belong to a feature
    // of its own, which is then switched on.
    void BootWith(const std::string &rows_a, const std::string &rows_b, const char *feature_b = "CORE") {
        AddDispatcher();
        AddRecorder(RECORDER_A, rows_a);
        AddRecorder(RECORDER_B, rows_b, feature_b);
        // A failed ASSERT returns from the function it stands in, without a value, which is why
        // this helper returns void.
        ASSERT_TRUE(Boot());
        if (strcmp(feature_b, "CORE") != 0) ModuleMgr::GetInstance()->ReactToActiveFeatures({feature_b});
        // Holds on both routes, whether B came up with the boot or through its feature just now.
        ASSERT_TRUE(ModuleMgr::GetInstance()->IsModuleStarted(RECORDER_B));
    }
};

TEST_F(DispatcherTest, RegisteredModulesReceiveTheSendersPayloadAndResultInRegistrationOrder) {
    BootWith(Rows({kGlobal}), Rows({kGlobal, kReady}));
    // A registers for the state-ready event after B did: registration order, not id order.
    ASSERT_EQ(0, EventDispatchRegister(RECORDER_A, kReady, 1, 1, 0));
    // Booting left notes of its own; the counts below must cover just the one send.
    probe_clear();

    void *payload = calloc(1, 64);
    xeld_event *e = ToDispatcher(kGlobal, payload, 64);
    uint32_t *attached = (uint32_t *)calloc(1, sizeof(uint32_t));
    e->result = attached;
    e->result_size = sizeof *attached;
    send_xeld_event_sync(e);
    // Neither recorder hands back a block, so the sender's own must still be attached, at the same
    // address.
    EXPECT_EQ(attached, e->result);
    // The fan-out must not leave a receiver's id behind as the destination of the sender's event.
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_DISPATCHER, e->dst);
    xeld_event_release(e);

    std::vector<Receipt> a = ReceiptsOf(RECORDER_A), b = ReceiptsOf(RECORDER_B);
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(1u, b.size());
    // The probe stores plain numbers, so pointers are compared as long: equal values mean both
    // modules saw the same block and not copies.
    EXPECT_EQ((long)payload, a[0].payload);
    EXPECT_EQ((long)payload, b[0].payload);
    EXPECT_EQ((long)attached, a[0].result);
    EXPECT_EQ((long)attached, b[0].result);
    EXPECT_LT(probe_index(RECORDER_A, "recv"), probe_index(RECORDER_B, "recv"));
    EXPECT_EQ((unsigned long)pthread_self(), a[0].thread);   // inside the synchronous send

    // Asynchronously: both on the pool thread that took the event.
    probe_clear();
    xeld_event *async = ToDispatcher(kReady, strdup("ready"), 6, XELD_MODULE_ID_MAIN);
    send_xeld_event_async(async);
    // The sender lets go at once; the queued event has to live on until its delivery is over.
    xeld_event_release(async);
    // A comes last for this event, so its receipt means that B has had its own.
    ASSERT_TRUE(probe_wait(RECORDER_A, "recv", 1));
    WaitIdle();
    a = ReceiptsOf(RECORDER_A);
    b = ReceiptsOf(RECORDER_B);
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ(a[0].payload, b[0].payload);
    EXPECT_EQ(a[0].thread, b[0].thread);
    EXPECT_NE((unsigned long)pthread_self(), a[0].thread);
    // The reverse of the first send: B registered for kReady while booting, A afterwards.
    EXPECT_LT(probe_index(RECORDER_B, "recv"), probe_index(RECORDER_A, "recv"));
}

TEST_F(DispatcherTest, WithdrawnRegistrationsReceiveNothing) {
    BootWith(Rows({kGlobal, kVm}), Rows({kGlobal, kVm}), "B");
    // Has the same four values as the row recorder_start registers for kVm, so it names an
    // existing row.
    const xeld_dispatch_row vm_row = {kVm, 2, 0, 0};
    // The steps build on each other. kVm goes to A and B, then to A alone once B's row is gone,
    // then to nobody once A has withdrawn too; kGlobal still reaches B until B stops.
    const struct {
        const char *step;
        std::function<void()> withdraw;
        std::vector<uint32_t> global_to, vm_to;
    } steps[] = {
        {"nothing withdrawn", [] {}, {RECORDER_A, RECORDER_B}, {RECORDER_A, RECORDER_B}},
        {"one row of B", [&] { XELDDispatchEventUnregister(RECORDER_B, 1, &vm_row); },
         {RECORDER_A, RECORDER_B}, {RECORDER_A}},
        {"every row of A", [] { EventDispatchUnregister(RECORDER_A); }, {RECORDER_B}, {}},
        {"B stopped by its feature", [] { ModuleMgr::GetInstance()->ReactToActiveFeatures({}); }, {}, {}},
    };
    for (const auto &step : steps) {
        step.withdraw();
        // Cleared after the withdrawal, because stopping B adds notes too.
        probe_clear();
        SendToDispatcher(kGlobal);
        SendToDispatcher(kVm);
        std::vector<uint32_t> global_to, vm_to;
        for (const ProbeNote &note : probe_notes()) {
            // The other notes carry pointers or 0 as their value and would be sorted by the test
            // below as if they were event ids.
            if (note.what != "recv") continue;
            (note.value == (long)kGlobal ? global_to : vm_to).push_back(note.module);
        }
        // Vectors keep the order of the notes, so this checks the order of delivery as well as the
        // receivers.
        EXPECT_EQ(step.global_to, global_to) << step.step;
        EXPECT_EQ(step.vm_to, vm_to) << step.step;
    }
    // By the last step nobody is left for either event, and the dispatcher has to say so in the
    // log.
    EXPECT_TRUE(log_.Contains("[DISPATCHER] No module registered for eventID=0x0011900d"));
}

TEST_F(DispatcherTest, MetricsQueryIsFilledByBothModulesAndFreedByTheLastRelease) {
    BootWith(Rows({kMetrics}), Rows({kMetrics}));
    recorder_set_hook([](uint32_t module, xeld_event *e, void **, uint64_t *) {
        EventDispatchResult *result = (EventDispatchResult *)e->result;
        // Checked before the cast: writing the metrics layout into a smaller block would run past
        // its end.
        if (!IsValidEventDispatchResult(result, XELD_DISPATCH_RESULT_TYPE_METRICS)) return -1;
        xeld_metrics_collection *m = (xeld_metrics_collection *)result->data;
        // The two branches fill different fields of one shared record, so neither module may
        // replace or clear what the other wrote.
        if (module == RECORDER_A) {   // as the metadata inventory module does
            snprintf(m->metaInv.engineVersion, sizeof m->metaInv.engineVersion, "%s", "2.0.1042");
            m->metaInv.numOfCacheQuery = 11;
            m->metaInv.numOfWaitInHashCalculation = 3;
            // Texts are heap copies because the release of the record frees them; the version
            // strings are arrays inside the record.
            m->im.imengine = strdup("im");
            m->sensor.metricsReport = strdup("sensor");
            m->ac.acengine = strdup("ac");
            m->reserved_text1 = strdup("r1");
            m->reserved_text2 = strdup("r2");
        } else {   // as the scan control module does
            m->skarvEngine.scanFlag = 1;
            m->skarvEngine.metrics = strdup("{\"m\":1}");
            m->skarvEngine.telemetry = strdup("{\"t\":1}");
            m->telemetry.topNScannedFiles = strdup("[]");
            m->telemetry.topNBusyProcess = strdup("[]");
            m->telemetry.topNDirPath = strdup("[]");
            m->reserved_text3 = strdup("r3");
            snprintf(m->rabqVer, sizeof m->rabqVer, "%s", "19.011.00");
        }
        return 0;
    });

    xeld_event *e = ToDispatcher(kMetrics);
    e->result = EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_METRICS);
    // This is the size of the result object itself; the 18776 bytes of metrics hang off it and are
    // counted in its own data_size.
    e->result_size = sizeof(EventDispatchResult);
    // Frees the object together with its data; a plain free would lose the record and its texts.
    e->result_release = EventDispatchResultFree;
    ASSERT_NE(nullptr, e->result);
    EXPECT_EQ(0, send_xeld_event_sync(e));

    const EventDispatchResult *result = (const EventDispatchResult *)e->result;
    ASSERT_TRUE(IsValidEventDispatchResult(result, XELD_DISPATCH_RESULT_TYPE_METRICS));
    const xeld_metrics_collection *m = (const xeld_metrics_collection *)result->data;
    EXPECT_STREQ("2.0.1042", m->metaInv.engineVersion);
    EXPECT_EQ(11, m->metaInv.numOfCacheQuery);
    EXPECT_EQ(3, m->metaInv.numOfWaitInHashCalculation);
    EXPECT_STREQ("im", m->im.imengine);
    EXPECT_EQ(1u, m->skarvEngine.scanFlag);
    EXPECT_STREQ("{\"m\":1}", m->skarvEngine.metrics);
    EXPECT_STREQ("[]", m->telemetry.topNScannedFiles);
    EXPECT_STREQ("19.011.00", m->rabqVer);
    EXPECT_EQ(0, m->metaInv.numOfProcessClone);   // nobody's field stays zero

    // Another holder: the first release keeps everything, the last frees record and texts.
    xeld_event_retain(e);
    // The retain made two holders, so the releases return 1 and then 0. After the second one,
    // result and m point to freed memory.
    EXPECT_EQ(1, xeld_event_release(e));
    EXPECT_STREQ("sensor", m->sensor.metricsReport);
    EXPECT_EQ(0, xeld_event_release(e));
}

TEST_F(DispatcherTest, OneHandedBackBlockBecomesTheResultAndTheOthersAreFreed) {
    BootWith(Rows({kVm}), Rows({kVm}));
    // Both recorders answer with a block holding their own id, so the value in the final result
    // tells whose block was kept.
    recorder_set_hook([](uint32_t module, xeld_event *, void **result, uint64_t *size) {
        *result = IdBlock(module);
        *size = sizeof(uint32_t);
        return 0;
    });
    // Without an attached result, the block of A, the first receiver, becomes the result and B's
    // is freed. With one, the sender's block stays and both replies are freed.
    for (bool attached : {false, true}) {
        xeld_event *e = ToDispatcher(kVm);
        // An id that neither recorder uses, so the sender's block cannot be mistaken for a reply.
        uint32_t *own = attached ? (uint32_t *)IdBlock(XELD_MODULE_ID_CMD_HANDLER) : nullptr;
        e->result = own;
        e->result_size = own ? sizeof *own : 0;
        send_xeld_event_sync(e);
        ASSERT_NE(nullptr, e->result) << attached;
        EXPECT_EQ(attached ? (uint32_t)XELD_MODULE_ID_CMD_HANDLER : RECORDER_A, *(uint32_t *)e->result);
        EXPECT_EQ(sizeof(uint32_t), e->result_size);
        // The value alone would not show whether the block was copied, hence the pointer as well.
        // In the other pass own is null and there is nothing to compare.
        if (attached) {
            EXPECT_EQ(own, e->result);
        }
        xeld_event_release(e);
    }
}

TEST_F(DispatcherTest, ReceiverSendsToTheDispatcherAgainFromInsideItsDelivery) {
    // Like the agent bridge answering a module's announcement by pushing the configuration
    // again; A also takes a new registration while the dispatcher is delivering to it.
    BootWith(Rows({kLoaded, kGlobal}), Rows({kGlobal, kVm}));
    recorder_set_hook([](uint32_t module, xeld_event *e, void **, uint64_t *) {
        // The hook also runs for the nested deliveries; this condition keeps A from sending again
        // when its own kGlobal comes back to it.
        if (module == RECORDER_A && e->event_id == kLoaded) {
            SendToDispatcher(kGlobal);
            SendToDispatcher(kVm);
            EventDispatchRegister(RECORDER_A, kReady, 1, 1, 0);
        }
        return 0;
    });
    probe_clear();
    xeld_event *e = ToDispatcher(kLoaded, nullptr, 0, XELD_MODULE_ID_SCANCTRL);
    send_xeld_event_async(e);
    xeld_event_release(e);
    // B's second receipt is kVm, the last nested delivery; waiting for A would return too early.
    ASSERT_TRUE(probe_wait(RECORDER_B, "recv", 2));
    WaitIdle();

    const std::vector<ProbeNote> notes = probe_notes();
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const ProbeNote &note : notes) {
        if (note.what != "recv") continue;
        order.push_back({note.module, (uint32_t)note.value});
        // The nested sends are synchronous, so they run on the pool thread that delivers kLoaded.
        EXPECT_EQ(notes[0].thread, note.thread);
    }
    // A notes kLoaded before its hook runs, so the outer event comes first. The nested kGlobal
    // then goes to A and B in full before kVm is sent.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {RECORDER_A, kLoaded}, {RECORDER_A, kGlobal}, {RECORDER_B, kGlobal}, {RECORDER_B, kVm}};
    EXPECT_EQ(expected, order);

    probe_clear();
    // The registration made in the middle of a delivery must have taken effect by now.
    SendToDispatcher(kReady);
    EXPECT_EQ(std::vector<uint32_t>{kReady}, EventsOf(RECORDER_A));
}

TEST_F(DispatcherTest, ModulesStartAndStopWhileAnotherThreadsDeliveriesRun) {
    BootWith(Rows({kGlobal}), Rows({kGlobal}), "B");
    // The sender keeps sending, synchronously and asynchronously, for as long as B is switched.
    std::atomic<bool> switching{true};
    // Not atomic: the sender thread alone uses it while running, and this thread reads it only
    // after the join.
    int sent = 0;
    std::thread sender([&] {
        // At least 200 sends, even when the switching is over sooner.
        while (switching || sent < 200) {
            xeld_event *e = ToDispatcher(kGlobal);
            (sent % 2 ? send_xeld_event_async : send_xeld_event_sync)(e);
            xeld_event_release(e);
            sent++;
        }
    });
    // B's stop withdraws and its start registers, each inside the manager's lock.
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    // Even rounds switch B off and odd ones on, so 40 rounds make 20 stops and 20 starts and end
    // with B running.
    for (int i = 0; i < 40; i++)
        mgr->ReactToActiveFeatures(i % 2 ? std::vector<std::string>{"B"} : std::vector<std::string>{});
    // Must come before the join, since the sender loops for as long as this is true.
    switching = false;
    sender.join();
    mgr->ReactToActiveFeatures({});
    // Asynchronous sends may still be queued after the join; the counts are final once the pool is
    // idle.
    WaitIdle();

    // A is never switched, so it must not miss a single event while the table changes around it.
    EXPECT_EQ((size_t)sent, probe_count(RECORDER_A, "recv"));
    EXPECT_LE(probe_count(RECORDER_B, "recv"), (size_t)sent);
    // One start from the boot and 20 from the odd rounds.
    EXPECT_EQ(21u, probe_count(RECORDER_B, "start"));
    // B is off now: a last delivery reaches A only.
    size_t b_before = probe_count(RECORDER_B, "recv");
    SendToDispatcher(kGlobal);
    EXPECT_EQ(b_before, probe_count(RECORDER_B, "recv"));
    EXPECT_EQ((size_t)sent + 1, probe_count(RECORDER_A, "recv"));
}

TEST_F(DispatcherTest, DumpListsTheRowsAndDisableHookIsDeliveredLikeAnyOther) {
    BootWith(Rows({kGlobal, XELD_EVENT_DISPATCHER_DISABLE_HOOK}), "");
    // Priority and mode differ from the recorder's own 2 and 0, so the dump has to show each row's
    // own values.
    ASSERT_EQ(0, EventDispatchRegister(RECORDER_B, kReady, 1, 1, 0));
    EventDispatchDump();
    WaitIdle();
    EXPECT_TRUE(log_.Contains("[DISPATCHER] eventID=0x0011900d moduleID=0x00210000 priority=2 mode=0 flag=0"));
    EXPECT_TRUE(log_.Contains("[DISPATCHER] eventID=0x00119016 moduleID=0x00220000 priority=1 mode=1 flag=0"));

    probe_clear();
    // Stopping the modules makes the dispatcher send the disable-hook event, which A must get
    // while it is still registered and running.
    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_EQ(std::vector<uint32_t>{XELD_EVENT_DISPATCHER_DISABLE_HOOK}, EventsOf(RECORDER_A));
    EXPECT_LT(probe_index(RECORDER_A, "recv"), probe_index(RECORDER_A, "stop"));
}

TEST_F(DispatcherTest, MalformedRequestsAreRefusedAndRegisterNothing) {
    BootWith("", "");
    // The row is valid in itself, so each list below is refused for what is wrong around it.
    const xeld_dispatch_row row = {kGlobal, 2, 0, 0};
    const xeld_dispatch_list_payload lists[] = {
        {0, 1, &row},            // no module
        {RECORDER_A, 0, &row},   // no rows
        {RECORDER_A, 1, nullptr},
        {XELD_MODULE_ID_DISPATCHER, 1, &row},   // would deliver to itself
    };
    for (const xeld_dispatch_list_payload &list : lists) {
        xeld_event *e = ToDispatcher(XELD_EVENT_DISPATCHER_REGISTER_LIST, nullptr, 0, list.module_id);
        e->payload = (void *)&list;
        e->payload_size = sizeof list;
        send_xeld_event_sync(e);
        // The list is on this stack, so it is taken off the event before the release can treat it
        // as the event's own memory.
        e->payload = nullptr;
        xeld_event_release(e);
    }
    // Requests without their payload.
    for (uint32_t id : {XELD_EVENT_DISPATCHER_REGISTER, XELD_EVENT_DISPATCHER_UNREGISTER,
                        XELD_EVENT_DISPATCHER_REGISTER_LIST, XELD_EVENT_DISPATCHER_UNREGISTER_LIST})
        SendToDispatcher(id);
    // Four malformed lists and four requests without a payload.
    EXPECT_EQ(8u, log_.Count("[DISPATCHER] Refused request"));
    probe_clear();
    // The lists named kGlobal, so a refused one that had still registered A would show here.
    SendToDispatcher(kGlobal);
    EXPECT_TRUE(EventsOf(RECORDER_A).empty());
}
