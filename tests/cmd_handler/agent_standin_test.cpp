// The agent stand-in's event listener, driven by a writer that behaves like the bridge's event
// channels: header and body back to back, a new connection after the old one broke.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "xeld_agent.h"
#include "xeld_test_util.h"

namespace {

// Records a failed connect as a test failure but still returns the descriptor, which the caller
// has to close. snprintf cuts a path longer than sun_path and keeps it NUL-terminated.
int ConnectTo(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, connect(fd, (struct sockaddr *)&addr, sizeof addr)) << path << ": " << strerror(errno);
    return fd;
}

// Joins header and body in one buffer so that a single send hands both over. MSG_NOSIGNAL turns a
// broken peer into a failed send instead of a SIGPIPE that ends the test process. The ASSERT
// leaves this helper, not the calling test.
void WriteEvent(int fd, uint32_t seq, int32_t code, const std::string &vm, const std::string &body) {
    const KvAmRqHdr hdr = xeld_agent::MakeHeader(seq, code, vm, (uint32_t)body.size());
    const std::string bytes = std::string((const char *)&hdr, sizeof hdr) + body;
    ASSERT_EQ((ssize_t)bytes.size(), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

}  // namespace

TEST(AgentListener, TakesEventsOnBothChannelsAndAcceptsAgainAfterAReconnect) {
    xeld_test::TempDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<xeld_agent::Event> events;
    xeld_agent::Listener listener;
    ASSERT_TRUE(listener.Start(dir.path(), [&](const xeld_agent::Event &event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }));
    // The predicate is checked under the mutex before any sleep, so an event that came before the
    // call counts too. False means ten seconds passed with fewer than n events.
    auto wait_for = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    };

    int am = ConnectTo(dir / "event_socket_am");
    WriteEvent(am, 0, 1, "", "system text");
    // Waiting before the next write fixes the order in the vector, which the checks below read by
    // index across both channels.
    ASSERT_TRUE(wait_for(1));
    close(am);   // as after a failed write: the next event comes on a new connection
    am = ConnectTo(dir / "event_socket_am");
    WriteEvent(am, 1, 4, "vm-7", "");
    ASSERT_TRUE(wait_for(2));
    const int ac = ConnectTo(dir / "event_socket_ac");
    // The length is given because the body starts with a NUL, where a plain C string would end.
    WriteEvent(ac, 2, 7, "vm-7", std::string("\0\1\2", 3));
    ASSERT_TRUE(wait_for(3));
    close(am);
    close(ac);
    listener.Stop();
    EXPECT_FALSE(xeld_test::FileExists(dir / "event_socket_am"));

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("am", events[0].channel);
    EXPECT_EQ(KVAM_RQ_FLAG_IS_GLOBAL, events[0].hdr.flags);
    EXPECT_EQ("system text", events[0].body);
    EXPECT_EQ("am", events[1].channel);
    EXPECT_EQ(4, events[1].hdr.code);
    EXPECT_STREQ("vm-7", events[1].hdr.vm_id);
    EXPECT_EQ("", events[1].body);
    EXPECT_EQ("ac", events[2].channel);
    EXPECT_EQ(2u, events[2].hdr.seq);
    EXPECT_EQ(std::string("\0\1\2", 3), events[2].body);
}
