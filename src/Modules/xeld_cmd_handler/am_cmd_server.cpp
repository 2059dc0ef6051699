// Command socket server: "am_cmd_socket" in the working directory, one joinable thread per agent
// connection, at most 64 at once. The loop joins the threads that have ended at every turn; once
// the stop flag ends it, it shuts down the live connections and joins the rest, so that no thread
// is left to return into the module's code after the unload.
#include "am_cmd_server.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <wx/mstream.h>

#include "am_commands.h"
#include "cmd_handler_globals.h"
#include "xeld_log.h"
#include "xeld_time.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kBacklog = 5;
const int kWaitMs = 500;                // bounds the reaction to the stop flag
const time_t kReceiveTimeoutS = 3;
const uint32_t kBodyPiece = 4096;
// The largest body a request may announce. The biggest real ones, configuration pushes and the
// rule sets and baselines handed on to other modules, stay far below it; the cap keeps a bad
// header from having up to 4 GiB allocated before a byte of the body has come.
const uint32_t kMaxBodyLen = 256u << 20;
// Configuration pushes (codes 1 and 2) are kilobytes; parsing one costs several times its size,
// so theirs is capped far lower, also before anything is allocated.
const uint32_t kMaxConfigBodyLen = 32u << 20;
// Past one thread per accept: a runaway agent's connections wait in connect or in the backlog
// instead of each costing the worker a thread.
const size_t kMaxConnectionThreads = 64;
// Past a connection living while reads come less than 3 s apart: a request as a whole has a
// deadline, so that a peer trickling bytes cannot hold its thread until the watchdog asks for a
// restart. The header is due 3 s after its first byte, the body 3 s plus 1 s per MiB after the
// header.
const Clock::duration kHeaderDeadline = std::chrono::seconds(3);
const Clock::duration kBodyDeadlineBase = std::chrono::seconds(3);

uint32_t BodyLimit(int32_t code) { return code == 1 || code == 2 ? kMaxConfigBodyLen : kMaxBodyLen; }

Clock::duration BodyDeadline(uint32_t len) {
    return kBodyDeadlineBase + std::chrono::nanoseconds((uint64_t)len * 1000000000u >> 20);
}

void *processRequest(void *cell);

// The connection thread is joinable, and registered under the registry's lock before it can look
// for itself there.
bool StartConnectionThread(int fd, int *cell) {
    std::lock_guard<std::mutex> lock(cmdConnections.lock);
    pthread_t handle;
    const int error = pthread_create(&handle, nullptr, processRequest, cell);
    if (error != 0) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Can not create the thread for fd=%d: %s(%d)", fd, strerror(error), error);
        return false;
    }
    cmdConnections.threads.push_back({handle, fd, false});
    return true;
}

// The descriptor is closed under the registry's lock, so a stop never shuts down a number that
// has been reused meanwhile. The loop is woken to take the next connection.
void FinishConnectionThread(int fd) {
    std::lock_guard<std::mutex> lock(cmdConnections.lock);
    close(fd);
    const pthread_t self = pthread_self();
    for (CmdConnections::Thread &thread : cmdConnections.threads)
        if (pthread_equal(thread.handle, self)) {
            thread.fd = -1;
            thread.finished = true;
        }
    if (cmdConnections.wake_fd >= 0) eventfd_write(cmdConnections.wake_fd, 1);
}

size_t LiveConnectionThreads() {
    std::lock_guard<std::mutex> lock(cmdConnections.lock);
    return (size_t)std::count_if(cmdConnections.threads.begin(), cmdConnections.threads.end(),
                                 [](const CmdConnections::Thread &thread) { return !thread.finished; });
}

void JoinFinishedThreads() {
    std::vector<pthread_t> finished;
    {
        std::lock_guard<std::mutex> lock(cmdConnections.lock);
        std::vector<CmdConnections::Thread> &threads = cmdConnections.threads;
        for (auto it = threads.begin(); it != threads.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            finished.push_back(it->handle);
            it = threads.erase(it);
        }
    }
    for (pthread_t handle : finished) pthread_join(handle, nullptr);
}

