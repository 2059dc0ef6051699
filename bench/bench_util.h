// Benchmark helpers: time a body, compare it with a baseline measured in the same run, print ratios.
// Numbers from one machine are only comparable within one run; the ratios are what a reader keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

struct Result {
    const char *name;
    uint64_t ops;
    double seconds;
    double OpsPerSecond() const { return seconds > 0 ? ops / seconds : 0; }
    double NsPerOp() const { return ops ? seconds * 1e9 / ops : 0; }
};

// Runs body(ops) once to warm up with a tenth of the work, then once measured.
inline Result Measure(const char *name, uint64_t ops, const std::function<void(uint64_t)> &body) {
    body(ops / 10 + 1);
    auto t0 = std::chrono::steady_clock::now();
    body(ops);
    auto t1 = std::chrono::steady_clock::now();
    return {name, ops, std::chrono::duration<double>(t1 - t0).count()};
}

// Runs body(ops_per_thread) on n threads at once; ops counts all threads.
inline Result MeasureThreads(const char *name, unsigned threads, uint64_t ops_per_thread,
                             const std::function<void(uint64_t)> &body) {
    auto run = [&](uint64_t n) {
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; i++) pool.emplace_back(body, n);
        for (auto &t : pool) t.join();
    };
    run(ops_per_thread / 10 + 1);
    auto t0 = std::chrono::steady_clock::now();
    run(ops_per_thread);
    auto t1 = std::chrono::steady_clock::now();
    return {name, ops_per_thread * threads, std::chrono::duration<double>(t1 - t0).count()};
}

inline void Print(const Result &r) {
    std::printf("%-48s %12.0f ops/s %10.1f ns/op\n", r.name, r.OpsPerSecond(), r.NsPerOp());
}

// Prints "system / baseline" as a throughput ratio (above 1: the system is faster).
inline void PrintRatio(const Result &system, const Result &baseline) {
    Print(system);
    Print(baseline);
    double ratio = baseline.OpsPerSecond() > 0 ? system.OpsPerSecond() / baseline.OpsPerSecond() : 0;
    std::printf("  ratio %s / %s = %.3f\n", system.name, baseline.name, ratio);
}

// Prints how many times as long as the baseline the system took per operation, against an aim
// (at most that many times); returns whether the aim was met.
inline bool PrintSlowdown(const Result &system, const Result &baseline, double aim) {
    Print(system);
    Print(baseline);
    double slowdown = baseline.NsPerOp() > 0 ? system.NsPerOp() / baseline.NsPerOp() : 0;
    bool met = slowdown <= aim;
    std::printf("  slowdown %s / %s = %.2fx (aim: at most %.1fx)%s\n", system.name, baseline.name, slowdown, aim,
                met ? "" : "  MISSED");
    return met;
}

// Prints how many times as many operations per second as the baseline the system did, against an
// aim (at least that many times); returns whether the aim was met.
inline bool PrintThroughput(const Result &system, const Result &baseline, double aim) {
    Print(system);
    Print(baseline);
    double ratio = baseline.OpsPerSecond() > 0 ? system.OpsPerSecond() / baseline.OpsPerSecond() : 0;
    bool met = ratio >= aim;
    // Three significant digits: a ratio of 0.016 against an aim of 0.02 must not read as "0.02x".
    std::printf("  throughput %s / %s = %.3gx (aim: at least %.2gx)%s\n", system.name, baseline.name, ratio, aim,
                met ? "" : "  MISSED");
    return met;
}

// The same two ratios for a comparison printed without an aim (the README says why it has none).
inline void PrintSlowdown(const Result &system, const Result &baseline) {
    Print(system);
    Print(baseline);
    double slowdown = baseline.NsPerOp() > 0 ? system.NsPerOp() / baseline.NsPerOp() : 0;
    std::printf("  slowdown %s / %s = %.2fx (no aim)\n", system.name, baseline.name, slowdown);
}

inline void PrintThroughput(const Result &system, const Result &baseline) {
    Print(system);
    Print(baseline);
    double ratio = baseline.OpsPerSecond() > 0 ? system.OpsPerSecond() / baseline.OpsPerSecond() : 0;
    std::printf("  throughput %s / %s = %.3gx (no aim)\n", system.name, baseline.name, ratio);
}

// A baseline made of two steps done one after the other: its time per operation is the sum of theirs.
inline Result Sum(const char *name, const Result &a, const Result &b) {
    const uint64_t ops = 1000000;
    return {name, ops, (a.NsPerOp() + b.NsPerOp()) * ops / 1e9};
}

// Measures each candidate `rounds` times, round after round, and keeps each one's fastest run: on a
// shared machine the fastest run is the least disturbed one, and taking turns keeps the candidates
// of one comparison under the same conditions.
inline std::vector<Result> Fastest(int rounds, const std::vector<std::function<Result()>> &candidates) {
    std::vector<Result> best;
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < candidates.size(); i++) {
            Result r = candidates[i]();
            if (round == 0)
                best.push_back(r);
            else if (r.OpsPerSecond() > best[i].OpsPerSecond())
                best[i] = r;
        }
    }
    return best;
}

// Prints the one-minute load average beside the processor count: on a shared machine it says how
// much of the machine a run had.
inline void PrintLoad() {
    double load = 0;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf("load average %.1f on %u processors\n", load, std::thread::hardware_concurrency());
}

// Keeps the compiler from dropping a computed value.
template <typename T>
inline void Keep(T &&value) {
    asm volatile("" : : "g"(&value) : "memory");
}

// What `threads` threads gain over one on this host now, for a body that shares nothing: each
// thread steps its own counter (fastest of five rounds in turns, as the benchmarks' own sides).
// Printed beside a scaling aim, it tells a host that lends few processors from a lock that
// serialises; the aim's verdict does not depend on it.
inline double HostScaling(unsigned threads) {
    auto spin = [](uint64_t n) {
        uint64_t x = 1;
        for (uint64_t i = 0; i < n; i++) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            Keep(x);
        }
    };
    const uint64_t per_thread = 20000000;
    std::vector<Result> r = Fastest(5, {
        [&] { return MeasureThreads("spin, 1 thread", 1, per_thread, spin); },
        [&] { return MeasureThreads("spin, n threads", threads, per_thread, spin); },
    });
    return r[0].OpsPerSecond() > 0 ? r[1].OpsPerSecond() / r[0].OpsPerSecond() : 0;
}

inline void PrintHostScaling(unsigned threads) {
    std::printf("  (host spin loop, %u threads / 1: %.1fx)\n", threads, HostScaling(threads));
}

}  // namespace bench
