// The scan control module's receive_event: the common entry and the table of events it handles.
// Lock rule: the entry takes sctrl_mutex; each row says whether its handler runs with it held, with
// it released, or with the object in use pinned by its in-flight count (the lock released for the
// work, then taken again to unpin and signal sctrl_cond).
#include <stdlib.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_module.h"
#include "scanctrl_queries.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_request.h"
#include "xeld_log.h"

// Routes each event through one table: the entry checks the manager's state under the mutex, RowOf
// picks the row, and the row's handler does the work or passes it to the quarantine, query or
// request code. Configuration handlers update the manager and may rebuild the working object
// through scanctrl_restart_sctrl; a pattern update gets there by queuing a restart event to this
// same module. Ids without a row fall to OnOther, which calls the hook declared here if one is
// set. A handler's return value becomes the entry's own.
void (*sctrl_pinned_event_hook)(const xeld_event *event) = nullptr;

namespace {

// object is null unless the row is pinned, so a handler moved to another lock mode must not rely
// on it. Handlers without a reply leave result and result_size untouched.
typedef int (*EventHandler)(sctrl_manager *manager, sctrl_obj *object, xeld_event *event, void **result,
                            uint64_t *result_size);

// A kHeld handler keeps all other events waiting at the entry until it returns, so long work
// belongs in one of the other two modes. Only kPinned hands the handler an object.
enum class Lock {
    kHeld,      // sctrl_mutex held, released after
    kReleased,  // sctrl_mutex released first
    kPinned,    // the object in use pinned, sctrl_mutex released for the work
};

// The caller must pass a non-null config. Null strings are replaced by empty ones, since a null
// argument for %s is undefined in printf-style formatting.
void DumpGlobalConfig(const xeld_global_config *c) {
    XELD_LOG(LOG_DEBUG, "[SCAN] conf_from_agent: %d", c->conf_from_agent);
    XELD_LOG(LOG_DEBUG, "[SCAN] %s[PELK Setting]", "");
    XELD_LOG(LOG_DEBUG, "[SCAN] %spelk_enable = %d", "", c->pelk_enable);
    XELD_LOG(LOG_DEBUG, "[SCAN] %sglobal_server_enable = %d", "", c->global_server_enable);
    XELD_LOG(LOG_DEBUG, "[SCAN] %spelk_global_server = [%s]", "", c->pelk_global_server ? c->pelk_global_server : "");
    XELD_LOG(LOG_DEBUG, "[SCAN] %sn_pelk_server = %d", "", c->n_pelk_server);
    // Ends at the count or at the first null entry, whichever comes first: a count of 3 with a
    // null second entry logs one server.
    for (int32_t i = 0; c->pelk_servers != nullptr && i < c->n_pelk_server && c->pelk_servers[i] != nullptr; i++)
        XELD_LOG(LOG_DEBUG, "[SCAN] %spelk_servers[%d] = %s", "", (int)i, c->pelk_servers[i]);
    XELD_LOG(LOG_DEBUG, "[SCAN] %sproxy_enable = %d", "", c->proxy_enable);
    XELD_LOG(LOG_DEBUG, "[SCAN] %sproxy_addr = %s", "", c->proxy_addr ? c->proxy_addr : "");
    XELD_LOG(LOG_DEBUG, "[SCAN] %sproxy_port = %d", "", c->proxy_port);
    XELD_LOG(LOG_DEBUG, "[SCAN] %sproxy_auth_enable = %d", "", c->proxy_auth_enable);
    XELD_LOG(LOG_DEBUG, "[SCAN] %sproxy_auth_user = %s", "", c->proxy_auth_user ? c->proxy_auth_user : "");
    // Logs the mask instead of the field, so the proxy password does not reach the log.
    XELD_LOG(LOG_DEBUG, "[SCAN] %sproxy_auth_pass = %s", "", XELD_SECRET_MASK);
    XELD_LOG(LOG_DEBUG, "[SCAN] %s[Quarantine Setting]", "");
    XELD_LOG(LOG_DEBUG, "[SCAN] %smax_quarantined_space_mb = %d", "", c->max_quarantined_space_mb);
    XELD_LOG(LOG_DEBUG, "[SCAN] %smax_guest_quarantined_space_mb = %d", "", c->max_guest_quarantined_space_mb);
    XELD_LOG(LOG_DEBUG, "[SCAN] %smax_quarantined_file_size_b = %d", "", c->max_quarantined_file_size_b);
    XELD_LOG(LOG_DEBUG, "[SCAN] %senable_auto_purge_quarantined_folder = %d", "", c->auto_purge_quarantine);
    XELD_LOG(LOG_DEBUG, "[SCAN] [Scan Setting]");
    XELD_LOG(LOG_DEBUG, "[SCAN] max_file_scan_size_mb = %d", c->max_file_scan_size_mb);
    // Each feature is a bit of this mask; the double negation below turns a set bit of any weight
    // into 1.
    const uint16_t m = c->feature_mask;
    XELD_LOG(LOG_DEBUG,
             "[SCAN] [Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, relay=%d, sap=%d, "
             "fom=%d, sensor=%d",
             !!(m & XELD_FEATURE_AC), !!(m & XELD_FEATURE_AM), !!(m & XELD_FEATURE_DPI), !!(m & XELD_FEATURE_FW),
             !!(m & XELD_FEATURE_ICAP), !!(m & XELD_FEATURE_IM), !!(m & XELD_FEATURE_LI), !!(m & XELD_FEATURE_RELAY),
             !!(m & XELD_FEATURE_SAP), !!(m & XELD_FEATURE_FOM), !!(m & XELD_FEATURE_SENSOR));
}

// Applies a global configuration (sctrl_mutex held): 0, the pElk library's or the restart's status.
int ApplyGlobalConfig(sctrl_manager *manager, const xeld_global_config *config) {
    // Must be read before the stores below replace it, because the restart decision compares the
    // old value with the new one.
    const int32_t previous = manager->pelk_enable;
    if (config == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "NULL == pglobal_config");
        return 0;
    }
    // Once a configuration from the agent (1) has been accepted, one from elsewhere (0) is
    // dropped, yet reported as 0. The other combinations, 0 to 0, 0 to 1 and 1 to 1, go on.
    if (config->conf_from_agent == 0 && manager->last_conf_from_agent == 1) {
        XELD_LOG(LOG_CRIT, "[SCAN] global conf (%d -> %d) is configured by agent, so skip the configuration", 1, 0);
        return 0;
    }
    XELD_LOG(LOG_WARNING, "[SCAN] working_objs:%d - global conf (%d -> %d) is configuring...",
             (int)manager->working_objs, manager->last_conf_from_agent, config->conf_from_agent);
    if (manager->pelk_ops != nullptr) {
        // Comes first so that a refusal by the library returns before the quarantine settings, the
        // size limit or the recorded source have changed.
        int rc = manager->pelk_ops->apply_global_config(manager->pelk_handle, config);
        if (rc != 0) {
            XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_xeld_module_handle_global_config_event()");
            return rc;
        }
        // The atomic store spares a reader without sctrl_mutex a torn value; being relaxed, it
        // orders no other field.
        __atomic_store_n(&manager->pelk_enable, config->pelk_enable, __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(&manager->pelk_enable, 0, __ATOMIC_RELAXED);
        XELD_LOG(LOG_NOTICE, "[SCAN] PELK is not available. Turn off PELK");
    }
    quarantine_set_config(config);
    // Both change checks are called on their own lines because each must see the new
    // configuration. Folded into the condition below, short-circuit evaluation could skip the
    // second.
    const int skarvx_changed = on_skarvx_config_change(config);
    const int suspicious_changed = on_suspicious_event_config_change(config);
    XELD_LOG(LOG_NOTICE, "[SCAN] final_hypersensitive_mode_enabled %d", (int)final_hypersensitive_mode_enabled.load());
    XELD_LOG(LOG_NOTICE, "[SCAN] final_suspicious_trigger_type %u", (unsigned)final_suspicious_trigger_type.load());

    sctrl_sap_enable.store(config->sap_feature_on != 0 ? 1 : 0);
    // The setter hands back the former limit, which is needed only for the log line.
    const uint32_t old_size = sctrl_set_max_file_scan_size((uint32_t)config->max_file_scan_size_mb);
    XELD_LOG(LOG_INFO, "[SCAN] max file scan size: old[%d] MB -> now[%d] MB", (int)old_size,
             (int)config->max_file_scan_size_mb);
    XELD_LOG(LOG_DEBUG, "[SCAN] %s[%d] now[%d]", "last", previous, manager->pelk_enable);

    int status = 0;
    // The running object is kept only if one exists and none of the three watched settings
    // changed. With one working object, pelk_enable going from 0 to 1 restarts; the same value
    // again only records the source. With no working object the restart runs in any case, which is
    // how a first configuration gets an object built.
    if (manager->working_objs != 0 && manager->pelk_enable == previous && !skarvx_changed && !suspicious_changed) {
        manager->last_conf_from_agent = config->conf_from_agent;
    } else {
        status = scanctrl_restart_sctrl(manager);
        // The source is recorded only after success, so a configuration from the agent that failed
        // here does not block a later one from elsewhere.
        if (status == 0) manager->last_conf_from_agent = config->conf_from_agent;
    }

    // Follows the pelk_enable value just stored, even after a failed restart; the return value
    // remains the restart's status.
    if (manager->pelk_enable != 0) {
        XELD_LOG(LOG_INFO, "[SCAN] %s", "Need to check server, start it!");
        if (manager->pelk_ops != nullptr) manager->pelk_ops->start_server_check(manager->pelk_handle);
    } else {
        XELD_LOG(LOG_INFO, "[SCAN] %s", "Do not need to check server, stop it!");
        if (manager->pelk_ops != nullptr) manager->pelk_ops->stop_server_check(manager->pelk_handle);
    }
    XELD_LOG(LOG_NOTICE, "[SCAN] %sold[%d] new[%d].", "PELK enable change ", previous, manager->pelk_enable);
    return status;
}

// Call with sctrl_mutex held, as the entry and OnRestart do. Counts of 0 and 1 are left alone;
// from 2 up the manager cleans up.
void CleanIfSeveralWorking(sctrl_manager *manager) {
    if (manager->working_objs <= 1) return;
    XELD_LOG(LOG_NOTICE, "[SCAN] %s%u", "We found that there are more than 1 working objects: ",
             (unsigned)manager->working_objs);
    sctrl_manager_clean(manager);
}

// The flush precedes the checks in ApplyGlobalConfig, so it happens even for a null or skipped
// configuration. Only the dump needs the null test here, as ApplyGlobalConfig makes its own.
int OnGlobalConfig(sctrl_manager *manager, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    const xeld_global_config *config = static_cast<const xeld_global_config *>(event->payload);
    if (config != nullptr) DumpGlobalConfig(config);
    topNScannedFiles.FlushCache();
    return ApplyGlobalConfig(manager, config);
}

// The entry's cleanup ran before the restart, which can change the number of working objects, so
// cleanup and state check are repeated here under the same lock. Without a working object the
// status is 0.
int OnRestart(sctrl_manager *manager, sctrl_obj *, xeld_event *, void **, uint64_t *) {
    int status = 0;
    if (manager->working_objs != 0)
        status = scanctrl_restart_sctrl(manager);
    else
        scanctrl_loaded();  // the bridge pushes the configuration again, which builds the first object
    CleanIfSeveralWorking(manager);
    sctrl_manager_check_state(manager);
    return status;
}

// Runs without the mutex and does not restart anything itself: the queued event comes back through
// the entry and reaches OnRestart with the mutex held. A return of 0 therefore means the restart
// was queued, not that it is done.
int OnPatternUpdate(sctrl_manager *, sctrl_obj *, xeld_event *, void **, uint64_t *) {
    topNScannedFiles.FlushCache();
    xeld_event *restart = xeld_event_alloc(0);
    // The cache has already been flushed at this point, but no restart will follow.
    if (restart == nullptr) return 15;
    restart->dst = XELD_MODULE_ID_SCANCTRL;
    restart->src = XELD_MODULE_ID_SCANCTRL;
    restart->event_id = XELD_EVENT_SCANENGINE_RESTART;
    int rc = send_xeld_event_async(restart);
    if (rc != 0) XELD_LOG(LOG_ERR, "Send event to restart SCTRLENGINE failed: %d", rc);
    xeld_event_release(restart);
    return rc;
}

// A null payload is logged and answered with 0, after the cache has been flushed. The row is not
// early, so an object must already be in use.
int OnVmConfig(sctrl_manager *manager, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    topNScannedFiles.FlushCache();
    const xeld_vm_config *config = static_cast<const xeld_vm_config *>(event->payload);
    if (config == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "NULL == pset_am_vm_config");
        return 0;
    }
    return scanctrl_xeld_module_handle_am_assignment_event(manager, config);
}

