// Signal handling of the worker. The fatal handlers run on whatever thread faulted and use only
// async-signal-safe calls (close, write, abort, raise); everything else happens on the signal
// thread, which waits for the blocked stop and debug-level signals.
#include "xeld_signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "xeld_event.h"
#include "xeld_log.h"
#include "xeld_event_ids.h"
#include "xeld_process.h"
#include "xeld_settings.h"
#include "xeld_worker.h"

namespace {

const int kFatalSignals[] = {SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ};
const int kThreadSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

volatile sig_atomic_t fatal_signal;  // the fatal signal being handled, 0 before

// Async-signal-safe text building for the crash note.
struct Note {
    char text[160];
    size_t length = 0;

    void Add(const char *s) {
        while (*s && length < sizeof text - 1) text[length++] = *s++;
    }
    void Add(int n) {
        char digits[12];
        int count = 0;
        unsigned int u = n < 0 ? 0u - (unsigned int)n : (unsigned int)n;
        do digits[count++] = (char)('0' + u % 10);
        while ((u /= 10) && count < (int)sizeof digits);
        if (n < 0) Add("-");
        while (count > 0 && length < sizeof text - 1) text[length++] = digits[--count];
    }
};

// Closes each open hook descriptor and notes the signal on standard error: the worker's log
// writer cannot be reached from a signal handler.
void CloseHookDescriptors(int sig) {
    int32_t *const slots[] = {&xeld_rtscan_hook_fd, &xeld_bm_hook_fd, &xeld_fanotify_hook_fd};
    Note note;
    note.Add("kv_am: signal ");
    note.Add(sig);
    note.Add(", hook descriptors closed:");
    bool any = false;
    for (int32_t *slot : slots) {
        const int32_t fd = __atomic_exchange_n(slot, -1, __ATOMIC_RELAXED);
        if (fd < 0) continue;
        close(fd);
        note.Add(" ");
        note.Add(fd);
        any = true;
    }
    note.Add(any ? "\n" : " none\n");
    ssize_t written = write(STDERR_FILENO, note.text, note.length);
    (void)written;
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
    for (int sig : kFatalSignals) installed = installed && Install(sig, FatalHandler);
    installed = installed && Install(SIGABRT, AbortHandler);

    sigset_t blocked, fatal;
    sigemptyset(&blocked);
    sigemptyset(&fatal);
    for (int sig : kThreadSignals) sigaddset(&blocked, sig);
    sigaddset(&blocked, SIGALRM);
    for (int sig : kFatalSignals) sigaddset(&fatal, sig);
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
