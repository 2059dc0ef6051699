// Process exclusion module: (a) a match request answered from the verdict cache beside a
// synchronous send to the trivial module of the event benchmarks plus a std::map lookup under a
// mutex, on 1 and 16 threads; (b) a request that misses the cache and tries 100 patterns beside
// 100 direct matcher calls on the same path. Aims: (a) at most 2 times the baseline's time,
// (b) at most 1.5 times.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "xeld_config.h"
#include "xeld_event.h"
#include "xeld_exception.h"
#include "xeld_log.h"
#include "xeld_module_mgr.h"
#include "xeld_wildcard.h"

namespace {

const XELD_MODULE_ID kBenchModule = 0x900000;
const int kPatterns = 100;
const int kCachedPaths = 50;  // each excluded by its own even pattern

class BenchSource : public ModuleSource {
public:
    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) override {
        modules.push_back({kBenchModule, XELD_BUILD_LIB_DIR "/libbench_module.so", ""});
        modules.push_back({XELD_MODULE_ID_EXCEPTION, XELD_BUILD_LIB_DIR "/libxeld_exception.so",
                           "wildcard_exception_enable=1"});
        return true;
    }
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &, std::vector<uint32_t> &ids) override {
        ids.push_back(XELD_MODULE_ID_EXCEPTION);
        ids.push_back(kBenchModule);
        return true;
    }
};

// Half the patterns begin with a literal folder, half with '*' (the matcher then walks the path).
std::string Pattern(int i) {
    char text[64];
    snprintf(text, sizeof text, i % 2 ? "*/lib/plugin-%03d/*.so" : "/opt/vendor-%03d/*/bin/*", i);
    return text;
}

std::string CachedPath(uint64_t i) {
    char text[64];
    snprintf(text, sizeof text, "/opt/vendor-%03d/app/bin/run", (int)(i % kCachedPaths) * 2);
    return text;
}

void SendTo(XELD_MODULE_ID module, XELD_EVENT_ID id, void *payload, xeld_release_func release) {
    xeld_event *e = xeld_event_alloc(0);
    e->src = XELD_MODULE_ID_MAIN;
    e->dst = module;
    e->event_id = id;
    e->payload = payload;
    e->payload_release = release;
    send_xeld_event_sync(e);
    xeld_event_release(e);
}

// The kernel text of a VM record gives the module its 100 patterns.
void Configure() {
    xeld_global_config *global = xeld_event_new_global_config(0);
    global->feature_mask = XELD_FEATURE_AM;
    SendTo(XELD_MODULE_ID_EXCEPTION, XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, global, xeld_event_free_global_config);
    std::string kernel;
    for (int i = 0; i < kPatterns; i++) kernel += (i ? "|" : "") + Pattern(i);
    xeld_vm_config *vm = xeld_event_new_vm_config("bench", 0);
    vm->kernel_exclude_process = strdup(kernel.c_str());
    SendTo(XELD_MODULE_ID_EXCEPTION, XELD_EVENT_DISPATCHER_VM_CONFIG, vm, xeld_event_free_vm_config);
}

int Match(const char *path) {
    xeld_exception_match_request request = {XELD_EXCEPTION_MATCH_EVALUATE, path};
    xeld_event *e = xeld_event_alloc(0);
    e->src = XELD_MODULE_ID_SCANCTRL;
    e->dst = XELD_MODULE_ID_EXCEPTION;
    e->event_id = XELD_EVENT_EXCEPTION_WILDCARD_MATCH;
    e->payload = &request;
    e->payload_size = sizeof request;
    send_xeld_event_sync(e);
    e->payload = nullptr;
    const int reply = e->result ? *(const uint8_t *)e->result : -1;
    xeld_event_release(e);
    return reply;
}

std::mutex g_map_mutex;
std::map<std::string, bool> g_map;

void NoRelease(void *) {}
std::atomic<uint64_t> g_counted;

void CacheHits(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) bench::Keep(Match(CachedPath(i).c_str()));
}

void SendAndMapLookup(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        const std::string path = CachedPath(i);
        SendTo(kBenchModule, kBenchModule + 1, &g_counted, NoRelease);
        std::lock_guard<std::mutex> lock(g_map_mutex);
        bench::Keep(g_map.find(path));
    }
}

std::atomic<uint64_t> g_miss_serial;

std::string MissPath() {
    char text[64];
    snprintf(text, sizeof text, "/usr/libexec/tool-%08llu/bin/run", (unsigned long long)g_miss_serial.fetch_add(1));
    return text;
}

void CacheMisses(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) bench::Keep(Match(MissPath().c_str()));
}

std::vector<std::string> g_patterns;

void DirectMatches(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        const std::string path = MissPath();
        int matched = 0;
        for (const std::string &pattern : g_patterns) matched |= match_wildcard_utf8(pattern.c_str(), path.c_str());
        bench::Keep(matched);
    }
}

}  // namespace

int main() {
    char dir[] = "/tmp/xeld-bench-XXXXXX";  // modules.dmp and the install root land here
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    setenv("XELD_ROOT", dir, 1);
    xeld_log_mask = 0x07;  // the missing ini files and the stop lines are not the subject here
    static BenchSource source;
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->SetModuleSource(&source);
    if (!mgr->Init() || !mgr->InitAllModules() || !mgr->StartAllModules()) {
        fprintf(stderr, "cannot load the modules\n");
        return 1;
    }
    Configure();
    for (int i = 0; i < kPatterns; i++) g_patterns.push_back(Pattern(i));
    for (int i = 0; i < kCachedPaths; i++) {
        g_map[CachedPath(i)] = true;
        if (Match(CachedPath(i).c_str()) != 1) {
            fprintf(stderr, "%s is not excluded\n", CachedPath(i).c_str());
            return 1;
        }
    }

    // Fastest of five rounds, the sides taken in turns: one run of each on this shared machine
    // compared whatever else was running at the two moments.
    const int kRounds = 5;
    const uint64_t kHits = 1000000, kMisses = 50000;
    std::vector<bench::Result> r = bench::Fastest(kRounds, {
        [&] { return bench::Measure("cache hit, 1 thread", kHits, CacheHits); },
        [&] { return bench::Measure("sync send + map lookup, 1 thread", kHits, SendAndMapLookup); },
        [&] { return bench::MeasureThreads("cache hit, 16 threads", 16, kHits / 16, CacheHits); },
        [&] { return bench::MeasureThreads("sync send + map lookup, 16 threads", 16, kHits / 16, SendAndMapLookup); },
        [&] { return bench::Measure("cache miss over 100 patterns", kMisses, CacheMisses); },
        [&] { return bench::Measure("100 direct matcher calls", kMisses, DirectMatches); },
    });
    printf("== process exclusion module: match requests, fastest of %d rounds\n", kRounds);
    bench::PrintLoad();
    bench::PrintSlowdown(r[0], r[1], 2.0);
    bench::PrintSlowdown(r[2], r[3], 2.0);
    bench::PrintHostScaling(16);
    bench::PrintSlowdown(r[4], r[5], 1.5);

    mgr->StopAllModules();
    mgr->ReleaseAllModules();
    unlink(ModuleMgr::ModuleDumpFile);
    rmdir(dir);
    return 0;
}
