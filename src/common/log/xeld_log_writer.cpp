// The log's default handler, its queue and the one writer thread that drains it into the files.
// The handler and the writer share only the queue (its own lock guards the running flag too) and
// the atomic counters; the guest table, the guest list and every log file belong to the writer.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "xeld_log_internal.h"
#include "xeld_prefix.h"
#include "xeld_tsan.h"

XELD_EXTERN_C_BEGIN

int xeld_log_mask = 0x1f;
int xeld_log_queue_size = 10000;
int xeld_log_file_count = 5;
int xeld_log_file_MB = 10;
int xeld_log_stop = 1;
char *xeld_log_path;
char *xeld_watchdog_log_path;
const char *xeld_log_prinames[8] = {"DEBUG", "INFO", "NOTICE", "WARNING", "ERR", "CRIT", "ALERT", "EMERG"};
const char XELD_LOG_DOM0[] = "DOM0";

XELD_EXTERN_C_END

namespace {

GAsyncQueue *xeld_log_queue;
GThread *xeld_log_thread;
unsigned int xeld_log_tid;
bool writer_running;  // changed under the queue's lock; atomic so the sanitizer sees it too
xeld_log_info *xeld_am_log;

// Queued by xeld_log_fini behind the last records to write; never handled or deleted.
xeld_log_message wake_record;
// Queued by xeld_log_flush; the writer counts each one it reaches once the records before it are
// in the files. The count and its condition are guarded by flush_lock.
xeld_log_message flush_record;
pthread_mutex_t flush_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t flush_cond;
pthread_once_t flush_cond_once = PTHREAD_ONCE_INIT;
uint64_t flushes_asked, flushes_done;

void InitFlushCond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&flush_cond, &attr);
    pthread_condattr_destroy(&attr);
}

bool IsMarker(const void *record) { return record == &wake_record || record == &flush_record; }

pthread_mutex_t hook_lock = PTHREAD_MUTEX_INITIALIZER;
void (*writer_hook)(void *);
void *writer_hook_arg;

int LoadInt(const int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

void RunWriterHook() {
    pthread_mutex_lock(&hook_lock);
    void (*hook)(void *) = writer_hook;
    void *arg = writer_hook_arg;
    pthread_mutex_unlock(&hook_lock);
    if (hook) hook(arg);
}

}  // namespace

// One record: picks its guest log (when its thread works for a listed guest), writes it to the
// main log, standard output and that guest log, and checks rotation every 1000 records.
static void xeld_log_handle_message(GHashTable *guests, xeld_log_message *msg) {
    static int handled;
    xeld_log_info *guest = NULL;
    FILE *main_file = xeld_am_log->file;
    if (msg->uuid) {
        if (!g_ascii_isalnum(msg->uuid[0])) {
            xeld_log_info_flush(xeld_am_log);
            XELD_LOG_DIRECT(main_file, ">> BUG below message should be fixed: (%s) ", msg->uuid);
        } else if (xeld_log_guest_listed(msg->uuid)) {
            guest = (xeld_log_info *)g_hash_table_lookup(guests, msg->uuid);
            if (!guest) {
                guest = xeld_log_info_new(msg->uuid);
                xeld_log_info_flush(xeld_am_log);
                if (guest) {
                    XELD_LOG_DIRECT(main_file, ">>create log for %s", guest->name);
                    g_hash_table_insert(guests, guest->uuid, guest);
                } else {
                    XELD_LOG_DIRECT(main_file, ">>ERROR xeld_log_info_new..., use am_log instead!");
                }
            }
        }
    }
    handled = handled == INT32_MAX ? 1 : handled + 1;
    char line[XELD_LOG_LINE_MAX];
    const size_t length = xeld_log_format_line(msg, line);
    if (length > 0) {
        xeld_log_info_put(xeld_am_log, line, length);
        xeld_log_console_write(XELD_CONSOLE_OUT, line, length);
        if (guest) xeld_log_info_put(guest, line, length);
    }
    if (handled % 1000 == 1) {
        if (guest) xeld_log_rotate(guest);
        xeld_log_rotate(xeld_am_log);
    }
}

static void FlushGuest(gpointer, gpointer info, gpointer) { xeld_log_info_flush((xeld_log_info *)info); }

