// The event-bus context: created once, with the pools of the thread-pool mode of that moment, and
// kept until the process ends. Creation is serialised; readers take the published pointer.
#include "xeld_event_ctx.h"

#include <stdlib.h>
#include <string.h>

#include "xeld_event.h"
#include "xeld_log.h"

// Builds the event-bus context on first use: the gate, the main queue, the registry table, then
// the pools, whose threads run xeld_event_handler. A failed build is unwound and publishes
// nothing, so the next call tries again. The build reads the mode and the thread counts, so
// changing them later does not resize these pools. Stop and resume only close and open the gate at
// which deliveries wait; events can still be queued meanwhile.
XELD_EXTERN_C_BEGIN

int xeld_thread_pool_mode = 1;
int xeld_thread_pool_mode_ini = 0;
int xeld_sync_process_tp_cnt = 8;
int xeld_sync_file_tp_cnt = 8;
int xeld_async_common_tp_cnt = 16;
int xeld_max_event = 5000;

XELD_EXTERN_C_END

namespace {

xeld_ctx *g_ctx;   // published with release once complete
pthread_mutex_t g_ctx_create_mutex = PTHREAD_MUTEX_INITIALIZER;

GThreadPool *NewPool(int threads) {
    GError *error = NULL;
    GThreadPool *pool = g_thread_pool_new(xeld_event_handler, NULL, threads, TRUE, &error);
    if (!pool) {
        XELD_LOG(LOG_ERR, "Create thread pool of %d threads failed: %s", threads,
                 error ? error->message : "");
        g_clear_error(&error);
    }
    return pool;
}

void FreePool(GThreadPool *pool) {
    if (pool) g_thread_pool_free(pool, TRUE, FALSE);
}

// Serves a build that failed halfway. The context was zeroed, so a pointer not yet set is skipped,
// and made_mutexes tells which primitives exist: with 1 only gate_mutex is destroyed.
void FreeContext(xeld_ctx *ctx, int made_mutexes) {
    FreePool(ctx->sync_tp);
    FreePool(ctx->async_tp);
    FreePool(ctx->single_tp);
    FreePool(ctx->sync_process_tp);
    FreePool(ctx->sync_file_tp);
    FreePool(ctx->async_common_tp);
    if (ctx->main_queue) g_async_queue_unref(ctx->main_queue);
    if (ctx->destructors) g_hash_table_destroy(ctx->destructors);
    if (made_mutexes > 2) pthread_mutex_destroy(&ctx->destructors_mutex);
    if (made_mutexes > 1) pthread_cond_destroy(&ctx->gate_cond);
    if (made_mutexes > 0) pthread_mutex_destroy(&ctx->gate_mutex);
    free(ctx);
}

bool MakePools(xeld_ctx *ctx) {
    if (ctx->mode == 1) {
        // The threads an elastic pool sheds wait, unused, for its next growth (15 s at most)
        // instead of ending: growing and shrinking by 8 as work comes and goes would otherwise
        // create and end eight threads each time.
        g_thread_pool_set_max_unused_threads((64 - 8) + (32 - 8));
        ctx->sync_tp = NewPool(8);
        ctx->async_tp = NewPool(8);
        // One thread, so the events of this pool are handled one at a time.
        ctx->single_tp = NewPool(1);
        return ctx->sync_tp && ctx->async_tp && ctx->single_tp;
    }
    ctx->sync_process_tp = NewPool(xeld_sync_process_tp_cnt);
    ctx->sync_file_tp = NewPool(xeld_sync_file_tp_cnt);
    ctx->async_common_tp = NewPool(xeld_async_common_tp_cnt);
    ctx->single_tp = NewPool(1);
    return ctx->sync_process_tp && ctx->sync_file_tp && ctx->async_common_tp && ctx->single_tp;
}

xeld_ctx *CreateContext() {
    void *memory = NULL;
    if (posix_memalign(&memory, alignof(xeld_ctx), sizeof(xeld_ctx)) != 0) return NULL;
    memset(memory, 0, sizeof(xeld_ctx));
    xeld_ctx *ctx = (xeld_ctx *)memory;
    int made = 0;   // mutexes and condition made so far, in field order
    // made grows only after a success and ++made is never 0, so the chain stops at the first
    // failure with an exact count: a failed condition leaves 1.
    bool ok = pthread_mutex_init(&ctx->gate_mutex, NULL) == 0 && ++made &&
              pthread_cond_init(&ctx->gate_cond, NULL) == 0 && ++made &&
              pthread_mutex_init(&ctx->destructors_mutex, NULL) == 0 && ++made;
    if (ok) {
        ctx->gate_open = 1;
        ctx->mode = xeld_thread_pool_mode == 1 ? 1 : 2;
        ctx->main_queue = g_async_queue_new();
        // The table releases both key and entry with free, so each must be a malloc block of its
        // own.
        ctx->destructors = g_hash_table_new_full(g_int_hash, g_int_equal, free, free);
        ok = MakePools(ctx);
    }
    if (!ok) {
        FreeContext(ctx, made);
        return NULL;
    }
    return ctx;
}

// The flag is atomic, yet it changes under the mutex: PassGate checks it under the same mutex
// before it waits, so an opening cannot slip in between and leave a delivery asleep.
void SetGate(uint32_t open) {
    xeld_ctx *ctx = get_xeld_ctx();
    if (!ctx) return;
    pthread_mutex_lock(&ctx->gate_mutex);
    __atomic_store_n(&ctx->gate_open, open, __ATOMIC_RELEASE);
    if (open) pthread_cond_broadcast(&ctx->gate_cond);
    pthread_mutex_unlock(&ctx->gate_mutex);
}

}  // namespace

XELD_EXTERN_C_BEGIN

xeld_ctx *init_xeld_ctx(void) {
    xeld_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
    if (ctx) return ctx;
    pthread_mutex_lock(&g_ctx_create_mutex);
    // Checked again under the mutex, since another thread may have created the context after the
    // first look.
    ctx = g_ctx;
    if (!ctx) {
        ctx = CreateContext();
        if (ctx) __atomic_store_n(&g_ctx, ctx, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_ctx_create_mutex);
    return ctx;
}

xeld_ctx *get_xeld_ctx(void) { return init_xeld_ctx(); }

int xeld_event_thread_stop(void) {
    SetGate(0);
    return 0;
}

int xeld_event_thread_resume(void) {
    SetGate(1);
    return 0;
}

// Moves the limit one step of 8 per call, clamped to the bounds: with 8 and 64, a backlog takes 8
// to 16 and 60 to 64, and an empty queue takes 12 to 8. Answers 0 at the floor, 1 grown, 2 shrunk,
// 3 when work waits but the ceiling is reached.
int xeld_thread_pool_adjust(GThreadPool *pool, int lower, int upper) {
    int limit = g_thread_pool_get_max_threads(pool);
    if (g_thread_pool_unprocessed(pool) > 0) {
        if (limit >= upper) return 3;
        g_thread_pool_set_max_threads(pool, limit + 8 < upper ? limit + 8 : upper, NULL);
        return 1;
    }
    if (limit <= lower) return 0;
    g_thread_pool_set_max_threads(pool, limit - 8 > lower ? limit - 8 : lower, NULL);
    return 2;
}

XELD_EXTERN_C_END
