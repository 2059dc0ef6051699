// Test helper: runs a program of the build as its own process, standard output and error caught in
// files; RunProgram waits for it to end, RunningProgram lets the test act on it while it runs.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "xeld_test_util.h"

extern char **environ;

namespace xeld_test {

// A fatal signal sent as a fault raises it: to one thread, here the program's main thread. Sent to
// the process, it may go to a thread still being created, which under ThreadSanitizer runs the
// handler before the sanitizer has set that thread up: the program then dies of the signal itself,
// without the handler's note.
inline void SignalMainThread(pid_t pid, int sig) {
    if (pid > 0) syscall(SYS_tgkill, pid, pid, sig);
}

struct RunResult {
    int status = -1; // exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

// A program started in the background. argv[0] is passed as given. The program gets the test's
// environment with each "NAME=value" of env added or put in place of the test's own setting of
// that name; standard input is /dev/null. Standard output goes to a file unless out_fd names a
// descriptor to give it instead. A program still running when the object ends is killed.
class RunningProgram {
public:
    RunningProgram(const std::string &program, const std::vector<std::string> &argv,
                   const std::vector<std::string> &env = {}, int out_fd = -1)
        : program_(program), dir_(new TempDir) {
        std::vector<std::string> environment;
        for (char **e = environ; *e; ++e) {
            bool replaced = false;
            for (const std::string &setting : env) {
                size_t name_end = setting.find('=');
                if (name_end != std::string::npos && strncmp(*e, setting.c_str(), name_end + 1) == 0) replaced = true;
            }
            if (!replaced) environment.push_back(*e);
        }
        environment.insert(environment.end(), env.begin(), env.end());

        auto pointers = [](std::vector<std::string> &strings) {
            std::vector<char *> p;
            for (std::string &s : strings) p.push_back(&s[0]);
            p.push_back(nullptr);
            return p;
        };
        std::vector<std::string> args = argv;
        std::vector<char *> argp = pointers(args), envp = pointers(environment);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn " << program << ": " << strerror(rc);
            pid_ = -1;
        }
    }
    ~RunningProgram() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            Finish();
        }
    }
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    pid_t pid() const { return pid_; }
    std::string out_path() const { return *dir_ / "stdout"; }
    std::string err_path() const { return *dir_ / "stderr"; }
    void Signal(int sig) {
        if (pid_ > 0 && !ended_) kill(pid_, sig);
    }
    void SignalMainThread(int sig) {
        if (!ended_) xeld_test::SignalMainThread(pid_, sig);
    }
    // False once the program has ended (Finish still collects it).
    bool Running() {
        if (pid_ <= 0 || ended_) return false;
        siginfo_t info = {};
        return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // Waits for the end, at most timeout_s seconds when that is above 0; a program still running
    // then is killed and the test fails.
    RunResult Finish(int timeout_s = 0) {
        RunResult result;
        if (pid_ <= 0) return result;
        if (timeout_s > 0 && !EndsWithin(timeout_s)) {
            ADD_FAILURE() << program_ << " still runs after " << timeout_s << " s, killed";
            kill(pid_, SIGKILL);
        }
        int wstatus = 0;
        while (waitpid(pid_, &wstatus, 0) < 0)
            if (errno != EINTR) {
                ADD_FAILURE() << "waitpid " << program_ << ": " << strerror(errno);
                return result;
            }
        ended_ = true;
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        result.out = ReadFile(out_path());
        result.err = ReadFile(err_path());
        return result;
    }

private:
    bool EndsWithin(int timeout_s) {
        int fd = (int)syscall(SYS_pidfd_open, pid_, 0);
        if (fd < 0) return true;  // no pidfd: wait without a limit
        struct pollfd p = {fd, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, timeout_s * 1000)) < 0 && errno == EINTR) {
        }
        close(fd);
        return ready > 0;
    }

    std::string program_;
    std::unique_ptr<TempDir> dir_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

inline RunResult RunProgram(const std::string &program, const std::vector<std::string> &argv,
                            const std::vector<std::string> &env = {}) {
    return RunningProgram(program, argv, env).Finish();
}

}  // namespace xeld_test
