// Stop gate of the Lua functions. Stop waits against one absolute monotonic deadline and reads the
// count under stop_lock_ after every wake-up, so neither a spurious wake-up nor a clock change ends
// the wait early; it takes cond_lock_ before releasing stop_lock_, so the last Leave cannot
// broadcast between its check and its wait.
#include "stop_gate.h"

#include <time.h>

namespace Pidroll {

StopGate::StopGate() : stop_flag_(false), in_flight_(0) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&stop_cond_, &attr);
    pthread_condattr_destroy(&attr);
}

StopGate::~StopGate() { pthread_cond_destroy(&stop_cond_); }

bool StopGate::Enter() {
    ScopeLock lock(&stop_lock_);
    if (stop_flag_) return false;
    ++in_flight_;
    return true;
}

void StopGate::Leave() {
    ScopeLock lock(&stop_lock_);
    if (in_flight_ > 0) --in_flight_;
    if (stop_flag_ && in_flight_ == 0) {
        ScopeLock cond(&cond_lock_);
        pthread_cond_broadcast(&stop_cond_);
    }
}

bool StopGate::Stop(unsigned timeout_ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    stop_lock_.Lock();
    stop_flag_ = true;
    while (in_flight_ > 0) {
        cond_lock_.Lock();
        stop_lock_.Unlock();
        int rc = pthread_cond_timedwait(&stop_cond_, cond_lock_.Native(), &deadline);
        cond_lock_.Unlock();
        stop_lock_.Lock();
        if (rc != 0 && in_flight_ > 0) break;  // ETIMEDOUT: the deadline passed with calls in flight
    }
    bool drained = in_flight_ == 0;
    stop_lock_.Unlock();
    return drained;
}

int32_t StopGate::InFlight() {
    ScopeLock lock(&stop_lock_);
    return in_flight_;
}

}  // namespace Pidroll
