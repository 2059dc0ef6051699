// Stand-in inventory engine: keeps the callback table and log sink it is given, hands every query
// to both callbacks on the caller's thread (no lock held while they run), and reports fixed,
// distinct metrics. Test settings are read from the environment at each call.
#include "kvinveng.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

// Every exported call shares the state below, and this mutex is not recursive. Trace() takes it
// too, so each caller must let go of it before tracing, which is why the locked parts sit in
// blocks of their own. Callbacks and the log sink are copied out under the lock and run after it
// is released, so they may call back into the engine without deadlock.
std::mutex g_mutex;  // guards everything below
// Waiters with different conditions share this variable, so wake-ups use notify_all; notify_one
// could wake only the wrong one.
std::condition_variable g_released;  // a hold released, or a query held
kvinv_log_func g_log = nullptr;
kvinv_metadata_func g_callbacks[2] = {nullptr, nullptr};
bool g_initialised = false;
bool g_hold = false;
int g_held = 0;
// Counts queries that got past the initialised check; neither init nor deinit resets it.
uint64_t g_queries = 0;

const char kVersion[] = "1.2.0.1048";

// An empty value counts as unset.
const char *Setting(const char *name) {
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

// XELD_KVINV_FAIL="kvinv_init=-3,kvinv_deinit=-4": the code chosen for a call, or 0.
int ChosenFailure(const char *call) {
    const char *list = Setting("XELD_KVINV_FAIL");
    const size_t n = strlen(call);
    // For kvinv_deinit in the list above, the first entry fails the comparison, the scan resumes
    // after the comma, and atoi reads -4. Testing for '=' right after the name stops a longer name
    // from matching; a space after a comma would prevent a match.
    for (const char *at = list; at; at = strchr(at, ',') ? strchr(at, ',') + 1 : nullptr)
        if (strncmp(at, call, n) == 0 && at[n] == '=') return atoi(at + n + 1);
    return 0;
}

// XELD_KVINV_TRACE=<file>: one line per call, appended when the call ends.
int Trace(const std::string &line, int rc) {
    const char *path = Setting("XELD_KVINV_TRACE");
    if (!path) return rc;
    const std::string whole = line + " rc=" + std::to_string(rc) + "\n";
    std::lock_guard<std::mutex> lock(g_mutex);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, whole.data(), whole.size());
        (void)ignored;
        close(fd);
    }
    return rc;
}

void Log(uint32_t level, uint32_t line, const char *function, const char *message) {
    kvinv_log_func sink;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_log;
    }
    if (sink) sink(level, line, function, "kvinveng.cpp", message);
}

}  // namespace

extern "C" {

void kvinv_register_log_cb(kvinv_log_func callback) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_log = callback;
    }
    Trace("kvinv_register_log_cb", 0);
}

int kvinv_init(const uint64_t *callbacks) {
    // A chosen failure returns before any state changes.
    if (int rc = ChosenFailure("kvinv_init")) return Trace("kvinv_init", rc);
    if (!callbacks) return Trace("kvinv_init", -1);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The all-ones word ends the table early and is never stored as a function pointer.
        for (int i = 0; i < 2 && callbacks[i] != UINT64_MAX; i++)
            g_callbacks[i] = reinterpret_cast<kvinv_metadata_func>(static_cast<uintptr_t>(callbacks[i]));
        g_initialised = true;
    }
    return Trace("kvinv_init", 0);
}

int kvinv_query(metadata_input_s *input, metadata_output_s *output, void *user_context) {
    const std::string line = std::string("kvinv_query path=\"") + (input && input->path ? input->path : "") + "\"";
    kvinv_metadata_func callbacks[2];
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_hold) {
            g_held++;
            g_released.notify_all();
            // Waiting releases the mutex, so other calls can proceed meanwhile. The initialised
            // check comes afterwards, so a query held across kvinv_deinit answers -1.
            g_released.wait(lock, [] { return !g_hold; });
            g_held--;
        }
        if (!g_initialised) {
            // Trace() locks the same mutex and would deadlock here otherwise.
            lock.unlock();
            return Trace(line + " (not initialised)", -1);
        }
        g_queries++;
        callbacks[0] = g_callbacks[0];
        callbacks[1] = g_callbacks[1];
    }
    int rc = 0;
    // The second callback runs even if the first failed; answers 1 then 2 give 1, 0 then 2 give 2.
    // An empty slot counts as 0.
    for (kvinv_metadata_func callback : callbacks) {
        int answer = callback ? callback(input, output, user_context) : 0;
        if (rc == 0) rc = answer;
    }
    return Trace(line, rc);
}

int kvinv_get_metrics(void *buffer, uint32_t size, uint32_t *length) {
    if (int rc = ChosenFailure("kvinv_get_metrics")) return Trace("kvinv_get_metrics", rc);
    if (!buffer || size < KVINV_METRICS_SIZE || !length) return Trace("kvinv_get_metrics", -1);
    kvinv_metrics_s metrics;
    memset(&metrics, 0xee, sizeof metrics);  // what the engine keeps for itself shows as 0xee
    snprintf(metrics.engineVersion, sizeof metrics.engineVersion, "%s", kVersion);
    uint64_t *counters[] = {&metrics.numOfCacheQuery, &metrics.numOfCacheMiss, &metrics.numOfCacheHit,
                            &metrics.numOfCachePartialHit, &metrics.numOfCacheOutOfDate,
                            &metrics.numOfCacheNodeWipeOut, &metrics.numOfFileTypeCacheHit,
                            &metrics.numOfFileTypeCacheMiss, &metrics.numOfFileTypeCacheOutOfDate,
                            &metrics.numOfFileTypeCacheNodeWipeOut, &metrics.numOfFileTypeHelpFuncCalled,
                            &metrics.numOfHelpFuncCalled, &metrics.numOfWaitInHashCalculation};
    // Gives 1001 for numOfCacheQuery up to 1013 for numOfWaitInHashCalculation, so a reader that
    // mixes up two fields shows it. Real query counts do not enter here.
    for (size_t i = 0; i < sizeof counters / sizeof counters[0]; i++) *counters[i] = 1001 + i;
    memcpy(buffer, &metrics, sizeof metrics);
    *length = sizeof metrics;
    return Trace("kvinv_get_metrics", 0);
}

void kvinv_dump_metrics(void) {
    uint64_t queries;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        queries = g_queries;
    }
    // The message text dies with this statement, so a sink that keeps it must copy it.
    Log(4, __LINE__, __func__, ("queries=" + std::to_string(queries)).c_str());
    Trace("kvinv_dump_metrics", 0);
}

int kvinv_deinit(void) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_initialised = false;
        g_callbacks[0] = g_callbacks[1] = nullptr;
    }
    // The state is already cleared by now, so even a chosen failure leaves the engine
    // uninitialised.
    return Trace("kvinv_deinit", ChosenFailure("kvinv_deinit"));
}

void kvinv_test_hold_queries(int hold) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = hold != 0;
    g_released.notify_all();
}

void kvinv_test_wait_held(int count) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // Also returns when more than count queries wait, and at once for a count of zero.
    g_released.wait(lock, [count] { return g_held >= count; });
}

void kvinv_test_log(uint32_t level, const char *message) { Log(level, __LINE__, __func__, message); }

}  // extern "C"
