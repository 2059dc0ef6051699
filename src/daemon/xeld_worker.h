// State of the worker process that its parts share.
#pragma once

#include <atomic>

#include "xeld_event.h"

// 1 from the start until the main loop is told to end. Lock-free, so the fatal-signal handlers
// may clear it too.
extern std::atomic<int> xeld_running;
static_assert(std::atomic<int>::is_always_lock_free, "cleared from signal handlers");

// An event without payload from the daemon core, sent synchronously or asynchronously; -1 when
// none can be allocated.
int xeld_main_send_event(XELD_EVENT_ID id, XELD_MODULE_ID dst, bool synchronous);
