// The dispatcher client as the dispatcher sees it: a recorder module takes the dispatcher's id
// and its hook reads each request during the send, while the caller's rows still exist. A list
// payload lives on the caller's stack, so AddressSanitizer also catches a release that frees it.
#include "dispatch_fixture.h"

namespace {

// What the observer saw of one request, read inside its delivery.
struct Request {
    uint32_t event = 0, src = 0, dst = 0, synchronous = 0;
    uint64_t payload_size = 0;
    // True when the event's release function is free itself, meaning that the payload is heap
    // memory handed over with the event.
    bool payload_freed_by_free = false;
    // Filled only when the payload has the size of this struct; likewise for single below. The
    // other one stays zero.
    xeld_dispatch_list_payload list = {};
    xeld_dispatch_register_payload single = {};
    // Copied during delivery. list.rows keeps the caller's pointer for comparison only, as the
    // array behind it may be gone later.
    std::vector<xeld_dispatch_row> rows;
    bool on_test_thread = false;
};

class DispatchClientTest : public DispatchTest {
protected:
    // The hook is set after Boot(), so requests delivered while the modules start are not recorded
    // and each test begins with an empty list. DispatchTest::TearDown removes the hook, which
    // holds a pointer to this object.
    void SetUp() override {
        DispatchTest::SetUp();
        AddLibrary(RECORDER_OBSERVER, "dispatch_recorder_observer");
        ASSERT_TRUE(Boot());
        // Taken here and captured by value, because pthread_self() inside the hook gives the
        // delivering thread.
        const pthread_t test_thread = pthread_self();
        recorder_set_hook([this, test_thread](uint32_t, xeld_event *e, void **, uint64_t *) {
            // Delivery can happen on another thread than the test's, as it does for the dump
            // request.
            std::lock_guard<std::mutex> lock(mutex_);
            Request r;
            r.event = e->event_id;
            r.src = e->src;
            r.dst = e->dst;
            r.synchronous = e->synchronous;
            r.payload_size = e->payload_size;
            r.payload_freed_by_free = e->payload_release == free;
            r.on_test_thread = pthread_equal(pthread_self(), test_thread);
            // The hook tells the payload types apart by their size alone.
            if (e->payload && e->payload_size == sizeof(xeld_dispatch_list_payload)) {
                r.list = *(const xeld_dispatch_list_payload *)e->payload;
                if (r.list.rows) r.rows.assign(r.list.rows, r.list.rows + r.list.count);
            }
            if (e->payload && e->payload_size == sizeof(xeld_dispatch_register_payload))
                r.single = *(const xeld_dispatch_register_payload *)e->payload;
            requests_.push_back(r);
            return 0;
        });
    }

    // Returns a copy made under the lock, so a test can go through it while deliveries may still
    // come in.
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    std::mutex mutex_;
    std::vector<Request> requests_;
};

// The format must hold exactly one conversion for an unsigned 32-bit value; text beyond 159
// characters is cut off.
std::string WithModule(const char *format, uint32_t module) {
    char text[160];
    snprintf(text, sizeof text, format, module);
    return text;
}

}  // namespace

TEST_F(DispatchClientTest, ListRequestsCarryTheCallersRowsAndLeaveThemToIt) {
    const xeld_dispatch_row rows[] = {{XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
                                      {XELD_EVENT_DISPATCHER_MODULE_LOADED, 2, 1, 0}};
    EXPECT_EQ(0, XELDDispatchEventRegister(RECORDER_A, 2, rows));
    // Unlike a registration, an unregistration is valid without rows.
    EXPECT_EQ(0, XELDDispatchEventUnregister(RECORDER_A, 0, nullptr));

    // No waiting is needed: both sends are synchronous, so the hook has run by the time the calls
    // return.
    std::vector<Request> requests = Requests();
    ASSERT_EQ(2u, requests.size());
    const Request &reg = requests[0];
    EXPECT_EQ(XELD_EVENT_DISPATCHER_REGISTER_LIST, reg.event);
    EXPECT_EQ(RECORDER_A, reg.src);
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_DISPATCHER, reg.dst);
    EXPECT_EQ(1u, reg.synchronous);
    // A synchronous send delivers on the caller's own thread, which is why rows on its stack can
    // be passed by pointer.
    EXPECT_TRUE(reg.on_test_thread);
    EXPECT_EQ(sizeof(xeld_dispatch_list_payload), reg.payload_size);
    EXPECT_EQ(RECORDER_A, reg.list.module_id);
    EXPECT_EQ(2u, reg.list.count);
    EXPECT_EQ(rows, reg.list.rows);   // the caller's own rows, not a copy
    ASSERT_EQ(2u, reg.rows.size());
    EXPECT_EQ(XELD_EVENT_DISPATCHER_MODULE_LOADED, reg.rows[1].event_id);
    EXPECT_EQ(1, reg.rows[1].mode);

    // Unregistration goes out with count 0 and no rows as given.
    const Request &unreg = requests[1];
    EXPECT_EQ(XELD_EVENT_DISPATCHER_UNREGISTER_LIST, unreg.event);
    EXPECT_EQ(RECORDER_A, unreg.src);
    EXPECT_EQ(RECORDER_A, unreg.list.module_id);
    EXPECT_EQ(0u, unreg.list.count);
    EXPECT_EQ(nullptr, unreg.list.rows);

    EXPECT_TRUE(Logged(7, WithModule("Send register event to Event Dispatcher successfully: moduleID=0x%.08x",
                                     RECORDER_A)));
    EXPECT_TRUE(Logged(7, WithModule("Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x",
                                     RECORDER_A)));
}

