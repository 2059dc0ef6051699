// Stand-in cloud file-reputation library: a pElk handle keeps its create record; every call is
// traced at debug severity, bad input at error severity.
#include "xeld_pelk.h"

#include <stdlib.h>

#include <new>

#include "xeld_log.h"

#define TRACE(fmt, ...) XELD_LOG(LOG_DEBUG, "[pElk] " fmt, ##__VA_ARGS__)
#define TRACE_ERR(fmt, ...) XELD_LOG(LOG_ERR, "[pElk] " fmt, ##__VA_ARGS__)

namespace {

// What an engine instance receives from engine_handle: it only identifies the pElk handle.
struct PelkEngineLink {
    uint32_t magic;  // 0x7e1c0001
    void *pelk;
};

struct PelkInstance {
    pelk_create_record record;
    PelkEngineLink engine_link;
};

void *Create(const pelk_create_record *record) {
    if (!record) {
        TRACE_ERR("create(NULL)");
        return nullptr;
    }
    if (getenv("XELD_PELK_CREATE_FAIL")) {
        TRACE_ERR("create() fails as XELD_PELK_CREATE_FAIL says");
        return nullptr;
    }
    PelkInstance *pelk = new (std::nothrow) PelkInstance{*record, {0x7e1c0001u, nullptr}};
    if (!pelk) return nullptr;
    pelk->engine_link.pelk = pelk;
    TRACE("create(purge=%p, try_update=%d, ipresolve_mode=%d) = %p", (void *)record->purge_cache,
          record->try_update, record->ipresolve_mode, (void *)pelk);
    return pelk;
}

void Destroy(void *pelk) {
    TRACE("destroy(%p)", pelk);
    delete static_cast<PelkInstance *>(pelk);
}

int StartServerCheck(void *pelk) {
    TRACE("start_server_check(%p)", pelk);
    return 0;
}

int StopServerCheck(void *pelk) {
    TRACE("stop_server_check(%p)", pelk);
    return 0;
}

void *EngineHandle(void *pelk, int32_t reserved) {
    void *handle = pelk ? &static_cast<PelkInstance *>(pelk)->engine_link : nullptr;
    TRACE("engine_handle(%p, %d) = %p", pelk, reserved, handle);
    return handle;
}

int ApplyGlobalConfig(void *pelk, const xeld_global_config *config) {
    if (!config) {
        TRACE_ERR("apply_global_config(%p, NULL)", pelk);
        return -1;
    }
    const char *setting = getenv("XELD_PELK_APPLY_RESULT");
    int rc = setting ? atoi(setting) : 0;
    TRACE("apply_global_config(%p, %p) = %d", pelk, (const void *)config, rc);
    return rc;
}

int ReportQueryError(void *pelk, int32_t count) {
    TRACE("report_query_error(%p, %d)", pelk, count);
    return 0;
}

const pelk_operations kOperations = {
    Create,             // 1 create
    Destroy,            // 2 destroy
    StartServerCheck,   // 3 start server check
    StopServerCheck,    // 4 stop server check
    EngineHandle,       // 5 engine handle
    ApplyGlobalConfig,  // 6 apply global configuration
    ReportQueryError,   // 7 report query error
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const pelk_operations *get_pelk_operations(void) {
    TRACE("get_pelk_operations()");
    return &kOperations;
}

// Test hook: calls the purge callback the handle was created with; -1 without one.
__attribute__((visibility("default"))) int pelk_standin_purge(void *pelk) {
    PelkInstance *instance = static_cast<PelkInstance *>(pelk);
    if (!instance || !instance->record.purge_cache) {
        TRACE_ERR("pelk_standin_purge(%p): no purge callback", pelk);
        return -1;
    }
    int rc = instance->record.purge_cache();
    TRACE("pelk_standin_purge(%p) = %d", pelk, rc);
    return rc;
}

}
