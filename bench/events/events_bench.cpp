// Event transport benchmark: (a) a synchronous round trip (alloc, send, release) to a trivial
// module beside a direct call through its receive_event pointer with a malloc/free of an event's
// size, on one thread and on 8; (b) asynchronous events per second through each pool beside a raw
// g_thread_pool_push of the same no-op work on a pool of the same size. Each comparison prints its
// ratio beside its aim where it has one (not the round trip on one thread, nor the single-thread
// pools: the README says why). The fixed pools of mode 2 run in a second process of this program, since
// the context's mode is chosen once per process. An argument (sync or async) runs one section
// alone, for a profiler.
#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "xeld_event.h"
#include "xeld_event_ctx.h"
#include "xeld_module_mgr.h"

extern char **environ;

namespace {

const XELD_MODULE_ID kBenchModule = 0x900000;
const char kModulePath[] = XELD_BUILD_LIB_DIR "/libbench_module.so";
const int kRounds = 5;

// Aims: a synchronous round trip on 8 threads at most three times a direct call with a
// malloc/free; an asynchronous pool of several threads at least 0.6 of the events per second of a
// raw pool of its threads.
const double kSyncAim = 3.0, kAsyncAim = 0.6;

class BenchSource : public ModuleSource {
public:
    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) override {
        modules.push_back({kBenchModule, kModulePath, ""});
        return true;
    }
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &, std::vector<uint32_t> &ids) override {
        ids.push_back(kBenchModule);
        return true;
    }
};

std::atomic<uint64_t> g_counted;

void NoRelease(void *) {}

xeld_event *NewEvent(uint32_t flags) {
    xeld_event *e = xeld_event_alloc(0);
    e->src = XELD_MODULE_ID_MAIN;
    e->dst = kBenchModule;
    e->event_id = kBenchModule + 1;
    e->payload = &g_counted;
    e->payload_release = NoRelease;
    e->flags = flags;
    return e;
}

void WaitCounted(uint64_t target) {
    while (g_counted.load(std::memory_order_relaxed) < target) sched_yield();
}

void SyncRoundTrip(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        xeld_event *e = NewEvent(0);
        send_xeld_event_sync(e);
        xeld_event_release(e);
    }
}

decltype(xeld_operations::receive_event) g_receive;

void DirectCall(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        xeld_event *e = (xeld_event *)malloc(sizeof(xeld_event));
        bench::Keep(e);
        memset(e, 0, sizeof *e);
        e->payload = &g_counted;
        void *result = nullptr;
        uint64_t size = 0;
        g_receive(nullptr, e, &result, &size);
        free(e);
    }
}

void RawPoolTask(gpointer data, gpointer) {
    static_cast<std::atomic<uint64_t> *>(data)->fetch_add(1, std::memory_order_relaxed);
}

bench::Result RawPool(const std::string &name, int threads, uint64_t events) {
    GThreadPool *raw = g_thread_pool_new(RawPoolTask, nullptr, threads, TRUE, nullptr);
    bench::Result result = bench::Measure(name.c_str(), events, [raw](uint64_t n) {
        uint64_t target = g_counted.load() + n;
        for (uint64_t i = 0; i < n; i++) g_thread_pool_push(raw, &g_counted, nullptr);
        WaitCounted(target);
    });
    g_thread_pool_free(raw, FALSE, TRUE);
    return result;
}

