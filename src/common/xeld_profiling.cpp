// Profiling timers and the scope timer.
#include "xeld_profiling.h"

#include <glib.h>
#include <string.h>

#include "xeld_log.h"

XELD_EXTERN_C_BEGIN

void profilingInit(profiling_t *p, const char *name) {
    // Zeroes total and count, which profilingTimeDiff only ever adds to, so a timer must pass
    // through here before its first interval.
    memset(p, 0, sizeof(*p));
    g_strlcpy(p->name, name ? name : "", sizeof p->name);
}

void profilingTimeStart(profiling_t *p) { clock_gettime(CLOCK_MONOTONIC, &p->start); }

void profilingTimeStop(profiling_t *p) { clock_gettime(CLOCK_MONOTONIC, &p->stop); }

// Carries at most one second, so nsec has to be below 1000000000: 700000000 plus 600000000 becomes
// one more second and 300000000.
void profileTimeAdd(profiling_t *p, time_t sec, long nsec) {
    p->total.tv_sec += sec;
    p->total.tv_nsec += nsec;
    if (p->total.tv_nsec > 999999999) {
        p->total.tv_sec += 1;
        p->total.tv_nsec -= 1000000000;
    }
}

// Adds the latest start-to-stop span to the total and counts it, so it belongs after
// profilingTimeStop, once per interval.
void profilingTimeDiff(profiling_t *p) {
    time_t sec = p->stop.tv_sec - p->start.tv_sec;
    long nsec = p->stop.tv_nsec - p->start.tv_nsec;
    // Borrows a second when the nanoseconds run backwards: 1 s 900000000 to 3 s 100000000 gives 2
    // s and -800000000, then 1 s and 200000000.
    if (nsec < 0) {
        sec -= 1;
        nsec += 1000000000;
    }
    profileTimeAdd(p, sec, nsec);
    p->count++;
}

int64_t profilingGetEscapedTimeNS(const profiling_t *p) {
    return (int64_t)p->total.tv_sec * 1000000000LL + p->total.tv_nsec;
}

double profilingGetEscapedTimeMS(const profiling_t *p) {
    return (double)profilingGetEscapedTimeNS(p) / 1000000.0;
}

double profilingGetAverageTimeNS(const profiling_t *p) {
    // A timer with no finished interval averages 0.0 instead of dividing by zero.
    return p->count ? (double)profilingGetEscapedTimeNS(p) / p->count : 0.0;
}

double profilingGetAverageTimeMS(const profiling_t *p) {
    return p->count ? profilingGetEscapedTimeMS(p) / p->count : 0.0;
}

XELD_EXTERN_C_END

bool ScopeTimer::ScopeTimerEnabled = false;

ScopeTimer::ScopeTimer() : ScopeTimer(NULL) {}

ScopeTimer::ScopeTimer(const char *name) {
    if (!ScopeTimerEnabled) return;
    profilingInit(&prof_, name);
    profilingTimeStart(&prof_);
}

ScopeTimer::~ScopeTimer() {
    if (!ScopeTimerEnabled) return;
    profilingTimeStop(&prof_);
    profilingTimeDiff(&prof_);
    XELD_LOG(LOG_NOTICE, "[PROFILING] %s used %ld ns, %.3f ms", prof_.name,
             (long)profilingGetEscapedTimeNS(&prof_), profilingGetEscapedTimeMS(&prof_));
}
