// Event records and their delivery through the pools to fake modules loaded by the real manager.
#include <pthread.h>

#include "xeld_tsan.h"

#include <atomic>
#include <thread>

#include "fixture.h"
#include "xeld_run.h"

// The event context is made once per process, with the pools of the mode of that moment, and its
// counters only grow.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace {

std::vector<std::pair<const char *, void *>> g_released;

void ReleasePayload(void *p) {
    g_released.push_back({"payload", p});
    free(p);
}
void ReleaseResult(void *p) {
    g_released.push_back({"result", p});
    free(p);
}

// The probe notes of one module and kind, in order.
std::vector<ProbeNote> NotesOf(uint32_t module, const char *what) {
    std::vector<ProbeNote> out;
    for (const ProbeNote &note : probe_notes())
        if (note.module == module && note.what == what) out.push_back(note);
    return out;
}

uint64_t Delivered(int stat) { return xeld_atomic_read_u64(&get_xeld_ctx()->stats[stat].dequeue_count); }

}  // namespace

TEST(EventRecord, AllocGivesZeroedRecordAndPayload) {
    xeld_event *empty = xeld_event_alloc(0);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty->payload);
    EXPECT_EQ(0u, empty->payload_size);
    EXPECT_EQ(1, empty->refcount);
    EXPECT_EQ(100, empty->marker);
    EXPECT_EQ(nullptr, empty->result);
    EXPECT_EQ(0, xeld_event_release(empty));

    xeld_event *sized = xeld_event_alloc(16);
    ASSERT_NE(nullptr, sized);
    ASSERT_NE(nullptr, sized->payload);
    EXPECT_EQ(16u, sized->payload_size);
    const unsigned char zero[16] = {0};
    EXPECT_EQ(0, memcmp(zero, sized->payload, 16));
    EXPECT_EQ(0, xeld_event_release(sized));   // free releases the payload (ASan checks)
}

TEST(EventRecord, LastReleaseFreesPayloadThenResultThroughTheirCallbacks) {
    xeld_event *e = xeld_event_alloc(0);
    e->payload = malloc(8);
    e->payload_release = ReleasePayload;
    e->result = malloc(4);
    e->result_release = ReleaseResult;
    void *payload = e->payload, *result = e->result;
    xeld_event_retain(e);
    EXPECT_EQ(1, xeld_event_release(e));
    EXPECT_TRUE(g_released.empty());
    EXPECT_EQ(0, xeld_event_release(e));
    ASSERT_EQ(2u, g_released.size());
    EXPECT_STREQ("payload", g_released[0].first);
    EXPECT_EQ(payload, g_released[0].second);
    EXPECT_STREQ("result", g_released[1].first);
    EXPECT_EQ(result, g_released[1].second);
}

TEST(EventRecord, ReferencesFromManyThreadsFreeExactlyOnce) {
    xeld_event *e = xeld_event_alloc(32);
    std::atomic<int> freed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++) xeld_event_retain(e);
            for (int i = 0; i < 1000; i++) freed += xeld_event_release(e) == 0;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, freed.load());
    EXPECT_EQ(0, xeld_event_release(e));
}

// The exit handlers run on the exiting thread after its thread-locals are gone: the module
// manager's unload runs a module's stop, which sends events, and the program's own handler holds
// events and takes digests. Each row leaves that many free records in the main thread's cache:
// a full batch (which its end would also hand to the depot) or part of one (which it would free).
TEST(EventRecord, ExitHandlersGetRecordsAndDigestsOfTheirOwn) {
    for (int cached : {32, 5}) {
        SCOPED_TRACE(cached);
        xeld_test::TempDir dir;
        xeld_test::RunResult run = xeld_test::RunningProgram(std::string(XELD_BUILD_BIN_DIR) + "/events_exit_program",
                                                             {"events_exit_program", dir.path(), std::to_string(cached)})
                                       .Finish(60);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ("stop sent 100, 97 records held, digest ok\n", run.out);
    }
}

