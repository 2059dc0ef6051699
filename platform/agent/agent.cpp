// Stand-in agent: command-socket client and event-channel listener. A reply body is read only
// after result 0, since the bridge sends none otherwise whatever the length field says.
#include "xeld_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace xeld_agent {

namespace {

// The index is shared: channel i listens on listen_fds_[i], its socket name ends in kChannels[i],
// and a connection remembers i to name its events.
const char *const kChannels[2] = {"am", "ac"};

// Fails with errno set, like a system call, so callers can return at once. The comparison is >= to
// leave room for the terminator: with a sun_path of 108 bytes, 107 characters fit and 108 do not.
bool Address(const std::string &path, struct sockaddr_un &addr) {
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// send may take just part of the data, so the loop goes on from where it stopped. With n of 0 it
// succeeds without a call.
bool WriteAll(int fd, const void *data, size_t n) {
    const char *p = (const char *)data;
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
        // default ends the process; this way it is an ordinary error.
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// true when all n bytes came; false at an end or an error first.
bool ReadAll(int fd, void *data, size_t n) {
    char *p = (char *)data;
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

}  // namespace

KvAmRqHdr MakeHeader(uint32_t seq, int32_t code, const std::string &vm_id, uint32_t data_len) {
    KvAmRqHdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.version = 1;
    hdr.seq = seq;
    hdr.code = code;
    // The last byte stays zero from the memset, so the id is terminated even when a longer one is
    // cut here.
    strncpy(hdr.vm_id, vm_id.c_str(), sizeof hdr.vm_id - 1);
    hdr.data_len = data_len;
    hdr.flags = vm_id.empty() ? KVAM_RQ_FLAG_IS_GLOBAL : 0;
    return hdr;
}

// Replaces an open connection. Sequence numbers are not reset, so they run on across reconnects.
bool Client::Connect(const std::string &path) {
    Close();
    struct sockaddr_un addr;
    if (!Address(path, addr)) return false;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (connect(fd_, (struct sockaddr *)&addr, sizeof addr) != 0) {
        // close may change errno, and the caller should see why connect failed.
        const int error = errno;
        Close();
        errno = error;
        return false;
    }
    return true;
}

void Client::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// The number is used up and handed out before the write, so *seq is set even when sending fails.
bool Client::Send(int32_t code, const std::string &vm_id, const std::string &body, uint32_t *seq) {
    const uint32_t this_seq = next_seq_++;
    if (seq) *seq = this_seq;
    const KvAmRqHdr hdr = MakeHeader(this_seq, code, vm_id, (uint32_t)body.size());
    // One buffer, so that a small request leaves in one write as a real agent's would.
    std::string bytes((const char *)&hdr, sizeof hdr);
    bytes += body;
    return SendRaw(bytes.data(), bytes.size());
}

bool Client::SendRaw(const void *data, size_t n) { return fd_ >= 0 && WriteAll(fd_, data, n); }

// True means a reply was read, not that the request succeeded: the caller has to check hdr.result.
// After false, the header or body may be partly filled.
bool Client::Read(Reply &reply) {
    reply.body.clear();
    if (fd_ < 0 || !ReadAll(fd_, &reply.hdr, sizeof reply.hdr)) return false;
    if (reply.hdr.result != 0 || reply.hdr.data_len == 0) return true;
    reply.body.resize(reply.hdr.data_len);
    return ReadAll(fd_, &reply.body[0], reply.body.size());
}

// Takes the next reply on the stream without comparing sequence numbers, so replies to earlier
// Send calls must have been read first.
bool Client::Request(int32_t code, Reply &reply, const std::string &vm_id, const std::string &body) {
    return Send(code, vm_id, body) && Read(reply);
}

// An end of stream also makes the socket readable, so recv has to tell it from data. If data is
// waiting, the result is false and one byte of it is gone, which leaves a later Read out of step.
bool Client::WaitClosed(int timeout_ms) {
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char byte;
    ssize_t r;
    while ((r = recv(fd_, &byte, 1, 0)) < 0 && errno == EINTR) {
    }
    // A close with bytes of ours still unread on the daemon's side arrives as a reset: closed too.
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

bool Listener::Start(const std::string &folder, EventCallback callback) {
    // Must come before folder_ changes, because Stop builds the paths it unlinks from the old
    // folder.
    Stop();
    folder_ = folder;
    callback_ = std::move(callback);
    for (int i = 0; i < 2; i++) {
        const std::string path = folder_ + "/" + XELD_EVENT_SOCKET_PREFIX + kChannels[i];
        struct sockaddr_un addr;
        // Both names have the same length, so a path that is too long fails in the first round,
        // before a socket is open.
        if (!Address(path, addr)) return false;
        // A socket file left from an earlier run would make bind fail.
        unlink(path.c_str());
        listen_fds_[i] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fds_[i] < 0 || bind(listen_fds_[i], (struct sockaddr *)&addr, sizeof addr) != 0 ||
            listen(listen_fds_[i], 5) != 0) {
            const int error = errno;
            Stop();
            errno = error;
            return false;
        }
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        const int error = errno;
        Stop();
        errno = error;
        return false;
    }
    // Started last: Run uses the descriptors and the callback without a lock, so they must be set
    // before it and stay unchanged until Stop has joined it.
    thread_ = std::thread(&Listener::Run, this);
    return true;
}

// Wakes and joins the thread before closing anything, so that Run never polls a closed or reused
// descriptor. It must not be called from the callback, where the thread would join itself.
// Repeated calls and half-finished starts are fine, as unset descriptors are -1.
void Listener::Stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        ssize_t ignored = write(wake_[1], &byte, 1);
        (void)ignored;
        thread_.join();
    }
    for (int i = 0; i < 2; i++) {
        if (listen_fds_[i] >= 0) {
            close(listen_fds_[i]);
            unlink((folder_ + "/" + XELD_EVENT_SOCKET_PREFIX + kChannels[i]).c_str());
        }
        listen_fds_[i] = -1;
    }
    for (int &fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// One poll over the wake pipe, both listening sockets and every connection; an event is read
// whole once its first byte is there (the bridge writes header and body back to back).
void Listener::Run() {
    struct Connection {
        int fd;
        int channel;
        unsigned number;
    };
    std::vector<Connection> connections;
    unsigned accepted = 0;
    for (;;) {
        // Rebuilt each round with fixed places: 0 is the wake pipe, 1 and 2 the listeners, and
        // connections start at 3.
        std::vector<struct pollfd> waits = {{wake_[0], POLLIN, 0}, {listen_fds_[0], POLLIN, 0},
                                            {listen_fds_[1], POLLIN, 0}};
        for (const Connection &c : connections) waits.push_back({c.fd, POLLIN, 0});
        if (poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[0].revents) break;
        for (int i = 0; i < 2; i++) {
            if (!waits[1 + i].revents) continue;
            const int fd = accept4(listen_fds_[i], nullptr, nullptr, SOCK_CLOEXEC);
            // The new connection is not in waits yet, so it is first polled in the next round.
            if (fd >= 0) connections.push_back({fd, i, ++accepted});
        }
        for (size_t w = 3; w < waits.size(); w++) {
            if (!waits[w].revents) continue;
            const int fd = waits[w].fd;
            Event event;
            bool whole = ReadAll(fd, &event.hdr, sizeof event.hdr);
            if (whole && event.hdr.data_len > 0) {
                event.body.resize(event.hdr.data_len);
                whole = ReadAll(fd, &event.body[0], event.body.size());
            }
            // Searched by descriptor because an erase shifts the rest: once connections[0] is
            // gone, waits[4] belongs to connections[0], not [1].
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if (it->fd != fd) continue;
                event.channel = kChannels[it->channel];
                event.connection = it->number;
                if (!whole || close_each_.load()) {
                    close(fd);
                    connections.erase(it);
                }
                break;
            }
            // Runs on this thread, after the connection may already have been closed; a broken
            // event is dropped.
            if (whole && callback_) callback_(event);
        }
    }
    for (const Connection &c : connections) close(c.fd);
}

}  // namespace xeld_agent
