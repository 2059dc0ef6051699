// The command socket server on the real "am_cmd_socket": the reply rule, requests across partial
// and pipelined writes, bodies in pieces, connections that stall or close, and peers of another
// user.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <memory>

#include "bridge_fixture.h"

namespace {

std::string HeaderBytes(uint32_t seq, int32_t code, uint32_t data_len, const std::string &vm = "") {
    const KvAmRqHdr hdr = xeld_agent::MakeHeader(seq, code, vm, data_len);
    return std::string((const char *)&hdr, sizeof hdr);
}

}  // namespace

class BridgeServerTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        StartServer();
        Connect(client_);
    }

    xeld_agent::Client client_;
};

// Every row on the same connection: a body sent where none was due would break the next header.
TEST_F(BridgeServerTest, RepliesFollowTheReplyRule) {
    const std::string binary("\0\1bin\xff", 6);
    const std::string big(10000, 'q');   // more than one 4096-byte piece
    const struct {
        const char *name;
        int32_t code;
        std::string vm, body;
        int32_t result;
        uint32_t length;
        std::string reply;
    } rows[] = {
        {"text reply", kEchoText, "", "hello", 0, 5, "hello"},
        {"binary reply", kEchoBinary, "", binary, 0, 6, binary},
        {"body of several pieces", kEchoBinary, "", big, 0, 10000, big},
        {"failed command with text: its length, no body", kFailWithText, "", "", 7, 9, ""},
        {"result 0 without a buffer announces nothing", kPhantomBuffer, "", "", 0, 0, ""},
        {"no body reaches the command as NULL", kDescribe, "vm-1", "", 0, 23, "body=null len=0 vm=vm-1"},
        {"a body with its length", kDescribe, "", "abc", 0, 18, "body=set len=3 vm="},
        {"unknown code", 50, "", "", -1, 0, ""},
    };
    uint32_t seq = 0;
    for (const auto &row : rows) {
        ASSERT_TRUE(client_.Send(row.code, row.vm, row.body, &seq)) << row.name;
        xeld_agent::Reply reply;
        ASSERT_TRUE(client_.Read(reply)) << row.name;
        EXPECT_EQ(seq, reply.hdr.seq) << row.name;
        EXPECT_EQ(row.result, reply.hdr.result) << row.name;
        EXPECT_EQ(row.length, reply.hdr.data_len) << row.name;
        EXPECT_EQ(row.reply, reply.body) << row.name;
    }
    EXPECT_EQ(0u, log_.Count("[AMCMDIPC]"));
}

TEST_F(BridgeServerTest, RequestsSplitOrJoinedOnTheWireAreServedInOrder) {
    // Two requests in one write.
    const std::string two = HeaderBytes(41, kEchoText, 3) + "one" + HeaderBytes(42, kEchoText, 3) + "two";
    ASSERT_TRUE(client_.SendRaw(two.data(), two.size()));
    xeld_agent::Reply first, second;
    ASSERT_TRUE(client_.Read(first));
    ASSERT_TRUE(client_.Read(second));
    EXPECT_EQ(41u, first.hdr.seq);
    EXPECT_EQ("one", first.body);
    EXPECT_EQ(42u, second.hdr.seq);
    EXPECT_EQ("two", second.body);

    // A header and a body that arrive in parts, with pauses that let the server see each part.
    const std::string body(6000, 'b');
    const std::string request = HeaderBytes(43, kEchoBinary, (uint32_t)body.size()) + body;
    size_t at = 0;
    for (size_t cut : {10ul, 30ul, 68ul, 3000ul, request.size()}) {
        ASSERT_TRUE(client_.SendRaw(request.data() + at, cut - at));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        at = cut;
    }
    xeld_agent::Reply third;
    ASSERT_TRUE(client_.Read(third));
    EXPECT_EQ(43u, third.hdr.seq);
    EXPECT_EQ(body, third.body);
}

TEST_F(BridgeServerTest, TheFortyEighthByteOfTheVmIdEndsIt) {
    std::string request = HeaderBytes(1, kDescribe, 0);
    for (size_t i = 12; i < 60; i++) request[i] = 'V';   // no NUL in the field
    ASSERT_TRUE(client_.SendRaw(request.data(), request.size()));
    xeld_agent::Reply reply;
    ASSERT_TRUE(client_.Read(reply));
    EXPECT_EQ("body=null len=0 vm=" + std::string(47, 'V'), reply.body);
}