TEST(EventRegistry, StoresKeepsAndClearsCallbacksById) {
    EXPECT_EQ(nullptr, get_xeld_event_destructor(0x47d005));
    EXPECT_EQ(0, set_xeld_event_destructor(0x47d005, ReleasePayload, nullptr));
    xeld_event_destructor *entry = get_xeld_event_destructor(0x47d005);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(0x47d005, entry->event_id);
    EXPECT_EQ(ReleasePayload, entry->first);
    EXPECT_EQ(nullptr, entry->second);
    // A NULL callback leaves the stored one in place.
    EXPECT_EQ(0, set_xeld_event_destructor(0x47d005, nullptr, ReleaseResult));
    EXPECT_EQ(entry, get_xeld_event_destructor(0x47d005));
    EXPECT_EQ(ReleasePayload, entry->first);
    EXPECT_EQ(ReleaseResult, entry->second);
    EXPECT_EQ(nullptr, get_xeld_event_destructor(0x47d006));
    EXPECT_EQ(0, clear_xeld_event_destructor(0x47d005));
    EXPECT_EQ(nullptr, get_xeld_event_destructor(0x47d005));
    EXPECT_EQ(0, clear_xeld_event_destructor(0x47d005));
}

// Where an asynchronous event with these flags goes: the pool whose statistics pair counts it, and
// whether the single-thread pool's thread delivers it.
struct Route {
    uint32_t flags;
    int stat;
    bool single_thread;
};

class TransportTest : public EventsTest {
protected:
    // One event per route, each checked once delivered; single_flags names the single-thread pool.
    static void CheckRoutes(uint32_t single_flags, const std::vector<Route> &routes) {
        SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, 0, single_flags);
        ASSERT_TRUE(probe_wait(FAKE_ALPHA, "payload", 1));
        unsigned long single_thread = NotesOf(FAKE_ALPHA, "payload")[0].thread;
        uint64_t expected[XELD_POOL_STAT_COUNT] = {0};
        expected[XELD_POOL_STAT_SINGLE] = 1;
        size_t sent = 1;
        for (const Route &route : routes) {
            SCOPED_TRACE(route.flags);
            SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, route.flags, route.flags);
            ASSERT_TRUE(probe_wait(FAKE_ALPHA, "payload", ++sent));
            WaitIdle();
            expected[route.stat]++;
            for (int stat = 0; stat < XELD_POOL_STAT_COUNT; stat++)
                EXPECT_EQ(expected[stat], Delivered(stat)) << stat;
            EXPECT_EQ(route.single_thread, NotesOf(FAKE_ALPHA, "payload").back().thread == single_thread);
        }
    }

    void SetUp() override {
        EventsTest::SetUp();
        AddModule(FAKE_ALPHA, "alpha");
        AddModule(FAKE_BETA, "beta", "start_rc=3");   // loaded, never started
        ASSERT_TRUE(ModuleMgr::GetInstance()->Init());
        ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
        ASSERT_FALSE(ModuleMgr::GetInstance()->StartAllModules());
    }
};

TEST_F(TransportTest, SynchronousReplyRunsOnTheSendersThread) {
    xeld_event *e = NewEvent(FAKE_ALPHA, FAKE_EV_REPLY, 7);
    EXPECT_EQ(0, send_xeld_event_sync(e));
    ASSERT_NE(nullptr, e->result);
    EXPECT_EQ(4u, e->result_size);
    EXPECT_EQ(7u, *(uint32_t *)e->result);
    EXPECT_EQ(1u, e->synchronous);
    EXPECT_NE(0u, e->send_time_ns);
    EXPECT_GE(e->handle_time_ns, e->send_time_ns);
    EXPECT_EQ(0, xeld_event_release(e));   // the reply block goes with free
    auto recv = NotesOf(FAKE_ALPHA, "recv");
    ASSERT_EQ(1u, recv.size());
    EXPECT_EQ((unsigned long)pthread_self(), recv[0].thread);
    // A synchronous delivery is not counted in any pool's statistics.
    for (int stat = 0; stat < XELD_POOL_STAT_COUNT; stat++) EXPECT_EQ(0u, Delivered(stat)) << stat;
}

TEST_F(TransportTest, AttachedResultStaysTheReply) {
    struct Case {
        uint32_t event;
        const char *what;
    } cases[] = {
        {FAKE_EV_REPLY, "receiver writes into the attached record"},
        {FAKE_EV_REPLY_EXTRA, "receiver also hands back a block of its own, which is freed"},
    };
    for (const Case &c : cases) {
        g_released.clear();
        xeld_event *e = NewEvent(FAKE_ALPHA, c.event, 9);
        uint32_t *attached = (uint32_t *)calloc(1, sizeof(uint32_t));
        e->result = attached;
        e->result_size = sizeof *attached;
        e->result_release = ReleaseResult;
        send_xeld_event_sync(e);
        EXPECT_EQ(attached, e->result) << c.what;
        EXPECT_EQ(9u, *attached) << c.what;
        EXPECT_EQ(0, xeld_event_release(e));
        ASSERT_EQ(1u, g_released.size()) << c.what;
        EXPECT_EQ((void *)attached, g_released[0].second) << c.what;
    }
}

