// Signal handling of the worker. SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 are handled in normal
// thread context: blocked in every thread and taken by one thread in sigwait, because their
// handling allocates, logs and sends an event. Fatal signals run async-signal-safe handlers.
#pragma once

// Before any thread exists: SIGPIPE ignored, the fatal and SIGABRT handlers installed (a failing
// installation leaves the remaining ones out), SIGINT, SIGTERM, SIGALRM, SIGUSR1 and SIGUSR2
// blocked, the fatal signals unblocked.
void xeld_signals_install(void);
// The thread that takes SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 from now on (a signal that came
// earlier waits for it); SIGALRM stays blocked. False when it cannot be created.
bool xeld_signals_start_thread(void);
