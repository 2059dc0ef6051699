// The supervisor: detaches, owns the pid file, and starts, watches and restarts worker
// processes. It is single-threaded. The pid file stays open and under an exclusive flock for the
// supervisor's whole life, so a second daemon is refused however it was started; no worker or
// script keeps that descriptor. The signal handlers only set flags, signal the process group and
// write a note into a pipe; the loop writes their log lines. Each worker gets the write end of a
// pipe of its own for its crash note, so that the supervisor names the signal that killed it.
#include "xeld_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "xeld_log.h"
#include "xeld_prefix.h"
#include "xeld_process.h"
#include "xeld_restart_throttle.h"
#include "xeld_script.h"
#include "xeld_settings.h"
#include "xeld_signals.h"
#include "xeld_states.h"

pid_t xeld_supervisor_pid = 0;

namespace {

// What a handler saw, for the loop to log.
struct SignalNote {
    int sig;
    pid_t sender;
    int stop_count;
    int running;
    bool forwarded;  // sent on to the process group
};

struct Supervisor {
    volatile sig_atomic_t running = 1;     // cleared by a SIGTERM from another process
    volatile sig_atomic_t stop_count = 0;  // SIGTERMs from other processes
    int start_counter = 0;
    XeldRestartThrottle throttle;
    int pid_fd = -1;          // the pid file, locked while the supervisor lives
    int notes[2] = {-1, -1};  // pipe of SignalNotes from the handlers to the loop
    int crash[2] = {-1, -1};  // pipe of the current worker's crash note: the signal that killed it
} supervisor;

const int kStopWaitingAfter = 2;  // SIGTERMs after which the supervisor no longer waits

std::string ProcessName() { return XELDPrefix::GetInstance()->GetProcessName(); }
std::string PidFile() { return XELDPrefix::GetInstance()->GetPidFile(); }

void SetLogPath() {
    free(xeld_watchdog_log_path);
    xeld_watchdog_log_path = strdup(XELDPrefix::GetInstance()->GetLogFile(xeld_log_path).c_str());
}

void ForgetLogPath() {
    free(xeld_watchdog_log_path);
    xeld_watchdog_log_path = nullptr;
}

// Standard output is a stream that fork would copy, buffer and all.
pid_t Fork() {
    fflush(nullptr);
    return fork();
}

[[noreturn]] void Leave(int status) {
    fflush(nullptr);
    _exit(status);
}

// ---- the running-daemon check and the pid file ----

// The pid in the file, or 0 when it holds none.
unsigned ReadPid(int fd) {
    char text[32];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned pid = 0;
    return sscanf(text, "%u", &pid) == 1 ? pid : 0;
}

// A running daemon: a process that can be signalled and whose first command-line argument is the
// daemon's path, whole (a program whose path merely begins with it is another program).
bool real_kv_am(unsigned pid) {
    const int rc = pid > 0 && pid <= INT_MAX ? kill((pid_t)pid, 0) : -1;
    if (rc != 0) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Process %d not running, r_code= %d", (int)pid, rc);
        return false;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Process %d not running due to unexist %s", (int)pid, path);
        return false;
    }
    const std::string daemon = XELDPrefix::GetInstance()->GetAMCmdLine();
    std::string first(daemon.size() + 1, '\0');  // the path and the NUL that ends the argument
    size_t got = 0;
    ssize_t n;
    while (got < first.size() && (n = read(fd, &first[got], first.size() - got)) > 0) got += (size_t)n;
    close(fd);
    if (got < daemon.size() || first.compare(0, daemon.size(), daemon) != 0 ||
        (got > daemon.size() && first[daemon.size()] != '\0'))
        return false;
    XELD_LOG_SUPERVISOR(LOG_CRIT, "Process %d is kv_am", (int)pid);
    return true;
}

