// Profiling timers on the monotonic clock, and ScopeTimer, which times a block when
// ScopeTimer::ScopeTimerEnabled is set (the system never sets it) and logs it under mask bit 0x20.
#pragma once

#include <stdint.h>
#include <time.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

typedef struct profiling_s {
    int32_t count;          // intervals measured
    struct timespec start;
    struct timespec stop;
    struct timespec total;  // nanoseconds kept below 1000000000
    char name[32];
} profiling_t;

XELD_API void profilingInit(profiling_t *p, const char *name);
XELD_API void profilingTimeStart(profiling_t *p);
XELD_API void profilingTimeStop(profiling_t *p);
// Adds stop - start to the total and counts one interval.
XELD_API void profilingTimeDiff(profiling_t *p);
XELD_API void profileTimeAdd(profiling_t *p, time_t sec, long nsec);
XELD_API int64_t profilingGetEscapedTimeNS(const profiling_t *p);
XELD_API double profilingGetEscapedTimeMS(const profiling_t *p);
XELD_API double profilingGetAverageTimeNS(const profiling_t *p);
XELD_API double profilingGetAverageTimeMS(const profiling_t *p);

XELD_EXTERN_C_END

#ifdef __cplusplus
class XELD_API ScopeTimer {
public:
    static bool ScopeTimerEnabled;

    ScopeTimer();
    explicit ScopeTimer(const char *name);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer &operator=(const ScopeTimer &) = delete;

private:
    profiling_t prof_ = {};
};
#endif
