// Scan-control objects: building, switching and freeing them, the once-per-object purge of the
// real-time scan cache, and the small module-wide services beside them. Lock rule: restart,
// cleaning and the state check run with sctrl_mutex held by their callers; an object is freed only
// under it, with threads 0 and shutdown 1.
#include "scanctrl_objects.h"

#include <stdlib.h>

#include "scanctrl_am_engine.h"
#include "xeld_event.h"
#include "xeld_log.h"
#include "xeld_tsan.h"

// Replaces the scan object in use without disturbing work still pinned to the old one. A restart
// builds and starts a new object, marks the old one shut down and moves the index. Cleaning frees
// the old object later, once its thread count is 0, and the state check purges the cache when a
// single object is left. The file size limit below stays outside this lock and relies on atomic
// access instead.
pthread_mutex_t sctrl_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;

namespace {

uint32_t g_max_file_scan_size_mb = 0;

// Logs the specific reason first, then one fixed line common to the failures reported through
// here. It sets no status; the caller does that beside the call.
void RestartFailed(const char *why) {
    XELD_LOG(LOG_ERR, "[SCAN] %s", why);
    XELD_LOG(LOG_ERR, "[SCAN] %s", "ERROR scanctrl_restart_sctrl()");
}

}  // namespace

// The caller gets either a complete object or NULL, since a failed engine manager takes the
// allocation with it. Zeroed memory gives threads 0, shutdown 0 and no manager until
// sctrl_do_start sets one.
sctrl_obj *sctrl_do_init(int32_t pelk_enable, void *pelk_engine_handle) {
    sctrl_obj *object = static_cast<sctrl_obj *>(calloc(1, sizeof(sctrl_obj)));
    if (object == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "sctrl_do_init(): malloc() failed.");
        return nullptr;
    }
    object->engine_manager = am_engine_manager_new(pelk_enable, pelk_engine_handle);
    if (object->engine_manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "sctrl_do_init(): am_engine_manager_new() failed.");
        free(object);
        return nullptr;
    }
    object->state = SCTRL_STATE_INIT;
    object->pelk_enable = pelk_enable;
    return object;
}

// On failure the object stays allocated and the caller must end it, as the restart does. A NULL
// manager is accepted and passes a NULL configuration manager on.
int sctrl_do_start(sctrl_manager *manager, sctrl_obj *object) {
    if (object == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "sctrl_do_start(): sctrlObj is NULL.");
        return 3;
    }
    object->manager = manager;
    return am_vm_engine_manager_start(manager ? manager->config_manager : nullptr, object->engine_manager);
}

// Only checks its argument; the engines are torn down in sctrl_do_end, so an end must still
// follow.
int sctrl_do_stop(sctrl_obj *object) {
    if (object == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "sctrl_do_stop(): sctrlObj is NULL.");
        return 3;
    }
    return 0;
}

// The engine manager goes first because its only pointer here lives in the object. The table slot
// is not touched, so a caller that had stored the object must clear the slot itself.
void sctrl_do_end(sctrl_obj *object) {
    if (object == nullptr) return;
    am_engine_manager_delete(object->engine_manager);
    free(object);
}

// Must be called without sctrl_mutex held, because the mutex is not recursive and a second lock by
// the same thread would hang. The lock covers the lookup only, not the use of the returned engine.
scanctrl_am_engine *sctrl_obj_find_engine(const sctrl_obj *object, const scanctrl_am_config_info *info) {
    if (object == nullptr) return nullptr;
    pthread_mutex_lock(&sctrl_mutex);
    scanctrl_am_engine *engine = am_engine_find(object->engine_manager, info);
    pthread_mutex_unlock(&sctrl_mutex);
    return engine;
}