// Only the read side is shut: a thread waiting for a request sees an orderly close at once, and one
// inside a command finishes it, however long that takes, and still writes its reply, so that the
// agent's own stop request (whose thread sets the flag that ends the loop) is answered.
void StopConnectionThreads() {
    std::vector<CmdConnections::Thread> threads;
    {
        std::lock_guard<std::mutex> lock(cmdConnections.lock);
        for (const CmdConnections::Thread &thread : cmdConnections.threads)
            if (thread.fd >= 0) shutdown(thread.fd, SHUT_RD);
        threads.swap(cmdConnections.threads);
    }
    for (const CmdConnections::Thread &thread : threads) pthread_join(thread.handle, nullptr);
}

// How a read ended.
enum class Got { kAll, kClosed, kFailed, kLate };

// Reads the rest of n bytes (*got of them are there) in pieces of at most piece bytes, each
// waited for with poll until the deadline. *got counts what came.
Got ReadBy(int fd, char *buffer, size_t n, size_t piece, Clock::time_point deadline, size_t *got) {
    while (*got < n) {
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Got::kLate;
        struct pollfd wait = {fd, POLLIN, 0};
        const int ready = poll(&wait, 1, (int)std::min<long long>(left, INT_MAX));
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const ssize_t r = recv(fd, buffer + *got, std::min(n - *got, piece), MSG_DONTWAIT);
        if (r > 0) {
            *got += (size_t)r;
        } else if (r == 0) {
            return Got::kClosed;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return Got::kFailed;
        }
    }
    return Got::kAll;
}

// The header: its first byte waited for under the receive time-out (the pause between requests),
// the rest within the header's deadline.
Got ReadHeader(int fd, KvAmRqHdr &hdr) {
    char *const bytes = (char *)&hdr;
    ssize_t r;
    while ((r = recv(fd, bytes, sizeof hdr, 0)) < 0 && errno == EINTR) {
    }
    if (r == 0) return Got::kClosed;
    if (r < 0) return Got::kFailed;
    size_t got = (size_t)r;
    const Got rest = ReadBy(fd, bytes, sizeof hdr, sizeof hdr, Clock::now() + kHeaderDeadline, &got);
    if (rest == Got::kLate)
        XELD_LOG(LOG_ERR,
                 "[AMCMDIPC] Closing fd=%d: request header not complete %lld s after its first byte (%zu of %zu "
                 "bytes)",
                 fd, (long long)std::chrono::duration_cast<std::chrono::seconds>(kHeaderDeadline).count(), got,
                 sizeof hdr);
    return rest;
}

// The body in pieces of at most 4096 bytes into one buffer of data_len bytes, within the body's
// deadline; NULL when it did not all arrive in time (or there is no memory for it).
void *ReadBody(int fd, const KvAmRqHdr &hdr) {
    char *body = (char *)malloc(hdr.data_len);
    if (!body) return nullptr;
    const Clock::duration allowed = BodyDeadline(hdr.data_len);
    size_t got = 0;
    const Got read = ReadBy(fd, body, hdr.data_len, kBodyPiece, Clock::now() + allowed, &got);
    if (read == Got::kAll) return body;
    if (read == Got::kLate)
        XELD_LOG(LOG_ERR,
                 "[AMCMDIPC] Closing fd=%d: request seq=%u code=%d: body not complete %lld ms after its header (%zu "
                 "of %u bytes)",
                 fd, hdr.seq, hdr.code,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(allowed).count(), got, hdr.data_len);
    free(body);
    return nullptr;
}

// Writes with one call; SIGPIPE is not raised, whatever the process does with it.
bool WriteOnce(int fd, const void *data, size_t n) { return send(fd, data, n, MSG_NOSIGNAL) == (ssize_t)n; }

// How serving one request ended: the next may follow, or the connection ends and why.
enum class Served { kNext, kClosed, kReadFailed, kBodyFailed, kBodyTooLong };