// The three ends of a connection at once, since two of them take the 3-second receive time-out.
TEST_F(BridgeServerTest, StalledConnectionsEndAfterTheTimeOutAndOnlyAFailedHeaderReadIsADisconnect) {
    // Before the connections: the server's time-outs start after it, however late this thread runs.
    const auto start = std::chrono::steady_clock::now();
    xeld_agent::Client half_body, idle;
    Connect(half_body);
    Connect(idle);
    const std::string part = HeaderBytes(1, kEchoText, 100) + std::string(50, 'h');
    ASSERT_TRUE(half_body.SendRaw(part.data(), part.size()));
    // The fixture's connection ends in order after a request.
    xeld_agent::Reply reply;
    ASSERT_TRUE(client_.Request(kEchoText, reply, "", "bye"));
    client_.Close();

    EXPECT_TRUE(half_body.WaitClosed(10000));   // no reply came before the close
    EXPECT_TRUE(idle.WaitClosed(10000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ASSERT_TRUE(WaitFor([&] { return log_.Count("[AMCMDIPC] agent/log disconnect") >= 1; }));
    EXPECT_EQ(1u, LogCount(3, "[AMCMDIPC] request read body failed"));
    EXPECT_EQ(1u, LogCount(3, "[AMCMDIPC] agent/log disconnect"));   // the idle one only
}

// A header that announces a body over its code's limit, up to the 4 GiB its field allows, is
// answered -1 and its connection closed at once, before any body is allocated or waited for; the
// next connection is served, and a body at the limit itself is read.
TEST_F(BridgeServerTest, BodyOverItsCodesLimitIsAnsweredMinusOneAndItsConnectionClosed) {
    const struct {
        int32_t code;
        uint32_t announced;
        uint32_t limit;
    } rows[] = {
        {kEchoText, kEchoTextLimit + 1, kEchoTextLimit},
        {kEchoText, UINT32_MAX, kEchoTextLimit},
        {kEchoBinary, kTestCodeLimit + 1, kTestCodeLimit},
        {50, (4u << 10) + 1, 4u << 10},   // an unknown code: a small body is read, none larger
    };
    for (const auto &row : rows) {
        const std::string name = std::to_string(row.code) + " with " + std::to_string(row.announced);
        xeld_agent::Client greedy;
        Connect(greedy);
        const std::string header = HeaderBytes(9, row.code, row.announced);
        ASSERT_TRUE(greedy.SendRaw(header.data(), header.size())) << name;
        xeld_agent::Reply refused;
        ASSERT_TRUE(greedy.Read(refused)) << name;
        EXPECT_EQ(9u, refused.hdr.seq) << name;
        EXPECT_EQ(-1, refused.hdr.result) << name;
        EXPECT_EQ(0u, refused.hdr.data_len) << name;
        EXPECT_TRUE(greedy.WaitClosed(10000)) << name;
        EXPECT_EQ(1u, LogCount(3, "[AMCMDIPC] Refused request seq=9 code=" + std::to_string(row.code) + ": body of " +
                                      std::to_string(row.announced) + " bytes is over the limit of " +
                                      std::to_string(row.limit)))
            << name;
    }
    xeld_agent::Client next;
    Connect(next);
    xeld_agent::Reply reply;
    const std::string most(kEchoTextLimit, 'm');
    ASSERT_TRUE(next.Request(kEchoText, reply, "", most));
    EXPECT_EQ(most, reply.body);
    ASSERT_TRUE(next.Request(50, reply, "", std::string(4u << 10, 'u')));
    EXPECT_EQ(-1, reply.hdr.result);
    EXPECT_EQ(0u, log_.Count("[AMCMDIPC] request read body failed"));
}

namespace {

// A request sent and answered on a thread of its own, on a connection of its own: a body that
// waits unread blocks its sender.
class Pending {
public:
    Pending(int32_t code, std::string body) : body_(std::move(body)) {
        connected_ = client_.Connect();
        thread_ = std::thread([this, code] { answered_ = connected_ && client_.Request(code, reply_, "", body_); });
    }
    ~Pending() { Join(); }
    bool Answered() {
        Join();
        return answered_;
    }
    const xeld_agent::Reply &reply() const { return reply_; }

private:
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string body_;
    xeld_agent::Client client_;
    bool connected_ = false;
    xeld_agent::Reply reply_;
    bool answered_ = false;
    std::thread thread_;
};

// Opens the gate on every way out of a test, so that the requests held at it end before they
// are joined.
struct OpenAtEnd {
    const char *gate;
    ~OpenAtEnd() { probe_gate_open(gate); }
};

// A body of n bytes that its command holds at the gate.
std::string HeldBody(const std::string &gate, size_t n) {
    std::string body = "hold:" + gate;
    body.resize(n, '\0');
    return body;
}

const size_t kHeld = 16u << 20;

// n bodies of 16 MiB, each held in its command at the gate (by default "full").
std::vector<std::unique_ptr<Pending>> HoldAtFull(int n, const char *gate = "full") {
    std::vector<std::unique_ptr<Pending>> full;
    for (int i = 0; i < n; i++) full.emplace_back(new Pending(kEchoBinary, HeldBody(gate, kHeld)));
    return full;
}

}  // namespace

// Past refusing a body the bodies' budget has no room for: three 16 MiB bodies held in their
// commands leave 16 MiB, and each row's request either enters its command beside them or waits
// for room, unread, until they end. A body cut short gives back the room it took, whether it was
// charged whole (up to 1 MiB) or as it came (larger); the synchronous scan's request is charged at
// 48 bytes a byte, so 400 KiB of it waits where 400 KiB of another code enters.
TEST_F(BridgeServerTest, TheBudgetChargesEachCodeItsCostAndTakesBackWhatAFailedReadHeld) {
    std::vector<std::unique_ptr<Pending>> full = HoldAtFull(3);
    const OpenAtEnd open_full{"full"};
    ASSERT_TRUE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", 3));
    const struct {
        const char *name;
        int32_t code;
        size_t size;
        size_t cut;   // bytes of the body sent before the connection closes; 0: all
        bool enters;  // beside the 48 MiB held
    } rows[] = {
        {"a large body cut short", kEchoBinary, kHeld, 2u << 20, false},
        {"a small body cut short", kEchoBinary, 1u << 20, 1000, false},
        {"400 KiB at a byte a byte", kEchoBinary, 400u << 10, 0, true},
        {"400 KiB of the synchronous scan", 5, 400u << 10, 0, false},
    };
    int entered = 3;
    size_t failed = 0;
    for (const auto &row : rows) {
        const std::string gate = std::string("row ") + row.name;
        if (row.cut) {
            xeld_agent::Client cut;
            Connect(cut);
            const std::string request =
                HeaderBytes(1, row.code, (uint32_t)row.size) + HeldBody(gate, row.size).substr(0, row.cut);
            ASSERT_TRUE(cut.SendRaw(request.data(), request.size())) << row.name;
            cut.Close();
            ASSERT_TRUE(WaitFor([&] { return log_.Count("[AMCMDIPC] request read body failed") > failed; }))
                << row.name;
            failed++;
            // Its room back: a body that fills what is left enters its command.
            Pending check(kEchoBinary, HeldBody(gate, kHeld));
            if (!probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", ++entered)) {
                ADD_FAILURE() << row.name << ": its room was not given back";
                probe_gate_open("full");   // the check gets room, and the test ends
            }
            probe_gate_open(gate.c_str());
            EXPECT_TRUE(check.Answered()) << row.name;
            continue;
        }
        Pending request(row.code, HeldBody(gate, row.size));
        if (row.enters) {
            EXPECT_TRUE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", ++entered)) << row.name;
            probe_gate_open(gate.c_str());
            EXPECT_TRUE(request.Answered()) << row.name;
            EXPECT_EQ(row.size, request.reply().body.size()) << row.name;
            continue;
        }
        // It waits for as long as the others hold their room, unread, and is not refused.
        EXPECT_FALSE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", entered + 1, 1000)) << row.name;
        probe_gate_open(gate.c_str());
        probe_gate_open("full");
        EXPECT_TRUE(request.Answered()) << row.name;
        EXPECT_EQ(0, request.reply().hdr.result) << row.name;
    }
    for (auto &pending : full) EXPECT_TRUE(pending->Answered());
    EXPECT_EQ(0u, log_.Count("over the budget"));
}

// A body that waits for room has its 3 s of silence and its deadline from the moment its read may
// start: its header comes, the budget is full for longer than both, and its body, sent once the
// room is there, is read and answered. Meanwhile the connection is kept waiting, never closed. A
// large body waits for its first slice of room with its read turn held, and its rate counts from
// the end of that wait too.
TEST_F(BridgeServerTest, ABodyWaitingForRoomHasItsDeadlineFromWhenItsReadMayStart) {
    const struct {
        const char *gate;
        int32_t code;
        size_t size;
    } rows[] = {
        {"full small", kEchoText, 1000},
        {"full large", kEchoBinary, 2u << 20},
    };
    int entered = 0;
    for (const auto &row : rows) {
        std::vector<std::unique_ptr<Pending>> full = HoldAtFull(4, row.gate);
        const OpenAtEnd open_full{row.gate};
        entered += 4;
        ASSERT_TRUE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", entered)) << row.gate;
        // A connection of its own: the fixture's may have been closed as idle meanwhile.
        xeld_agent::Client client;
        Connect(client);
        const std::string body(row.size, 'w');
        const std::string header = HeaderBytes(5, row.code, (uint32_t)body.size());
        ASSERT_TRUE(client.SendRaw(header.data(), header.size())) << row.gate;
        // Longer than the body's silence and its whole deadline (3 s and a bit).
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        EXPECT_FALSE(client.WaitClosed(0)) << row.gate;
        probe_gate_open(row.gate);
        for (auto &pending : full) EXPECT_TRUE(pending->Answered()) << row.gate;
        ASSERT_TRUE(client.SendRaw(body.data(), body.size())) << row.gate;
        xeld_agent::Reply reply;
        ASSERT_TRUE(client.Read(reply)) << row.gate;
        EXPECT_EQ(5u, reply.hdr.seq) << row.gate;
        EXPECT_TRUE(body == reply.body) << row.gate;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500)) << row.gate;
        EXPECT_EQ(0u, log_.Count("[AMCMDIPC] request read body failed")) << row.gate;
    }
}

