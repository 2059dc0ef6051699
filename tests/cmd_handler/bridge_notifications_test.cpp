// The notification store: texts the agent leaves with request code 19 on the real socket, fetched
// (and forgotten) through the bridge's own functions, and its bounds.
#include <list>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "xeld_cmd_handler.h"

namespace {

typedef int32_t FetchFunc(const char *vm, std::list<std::string> &list);
typedef void EraseFunc(const char *vm);

std::list<std::string> Texts(std::initializer_list<std::string> texts) { return texts; }

}  // namespace

class NotificationTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        LoadBridge();
        Serve();
        Connect(client_);
        fetch_ = BridgeSymbol<FetchFunc>("kvam_get_notifications");
        erase_ = BridgeSymbol<EraseFunc>("kvam_erase_notifications");
        ASSERT_TRUE(fetch_ && erase_);
    }

    void Notify(const std::string &vm, const std::string &text) {
        xeld_agent::Reply reply;
        ASSERT_TRUE(client_.Request(19, reply, vm, text));
        EXPECT_EQ(0, reply.hdr.result);
    }
    std::list<std::string> Fetch(const std::string &vm) {
        std::list<std::string> list = {"kept"};   // fetched texts go after what the list holds
        EXPECT_EQ(0, fetch_(vm.c_str(), list));
        EXPECT_EQ("kept", list.front());
        list.pop_front();
        return list;
    }

    xeld_agent::Client client_;
    FetchFunc *fetch_ = nullptr;
    EraseFunc *erase_ = nullptr;
};

TEST_F(NotificationTest, TextsAreKeptOncePerVmOldestFirstAndFetchedOnce) {
    Notify("vm-1", "first");
    Notify("vm-1", "second");
    Notify("vm-1", "first");
    Notify("vm-1", std::string("fir\0st", 6));   // bytes, not text: another notification
    Notify("vm-2", "other");
    EXPECT_EQ(1u, LogCount(LOG_INFO, "vm[vm-1] notifications before:2 after:2 duplicate:1"));
    EXPECT_EQ(1u, LogCount(LOG_INFO, "vm[vm-1] notifications before:2 after:3 duplicate:0"));

    EXPECT_EQ(Texts({"first", "second", std::string("fir\0st", 6)}), Fetch("vm-1"));
    EXPECT_EQ(Texts({}), Fetch("vm-1"));
    EXPECT_EQ(Texts({"other"}), Fetch("vm-2"));
    EXPECT_EQ(Texts({}), Fetch("vm-3"));   // an empty entry, no error
}

TEST_F(NotificationTest, TheHundredAndFirstTextPushesOutTheOldest) {
    for (int i = 0; i <= 100; i++) Notify("vm-1", "text " + std::to_string(i));
    EXPECT_EQ(1u, LogCount(LOG_INFO, "vm[vm-1] notifications before:100 after:101 duplicate:0"));
    const std::list<std::string> texts = Fetch("vm-1");
    ASSERT_EQ(100u, texts.size());
    EXPECT_EQ("text 1", texts.front());
    EXPECT_EQ("text 100", texts.back());
}

TEST_F(NotificationTest, AnErasedVmHasNothingToFetch) {
    Notify("vm-1", "gone");
    Notify("vm-2", "stays");
    erase_("vm-1");
    EXPECT_EQ(Texts({}), Fetch("vm-1"));
    EXPECT_EQ(Texts({"stays"}), Fetch("vm-2"));
}

// A text over 64 KiB is refused; texts for made-up VM ids fill the store up to its 16 MiB and no
// further. What a fetch takes or a deletion forgets makes room again; the empty entries fetches
// leave cost nothing.
TEST_F(NotificationTest, OneTextAndTheWholeStoreAreBounded) {
    auto notify = [&](const std::string &vm, const std::string &text) {
        xeld_agent::Reply reply;
        EXPECT_TRUE(client_.Request(19, reply, vm, text));
        return reply.hdr.result;
    };
    const size_t kText = 64u << 10;
    // The server refuses the longer text at its header; the store's own bound holds for the
    // dispatcher called directly.
    xeld_agent::Client greedy;
    Connect(greedy);
    xeld_agent::Reply refused;
    ASSERT_TRUE(greedy.Request(19, refused, "vm-long", std::string(kText + 1, 'n')));
    EXPECT_EQ(-1, refused.hdr.result);
    EXPECT_EQ(1u, LogCount(LOG_ERR, "code=19: body of 65537 bytes is over the limit of 65536"));
    EXPECT_EQ(-1, Direct(19, "vm-long", std::string(kText + 1, 'n')));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "vm[vm-long] notification of 65537 bytes refused: longer than 65536"));
    EXPECT_EQ(Texts({}), Fetch("vm-long"));

    // One text of 64 KiB for each made-up id, until the store is full.
    int kept = 0;
    while (kept < 300 && notify("made-up-" + std::to_string(kept), std::string(kText, 'a' + kept % 26)) == 0) kept++;
    EXPECT_GE(kept, 250);
    EXPECT_LE((size_t)kept * kText, 16u << 20);
    EXPECT_EQ(1u, LogCount(LOG_ERR, "vm[made-up-" + std::to_string(kept) + "] notification of 65536 bytes refused: "
                                    "the store holds "));
    const std::string next = std::string(kText, '!');
    EXPECT_EQ(-1, notify("made-up-again", next));
    EXPECT_EQ(-1, notify("made-up-0", next));   // a VM that has texts is refused too

    EXPECT_EQ(1u, Fetch("made-up-0").size());
    for (int i = 0; i < 1000; i++) Fetch("never-notified-" + std::to_string(i));
    EXPECT_EQ(0, notify("made-up-again", next));
    EXPECT_EQ(-1, notify("made-up-more", next));
    erase_("made-up-1");
    EXPECT_EQ(0, notify("made-up-more", next));
}