Served ServeOne(int fd, cmd_thread_info &info) {
    KvAmRqHdr hdr;
    const Got header = ReadHeader(fd, hdr);
    if (header == Got::kClosed) return Served::kClosed;
    if (header != Got::kAll) return Served::kReadFailed;
    hdr.vm_id[sizeof hdr.vm_id - 1] = '\0';
    info.code.store(hdr.code, std::memory_order_relaxed);

    const uint32_t limit = BodyLimit(hdr.code);
    if (hdr.data_len > limit) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Refused request seq=%u code=%d: body of %u bytes is over the limit of %u",
                 hdr.seq, hdr.code, hdr.data_len, limit);
        return Served::kBodyTooLong;
    }
    void *body = nullptr;
    if (hdr.data_len != 0 && !(body = ReadBody(fd, hdr))) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] request read body failed");
        return Served::kBodyFailed;
    }

    wxMemoryOutputStream text;
    void *reply = nullptr;
    uint32_t reply_len = 0;
    const int32_t result = cmd_handler_do_rq(&hdr, body, hdr.data_len, text, &reply, &reply_len);
    free(body);

    // The length field never announces a buffer that is not there: the client would wait for it.
    const size_t text_len = (size_t)text.GetLength();
    KvAmRspHdr rsp;
    rsp.seq = hdr.seq;
    rsp.result = result;
    rsp.data_len = text_len > 0 ? (uint32_t)text_len : (reply ? reply_len : 0);
    if (!WriteOnce(fd, &rsp, sizeof rsp)) XELD_LOG(LOG_ERR, "[AMCMDIPC] write rsp len failed");
    if (result == 0) {
        if (text_len > 0) {
            if (!WriteOnce(fd, text.GetOutputStreamBuffer()->GetBufferStart(), text_len))
                XELD_LOG(LOG_ERR, "[AMCMDIPC] write rsp body failed with utf8");
        } else if (reply_len >= 1 && reply) {
            if (!WriteOnce(fd, reply, reply_len)) XELD_LOG(LOG_ERR, "[AMCMDIPC] write rsp body failed with binary data");
        }
    }
    free(reply);
    return Served::kNext;
}

void *processRequest(void *arg) {
    int *cell = (int *)arg;
    const int fd = *cell;
    cmd_thread_info info;
    info.created = XELDTimeGetTimeStampNS();
    info.thread_id = (uint64_t)gettid();
    snprintf(info.name, sizeof info.name, "CMDFD_%.05d", fd);
    const uint32_t key = (uint32_t)info.thread_id;
    {
        ScopeLock lock(&procCmdThreadMutex);
        activeCmdThreadMap[key] = &info;
    }
    free(cell);

    Served served;
    while ((served = ServeOne(fd, info)) == Served::kNext) {
    }
    if (served == Served::kReadFailed) XELD_LOG(LOG_ERR, "[AMCMDIPC] agent/log disconnect");

    {
        ScopeLock lock(&procCmdThreadMutex);
        activeCmdThreadMap.erase(key);
    }
    FinishConnectionThread(fd);
    return nullptr;
}

// Only the daemon's own user and root may drive it: the socket stops the daemon, replaces its
// configuration and deletes quarantined files. The mode keeps others from connecting, the peer
// check refuses whoever got through anyway.
bool PeerAllowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Refused connection fd=%d: no peer credentials, %s(%d)", fd, strerror(errno),
                 errno);
        return false;
    }
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    XELD_LOG(LOG_ERR, "[AMCMDIPC] Refused connection fd=%d from uid=%u pid=%d", fd, (unsigned)cred.uid, (int)cred.pid);
    return false;
}

