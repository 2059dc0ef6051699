// Command socket server: "am_cmd_socket" in the working directory, one joinable thread per agent
// connection, at most 64 at once. The loop joins the threads that have ended at every turn; once
// the stop flag ends it, it shuts down the live connections and joins the rest, so that no thread
// is left to return into the module's code after the unload. Every body is within its code's
// limit, checked before allocation, and all bodies held at once within one budget, for which a
// body waits its turn rather than being refused.
#include "am_cmd_server.h"

#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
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
// Past one thread per accept: a runaway agent's connections wait in connect or in the backlog
// instead of each costing the worker a thread.
const size_t kMaxConnectionThreads = 64;
// Past a connection living while reads come less than 3 s apart: a request as a whole has a
// deadline, so that a peer trickling bytes cannot hold its thread until the watchdog asks for a
// restart. The header is due 3 s after its first byte; a body up to 1 MiB 3 s plus 1 s per MiB
// after its read may start (once its room in the budget is there); a larger body, which holds the
// one large-body read turn, is cut once it has had less than 1 MiB per second past its first 3 s
// (at its end, the same deadline). A body that gets no byte for 3 s ends then, so that a header
// announcing a large body and then silence holds its thread 3 s, not 3 s per MiB. The time a body
// waits for the daemon (for room) counts toward none of these.
const Clock::duration kHeaderDeadline = std::chrono::seconds(3);
const Clock::duration kBodyDeadlineBase = std::chrono::seconds(3);
const Clock::duration kBodySilence = std::chrono::seconds(3);
const uint64_t kLargeBodyRate = 1u << 20;   // bytes per second
// A large body takes its room this much at a time, before its bytes are read.
const uint64_t kChargeSlice = 1u << 20;
// At the thread cap a connection idle between requests, or silent this long inside one, is closed
// for a newcomer, as a web server reuses idle keep-alive connections: a runaway agent's idle or
// stalled connections cannot keep the agent's next request waiting. None is closable before 100 ms
// have passed since its thread was given it and since its last byte (the agent's next request
// follows its reply within that); one inside its command, or that the daemon keeps waiting, never
// is. At the cap a request read more slowly than 1 MiB/s over its first 100 ms or more counts as
// silent: the agent writes a request at once, so only a trickle reads that slowly.
const Clock::duration kSilentForNewcomer = std::chrono::milliseconds(500);
const Clock::duration kQuietForNewcomer = std::chrono::milliseconds(100);
const uint64_t kSlowAtCap = 1u << 20;   // bytes per second
// Freed memory is given back after a request with a body of this size or more: a push's parse
// costs ten times its body and more.
const uint32_t kTrimAfter = 64u << 10;
// Looks at the listening socket again at most this often while nothing can be closed for it.
const Clock::duration kRetryFloor = std::chrono::milliseconds(20);
// How long the stop waits for the connection threads before it says it waits on.
const int kStopJoinBoundS = 3;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void SetPhase(CmdConnectionState &state, int32_t phase) {
    state.since.store(NowNs(), std::memory_order_relaxed);
    state.phase.store(phase, std::memory_order_relaxed);
}

Clock::duration BodyDeadline(uint32_t len) {
    return kBodyDeadlineBase + std::chrono::nanoseconds((uint64_t)len * 1000000000u >> 20);
}

Clock::time_point TimeOf(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// A read of the connection's begins: its rate at the cap counts from here.
void StartRead(CmdConnectionState &state, uint64_t bytes) {
    state.read_start.store(NowNs(), std::memory_order_relaxed);
    state.read_bytes.store(bytes, std::memory_order_relaxed);
    SetPhase(state, CmdConnectionState::kReading);
}

}  // namespace

