// The bridge's event channels against the agent stand-in and raw listeners on real sockets: the
// senders' codes, channels and bodies, the shared sequence counter, giving up, the retry on a new
// connection, the backlog retries, the listener's uid, and concurrent senders.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <wx/mstream.h>

#include "event_channel_fixture.h"
#include "im_entity.h"

namespace {

// An integrity-monitoring record of the agent's own vocabulary, for the code-3 sender.
class TestImEntity : public KvaPluginIm::CSqlEntity {
public:
    // The attribute is tied to the member by its address, and the same address is passed to
    // SetAttributeNull when a test fills the record.
    TestImEntity() { AddAttribute(L"path", &path, false); }
    wxString GetElementName() const override { return L"IntegrityEntity"; }
    wxString path;
};

// Serialises a record with ToXML into memory and returns the raw bytes. The code-3 case takes its
// expected body from here, so it compares the event with the record's own output rather than with
// a literal.
std::string WrittenXml(const KvaCore::XMLObject &record) {
    wxMemoryOutputStream out;
    EXPECT_TRUE(record.ToXML(out, 0, false));
    std::string text(out.GetLength(), '\0');
    out.CopyTo(&text[0], text.size());
    return text;
}

// Builds the address at which a test puts its own raw listener for a channel. snprintf cuts a path
// that does not fit sun_path without reporting it, so the folder name must stay short.
struct sockaddr_un ChannelAddress(const std::string &folder, const char *channel) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s%s", folder.c_str(), XELD_EVENT_SOCKET_PREFIX, channel);
    return addr;
}

}  // namespace