int OnDeleteVm(sctrl_manager *manager, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    if (event->payload == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "NULL == vm_id");
        return 0;
    }
    // The id is the sender's text; at most 48 bytes of it are read, and no further than its end.
    char vm_id[sizeof(KvAm_VmId) + 1] = {};
    // A size of 0 or one not below the id's size falls back to the id's size: 36 stays 36, while 0
    // and 200 both become sizeof(KvAm_VmId).
    const size_t size = event->payload_size && event->payload_size < sizeof(KvAm_VmId) ? event->payload_size
                                                                                         : sizeof(KvAm_VmId);
    // strncpy adds no terminator when the text fills the bound; the zero-filled buffer is one byte
    // longer, so the id still ends in NUL.
    strncpy(vm_id, static_cast<const char *>(event->payload), size);
    return scanctrl_xeld_module_handle_delete_vm_config_event(manager, vm_id);
}

int OnQuarantineSizeCalc(sctrl_manager *, sctrl_obj *, xeld_event *, void **, uint64_t *) {
    quarantine_check_usage();
    return 0;
}

// A 4-byte status block as the reply; none when it cannot be allocated.
void ReplyStatus(int32_t status, void **result, uint64_t *result_size) {
    *result_size = 0;
    // Allocated on the heap because it outlives this call: it leaves through result and is not
    // freed here. If allocation fails, the size stays 0.
    int32_t *block = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (block == nullptr) return;
    *block = status;
    *result = block;
    *result_size = sizeof(int32_t);
}