TEST_F(TransportTest, EventsForMissingOrStoppedModulesGetNoReply) {
    // No module has the id: logged and dropped.
    EXPECT_EQ(-1, SendSync(0x00ffffff, FAKE_EV_REPLY, 1));
    EXPECT_TRUE(log_.Contains("Event to module ID 0x00ffffff is not found, skipped"));
    // Loaded but not started: ignored without a line.
    EXPECT_EQ(-1, SendSync(FAKE_BETA, FAKE_EV_REPLY, 1));
    EXPECT_FALSE(log_.Contains("0x00300000"));
    EXPECT_EQ(0u, probe_count(FAKE_BETA, "recv"));
}

TEST_F(TransportTest, SynchronousSendToItselfFromInsideReceiveEvent) {
    EXPECT_EQ(42, SendSync(FAKE_ALPHA, FAKE_EV_SEND_SELF, 42));
    auto recv = NotesOf(FAKE_ALPHA, "recv");
    ASSERT_EQ(2u, recv.size());
    EXPECT_EQ(FAKE_ALPHA + FAKE_EV_SEND_SELF, (uint32_t)recv[0].value);
    EXPECT_EQ(FAKE_ALPHA + FAKE_EV_REPLY, (uint32_t)recv[1].value);
    EXPECT_EQ(recv[0].thread, recv[1].thread);
}

TEST_F(TransportTest, SequenceNumbersCountUpAndWrap) {
    xeld_ctx *ctx = get_xeld_ctx();
    __atomic_store_n(&ctx->seq, 65534, __ATOMIC_RELAXED);
    uint16_t seen[3];
    for (uint16_t &seq : seen) {
        xeld_event *e = NewEvent(FAKE_ALPHA, FAKE_EV_RECORD);
        send_xeld_event_sync(e);
        seq = e->seq;
        xeld_event_release(e);
    }
    EXPECT_EQ(65535, seen[0]);
    EXPECT_EQ(0, seen[1]);
    EXPECT_EQ(1, seen[2]);
}

TEST_F(TransportTest, SingleThreadPoolDeliversInOrder) {
    const uint32_t kEvents = 300;
    for (uint32_t i = 0; i < kEvents; i++)
        SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, i, XELD_EVENT_FLAG_SINGLE_THREAD);
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "payload", kEvents));
    auto delivered = NotesOf(FAKE_ALPHA, "payload");
    for (uint32_t i = 0; i < kEvents; i++) {
        EXPECT_EQ((long)i, delivered[i].value);
        EXPECT_EQ(delivered[0].thread, delivered[i].thread);
    }
    EXPECT_NE((unsigned long)pthread_self(), delivered[0].thread);
}

TEST_F(TransportTest, DroppableEventsAboveTheLimitAreCounted) {
    struct Case {
        int max_event;
        int queued_droppable;   // of ten droppable events sent behind a stalled one
    } cases[] = {{5, 4}, {0, 10}};
    xeld_ctx *ctx = get_xeld_ctx();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max_event);
        probe_clear();
        xeld_max_event = c.max_event;
        int dropped_before = xeld_atomic_read_32(&ctx->dropped);
        // The single-thread pool's one thread stalls in the receiver; everything behind it waits.
        xeld_event *stall = NewTextEvent(FAKE_ALPHA, FAKE_EV_BLOCK, "stall");
        stall->flags = XELD_EVENT_FLAG_SINGLE_THREAD;
        send_xeld_event_async(stall);
        xeld_event_release(stall);
        ASSERT_TRUE(probe_wait(FAKE_ALPHA, "enter", 1));
        for (int i = 0; i < 10; i++)
            SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, 1, XELD_EVENT_FLAG_DROPPABLE | XELD_EVENT_FLAG_SINGLE_THREAD);
        SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, 2, XELD_EVENT_FLAG_SINGLE_THREAD);   // not droppable
        EXPECT_EQ(0, SendSync(FAKE_ALPHA, FAKE_EV_RECORD, 3));                    // always delivered
        EXPECT_EQ(10 - c.queued_droppable, xeld_atomic_read_32(&ctx->dropped) - dropped_before);
        EXPECT_EQ(1 + c.queued_droppable + 1, xeld_atomic_read_32(&ctx->pending));
        probe_gate_open("stall");
        ASSERT_TRUE(probe_wait(FAKE_ALPHA, "payload", c.queued_droppable + 2));
        WaitIdle();
        EXPECT_EQ((size_t)c.queued_droppable + 2, probe_count(FAKE_ALPHA, "payload"));
    }
}