TEST_F(EventChannelTest, EachSenderWritesItsCodeOnItsChannelWithOneCounterForBoth) {
    auto agentEvent = BRIDGE_SENDER(kvam_agentEvent);
    auto agentSysEvent = BRIDGE_SENDER(kvam_agentSysEvent);
    auto imEvents = BRIDGE_SENDER(kvam_imEvents);
    auto imScanComplete = BRIDGE_SENDER(kvam_im_scan_complete);
    auto acEvent = BRIDGE_SENDER(kvam_acEvent);
    auto acScanComplete = BRIDGE_SENDER(kvam_ac_scan_complete);
    auto rtimEvent = BRIDGE_SENDER(kvam_rtimEvent);
    auto suspiciousEvent = BRIDGE_SENDER(kvam_suspiciousEvent);
    auto adcEvent = BRIDGE_SENDER(kvam_adcEvent);
    auto imEvent2 = BRIDGE_SENDER(kvam_imEvent2);
    auto acInvReport = BRIDGE_SENDER(kvam_ac_inv_report);
    // Ends the test on a null sender, before one of the lambdas below could call it.
    ASSERT_TRUE(agentEvent && agentSysEvent && imEvents && imScanComplete && acEvent && acScanComplete && rtimEvent &&
                suspiciousEvent && adcEvent && imEvent2 && acInvReport);

    TestImEntity entity;
    // The name holds a two-byte UTF-8 character, so the record also covers text outside ASCII. The
    // hex escape ends at the 's', which is not a hex digit.
    entity.path = wxString::FromUTF8("/etc/p\xc3\xa4sswd");
    entity.SetAttributeNull(&entity.path, false);
    const std::string long_vm(60, 'v');
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a".
    const std::string bytes_with_nul("a\0c", 3);

    // One call with the event it must produce. The lambdas capture the senders and the data above
    // by reference, so they may run only while this test's locals exist.
    struct Case {
        const char *what;
        std::function<int()> send;
        const char *channel;
        int32_t code;
        std::string vm;   // empty: the event concerns no VM
        std::string body;
    };
    // The order counts: a case's index is also the sequence number expected for it, so each case
    // must send exactly one event. The second case goes out on ac and still gets number 1, because
    // both channels draw from one counter.
    const Case cases[] = {
        {"agent event on am", [&] { return agentEvent("vm-a", "agent text", "am"); }, "am", 1, "vm-a", "agent text"},
        {"agent event on ac", [&] { return agentEvent("vm-a", "on ac", "ac"); }, "ac", 1, "vm-a", "on ac"},
        {"system event", [&] { return agentSysEvent("system text"); }, "am", 1, "", "system text"},
        {"integrity record", [&] { return imEvents("vm-f", entity); }, "am", 3, "vm-f", WrittenXml(entity)},
        {"integrity scan complete", [&] { return imScanComplete("vm-b"); }, "am", 4, "vm-b", ""},
        {"application control bytes", [&] { return acEvent("vm-c", bytes_with_nul.data(), 3); }, "ac", 7, "vm-c",
         bytes_with_nul},
        {"application control scan complete", [&] { return acScanComplete("vm-c"); }, "ac", 8, "vm-c", ""},
        {"real-time integrity bytes", [&] { return rtimEvent("vm-d", "rtim", 4); }, "am", 15, "vm-d", "rtim"},
        {"suspicious text", [&] { return suspiciousEvent("vm-d", "{\"s\":1}"); }, "am", 22, "vm-d", "{\"s\":1}"},
        {"application detection text", [&] { return adcEvent("vm-d", "adc"); }, "am", 23, "vm-d", "adc"},
        {"integrity event with its code", [&] { return imEvent2("vm-e", 19, "im2", 3); }, "am", 19, "vm-e", "im2"},
        {"inventory report without VM", [&] { return acInvReport(nullptr, 30, "inv", 3); }, "am", 30, "", "inv"},
        {"VM id cut to 47 characters", [&] { return agentEvent(long_vm.c_str(), "x", "am"); }, "am", 1,
         long_vm.substr(0, 47), "x"},
    };
    const size_t n = sizeof cases / sizeof cases[0];

    Listen();
    // Success is a positive result even when the body is empty, as in the scan-complete cases.
    for (const Case &c : cases) EXPECT_GT(c.send(), 0) << c.what;
    std::vector<xeld_agent::Event> events = WaitEvents(n);
    ASSERT_EQ(n, events.size());
    // The two channels are two connections: the listener may read them in either order.
    std::sort(events.begin(), events.end(), [](const xeld_agent::Event &a, const xeld_agent::Event &b) {
        return a.hdr.seq < b.hdr.seq;
    });
    // After the sort, event i must be the one case i sent. Matching seq with the index therefore
    // also shows that there is no gap and no duplicate across the two connections.
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        const xeld_agent::Event &e = events[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(i, e.hdr.seq);
        EXPECT_EQ(c.channel, e.channel);
        EXPECT_EQ(1u, e.hdr.version);
        EXPECT_EQ(c.code, e.hdr.code);
        // An event without a VM is marked twice, by an all-zero id and by the global flag. A null
        // id passed to the inventory sender gives the same header as the system event, which takes
        // no id at all.
        if (c.vm.empty()) {
            EXPECT_TRUE(VmIdIsZero(e.hdr));
            EXPECT_EQ(KVAM_RQ_FLAG_IS_GLOBAL, e.hdr.flags);
        } else {
            EXPECT_EQ(c.vm, VmIdOf(e.hdr));
            EXPECT_EQ(0u, e.hdr.flags);
            // The last byte must stay NUL even for the 60-character id, which is why the cut
            // leaves 47 characters.
            EXPECT_EQ('\0', e.hdr.vm_id[sizeof e.hdr.vm_id - 1]);
        }
        EXPECT_EQ(c.body.size(), e.hdr.data_len);
        // The comparison is between whole strings, so the byte after the NUL in the three-byte
        // application control body counts too.
        EXPECT_EQ(c.body, e.body);
    }
    // One connection per channel, kept for every later event.
    for (const char *channel : {"am", "ac"})
        EXPECT_EQ(1u, log_.Count(LOG_ERR, std::string(" on ../event_socket_") + channel)) << channel;
}

