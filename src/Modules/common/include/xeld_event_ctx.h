// The event-bus context: the worker pools, the daemon core's queue, the gate, the pending and
// dropped counters and the per-pool statistics; one per process, never freed. The pools are those
// of the thread-pool mode the context was created with, and events are routed by that mode.
#pragma once

#include <glib.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "xeld_event.h"
#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Statistics of one pool: events delivered and their total waiting time (handling start minus
// send), both changed and read only atomically. Each pool's pair has a cache line of its own, so
// that the threads of different pools do not take turns at one line.
typedef struct _xeld_pool_stat {
    volatile uint64_t dequeue_count;
    volatile uint64_t dequeue_time_us;
} __attribute__((aligned(64))) xeld_pool_stat;

// Index of each pool's pair in xeld_ctx.stats.
enum {
    XELD_POOL_STAT_ASYNC = 0,         // elastic pool B
    XELD_POOL_STAT_SYNC = 1,          // elastic pool A
    XELD_POOL_STAT_SINGLE = 2,
    XELD_POOL_STAT_ASYNC_COMMON = 3,
    XELD_POOL_STAT_SYNC_PROCESS = 4,
    XELD_POOL_STAT_SYNC_FILE = 5,
    XELD_POOL_STAT_COUNT = 6
};

// Field order as the context is specified. What every send and delivery only reads (gate, pools,
// mode) lies apart from the counters that every send writes (sequence, pending), which share one
// cache line, and from the statistics; the context is allocated on a cache-line boundary.
typedef struct _xeld_ctx {
    uint32_t gate_open;               // 1 while deliveries may proceed
    pthread_mutex_t gate_mutex;
    pthread_cond_t gate_cond;
    GThreadPool *sync_tp;             // mode 1, elastic pool A: no flag 0x4 or 0x8; 8 to 64 threads
    GThreadPool *async_tp;            // mode 1, elastic pool B: flag 0x8; 8 to 32 threads
    GThreadPool *single_tp;           // both modes, one thread
    // One reference to each event for 0x100400; the main loop takes it with XELD_TSAN_ACQUIRE
    // (xeld_tsan.h) on the event and releases it.
    GAsyncQueue *main_queue;
    uint16_t seq __attribute__((aligned(64)));  // last sequence number handed out; atomic
    GHashTable *destructors;          // event id -> xeld_event_destructor
    pthread_mutex_t destructors_mutex;
    volatile int32_t pending;         // sent and not yet fully delivered; atomic
    volatile int32_t dropped;         // droppable events discarded; atomic
    xeld_pool_stat stats[XELD_POOL_STAT_COUNT];
    GThreadPool *sync_process_tp;     // mode 2: pool bits 0x10
    GThreadPool *sync_file_tp;        // mode 2: pool bits 0x20
    GThreadPool *async_common_tp;     // mode 2: pool bits 0x08
    int32_t mode;                     // 1 or 2: the thread-pool mode the pools were made for
} xeld_ctx;

// Tunables, filled by the daemon from its ini line and options before the context is created.
XELD_API extern int xeld_thread_pool_mode;       // 1 elastic pools, 2 fixed pools; 1
XELD_API extern int xeld_thread_pool_mode_ini;   // mode the ini line gives, 0 for none; 0
XELD_API extern int xeld_sync_process_tp_cnt;    // 8
XELD_API extern int xeld_sync_file_tp_cnt;       // 8
XELD_API extern int xeld_async_common_tp_cnt;    // 16
XELD_API extern int xeld_max_event;              // pending count above which droppable events go; 5000, 0 never

// Creates the context with the pools of xeld_thread_pool_mode (once; later calls return it), or NULL.
XELD_API xeld_ctx *init_xeld_ctx(void);
// The context, created on first use; NULL only when it cannot be created.
XELD_API xeld_ctx *get_xeld_ctx(void);

// Closes the gate: deliveries wait in their threads (a synchronous send in the sender's) until
// xeld_event_thread_resume; so the thread that will open it must not send synchronously meanwhile.
XELD_API int xeld_event_thread_stop(void);
XELD_API int xeld_event_thread_resume(void);

// Grows an elastic pool's thread limit by 8 while tasks wait (1; 3 when already at upper) and
// shrinks it by 8 when none does (2; 0 when already at lower).
XELD_API int xeld_thread_pool_adjust(GThreadPool *pool, int lower, int upper);

// Thread-pool and event-source modes.
XELD_API bool xeld_thread_pool_mode_valid(int mode);     // 0, 1, 2
XELD_API bool xeld_thread_pool_mode_set(int mode);       // 1, 2: a mode that is actually set
// A configured mode that would change the running one; never while the ini line sets the mode.
XELD_API bool xeld_thread_pool_mode_changed(int mode);
XELD_API bool xeld_event_source_mode_valid(int mode);    // -1 .. 2
// threadPoolMode of "./amgblcfg.xml", or 0.
XELD_API int xeld_thread_pool_mode_get_from_config(void);
// xeld_thread_pool_mode := the ini mode, else the stored one, else 1; before the context exists.
XELD_API void xeld_thread_pool_mode_set_default(void);

XELD_EXTERN_C_END