// At the cap with every connection inside its command, or kept waiting by the daemon for room in
// the budget, nothing may be closed for a newcomer: it waits in the backlog, without the server
// spinning on the listening socket meanwhile, and is answered once a command ends.
TEST_F(BridgeServerTest, ANewcomerAtTheCapWaitsWhileEveryConnectionIsInItsCommand) {
    // 59 small bodies and 64 MiB less 64 KiB held in commands, then a body of 1 MiB that waits.
    ASSERT_TRUE(client_.Send(kEchoText, "", "hold:cap"));
    std::vector<std::unique_ptr<Pending>> full = HoldAtFull(3, "cap");
    full.emplace_back(new Pending(kEchoBinary, HeldBody("cap", kHeld - (64u << 10))));
    ASSERT_TRUE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", 5));
    std::vector<xeld_agent::Client> busy(58);
    for (xeld_agent::Client &client : busy) {
        Connect(client);
        ASSERT_TRUE(client.Send(kEchoText, "", "hold:cap"));
    }
    ASSERT_TRUE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", 63));
    xeld_agent::Client waiting;   // the cap's last
    Connect(waiting);
    const std::string body(1u << 20, 'w');
    const std::string header = HeaderBytes(7, kEchoBinary, (uint32_t)body.size());
    ASSERT_TRUE(waiting.SendRaw(header.data(), header.size()));
    // Its thread has then long been waiting for room; before, it would be closable as slow.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::atomic<bool> connected{false}, answered{false};
    std::thread late([&] {
        xeld_agent::Client newcomer;
        xeld_agent::Reply reply;
        if (!newcomer.Connect()) return;
        connected = true;
        if (newcomer.Request(kEchoText, reply, "", "late")) answered = reply.body == "late";
    });
    ASSERT_TRUE(WaitFor([&] { return connected.load(); }));
    struct rusage start, end;
    getrusage(RUSAGE_SELF, &start);
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &end);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(0u, log_.Count("to admit a new connection"));
    EXPECT_FALSE(waiting.WaitClosed(0));
    probe_gate_open("cap");
    late.join();
    EXPECT_TRUE(answered.load());
    for (auto &pending : full) EXPECT_TRUE(pending->Answered());
    ASSERT_TRUE(waiting.SendRaw(body.data(), body.size()));
    xeld_agent::Reply reply;
    ASSERT_TRUE(waiting.Read(reply));
    EXPECT_EQ(body, reply.body);
    auto seconds = [](const struct timeval &t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; };
    const double cpu =
        seconds(end.ru_utime) + seconds(end.ru_stime) - seconds(start.ru_utime) - seconds(start.ru_stime);
    printf("at the cap for %.2f s the process used %.2f s of processor time\n", wall, cpu);
    EXPECT_LT(cpu, wall / 2);
}