// Restore (0x47d009) and delete (0x47d011) of a quarantined file: 0, the operation's status as the
// 4-byte reply, -1 without the VM manager or the payload.
int OnQuarantineFile(sctrl_manager *manager, xeld_event *event, void **result, uint64_t *result_size, bool restore) {
    const char *what = restore ? "restore_file()" : "delete_file()";
    // Stays -1 in both refusing branches, so the sender gets a reply there too.
    int32_t status = -1;
    if (manager->m_pvm_manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "NULL == sctrl_M->m_pvm_manager");
        XELD_LOG(LOG_ERR, "[SCAN] %s", what);
    } else if (event->payload == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", restore ? "NULL == qid" : "NULL == file_path");
        XELD_LOG(LOG_ERR, "[SCAN] %s", what);
    } else {
        const char *text = static_cast<const char *>(event->payload);
        status = restore ? restore_file(text) : delete_file(text);
    }
    // The handler returns 0 even when the file operation failed, so the sender has to read the
    // outcome from this block.
    ReplyStatus(status, result, result_size);
    return 0;
}

// This and OnQuarantineDelete fit the shared worker to the table's handler signature and differ
// only in the flag they pass.
int OnQuarantineRestore(sctrl_manager *manager, sctrl_obj *, xeld_event *event, void **result, uint64_t *size) {
    return OnQuarantineFile(manager, event, result, size, true);
}