TEST_F(EventChannelTest, WithoutAListenerTheEventIsDroppedAtOnceAndTheNextOneConnects) {
    auto imScanComplete = BRIDGE_SENDER(kvam_im_scan_complete);
    auto agentSysEvent = BRIDGE_SENDER(kvam_agentSysEvent);
    ASSERT_TRUE(imScanComplete && agentSysEvent);

    // No socket file, then a socket file that nobody listens on.
    EXPECT_EQ(-1, imScanComplete("vm-1"));
    // errno 2 is ENOENT: there is no socket file yet. The lost event is logged with number 0, the
    // number the next event will try to use.
    EXPECT_EQ(1u, LogCount(LOG_ERR, "amsocket connect failed errno=2 "));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Could not send event - event_code: 4, seq: 0, uuid: vm-1"));

    // bind creates the socket file, but without listen a connect to it gets ECONNREFUSED, which is
    // errno 111.
    const int unbound = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = ChannelAddress(dir_.path(), "am");
    ASSERT_EQ(0, bind(unbound, (struct sockaddr *)&addr, sizeof addr));
    EXPECT_EQ(-1, agentSysEvent("down"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "amsocket connect failed errno=111 "));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Could not send event - event_code: 1, seq: 0, uuid: global"));
    close(unbound);
    // Neither error is worth waiting for: there is no retry, and with no connection no header
    // write is tried.
    EXPECT_EQ(0u, LogCount("retry connect"));
    EXPECT_EQ(0u, LogCount("write evt_hdr failed"));

    Listen();
    EXPECT_GT(imScanComplete("vm-1"), 0);
    const std::vector<xeld_agent::Event> events = WaitEvents(1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].hdr.seq);   // the dropped events took no number
    EXPECT_EQ(4, events[0].hdr.code);
    EXPECT_EQ(0u, events[0].hdr.data_len);
}

TEST_F(EventChannelTest, AnAgentThatClosedGetsTheEventOnANewConnectionWithTheNextNumber) {
    auto imScanComplete = BRIDGE_SENDER(kvam_im_scan_complete);
    auto acEvent = BRIDGE_SENDER(kvam_acEvent);
    ASSERT_TRUE(imScanComplete && acEvent);
    Listen(true);

    EXPECT_GT(imScanComplete("vm-1"), 0);
    // Waiting for the first event keeps the second from being sent before the agent has dealt with
    // the connection.
    ASSERT_EQ(1u, WaitEvents(1).size());
    EXPECT_GT(imScanComplete("vm-1"), 0);
    EXPECT_GT(acEvent("vm-1", "body", 4), 0);
    ASSERT_EQ(3u, WaitEvents(3).size());
    EXPECT_GT(acEvent("vm-1", "body", 4), 0);
    const std::vector<xeld_agent::Event> events = WaitEvents(4);
    ASSERT_EQ(4u, events.size());

    struct Seen {
        const char *channel;
        uint32_t seq;
        unsigned connection;
    };
    // The second am event spends number 1 on the failed header write and arrives as 2 on a new
    // connection. The first ac event connects afresh and takes 3; the second loses 4 in the same
    // way and arrives as 5.
    const Seen expected[] = {{"am", 0, 1}, {"am", 2, 2}, {"ac", 3, 3}, {"ac", 5, 4}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(expected[i].channel, events[i].channel) << i;
        EXPECT_EQ(expected[i].seq, events[i].hdr.seq) << i;
        EXPECT_EQ(expected[i].connection, events[i].connection) << i;
    }
    EXPECT_EQ("body", events[3].body);
    // errno 32 is EPIPE: the closed peer shows up as a write error, and SIGPIPE does not end the
    // process.
    EXPECT_EQ(1u, LogCount(LOG_ERR, "evt_sync() write evt_hdr failed: seq=1,errno=32("));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "evt_sync() write evt_hdr failed: seq=4,errno=32("));
    EXPECT_EQ(0u, LogCount("Could not send event"));
}