static gpointer xeld_log_mainloop(gpointer) {
    __atomic_store_n(&xeld_log_tid, get_thread_ID(), __ATOMIC_RELAXED);
    xeld_am_log = xeld_log_info_new(NULL);
    GHashTable *guests = g_hash_table_new_full(g_str_hash, g_str_equal, NULL,
                                               (GDestroyNotify)xeld_log_info_delete);
    xeld_log_console_printf(XELD_CONSOLE_ERR, "--> %s()\n", __func__);
    xeld_log_console_gather(true);

    // xeld_log_fini queues a marker behind every record logged before it; the writer leaves once
    // it has written up to the marker. (Leaving on the queue length read before the last batch
    // was written lost the records that arrived meanwhile: the tail of the log at every stop.)
    std::vector<xeld_log_message *> batch;
    int64_t last_check = 0;
    for (;;) {
        RunWriterHook();
        int64_t now = g_get_real_time() / G_USEC_PER_SEC;
        if (now > last_check) {
            xeld_log_monitor(xeld_am_log->file);
            last_check = now;
        }
        xeld_log_console_flush();  // the last batch's lines and the monitor's, before any wait
        xeld_log_message *first = (xeld_log_message *)g_async_queue_timeout_pop(xeld_log_queue, G_USEC_PER_SEC);
        if (!first) {
            if (LoadInt(&xeld_log_stop) == 1) break;
            continue;
        }
        XELD_TSAN_ACQUIRE(xeld_log_queue);
        bool saw_marker = false;
        int flushes = 0;
        batch.clear();
        auto take = [&](xeld_log_message *msg) {
            if (msg == &wake_record)
                saw_marker = true;
            else if (msg == &flush_record)
                flushes++;
            else
                batch.push_back(msg);
        };
        take(first);
        g_async_queue_lock(xeld_log_queue);
        for (int more = g_async_queue_length_unlocked(xeld_log_queue); more > 0; more--)
            take((xeld_log_message *)g_async_queue_pop_unlocked(xeld_log_queue));
        g_async_queue_unlock(xeld_log_queue);
        XELD_TSAN_ACQUIRE(xeld_log_queue);

        int taken = (int)batch.size() - 1;
        int remaining = g_async_queue_length(xeld_log_queue);
        int queue_size = LoadInt(&xeld_log_queue_size);
        if (!batch.empty() && taken + remaining >= queue_size / 2) {
            xeld_log_counters c = xeld_log_read_counters();
            XELD_LOG_DIRECT(xeld_am_log->file, ">>log queue = %d/%d/%d drop:%d %d/%d", taken,
                            remaining, queue_size, c.dropped, c.created, c.deleted);
        }
        for (xeld_log_message *msg : batch) {
            xeld_log_handle_message(guests, msg);
            xeld_log_message_delete(msg);
        }
        // Every batch reaches the files before the writer waits again, and before a flush counts.
        xeld_log_info_flush(xeld_am_log);
        g_hash_table_foreach(guests, FlushGuest, NULL);
        if (flushes > 0) {
            pthread_mutex_lock(&flush_lock);
            flushes_done += (uint64_t)flushes;
            pthread_cond_broadcast(&flush_cond);
            pthread_mutex_unlock(&flush_lock);
        }
        if (saw_marker && LoadInt(&xeld_log_stop) == 1) break;
    }

    xeld_log_console_gather(false);
    g_hash_table_destroy(guests);
    xeld_log_info_delete(xeld_am_log);
    xeld_am_log = NULL;
    xeld_log_console_printf(XELD_CONSOLE_ERR, "<-- %s()\n", __func__);
    __atomic_store_n(&xeld_log_tid, 0u, __ATOMIC_RELAXED);
    return NULL;
}

XELD_EXTERN_C_BEGIN

int xeld_log_mask_from_level(int level) {
    if (level <= 0) return 0;
    if (level >= 8) return 0xff;
    return (1 << level) - 1;
}

void xeld_log_set_writer_hook(void (*hook)(void *arg), void *arg) {
    pthread_mutex_lock(&hook_lock);
    writer_hook = hook;
    writer_hook_arg = arg;
    pthread_mutex_unlock(&hook_lock);
}