// Another process holds the pid file's lock: a supervisor runs.
bool LockedByOther(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// Before any fork: 1 when another daemon runs, else 0.
int check_pidfile() {
    const std::string path = PidFile();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "No pidfile found");
        return 0;
    }
    XELD_LOG_SUPERVISOR(LOG_CRIT, "Error: %.128s present, %s is probably already running.", path.c_str(),
                        ProcessName().c_str());
    const bool locked = LockedByOther(fd);
    const unsigned pid = ReadPid(fd);
    close(fd);
    if (!pid && !locked) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Could not read pid from pidfile %s", path.c_str());
        return 0;
    }
    const bool daemon = pid && real_kv_am(pid) && pid != (unsigned)getpid();
    if (locked || daemon) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Error: %.128s (%u) is running.", path.c_str(), pid);
        XELD_LOG_SUPERVISOR(LOG_CRIT, "another %s process is already running, exiting", ProcessName().c_str());
        return 1;
    }
    return 0;
}

// In the supervisor: takes the pid file's lock and writes its pid; ends the process with 1 when
// another daemon runs or the file cannot be had. A stale file is rewritten in place: removing a
// locked file would let a second daemon lock a new one at the same path.
void init_pidfile() {
    const std::string path = PidFile();
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    const bool present = fd >= 0;
    if (!present && errno == ENOENT) fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Could not open pid file %s: %s", path.c_str(), strerror(errno));
        Leave(1);
    }
    if (present)
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Error: %.128s present, kv_am is probably already running.", path.c_str());
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Could not lock pid file %s: %s", path.c_str(), strerror(errno));
        Leave(1);
    }
    const unsigned pid = present ? ReadPid(fd) : 0;
    if (!locked || (pid && real_kv_am(pid) && pid != (unsigned)getpid())) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Error: %.128s (%u) is running.", path.c_str(), pid);
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Application %.128s exit!", ProcessName().c_str());
        Leave(1);
    }
    if (pid)
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Error: %.128s (%u) is not running, and delete the file.", path.c_str(), pid);
    char text[32];
    const int length = snprintf(text, sizeof text, "%d\n", (int)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)length, 0) != length) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Could not write pid file %s: %s", path.c_str(), strerror(errno));
        Leave(1);
    }
    supervisor.pid_fd = fd;
}

// Only the supervisor removes the pid file, and only while it holds the supervisor's own pid.
void fini_pidfile() {
    if (getpid() != xeld_supervisor_pid) return;
    const std::string path = PidFile();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const unsigned pid = fd >= 0 ? ReadPid(fd) : 0;
    if (fd >= 0) close(fd);
    if (pid == (unsigned)getpid()) {
        unlink(path.c_str());
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Pid %X/%X delete pid file.", (unsigned)getpid(), (unsigned)xeld_supervisor_pid);
    } else {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "Pid %X/%X should not delete pid file (%d).", (unsigned)getpid(),
                            (unsigned)xeld_supervisor_pid, (int)pid);
    }
}

[[noreturn]] void End() {
    XELD_LOG_SUPERVISOR(LOG_CRIT, "Monitor process %d(%X) end.", (int)getpid(), (unsigned)getpid());
    XELDStates::GetInstance()->DeinitStates();
    fini_pidfile();
    ForgetLogPath();
    Leave(0);
}

// ---- signals ----

void Note(int sig, pid_t sender, bool forwarded) {
    const SignalNote note = {sig, sender, supervisor.stop_count, supervisor.running, forwarded};
    ssize_t written = write(supervisor.notes[1], &note, sizeof note);  // a full pipe loses the note
    (void)written;
}

// A SIGTERM that the supervisor sent itself comes back from its own forwarding: ignored.
void OnStop(int sig, siginfo_t *info, void *) {
    const int saved_errno = errno;
    if (info->si_pid != getpid()) {
        supervisor.stop_count = supervisor.stop_count + 1;
        supervisor.running = 0;
        Note(sig, info->si_pid, true);
        kill(0, SIGTERM);
    }
    errno = saved_errno;
}

