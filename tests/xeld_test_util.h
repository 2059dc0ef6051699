// Helpers for tests that work on real files: a temporary folder removed afterwards, file reading;
// a gate that holds the code under test where the test wants it, instead of a sleep; a bounded
// wait for a condition; a start barrier that lets threads go at once; a watchdog that fails a test
// whose wait never ends instead of letting it hang; a child run as an ordinary user; and the
// refusal of binaries whose cases each need a process of their own.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace xeld_test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object ends
// (kept when XELD_TEST_KEEP is set, to look at after a failure).
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/xeld-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp " << pattern;
        path_ = buf.data();
    }
    ~TempDir() {
        if (getenv("XELD_TEST_KEEP")) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error) fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), error.message().c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Lower-case hexadecimal text of n bytes.
inline std::string Hex(const void *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A pipe whose buffer is full and whose reader never reads: a blocking write to write_fd() waits
// for good. Both ends close with the object.
class FullPipe {
public:
    FullPipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        static const char block[4096] = {0};
        while (write(fds_[1], block, sizeof block) > 0) {
        }
        while (write(fds_[1], block, 1) > 0) {
        }
        fcntl(fds_[1], F_SETFL, 0);  // the description is shared with whoever gets the descriptor
    }
    ~FullPipe() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    FullPipe(const FullPipe &) = delete;
    FullPipe &operator=(const FullPipe &) = delete;
    int write_fd() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
};

// The ordinary user a test runs the attacker's side as, where it runs as root.
constexpr uid_t kUserId = 65534;

// Runs what in a child process as kUserId (its group too, no others); true when what returned
// true there. Only root can drop to it: callers skip where geteuid() is not 0.
template <typename What>
bool RunAsUser(What what) {
    const pid_t pid = fork();
    if (pid == 0) {
        const bool dropped = setgroups(0, nullptr) == 0 && setresgid(kUserId, kUserId, kUserId) == 0 &&
                             setresuid(kUserId, kUserId, kUserId) == 0;
        _exit(dropped && what() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void WriteFile(const std::string &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// The status body returns in a forked child that runs as uid and gid 65534 when the test runs as
// root (else as the caller): what an ordinary user meets, also in a run as root. -1 when the child
// could not become that user or did not exit normally. The child ends with _exit: nothing of the
// test's state is torn down twice.
inline int RunAsNobody(const std::function<int()> &body) {
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                               setresuid(nobody, nobody, nobody) != 0))
            _exit(255);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// Lines of the file that contain needle.
inline std::vector<std::string> Grep(const std::string &path, const std::string &needle) {
    std::vector<std::string> found;
    for (const std::string &line : ReadLines(path))
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// How long a test waits for something the code under test is to do before it reports a failure
// and goes on: far beyond any wait of a working build, even under sanitizers on a loaded host.
constexpr std::chrono::seconds kWaitBound{60};

// Polls condition until it holds (true) or the bound has passed (false).
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds bound = kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether a thread of this process sleeps now (waits in the kernel, as for a lock), by its state.
inline bool ThreadSleeps(pid_t tid) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.size() > after_name + 2 && stat[after_name + 2] == 'S';
}

// Holds the threads that pass it while held, until the test releases it: the code under test
// calls Pass (through its test hook) where it is to be held, the test waits until enough are held.
class HoldGate {
public:
    void Hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    // Every waiting thread goes on, and later ones pass until the next Hold.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_++;
        held_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        held_--;
        changed_.notify_all();
    }
    // Until n threads wait in Pass; false (and a failure) when they do not come within the bound.
    bool WaitHeld(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool came = changed_.wait_for(lock, kWaitBound, [&] { return held_ >= n; });
        if (!came) ADD_FAILURE() << held_ << " of " << n << " threads held at the gate";
        return came;
    }
    // Until Pass has been called n times, held or not; false (and a failure) past the bound.
    bool WaitArrived(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool came = changed_.wait_for(lock, kWaitBound, [&] { return arrived_ >= n; });
        if (!came) ADD_FAILURE() << arrived_ << " of " << n << " threads arrived at the gate";
        return came;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int held_ = 0;
    int arrived_ = 0;
};

// Lets n threads go together, round after round: Wait returns once all n have called it for the
// round. For tests that make two accesses meet (a lock dropped is then a race that ThreadSanitizer
// sees): the threads spin rather than sleep, so they leave within moments of one another, and the
// barrier orders only what came before it. False (and a failure) when the others do not come
// within the bound.
class StartBarrier {
public:
    explicit StartBarrier(unsigned n) : n_(n) {}
    bool Wait() {
        const unsigned round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.store(round + 1, std::memory_order_release);
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
        for (unsigned spins = 1; round_.load(std::memory_order_acquire) == round; spins++) {
            if (spins % 1024 != 0) continue;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the other threads did not come to the start barrier";
                return false;
            }
            std::this_thread::yield();  // a loaded host may have the others waiting for a processor
        }
        return true;
    }

private:
    const unsigned n_;
    std::atomic<unsigned> arrived_{0};
    std::atomic<unsigned> round_{0};
};

// Ends the test process with a failure when the object still lives after `seconds` on the
// monotonic clock: a test of something that must not wait for good (a deadlock fixed) fails with
// what it was doing instead of hanging until the test's timeout.
class Watchdog {
public:
    Watchdog(int seconds, const std::string &what)
        : thread_([this, seconds, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
              fprintf(stderr, "watchdog: %s still not done after %d s\n", what.c_str(), seconds);
              fflush(stdout);
              fflush(stderr);
              _exit(1);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: it uses the members above
};

// Refuses, before any case runs, a run of more than one case in one process, with one line that
// says how to run them: for a binary whose cases rely on state the system takes once per process
// (the install root, the event context, settings, tables that only grow). Registered by
// XELD_TEST_ONE_CASE_PER_PROCESS(); listing the cases (ctest's discovery) is not refused.
class OneCasePerProcess : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest &unit) override {
        if (unit.test_to_run_count() <= 1 && GTEST_FLAG_GET(repeat) == 1) return;
        fprintf(stderr,
                "%s: each case needs a process of its own; run them through ctest, or one with "
                "--gtest_filter=<suite>.<case>\n",
                program_invocation_short_name);
        fflush(stderr);
        _exit(2);
    }
    static bool Register() {
        static const bool registered =
            (::testing::UnitTest::GetInstance()->listeners().Append(new OneCasePerProcess), true);
        return registered;
    }
};

}  // namespace xeld_test

// At namespace scope in a fixture header or a source of each such binary; several uses in one
// binary register the refusal once.
#define XELD_TEST_ONE_CASE_PER_PROCESS() \
    XELD_TEST_ONE_CASE_PER_PROCESS_AT(__LINE__)
#define XELD_TEST_ONE_CASE_PER_PROCESS_AT(line) XELD_TEST_ONE_CASE_PER_PROCESS_NAMED(line)
#define XELD_TEST_ONE_CASE_PER_PROCESS_NAMED(line) \
    inline const bool xeld_test_one_case_per_process_##line = ::xeld_test::OneCasePerProcess::Register()