// With slot 0 in use and slot 1 free, a restart builds in slot 1, sets shutdown on object 0, moves
// index from 0 to 1 and raises working_objs from 1 to 2. Any failure before the takeover leaves
// the old object in use.
int scanctrl_restart_sctrl(sctrl_manager *manager) {
    XELD_LOG(LOG_NOTICE, "[SCAN] %s", "-->scanctrl_restart_sctrl()");
    int status = 0;
    uint16_t slot = 0;
    while (slot < manager->max_objs && manager->objs[slot] != nullptr) slot++;
    if (slot >= manager->max_objs) {
        status = SCTRL_RESTART_TABLE_FULL;
        RestartFailed("SCTRL Object table is full. (Couldn't restart now)");
    } else {
        void *handle = nullptr;
        // Without the operations table the handle stays NULL, and the engine manager is created
        // with that.
        if (manager->pelk_ops != nullptr) handle = manager->pelk_ops->engine_handle(manager->pelk_handle, 0);
        sctrl_obj *object = sctrl_do_init(manager->pelk_enable, handle);
        // Stored before the check; if creation failed this writes NULL, which simply leaves the
        // slot free.
        manager->objs[slot] = object;
        if (object == nullptr) {
            status = SCTRL_RESTART_CREATE_FAILED;
            RestartFailed("Create new SCTRL object failed. (unable to restart)");
        } else if (sctrl_do_start(manager, object) != 0) {
            // The started-but-failed object is freed and its slot cleared at once, so no later
            // pass over the table meets a dangling pointer. working_objs was not raised yet and
            // needs no correction.
            sctrl_do_end(object);
            manager->objs[slot] = nullptr;
            status = SCTRL_RESTART_START_FAILED;
            RestartFailed("Initialize new SCTRL object failed. (unable to restart)");
        } else if (manager->index < SCTRL_NO_INDEX && manager->objs[manager->index] == nullptr) {
            // The object in use vanished: the new one waits in its slot and nothing takes over.
            XELD_LOG(LOG_ERR, "ERROR scanctrl_restart_sctrl(), access object index:%hu illegal when shutdown",
                     manager->index);
        } else {
            // The old object is only marked here, since events may still be pinned to it. On the
            // first start index is SCTRL_NO_INDEX and there is nothing to mark; the branch above
            // has already ruled out an empty slot.
            if (manager->index < SCTRL_NO_INDEX) manager->objs[manager->index]->shutdown = 1;
            manager->index = slot;
            object->threads = 0;
            manager->working_objs++;
        }
    }
    XELD_LOG(LOG_NOTICE, "[SCAN] %s", "<--scanctrl_restart_sctrl()");
    return status;
}

void sctrl_manager_clean(sctrl_manager *manager) {
    for (uint16_t slot = 0; slot < manager->max_objs; slot++) {
        sctrl_obj *object = manager->objs[slot];
        if (object == nullptr) continue;
        // Both conditions are needed: an idle object in use has threads 0 but shutdown 0, and a
        // replaced one may still have pinned events. An object skipped now is looked at again by
        // the next cleaning.
        if (object->threads == 0 && object->shutdown == 1) {
            XELD_LOG(LOG_NOTICE, "[SCAN] %s%u", "sctrl_manager_clean() - Cleaning objects: ", (unsigned)slot);
            sctrl_do_stop(object);
            sctrl_do_end(object);
            manager->objs[slot] = nullptr;
            // Balances the increment made at takeover, so after 1 to 2 in a restart the count
            // returns to 1, which sctrl_manager_check_state waits for.
            manager->working_objs--;
        } else {
            XELD_LOG(LOG_NOTICE, "[SCAN] %s%u(%d,%d)", "sctrl_manager_clean() - don't clean objects: ", (unsigned)slot,
                     (int)object->shutdown, (int)object->threads);
        }
    }
    // Counted in a second pass, after the freeing, so that an object just removed no longer keeps
    // the server check running. An empty table also gives 0.
    int count = 0;
    for (uint16_t slot = 0; slot < manager->max_objs; slot++) {
        const sctrl_obj *object = manager->objs[slot];
        if (object == nullptr) continue;
        XELD_LOG(LOG_INFO, "[SCAN] %s[%d] pelk_enable=%d", "obj ", (int)slot, object->pelk_enable);
        XELD_LOG(LOG_INFO, "[SCAN] %sshutdown[%d] threads[%d]", "obj ", (int)object->shutdown, (int)object->threads);
        if (object->pelk_enable != 0) count++;
    }
    XELD_LOG(LOG_INFO, "[SCAN] %s%d", "sctrl_manager_get_pelk_enable() ", count);
    if (count == 0) {
        XELD_LOG(LOG_INFO, "[SCAN] %s", "Do not need to check server, stop it!");
        if (manager->pelk_ops != nullptr) manager->pelk_ops->stop_server_check(manager->pelk_handle);
    }
}