void OnForward(int sig, siginfo_t *info, void *) {
    const int saved_errno = errno;
    const bool forward = info->si_pid != getpid();
    Note(sig, info->si_pid, forward);
    if (forward) kill(0, sig);
    errno = saved_errno;
}

// Logs what the handlers noted since the last call.
void LogSignalNotes() {
    SignalNote note;
    while (read(supervisor.notes[0], &note, sizeof note) == (ssize_t)sizeof note) {
        const unsigned self = (unsigned)getpid();
        if (note.sig == SIGTERM) {
            XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] signal:%d doing %X/%X/%X time:%d is_running:%d", note.sig, self,
                                (unsigned)xeld_supervisor_pid, (unsigned)note.sender, note.stop_count, note.running);
            continue;
        }
        XELD_LOG_SUPERVISOR(LOG_WARNING, "[DAEMON] pass_signal:%d doing %X/%X/%X is_running:%d", note.sig, self,
                            (unsigned)xeld_supervisor_pid, (unsigned)note.sender, note.running);
        if (note.forwarded) XELD_LOG_SUPERVISOR(LOG_WARNING, "[DAEMON] pass_signal: %d to child", note.sig);
    }
}

const int kForwardedSignals[] = {SIGTERM, SIGUSR1, SIGUSR2};

void daemon_handle_signal() {
    if (pipe2(supervisor.notes, O_NONBLOCK | O_CLOEXEC) != 0) {
        XELD_LOG_SUPERVISOR(LOG_ERR, "pipe2() %s ", strerror(errno));
        Leave(0);
    }
    for (int sig : kForwardedSignals) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = sig == SIGTERM ? OnStop : OnForward;
        action.sa_flags = SA_SIGINFO;  // no SA_RESTART: a signal interrupts the wait for the worker
        sigemptyset(&action.sa_mask);
        if (sigaction(sig, &action, nullptr) != 0) {
            XELD_LOG_SUPERVISOR(LOG_ERR, "sigaction() %s ", strerror(errno));
            Leave(0);
        }
    }
    sigset_t child, forwarded, before;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigemptyset(&forwarded);
    for (int sig : kForwardedSignals) sigaddset(&forwarded, sig);
    if (sigprocmask(SIG_BLOCK, &child, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &forwarded, &before) != 0) {
        XELD_LOG_SUPERVISOR(LOG_ERR, "sigprocmask() %s ", strerror(errno));
        Leave(0);
    }
    static const struct {
        int sig;
        const char *name;
    } kReported[] = {
        {SIGCHLD, "SIGCHLD"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
    for (const auto &r : kReported)
        XELD_LOG_SUPERVISOR(LOG_WARNING, "%s is %s.", r.name, sigismember(&before, r.sig) ? "BLOCK" : "NOT BLOCK");
}

void ReopenStandardStream(int target, int flags) {
    const int fd = open("/dev/null", flags);
    if (fd < 0 || fd == target) return;
    dup2(fd, target);
    close(fd);
}

// ---- the restart loop ----

void RunCleanup() {
    XELDPrefix *prefix = XELDPrefix::GetInstance();
    const std::string script = prefix->GetBinDir() + prefix->GetProcessName() + ".cleanup";
    char core[32], bt[32], gdb_bt[32];
    snprintf(core, sizeof core, "XELD_CORE_MAX=%d", xeld_settings.core_file_count);
    snprintf(bt, sizeof bt, "XELD_BT_MAX=%d", xeld_settings.bt_file_count);
    snprintf(gdb_bt, sizeof gdb_bt, "XELD_GDB_BT_MAX=%d", xeld_settings.gdb_bt_file_count);
    const char *const settings[] = {core, bt, gdb_bt, nullptr};
    const char *const argv[] = {script.c_str(), nullptr};
    const int error = xeld_run_script(argv, settings);
    if (error) XELD_LOG_SUPERVISOR(LOG_WARNING, "Error running '%s': %s (%d)", script.c_str(), strerror(error), error);
}

// Waits ms milliseconds; a stop ends the wait early.
void WaitBeforeStart(int ms) {
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (supervisor.running && nanosleep(&left, &left) != 0 && errno == EINTR) LogSignalNotes();
    LogSignalNotes();
}

// In the new worker, right after its fork: the supervisor's descriptors go, and the stop and
// debug-level signals, still blocked since before the fork, get their default handling back, so
// that none reaches a supervisor handler before the worker's own signal thread takes it.
void BecomeWorker() {
    XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] fork child process %X:%X:%X is_running:%d", (unsigned)getpid(),
                        (unsigned)getppid(), (unsigned)xeld_supervisor_pid, (int)supervisor.running);
    ForgetLogPath();
    close(supervisor.pid_fd);
    close(supervisor.notes[0]);
    close(supervisor.notes[1]);
    close(supervisor.crash[0]);
    xeld_crash_note_fd = supervisor.crash[1];
    for (int sig : kForwardedSignals) signal(sig, SIG_DFL);
}

