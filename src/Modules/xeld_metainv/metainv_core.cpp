// The metadata inventory's core and its bridge to the inventory engine. A stop that gives up on
// handlers still in flight leaves the engine and the credential cache up, since those handlers
// are inside them; the module manager destroys the module only once every receive_event has
// returned, and the teardown left undone runs then.
#include "metainv_core.h"

#include <glib.h>
#include <stddef.h>
#include <string.h>

#include "MetaInvUtil.h"
#include "kvinveng.h"
#include "metainv_helpers.h"
#include "xeld_atomic.h"
#include "xeld_config.h"
#include "xeld_dispatch.h"
#include "xeld_dispatch_metrics.h"
#include "xeld_log.h"
#include "xeld_process.h"

namespace {

const int kStopWaits = 10;
const gulong kStopWaitUs = 100000;

// The engine's callbacks; the engine keeps the table for as long as the module is loaded.
const uint64_t kCallbacks[] = {
    (uint64_t)(uintptr_t)&HashHelper,
    (uint64_t)(uintptr_t)&FileTypeHelper,
    UINT64_MAX,
};

// Where each part of the engine's metrics record goes in the metrics data; bytes 120 to 175 of
// the engine's record stay behind.
#define METAINV_METRIC(field) {offsetof(kvinv_metrics_s, field), offsetof(xeld_metrics_metainv, field), \
                               sizeof(((xeld_metrics_metainv *)0)->field)}
const struct {
    size_t from, to, size;
} kMetricsCopy[] = {
    METAINV_METRIC(engineVersion),
    METAINV_METRIC(numOfCacheQuery),
    METAINV_METRIC(numOfCacheMiss),
    METAINV_METRIC(numOfCacheHit),
    METAINV_METRIC(numOfCachePartialHit),
    METAINV_METRIC(numOfCacheOutOfDate),
    METAINV_METRIC(numOfCacheNodeWipeOut),
    METAINV_METRIC(numOfFileTypeCacheHit),
    METAINV_METRIC(numOfFileTypeCacheMiss),
    METAINV_METRIC(numOfFileTypeCacheOutOfDate),
    METAINV_METRIC(numOfFileTypeCacheNodeWipeOut),
    METAINV_METRIC(numOfFileTypeHelpFuncCalled),
    METAINV_METRIC(numOfHelpFuncCalled),
    METAINV_METRIC(numOfWaitInHashCalculation),
};
#undef METAINV_METRIC
static_assert(sizeof(((kvinv_metrics_s *)0)->engineVersion) == sizeof(((xeld_metrics_metainv *)0)->engineVersion),
              "the version text is copied whole");

// The limit a VM configuration gives: the first valid hourly index's configuration, else the
// manual one, else the scheduled one; the default when none is picked or its entry is absent.
uint64_t HashSizeLimitOf(const xeld_vm_config *config) {
    auto valid = [config](int8_t index) {
        const uint8_t position = (uint8_t)index;  // the bytes are positions; 255 is none
        return position != 255 && (int32_t)position < config->n_am_config;
    };
    auto entry = [config](int8_t index) { return config->am_config ? config->am_config[(uint8_t)index] : nullptr; };
    const xeld_am_config *chosen = nullptr;
    for (int8_t index : config->realtime_scan_index) {
        if (!valid(index)) continue;
        chosen = entry(index);
        break;
    }
    if (!chosen) {
        if (valid(config->manual_scan_index))
            chosen = entry(config->manual_scan_index);
        else if (valid(config->schedule_scan_index))
            chosen = entry(config->schedule_scan_index);
    }
    return chosen ? (uint64_t)chosen->maxHashFileSizeMB * 1048576u : MetaInvCore::kDefaultHashSizeLimit;
}

}  // namespace

void KVInvLogCallback(uint32_t level, uint32_t line, const char *function, const char *file, const char *message) {
    static const int kSeverities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
    const int severity = level < sizeof kSeverities / sizeof kSeverities[0] ? kSeverities[level] : LOG_DEBUG;
    XELD_LOG(severity, "[KVINVENG] %s | %s:%u:%s", message ? message : "", file ? file : "", line,
             function ? function : "");
}

int MetaInvCore::Init(const char *args) {
    ScopeLock lock(&lock_);
    if (state_ == 1) {
        XELD_LOG(LOG_WARNING, "[METAINV] Metainv has initialized");
        return 0;
    }
    parse_arg(args);
    kvinv_register_log_cb(KVInvLogCallback);
    int rc = kvinv_init(kCallbacks);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[METAINV] Engine initialized failed: rc=%d", rc);
        return -1;
    }
    XELD_LOG(LOG_NOTICE, "[METAINV] Engine initialized successfully");
    cache_.Init();  // a resolver that cannot start is logged there; names then stay empty
    in_flight_ = 0;
    state_ = 1;
    return 0;
}