// Several agent connections at once, each with its own texts: the store keeps them all.
TEST_F(NotificationTest, ConcurrentConnectionsLoseNothing) {
    std::vector<std::thread> agents;
    for (int a = 0; a < 4; a++)
        agents.emplace_back([a] {
            xeld_agent::Client client;
            ASSERT_TRUE(client.Connect());
            for (int i = 0; i < 20; i++) {
                xeld_agent::Reply reply;
                ASSERT_TRUE(client.Request(19, reply, "vm-1", std::to_string(a) + "/" + std::to_string(i)));
                EXPECT_EQ(0, reply.hdr.result);
            }
        });
    for (std::thread &agent : agents) agent.join();
    EXPECT_EQ(80u, Fetch("vm-1").size());
}

// A notification and a fetch for one VM, started together round after round with only the store's
// lock between them: the request dispatcher called directly and no log line on the way (the
// socket and the log's own lock would order the two as well, and hide the loss of the store's
// lock from ThreadSanitizer).
TEST_F(NotificationTest, NotifyAndFetchMeetOnlyAtTheStoreLock) {
    cmd_handler_do_rq_func *slot = BridgeSymbol<cmd_handler_do_rq_func>("cmd_handler_do_rq");
    ASSERT_NE(nullptr, slot);
    const cmd_handler_do_rq_func do_rq = *slot;
    LogMaskScope quiet(0x1f);
    const int kRounds = 2000;
    xeld_test::StartBarrier start(2);
    std::vector<int32_t> results(kRounds, -2);
    std::thread agent([&] {
        wxMemoryOutputStream text;
        for (int r = 0; r < kRounds; r++) {
            const std::string body = std::to_string(r);
            const KvAmRqHdr hdr = xeld_agent::MakeHeader(1, 19, "vm-1", (uint32_t)body.size());
            if (!start.Wait()) return;
            results[r] = do_rq(&hdr, body.data(), (uint32_t)body.size(), text, nullptr, nullptr);
        }
    });
    std::list<std::string> fetched;
    for (int r = 0; r < kRounds; r++) {
        if (!start.Wait()) break;
        fetch_("vm-1", fetched);
    }
    agent.join();
    fetch_("vm-1", fetched);
    std::list<std::string> notified;
    for (int r = 0; r < kRounds; r++) notified.push_back(std::to_string(r));
    EXPECT_EQ(std::vector<int32_t>(kRounds, 0), results);
    EXPECT_EQ(notified, fetched);
}

// Another module's fetch: a synchronous 0x13200d whose request names the VM and the list.
TEST_F(NotificationTest, ModulesFetchWithTheNotificationEvent) {
    Notify("vm-1", "first");
    Notify("vm-1", "second");
    auto send = [](xeld_notification_request_t *request, uint64_t size) {
        xeld_event *e = EventTo(XELD_MODULE_ID_CMD_HANDLER, XELD_EVENT_CMD_HANDLER_GET_NOTIFICATIONS, request, size,
                                XELD_MODULE_ID_AC);
        e->payload_release = [](void *) {};   // the sender's own
        send_xeld_event_sync(e);
        xeld_event_release(e);
    };
    std::list<std::string> list = {"kept"};
    // Refused, nothing taken: no list, no VM id, a short record.
    xeld_notification_request_t no_list = {"vm-1", nullptr};
    send(&no_list, sizeof no_list);
    xeld_notification_request_t no_vm = {nullptr, &list};
    send(&no_vm, sizeof no_vm);
    xeld_notification_request_t whole = {"vm-1", &list};
    send(&whole, 8);
    EXPECT_EQ(3u, LogCount(LOG_ERR, "handle_kvam_get_notification_event: event 0x13200D without a VM id and a list"));
    EXPECT_EQ(Texts({"kept"}), list);

    send(&whole, 0);   // size unset: trusted
    EXPECT_EQ(Texts({"kept", "first", "second"}), list);
    EXPECT_EQ(Texts({}), Fetch("vm-1"));
}
