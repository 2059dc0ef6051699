// The metadata inventory module loaded by the real module manager beside the stand-in dispatcher
// and a recorder in scan control's place: its registrations, configuration and metrics through the
// dispatcher, queries and owner names end to end, a failing load, and the stop with a query still
// inside the engine.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <map>
#include <thread>

#include "module_fixture.h"
#include "xeld_run.h"

namespace {

using metainv_test::MetaInvModuleTest;
using metainv_test::QueryRecord;

// The registrations are observed through the dispatcher's own dump, once the manager has loaded
// and started the modules.
TEST_F(MetaInvModuleTest, RegistersItsRowsWhileStarted) {
    ASSERT_TRUE(BootModule());
    SendToDispatcher(XELD_EVENT_DISPATCHER_DUMP);
    // One row per event under the module's id. A count of exactly 1 also rules out a second
    // registration of the same event.
    for (const char *event : {"0x0011900d", "0x0011900e", "0x00119010"})
        EXPECT_EQ(1u, log_.Count(std::string("[DISPATCHER] eventID=") + event +
                                 " moduleID=0x00419000 priority=2 mode=0 flag=0")) << event;
    EXPECT_TRUE(Logged(LOG_NOTICE, "[METAINV] Engine initialized successfully"));

    // 4096 MB is 4294967296 bytes, one more than 32 bits hold, so the limit has to be computed in
    // 64 bits.
    PushVm({{4096}, {}, 0, 255, {}});
    EXPECT_TRUE(Logged(LOG_DEBUG, "[METAINV] Hash Size Limit is 4294967296"));
    // The module has to accept this event quietly if it is handed on; it must not end among the
    // unsupported ones.
    SendToDispatcher(XELD_EVENT_DISPATCHER_GLOBAL_CONFIG);
    EXPECT_FALSE(log_.Contains("[METAINV] Unsupported event"));

    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_TRUE(Logged(LOG_DEBUG, "[DISPATCHER] moduleID=0x00419000 unregistered"));
    // The manager calls both notify_stop and stop. The first one stops the core, so the second
    // finds it down and logs this line once.
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "[METAINV] Metainv has stopped")) << "stop after notify_stop";
}

