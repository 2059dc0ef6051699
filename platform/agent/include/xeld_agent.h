// Stand-in for the outside agent process: a client of the bridge's command socket and a listener
// on its event channels. Headers are the bridge's own (xeld_cmd_handler.h), in host byte order.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "xeld_cmd_handler.h"

namespace xeld_agent {

struct Reply {
    KvAmRspHdr hdr;
    std::string body;   // read only after result 0
};

// Requests on one connection, answered in order. Not for use from several threads at once.
class Client {
public:
    Client() = default;
    ~Client() { Close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // false with errno kept when the socket cannot be reached.
    bool Connect(const std::string &path = XELD_CMD_SOCKET_NAME);
    void Close();
    int fd() const { return fd_; }

    // One request: version 1, the next sequence number (returned in *seq), the VM id (at most 47
    // characters; empty marks the request global) and the body.
    bool Send(int32_t code, const std::string &vm_id = "", const std::string &body = "", uint32_t *seq = nullptr);
    // Any bytes, as they are.
    bool SendRaw(const void *data, size_t n);
    // The next reply: its header, then a body of its length only after result 0. false when the
    // connection ended or failed first.
    bool Read(Reply &reply);
    bool Request(int32_t code, Reply &reply, const std::string &vm_id = "", const std::string &body = "");
    // Waits until the daemon closes the connection: true when it did within timeout_ms without
    // sending anything more.
    bool WaitClosed(int timeout_ms);

private:
    int fd_ = -1;
    uint32_t next_seq_ = 1;
};

// A request header as the client sends it.
KvAmRqHdr MakeHeader(uint32_t seq, int32_t code, const std::string &vm_id, uint32_t data_len);

struct Event {
    std::string channel;   // "am" or "ac"
    unsigned connection = 0;   // which accepted connection carried it: 1 for the first, on both channels
    KvAmRqHdr hdr;
    std::string body;
};
typedef std::function<void(const Event &)> EventCallback;

// Listens on "event_socket_am" and "event_socket_ac" in a folder on a thread of its own, accepts
// each new connection of the bridge (it reconnects after a failed write), and hands every event
// to the callback on that thread.
class Listener {
public:
    Listener() = default;
    ~Listener() { Stop(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Replaces socket files of those names; false with errno kept when one cannot be bound.
    bool Start(const std::string &folder, EventCallback callback);
    // Closes every connection and both sockets and removes the socket files.
    void Stop();
    // When on, each connection is closed right after its first event, before the callback sees
    // that event, as by an agent that restarts: the bridge's next write on it fails.
    void CloseAfterEachEvent(bool on) { close_each_ = on; }

private:
    void Run();

    std::string folder_;
    EventCallback callback_;
    int listen_fds_[2] = {-1, -1};   // am, ac
    int wake_[2] = {-1, -1};         // a pipe that ends Run
    std::thread thread_;
    std::atomic<bool> close_each_{false};
};

}  // namespace xeld_agent