TEST_F(EventChannelTest, AnAgentThatWentAwayCostsTwoNumbersAndTheEvent) {
    auto imScanComplete = BRIDGE_SENDER(kvam_im_scan_complete);
    ASSERT_TRUE(imScanComplete);
    Listen();
    EXPECT_GT(imScanComplete("vm-1"), 0);
    ASSERT_EQ(1u, WaitEvents(1).size());
    // The kept connection is now dead, and the reconnect finds no socket file, hence errno 2
    // below.
    listener_.Stop();

    EXPECT_EQ(-1, imScanComplete("vm-1"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "evt_sync() write evt_hdr failed: seq=1,errno=32("));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "amsocket connect failed errno=2 "));
    // Number 1 went to the failed header write. The message shows 2, the number reached when the
    // reconnect failed, and the next delivered event carries that same 2.
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Could not send event - event_code: 4, seq: 2, uuid: vm-1"));

    Listen();
    EXPECT_GT(imScanComplete("vm-1"), 0);
    // The event received before the stop is still in the list, so the new one is at index 1.
    const std::vector<xeld_agent::Event> events = WaitEvents(2);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(2u, events[1].hdr.seq);
}

// A full backlog makes a connect fail with EAGAIN, which is retried until the second after the
// start second has passed.
TEST_F(EventChannelTest, AFullBacklogIsRetriedUntilTheNextSecondHasPassed) {
    auto imScanComplete = BRIDGE_SENDER(kvam_im_scan_complete);
    ASSERT_TRUE(imScanComplete);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = ChannelAddress(dir_.path(), "am");
    ASSERT_EQ(0, bind(listener, (struct sockaddr *)&addr, sizeof addr));
    // Even with a backlog of 0 Linux queues a connection, so the loop below fills the queue until
    // a connect is turned away.
    ASSERT_EQ(0, listen(listener, 0));
    std::vector<int> fillers;
    for (int i = 0; i < 8; i++) {
        // Non-blocking, because a blocking connect would sleep on a full queue instead of
        // returning EAGAIN.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
            ASSERT_EQ(EAGAIN, errno);
            break;
        }
    }

    EXPECT_EQ(-1, imScanComplete("vm-1"));
    // Kept as the baseline for the second half, which must see a retry beyond those of the event
    // given up here.
    const size_t retries = LogCount(LOG_ERR, "retry connect to amsocket ");
    EXPECT_GE(retries, 1u);
    EXPECT_EQ(1u, LogCount(LOG_ERR, "amsocket connect failed errno=11 "));

    // Room in the backlog after the first retry: the retry connects.
    std::thread agent([&] {
        // Room is made only once a new retry has been logged, so the first connect attempt has
        // already failed and it is a retry that succeeds.
        ASSERT_TRUE(WaitFor([&] { return LogCount(LOG_ERR, "retry connect to amsocket ") > retries; }));
        for (size_t i = 0; i < fillers.size(); i++) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) close(fd);
            if (fcntl(listener, F_SETFL, O_NONBLOCK) != 0) break;   // take only what is queued
        }
    });
    const int rc = imScanComplete("vm-1");
    agent.join();
    EXPECT_GT(rc, 0);
    // Blocking mode again, so that the accept below waits for the bridge's connection if need be.
    fcntl(listener, F_SETFL, 0);
    const int bridge = accept(listener, nullptr, nullptr);
    KvAmRqHdr hdr;
    ASSERT_EQ((ssize_t)sizeof hdr, recv(bridge, &hdr, sizeof hdr, MSG_WAITALL));
    // Neither the event given up nor the connect retries used up a number.
    EXPECT_EQ(0u, hdr.seq);
    EXPECT_EQ(4, hdr.code);
    close(bridge);
    for (int fd : fillers) close(fd);
    close(listener);
}