void sctrl_manager_check_state(sctrl_manager *manager) {
    // While a replaced object still lives, working_objs is 2 and the purge is put off. The index
    // test also catches SCTRL_NO_INDEX, as max_objs is at most 8.
    if (manager->working_objs != 1 || manager->index >= manager->max_objs) return;
    sctrl_obj *object = manager->objs[manager->index];
    if (object == nullptr || object->state != SCTRL_STATE_INIT) return;
    XELD_LOG(LOG_NOTICE, "[SCAN] %s", "SCTRL_STATE_INIT send Purge cache event!");
    scanctrl_send_purge_cache_event();
    object->state = SCTRL_STATE_PURGED;
}

int scanctrl_send_purge_cache_event(void) {
    XELD_LOG(LOG_DEBUG, "--> purge_cache_event_new_and_send()");
    xeld_event *event = xeld_event_alloc(0);
    if (event == nullptr) {
        XELD_LOG(LOG_CRIT, "xeld_event_alloc() failed");
        return -1;
    }
    event->dst = XELD_MODULE_ID_RTSCAN;
    event->src = XELD_MODULE_ID_SCANCTRL;
    event->event_id = XELD_EVENT_RTSCAN_PURGE_ALL_CACHE;
    XELD_LOG(LOG_INFO, "send_xeld_event_sync(XELD_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
    int rc = send_xeld_event_sync(event);
    // Released on success and failure alike; the logging below needs only rc, not the event.
    xeld_event_release(event);
    if (rc != 0)
        XELD_LOG(LOG_CRIT, "[SCAN] %s %d", "send_xeld_event_sync(XELD_EVENT_RTSCAN_PURGE_ALL_CACHE) failed:", rc);
    else
        XELD_LOG(LOG_INFO, "send_xeld_event_sync(XELD_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
    XELD_LOG(LOG_DEBUG, "<-- purge_cache_event_new_and_send()");
    return rc;
}

// Full barriers around the word; ThreadSanitizer models no fences, and the sequentially
// consistent accesses order alike there.
#ifndef XELD_TSAN
#define FULL_BARRIER() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#else
#define FULL_BARRIER() ((void)0)
#endif

uint32_t sctrl_get_max_file_scan_size(void) {
    FULL_BARRIER();
    return __atomic_load_n(&g_max_file_scan_size_mb, __ATOMIC_SEQ_CST);
}

// The swap is one atomic step, so concurrent setters each get the value they replaced. Starting
// from 0, setting 100 returns 0 and then setting 50 returns 100.
uint32_t sctrl_set_max_file_scan_size(uint32_t mb) {
    FULL_BARRIER();
    uint32_t previous = __atomic_exchange_n(&g_max_file_scan_size_mb, mb, __ATOMIC_SEQ_CST);
    FULL_BARRIER();
    return previous;
}

int sctrl_do_start_telemetry(int32_t threads, int32_t enable) { return am_engine_start_telemetry_service(threads, enable); }

int sctrl_do_stop_telemetry(int32_t timeout) { return am_engine_stop_telemetry_service(timeout); }

uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, int32_t *enabled, char **metrics,
                             char **telemetry) {
    return am_engine_get_telemetry(scan_flag, disable_reason, enabled, metrics, telemetry);
}

int sctrl_process_suspicious_event(const xeld_scan_result *result) {
    XELD_LOG(LOG_DEBUG, "[SCANCTRL] Entering sctrl_process_suspicious_event");
    if (result == nullptr) {
        XELD_LOG(LOG_ERR, "[SCANCTRL] Invalid input: sresult is NULL");
        return -1;
    }
    XELD_LOG(LOG_WARNING, "[SCANCTRL] Function not supported on this platform");
    XELD_LOG(LOG_DEBUG, "[SCANCTRL] Exiting sctrl_process_suspicious_event");
    return 0;
}

// The record is all zeroes: nothing is taken from the result. It comes from calloc, so the
// receiver must release it with free, and NULL means either a NULL input or a failed allocation.
xeld_feedback_metadata *sctrl_convert_scan_result_to_feedback_metadata(const xeld_scan_result *result) {
    if (result == nullptr) {
        XELD_LOG(LOG_ERR, "[SCANCTRL] Invalid input: scan result is NULL");
        return nullptr;
    }
    XELD_LOG(LOG_WARNING, "[SCANCTRL] Conversion not supported on this platform");
    xeld_feedback_metadata *record = static_cast<xeld_feedback_metadata *>(calloc(1, sizeof(xeld_feedback_metadata)));
    if (record == nullptr) XELD_LOG(LOG_ERR, "[SCANCTRL] Memory allocation failed for feedback metadata");
    return record;
}