int OnQuarantineDelete(sctrl_manager *manager, sctrl_obj *, xeld_event *event, void **result, uint64_t *size) {
    return OnQuarantineFile(manager, event, result, size, false);
}

// The entry also compares a row's handler with this function to recognise scan requests, so
// wrapping or replacing it in the table changes what is logged.
int OnScanRequest(sctrl_manager *manager, sctrl_obj *object, xeld_event *event, void **, uint64_t *) {
    return sctrl_handle_scan_request(manager, object, event);
}

// The "any other id" row: nothing, with the object in use pinned.
int OnOther(sctrl_manager *, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    // Runs with the mutex released, so a hook that blocks holds up its own event but not the entry
    // for others.
    if (sctrl_pinned_event_hook != nullptr) sctrl_pinned_event_hook(event);
    return 0;
}

// Dispatch goes by event alone; name is only log text, and several ids share one.
struct EventRow {
    XELD_EVENT_ID event;
    const char *name;
    bool early;  // handled before the check for an object in use
    Lock lock;
    EventHandler handler;
};

// Ids are searched from the top and the first match wins. The three early rows are the ones that
// lead to an object being built or rebuilt, so they must get through while none is in use.
const EventRow kEvents[] = {
    {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, "XELD_EVENT_DISPATCHER_GLOBAL_CONFIG", true, Lock::kHeld, OnGlobalConfig},
    {XELD_EVENT_SCANENGINE_RESTART, "XELD_EVENT_SCANENGINE_RESTART", true, Lock::kHeld, OnRestart},
    {XELD_EVENT_DISPATCHER_PATTERN_UPDATE, "XELD_EVENT_DISPATCHER_PATTERN_UPDATE", true, Lock::kReleased,
     OnPatternUpdate},
    {XELD_EVENT_DISPATCHER_VM_CONFIG, "XELD_EVENT_DISPATCHER_VM_CONFIG", false, Lock::kHeld, OnVmConfig},
    {XELD_EVENT_COMMON_DELETE_VM, "XELD_EVENT_COMMON_DELETE_VM", false, Lock::kHeld, OnDeleteVm},
    {XELD_EVENT_DISPATCHER_DELETE_VM, "XELD_EVENT_COMMON_DELETE_VM", false, Lock::kHeld, OnDeleteVm},
    {XELD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "XELD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE", false,
     Lock::kReleased, OnQuarantineRestore},
    {XELD_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, "XELD_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE", false,
     Lock::kReleased, OnQuarantineDelete},
    {XELD_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, "XELD_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC", false,
     Lock::kReleased, OnQuarantineSizeCalc},
    {XELD_EVENT_SCANENGINE_GET_ENGINE_VER, "XELD_EVENT_SCANENGINE_GET_ENGINE_VER", false, Lock::kReleased,
     sctrl_on_engine_version},
    {XELD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, "XELD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES", false,
     Lock::kReleased, sctrl_on_dump_topn},
    {XELD_EVENT_DISPATCHER_GET_METRICS, "XELD_EVENT_DISPATCHER_GET_METRICS", false, Lock::kReleased,
     sctrl_on_get_metrics},
    {XELD_EVENT_SCANENGINE_SUSPICIOUS_EVENT, "XELD_EVENT_SCANENGINE_SUSPICIOUS_EVENT", false, Lock::kReleased,
     sctrl_on_suspicious_event},
    {XELD_EVENT_SCANENGINE_QUERY_VM_CONFIG, "XELD_EVENT_SCANENGINE_QUERY_VM_CONFIG", false, Lock::kPinned,
     sctrl_on_query_config_id},
    {XELD_EVENT_SCANENGINE_GET_PATTERNS_VER, "XELD_EVENT_SCANENGINE_GET_PATTERNS_VER", false, Lock::kPinned,
     sctrl_on_patterns_version},
    {XELD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, "XELD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG", false, Lock::kPinned,
     sctrl_on_dup_config},
    {XELD_EVENT_COMMON_START_ODS, "XELD_EVENT_COMMON_START_ODS", false, Lock::kPinned, sctrl_on_start_ods},
    {XELD_EVENT_COMMON_STOP_ODS, "XELD_EVENT_COMMON_STOP_ODS", false, Lock::kPinned, sctrl_on_stop_ods},
    {XELD_EVENT_SCANENGINE_QUERY_VM, "XELD_EVENT_SCANENGINE_QUERY_VM", false, Lock::kPinned, sctrl_on_query_vm},
    {XELD_EVENT_DISPATCHER_QUERY_VM, "XELD_EVENT_SCANENGINE_QUERY_VM", false, Lock::kPinned, sctrl_on_query_vm},
    {XELD_EVENT_SCANENGINE_CLONE_SKC, "XELD_EVENT_SCANENGINE_CLONE_SKC", false, Lock::kPinned, sctrl_on_clone_skc},
#define SCAN_ROW(id) {id, "XELD_EVENT_COMMON_SCAN_SYNC", false, Lock::kPinned, OnScanRequest}
    SCAN_ROW(XELD_EVENT_DISPATCHER_SCAN_FILE),     SCAN_ROW(XELD_EVENT_DISPATCHER_SCAN_FILE_B),
    SCAN_ROW(XELD_EVENT_DISPATCHER_SCAN_FILE_C),   SCAN_ROW(XELD_EVENT_SCANENGINE_SCAN_SYNC),
    SCAN_ROW(XELD_EVENT_SCANENGINE_SCAN_SYNC_B),   SCAN_ROW(XELD_EVENT_SCANENGINE_SCAN_GET_RESULT),
    SCAN_ROW(XELD_EVENT_COMMON_SCAN_GET_RESULT),   SCAN_ROW(XELD_EVENT_COMMON_SCAN_STATUS_ONLY),
#undef SCAN_ROW
};
// RowOf returns this row without comparing its id. Since it is neither early nor unpinned, an
// unlisted id gets 3 while no object is in use and 0 otherwise.
const EventRow kOther = {0, "XELD_EVENT_SCANENGINE_SCAN_SYNC", false, Lock::kPinned, OnOther};

