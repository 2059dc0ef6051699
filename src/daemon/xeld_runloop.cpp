// The main loop takes every event addressed to the daemon core (the delivering thread queued one
// reference for it) and releases it. The stop's watchdog only counts down: it never waits for
// the stop, which only tells it that it is done.
#include "xeld_runloop.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "xeld_log.h"
#include "xeld_log_bridge.h"
#include "xeld_event_ids.h"
#include "xeld_module_mgr.h"
#include "xeld_settings.h"
#include "xeld_states.h"
#include "xeld_supervisor.h"
#include "xeld_tsan.h"
#include "xeld_worker.h"

std::atomic<int> xeld_running{1};

namespace {

const gint64 kQueueWaitUs = 10 * G_USEC_PER_SEC;
const int kFinalFlushMs = 500;  // what the watchdog gives the log before it ends the process

void OnExit(xeld_event *) {
    xeld_running = 0;
    XELD_LOG(LOG_CRIT, "event is received. exit application");
}

void OnReloadModule(xeld_event *event) {
    // The module id is the payload's first four bytes; a shorter payload names no module.
    if (!event->payload || event->payload_size < sizeof(uint32_t)) {
        XELD_LOG(LOG_ERR, "reload module event without a module id (payload of %llu bytes), ignored",
                 (unsigned long long)event->payload_size);
        return;
    }
    uint32_t id;
    memcpy(&id, event->payload, sizeof id);
    XELD_LOG(LOG_NOTICE, "event is received. reload module\n");
    ModuleMgr::GetInstance()->ReloadModule(id);
}

void OnThreadPoolModeChange(xeld_event *) {
    xeld_running = 0;
    if (XELDStates::GetInstance()->SetRestartReason(XELD_RESTART_REASON_CHANGE_THREAD_POOL))
        XELD_LOG(LOG_CRIT, "Change thread pool mode, exit application");
    else
        XELD_LOG(LOG_CRIT, "Set restart reason %d failed", XELD_RESTART_REASON_CHANGE_THREAD_POOL);
}

const struct {
    XELD_EVENT_ID id;
    void (*handle)(xeld_event *event);
} kMainEvents[] = {
    {XELD_EVENT_MAIN_EXIT, OnExit},
    {XELD_EVENT_MAIN_RELOAD_MODULE, OnReloadModule},
    {XELD_EVENT_MAIN_THREAD_POOL_MODE_CHANGE, OnThreadPoolModeChange},
};

bool SupervisorLost() {
    if (!xeld_settings.daemon_mode) return false;
    const pid_t parent = getppid();
    if (parent == xeld_supervisor_pid) return false;
    XELD_LOG(LOG_ERR, "ppid %X != %X exit, and pid %X break mainloop", (unsigned)parent,
             (unsigned)xeld_supervisor_pid, (unsigned)getpid());
    return true;
}

// The watchdog's state; its lock is held while it logs and while it ends the process, so that
// after xeld_watchdog_stand_down it does neither.
struct Watchdog {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t done_cond;
    bool done = false;
    int timeout = 0;
} watchdog;

// Waits one second on the monotonic clock, or less when the stop is done.
void WaitOneSecond() {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (!watchdog.done &&
           pthread_cond_timedwait(&watchdog.done_cond, &watchdog.lock, &deadline) != ETIMEDOUT) {
    }
}

void *main_exit(void *) {
    static const char name[] = "main_exit";
    pthread_mutex_lock(&watchdog.lock);
    const int timeout = watchdog.timeout;
    if (!watchdog.done && timeout > 0) XELD_LOG(LOG_CRIT, ">> %s Countdown %d", name, timeout);
    for (int remaining = timeout; remaining > 0 && !watchdog.done; remaining--) {
        XELD_LOG(LOG_CRIT, "Countdown %d/%d seconds ...", remaining, timeout);
        WaitOneSecond();
    }
    if (watchdog.done) {
        pthread_mutex_unlock(&watchdog.lock);
        return nullptr;
    }
    XELD_LOG(LOG_CRIT, "<< %s", name);
    // The countdown reaches the log file before the process ends, unless the writer is stuck:
    // then the end comes anyway, a bounded moment later.
    xeld_log_flush(kFinalFlushMs);
    _exit(1);
}

}  // namespace

int xeld_main_send_event(XELD_EVENT_ID id, XELD_MODULE_ID dst, bool synchronous) {
    xeld_event *event = xeld_event_alloc(0);
    if (!event) return -1;
    event->src = XELD_MODULE_ID_MAIN;
    event->dst = dst;
    event->event_id = id;
    if (synchronous)
        send_xeld_event_sync(event);
    else
        send_xeld_event_async(event);
    xeld_event_release(event);
    XELD_LOG(LOG_NOTICE, "[MAIN] send event 0x%.08x to 0x%.08x ok", id, dst);
    return 0;
}

void main_runloop(xeld_ctx *ctx) {
    xeld_log_bridge_announce();
    while (xeld_running) {
        if (SupervisorLost()) {
            xeld_running = 0;
            break;
        }
        auto *event = (xeld_event *)g_async_queue_timeout_pop(ctx->main_queue, kQueueWaitUs);
        if (event) {
            XELD_TSAN_ACQUIRE(event);
            for (const auto &row : kMainEvents)
                if (row.id == event->event_id) row.handle(event);
            xeld_event_release(event);
        }
        xeld_log_bridge_flush();
    }
}

bool xeld_watchdog_start(int timeout) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&watchdog.done_cond, &attr);
    pthread_condattr_destroy(&attr);
    watchdog.timeout = timeout;
    // Nothing to count down: no thread, so the stop cannot finish first.
    if (timeout <= 0) main_exit(nullptr);

    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, main_exit, nullptr);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "pthread_create main_exit failed: %s(%d)", strerror(rc), rc);
        return false;
    }
    pthread_detach(thread);
    XELD_LOG(LOG_CRIT, "Create main_exit thread successfully");
    return true;
}

void xeld_watchdog_stand_down(void) {
    pthread_mutex_lock(&watchdog.lock);
    watchdog.done = true;
    pthread_cond_broadcast(&watchdog.done_cond);
    pthread_mutex_unlock(&watchdog.lock);
}