TEST_F(TransportTest, ClosedGateHoldsDeliveriesUntilOpened) {
    xeld_ctx *ctx = get_xeld_ctx();
    xeld_event_thread_stop();
    EXPECT_EQ(0u, ctx->gate_open);
    SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, 1);
    std::thread sync_sender([] { EXPECT_EQ(0, SendSync(FAKE_ALPHA, FAKE_EV_RECORD, 2)); });
    // Both deliveries have begun: the pool counted its event, and both are pending.
    EXPECT_TRUE(xeld_test::WaitUntil(
        [&] { return Delivered(XELD_POOL_STAT_SYNC) == 1 && xeld_atomic_read_32(&ctx->pending) == 2; }));
    EXPECT_FALSE(probe_wait(FAKE_ALPHA, "payload", 1, 100));   // nothing passes meanwhile
    xeld_event_thread_resume();
    EXPECT_EQ(1u, ctx->gate_open);
    sync_sender.join();
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "payload", 2));
}

TEST_F(TransportTest, EventsForTheDaemonCoreReachTheMainQueue) {
    xeld_ctx *ctx = get_xeld_ctx();
    for (bool synchronous : {false, true}) {
        xeld_event *e = xeld_event_alloc(sizeof(uint32_t));
        e->src = FAKE_ALPHA;
        e->dst = XELD_MODULE_ID_MAIN;
        e->event_id = 0x100402;
        *(uint32_t *)e->payload = FAKE_ALPHA;
        synchronous ? send_xeld_event_sync(e) : send_xeld_event_async(e);
        xeld_event *queued = (xeld_event *)g_async_queue_timeout_pop(ctx->main_queue, 30 * G_USEC_PER_SEC);
        ASSERT_EQ(e, queued);
        XELD_TSAN_ACQUIRE(queued);   // as the main loop does
        EXPECT_EQ(0x100402u, queued->event_id);
        EXPECT_EQ(FAKE_ALPHA, *(uint32_t *)queued->payload);
        xeld_event_release(queued);
        xeld_event_release(e);
    }
    WaitIdle();
    EXPECT_EQ(2u, log_.Count("Event to module ID 0x00100400 is not found, skipped"));
}

TEST_F(TransportTest, ElasticPoolsRouteByFlags) {
    const std::vector<Route> routes = {
        {0, XELD_POOL_STAT_SYNC, false},
        {XELD_EVENT_FLAG_ASYNC_POOL, XELD_POOL_STAT_ASYNC, false},
        {XELD_EVENT_FLAG_SINGLE_THREAD, XELD_POOL_STAT_SINGLE, true},
        // On the single-thread pool, counted for pool B.
        {XELD_EVENT_FLAG_SINGLE_THREAD | XELD_EVENT_FLAG_ASYNC_POOL, XELD_POOL_STAT_ASYNC, true},
        // Mode-2 pool bits mean nothing in mode 1.
        {XELD_EVENT_FLAG_SYNC_PROCESS, XELD_POOL_STAT_SYNC, false},
    };
    xeld_ctx *ctx = get_xeld_ctx();
    ASSERT_EQ(1, ctx->mode);
    ASSERT_NE(nullptr, ctx->sync_tp);
    ASSERT_NE(nullptr, ctx->async_tp);
    ASSERT_NE(nullptr, ctx->single_tp);
    EXPECT_EQ(nullptr, ctx->sync_process_tp);
    EXPECT_EQ(nullptr, ctx->sync_file_tp);
    EXPECT_EQ(nullptr, ctx->async_common_tp);
    // Routing follows the mode the context was made with, not a later change of the tunable.
    xeld_thread_pool_mode = 2;
    CheckRoutes(XELD_EVENT_FLAG_SINGLE_THREAD, routes);
}

TEST_F(TransportTest, WaitingTimeIsCountedInMicroseconds) {
    xeld_event *stall = NewTextEvent(FAKE_ALPHA, FAKE_EV_BLOCK, "stall");
    stall->flags = XELD_EVENT_FLAG_SINGLE_THREAD;
    send_xeld_event_async(stall);
    xeld_event_release(stall);
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "enter", 1));
    SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, 0, XELD_EVENT_FLAG_SINGLE_THREAD);
    // Taken after the send, so that the event's own send time is no later.
    uint64_t sent = XELDTimeGetTimeStampNS();
    // The second event waits behind the stalled one for at least 2 ms.
    while (XELDTimeGetTimeStampNS() - sent < 2000000) g_usleep(500);
    probe_gate_open("stall");
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "payload", 1));
    WaitIdle();
    xeld_pool_stat *single = &get_xeld_ctx()->stats[XELD_POOL_STAT_SINGLE];
    EXPECT_EQ(2u, xeld_atomic_read_u64(&single->dequeue_count));
    EXPECT_GE(xeld_atomic_read_u64(&single->dequeue_time_us), 2000u);
}

