// The trivial module of the event benchmarks: counts the events whose payload is a counter.
#include <atomic>

#include "xeld_module.h"

namespace {

const XELD_MODULE_ID kBenchModule = 0x900000;

void *BenchInit(const char *) {
    static int context;
    return &context;
}
void BenchDestroy(void *) {}
int BenchStart(void *) { return 0; }
int BenchStop(void *) { return 0; }
XELD_MODULE_ID BenchId() { return kBenchModule; }

int BenchReceive(void *, xeld_event *event, void **, uint64_t *) {
    if (event->payload) static_cast<std::atomic<uint64_t> *>(event->payload)->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

xeld_operations bench_module_ope = {
    BenchInit,     // init
    BenchDestroy,  // destroy
    BenchStart,    // start
    BenchStop,     // stop
    BenchId,       // interested_event
    BenchReceive,  // receive_event
    BenchId,       // module_id
    nullptr,       // crash
    nullptr,       // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &bench_module_ope; }
XELD_EXTERN_C_END
