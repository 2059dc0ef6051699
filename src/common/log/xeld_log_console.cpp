// The log's copies to standard output and standard error. They never hold the writer up: a reader
// that stops reading must not freeze the log files. A pipe or terminal is written through a
// non-blocking descriptor of its own (the stream's shared one keeps its flags, which other
// processes see), anything else only when poll finds room; a line that does not fit is dropped,
// and the dropped lines of standard output are counted. The writer thread gathers its lines and
// writes them once per batch, in pieces of whole lines that a pipe takes whole or not at all.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xeld_log_internal.h"

namespace {

struct Console {
    int target;           // STDOUT_FILENO or STDERR_FILENO
    int own;              // a non-blocking descriptor of the target's file, or -1
    dev_t dev;            // the file own was opened on
    ino_t ino;
};

Console consoles[] = {
    {STDOUT_FILENO, -1, 0, 0},
    {STDERR_FILENO, -1, 0, 0},
};

volatile int32_t stdout_lost;

// Lines for standard output that the writer thread has not written yet.
struct Gathered {
    char data[PIPE_BUF];
    size_t length = 0;
    int lines = 0;
};
thread_local Gathered *t_gathered;

// A pipe has no other way to a non-blocking write that leaves the shared description alone;
// a line of at most PIPE_BUF bytes then goes in whole or not at all.
int OpenOwn(const Console &console, const struct stat &st) {
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return -1;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", console.target);
    return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Room for a line now, on a descriptor that may block.
bool Writable(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT);
}

}  // namespace

void xeld_log_console_open(void) {
    for (Console &console : consoles) {
        struct stat st;
        if (fstat(console.target, &st) != 0) continue;
        const int own = __atomic_load_n(&console.own, __ATOMIC_ACQUIRE);
        if (own >= 0 && console.dev == st.st_dev && console.ino == st.st_ino) continue;
        // Kept open for the process's life, since a direct write on another thread may be using
        // it; only a stream moved to another file (tests do) gets a new one.
        console.dev = st.st_dev;
        console.ino = st.st_ino;
        const int old = __atomic_exchange_n(&console.own, OpenOwn(console, st), __ATOMIC_ACQ_REL);
        if (old >= 0) close(old);
    }
}

namespace {

bool WriteNow(const Console &console, const char *text, size_t length) {
    int fd = __atomic_load_n(&console.own, __ATOMIC_ACQUIRE);
    if (fd < 0) return Writable(console.target) && write(console.target, text, length) == (ssize_t)length;
    ssize_t n;
    while ((n = write(fd, text, length)) < 0 && errno == EINTR) {
    }
    return n == (ssize_t)length;
}

void CountLost(int lines) { __atomic_add_fetch(&stdout_lost, lines, __ATOMIC_RELAXED); }

void WriteGathered(Gathered *gathered) {
    if (gathered->length > 0 && !WriteNow(consoles[XELD_CONSOLE_OUT], gathered->data, gathered->length))
        CountLost(gathered->lines);
    gathered->length = 0;
    gathered->lines = 0;
}

}  // namespace

void xeld_log_console_write(xeld_console stream, const char *text, size_t length) {
    Gathered *gathered = t_gathered;
    if (stream == XELD_CONSOLE_OUT && gathered) {
        if (gathered->length + length > sizeof gathered->data) WriteGathered(gathered);
        if (length <= sizeof gathered->data) {
            memcpy(gathered->data + gathered->length, text, length);
            gathered->length += length;
            gathered->lines++;
            return;
        }
    }
    if (!WriteNow(consoles[stream], text, length) && stream == XELD_CONSOLE_OUT) CountLost(1);
}

void xeld_log_console_gather(bool on) {
    if (on && !t_gathered) t_gathered = new Gathered;
    if (on || !t_gathered) return;
    WriteGathered(t_gathered);
    delete t_gathered;
    t_gathered = nullptr;
}

void xeld_log_console_flush(void) {
    if (t_gathered) WriteGathered(t_gathered);
}

void xeld_log_console_printf(xeld_console stream, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) xeld_log_console_write(stream, text, (size_t)length < sizeof text ? (size_t)length : sizeof text - 1);
}

int32_t xeld_log_stdout_lost(void) { return __atomic_load_n(&stdout_lost, __ATOMIC_RELAXED); }