Taken Allowance::Take(uint64_t amount, CmdConnectionState *state) {
    std::unique_lock<std::mutex> hold(lock_);
    if (waiting_.empty() && amount <= capacity_ - held_) {
        held_ += amount;
        return Taken::kAtOnce;
    }
    if (state) SetPhase(*state, CmdConnectionState::kWaiting);
    const uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    // The stop flag has no wake-up of its own: WakeAll, and a look every 100 ms.
    while (waiting_.front() != ticket || amount > capacity_ - held_) {
        if (am_cmd_handler_stop.load() != 0) {
            waiting_.remove(ticket);
            changed_.notify_all();
            return Taken::kStopped;
        }
        changed_.wait_for(hold, std::chrono::milliseconds(100));
    }
    waiting_.pop_front();
    held_ += amount;
    changed_.notify_all();
    return Taken::kAfterWait;
}

void Allowance::Give(uint64_t amount) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ -= amount;
    changed_.notify_all();
}

bool Allowance::AnyWaiting() {
    std::lock_guard<std::mutex> hold(lock_);
    return !waiting_.empty();
}

void Allowance::WakeAll() {
    std::lock_guard<std::mutex> hold(lock_);
    changed_.notify_all();
}

namespace {

Allowance bodyBudget(kBodyBudget);
// One large body read at a time: read at once, many would fill the budget half-read and none
// could finish.
Allowance largeBodyTurn(1);

// A body's room in the budget, given back on every way out of its request.
struct Charge {
    uint64_t cost = 0;
    ~Charge() {
        if (cost) bodyBudget.Give(cost);
    }
};

void *processRequest(void *cell);

// The connection thread is joinable, and registered under the registry's lock before it can look
// for itself there.
bool StartConnectionThread(int fd, int *cell) {
    CmdConnectionState *state = new CmdConnectionState;
    SetPhase(*state, CmdConnectionState::kIdle);
    state->given.store(NowNs(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(cmdConnections.lock);
    pthread_t handle;
    const int error = pthread_create(&handle, nullptr, processRequest, cell);
    if (error != 0) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Can not create the thread for fd=%d: %s(%d)", fd, strerror(error), error);
        delete state;
        return false;
    }
    cmdConnections.threads.push_back({handle, fd, false, state, false});
    return true;
}

// The thread's own state, found under the lock StartConnectionThread holds until it is listed.
CmdConnectionState *OwnState() {
    std::lock_guard<std::mutex> lock(cmdConnections.lock);
    const pthread_t self = pthread_self();
    for (CmdConnections::Thread &thread : cmdConnections.threads)
        if (pthread_equal(thread.handle, self)) return thread.state;
    return nullptr;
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
    std::vector<CmdConnections::Thread> finished;
    {
        std::lock_guard<std::mutex> lock(cmdConnections.lock);
        std::vector<CmdConnections::Thread> &threads = cmdConnections.threads;
        for (auto it = threads.begin(); it != threads.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            finished.push_back(*it);
            it = threads.erase(it);
        }
    }
    for (const CmdConnections::Thread &thread : finished) {
        pthread_join(thread.handle, nullptr);
        delete thread.state;
    }
}

// At the cap, with a newcomer waiting: shuts down the connection that has waited longest among
// those closable (see kSilentForNewcomer), unless one so closed has not ended yet. A connection
// with bytes waiting for its thread is receiving, not silent. True when one is closing; otherwise
// *retry is when one may become closable.
bool CloseOneForNewcomer(Clock::time_point *retry) {
    const Clock::time_point now = Clock::now();
    *retry = now + std::chrono::milliseconds(kWaitMs);
    std::lock_guard<std::mutex> lock(cmdConnections.lock);
    CmdConnections::Thread *oldest = nullptr;
    int64_t oldest_since = 0;
    bool oldest_slow = false;
    for (CmdConnections::Thread &thread : cmdConnections.threads) {
        if (thread.finished || thread.fd < 0 || !thread.state) continue;
        if (thread.closing) return true;
        const CmdConnectionState &state = *thread.state;
        const int32_t phase = state.phase.load(std::memory_order_relaxed);
        if (phase == CmdConnectionState::kServing || phase == CmdConnectionState::kWaiting) continue;
        const int64_t since = state.since.load(std::memory_order_relaxed);
        const Clock::time_point given = TimeOf(state.given.load(std::memory_order_relaxed)) + kQuietForNewcomer;
        Clock::time_point closable = std::max(given, TimeOf(since) + kQuietForNewcomer);
        bool slow = false;
        if (phase == CmdConnectionState::kReading) {
            // Silent, or below the rate: the moment the bytes it has would be too few.
            const uint64_t bytes = state.read_bytes.load(std::memory_order_relaxed);
            const Clock::time_point below =
                TimeOf(state.read_start.load(std::memory_order_relaxed)) +
                std::max<Clock::duration>(kQuietForNewcomer, std::chrono::nanoseconds(bytes * 1000000000u / kSlowAtCap));
            const Clock::time_point silent = TimeOf(since) + kSilentForNewcomer;
            closable = std::max(given, std::min(below, silent));
            slow = below <= now;
        }
        if (closable > now) {
            *retry = std::min(*retry, closable);
            continue;
        }
        int waiting = 0;
        if (ioctl(thread.fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
        if (!oldest || since < oldest_since) {
            oldest = &thread;
            oldest_since = since;
            oldest_slow = slow;
        }
    }
    *retry = std::max(*retry, now + kRetryFloor);
    if (!oldest) return false;
    const int32_t phase = oldest->state->phase.load(std::memory_order_relaxed);
    XELD_LOG(LOG_DEBUG, "[AMCMDIPC] Closing fd=%d, %s for %lld ms, to admit a new connection", oldest->fd,
             phase == CmdConnectionState::kIdle ? "idle"
             : oldest_slow                      ? "reading below 1 MiB/s inside a request"
                                                : "silent inside a request",
             (long long)((NowNs() - oldest_since) / 1000000));
    shutdown(oldest->fd, SHUT_RDWR);
    oldest->closing = true;
    return true;
}

// Only the read side is shut: a thread waiting for a request sees an orderly close at once, and one
// inside a command finishes it, however long that takes, and still writes its reply, so that the
// agent's own stop request (whose thread sets the flag that ends the loop) is answered. The wait
// has a bound only for its line: a thread left running past it would return into the module's
// code after the unload, so the stop keeps waiting and the daemon's exit countdown ends the
// process if it must.
void StopConnectionThreads() {
    std::vector<CmdConnections::Thread> threads;
    {
        std::lock_guard<std::mutex> lock(cmdConnections.lock);
        for (const CmdConnections::Thread &thread : cmdConnections.threads)
            if (thread.fd >= 0) shutdown(thread.fd, SHUT_RD);
        threads.swap(cmdConnections.threads);
    }
    // Those waiting for room see the stop flag now.
    bodyBudget.WakeAll();
    largeBodyTurn.WakeAll();
    struct timespec bound;
    clock_gettime(CLOCK_REALTIME, &bound);
    bound.tv_sec += kStopJoinBoundS;
    std::vector<CmdConnections::Thread> running;
    for (const CmdConnections::Thread &thread : threads) {
        if (pthread_timedjoin_np(thread.handle, nullptr, &bound) == 0)
            delete thread.state;
        else
            running.push_back(thread);
    }
    if (running.empty()) return;
    XELD_LOG(LOG_CRIT, "[AMCMDIPC] %zu connection threads still run %d s after the stop; waiting for them",
             running.size(), kStopJoinBoundS);
    for (const CmdConnections::Thread &thread : running) {
        pthread_join(thread.handle, nullptr);
        delete thread.state;
    }
}

// How a read ended.
enum class Got { kAll, kClosed, kFailed, kLate, kSilent, kSlow, kStopped };

// What paces a read: its deadline (which may move with the bytes that came, and with the time
// it waited for room), and for a large body the room it takes before its bytes are read.
class Pace {
public:
    Pace(Clock::duration allowed, Clock::duration silence) : start_(Clock::now()), allowed_(allowed), silence_(silence) {}
    virtual ~Pace() = default;
    virtual Clock::time_point Deadline(size_t) const { return start_ + waited_ + allowed_; }
    // Bytes that may be read past got now; 0 once the stop ended a wait for room.
    virtual size_t Room(size_t got, size_t n, CmdConnectionState &) { return n - got; }
    Clock::duration silence() const { return silence_; }
    Clock::time_point start() const { return start_; }
    virtual Got LateAs() const { return Got::kLate; }

protected:
    const Clock::time_point start_;
    Clock::duration waited_{0};
    const Clock::duration allowed_;
    const Clock::duration silence_;
};

// A body over 1 MiB: its room taken a slice at a time as its bytes come, its deadline moving
// with them at kLargeBodyRate past its first 3 s.
class LargeBodyPace : public Pace {
public:
    LargeBodyPace(uint32_t weight, Charge &charge)
        : Pace(kBodyDeadlineBase, kBodySilence), weight_(weight), charge_(charge) {}
    Clock::time_point Deadline(size_t got) const override {
        return start_ + waited_ + allowed_ + std::chrono::nanoseconds((uint64_t)got * 1000000000u / kLargeBodyRate);
    }
    size_t Room(size_t got, size_t n, CmdConnectionState &state) override {
        if (got < charged_) return charged_ - got;
        const uint64_t slice = std::min<uint64_t>(kChargeSlice, n - charged_);
        const Clock::time_point asked = Clock::now();
        const Taken taken = bodyBudget.Take(slice * weight_, &state);
        if (taken == Taken::kStopped) return 0;
        charge_.cost += slice * weight_;
        charged_ += slice;
        if (taken == Taken::kAfterWait) {
            waited_ += Clock::now() - asked;
            StartRead(state, 0);
        }
        return charged_ - got;
    }
    Got LateAs() const override { return Got::kSlow; }

private:
    const uint32_t weight_;
    Charge &charge_;
    size_t charged_ = 0;
};

// Reads the rest of n bytes (*got of them are there) in pieces of at most piece bytes, each
// waited for with poll until the pace's deadline, or until its silence has passed since the last
// byte (or since a wait for room ended). *got counts what came; state.since is the time of its
// last byte.
Got ReadBy(int fd, char *buffer, size_t n, size_t piece, Pace &pace, CmdConnectionState &state, size_t *got) {
    Clock::time_point last = pace.start();
    while (*got < n) {
        const Clock::time_point asked = Clock::now();
        const size_t room = pace.Room(*got, n, state);
        if (room == 0) return Got::kStopped;
        if (Clock::now() - asked > std::chrono::milliseconds(1)) last = Clock::now();
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = pace.Deadline(*got);
        // A silence that ends with the deadline is told as the silence.
        const bool quiet = last + pace.silence() <= deadline;
        const Clock::time_point until = quiet ? last + pace.silence() : deadline;
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (left <= 0) return quiet ? Got::kSilent : pace.LateAs();
        struct pollfd wait = {fd, POLLIN, 0};
        const int ready = poll(&wait, 1, (int)std::min<long long>(left, INT_MAX));
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        // Past retrying every failure: a poll that fails otherwise would fail again at once.
        if (ready < 0) return Got::kFailed;
        const ssize_t r = recv(fd, buffer + *got, std::min(room, piece), MSG_DONTWAIT);
        if (r > 0) {
            *got += (size_t)r;
            last = Clock::now();
            state.since.store(NowNs(), std::memory_order_relaxed);
            state.read_bytes.fetch_add((uint64_t)r, std::memory_order_relaxed);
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
Got ReadHeader(int fd, KvAmRqHdr &hdr, CmdConnectionState &state) {
    char *const bytes = (char *)&hdr;
    SetPhase(state, CmdConnectionState::kIdle);
    ssize_t r;
    while ((r = recv(fd, bytes, sizeof hdr, 0)) < 0 && errno == EINTR) {
    }
    if (r == 0) return Got::kClosed;
    if (r < 0) return Got::kFailed;
    StartRead(state, (uint64_t)r);
    size_t got = (size_t)r;
    Pace pace(kHeaderDeadline, kHeaderDeadline);
    const Got rest = ReadBy(fd, bytes, sizeof hdr, sizeof hdr, pace, state, &got);
    if (rest == Got::kLate || rest == Got::kSilent)
        XELD_LOG(LOG_ERR,
                 "[AMCMDIPC] Closing fd=%d: request header not complete %lld s after its first byte (%zu of %zu "
                 "bytes)",
                 fd, (long long)std::chrono::duration_cast<std::chrono::seconds>(kHeaderDeadline).count(), got,
                 sizeof hdr);
    return rest;
}

// A large body has a mapping of its own: its pages are touched only as its bytes come (within the
// room it took for them), and all go back to the system when it is freed, where freed into a
// thread's heap they stayed for good.
void *NewBody(uint32_t len) {
    if (len <= kLargeBody) return malloc(len);
    void *body = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return body == MAP_FAILED ? nullptr : body;
}

void FreeBody(void *body, uint32_t len) {
    if (len <= kLargeBody)
        free(body);
    else if (body)
        munmap(body, len);
}

// The body in pieces of at most 4096 bytes into one buffer of data_len bytes, paced as its size
// asks (large: charged as it comes into charge); NULL when it did not all arrive in time, the
// stop ended a wait for its room (*stopped), or there is no memory for it. Its read starts now.
void *ReadBody(int fd, const KvAmRqHdr &hdr, uint32_t weight, Charge &charge, CmdConnectionState &state,
               bool *stopped) {
    *stopped = false;
    char *body = (char *)NewBody(hdr.data_len);
    if (!body) return nullptr;
    const bool large = hdr.data_len > kLargeBody;
    StartRead(state, 0);
    Pace small(BodyDeadline(hdr.data_len), kBodySilence);
    LargeBodyPace paced(weight, charge);
    Pace &pace = large ? paced : small;
    size_t got = 0;
    const Got read = ReadBy(fd, body, hdr.data_len, kBodyPiece, pace, state, &got);
    if (read == Got::kAll) return body;
    if (read == Got::kLate)
        XELD_LOG(LOG_ERR,
                 "[AMCMDIPC] Closing fd=%d: request seq=%u code=%d: body not complete %lld ms after its read began "
                 "(%zu of %u bytes)",
                 fd, hdr.seq, hdr.code,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(BodyDeadline(hdr.data_len)).count(),
                 got, hdr.data_len);
    if (read == Got::kSlow)
        XELD_LOG(LOG_ERR,
                 "[AMCMDIPC] Closing fd=%d: request seq=%u code=%d: body of %u bytes read below 1 MiB/s past its "
                 "first 3 s (%zu bytes came)",
                 fd, hdr.seq, hdr.code, hdr.data_len, got);
    if (read == Got::kSilent)
        XELD_LOG(LOG_ERR,
                 "[AMCMDIPC] Closing fd=%d: request seq=%u code=%d: no byte of its body for %lld ms (%zu of %u "
                 "bytes)",
                 fd, hdr.seq, hdr.code,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(kBodySilence).count(), got,
                 hdr.data_len);
    *stopped = read == Got::kStopped;
    FreeBody(body, hdr.data_len);
    return nullptr;
}

// Writes with one call; SIGPIPE is not raised, whatever the process does with it.
bool WriteOnce(int fd, const void *data, size_t n) { return send(fd, data, n, MSG_NOSIGNAL) == (ssize_t)n; }

// How serving one request ended: the next may follow, or the connection ends and why.
enum class Served { kNext, kClosed, kReadFailed, kBodyFailed, kRefused, kReplyCut };

// A header over its code's limit (or a request the stop ended): answered -1 without a body, then
// the connection ends, since the body that may follow cannot be told from the next header.
Served Refuse(int fd, const KvAmRqHdr &hdr) {
    KvAmRspHdr rsp;
    rsp.seq = hdr.seq;
    rsp.result = -1;
    rsp.data_len = 0;
    WriteOnce(fd, &rsp, sizeof rsp);
    return Served::kRefused;
}

Served ServeOne(int fd, CmdConnectionState &state, cmd_thread_info *info) {
    KvAmRqHdr hdr;
    const Got header = ReadHeader(fd, hdr, state);
    if (header == Got::kClosed) return Served::kClosed;
    if (header != Got::kAll) return Served::kReadFailed;
    hdr.vm_id[sizeof hdr.vm_id - 1] = '\0';
    if (info) info->code.store(hdr.code, std::memory_order_relaxed);

    const cmd_body_limit limit = cmd_handler_body_limit(hdr.code);
    if (hdr.data_len > limit.max_len) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Refused request seq=%u code=%d: body of %u bytes is over the limit of %u",
                 hdr.seq, hdr.code, hdr.data_len, limit.max_len);
        return Refuse(fd, hdr);
    }
    const uint32_t weight = std::max<uint32_t>(limit.cost_per_byte, 1);
    const uint64_t cost = (uint64_t)hdr.data_len * weight;
    // Only a limit table that breaks its own rule gets here: such a body could never be held.
    if (cost > kBodyBudget) {
        XELD_LOG(LOG_ERR,
                 "[AMCMDIPC] Refused request seq=%u code=%d: body of %u bytes is over the budget of %ju bytes for "
                 "the bodies held at once",
                 hdr.seq, hdr.code, hdr.data_len, (uintmax_t)kBodyBudget);
        return Refuse(fd, hdr);
    }
    // Past refusing a body that does not fit: it waits its turn, unread. A small one is charged
    // whole; a large one waits for the large-body read turn, held until its last byte.
    Charge charge;
    struct LargeTurn {
        bool held = false;
        void Give() {
            if (held) largeBodyTurn.Give(1);
            held = false;
        }
        ~LargeTurn() { Give(); }
    } turn;
    const bool large = hdr.data_len > kLargeBody;
    if (hdr.data_len != 0) {
        const Clock::time_point asked = Clock::now();
        const Taken taken = large ? largeBodyTurn.Take(1, &state) : bodyBudget.Take(cost, &state);
        if (taken == Taken::kStopped) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] Refused request seq=%u code=%d: the bridge is stopping", hdr.seq, hdr.code);
            return Refuse(fd, hdr);
        }
        if (taken == Taken::kAfterWait)
            XELD_LOG(LOG_DEBUG, "[AMCMDIPC] request seq=%u code=%d: body of %u bytes waited %lld ms for %s", hdr.seq,
                     hdr.code, hdr.data_len,
                     (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count(),
                     large ? "the large-body read turn" : "room in the budget");
        if (large)
            turn.held = true;
        else
            charge.cost = cost;
    }

    void *body = nullptr;
    bool stopped = false;
    if (hdr.data_len != 0 && !(body = ReadBody(fd, hdr, weight, charge, state, &stopped))) {
        if (stopped) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] Refused request seq=%u code=%d: the bridge is stopping", hdr.seq, hdr.code);
            return Refuse(fd, hdr);
        }
        XELD_LOG(LOG_ERR, "[AMCMDIPC] request read body failed");
        return Served::kBodyFailed;
    }
    turn.Give();

    SetPhase(state, CmdConnectionState::kServing);
    wxMemoryOutputStream text;
    void *reply = nullptr;
    uint32_t reply_len = 0;
    const int32_t result = cmd_handler_do_rq(&hdr, body, hdr.data_len, text, &reply, &reply_len);
    FreeBody(body, hdr.data_len);
    // What the command of a request of some size (a push's parse) freed goes back to the system:
    // left in the thread's heap it kept the worker at many times its size for good, and 63
    // connections' heaps at 63 times that.
    if (hdr.data_len >= kTrimAfter) malloc_trim(0);

    // The length field never announces a buffer that is not there: the client would wait for it.
    const size_t text_len = (size_t)text.GetLength();
    KvAmRspHdr rsp;
    rsp.seq = hdr.seq;
    rsp.result = result;
    rsp.data_len = text_len > 0 ? (uint32_t)text_len : (reply ? reply_len : 0);
    // Past going on after a short write: the agent's next read would start inside this reply, so
    // a reply cut (by the send time-out, or a peer gone) ends the connection.
    bool whole = WriteOnce(fd, &rsp, sizeof rsp);
    if (!whole) XELD_LOG(LOG_ERR, "[AMCMDIPC] write rsp len failed");
    if (whole && result == 0) {
        if (text_len > 0) {
            whole = WriteOnce(fd, text.GetOutputStreamBuffer()->GetBufferStart(), text_len);
            if (!whole) XELD_LOG(LOG_ERR, "[AMCMDIPC] write rsp body failed with utf8");
        } else if (reply_len >= 1 && reply) {
            whole = WriteOnce(fd, reply, reply_len);
            if (!whole) XELD_LOG(LOG_ERR, "[AMCMDIPC] write rsp body failed with binary data");
        }
    }
    free(reply);
    return whole ? Served::kNext : Served::kReplyCut;
}

Served ServeConnection(int fd, CmdConnectionState &state, cmd_thread_info *info) {
    Served served;
    while ((served = ServeOne(fd, state, info)) == Served::kNext) {
    }
    if (served == Served::kReadFailed) XELD_LOG(LOG_ERR, "[AMCMDIPC] agent/log disconnect");
    return served;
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

    CmdConnectionState *state = OwnState();
    if (state) ServeConnection(fd, *state, &info);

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

// An accepted connection of an allowed peer with its time-outs set; -1 when there is none.
int AcceptPeer(int listen_fd) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        XELD_LOG(LOG_ERR, "[AMCMDIPC] Invalid fd=%d from accept(), %s(%d)", fd, strerror(error), error);
        return -1;
    }
    if (!PeerAllowed(fd)) {
        close(fd);
        return -1;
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
    return fd;
}

// The connection gets its thread, or is closed.
void ServeInThread(int fd) {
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

// Past the cap's one thread per connection: connections accepted while every thread is taken
// wait here without one, so that the agent's next request is told apart from a runaway agent's
// crowd waiting in connect. One that holds a whole request (or 64 KiB of one) is ready and gets
// the next thread, before any newer connection, and a connection is closed for it; one that holds
// none 100 ms after its accept (10 ms while the lobby is full, so that the crowd turns over fast),
// or that closes, is closed. The loop owns it.
class Lobby {
public:
    bool Full() const { return waiting_.size() >= kSize; }
    bool Empty() const { return waiting_.empty(); }
    void Add(int fd) { waiting_.push_back({fd, Clock::now(), false}); }

    // Looks at every waiting connection: closes those that ended or came to nothing; true when
    // one is ready.
    bool Update() {
        const Clock::time_point now = Clock::now();
        const Clock::duration wait = Full() ? kCrowdedWait : kWait;
        bool any_ready = false;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (!it->ready) it->ready = Ready(it->fd);
            char byte;
            const bool ended = recv(it->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            if (ended || (!it->ready && now - it->since > wait)) {
                if (!ended)
                    XELD_LOG(LOG_DEBUG, "[AMCMDIPC] Closing fd=%d: no request within %lld ms of its accept at the cap",
                             it->fd, (long long)std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
                close(it->fd);
                it = waiting_.erase(it);
                continue;
            }
            any_ready = any_ready || it->ready;
            ++it;
        }
        return any_ready;
    }

    // The oldest ready connection, or when none is ready and pick_any, the oldest; -1 without one.
    int Take(bool pick_any) {
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting &w) { return w.ready; });
        if (it == waiting_.end() && pick_any) it = waiting_.begin();
        if (it == waiting_.end()) return -1;
        const int fd = it->fd;
        waiting_.erase(it);
        return fd;
    }

    void CloseAll() {
        for (const Waiting &waiting : waiting_) close(waiting.fd);
        waiting_.clear();
    }

private:
    static const size_t kSize = 64;
    static constexpr Clock::duration kWait = std::chrono::milliseconds(100);
    static constexpr Clock::duration kCrowdedWait = std::chrono::milliseconds(10);
    static const int kEnough = 64 << 10;

    struct Waiting {
        int fd;
        Clock::time_point since;
        bool ready;
    };

    static bool Ready(int fd) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0 || queued < (int)sizeof(KvAmRqHdr)) return false;
        if (queued >= kEnough) return true;
        KvAmRqHdr hdr;
        if (recv(fd, &hdr, sizeof hdr, MSG_PEEK | MSG_DONTWAIT) != (ssize_t)sizeof hdr) return false;
        return (uint64_t)queued >= sizeof hdr + (uint64_t)hdr.data_len;
    }