// Events per second through the pool that flags choose, beside a raw pool of the pool's threads.
// A burst keeps work waiting, so an elastic pool grows to its upper bound: the aim compares it with
// a raw pool of that size, and a second line with one of its starting size.
void AsyncPool(const char *name, uint32_t flags, int threads, int grown = 0) {
    const uint64_t kEvents = 200000;
    const std::string system_name = std::string("async ") + name;
    const std::string raw_name = "raw g_thread_pool_push, " + std::to_string(threads) + " threads";
    const std::string grown_name = "raw g_thread_pool_push, " + std::to_string(grown) + " threads";
    std::vector<std::function<bench::Result()>> runs = {
        [&] {
            return bench::Measure(system_name.c_str(), kEvents, [flags](uint64_t n) {
                uint64_t target = g_counted.load() + n;
                for (uint64_t i = 0; i < n; i++) {
                    xeld_event *e = NewEvent(flags);
                    send_xeld_event_async(e);
                    xeld_event_release(e);
                }
                WaitCounted(target);
            });
        },
        [&] { return RawPool(raw_name, threads, kEvents); },
    };
    if (grown) runs.push_back([&] { return RawPool(grown_name, grown, kEvents); });
    std::vector<bench::Result> r = bench::Fastest(kRounds, runs);
    if (grown) {
        bench::PrintThroughput(r[0], r[2], kAsyncAim);
        bench::PrintRatio(r[0], r[1]);
    } else if (threads == 1) {
        bench::PrintThroughput(r[0], r[1]);  // one worker's hand-off: no aim
    } else {
        bench::PrintThroughput(r[0], r[1], kAsyncAim);
    }
}

void RunFixedPools() {
    AsyncPool("sync-process pool (mode 2, 0x10)", XELD_EVENT_FLAG_SYNC_PROCESS, xeld_sync_process_tp_cnt);
    AsyncPool("sync-file pool (mode 2, 0x20)", XELD_EVENT_FLAG_SYNC_FILE, xeld_sync_file_tp_cnt);
    AsyncPool("async-common pool (mode 2, 0x08)", XELD_EVENT_FLAG_ASYNC_POOL, xeld_async_common_tp_cnt);
    AsyncPool("single-thread pool (mode 2, 0)", 0, 1);
}

void RunSync() {
    const uint64_t kCalls = 2000000;
    std::vector<bench::Result> r = bench::Fastest(kRounds, {
        [&] { return bench::Measure("sync round trip, 1 thread", kCalls, SyncRoundTrip); },
        [&] { return bench::Measure("direct call + malloc/free, 1 thread", kCalls, DirectCall); },
        [&] { return bench::MeasureThreads("sync round trip, 8 threads", 8, kCalls / 8, SyncRoundTrip); },
        [&] {
            return bench::MeasureThreads("direct call + malloc/free, 8 threads", 8, kCalls / 8,
                                         DirectCall);
        },
    });
    bench::PrintSlowdown(r[0], r[1]);  // one thread: no aim
    bench::PrintSlowdown(r[2], r[3], kSyncAim);
    bench::PrintHostScaling(8);
}

void RunElasticPools() {
    AsyncPool("elastic pool A (mode 1, 0)", 0, 8, 64);
    AsyncPool("elastic pool B (mode 1, 0x8)", XELD_EVENT_FLAG_ASYNC_POOL, 8, 32);
    AsyncPool("single-thread pool (mode 1, 0x4)", XELD_EVENT_FLAG_SINGLE_THREAD, 1);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const bool fixed_pools = only == "--fixed-pools";
    char dir[] = "/tmp/xeld-bench-XXXXXX";   // modules.dmp lands in the working directory
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    xeld_thread_pool_mode = fixed_pools ? 2 : 1;
    static BenchSource source;
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->SetModuleSource(&source);
    if (!mgr->Init() || !mgr->InitAllModules() || !mgr->StartAllModules()) {
        fprintf(stderr, "cannot load %s\n", kModulePath);
        return 1;
    }
    void *module = dlopen(kModulePath, RTLD_NOW | RTLD_NOLOAD);
    g_receive = ((get_xeld_operations_func)dlsym(module, "get_xeld_operations"))()->receive_event;

    int status = 0;
    if (fixed_pools) {
        RunFixedPools();
    } else {
        printf("== event transport (payload 0, trivial receiver), fastest of %d rounds ==\n", kRounds);
        if (only.empty() || only == "sync") RunSync();
        if (only.empty() || only == "async") {
            RunElasticPools();
            fflush(stdout);
            char *child_argv[] = {argv[0], (char *)"--fixed-pools", nullptr};
            pid_t child;
            if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) == 0)
                waitpid(child, &status, 0);
        }
    }
    mgr->StopAllModules();
    mgr->ReleaseAllModules();
    dlclose(module);
    unlink(ModuleMgr::ModuleDumpFile);
    rmdir(dir);
    return status == 0 ? 0 : 1;
}
