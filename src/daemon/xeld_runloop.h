// The worker's main loop on the daemon-core queue, and the watchdog of the orderly stop.
#pragma once

#include "xeld_event_ctx.h"

// Runs until an exit event, a thread-pool mode change, a lost supervisor (daemon mode) or a
// cleared running flag ends it.
void main_runloop(xeld_ctx *ctx);

// Starts the watchdog thread of the orderly stop: after timeout seconds it ends the process with
// status 1 and no exit handlers (at once for 0 or less). False when it cannot be created.
bool xeld_watchdog_start(int timeout);
// The orderly stop is done: the watchdog logs no more and ends the process no more.
void xeld_watchdog_stand_down(void);