// Only root can listen as another user here; the bridge must not write to such a listener.
TEST_F(EventChannelTest, AListenerOfAnotherUserIsRefusedAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    auto imScanComplete = BRIDGE_SENDER(kvam_im_scan_complete);
    ASSERT_TRUE(imScanComplete);
    const uid_t nobody = 65534;
    // The child writes to ready once it listens. It then blocks on hold until the parent closes
    // the write end, so the listener outlives the checks.
    int ready[2], hold[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(hold));
    struct sockaddr_un addr = ChannelAddress(dir_.path(), "am");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The peer's credentials are the listener's at listen time.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) _exit(1);
        // The group goes first, since after giving up uid 0 the process could no longer change it.
        // bind has already run as root and does not depend on the folder's permissions for the new
        // user.
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(2);
        if (listen(fd, 5) != 0) _exit(3);
        char byte = 'r';
        if (write(ready[1], &byte, 1) != 1) _exit(4);
        // Without this the child would hold a write end of its own pipe, and its read would never
        // see the end.
        close(hold[1]);
        while (read(hold[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    // With the parent's copy closed, a child that fails early makes the read below return 0
    // instead of blocking.
    close(ready[1]);
    close(hold[0]);
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));

    EXPECT_EQ(-1, imScanComplete("vm-1"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "amsocket peer uid=65534 refused on ../event_socket_am"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Could not send event - event_code: 4, seq: 0, uuid: vm-1"));
    EXPECT_EQ(0u, LogCount("retry connect"));
    // The connect itself succeeds and the refusal comes from the uid check after it, so no connect
    // error is logged.
    EXPECT_EQ(0u, LogCount("amsocket connect failed"));
    EXPECT_EQ(0u, LogCount("2 connect to amsocket"));

    close(hold[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The child's exit codes 1 to 4 tell which of its steps failed.
    EXPECT_EQ(0, WEXITSTATUS(status));

    Listen();   // the daemon's own user: accepted
    EXPECT_GT(imScanComplete("vm-1"), 0);
    const std::vector<xeld_agent::Event> events = WaitEvents(1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].hdr.seq);
}

TEST_F(EventChannelTest, ConcurrentSendersOnBothChannelsKeepEveryEventWholeAndEveryNumberOnce) {
    auto rtimEvent = BRIDGE_SENDER(kvam_rtimEvent);
    auto acEvent = BRIDGE_SENDER(kvam_acEvent);
    ASSERT_TRUE(rtimEvent && acEvent);
    Listen();
    const int kThreads = 4, kEach = 40;
    // The body follows from thread and index alone, so the receiving side can rebuild it. For t=2
    // and i=7 it is "t2-7:" followed by 40000 times 'c'; every fifth body is just the prefix.
    auto body = [](int t, int i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i) + ":";
        return text + std::string((size_t)(i % 5) * 20000, (char)('a' + t));   // up to 80 000 bytes
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                const std::string b = body(t, i);
                // Odd indexes go to ac and even ones to am, so every thread switches between the
                // channels; the channel check at the end relies on this.
                const int rc = (i % 2 ? acEvent : rtimEvent)("vm-1", b.data(), (uint32_t)b.size());
                EXPECT_GT(rc, 0);
            }
        });
    for (std::thread &s : senders) s.join();
    const std::vector<xeld_agent::Event> events = WaitEvents(kThreads * kEach);
    ASSERT_EQ((size_t)(kThreads * kEach), events.size());
    std::vector<bool> seen(kThreads * kEach, false);
    for (const xeld_agent::Event &e : events) {
        // Guards the index into seen. With 160 events, all numbers below 160 and none repeated,
        // every number from 0 to 159 has been used.
        ASSERT_LT(e.hdr.seq, seen.size());
        EXPECT_FALSE(seen[e.hdr.seq]) << e.hdr.seq;
        seen[e.hdr.seq] = true;
        int t = -1, i = -1;
        ASSERT_EQ(2, sscanf(e.body.c_str(), "t%d-%d:", &t, &i)) << e.body.substr(0, 20);
        // Each thread fills with its own letter, so bytes mixed in from another sender would break
        // the match.
        EXPECT_EQ(body(t, i), e.body);
        EXPECT_EQ(i % 2 ? "ac" : "am", e.channel);
    }
}

// Does nothing, but has to be a real handler: the default action of SIGUSR1 ends the process, and
// an ignored signal would not interrupt the write.
void NoteSignal(int) {}

