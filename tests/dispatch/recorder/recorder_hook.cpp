// The hook that the recorder modules and the test share: copied under the lock and called
// without it, since a hook may send events that come back to a recorder on the same thread.
#include <mutex>

#include "recorder.h"

namespace {
std::mutex g_mutex;
RecorderHook g_hook;
}  // namespace

void recorder_set_hook(RecorderHook hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = std::move(hook);
}

int recorder_call_hook(uint32_t module, xeld_event *event, void **result, uint64_t *result_size) {
    RecorderHook hook;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        hook = g_hook;
    }
    return hook ? hook(module, event, result, result_size) : 0;
}
