// A program whose exit handlers use the main thread's free event records and digest context: it
// starts a module whose stop sends events, leaves the given number of free records in its main
// thread's cache, takes a scan-cache digest, and returns from main with the module still loaded.
// The module manager's exit handler then unloads the module; the program's own, run after it,
// holds many events at once and checks that no record is handed out twice, then adds and finds a
// scan-cache entry. Usage: exit_program <working folder> <free records, 0 to 32>. Exit status 0
// and one line on standard output when all went well; what went wrong on standard error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fake_module.h"
#include "probe.h"
#include "xeld_event.h"
#include "xeld_module_mgr.h"
#include "xeld_scancache.h"

namespace {

const char kVm[] = "vm-exit";
const int kHeld = 3 * 32 + 1;  // more than the cache's batch and a batch of the depot's together

class AlphaSource : public ModuleSource {
public:
    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) override {
        modules.push_back({FAKE_ALPHA, XELD_BUILD_LIB_DIR "/libfake_alpha.so", "stop=send"});
        return true;
    }
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &, std::vector<uint32_t> &ids) override {
        ids.push_back(FAKE_ALPHA);
        return true;
    }
};

[[noreturn]] void Fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    fflush(stderr);
    _exit(1);
}

xeld_file_attr_basic Attributes() {
    xeld_file_attr_basic a{};
    a.ctime = 1;
    a.mtime = 2;
    a.size = 3;
    return a;
}

void AtExit() {
    std::vector<ProbeNote> notes = probe_notes();
    auto sent = std::find_if(notes.begin(), notes.end(), [](const ProbeNote &n) { return n.what == "stop_sent"; });
    if (sent == notes.end()) Fail("the module was not stopped at exit");
    if (sent->value != kFakeStopSends) Fail("the module's stop got no reply to some of its events");

    xeld_event *held[kHeld];
    for (int i = 0; i < kHeld; i++) {
        held[i] = xeld_event_alloc(0);
        if (!held[i]) Fail("no event at exit");
        if (held[i]->refcount != 1 || held[i]->dst != 0 || held[i]->payload) Fail("a record not cleared");
        held[i]->dst = FAKE_ALPHA;
    }
    std::vector<xeld_event *> sorted(held, held + kHeld);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) Fail("a record handed out twice");
    for (xeld_event *e : held) xeld_event_release(e);

    const xeld_file_attr_basic a = Attributes();
    const char text[] = "verdict";
    void *blob = malloc(sizeof text);
    memcpy(blob, text, sizeof text);
    scancache_add(kVm, SCANCACHE_TYPE_AM, "/exit/file", 5, &a, nullptr, 0, blob, sizeof text);
    void *found = nullptr;
    uint32_t size = 0;
    if (!scancache_get(kVm, SCANCACHE_TYPE_AM, "/exit/file", &a, nullptr, 0, &found, &size) ||
        size != sizeof text || memcmp(found, text, size) != 0)
        Fail("the scan cache entry added at exit is not found");
    free(found);
    scancache_flush_all();
    printf("stop sent %d, %d records held, digest ok\n", kFakeStopSends, kHeld);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || chdir(argv[1]) != 0) return 2;
    const int cached = atoi(argv[2]);
    if (cached < 0 || cached > 32) return 2;
    atexit(AtExit);  // before the module manager's, so that it runs after that one

    static AlphaSource source;
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    mgr->SetModuleSource(&source);
    if (!mgr->Init() || !mgr->InitAllModules() || !mgr->StartAllModules()) return 3;

    scancache_policy_set(1, 7, 100, 0, "", "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, 7, 1, "cfg");  // a digest on the main thread

    // Far more records than this thread has used: taking them all leaves its cache empty; giving
    // back `cached` leaves exactly those, the others go back on another thread.
    std::vector<xeld_event *> events;
    for (int i = 0; i < 200; i++) events.push_back(xeld_event_alloc(0));
    for (int i = 0; i < cached; i++) xeld_event_release(events[i]);
    std::thread([&] {
        for (size_t i = cached; i < events.size(); i++) xeld_event_release(events[i]);
    }).join();
    return 0;
}
