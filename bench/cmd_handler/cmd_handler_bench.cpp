// Agent bridge benchmark, loaded by the module manager. Command socket: 68-byte requests answered
// by the bridge's server (a trivial request dispatcher in place of the request table) beside an
// AF_UNIX echo server of the same shape (one thread per connection, 68 bytes in, 12 out), on 1 and
// 8 connections and with a new connection per request; aim at least 0.5x the echo server on 1 and
// 8 connections. Event channel: scan results with one detection each sent as scan control sends
// them (0x132006) to the agent stand-in, beside the same record written with ToXML alone and
// its header and body written raw on AF_UNIX in one write, as the bridge writes them, to a second
// stand-in; aim at least 0.5x the detections per second; send to receipt of one event at a time
// printed beside. Beside a runaway agent: a legitimate request on a new connection while 200
// connections stay idle or silent after a header, or 64 trickle requests a byte every 40 ms or send
// slow bodies (64 KiB, then a byte every 0.4 s), each connecting again once closed, against the
// same request alone; aim: answered within 1 s every time. Configuration push: 30 MiB global
// pushes (one long value; unknown 10-byte elements, more than the reader takes; compact suspicious
// objects) and, past every real list, 30-byte features and 41-byte proxy entries as many as the
// reader takes, through the real request dispatcher, the peak resident size they add against
// their body (aim at most 12x, 15x for the features and proxies; a secret whose stored form is over
// the cap too, one just under it printed without aim), and the worst body under the reader's caps
// (elements of 128 attributes as many as the comparisons allow, then as many elements as it
// takes, in 32 MiB) answered within 2 s, beside a long value of about the same size. The
// program ends with 1 when an aim is missed. An argument (socket, events or push) runs one
// section alone, for a profiler.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <locale.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <glib.h>
#include <wx/mstream.h>

#include <filesystem>
#include <fstream>

#include "am_cmd_server.h"
#include "agent_documents.h"
#include "am_event.h"
#include "bench_util.h"
#include "xeld_agent.h"
#include "xeld_event.h"
#include "xeld_log.h"
#include "xeld_log_bridge.h"
#include "xeld_module_mgr.h"
#include "xeld_prefix.h"
#include "xeld_scan.h"

namespace {

const char kBridgePath[] = XELD_BUILD_LIB_DIR "/libxeld_cmd_handler.so";
const char kDispatcherPath[] = XELD_BUILD_LIB_DIR "/libxeld_dispatcher.so";
const char kEchoSocket[] = "echo_socket";

class BenchSource : public ModuleSource {
public:
    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) override {
        modules.push_back({XELD_MODULE_ID_DISPATCHER, kDispatcherPath, ""});
        modules.push_back({XELD_MODULE_ID_CMD_HANDLER, kBridgePath, ""});
        return true;
    }
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &, std::vector<uint32_t> &ids) override {
        ids = {XELD_MODULE_ID_DISPATCHER, XELD_MODULE_ID_CMD_HANDLER};
        return true;
    }
};

int32_t TrivialRequest(const KvAmRqHdr *, const void *, uint32_t, wxOutputStream &, void **, uint32_t *) { return 0; }

bool ReadExactly(int fd, void *buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, (char *)buffer + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

// The server side of the baseline: the same thread-per-connection shape with nothing between
// read and write. The clients of both are the agent stand-in's.
class EchoServer {
public:
    bool Start() {
        unlink(kEchoSocket);
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kEchoSocket);
        if (bind(listen_fd_, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listen_fd_, 64) != 0) return false;
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                live_++;
                std::thread([this, fd] {
                    Serve(fd);
                    live_--;
                }).detach();
            }
        });
        return true;
    }
    void Stop() {
        shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        close(listen_fd_);
        while (live_.load() > 0) usleep(1000);
        unlink(kEchoSocket);
    }

private:
    static void Serve(int fd) {
        KvAmRqHdr hdr;
        while (ReadExactly(fd, &hdr, sizeof hdr)) {
            KvAmRspHdr rsp = {hdr.seq, 0, 0};
            if (send(fd, &rsp, sizeof rsp, MSG_NOSIGNAL) != (ssize_t)sizeof rsp) break;
        }
        close(fd);
    }

    int listen_fd_ = -1;
    std::thread acceptor_;
    std::atomic<int> live_{0};   // connection threads still serving
};

