// Stand-in health-check engine: it only knows whether it runs.
#include "xeld_healthcheck.h"

#include <atomic>

namespace {
std::atomic<bool> engine_running{false};
}

extern "C" {

__attribute__((visibility("default"))) int InitHCEngine(void) {
    engine_running = true;
    return 0;
}

__attribute__((visibility("default"))) int FiniHCEngine(void) {
    engine_running = false;
    return 0;
}

// 0 while the engine runs, -1 before it starts and after it stops.
__attribute__((visibility("default"))) int DoHealthCheck(void) { return engine_running ? 0 : -1; }

}
