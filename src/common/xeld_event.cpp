// Event records and their delivery. Reference counts change only atomically, so the last release
// happens exactly once; a synchronous send runs the whole delivery on the sender's thread.
#include "xeld_event.h"

#include <stdlib.h>
#include <time.h>

#include "xeld_event_ctx.h"
#include "xeld_event_records.h"
#include "xeld_module_mgr.h"
#include "xeld_tsan.h"

namespace {

const int32_t kEventMarker = 100;

void ReleaseBlock(void *data, xeld_release_func release) {
    if (!data) return;
    if (release)
        release(data);
    else
        free(data);
}

// Retain, Release and NowNs are xeld_event_retain, xeld_event_release and XELDTimeGetTimeStampNS,
// called directly on the delivery path: a call from inside the library to one of its exported
// functions goes through the PLT.
void Retain(xeld_event *event) { __atomic_add_fetch(&event->refcount, 1, __ATOMIC_ACQ_REL); }

int Release(xeld_event *event) {
    int32_t before = __atomic_load_n(&event->refcount, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&event->refcount, &before, before - 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
    }
    if (before != 1) return 1;
    ReleaseBlock(event->payload, event->payload_release);
    ReleaseBlock(event->result, event->result_release);
    sem_destroy(&event->sems[1]);
    sem_destroy(&event->sems[0]);
    xeld_event_record_free(event);
    return 0;
}

uint64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

xeld_ctx *ContextOrAbort() {
    xeld_ctx *ctx = get_xeld_ctx();
    if (!ctx) abort();
    return ctx;
}

// Steps common to both sends; answers the pending count this send made. The pending count and the
// sequence number are two atomic counters rather than one locked pair: nothing reads them as a
// pair, and a shared mutex taken twice per event made eight senders four times slower.
int32_t BeginSend(xeld_ctx *ctx, xeld_event *event, uint64_t now) {
    event->send_time_ns = now;
    Retain(event);
    int32_t pending = __atomic_add_fetch(&ctx->pending, 1, __ATOMIC_RELAXED);
    event->seq = __atomic_add_fetch(&ctx->seq, 1, __ATOMIC_RELAXED);
    return pending;
}

// Release: whoever sees the pending count fall also sees what the delivery did.
void EndDelivery(xeld_ctx *ctx) { __atomic_sub_fetch(&ctx->pending, 1, __ATOMIC_RELEASE); }

GThreadPool *ChoosePool(const xeld_ctx *ctx, uint32_t flags) {
    if (ctx->mode == 1) {
        if (flags & XELD_EVENT_FLAG_SINGLE_THREAD) return ctx->single_tp;
        if (flags & XELD_EVENT_FLAG_ASYNC_POOL) {
            xeld_thread_pool_adjust(ctx->async_tp, 8, 32);
            return ctx->async_tp;
        }
        xeld_thread_pool_adjust(ctx->sync_tp, 8, 64);
        return ctx->sync_tp;
    }
    switch (flags & XELD_EVENT_POOL_MASK) {
    case XELD_EVENT_FLAG_SYNC_PROCESS: return ctx->sync_process_tp;
    case XELD_EVENT_FLAG_SYNC_FILE: return ctx->sync_file_tp;
    case XELD_EVENT_FLAG_ASYNC_POOL: return ctx->async_common_tp;
    default: return ctx->single_tp;
    }
}

// The statistics pair of an asynchronous event. In mode 1 flag 0x8 counts for pool B even when
// 0x4 sent the event to the single-thread pool.
xeld_pool_stat *StatOf(xeld_ctx *ctx, uint32_t flags) {
    if (ctx->mode == 1) {
        if (flags & XELD_EVENT_FLAG_ASYNC_POOL) return &ctx->stats[XELD_POOL_STAT_ASYNC];
        if (flags & XELD_EVENT_FLAG_SINGLE_THREAD) return &ctx->stats[XELD_POOL_STAT_SINGLE];
        return &ctx->stats[XELD_POOL_STAT_SYNC];
    }
    switch (flags & XELD_EVENT_POOL_MASK) {
    case XELD_EVENT_FLAG_SYNC_PROCESS: return &ctx->stats[XELD_POOL_STAT_SYNC_PROCESS];
    case XELD_EVENT_FLAG_SYNC_FILE: return &ctx->stats[XELD_POOL_STAT_SYNC_FILE];
    case XELD_EVENT_FLAG_ASYNC_POOL: return &ctx->stats[XELD_POOL_STAT_ASYNC_COMMON];
    default: return &ctx->stats[XELD_POOL_STAT_SINGLE];
    }
}

void PassGate(xeld_ctx *ctx) {
    // The flag is written under the gate mutex; an open gate is passed without taking it.
    if (__atomic_load_n(&ctx->gate_open, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&ctx->gate_mutex);
    while (!__atomic_load_n(&ctx->gate_open, __ATOMIC_ACQUIRE))
        pthread_cond_wait(&ctx->gate_cond, &ctx->gate_mutex);
    pthread_mutex_unlock(&ctx->gate_mutex);
}

// Delivery of one event, handling from the time given.
void Deliver(xeld_ctx *ctx, xeld_event *event, uint64_t handle_time_ns) {
    event->handle_time_ns = handle_time_ns;
    if (!event->synchronous) {
        xeld_pool_stat *stat = StatOf(ctx, event->flags);
        uint64_t waited = event->handle_time_ns > event->send_time_ns
                              ? event->handle_time_ns - event->send_time_ns
                              : 0;
        __atomic_add_fetch(&stat->dequeue_time_us, waited / 1000, __ATOMIC_RELAXED);
        __atomic_add_fetch(&stat->dequeue_count, 1, __ATOMIC_RELAXED);
    }
    PassGate(ctx);

    if (event->dst == XELD_MODULE_ID_MAIN) {
        Retain(event);
        XELD_TSAN_RELEASE(event);   // the main loop acquires it when it takes the event
        g_async_queue_push(ctx->main_queue, event);
    }

    void *result = NULL;
    uint64_t result_size = 0;
    ModuleMgr::GetInstance()->HandleEvent(event, &result, &result_size);
    if (!event->result) {
        event->result = result;
        event->result_size = result_size;
    } else if (result && result != event->result) {
        // The sender's attached record stays the reply; a second block the receiver handed
        // back would otherwise be lost.
        free(result);
    }

    Release(event);
    EndDelivery(ctx);
}

}  // namespace

XELD_EXTERN_C_BEGIN

xeld_event *xeld_event_alloc(uint64_t payload_size) {
    xeld_event *event = xeld_event_record_new();
    if (!event) return NULL;
    if (sem_init(&event->sems[0], 0, 0) != 0) {
        xeld_event_record_free(event);
        return NULL;
    }
    if (sem_init(&event->sems[1], 0, 0) != 0) {
        sem_destroy(&event->sems[0]);
        xeld_event_record_free(event);
        return NULL;
    }
    if (payload_size > 0) {
        event->payload = calloc(1, payload_size);
        if (!event->payload) {
            sem_destroy(&event->sems[1]);
            sem_destroy(&event->sems[0]);
            xeld_event_record_free(event);
            return NULL;
        }
        event->payload_size = payload_size;
    }
    event->refcount = 1;
    event->marker = kEventMarker;
    return event;
}

void xeld_event_retain(xeld_event *event) { Retain(event); }

int xeld_event_release(xeld_event *event) { return Release(event); }

// The delivery starts as the send does: one clock reading stamps both.
int send_xeld_event_sync(xeld_event *event) {
    xeld_ctx *ctx = ContextOrAbort();
    event->synchronous = 1;
    const uint64_t now = NowNs();
    BeginSend(ctx, event, now);
    Deliver(ctx, event, now);
    return 0;
}

int send_xeld_event_async(xeld_event *event) {
    xeld_ctx *ctx = ContextOrAbort();
    int32_t pending = BeginSend(ctx, event, NowNs());
    int max_event = xeld_max_event;
    if (max_event != 0 && pending > max_event && (event->flags & XELD_EVENT_FLAG_DROPPABLE)) {
        Release(event);
        EndDelivery(ctx);
        __atomic_add_fetch(&ctx->dropped, 1, __ATOMIC_RELAXED);
        return 0;
    }
    event->synchronous = 0;
    GThreadPool *pool = ChoosePool(ctx, event->flags);
    XELD_TSAN_RELEASE(event);
    g_thread_pool_push(pool, event, NULL);
    return 0;
}

void xeld_event_handler(void *data, void *unused) {
    (void)unused;
    xeld_event *event = (xeld_event *)data;
    // The sender's core wrote the record a moment ago: fetch all its lines at once.
    for (size_t line = 0; line < sizeof *event; line += 64)
        __builtin_prefetch(reinterpret_cast<const char *>(event) + line, 1);
    XELD_TSAN_ACQUIRE(event);
    Deliver(ContextOrAbort(), event, NowNs());
}

XELD_EXTERN_C_END