// The crash note pipe of the next worker; without one a crash is reported by its last signal only.
void OpenCrashNotes() {
    if (pipe2(supervisor.crash, O_NONBLOCK | O_CLOEXEC) != 0) supervisor.crash[0] = supervisor.crash[1] = -1;
}

// The signal the ended worker's fatal handler noted, or 0.
int TakeCrashNote() {
    int sig = 0;
    if (supervisor.crash[0] < 0 || read(supervisor.crash[0], &sig, sizeof sig) != (ssize_t)sizeof sig) sig = 0;
    for (int &fd : supervisor.crash) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    return sig;
}

enum WaitOutcome { WORKER_ENDED, STOPPED_WAITING, WAIT_FAILED };

WaitOutcome WaitForWorker(pid_t worker, int *status) {
    for (;;) {
        if (waitpid(worker, status, 0) == worker) {
            LogSignalNotes();
            return WORKER_ENDED;
        }
        if (errno != EINTR) {
            XELD_LOG_SUPERVISOR(LOG_CRIT, "Error waiting for child process %s", strerror(errno));
            return WAIT_FAILED;
        }
        LogSignalNotes();
        XELD_LOG_SUPERVISOR(LOG_WARNING, "[DAEMON] Waiting for child process interrupted - Try again");
        if (supervisor.stop_count > kStopWaitingAfter) return STOPPED_WAITING;
    }
}

// Whether the supervisor starts another worker after this one ended; crashed, the signal its
// fatal handler noted (the abort that ended it comes after).
bool RestartAfter(int status, int crashed) {
    XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Child process exited with status %d", status);
    if (WIFEXITED(status)) {
        const XELD_RESTART_REASON reason = XELDStates::GetInstance()->GetAndClearRestartReason();
        if (reason == XELD_RESTART_REASON_NONE) return false;
        // The record is another process's memory: its value indexes nothing unchecked.
        const bool known = reason > XELD_RESTART_REASON_NONE && reason < XELD_RESTART_REASON_COUNT;
        XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Restart child process due to %s detected",
                            known ? xeld_restart_reason_string[reason] : "unknown reason");
        return true;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Child process terminated by force kill");
        return false;
    }
    const int sig = WTERMSIG(status);
    if (crashed && crashed != sig)
        XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Child process terminated by signal: %d (%s, ended by %s)", crashed,
                            xeld_signal_name(crashed).c_str(), xeld_signal_name(sig).c_str());
    else
        XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Child process terminated by signal: %d (%s)", sig,
                            xeld_signal_name(sig).c_str());
    return true;
}