void xeld_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    // GLib's own messages raised inside the writer never re-enter the queue it drains.
    if (domain && g_ascii_strcasecmp(domain, "GLib") == 0 &&
        get_thread_ID() == __atomic_load_n(&xeld_log_tid, __ATOMIC_RELAXED)) {
        if (xeld_am_log) xeld_log_info_flush(xeld_am_log);
        XELD_LOG_DIRECT(xeld_am_log ? xeld_am_log->file : NULL, ">> Log from log module: %s",
                        message ? message : "none");
        return;
    }
    xeld_log_message *msg = xeld_log_message_new(domain, (int32_t)level, message);
    if (!msg) return;
    GAsyncQueue *queue = (GAsyncQueue *)__atomic_load_n(&xeld_log_queue, __ATOMIC_ACQUIRE);
    if (!queue) {
        xeld_log_message_delete(msg);
        return;
    }
    g_async_queue_lock(queue);
    if (!__atomic_load_n(&writer_running, __ATOMIC_RELAXED)) {
        g_async_queue_unlock(queue);
        xeld_log_message_delete(msg);
        return;
    }
    int length = g_async_queue_length_unlocked(queue);
    if (length >= LoadInt(&xeld_log_queue_size) && length >= 1) {
        g_async_queue_unlock(queue);
        xeld_log_count_drop();
        xeld_log_message_delete(msg);
        return;
    }
    XELD_TSAN_RELEASE(queue);
    g_async_queue_push_unlocked(queue, msg);
    g_async_queue_unlock(queue);
}

void xeld_log_init(void) {
    // GLib initialises its thread support itself, and aborts rather than fail to make a queue.
    if (xeld_log_thread) return;
    if (!xeld_log_path) xeld_log_path = strdup(".");
    __atomic_store_n(&xeld_log_stop, 0, __ATOMIC_RELAXED);
    // One queue for the life of the process: a handler may hold it while logging starts and stops.
    if (!xeld_log_queue) __atomic_store_n(&xeld_log_queue, g_async_queue_new(), __ATOMIC_RELEASE);
    g_async_queue_lock(xeld_log_queue);
    __atomic_store_n(&writer_running, true, __ATOMIC_RELAXED);
    g_async_queue_unlock(xeld_log_queue);
    xeld_log_console_open();
    // Installed before the writer starts, so that no line of the writer's own start-up misses
    // the queue.
    g_log_set_default_handler(xeld_log_handler, (gpointer) "kv_am");
    GError *error = NULL;
    xeld_log_thread = g_thread_try_new("xeld_log", xeld_log_mainloop, NULL, &error);
    if (!xeld_log_thread) {
        fprintf(stderr, "g_thread_create: %s\n", error ? error->message : g_strerror(errno));
        exit(-1);
    }
}

void xeld_log_fini(void) {
    __atomic_store_n(&xeld_log_stop, 1, __ATOMIC_RELAXED);
    if (xeld_log_thread) {
        XELD_TSAN_RELEASE(xeld_log_queue);
        g_async_queue_push(xeld_log_queue, &wake_record);
        g_thread_join(xeld_log_thread);
        xeld_log_thread = NULL;
    }
    if (xeld_log_queue) {
        g_async_queue_lock(xeld_log_queue);
        __atomic_store_n(&writer_running, false, __ATOMIC_RELAXED);
        XELD_TSAN_ACQUIRE(xeld_log_queue);
        while (void *left = g_async_queue_try_pop_unlocked(xeld_log_queue))
            if (!IsMarker(left)) xeld_log_message_delete((xeld_log_message *)left);
        g_async_queue_unlock(xeld_log_queue);
    }
    free(xeld_log_path);
    xeld_log_path = NULL;
    // A flush still waiting has nothing more to wait for.
    pthread_mutex_lock(&flush_lock);
    flushes_done = flushes_asked;
    if (flushes_asked) pthread_cond_broadcast(&flush_cond);
    pthread_mutex_unlock(&flush_lock);
}

int xeld_log_flush(int timeout_ms) {
    pthread_once(&flush_cond_once, InitFlushCond);
    GAsyncQueue *queue = (GAsyncQueue *)__atomic_load_n(&xeld_log_queue, __ATOMIC_ACQUIRE);
    if (!queue) return 1;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&flush_lock);
    // Pushed under flush_lock, so that markers reach the writer in the order of their numbers.
    g_async_queue_lock(queue);
    const bool running = __atomic_load_n(&writer_running, __ATOMIC_RELAXED);
    if (running) {
        XELD_TSAN_RELEASE(queue);
        g_async_queue_push_unlocked(queue, &flush_record);
    }
    g_async_queue_unlock(queue);
    bool done = !running;
    if (running) {
        const uint64_t mine = ++flushes_asked;
        int rc = 0;
        while (flushes_done < mine && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&flush_cond, &flush_lock, &deadline);
        done = flushes_done >= mine;
    }
    pthread_mutex_unlock(&flush_lock);
    return done ? 1 : 0;
}

XELD_EXTERN_C_END
