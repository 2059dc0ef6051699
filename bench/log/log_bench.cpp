// Log throughput: enabled calls from 8 threads through the queue and the writer into a file,
// beside the same lines written with buffered fprintf from one thread; and the cost of a call
// whose severity is masked off, beside a bare load and branch.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "xeld_log.h"

namespace {

const unsigned kThreads = 8;
const uint64_t kLines = 400000;
const uint64_t kMaskedCalls = 200000000;

// The system: every call queued and written by the writer; the run ends when the writer has
// drained the queue (xeld_log_fini), so the file work is counted.
void LogFromThreads(const std::string &dir, uint64_t lines) {
    xeld_log_path = strdup(dir.c_str());
    xeld_log_init();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < kThreads; t++)
        pool.emplace_back([lines] {
            for (uint64_t i = 0; i < lines / kThreads; i++) XELD_LOG(LOG_ERR, "bench line %lu value %s", (unsigned long)i, "abcdef");
        });
    for (auto &t : pool) t.join();
    xeld_log_fini();
}

// The baseline: the same lines, time text included, formatted by one thread into a buffered file.
void FprintfFromOneThread(const std::string &path, uint64_t lines) {
    FILE *f = fopen(path.c_str(), "a");
    for (uint64_t i = 0; i < lines; i++) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm local;
        localtime_r(&now.tv_sec, &local);
        char when[32];
        strftime(when, sizeof when, "%F %R:%S", &local);
        fprintf(f, "%s.%06ld: [kv_am/%d] | bench line %lu value %s | %s:%d:%s | %X:%X:%d::\n", when,
                now.tv_nsec / 1000, 3, (unsigned long)i, "abcdef", "log_bench.cpp", __LINE__, __func__,
                (unsigned)getpid(), get_thread_ID(), (int)i);
    }
    fclose(f);
}

volatile int bare_mask = 0x1f;
volatile uint64_t bare_hits;

}  // namespace

int main() {
    char dir_template[] = "/tmp/xeld-log-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string dir = dir_template;
    if (chdir(dir.c_str()) != 0) return 1;
    xeld_log_queue_size = 1 << 30;  // measure the writer, not the drops

    // Every log line also goes to standard output; keep it off the terminal, in both runs alike.
    fflush(stdout);
    int saved_stdout = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    bench::Result logged = bench::Measure("XELD_LOG, 8 threads, into a file", kLines,
                                          [&](uint64_t n) { LogFromThreads(dir, n); });
    bench::Result baseline = bench::Measure("fprintf, 1 thread, buffered file", kLines,
                                            [&](uint64_t n) { FprintfFromOneThread(dir + "/plain.log", n); });
    bench::Result masked = bench::Measure("XELD_LOG masked off (debug, mask 0x1f)", kMaskedCalls, [](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) XELD_LOG(LOG_DEBUG, "never built %lu", (unsigned long)i);
    });
    bench::Result bare = bench::Measure("load and branch", kMaskedCalls, [](uint64_t n) {
        for (uint64_t i = 0; i < n; i++)
            if (bare_mask & (1 << LOG_DEBUG)) bare_hits = bare_hits + 1;
    });
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);

    bench::PrintRatio(logged, baseline);
    bench::PrintRatio(masked, bare);
    std::string cleanup = "rm -rf '" + dir + "'";
    return ::system(cleanup.c_str()) == 0 ? 0 : 1;
}
