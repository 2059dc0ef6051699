// Signal handling of the worker. The fatal handlers run on whatever thread faulted and use only
// async-signal-safe calls (open, write, poll, close, abort, raise); everything else happens on the
// signal thread, which waits for the blocked stop and debug-level signals. A crash leaves its
// note in the log file and standard error, and hands its signal to the supervisor, which would
// otherwise see only the abort that follows.
#include "xeld_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "xeld_event.h"
#include "xeld_log.h"
#include "xeld_event_ids.h"
#include "xeld_process.h"
#include "xeld_settings.h"
#include "xeld_worker.h"

int xeld_crash_note_fd = -1;

namespace {

const struct {
    int sig;
    const char *name;
} kFatalSignals[] = {
    {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"},   {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},
    {SIGSYS, "SIGSYS"},   {SIGTRAP, "SIGTRAP"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
};
const int kThreadSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

volatile sig_atomic_t fatal_signal;  // the fatal signal being handled, 0 before

// Where the crash note goes in the log: the live file by its path, or, when it cannot be opened
// then (no descriptor left, say), the descriptor opened at start.
char crash_log_path[PATH_MAX];
int crash_log_fd = -1;
long crash_utc_offset;  // seconds east of UTC when logging started; no time zone work in a handler

// Async-signal-safe text building for the crash note.
struct Note {
    char text[320];
    size_t length = 0;

    void Add(const char *s) {
        while (*s && length < sizeof text - 1) text[length++] = *s++;
    }
    void Add(long n, int width = 1, unsigned base = 10) {
        char digits[24];
        int count = 0;
        unsigned long u = n < 0 ? 0ul - (unsigned long)n : (unsigned long)n;
        do digits[count++] = "0123456789ABCDEF"[u % base];
        while ((u /= base) && count < (int)sizeof digits);
        while (count < width && count < (int)sizeof digits) digits[count++] = '0';
        if (n < 0) Add("-");
        while (count > 0 && length < sizeof text - 1) text[length++] = digits[--count];
    }
    // The log's time text ("%F %R:%S.%06ld") of a real-time clock reading.
    void AddTime(const struct timespec &now) {
        const long long local = (long long)now.tv_sec + crash_utc_offset;
        long long days = local / 86400, secs = local % 86400;
        if (secs < 0) {
            secs += 86400;
            days--;
        }
        // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
        const long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
        const long long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
        const long day = (long)(doy - (153 * mp + 2) / 5 + 1), month = (long)(mp < 10 ? mp + 3 : mp - 9);
        const long year = (long)(yoe + era * 400 + (month <= 2));
        Add(year, 4), Add("-"), Add(month, 2), Add("-"), Add(day, 2), Add(" ");
        Add((long)(secs / 3600), 2), Add(":"), Add((long)(secs / 60 % 60), 2), Add(":"), Add((long)(secs % 60), 2);
        Add("."), Add(now.tv_nsec / 1000, 6);
    }
};

const char *FatalName(int sig) {
    if (sig == SIGABRT) return "SIGABRT";
    for (const auto &row : kFatalSignals)
        if (row.sig == sig) return row.name;
    return "?";
}

void WriteAll(int fd, const Note &note) {
    ssize_t written = write(fd, note.text, note.length);
    (void)written;
}

// Closes each open hook descriptor and notes the signal: on standard error, as a line of the log
// file (the log writer cannot be reached from a signal handler), and to the supervisor.
void CloseHookDescriptors(int sig) {
    int32_t *const slots[] = {&xeld_rtscan_hook_fd, &xeld_bm_hook_fd, &xeld_fanotify_hook_fd};
    Note message;
    message.Add("kv_am: signal ");
    message.Add(sig);
    message.Add(" (");
    message.Add(FatalName(sig));
    message.Add("), hook descriptors closed:");
    bool any = false;
    for (int32_t *slot : slots) {
        const int32_t fd = __atomic_exchange_n(slot, -1, __ATOMIC_RELAXED);
        if (fd < 0) continue;
        close(fd);
        message.Add(" ");
        message.Add(fd);
        any = true;
    }
    if (!any) message.Add(" none");

    Note line;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    line.AddTime(now);
    line.Add(": [kv_am/2] | ");
    message.text[message.length] = '\0';
    line.Add(message.text);
    line.Add(" | ");
    line.Add((long)getpid(), 1, 16);
    line.Add(":");
    line.Add((long)gettid(), 1, 16);
    line.Add(":0::crash\n");
    message.Add("\n");

    const int live = crash_log_path[0] ? open(crash_log_path, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    if (live >= 0) {
        WriteAll(live, line);
        close(live);
    } else if (crash_log_fd >= 0) {
        WriteAll(crash_log_fd, line);
    }
    const int crash_note = __atomic_load_n(&xeld_crash_note_fd, __ATOMIC_RELAXED);
    if (crash_note >= 0) {
        ssize_t written = write(crash_note, &sig, sizeof sig);
        (void)written;
    }
    // A standard error that nobody reads must not hold the crash up.
    struct pollfd err = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&err, 1, 0) == 1 && (err.revents & POLLOUT)) WriteAll(STDERR_FILENO, message);
}

void FatalHandler(int sig) {
    fatal_signal = sig;
    CloseHookDescriptors(sig);
    xeld_running = 0;
    abort();
}

// Installed with SA_RESETHAND, so the SIGABRT raised again here ends the process once the handler
// returns, whether abort() or another process sent the first one.
void AbortHandler(int sig) {
    if (!fatal_signal) CloseHookDescriptors(sig);
    xeld_running = 0;
    raise(SIGABRT);
}

bool Install(int sig, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = handler == SIG_IGN ? 0 : SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) == 0) return true;
    fprintf(stderr, "sigaction(%d) failed: %s\n", sig, strerror(errno));
    return false;
}