// At the cap a connection is not closable as idle for a newcomer until 100 ms after its last
// byte: the agent's next request follows its reply within that, and is answered, not closed
// unheard. Past that the newcomer is admitted in its place.
TEST_F(BridgeServerTest, AConnectionIsNotClosedForANewcomerWithin100MsOfItsLastByte) {
    std::vector<xeld_agent::Client> busy(62);   // with the fixture's connection and the agent's, the cap
    ASSERT_TRUE(client_.Send(kEchoText, "", "hold:quiet"));
    for (xeld_agent::Client &client : busy) {
        Connect(client);
        ASSERT_TRUE(client.Send(kEchoText, "", "hold:quiet"));
    }
    const OpenAtEnd open_quiet{"quiet"};
    ASSERT_TRUE(probe_wait(XELD_MODULE_ID_CMD_HANDLER, "enter", 63));
    xeld_agent::Client agent;
    Connect(agent);
    xeld_agent::Reply reply;
    const auto first_sent = std::chrono::steady_clock::now();  // the server's clock; its last byte comes after
    ASSERT_TRUE(agent.Request(kEchoText, reply, "", "first"));
    // A newcomer with its request ready is what has a connection closed for it.
    xeld_agent::Client newcomer;
    ASSERT_TRUE(newcomer.Connect());
    ASSERT_TRUE(newcomer.Send(kEchoText, "", "late"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A test thread held up past the quiet time has lost the case, not the server.
    if (std::chrono::steady_clock::now() - first_sent > std::chrono::milliseconds(90))
        GTEST_SKIP() << "the test thread was held up past 90 ms: the next request came too late to count";
    ASSERT_TRUE(agent.Request(kEchoText, reply, "", "next"));
    EXPECT_EQ("next", reply.body);
    ASSERT_TRUE(newcomer.Read(reply));
    EXPECT_EQ("late", reply.body);
    EXPECT_EQ(1u, log_.Count("to admit a new connection"));
}

TEST_F(BridgeServerTest, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const uid_t nobody = 65534;
    // The child connects as another user and reports: 0 closed unread, 10 no connection, other
    // values a reply or a failure.
    auto peer = []() -> int {
        pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(20);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, XELD_CMD_SOCKET_NAME);
            if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) _exit(errno == EACCES ? 10 : 21);
            const KvAmRqHdr hdr = xeld_agent::MakeHeader(1, kEchoText, "", 0);
            if (send(fd, &hdr, sizeof hdr, MSG_NOSIGNAL) != (ssize_t)sizeof hdr) _exit(0);   // already closed
            // Closed with the request unread: an end, or a reset for the unread bytes.
            char byte;
            const ssize_t r = recv(fd, &byte, 1, 0);
            _exit(r == 0 || (r < 0 && errno == ECONNRESET) ? 0 : 22);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    };
    // The working directory is open to the other user; as the server made it, the socket is not.
    ASSERT_EQ(0, chmod(".", 0711));
    EXPECT_EQ(10, peer());
    // Opened up by hand, the peer check still refuses the connection.
    ASSERT_EQ(0, chmod(XELD_CMD_SOCKET_NAME, 0666));
    EXPECT_EQ(0, peer());
    EXPECT_TRUE(WaitFor([&] { return LogCount(3, "[AMCMDIPC] Refused connection fd=") == 1; }));
    EXPECT_EQ(1u, log_.Count("from uid=65534 pid="));
    // Our own user is served all along.
    xeld_agent::Client own;
    Connect(own);
    xeld_agent::Reply reply;
    ASSERT_TRUE(own.Request(kEchoText, reply, "", "mine"));
    EXPECT_EQ("mine", reply.body);
}