TEST_F(DispatchClientTest, InvalidListRequestsAreRefusedAndSendNothing) {
    // A valid row, so that a refusal must come from the other arguments. Registration needs a
    // module id, a count and rows; unregistration is refused here for module id 0, with or without
    // rows.
    const xeld_dispatch_row row = {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0};
    const struct {
        bool registration;
        uint32_t module;
        uint32_t count;
        const xeld_dispatch_row *rows;
    } cases[] = {
        {true, 0, 1, &row},
        {true, RECORDER_A, 0, &row},
        {true, RECORDER_A, 1, nullptr},
        {false, 0, 0, nullptr},
        {false, 0, 1, &row},
    };
    // Counted beforehand, since modules may have logged successful sends while starting; only the
    // difference matters.
    const size_t sent_before = log_.Count("Event Dispatcher successfully");
    for (const auto &c : cases) {
        int rc = c.registration ? XELDDispatchEventRegister(c.module, c.count, c.rows)
                                : XELDDispatchEventUnregister(c.module, c.count, c.rows);
        EXPECT_EQ(-1, rc) << c.registration << " " << c.module << " " << c.count;
        EXPECT_TRUE(Logged(3, WithModule("Invalid parameter, moduleID=0x%.08x", c.module)));
    }
    // The -1 alone would not show that nothing went out; the recorder must have seen no request at
    // all.
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(sent_before, log_.Count("Event Dispatcher successfully"));
}

// The single calls take plain values instead of the caller's rows, so the payload is built for the
// event and released with it through free.
TEST_F(DispatchClientTest, SingleRequestsOwnTheirPayload) {
    EXPECT_EQ(0, EventDispatchRegister(RECORDER_B, XELD_EVENT_DISPATCHER_STATE_READY, 1, 1, 0));
    EXPECT_EQ(0, EventDispatchUnregister(RECORDER_B));

    std::vector<Request> requests = Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(XELD_EVENT_DISPATCHER_REGISTER, requests[0].event);
    EXPECT_EQ(RECORDER_B, requests[0].src);
    EXPECT_EQ(1u, requests[0].synchronous);
    EXPECT_TRUE(requests[0].payload_freed_by_free);
    // Fixes the size of the registration payload; the hook fills single only if its struct has
    // this same size.
    EXPECT_EQ(20u, requests[0].payload_size);
    EXPECT_EQ(XELD_EVENT_DISPATCHER_STATE_READY, requests[0].single.event_id);
    EXPECT_EQ(RECORDER_B, requests[0].single.module_id);
    EXPECT_EQ(1, requests[0].single.priority);
    EXPECT_EQ(1, requests[0].single.mode);
    EXPECT_EQ(0, requests[0].single.flag);

    EXPECT_EQ(XELD_EVENT_DISPATCHER_UNREGISTER, requests[1].event);
    EXPECT_EQ(RECORDER_B, requests[1].src);
    // Four bytes match neither struct the hook knows, so only the size, the source and the release
    // function are checked for this request.
    EXPECT_EQ(4u, requests[1].payload_size);
    EXPECT_TRUE(requests[1].payload_freed_by_free);

    // The line spells out the ids: RECORDER_B is 0x00220000 and the state-ready event is
    // 0x00119016.
    EXPECT_TRUE(Logged(7,
                       "Send register event to Event Dispatcher successfully: moduleID=0x00220000, "
                       "eventID=0x00119016, priority=1, mode=1, flag=0"));
    // This success line is expected at severity 3, while the list form above logs its own at 7.
    EXPECT_TRUE(Logged(3, WithModule("Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x",
                                     RECORDER_B)));
}

TEST_F(DispatchClientTest, DumpGoesAsynchronouslyFromTheDaemonCore) {
    EventDispatchDump();
    // The call returns before delivery, so the test first waits for the receipt and then until the
    // modules are idle; reading the requests earlier could miss this one.
    ASSERT_TRUE(probe_wait(RECORDER_OBSERVER, "recv", 1));
    WaitIdle();
    std::vector<Request> requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(XELD_EVENT_DISPATCHER_DUMP, requests[0].event);
    // The caller gives no module id, so the request carries the main module's as its source.
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_MAIN, requests[0].src);
    EXPECT_EQ(0u, requests[0].synchronous);
    // Asynchronous delivery runs on another thread, in contrast to the list requests above.
    EXPECT_FALSE(requests[0].on_test_thread);
    EXPECT_EQ(0u, requests[0].payload_size);
}