// Returns only in a new worker.
void RestartLoop() {
    while (supervisor.running) {
        LogSignalNotes();
        supervisor.start_counter++;
        XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] do restart trashing control %d.", supervisor.start_counter);
        RunCleanup();

        const int recent = supervisor.throttle.RecentStarts(time(nullptr));
        const int delay = XeldRestartThrottle::DelayMs(recent);
        if (delay < 0) {
            XELD_LOG_SUPERVISOR(
                LOG_CRIT,
                "[DAEMON] Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)",
                recent, XeldRestartThrottle::kWindowSeconds);
            break;
        }
        if (delay > 0) {
            XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Delaying %dms before restart %d", delay, recent);
            WaitBeforeStart(delay);
        }
        // A stop that came during the cleanup script or the wait starts no worker: its SIGTERM
        // went to the process group before the worker existed. From the test to the fork the
        // signals wait, so that one arriving meanwhile reaches the new worker too.
        sigset_t forwarded, saved;
        sigemptyset(&forwarded);
        for (int sig : kForwardedSignals) sigaddset(&forwarded, sig);
        sigprocmask(SIG_BLOCK, &forwarded, &saved);
        if (!supervisor.running) break;
        supervisor.throttle.RecordStart(time(nullptr));

        XELD_LOG_SUPERVISOR(LOG_NOTICE, "[DAEMON] fork child is doing (%d)", (int)supervisor.running);
        OpenCrashNotes();
        const pid_t worker = Fork();
        if (worker == 0) {
            BecomeWorker();
            return;
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        close(supervisor.crash[1]);
        supervisor.crash[1] = -1;
        if (worker < 0) {
            XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Unable to fork child %s", strerror(errno));
            break;
        }
        XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] Monitor process %X:%X:%X is_running:%d", (unsigned)getpid(),
                            (unsigned)getppid(), (unsigned)xeld_supervisor_pid, (int)supervisor.running);
        int status = 0;
        const WaitOutcome outcome = WaitForWorker(worker, &status);
        const int crashed = TakeCrashNote();
        if (outcome == STOPPED_WAITING) continue;
        if (outcome == WAIT_FAILED || !RestartAfter(status, crashed)) break;
    }
    End();
}

}  // namespace

int do_daemon(const char *work_dir) {
    xeld_is_daemon = 1;
    // What the caller left open is no business of the daemon's.
    close_range(3, ~0U, 0);
    if (chdir(work_dir) != 0) {
        fprintf(stderr, "chdir(%s) failed: %s\n", work_dir, strerror(errno));
        return -1;
    }
    SetLogPath();
    XELD_LOG_SUPERVISOR(LOG_CRIT, "[DAEMON] do_daemon is doing %s", xeld_watchdog_log_path);
    if (check_pidfile() != 0) return 1;

    XELD_LOG_SUPERVISOR(LOG_NOTICE, "[DAEMON] First fork()");
    pid_t pid = Fork();
    if (pid < 0) {
        XELD_LOG_SUPERVISOR(LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(errno));
        return -1;
    }
    if (pid > 0) {
        XELD_LOG_SUPERVISOR(LOG_NOTICE, "[DAEMON] (1) We're the parent - exit and let the child keep chugging.");
        Leave(0);
    }
    setsid();
    XELDStates *states = XELDStates::GetInstance();
    if (chdir(work_dir) != 0) End();
    states->SetProcessType(XELDStates::PROCESS_TYPE_SUPERVISOR);
    states->SetWorkingFolder(work_dir);
    if (!states->InitStates()) End();

    XELD_LOG_SUPERVISOR(LOG_NOTICE, "[DAEMON] Second fork()");
    pid = Fork();
    if (pid < 0) {
        XELD_LOG_SUPERVISOR(LOG_ERR, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(errno));
        End();
    }
    if (pid > 0) {
        XELD_LOG_SUPERVISOR(LOG_NOTICE, "[DAEMON] (2) We're the parent - exit and let the child keep chugging.");
        Leave(0);
    }
    xeld_supervisor_pid = getpid();
    ReopenStandardStream(STDIN_FILENO, O_RDONLY);
    ReopenStandardStream(STDOUT_FILENO, O_WRONLY);
    ReopenStandardStream(STDERR_FILENO, O_WRONLY);
    daemon_handle_signal();
    init_pidfile();
    RestartLoop();
    return 0;
}