// The reference points into a constant table of static lifetime, so it stays valid after the mutex
// is released.
const EventRow &RowOf(XELD_EVENT_ID id) {
    for (const EventRow &row : kEvents)
        if (row.event == id) return row;
    return kOther;
}

// Uses the same status, 3, as the shutdown refusal; only the log text tells them apart.
int NotInitialized() {
    XELD_LOG(LOG_ERR, "[SCAN] %s", "SCTRL object has NOT been initialized.");
    return 3;
}

// Leaves locking to the caller and only brackets the handler with log lines.
int Handle(const EventRow &row, sctrl_manager *manager, sctrl_obj *object, xeld_event *event, void **result,
           uint64_t *result_size) {
    XELD_LOG(LOG_INFO, ">>Receive Event: %s", row.name);
    int status = row.handler(manager, object, event, result, result_size);
    XELD_LOG(LOG_INFO, "<<Receive Event: %s", row.name);
    return status;
}

}  // namespace

int scanctrl_xeld_module_receive_event(void *context, xeld_event *event, void **result, uint64_t *result_size) {
    sctrl_manager *manager = static_cast<sctrl_manager *>(context);
    // This and the null event test come before the lock, so their returns have nothing to unlock.
    if (manager == nullptr) return NotInitialized();
    if (event == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "Event is empty.");
        return 8;
    }
    pthread_mutex_lock(&sctrl_mutex);
    // Cleanup and state check come before the shutdown flag and the index are read, so those reads
    // reflect their effect under the same lock.
    CleanIfSeveralWorking(manager);
    sctrl_manager_check_state(manager);
    if (manager->shutdown == 1) {
        pthread_mutex_unlock(&sctrl_mutex);
        XELD_LOG(LOG_ERR, "[SCAN] %s", "Receiving shutdown. SCTRL object might be destroyed.");
        return 3;
    }
    const EventRow &row = RowOf(event->event_id);
    // An index at or above SCTRL_NO_INDEX means that no object is in use.
    if (!row.early && manager->index >= SCTRL_NO_INDEX) {
        pthread_mutex_unlock(&sctrl_mutex);
        return NotInitialized();
    }
    // The unlock below is unconditional, so a handler of this kind must return with the mutex
    // held.
    if (row.lock == Lock::kHeld) {
        int status = Handle(row, manager, nullptr, event, result, result_size);
        pthread_mutex_unlock(&sctrl_mutex);
        return status;
    }
    if (row.lock == Lock::kReleased) {
        pthread_mutex_unlock(&sctrl_mutex);
        return Handle(row, manager, nullptr, event, result, result_size);
    }

    // Checked separately from the index, since the lookup can still yield null; there is then
    // nothing to pin.
    sctrl_obj *object = sctrl_manager_current(manager);
    if (object == nullptr) {
        pthread_mutex_unlock(&sctrl_mutex);
        return NotInitialized();
    }
    // Counted before the unlock, so there is no gap in which another thread holding the mutex
    // could take the object for idle.
    object->threads++;
    pthread_mutex_unlock(&sctrl_mutex);
    // Scan requests and unlisted ids bypass Handle and so leave out its two INFO lines; the debug
    // line at the end is logged for every pinned row.
    const bool scan = row.handler == OnScanRequest || row.handler == OnOther;
    int status = scan ? row.handler(manager, object, event, result, result_size)
                      : Handle(row, manager, object, event, result, result_size);
    pthread_mutex_lock(&sctrl_mutex);
    // Copied while locked because the object must not be touched after the unlock: a thread that
    // sees the count at 0 may dispose of it. With two events in flight, the first to finish logs 1
    // and the second 0.
    const uint32_t threads = --object->threads;
    // Signalled at each unpin, not only at 0, so a waiter has to test the count again after
    // waking.
    pthread_cond_signal(&sctrl_cond);
    pthread_mutex_unlock(&sctrl_mutex);
    XELD_LOG(LOG_DEBUG, "[SCAN]<<Receive Event: XELD_EVENT_SCANENGINE_SCAN_SYNC (%d)", (int)threads);
    return status;
}
