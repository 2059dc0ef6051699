// Time conversions of the library.
#include "xeld_time.h"

// Reads the wall clock and converts unsigned 64-bit counts between time units. Conversions to a
// coarser unit drop the remainder; those to a finer one wrap on overflow. The deadline sum is kept
// apart from the clock read, so it can be worked from any given start.
XELD_EXTERN_C_BEGIN

uint64_t XELDTimeGetTimeStampNS(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

uint64_t XELDTimeNsToSec(uint64_t ns) { return ns / 1000000000ULL; }
uint64_t XELDTimeNsToMs(uint64_t ns) { return ns / 1000000ULL; }
uint64_t XELDTimeNsToUs(uint64_t ns) { return ns / 1000ULL; }
uint64_t XELDTimeSecToMs(uint64_t sec) { return sec * 1000ULL; }
uint64_t XELDTimeSecToUs(uint64_t sec) { return sec * 1000000ULL; }
uint64_t XELDTimeSecToNs(uint64_t sec) { return sec * 1000000000ULL; }
uint64_t XELDTimeMsToSec(uint64_t ms) { return ms / 1000ULL; }
uint64_t XELDTimeMsToUs(uint64_t ms) { return ms * 1000ULL; }
uint64_t XELDTimeMsToNs(uint64_t ms) { return ms * 1000000ULL; }
uint64_t XELDTimeUsToSec(uint64_t us) { return us / 1000000ULL; }
uint64_t XELDTimeUsToMs(uint64_t us) { return us / 1000ULL; }
uint64_t XELDTimeUsToNs(uint64_t us) { return us * 1000ULL; }

void XELDTimeStatToNs(const struct stat *st, uint64_t *access_ns, uint64_t *modify_ns,
                      uint64_t *change_ns) {
    // Only whole seconds are taken, so each result is a multiple of 1000000000; a null output is
    // skipped.
    if (access_ns) *access_ns = XELDTimeSecToNs((uint64_t)st->st_atime);
    if (modify_ns) *modify_ns = XELDTimeSecToNs((uint64_t)st->st_mtime);
    if (change_ns) *change_ns = XELDTimeSecToNs((uint64_t)st->st_ctime);
}

void XELDTimeAddUs(struct timespec *ts, const struct timespec *now, uint64_t us) {
    // At most one second carries while now->tv_nsec is below 1000000000: from 10 s 900000000 ns,
    // us = 2300000 gives nsec 1200000000, hence 13 s 200000000 ns.
    uint64_t nsec = (uint64_t)now->tv_nsec + (us % 1000000ULL) * 1000ULL;
    ts->tv_sec = now->tv_sec + (time_t)(us / 1000000ULL) + (time_t)(nsec / 1000000000ULL);
    ts->tv_nsec = (long)(nsec % 1000000000ULL);
}

void XELDTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    XELDTimeAddUs(ts, &now, us);
}

XELD_EXTERN_C_END
