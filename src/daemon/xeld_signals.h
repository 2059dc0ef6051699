// Signal handling of the worker. SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 are handled in normal
// thread context: blocked in every thread and taken by one thread in sigwait, because their
// handling allocates, logs and sends an event. Fatal signals run async-signal-safe handlers.
#pragma once

#include <string>

// The write end of the supervisor's crash-note pipe in a worker it started, -1 otherwise: a fatal
// handler writes its signal number (an int) into it, since the worker ends by the abort after it.
extern int xeld_crash_note_fd;

// Before any thread exists: SIGPIPE ignored, the fatal and SIGABRT handlers installed (a failing
// installation leaves the remaining ones out), SIGINT, SIGTERM, SIGALRM, SIGUSR1 and SIGUSR2
// blocked, the fatal signals unblocked.
void xeld_signals_install(void);
// The thread that takes SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 from now on (a signal that came
// earlier waits for it); SIGALRM stays blocked. False when it cannot be created.
bool xeld_signals_start_thread(void);
// Once the log file's path is known (logging started): the crash note goes there, to a descriptor
// opened now in case none can be opened at the crash.
void xeld_signals_open_crash_log(const char *path);
// "SIGSEGV" and the like; not for a signal handler.
std::string xeld_signal_name(int sig);
