// Scan-cache kinds and the statistics block that each cache counts into. The blocks live in the
// daemon-state record, shared between processes, so the layout is fixed: nine int32 counters.
#pragma once

#include <stdint.h>

typedef int32_t scancache_type_t;
enum {
    SCANCACHE_TYPE_AM = 0,
    SCANCACHE_TYPE_AM_S = 1,  // served by the "AM" cache; its own block shows only its capacity
    SCANCACHE_TYPE_AM_RT = 2,
    SCANCACHE_TYPE_IM = 3,
    SCANCACHE_TYPE_COUNT = 4
};

typedef struct scancache_stats {
    int32_t max;        // capacity
    int32_t size;       // entries after the last successful addition, resize or flush
    int32_t add;        // additions attempted
    int32_t expire;     // stale entries removed by lookups
    int32_t evict;      // entries evicted by additions
    int32_t collision;  // additions discarded: key or priority slot taken
    int32_t query;      // lookups
    int32_t hit;        // lookups that found a fresh entry
    int32_t miss;       // lookups that found no entry
} scancache_stats;

#ifdef __cplusplus
static_assert(sizeof(scancache_stats) == 36, "the statistics block is shared between processes");
#endif