int MetaInvCore::Stop() {
    ScopeLock lock(&lock_);
    if (state_ == 0) {
        XELD_LOG(LOG_WARNING, "[METAINV] Metainv has stopped");
        return 0;
    }
    state_ = 0;
    for (int waits = 0;;) {
        const int32_t count = xeld_atomic_read_32(&in_flight_);
        if (count == 0) {
            XELD_LOG(LOG_WARNING, "[METAINV] All threads leaves successfully, retry=%d", waits);
            break;
        }
        XELD_LOG(LOG_DEBUG, "[METAINV] Waiting for threads(%d) to leave, retry=%d", count, waits);
        g_usleep(kStopWaitUs);
        if (++waits == kStopWaits) {
            XELD_LOG(LOG_ERR, "[METAINV] Forced to stop, still %d working threads", count);
            teardown_pending_ = true;
            return 0;
        }
    }
    Teardown();
    return 0;
}

void MetaInvCore::Destroy() {
    // A core that was initialised but never started gets no notify_stop or stop from the module
    // manager; its resolver thread would run on in freed memory.
    if (state_ == 1) Stop();
    ScopeLock lock(&lock_);
    if (teardown_pending_) Teardown();
}

void MetaInvCore::Teardown() {
    teardown_pending_ = false;
    cache_.Deinit();
    kvinv_dump_metrics();
    int rc = kvinv_deinit();
    if (rc != 0)
        XELD_LOG(LOG_ERR, "[METAINV] Engine de-initialized failed: rc=%d", rc);
    else
        XELD_LOG(LOG_NOTICE, "[METAINV] Engine de-initialized successfully");
}

int MetaInvCore::OnVmConfig(xeld_event *event) {
    const xeld_vm_config *config = static_cast<const xeld_vm_config *>(event->payload);
    if (!config || xeld_running_on_kvva) return 0;
    const uint64_t limit = HashSizeLimitOf(config);
    hash_size_limit_.store(limit, std::memory_order_relaxed);
    XELD_LOG(LOG_DEBUG, "[METAINV] Hash Size Limit is %ju", (uintmax_t)limit);
    return 0;
}

int MetaInvCore::OnMetrics(xeld_event *event) {
    XELD_LOG(LOG_DEBUG, "[METAINV] Received XELD_EVENT_DISPATCHER_GET_METRICS event");
    const EventDispatchResult *result = static_cast<const EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(result, XELD_DISPATCH_RESULT_TYPE_METRICS)) {
        XELD_LOG(LOG_ERR, "[METAINV] Invalid result_data of XELD_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    uint8_t *to = reinterpret_cast<uint8_t *>(&static_cast<xeld_metrics_collection *>(result->data)->metaInv);
    uint8_t engine[KVINV_METRICS_SIZE] = {};
    uint32_t length = 0;
    int rc = kvinv_get_metrics(engine, sizeof engine, &length);
    if (rc != 0) XELD_LOG(LOG_ERR, "[METAINV] Get MetaInv Engine Metrics failed: rc=%d", rc);
    for (const auto &part : kMetricsCopy) {
        if (rc == 0)
            memcpy(to + part.to, engine + part.from, part.size);
        else
            memset(to + part.to, 0, part.size);
    }
    return 0;
}

int MetaInvCore::OnQuery(xeld_event *event) {
    MetaUtilQueryData_t *query = static_cast<MetaUtilQueryData_t *>(event->payload);
    if (!query) {
        XELD_LOG(LOG_ERR, "[METAINV] Invalid data for XELD_EVENT_METAINV_QUERY event");
        return -1;
    }
    if (!query->input || !query->output || !query->user_context) {
        query->rc = 3;
        XELD_LOG(LOG_ERR, "[METAINV] Invalid query meta parameters");
        return -1;
    }
    const uint32_t option = query->option ? *query->option : 0;
    const uint64_t limit = HashSizeLimit();
    if (!(option & METAINV_QUERY_OPTION_NO_SIZE_LIMIT) && query->input->file_size > limit) {
        XELD_LOG(LOG_DEBUG, "[METAINV] skip file %s(size=%ju, limit=%ju)", query->input->path ? query->input->path : "",
                 (uintmax_t)query->input->file_size, (uintmax_t)limit);
        return 0;
    }
    int rc = kvinv_query(query->input, query->output, query->user_context);
    query->rc = rc;
    XELD_LOG(LOG_DEBUG, "[METAINV] kvinv_query rc=%d, queryData->rc=%d", rc, query->rc);
    return 0;
}

int MetaInvCore::OnCredential(xeld_event *event) {
    XELD_LOG(LOG_DEBUG, "[METAINV] Received XELD_EVENT_METAINV_QUERY_CREDENTIAL event");
    MetaUtilQueryCredentialOption_t *option = static_cast<MetaUtilQueryCredentialOption_t *>(event->payload);
    if (!option) {
        XELD_LOG(LOG_ERR, "[METAINV] Invalid send_data of XELD_EVENT_METAINV_QUERY_CREDENTIAL event");
        return -1;
    }
    return cache_.QueryCredential(option) ? 0 : -1;
}