// An event bigger than the socket takes at once, its write interrupted by signals while the agent
// does not read: the cut write is logged, the rest follows, and the agent gets the header and
// every body byte in order.
TEST_F(EventChannelTest, AnInterruptedWriteGoesOnWhereItWasCut) {
    auto rtimEvent = BRIDGE_SENDER(kvam_rtimEvent);
    ASSERT_TRUE(rtimEvent);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = ChannelAddress(dir_.path(), "am");
    ASSERT_EQ(0, bind(listener, (struct sockaddr *)&addr, sizeof addr));
    ASSERT_EQ(0, listen(listener, 1));
    struct sigaction note = {}, before;
    note.sa_handler = NoteSignal;   // no SA_RESTART: a blocked write returns what it wrote
    ASSERT_EQ(0, sigaction(SIGUSR1, &note, &before));

    std::string body(4 << 20, '\0');
    // The second term moves the pattern by one every 4096 bytes: byte 0 is 0 and byte 4096 is 1.
    // Blocks lost, repeated or swapped would therefore show, which a plain 256-byte cycle would
    // hide.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7 + i / 4096);
    int rc = 0;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);   // the daemon's threads may start with it blocked
        rc = rtimEvent("vm-big", body.data(), (uint32_t)body.size());
        done = true;
    });
    const int agent = accept(listener, nullptr, nullptr);
    ASSERT_GE(agent, 0);
    // Interrupt the blocked write until it has been cut (past the header, in the body); then
    // interrupt it again while the socket is still full, where the write took nothing and is
    // repeated.
    ASSERT_TRUE(WaitFor([&] {
        // Aimed at the sender's thread, as a signal to the whole process could be taken by another
        // one. The thread cannot finish meanwhile, because nobody reads and 4 MiB do not fit the
        // socket.
        pthread_kill(sender.native_handle(), SIGUSR1);
        usleep(1000);
        return LogCount(LOG_ERR, "evt_sync() write: ") == 1;
    }));
    for (int i = 0; i < 5; i++) {
        pthread_kill(sender.native_handle(), SIGUSR1);
        usleep(1000);
    }
    KvAmRqHdr hdr;
    ASSERT_EQ((ssize_t)sizeof hdr, recv(agent, &hdr, sizeof hdr, MSG_WAITALL));
    std::string received(body.size(), '\0');
    // Reading at last drains the socket, so the blocked sender can go on; MSG_WAITALL gathers the
    // body from its many pieces.
    ASSERT_EQ((ssize_t)received.size(), recv(agent, &received[0], received.size(), MSG_WAITALL));
    sender.join();
    EXPECT_TRUE(done);
    // The result counts the body bytes without the header. rc is a plain int, read only after the
    // join.
    EXPECT_EQ((int)body.size(), rc);
    EXPECT_EQ(15, hdr.code);
    EXPECT_EQ(body.size(), hdr.data_len);
    EXPECT_EQ("vm-big", VmIdOf(hdr));
    EXPECT_TRUE(received == body);
    EXPECT_EQ(0u, LogCount("failed"));
    // Puts the earlier SIGUSR1 action back for the tests that follow in this process.
    sigaction(SIGUSR1, &before, nullptr);
    close(agent);
    close(listener);
}

TEST_F(EventChannelTest, ReadingContinuesAfterPartialReadsAndEndsAtTheEnd) {
    auto doRead = BRIDGE_SENDER(do_read);
    ASSERT_TRUE(doRead);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // Zero-filled and longer than the five bytes read, so the text stays terminated for the string
    // comparison.
    char buffer[8] = {0};
    int rc = -1;
    std::thread reader([&] { rc = doRead(pair[0], buffer, 5); });
    ASSERT_EQ(3, write(pair[1], "abc", 3));
    // The rest is sent only after the short read has been logged; otherwise one read could take
    // all five bytes and the continuation would go untested.
    ASSERT_TRUE(WaitFor([&] { return LogCount(LOG_ERR, "evt_sync() read: 3 <= 5") == 1; }));
    ASSERT_EQ(2, write(pair[1], "de", 2));
    reader.join();
    EXPECT_EQ(0, rc);
    EXPECT_STREQ("abcde", buffer);

    ASSERT_EQ(2, write(pair[1], "xy", 2));
    // Closing the writing end gives the reader the two queued bytes and then the end of the
    // stream, instead of a wait for the missing two.
    close(pair[1]);
    // The result is 0 as after a full read; the log line with 2 of 4 is what shows the short
    // count.
    EXPECT_EQ(0, doRead(pair[0], buffer, 4));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "evt_sync() read: 2 <= 4"));
    close(pair[0]);
}
