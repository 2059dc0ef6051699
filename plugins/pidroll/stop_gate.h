// Stop gate of the Lua functions: counts the calls in flight and lets a stop wait for the last one.
// Lock order: stop_lock_ before cond_lock_; stop_lock_ is never taken while cond_lock_ is held.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "xeld_lock.h"

namespace Pidroll {

class StopGate {
public:
    StopGate();
    ~StopGate();
    StopGate(const StopGate &) = delete;
    StopGate &operator=(const StopGate &) = delete;

    // False once stopped: the call is refused and not counted.
    bool Enter();
    // Every call that entered leaves exactly once.
    void Leave();
    // Refuses every later call, then waits until no call is in flight, at most timeout_ms in all;
    // true when none is left.
    bool Stop(unsigned timeout_ms);
    int32_t InFlight();

private:
    LockMutex stop_lock_;  // stop_flag_ and in_flight_
    LockMutex cond_lock_;  // only carries the wake-up of Stop
    pthread_cond_t stop_cond_;
    bool stop_flag_;
    int32_t in_flight_;
};

}  // namespace Pidroll
