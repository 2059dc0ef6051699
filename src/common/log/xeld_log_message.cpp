// Log message records, the line format and direct writes. The four counters are process-wide and
// change only atomically; created and deleted go back to 0 when they reach INT32_MAX.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "xeld_log_internal.h"

namespace {

volatile int32_t g_log_new_count;
volatile int32_t g_log_delete_count;
volatile int32_t g_log_error_count;
volatile int32_t q_drop_len;

// Adds 1 and answers the new value; a counter that reaches INT32_MAX is stored as 0.
int32_t CountWrapping(volatile int32_t *counter) {
    int32_t old = __atomic_load_n(counter, __ATOMIC_RELAXED);
    int32_t next;
    do {
        next = old + 1;
    } while (!__atomic_compare_exchange_n(counter, &old, next == INT32_MAX ? 0 : next, true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return next;
}

char *CopyCut(const char *text, size_t max) { return text ? strndup(text, max) : NULL; }

void Free(xeld_log_message *msg) {
    free(msg->uuid);
    free(msg->domain);
    free(msg->text);
    free(msg);
}

}  // namespace

xeld_log_counters xeld_log_read_counters(void) {
    return {__atomic_load_n(&g_log_new_count, __ATOMIC_RELAXED),
            __atomic_load_n(&g_log_delete_count, __ATOMIC_RELAXED),
            __atomic_load_n(&g_log_error_count, __ATOMIC_RELAXED),
            __atomic_load_n(&q_drop_len, __ATOMIC_RELAXED)};
}

void xeld_log_count_drop(void) { __atomic_add_fetch(&q_drop_len, 1, __ATOMIC_RELAXED); }

xeld_log_message *xeld_log_message_new(const char *domain, int32_t level, const char *text) {
    uint32_t pid = (uint32_t)getpid();
    uint32_t tid = get_thread_ID();
    xeld_log_message *msg = (xeld_log_message *)calloc(1, sizeof(*msg));
    if (!msg) {
        __atomic_add_fetch(&g_log_error_count, 1, __ATOMIC_RELAXED);
        return NULL;
    }
    const char *uuid = xeld_log_get_uuid();
    msg->domain = CopyCut(domain, XELD_LOG_NAME_MAX);
    msg->text = CopyCut(text, XELD_LOG_TEXT_MAX);
    msg->uuid = CopyCut(uuid, XELD_LOG_NAME_MAX);
    if ((domain && !msg->domain) || (text && !msg->text) || (uuid && !msg->uuid)) {
        Free(msg);
        __atomic_add_fetch(&g_log_error_count, 1, __ATOMIC_RELAXED);
        return NULL;
    }
    msg->level = level;
    msg->pid = pid;
    msg->tid = tid;
    int64_t now = g_get_real_time();
    msg->sec = now / G_USEC_PER_SEC;
    msg->usec = (long)(now % G_USEC_PER_SEC);
    msg->seq = CountWrapping(&g_log_new_count);
    return msg;
}

void xeld_log_message_delete(xeld_log_message *msg) {
    if (!msg) return;
    Free(msg);
    CountWrapping(&g_log_delete_count);
}

size_t xeld_log_format_line(const xeld_log_message *msg, char *line) {
    time_t sec = (time_t)msg->sec;
    struct tm local;
    char when[64] = "";
    if (localtime_r(&sec, &local)) strftime(when, sizeof when, "%F %R:%S", &local);

    int len = snprintf(line, XELD_LOG_LINE_MAX, "%s.%06ld: %s | %X:%X:%d:%s:%s", when, msg->usec,
                       msg->text ? msg->text : "", msg->pid, msg->tid, msg->seq,
                       msg->uuid ? msg->uuid : "", msg->domain ? msg->domain : "");
    if (len < 0) return 0;
    if (len >= XELD_LOG_LINE_MAX) len = XELD_LOG_LINE_MAX - 1;
    // One record is always one line.
    for (int i = 0; i < len; i++)
        if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
    line[len++] = '\n';
    return (size_t)len;
}

// A regular file takes the whole write at once; only a full disk or a signal cuts it short, and
// then the rest follows.
static void WriteAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        length -= (size_t)n;
    }
}

void xeld_log_write_lines(FILE *file, const char *lines, size_t length) {
    if (!file || length == 0) return;
    fflush(file);  // a caller's own stream writes come first
    WriteAll(fileno(file), lines, length);
}

// One direct line into file and onto standard output; fd, when not negative, takes it instead of
// file (the supervisor's own descriptor).
static void xeld_log_logv(FILE *file, int fd, const char *format, va_list args) {
    char text[XELD_LOG_TEXT_MAX];
    vsnprintf(text, sizeof text, format, args);
    xeld_log_message *msg = xeld_log_message_new("log", 5, text);
    if (!msg) return;
    char line[XELD_LOG_LINE_MAX];
    const size_t len = xeld_log_format_line(msg, line);
    xeld_log_message_delete(msg);
    if (len == 0) return;
    if (fd >= 0)
        WriteAll(fd, line, len);
    else
        xeld_log_write_lines(file, line, len);
    xeld_log_console_write(XELD_CONSOLE_OUT, line, len);
}

XELD_EXTERN_C_BEGIN

FILE *xeld_log_log(FILE *file, const char *format, ...) {
    va_list args;
    va_start(args, format);
    xeld_log_logv(file, -1, format, args);
    va_end(args);
    return file;
}

void xeld_log_supervisor(int severity, const char *format, ...) {
    if (!XELD_LOG_ENABLED(severity)) return;
    const char *path = xeld_watchdog_log_path;
    if (!path) return;
    // The worker appends to the same file: the line goes in with one write on an O_APPEND
    // descriptor, never between the pieces of another.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    va_list args;
    va_start(args, format);
    xeld_log_logv(NULL, fd, format, args);
    va_end(args);
    close(fd);
}

XELD_EXTERN_C_END