// Latencies of the measured run (the run whose size is the measured one; warm-ups are smaller).
struct Latencies {
    std::mutex lock;
    std::vector<uint64_t> ns;
    void Add(const std::vector<uint64_t> &some) {
        std::lock_guard<std::mutex> guard(lock);
        ns.insert(ns.end(), some.begin(), some.end());
    }
    void Print(const char *name) {
        std::sort(ns.begin(), ns.end());
        if (ns.empty()) return;
        printf("  %-46s p50 %8.1f us   p99 %8.1f us\n", name, ns[ns.size() / 2] / 1e3, ns[ns.size() * 99 / 100] / 1e3);
    }
};

uint64_t NowNs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<bool> g_failed{false};

bool RoundTrip(xeld_agent::Client &client, uint32_t seq) {
    const KvAmRqHdr hdr = xeld_agent::MakeHeader(seq, 3, "", 0);
    xeld_agent::Reply reply;
    return client.SendRaw(&hdr, sizeof hdr) && client.Read(reply) && reply.hdr.seq == seq;
}

// n requests on one connection of its own.
std::function<void(uint64_t)> OnOneConnection(const char *path, uint64_t measured, Latencies &latencies) {
    return [path, measured, &latencies](uint64_t n) {
        xeld_agent::Client client;
        if (!client.Connect(path)) g_failed = true;
        std::vector<uint64_t> ns;
        ns.reserve(n);
        for (uint64_t i = 0; i < n && client.fd() >= 0; i++) {
            const uint64_t t0 = NowNs();
            if (!RoundTrip(client, (uint32_t)i)) {
                g_failed = true;
                break;
            }
            ns.push_back(NowNs() - t0);
        }
        if (n == measured) latencies.Add(ns);
    };
}

// A new connection for every request.
std::function<void(uint64_t)> ConnectionPerRequest(const char *path, uint64_t measured, Latencies &latencies) {
    return [path, measured, &latencies](uint64_t n) {
        std::vector<uint64_t> ns;
        ns.reserve(n);
        for (uint64_t i = 0; i < n; i++) {
            const uint64_t t0 = NowNs();
            xeld_agent::Client client;
            if (!client.Connect(path) || !RoundTrip(client, (uint32_t)i)) {
                g_failed = true;
                break;
            }
            client.Close();
            ns.push_back(NowNs() - t0);
        }
        if (n == measured) latencies.Add(ns);
    };
}

// Ratio of throughputs; prints both results, both latency lines and the ratio.
double Compare(const bench::Result &bridge, Latencies &bridge_ns, const bench::Result &echo, Latencies &echo_ns) {
    bench::PrintRatio(bridge, echo);
    bridge_ns.Print(bridge.name);
    echo_ns.Print(echo.name);
    return echo.OpsPerSecond() > 0 ? bridge.OpsPerSecond() / echo.OpsPerSecond() : 0;
}

double OneConnection() {
    const uint64_t kRequests = 100000;
    Latencies bridge_ns, echo_ns;
    const bench::Result bridge =
        bench::Measure("bridge, 1 connection", kRequests, OnOneConnection(XELD_CMD_SOCKET_NAME, kRequests, bridge_ns));
    const bench::Result echo =
        bench::Measure("echo server, 1 connection", kRequests, OnOneConnection(kEchoSocket, kRequests, echo_ns));
    return Compare(bridge, bridge_ns, echo, echo_ns);
}

double EightConnections() {
    const uint64_t kPerConnection = 25000;
    Latencies bridge_ns, echo_ns;
    const bench::Result bridge = bench::MeasureThreads(
        "bridge, 8 connections", 8, kPerConnection, OnOneConnection(XELD_CMD_SOCKET_NAME, kPerConnection, bridge_ns));
    const bench::Result echo = bench::MeasureThreads("echo server, 8 connections", 8, kPerConnection,
                                                     OnOneConnection(kEchoSocket, kPerConnection, echo_ns));
    return Compare(bridge, bridge_ns, echo, echo_ns);
}

