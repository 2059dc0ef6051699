// Command socket benchmark: 68-byte requests answered by the bridge's server (loaded by the module
// manager, a trivial request dispatcher in place of the request table) beside an AF_UNIX echo
// server of the same shape (one thread per connection, 68 bytes in, 12 out) in the same run, on 1
// and 8 connections and with a new connection per request. Aim: at least 0.5x the echo server on
// 1 and 8 connections; the program ends with 1 when the bridge falls below that.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "am_cmd_server.h"
#include "bench_util.h"
#include "xeld_agent.h"
#include "xeld_event.h"
#include "xeld_log.h"
#include "xeld_module_mgr.h"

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

bool WaitForListener() {
    xeld_agent::Client client;
    for (int i = 0; i < 1000; i++) {
        if (client.Connect(XELD_CMD_SOCKET_NAME)) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

int main() {
    xeld_log_mask = 0;   // the bridge's lines would only go to standard error
    char dir[] = "/tmp/xeld-bench-XXXXXX";   // the command socket and modules.dmp land here
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    static BenchSource source;
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->SetModuleSource(&source);
    if (!mgr->Init() || !mgr->InitAllModules() || !mgr->StartAllModules()) {
        fprintf(stderr, "cannot load %s\n", kBridgePath);
        return 1;
    }
    void *bridge = dlopen(kBridgePath, RTLD_NOW | RTLD_NOLOAD);
    *(cmd_handler_do_rq_func *)dlsym(bridge, "cmd_handler_do_rq") = TrivialRequest;
    dlclose(bridge);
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

    printf("== command socket (68-byte request, trivial dispatcher, 12-byte reply) ==\n");
    const double one = OneConnection();
    const double eight = EightConnections();
    PerRequestConnections();
    const bool met = one >= 0.5 && eight >= 0.5 && !g_failed;
    printf("  aim: bridge / echo server >= 0.5 on 1 and 8 connections: %s\n", met ? "met" : "MISSED");

    echo.Stop();
    mgr->StopAllModules();
    mgr->ReleaseAllModules();
    unlink(XELD_CMD_SOCKET_NAME);
    unlink(ModuleMgr::ModuleDumpFile);
    rmdir(dir);
    return met ? 0 : 1;
}
