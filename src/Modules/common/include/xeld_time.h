// Time conversions of the library: unsigned 64-bit nanoseconds, milliseconds, microseconds, seconds.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

XELD_API uint64_t XELDTimeGetTimeStampNS(void);

XELD_API uint64_t XELDTimeNsToSec(uint64_t ns);
XELD_API uint64_t XELDTimeNsToMs(uint64_t ns);
XELD_API uint64_t XELDTimeNsToUs(uint64_t ns);
XELD_API uint64_t XELDTimeSecToMs(uint64_t sec);
XELD_API uint64_t XELDTimeSecToUs(uint64_t sec);
XELD_API uint64_t XELDTimeSecToNs(uint64_t sec);
XELD_API uint64_t XELDTimeMsToSec(uint64_t ms);
XELD_API uint64_t XELDTimeMsToUs(uint64_t ms);
XELD_API uint64_t XELDTimeMsToNs(uint64_t ms);
XELD_API uint64_t XELDTimeUsToSec(uint64_t us);
XELD_API uint64_t XELDTimeUsToMs(uint64_t us);
XELD_API uint64_t XELDTimeUsToNs(uint64_t us);

// Whole seconds of the file times, in nanoseconds (the sub-second part is not added).
XELD_API void XELDTimeStatToNs(const struct stat *st, uint64_t *access_ns, uint64_t *modify_ns,
                               uint64_t *change_ns);

// The real-time clock plus us microseconds, for timed waits.
XELD_API void XELDTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us);
// The same from a given clock reading (the clock-free core, for tests).
XELD_API void XELDTimeAddUs(struct timespec *ts, const struct timespec *now, uint64_t us);

XELD_EXTERN_C_END