TEST_F(MetaInvModuleTest, MetricsThroughTheDispatcher) {
    ASSERT_TRUE(BootModule());
    // Sends one metrics request and returns the module's part of the result. With attach false the
    // event carries no result, which is the case the module has to refuse.
    auto collect = [](bool attach, uint8_t fill) {
        EventDispatchResult *result = EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_METRICS);
        xeld_metrics_collection *data = static_cast<xeld_metrics_collection *>(result->data);
        // The fill makes untouched fields recognisable: a byte the module does not write still
        // reads 0x55 afterwards.
        memset(&data->metaInv, fill, sizeof data->metaInv);
        xeld_event *event = ToDispatcher(XELD_EVENT_DISPATCHER_GET_METRICS);
        if (attach) {
            event->result = result;
            event->result_size = sizeof *result;
            // Hands the result to the event, whose release then frees it.
            event->result_release = EventDispatchResultFree;
        }
        send_xeld_event_sync(event);
        // Copied before the release, because an attached result is gone after it. A result that
        // was not attached stays with the test and is freed separately.
        xeld_metrics_metainv copy = data->metaInv;
        xeld_event_release(event);
        if (!attach) EventDispatchResultFree(result);
        return copy;
    };
    auto counters = [](const xeld_metrics_metainv &m) {
        return std::vector<int64_t>{m.numOfCacheQuery, m.numOfCacheMiss, m.numOfCacheHit, m.numOfCachePartialHit,
                                    m.numOfCacheOutOfDate, m.numOfCacheNodeWipeOut, m.numOfFileTypeCacheHit,
                                    m.numOfFileTypeCacheMiss, m.numOfFileTypeCacheOutOfDate,
                                    m.numOfFileTypeCacheNodeWipeOut, m.numOfFileTypeHelpFuncCalled,
                                    m.numOfHelpFuncCalled, m.numOfWaitInHashCalculation};
    };
    // What a 64-bit counter reads when each of its eight bytes is 0x55.
    const std::vector<int64_t> filled(13, 0x5555555555555555);

    xeld_metrics_metainv got = collect(true, 0x55);
    EXPECT_STREQ("1.2.0.1048", got.engineVersion);
    std::vector<int64_t> expected;
    // The engine's counters are 1001 to 1013, all different, so two fields swapped in the copying
    // would show.
    for (int64_t i = 1001; i <= 1013; i++) expected.push_back(i);
    EXPECT_EQ(expected, counters(got));
    EXPECT_EQ(0x55, (uint8_t)got.processTableVersion[0]) << "the engine's own bytes are not copied";
    EXPECT_EQ(0x5555555555555555, got.numOfProcessInfoTableRebuild);

    setenv("XELD_KVINV_FAIL", "kvinv_get_metrics=-2", 1);
    got = collect(true, 0x55);
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[METAINV] Get MetaInv Engine Metrics failed: rc=-2"));
    // Compares the whole array with 32 zero bytes and not just up to the first terminator. When
    // the engine fails, the version and the counters are cleared instead of keeping old contents.
    EXPECT_EQ(std::string(32, '\0'), std::string(got.engineVersion, sizeof got.engineVersion));
    EXPECT_EQ(std::vector<int64_t>(13, 0), counters(got));
    EXPECT_EQ(0x5555555555555555, got.numOfProcessClone) << "no other field is written";
    unsetenv("XELD_KVINV_FAIL");

    got = collect(false, 0x55);
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[METAINV] Invalid result_data of XELD_EVENT_DISPATCHER_GET_METRICS event"));
    // The result never travelled with the event, so it still holds its fill.
    EXPECT_EQ(filled, counters(got));
}