void SendStopEvent() {
    XELD_LOG(LOG_INFO, "shutdown process");
    if (xeld_main_send_event(XELD_EVENT_MAIN_EXIT, XELD_MODULE_ID_MAIN, false) != 0) xeld_running = 0;
}

// Only this thread changes the debug level once the worker runs.
void ChangeDebugLevel(int step) {
    const int old_level = xeld_settings.debug_level;
    xeld_settings.debug_level = old_level + step;
    XELD_LOG(LOG_EMERG, "debug_level changed: %d->%d\n", old_level, xeld_settings.debug_level);
    apply_debug_level(xeld_settings.debug_level);
}

void *SignalThread(void *) {
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : kThreadSignals) sigaddset(&wanted, sig);
    for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) != 0) continue;
        switch (sig) {
        case SIGINT:
        case SIGTERM:
            SendStopEvent();
            break;
        case SIGUSR1:
            ChangeDebugLevel(+1);
            break;
        case SIGUSR2:
            ChangeDebugLevel(-1);
            break;
        }
    }
    return nullptr;
}

}  // namespace

void xeld_signals_install(void) {
    bool installed = Install(SIGPIPE, SIG_IGN);
    for (const auto &row : kFatalSignals) installed = installed && Install(row.sig, FatalHandler);
    installed = installed && Install(SIGABRT, AbortHandler);

    sigset_t blocked, fatal;
    sigemptyset(&blocked);
    sigemptyset(&fatal);
    for (int sig : kThreadSignals) sigaddset(&blocked, sig);
    sigaddset(&blocked, SIGALRM);
    for (const auto &row : kFatalSignals) sigaddset(&fatal, row.sig);
    sigaddset(&fatal, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
}

bool xeld_signals_start_thread(void) {
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, SignalThread, nullptr);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "pthread_create signal thread failed: %s(%d)", strerror(rc), rc);
        return false;
    }
    pthread_detach(thread);
    return true;
}

void xeld_signals_open_crash_log(const char *path) {
    if (!path || strlen(path) >= sizeof crash_log_path) return;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) crash_utc_offset = local.tm_gmtoff;
    // The writer thread may not have made the file yet.
    crash_log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    memcpy(crash_log_path, path, strlen(path) + 1);
}

std::string xeld_signal_name(int sig) {
    const char *name = FatalName(sig);
    if (strcmp(name, "?") != 0) return name;
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}