double PerRequestConnections() {
    const uint64_t kRequests = 2000;
    Latencies bridge_ns, echo_ns;
    const bench::Result bridge = bench::Measure("bridge, a connection per request", kRequests,
                                                ConnectionPerRequest(XELD_CMD_SOCKET_NAME, kRequests, bridge_ns));
    const bench::Result echo = bench::Measure("echo server, a connection per request", kRequests,
                                              ConnectionPerRequest(kEchoSocket, kRequests, echo_ns));
    return Compare(bridge, bridge_ns, echo, echo_ns);
}

// ---- hostile connections ----

// A runaway agent: connections that each connect (waiting in connect past the backlog), stay idle,
// send a header and then nothing, trickle whole requests a byte every 40 ms, or send 64 KiB of a
// body and then a byte every 0.4 s; each connects again once the server closes it, until stop.
// The headers announce 128 KiB, so that the bodies' budget holds all of them at once.
enum class Hostile { kIdle, kSilentAfterHeader, kTrickling, kSlowBody };

class HostileClients {
public:
    HostileClients(int n, Hostile mode) {
        for (int i = 0; i < n; i++)
            threads_.emplace_back([this, mode] {
                while (!stop_.load()) {
                    xeld_agent::Client client;
                    if (!client.Connect(XELD_CMD_SOCKET_NAME)) {
                        usleep(1000);
                        continue;
                    }
                    connects_++;
                    Behave(client, mode);
                }
            });
    }
    ~HostileClients() {
        stop_ = true;
        for (std::thread &thread : threads_) thread.join();
    }
    uint64_t Connects() const { return connects_.load(); }

private:
    // Until the server closes the connection or the stop.
    void Behave(xeld_agent::Client &client, Hostile mode) {
        const KvAmRqHdr body_hdr = xeld_agent::MakeHeader(1, 26, "", 128u << 10);
        if (mode == Hostile::kSilentAfterHeader && !client.SendRaw(&body_hdr, sizeof body_hdr)) return;
        if (mode == Hostile::kSlowBody) {
            const std::string start = std::string((const char *)&body_hdr, sizeof body_hdr) + std::string(64u << 10, 'b');
            if (!client.SendRaw(start.data(), start.size())) return;
        }
        if (mode == Hostile::kIdle || mode == Hostile::kSilentAfterHeader) {
            while (!stop_.load() && !client.WaitClosed(100)) {
            }
            return;
        }
        // A request a byte at a time, over and over (its replies left unread), or the body's rest.
        const KvAmRqHdr request = xeld_agent::MakeHeader(1, 10, "", 0);
        const int pause_ms = mode == Hostile::kTrickling ? 40 : 400;
        for (size_t at = 0; !stop_.load() && !client.WaitClosed(pause_ms); at++) {
            const char byte = mode == Hostile::kTrickling ? ((const char *)&request)[at % sizeof request] : 'b';
            if (!client.SendRaw(&byte, 1)) return;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> connects_{0};
    std::vector<std::thread> threads_;
};

// The slowest of n legitimate requests, each on a new connection, a tenth of a second apart.
uint64_t SlowestRequestNs(int n) {
    uint64_t slowest = 0;
    for (int i = 0; i < n; i++) {
        const uint64_t t0 = NowNs();
        xeld_agent::Client client;
        // An answer 10 s late is a miss, not a wait without end.
        const struct timeval bound = {10, 0};
        if (!client.Connect(XELD_CMD_SOCKET_NAME) ||
            setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
            !RoundTrip(client, (uint32_t)i)) {
            g_failed = true;
            return UINT64_MAX;
        }
        slowest = std::max(slowest, NowNs() - t0);
        client.Close();
        usleep(100000);
    }
    return slowest;
}

// A legitimate request on a new connection beside crowds of hostile ones: 200 idle or silent after a
// header, 64 trickling requests or slow bodies; against the same request with none; aim: answered
// within 1 s every time.
bool BesideHostileConnections() {
    const int kRequests = 20;
    const uint64_t kAimNs = 1000000000;
    const uint64_t alone = SlowestRequestNs(kRequests);
    printf("  %-46s slowest %8.1f ms\n", "legitimate request, alone", alone / 1e6);
    const struct {
        Hostile mode;
        int n;
        const char *name;
    } crowds[] = {
        {Hostile::kIdle, 200, "beside 200 idle connections"},
        {Hostile::kSilentAfterHeader, 200, "beside 200 silent after a header"},
        {Hostile::kTrickling, 64, "beside 64 trickling requests (a byte / 40 ms)"},
        {Hostile::kSlowBody, 64, "beside 64 slow bodies (64 KiB, a byte / 0.4 s)"},
    };
    bool met = true;
    for (const auto &crowd : crowds) {
        uint64_t slowest, connects;
        {
            HostileClients hostile(crowd.n, crowd.mode);
            usleep(1000000);   // every thread taken, the backlog full
            slowest = SlowestRequestNs(kRequests);
            connects = hostile.Connects();
        }
        const bool within = slowest <= kAimNs;
        met = met && within;
        printf("  %-46s slowest %8.1f ms (%.0fx alone; %llu hostile connections served)  aim <= 1000 ms: %s\n",
               crowd.name, slowest / 1e6, alone ? (double)slowest / (double)alone : 0.0,
               (unsigned long long)connects, within ? "met" : "MISSED");
    }
    return met;
}

// ---- event channel ----

const char kRawFolder[] = "raw";   // the baseline's own stand-in listens here

// A scan result as the real-time scan reports an infected download, one detection.
xeld_scan_result *NewInfectedResult() {
    xeld_scan_result *r = xeld_event_new_scan_result();
    snprintf(r->uuid, sizeof r->uuid, "%s", "6f1c2a4e-0b7d-4c55-9e2a-3d1f0c9b8a77");
    r->profile = XELD_SCAN_PROFILE_REALTIME;
    r->path = strdup("/home/user/Downloads/setup-installer-2024.exe");
    r->size = 4718592;
    r->quarantine_id = strdup("0f3a9c1e77b24d6a");
    r->quarantine_size = 4718608;
    r->action_1st = 2;
    r->action_2nd = 4;
    r->status = 1;
    r->config_id = 3;
    r->engine_type = 1;
    snprintf(r->engine_version, sizeof r->engine_version, "%s", "12.500.1008");
    snprintf(r->pattern_version, sizeof r->pattern_version, "%s", "19.903.00");
    r->true_type = 6;
    r->sub_true_type = 1;
    r->pid = 23817;
    r->process_path = strdup("/usr/bin/curl");
    r->detection_aggressiveness = 0;
    r->detection_level = 2;
    r->file_md5 = strdup("5d41402abc4b2a76b9719d911017c592");
    r->file_sha1 = strdup("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
    r->file_sha256 = strdup("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    auto *v = (xeld_scan_virus_info *)calloc(1, sizeof(xeld_scan_virus_info));
    snprintf(v->name, sizeof v->name, "%s", "TROJ_GEN.R002C0DKL24");
    v->major_type = 1;
    v->creation_time_ns = 1718000000123456789ll;
    v->modification_time_ns = 1718000000987654321ll;
    v->detected_sha1 = strdup("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
    r->virus_info_head = r->virus_info_tail = v;
    r->nr_virus_info = 1;
    return r;
}

// Receipt times at a stand-in listener, in the order of arrival (one connection: the order sent).
// A sender that waits sleeps on the condition instead of spinning (on a loaded machine a spinning
// sender takes the CPU from the threads it waits for), and is woken only once half its window has
// drained: a wake-up per receipt would cost the listener a system call per event.
struct Receipts {
    static constexpr uint64_t kNobody = UINT64_MAX;
    std::vector<uint64_t> ns;
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> wake_at{kNobody};   // the count the waiting sender needs
    std::string first_body;
    std::mutex lock;
    std::condition_variable changed;

    void Reset(uint64_t n) {
        ns.assign(n, 0);
        count.store(0);
    }
    void Add(const xeld_agent::Event &event) {
        const uint64_t i = count.load(std::memory_order_relaxed);
        if (i < ns.size()) ns[i] = NowNs();
        if (i == 0) first_body = event.body;
        count.store(i + 1);
        if (i + 1 >= wake_at.load()) {
            std::lock_guard<std::mutex> hold(lock);
            changed.notify_all();
        }
    }
    // The sender keeps at most window events in flight: the droppable results would be
    // discarded beyond the daemon's pending-event limit.
    void WaitFor(uint64_t sent, uint64_t window) {
        if (count.load() + window >= sent) return;
        const uint64_t target = sent - window / 2;
        std::unique_lock<std::mutex> hold(lock);
        wake_at.store(target);
        changed.wait(hold, [&] { return count.load() >= target; });
        wake_at.store(kNobody);
    }
};

// Events in flight: 256 for the throughput runs (well below the pending-event limit); 1 for the
// latency runs, where each event is received before the next is sent, so that send to receipt
// is the path itself and not the queue before it.
const uint64_t kWindow = 256;
const uint64_t kOneAtATime = 1;

// One run of n results through the bridge; the results are built before the clock starts.
bench::Result BridgeRun(const char *name, uint64_t n, uint64_t window, Receipts &receipts,
                        std::vector<uint64_t> &latencies) {
    std::vector<xeld_scan_result *> results(n);
    for (auto &r : results) r = NewInfectedResult();
    std::vector<uint64_t> sent(n);
    receipts.Reset(n);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; i++) {
        receipts.WaitFor(i, window);
        xeld_event *e = xeld_event_alloc(0);
        e->src = XELD_MODULE_ID_ODS;
        e->dst = XELD_MODULE_ID_CMD_HANDLER;
        e->event_id = XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT;
        e->flags = XELD_EVENT_FLAG_DROPPABLE | XELD_EVENT_FLAG_SINGLE_THREAD;
        e->payload = results[i];
        e->payload_size = sizeof(xeld_scan_result);
        e->payload_release = xeld_event_free_scan_result;
        sent[i] = NowNs();
        send_xeld_event_async(e);
        xeld_event_release(e);
    }
    receipts.WaitFor(n, 0);
    const auto t1 = std::chrono::steady_clock::now();
    latencies.clear();
    for (uint64_t i = 0; i < n; i++) latencies.push_back(receipts.ns[i] - sent[i]);
    return {name, n, std::chrono::duration<double>(t1 - t0).count()};
}

// One run of the baseline: the same record written with ToXML, then header and body sent raw.
bench::Result RawRun(const char *name, uint64_t n, uint64_t window, const KvaPluginAm::CSqlAmEvent &record, int fd,
                     Receipts &receipts, std::vector<uint64_t> &latencies) {
    std::vector<uint64_t> sent(n);
    receipts.Reset(n);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; i++) {
        receipts.WaitFor(i, window);
        sent[i] = NowNs();
        wxMemoryOutputStream text;
        record.ToXML(text, 0, false);
        const KvAmRqHdr hdr = xeld_agent::MakeHeader((uint32_t)i, 2, "6f1c2a4e-0b7d-4c55-9e2a-3d1f0c9b8a77",
                                                     (uint32_t)text.GetLength());
        // One write of header and body, as the bridge writes them.
        struct iovec parts[2] = {{const_cast<KvAmRqHdr *>(&hdr), sizeof hdr},
                                 {text.GetOutputStreamBuffer()->GetBufferStart(), (size_t)text.GetLength()}};
        struct msghdr msg = {};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        if (sendmsg(fd, &msg, MSG_NOSIGNAL) != (ssize_t)(sizeof hdr + text.GetLength())) {
            g_failed = true;
            break;
        }
    }
    receipts.WaitFor(n, 0);
    const auto t1 = std::chrono::steady_clock::now();
    latencies.clear();
    for (uint64_t i = 0; i < n; i++) latencies.push_back(receipts.ns[i] - sent[i]);
    return {name, n, std::chrono::duration<double>(t1 - t0).count()};
}

void PrintP99(const char *name, std::vector<uint64_t> ns) {
    Latencies latencies;
    latencies.Add(ns);
    latencies.Print(name);
}

// Throughput ratio of the bridge against the baseline; the stand-ins listen in the folder above
// the working directory (the bridge's) and in "raw" (the baseline's).
double EventChannel() {
    const uint64_t kDetections = 5000;
    const int kTurns = 15;
    Receipts bridge_receipts, raw_receipts;
    xeld_agent::Listener bridge_agent, raw_agent;
    mkdir(kRawFolder, 0700);
    if (!bridge_agent.Start("..", [&](const xeld_agent::Event &e) { bridge_receipts.Add(e); }) ||
        !raw_agent.Start(kRawFolder, [&](const xeld_agent::Event &e) { raw_receipts.Add(e); })) {
        fprintf(stderr, "cannot listen: %s\n", strerror(errno));
        g_failed = true;
        return 0;
    }

    // Warm-ups, then the two sides in turns; the fastest run of each counts, the one a loaded
    // machine disturbed least.
    std::vector<uint64_t> ns;
    const uint64_t warm = kDetections / 10 + 1;
    BridgeRun("warm-up", warm, kWindow, bridge_receipts, ns);

    // The baseline writes the very record the bridge sent.
    KvaPluginAm::CSqlAmEvent record;
    wxMemoryInputStream in(bridge_receipts.first_body.data(), bridge_receipts.first_body.size());
    xeld_agent::Client raw;
    if (record.FromXML(in, nullptr) != 0 || !raw.Connect(std::string(kRawFolder) + "/" + XELD_EVENT_SOCKET_PREFIX + "am")) {
        fprintf(stderr, "no baseline record or connection\n");
        g_failed = true;
        return 0;
    }
    RawRun("warm-up", warm, kWindow, record, raw.fd(), raw_receipts, ns);
    printf("  %zu body bytes a detection\n", bridge_receipts.first_body.size());

    const std::vector<bench::Result> best = bench::Fastest(
        kTurns, {[&] { return BridgeRun("bridge, 0x132006 to the agent", kDetections, kWindow, bridge_receipts, ns); },
                 [&] {
                     return RawRun("ToXML + raw AF_UNIX write", kDetections, kWindow, record, raw.fd(), raw_receipts,
                                   ns);
                 }});
    const bench::Result &bridge = best[0], &baseline = best[1];
    bench::PrintRatio(bridge, baseline);

    // Send to receipt, one event at a time, the two sides in turns.
    const uint64_t kLatencyEvents = 1000;
    std::vector<uint64_t> bridge_ns, raw_ns;
    for (int turn = 0; turn < 3; turn++) {
        BridgeRun(bridge.name, kLatencyEvents, kOneAtATime, bridge_receipts, ns);
        bridge_ns.insert(bridge_ns.end(), ns.begin(), ns.end());
        RawRun(baseline.name, kLatencyEvents, kOneAtATime, record, raw.fd(), raw_receipts, ns);
        raw_ns.insert(raw_ns.end(), ns.begin(), ns.end());
    }
    PrintP99(bridge.name, bridge_ns);
    PrintP99(baseline.name, raw_ns);
    raw.Close();
    bridge_agent.Stop();
    raw_agent.Stop();
    rmdir(kRawFolder);
    return baseline.OpsPerSecond() > 0 ? bridge.OpsPerSecond() / baseline.OpsPerSecond() : 0;
}

// ---- configuration push ----

// The worst body under the reader's caps, n bytes: as many elements of 128 distinct two-letter
// attributes as the attribute comparisons allow, then as many empty elements as the element bound
// allows, then a long value to fill the size.
std::string WorstPush(size_t n) {
    std::string item = "<Unknown";
    for (int i = 0; i < 128; i++) item += std::string(" ") + (char)('a' + i / 26) + (char)('a' + i % 26) + "=\"\"";
    item += "/>";
    const size_t kAttributeElements = (1u << 25) / (128 * 127 / 2);
    const size_t kElements = (1u << 19) - 3;   // besides the root, Features and its item
    std::string elements;
    for (size_t i = 0; i < kAttributeElements; i++) elements += item;
    for (size_t i = kAttributeElements; i < kElements; i++) elements += "<Unknown/>";
    const std::string head = "<AmGlobalConfig agentVersion=\"20.0.1.1234\" sysRootCA=\"";
    const std::string tail =
        "\">" + elements + "<Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>";
    return head + std::string(n - head.size() - tail.size(), 'C') + tail;
}

long StatusKb(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, strlen(key), key) == 0 && line[strlen(key)] == ':') return atol(line.c_str() + strlen(key) + 1);
    return -1;
}

// One push on a connection of its own: its result, the seconds to its answer and the peak
// resident size it added (this process is the worker), reset to the current size first.
struct PushRun {
    int32_t result = -100;
    double seconds = 0;
    double raise = 0;
};

PushRun Push(const std::string &body) {
    PushRun run;
    xeld_agent::Client client;
    if (!client.Connect(XELD_CMD_SOCKET_NAME)) {
        g_failed = true;
        return run;
    }
    // What earlier pushes freed goes back first, or their pages would hide this one's peak.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmHWM");
    const auto t0 = std::chrono::steady_clock::now();
    xeld_agent::Reply reply;
    if (client.Request(1, reply, "", body)) run.result = reply.hdr.result;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.raise = (double)(StatusKb("VmHWM") - before) * 1024;
    return run;
}

bool ConfigurationPush() {
    const size_t kBody = 30u << 20;
    const double kPeakAim = 12;
    const double kParseAim = 2;
    bool met = true;
    // The first push makes the cipher's key and pays what every later push shares.
    Push(xeld_test::LongTextPush(4096));
    // The densest lists of known items the element bound lets through.
    const size_t kElements = 1u << 19;
    const struct {
        const char *name;
        std::string (*make)(size_t);
        size_t size;
        double aim;
    } shapes[] = {
        {"one long value", xeld_test::LongTextPush, kBody, kPeakAim},
        {"unknown 10-byte elements", xeld_test::UnknownElementsPush, kBody, kPeakAim},
        {"compact suspicious objects", [](size_t n) { return xeld_test::SuspiciousObjectsPush(n / 113); }, kBody,
         kPeakAim},
        {"30-byte features", xeld_test::FeaturesPush, 30 * (kElements - 8), 15},
        {"41-byte proxy entries", xeld_test::ProxiesPush, 41 * (kElements - 8), 15},
    };
    for (const auto &shape : shapes) {
        const std::string body = shape.make(shape.size);
        const PushRun run = Push(body);
        const double ratio = run.raise / (double)body.size();
        const bool ok = ratio <= shape.aim && run.result != -100;
        met = met && ok;
        printf("  %-26s %zu bytes: result %d in %.2f s, peak +%.0f MiB = %.1fx the body (aim: at most %.0fx)%s\n",
               shape.name, body.size(), run.result, run.seconds, run.raise / (1 << 20), ratio, shape.aim,
               ok ? "" : "  MISSED");
    }
    // A secret is stored as "$crypto$" and hex, each character a wide one in the object model: one
    // over the cap once stored is refused before it is enciphered; one just under it, no aim.
    for (const size_t secret : {17u << 20, 15u << 20}) {
        std::string body = xeld_test::LongTextPush(secret);
        body.replace(body.find("sysRootCA"), 9, "databaseKey");
        const PushRun run = Push(body);
        const double ratio = run.raise / (double)body.size();
        const bool refused = run.result == -1;
        const bool ok = !refused || ratio <= kPeakAim;
        met = met && ok;
        printf("  %-26s %zu bytes: result %d in %.2f s, peak +%.0f MiB = %.1fx the body (%s)%s\n",
               refused ? "secret over the cap stored" : "secret under the cap", body.size(), run.result, run.seconds,
               run.raise / (1 << 20), ratio, refused ? "aim: at most 12x" : "no aim", ok ? "" : "  MISSED");
    }
    // The largest body a push may have.
    const size_t kCap = (32u << 20) - 1;
    // The long value leaves room for the rest of its stored form, which is capped too.
    const std::string worst = WorstPush(kCap), flat = xeld_test::LongTextPush(kCap - 65536);
    PushRun worst_run, flat_run;
    worst_run.seconds = flat_run.seconds = 1e9;
    for (int turn = 0; turn < 3; turn++) {   // the fastest of three, the one a loaded machine disturbed least
        const PushRun w = Push(worst), f = Push(flat);
        if (w.seconds < worst_run.seconds) worst_run = w;
        if (f.seconds < flat_run.seconds) flat_run = f;
    }
    const bool parse_ok = worst_run.seconds <= kParseAim && worst_run.result == 0;
    met = met && parse_ok;
    printf("  %-26s %zu bytes: result %d in %.2f s, peak +%.0f MiB (aim: answered within %.0f s)%s\n",
           "worst under the caps", worst.size(), worst_run.result, worst_run.seconds, worst_run.raise / (1 << 20),
           kParseAim, parse_ok ? "" : "  MISSED");
    printf("  %-26s %zu bytes: result %d in %.2f s; worst / long value = %.2fx\n", "one long value",
           flat.size(), flat_run.result, flat_run.seconds,
           flat_run.seconds > 0 ? worst_run.seconds / flat_run.seconds : 0);
    return met;
}

bool WaitForListener() {
    xeld_agent::Client client;
    for (int i = 0; i < 1000; i++) {
        if (client.Connect(XELD_CMD_SOCKET_NAME)) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    xeld_log_mask = 0;   // the bridge's lines would only go to standard error
    // The working directory "<dir>/am" holds the command socket and modules.dmp; the event
    // channels lie in its parent, as in an installation.
    char dir[] = "/tmp/xeld-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0 || mkdir("am", 0700) != 0 || chdir("am") != 0) return 1;
    // The pushes' key file and agent version file go below it, not into an installation.
    setenv("XELD_ROOT", dir, 1);
    if (g_mkdir_with_parents(XELDPrefix::GetInstance()->GetLibDir().c_str(), 0700) != 0) return 1;
    setlocale(LC_CTYPE, "");
    xeld_log_bridge_start();   // the wx log as the daemon has it
    static BenchSource source;
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->SetModuleSource(&source);
    if (!mgr->Init() || !mgr->InitAllModules() || !mgr->StartAllModules()) {
        fprintf(stderr, "cannot load %s\n", kBridgePath);
        return 1;
    }
    void *bridge = dlopen(kBridgePath, RTLD_NOW | RTLD_NOLOAD);
    cmd_handler_do_rq_func *do_rq = (cmd_handler_do_rq_func *)dlsym(bridge, "cmd_handler_do_rq");
    const cmd_handler_do_rq_func dispatcher = *do_rq;
    *do_rq = TrivialRequest;
    xeld_event *ready = xeld_event_alloc(0);
    ready->src = XELD_MODULE_ID_MAIN;
    ready->dst = XELD_MODULE_ID_DISPATCHER;
    ready->event_id = XELD_EVENT_DISPATCHER_STATE_READY;
    send_xeld_event_sync(ready);
    xeld_event_release(ready);
    EchoServer echo;
    if (!WaitForListener() || !echo.Start()) {
        fprintf(stderr, "no command server or echo server\n");
        return 1;
    }

    bool socket_met = true, events_met = true;
    if (only.empty() || only == "socket") {
        printf("== command socket (68-byte request, trivial dispatcher, 12-byte reply) ==\n");
        const double one = OneConnection();
        const double eight = EightConnections();
        PerRequestConnections();
        socket_met = one >= 0.5 && eight >= 0.5;
        printf("  aim: bridge / echo server >= 0.5 on 1 and 8 connections: %s\n", socket_met ? "met" : "MISSED");
        printf("== command socket beside a runaway agent (new connection per legitimate request) ==\n");
        socket_met = BesideHostileConnections() && socket_met;
    }
    if (only.empty() || only == "events") {
        printf("== event channel (scan results with one detection, AntiMalwareEvent XML on channel am) ==\n");
        const double events = EventChannel();
        events_met = events >= 0.5;
        printf("  aim: bridge / (ToXML + raw write) >= 0.5: %s\n", events_met ? "met" : "MISSED");
    }
    bool push_met = true;
    if (only.empty() || only == "push") {
        printf("== configuration push (code 1 through the request dispatcher, peak resident size) ==\n");
        *do_rq = dispatcher;
        push_met = ConfigurationPush();
        *do_rq = TrivialRequest;
    }
    dlclose(bridge);
    const bool met = socket_met && events_met && push_met && !g_failed;

    echo.Stop();
    mgr->StopAllModules();
    mgr->ReleaseAllModules();
    unlink(XELD_CMD_SOCKET_NAME);
    unlink(ModuleMgr::ModuleDumpFile);
    xeld_log_bridge_stop();
    // The pushes left the stored file, the key and the agent version file below it.
    std::error_code ignored;
    if (chdir("/") != 0 || !std::filesystem::remove_all(dir, ignored)) return 1;
    return met ? 0 : 1;
}