    std::vector<Waiting> waiting_;
};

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
cmd_handler_body_limit_func cmd_handler_body_limit = do_rq_body_limit;
}

void am_cmd_serve_connection(int fd, CmdConnectionState &state) { ServeConnection(fd, state, nullptr); }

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
    Lobby lobby;
    // At the cap the listening socket is looked at only while the lobby has room: it stays
    // readable, and polling it would spin. A ready connection in the lobby has a connection
    // closed for it, and otherwise waits for a thread to end or for the moment one may be closed
    // (look_again); the lobby is looked at every turn, which is short while it holds any.
    Clock::time_point look_again = Clock::time_point::min();
    const Clock::duration kLobbyTurn = std::chrono::milliseconds(10);
    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    while (am_cmd_handler_stop.load() == 0) {
        JoinFinishedThreads();
        if (!listening) {
            poll(nullptr, 0, kWaitMs);
            continue;
        }
        const bool was_full = full;
        full = LiveConnectionThreads() >= kMaxConnectionThreads;
        if (full && !was_full)
            XELD_LOG(LOG_WARNING,
                     "[AMCMDIPC] %zu connections are being served: a new one waits until one ends or an idle one is "
                     "closed for it",
                     kMaxConnectionThreads);
        if (!full) look_again = Clock::time_point::min();
        const bool ready = lobby.Update();
        // Threads free: the lobby's connections first, ready ones before the others.
        if (!full && !lobby.Empty()) {
            const int fd = lobby.Take(true);
            if (fd >= 0) ServeInThread(fd);
            continue;
        }
        Clock::time_point now = Clock::now();
        if (full && ready && now >= look_again) {
            if (CloseOneForNewcomer(&look_again)) look_again = Clock::now() + std::chrono::milliseconds(kWaitMs);
        }
        now = Clock::now();
        const bool watch_listen = !full || !lobby.Full();
        Clock::time_point until = now + std::chrono::milliseconds(kWaitMs);
        if (!lobby.Empty()) until = std::min(until, now + kLobbyTurn);
        if (full && ready && look_again > now) until = std::min(until, look_again);
        const int timeout =
            (int)std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        struct pollfd waits[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        const int polled = poll(waits, watch_listen ? 2 : 1, timeout);
        if (polled < 0) {
            if (errno == EINTR) continue;
            break;
        }
        eventfd_t ended;
        if (waits[0].revents & POLLIN) eventfd_read(wake_fd, &ended);
        if (!watch_listen || !(waits[1].revents & POLLIN)) continue;
        const int fd = AcceptPeer(listen_fd);
        if (fd < 0) continue;
        if (full)
            lobby.Add(fd);
        else
            ServeInThread(fd);
    }
    lobby.CloseAll();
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