TEST_F(TransportTest, AdjustGrowsWhileWorkWaitsAndShrinksWhenNone) {
    struct Case {
        int limit;
        bool work_waits;
        int lower, upper;
        int rc, new_limit;
    } cases[] = {
        {8, true, 8, 64, 1, 16},  {60, true, 8, 64, 1, 64}, {64, true, 8, 64, 3, 64},
        {13, false, 8, 64, 2, 8}, {24, false, 8, 64, 2, 16}, {8, false, 8, 64, 0, 8},
    };
    auto blocker = [](gpointer, gpointer) { probe_gate_wait("adjust"); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        // Like the context's pools, never freed: GLib frees a pool from one of its own threads,
        // which ThreadSanitizer cannot see ordered after the pool's creation.
        GThreadPool *pool = g_thread_pool_new(blocker, nullptr, c.limit, TRUE, nullptr);
        // One task more than threads, all blocking: at least one waits in the queue.
        if (c.work_waits)
            for (int task = 0; task <= c.limit; task++) g_thread_pool_push(pool, pool, nullptr);   // GLib takes no NULL task
        EXPECT_EQ(c.rc, xeld_thread_pool_adjust(pool, c.lower, c.upper));
        EXPECT_EQ(c.new_limit, g_thread_pool_get_max_threads(pool));
    }
    probe_gate_open("adjust");
}

TEST_F(TransportTest, ManySendersOnEveryPool) {
    const int kThreads = 8, kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([t] {
            const uint32_t flags[] = {0, XELD_EVENT_FLAG_ASYNC_POOL, XELD_EVENT_FLAG_SINGLE_THREAD};
            for (int i = 0; i < kEach; i++) {
                if (i % 4 == 0)
                    EXPECT_EQ(0, SendSync(FAKE_ALPHA, FAKE_EV_RECORD, 1));
                else
                    SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, 1, flags[(t + i) % 3]);
            }
        });
    }
    for (auto &t : senders) t.join();
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "payload", kThreads * kEach));
    WaitIdle();
    EXPECT_EQ(0, xeld_atomic_read_32(&get_xeld_ctx()->dropped));
}

// In its own process: nothing has made the context yet, so it is made here in mode 2.
TEST_F(TransportTest, FixedPoolsRouteByPoolBits) {
    xeld_thread_pool_mode = 2;
    xeld_sync_process_tp_cnt = 3;
    xeld_sync_file_tp_cnt = 2;
    xeld_async_common_tp_cnt = 4;
    xeld_ctx *ctx = init_xeld_ctx();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(2, ctx->mode);
    EXPECT_EQ(nullptr, ctx->sync_tp);
    EXPECT_EQ(nullptr, ctx->async_tp);
    EXPECT_EQ(3, g_thread_pool_get_max_threads(ctx->sync_process_tp));
    EXPECT_EQ(2, g_thread_pool_get_max_threads(ctx->sync_file_tp));
    EXPECT_EQ(4, g_thread_pool_get_max_threads(ctx->async_common_tp));
    EXPECT_EQ(1, g_thread_pool_get_max_threads(ctx->single_tp));
    const std::vector<Route> routes = {
        {XELD_EVENT_FLAG_SYNC_PROCESS, XELD_POOL_STAT_SYNC_PROCESS, false},
        {XELD_EVENT_FLAG_SYNC_FILE, XELD_POOL_STAT_SYNC_FILE, false},
        {XELD_EVENT_FLAG_ASYNC_POOL, XELD_POOL_STAT_ASYNC_COMMON, false},
        {0, XELD_POOL_STAT_SINGLE, true},
        {XELD_EVENT_FLAG_ASYNC_POOL | XELD_EVENT_FLAG_SYNC_PROCESS, XELD_POOL_STAT_SINGLE, true},
        {XELD_EVENT_FLAG_SINGLE_THREAD, XELD_POOL_STAT_SINGLE, true},
        // Bits outside the pool mask do not count.
        {XELD_EVENT_FLAG_DROPPABLE | XELD_EVENT_FLAG_SYNC_FILE, XELD_POOL_STAT_SYNC_FILE, false},
    };
    CheckRoutes(0, routes);
}