// A query through the engine to both callbacks: digests from the module's own plug-in, the data
// type on a context cloned from the recorder in scan control's place.
TEST_F(MetaInvModuleTest, QueryAndOwnerNamesEndToEnd) {
    ASSERT_TRUE(BootModule());
    xeld_test::WriteFile(dir_ / "abc", "abc");
    // Asks for SHA-1 and the data type. The flags checked below also name SHA-256 and MD5, so more
    // digests may come back than were requested.
    QueryRecord q(dir_ / "abc", 3, KVINV_META_SHA1 | KVINV_META_DATA_TYPE);
    Query(q);
    EXPECT_EQ(0, q.data.rc);
    EXPECT_EQ(KVINV_META_SHA1 | KVINV_META_SHA256 | KVINV_META_MD5 | KVINV_META_DATA_TYPE, q.meta.output.result_flags);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", q.meta.Sha1());
    EXPECT_EQ(29, q.meta.output.data_type);
    EXPECT_EQ(1u, EngineCalls("kvinv_query path=\"" + dir_ / "abc" + "\" rc=0"));
    // One clone request in total: the data type needs an engine context, and the module gets it
    // from scan control's place.
    EXPECT_EQ(std::vector<uint32_t>{XELD_EVENT_SCANENGINE_CLONE_SKC}, EventsOf(RECORDER_SCANCTRL));

    // The sender sees no reply through the transport, so the log line is the evidence that a
    // missing payload was refused.
    SendToModule(XELD_EVENT_METAINV_QUERY_CREDENTIAL, nullptr, 0);
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[METAINV] Invalid send_data of XELD_EVENT_METAINV_QUERY_CREDENTIAL event"));
    // The expected name comes from the system's own user database, so the test does not depend on
    // what user 0 is called.
    const std::string root = xeld_test::RunProgram("/usr/bin/getent", {"getent", "passwd", "0"}).out;
    // The "x" must be overwritten. If the module left it alone, the loop below would end at once
    // and the comparison with the real name would fail.
    std::map<int32_t, std::string> users = {{0, "x"}};
    MetaUtilQueryCredentialOption_t option = {&users, nullptr};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Names are resolved on a thread of the module, so an early request may get an empty text. The
    // request is repeated until a name arrives or ten seconds have passed on a clock that does not
    // jump.
    do {
        SendToModule(XELD_EVENT_METAINV_QUERY_CREDENTIAL, &option, sizeof option);
        if (!users[0].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    // The entry's first field, up to the colon, is the user name.
    EXPECT_EQ(root.substr(0, root.find(':')), users[0]);
    EXPECT_TRUE(Logged(LOG_DEBUG, "[METAINV] Received XELD_EVENT_METAINV_QUERY_CREDENTIAL event"));
}

TEST_F(MetaInvModuleTest, FailingEngineFailsTheLoad) {
    // Must be set before the boot, which is when the module's init calls the engine.
    setenv("XELD_KVINV_FAIL", "kvinv_init=-3", 1);
    EXPECT_FALSE(BootModule());
    EXPECT_TRUE(Logged(LOG_ERR, "[METAINV] Engine initialized failed: rc=-3"));
}

// Initialised, never started: the unload's destroy stops the core, so the resolver thread is
// joined before the module's code goes.
TEST_F(MetaInvModuleTest, UnloadWithoutStartJoinsTheResolver) {
    AddLibrary(XELD_MODULE_ID_METAINV, "xeld_metainv");
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    // InitAllModules creates the module's core, and the test deliberately goes no further. No
    // dispatcher is needed because nothing is registered before the start.
    ASSERT_TRUE(mgr->Init() && mgr->InitAllModules());
    mgr->ReleaseAllModules();
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[METACRED] Exit async query credential thread"));
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[METAINV] Engine de-initialized successfully"));
}

// A query held inside the engine outlasts the stop's ten waits: the stop gives up, but the engine
// and the cache stay up until the query has returned and the unload destroys the module.
TEST_F(MetaInvModuleTest, StopWithAQueryInsideTheEngine) {
    ASSERT_TRUE(BootModule());
    xeld_test::WriteFile(dir_ / "abc", "abc");
    // Set before the sender starts, so that its query cannot pass through the engine before the
    // stop.
    kvinv_test_hold_queries(1);
    QueryRecord q(dir_ / "abc", 3, KVINV_META_SHA1);
    // The send is synchronous and blocks while the query is held, so it needs a thread of its own.
    // That thread uses q by reference, which therefore has to live until the join.
    std::thread sender([&] { Query(q); });
    // Without this wait the stop could run before the query arrives, find nothing in flight and
    // refuse the query instead.
    kvinv_test_wait_held(1);

    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "[METAINV] Forced to stop, still 1 working threads"));
    EXPECT_EQ(10u, log_.Count(LOG_DEBUG, "[METAINV] Waiting for threads(1) to leave, retry="));
    // Checked while the query is still held: neither the engine nor the resolver thread may be
    // torn down under it.
    EXPECT_EQ(0u, EngineCalls("kvinv_deinit"));
    EXPECT_FALSE(log_.Contains("[METACRED] Exit async query credential thread"));

    // Let go first, then joined; the other way round the join would never return. Only after the
    // join may q be read here.
    kvinv_test_hold_queries(0);
    sender.join();
    EXPECT_EQ(0, q.data.rc) << "the engine was still up";
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", q.meta.Sha1());
    // Destroys the module and performs the teardown that the stop had given up.
    ModuleMgr::GetInstance()->ReleaseAllModules();
    const std::vector<std::string> calls = EngineCalls();
    // Callback registration, init, the query, the metrics dump and the deinit. An assertion,
    // because the lines below index into the list.
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ(0u, calls[2].find("kvinv_query path="));
    EXPECT_EQ("kvinv_dump_metrics rc=0", calls[3]);
    EXPECT_EQ("kvinv_deinit rc=0", calls[4]);
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[METAINV] Engine de-initialized successfully"));
}

}  // namespace