void AcceptConnection(int listen_fd) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Invalid fd=%d from accept(), %s(%d)", fd, strerror(error), error);
        return;
    }
    if (!PeerAllowed(fd)) {
        close(fd);
        return;
    }
    struct timeval timeout = {kReceiveTimeoutS, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        const int error = errno;
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Set socket option (SO_RCVTIMEO) for fd=%d failed: %s(%d)", fd,
                 strerror(error), error);
    }
    // A reply that an agent stops reading fails after the same time instead of holding the thread,
    // and with it the module's stop, for good.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        const int error = errno;
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Set socket option (SO_SNDTIMEO) for fd=%d failed: %s(%d)", fd,
                 strerror(error), error);
    }
    int *cell = (int *)malloc(sizeof *cell);
    if (!cell) {
        close(fd);
        return;
    }
    *cell = fd;
    if (!StartConnectionThread(fd, cell)) {
        close(fd);
        free(cell);
    }
}

// Bind with the whole address structure, mode 0600 before anyone can connect, then listen.
bool BindAndListen(int fd) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, XELD_CMD_SOCKET_NAME, sizeof XELD_CMD_SOCKET_NAME);
    unlink(XELD_CMD_SOCKET_NAME);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Error on socket bind: ");
        return false;
    }
    if (chmod(XELD_CMD_SOCKET_NAME, 0600) != 0) {
        const int error = errno;
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Error on socket chmod: %s(%d)", strerror(error), error);
        return false;
    }
    if (listen(fd, kBacklog) != 0) {
        const int error = errno;
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Error on socket listen: %s(%d)", strerror(error), error);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {
cmd_handler_do_rq_func cmd_handler_do_rq = do_rq;
}

void am_cmd_handler() {
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        // Nothing to wait on: the module runs on without a command server.
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Error on socket creation: ");
        return;
    }
    // A socket that is not listening polls ready on Linux: without one the loop only sleeps its
    // turns until the stop flag.
    const bool listening = BindAndListen(listen_fd);
    // Wakes the loop when a connection thread ends; without it the loop sees the end at its next
    // turn.
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(cmdConnections.lock);
        cmdConnections.wake_fd = wake_fd;
    }
    bool full = false;
    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    while (am_cmd_handler_stop.load() == 0) {
        JoinFinishedThreads();
        if (!listening) {
            poll(nullptr, 0, kWaitMs);
            continue;
        }
        // At the cap the listening socket is left alone (it stays readable: polling it would
        // spin) until a thread ends.
        const bool was_full = full;
        full = LiveConnectionThreads() >= kMaxConnectionThreads;
        if (full && !was_full)
            XELD_LOG(LOG_WARNING, "[AMCMDIPC] %zu connections are being served: new ones wait until one ends",
                     kMaxConnectionThreads);
        struct pollfd waits[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        const int ready = poll(waits, full ? 1 : 2, kWaitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        eventfd_t ended;
        if (waits[0].revents & POLLIN) eventfd_read(wake_fd, &ended);
        if (!full && (waits[1].revents & POLLIN)) AcceptConnection(listen_fd);
    }
    close(listen_fd);
    StopConnectionThreads();
    {
        std::lock_guard<std::mutex> lock(cmdConnections.lock);
        cmdConnections.wake_fd = -1;
    }
    if (wake_fd >= 0) close(wake_fd);
}

void printRQ(const KvAmRqHdr *hdr) {
    XELD_LOG(LOG_ERR, "[AMCMDIPC] --------------------version=%d", (int)hdr->version);
    XELD_LOG(LOG_ERR, "[AMCMDIPC] --------------------seq=%d", (int)hdr->seq);
    XELD_LOG(LOG_ERR, "[AMCMDIPC] --------------------code=%d", hdr->code);
    XELD_LOG(LOG_ERR, "[AMCMDIPC] --------------------data_len=%d", (int)hdr->data_len);
    XELD_LOG(LOG_ERR, "[AMCMDIPC] --------------------is_global=%d", (hdr->flags & KVAM_RQ_FLAG_IS_GLOBAL) ? 1 : 0);
    std::string id;
    for (size_t i = 0; i < sizeof hdr->vm_id - 1 && hdr->vm_id[i]; i++) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", (unsigned char)hdr->vm_id[i]);
        id += hex;
    }
    XELD_LOG(LOG_ERR, "[AMCMDIPC] --------------------vm_id=%s", id.c_str());
}
