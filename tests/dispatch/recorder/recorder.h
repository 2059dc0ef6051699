// Recorder modules of the dispatcher tests and the hook through which a test answers the events
// they receive. A recorder's start registers the event ids of its argument "rows=<hex>:<hex>..."
// with the dispatcher (priority 2, mode 0, flag 0) and its stop withdraws them all; each event it
// receives is noted in the probe ("recv" with the event id, "payload" and "result" with the
// pointers) and then handed to the hook, which runs inside the module's receive_event.
#pragma once

#include <stdint.h>

#include <functional>

#include "xeld_event.h"

enum : uint32_t {
    RECORDER_A = 0x210000,
    RECORDER_B = 0x220000,
    RECORDER_OBSERVER = 0x119000,   // takes the dispatcher's place to see what the client sends
    RECORDER_SCANCTRL = 0x47d000,   // takes scan control's place for the events other modules send it
};

// Its result is receive_event's. Called on the delivering thread, also re-entrantly.
typedef std::function<int(uint32_t module, xeld_event *event, void **result, uint64_t *result_size)> RecorderHook;

// An empty hook removes it; a running call keeps the hook it started with.
void recorder_set_hook(RecorderHook hook);
int recorder_call_hook(uint32_t module, xeld_event *event, void **result, uint64_t *result_size);
