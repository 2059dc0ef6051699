// Command functions of the scans, the quarantine, the VM moves and the daemon core: each checks
// the gate, sends one event and turns the reply into its result code. Names and VM ids that end
// up in quarantine paths are checked here, before anything is sent.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "am_command_events.h"
#include "cmd_handler_globals.h"
#include "status_request.h"
#include "xeld_dispatch.h"
#include "xeld_log.h"
#include "xeld_module_mgr.h"
#include "xeld_scan.h"

namespace {

// Counts the terminating NUL, so the longest path that is sent has 1023 characters.
const size_t kQuarantinePathSize = 1024;

// A name that scan control puts into a quarantine path: "..", "." or a "/" would reach another
// folder than the VM's quarantine.
bool PlainName(const char *name) {
    // The name must not be null, since its first byte is read at once. An empty name is refused as
    // well, as it would leave a path that ends at the folder. Only the exact names "." and ".."
    // are barred: "..a" passes, "a/b" does not.
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// True means refused, and the refusal is already logged, so a caller only has to return -1. The vm
// argument serves the log line alone; what is checked is name, with what as its label.
bool RefusedName(const char *function, const char *vm, const char *what, const char *name) {
    if (PlainName(name)) return false;
    XELD_LOG(LOG_ERR, "cmd_handler - %s(%s) refused: the %s [%s] is not a plain name", function, vm, what, name);
    return true;
}

// A VM id copy to dst from the daemon core, for the commands whose answer is only the delivery.
int32_t SendVmFromCore(const char *function, const char *vm, XELD_MODULE_ID dst, XELD_EVENT_ID id) {
    // The callers hand in their own __func__, so the gate and the log see the public command and
    // not this helper. The gate comes first: a refused command neither changes the log's uuid nor
    // allocates anything.
    if (!should_execute_ipc_command(function)) return -1;
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s) doing", function, vm);
    char *copy = copy_text(vm);
    if (!copy) return -1;
    xeld_event *event = new_command_event(dst, id, XELD_MODULE_ID_MAIN);
    if (!event) {
        // Until set_payload has run, the copy belongs to this function and has to be freed by
        // hand.
        free(copy);
        return -1;
    }
    // From here the event owns the copy and its release frees it. The size includes the NUL, so
    // the receiver can read the payload as a C string.
    set_payload(event, copy, strlen(copy) + 1);
    const int sent = send_xeld_event_sync(event);
    xeld_event_release(event);
    // Any failure code of the delivery is folded into -1; the module's own answer is not looked
    // at.
    if (sent != 0) return -1;
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s) done", function, vm);
    return 0;
}

// An event without payload; 0 once sent.
int32_t SendBare(XELD_MODULE_ID dst, XELD_EVENT_ID id, XELD_MODULE_ID src) {
    // Nothing is attached to the event, so a failed allocation leaves nothing to free.
    xeld_event *event = new_command_event(dst, id, src);
    if (!event) return -1;
    const int sent = send_xeld_event_sync(event);
    xeld_event_release(event);
    return sent == 0 ? 0 : -1;
}

// A status in 0..5 as it is, anything else 4.
int32_t ScanStatusOf(uint32_t value) { return value <= 5 ? (int32_t)value : 4; }

// 0 and 1 stay, 2 to 10 become 7 to 15, anything above 10 is 1.
int32_t DriverOfflineReasonOf(uint32_t value) {
    if (value <= 1) return (int32_t)value;
    // For example 2 gives 7 and 10 gives 15, while 11 falls through to 1. The results 2 to 6 never
    // occur.
    if (value <= 10) return (int32_t)value + 5;
    return 1;
}

// Shared body of the three top-N commands, which differ only in the module and the event they ask.
// The code of am_get_topn_info_internal is returned unchanged, and the closing line is logged
// whether it is a success or not.
int32_t TopN(const char *function, const void *path, uint32_t len, XELD_MODULE_ID dst, XELD_EVENT_ID id) {
    if (!should_execute_ipc_command(function)) return -1;
    const int32_t rc = am_get_topn_info_internal(path, len, dst, id);
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", function, rc);
    return rc;
}

}  // namespace

int32_t am_scan_enqueue_scheduled(const char *vm) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_NOTICE, "%s('%s') - %d", __func__, vm, 3);
    // The 3 is the scan type that am_scan_get_status turns into scanType 2.
    return start_am_scan(vm, 3, 2);
}

int32_t am_scan_enqueue_manual(const char *vm) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_NOTICE, "%s('%s') - %d", __func__, vm, 2);
    // The 2 is the scan type that am_scan_get_status turns into scanType 1.
    return start_am_scan(vm, 2, 2);
}

// The integrity scans log their kind before the uuid is set.
int32_t im_scan_enqueue_baseline(const char *vm) {
    if (!should_execute_ipc_command(__func__)) return -1;
    // The logged 3 is the last argument of start_am_scan, not the 4 before it. The incremental
    // command logs the same 3, so the two lines differ only in the function name.
    XELD_LOG(LOG_NOTICE, "%s('%s') - %d\n", __func__, vm, 3);
    xeld_log_set_uuid(vm);
    return start_am_scan(vm, 4, 3);
}

int32_t im_scan_enqueue_incremental(const char *vm) {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_NOTICE, "%s('%s') - %d\n", __func__, vm, 3);
    xeld_log_set_uuid(vm);
    // The 5 is what am_scan_get_status reports as imScanType 1; the baseline's 4 gives 0 there.
    return start_am_scan(vm, 5, 3);
}

int32_t am_scan_cancel(const char *vm) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    xeld_amscan_cancel *record = (xeld_amscan_cancel *)calloc(1, sizeof *record);
    if (!record) return -1;
    // calloc has zeroed the record and the copy stops one byte short of the field, so vm_id stays
    // terminated even when the id fills it.
    strncpy(record->vm_id, vm, sizeof record->vm_id - 1);
    record->scan_kind = 2;
    int32_t status;
    // The record is handed over with the call and not freed here on either outcome. False means
    // that no status came back, which becomes -1; otherwise the module's own status is the result.
    if (!send_for_status(XELD_MODULE_ID_ODS, XELD_EVENT_AMSCAN_STOP, XELD_MODULE_ID_CMD_HANDLER, record,
                         sizeof *record, 0, &status))
        return -1;
    if (status != 0) {
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s() failed: %d", "stop_am_scan", status);
        return status;
    }
    return 0;
}

int32_t am_scan_get_status(const char *vm, KvaPluginAm::CAmStatus &status) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_NOTICE, "%s('%s') doing", __func__, vm);
    // The answer's buffer is made here and travels with the event, so the modules write into it
    // and no second event is needed for the reply.
    EventDispatchResult *query = EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (!query) {
        XELD_LOG(LOG_ERR, "Can not allocate event dispatch result for XELD_DISPATCH_RESULT_TYPE_QUERY_VM");
        return -1;
    }
    // The modules registered for the query overwrite what they know.
    *(xeld_dispatch_vm_status *)query->data = {3, 4, 3, 4, 5, 0, 0, 0, 0};
    // A failed copy and a failed event end in the same branch below, where free accepts the null
    // pointer.
    char *copy = copy_text(vm);
    xeld_event *event = copy ? new_command_event(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_QUERY_VM) : nullptr;
    if (!event) {
        free(copy);
        // The query is not attached to the event yet, so it needs its own release here.
        EventDispatchResultFree(query);
        return -1;
    }
    set_payload(event, copy, strlen(copy) + 1);
    event->result = query;
    event->result_size = sizeof *query;
    // With this the event's release frees the query too; from here on no path may free it
    // directly.
    event->result_release = EventDispatchResultFree;
    const int sent = send_xeld_event_sync(event);
    if (sent != 0) {
        xeld_event_release(event);
        // The delivery's own code is returned here, not -1, so callers can see other nonzero
        // values.
        return sent;
    }
    const EventDispatchResult *answer = (const EventDispatchResult *)event->result;
    // The result is read back from the event and checked for its type before its data is cast to
    // the VM status.
    if (!IsValidEventDispatchResult(answer, XELD_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        xeld_event_release(event);
        return -1;
    }
    // Copied by value, because the release on the next line frees the buffer that answer points
    // into.
    const xeld_dispatch_vm_status vs = *(const xeld_dispatch_vm_status *)answer->data;
    xeld_event_release(event);

    using KvaPluginAm::SetValue;
    // The conversion takes an unsigned value, so a -1 would arrive as 4294967295, lie above 5 and
    // be reported as 4.
    SetValue(status, status.scanStatus, ScanStatusOf(vs.am_scan_status));
    // 2 and 3 are the numbers that the manual and the scheduled command pass to start_am_scan; any
    // other type is reported as 0.
    SetValue(status, status.scanType, vs.am_scan_type == 2 ? 1 : vs.am_scan_type == 3 ? 2 : 0);
    SetValue(status, status.imScanStatus, ScanStatusOf(vs.im_scan_status));
    SetValue(status, status.rcScanStatus, ScanStatusOf(vs.rc_scan_status));
    SetValue(status, status.imScanType, vs.im_scan_type == 5 ? 1 : 0);
    SetValue(status, status.flag, vs.status_flag != 0);
    SetValue(status, status.driverOfflineReason, DriverOfflineReasonOf(vs.driver_offline_reason));
    SetValue(status, status.driverFallback, vs.driver_fallback != 0);
    SetValue(status, status.sapAdapterOutOfDate, vs.sap_adapter_out_of_date != 0);
    // The six figures: scan status and type, the integrity scan's status and type, the status
    // flag and the driver's offline reason, as answered.
    XELD_LOG(LOG_NOTICE, "%s('%s') done: %d,%d,%d,%d,%jd,%d\n", __func__, vm, status.scanStatus, status.scanType,
             status.imScanStatus, status.imScanType, (intmax_t)vs.status_flag, status.driverOfflineReason);
    // Logs the raw value beside the converted one, since the conversion maps several raw values to
    // 4: a raw 9 shows as "9 converted 4".
    XELD_LOG(LOG_NOTICE, "%s('%s') RCScan status was %d converted %d", __func__, vm, (int)vs.rc_scan_status,
             status.rcScanStatus);
    return 0;
}

// Concerns the whole appliance and no single VM, so no log uuid is set.
int32_t am_get_kvva_status(KvaPluginAm::CKvvaStatus &status) {
    if (!should_execute_ipc_command(__func__)) return -1;
    KvaPluginAm::SetValue(status, status.kvamModulesReady, ModuleMgr::GetInstance()->ActiveModulesReady());
    return 0;
}

int32_t am_update_engine() {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s() doing", __func__);
    // The module id lives on the heap because the event is only queued: it may be handled after
    // this function has returned, when a local variable would be gone.
    uint32_t *module = (uint32_t *)malloc(sizeof *module);
    if (!module) return -1;
    *module = XELD_MODULE_ID_SCANCTRL;
    xeld_event *event = new_command_event(XELD_MODULE_ID_MAIN, XELD_EVENT_MAIN_RELOAD_MODULE, XELD_MODULE_ID_MAIN);
    if (!event) {
        free(module);
        return -1;
    }
    set_payload(event, module, sizeof *module);
    const int queued = send_xeld_event_async(event);
    xeld_event_release(event);
    // 0 means that the reload is queued, not that it has taken place.
    if (queued != 0) return -1;
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s() done", __func__);
    return 0;
}

int32_t am_stop_vm(const char *vm) {
    return SendVmFromCore(__func__, vm, XELD_MODULE_ID_ODS, XELD_EVENT_COMMON_STOP_VM);
}

int32_t am_vmotion_save(const char *vm) {
    return SendVmFromCore(__func__, vm, XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_VMOTION_SAVE);
}

int32_t am_vmotion_restore(const char *vm) {
    return SendVmFromCore(__func__, vm, XELD_MODULE_ID_RTSCAN, XELD_EVENT_COMMON_VMOTION_RESTORE);
}

int32_t am_quarantine_file_restore(const char *vm, const char *name) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    if (RefusedName(__func__, vm, "quarantined entry", name)) return -1;
    XELD_LOG(LOG_NOTICE, "%s('%s') -restore file [%s]\n", __func__, vm, name);
    char *copy = copy_text(name);
    if (!copy) return -1;
    int32_t status;
    // The payload is the bare entry name with its NUL, whereas the delete command sends a whole
    // path. If the call returns false, status is not read.
    if (!send_for_status(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, XELD_MODULE_ID_MAIN,
                         copy, strlen(copy) + 1, 0, &status))
        return -1;
    if (status == 0)
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s) [%s] done", __func__, vm, name);
    else
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s) [%s] failed: %d", __func__, vm, name, status);
    return status;
}

int32_t am_quarantine_file_delete(const char *vm, const char *name) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    // Both parts go into the path built below, so both must be plain. The VM id is checked first,
    // and a bad one ends the check with a single log line.
    if (RefusedName(__func__, vm, "VM id", vm) || RefusedName(__func__, vm, "quarantined entry", name)) return -1;
    char *path = (char *)malloc(kQuarantinePathSize);
    if (!path) {
        XELD_LOG(LOG_ERR, "%s There is no enough memory to allocate file path\n", __func__);
        return -1;
    }
    // A path cut to the buffer would name another entry.
    const int n = snprintf(path, kQuarantinePathSize, "../guests/%s/quarantined/%s", vm, name);
    // snprintf returns the length the full text needs, without the NUL. The fixed parts take 23
    // characters, so the id and the name may have 1000 together: 1023 fits, 1024 is refused.
    if (n < 0 || (size_t)n >= kQuarantinePathSize) {
        XELD_LOG(LOG_ERR, "cmd_handler - %s(%s) refused: the path of [%s] does not fit %zu bytes", __func__, vm, name,
                 kQuarantinePathSize);
        free(path);
        return -1;
    }
    XELD_LOG(LOG_NOTICE, "%s -delete file [%s]\n", __func__, path);
    xeld_event *event = new_command_event(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE,
                                          XELD_MODULE_ID_MAIN);
    if (!event) {
        XELD_LOG(LOG_ERR, "%s There is no enough memory to allocate event\n", __func__);
        free(path);
        return -1;
    }
    // n is the length already known from snprintf; the added byte is the NUL.
    set_payload(event, path, (uint64_t)n + 1);
    const int sent = send_xeld_event_sync(event);
    // Read before the release, as the result belongs to the event. It counts only if the delivery
    // succeeded; otherwise the function returns -1.
    const int32_t status = result_status(event, 0);
    // The line names the path, which the release frees.
    if (sent != 0)
        XELD_LOG(LOG_ERR, "%s Send event failed, rc=%d", __func__, sent);
    else if (status == 0)
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s [%s] done", __func__, path);
    else
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s [%s] failed: %d", __func__, path, status);
    xeld_event_release(event);
    return sent != 0 ? -1 : status;
}

int32_t am_recommendation_scan(const char *vm, int32_t timeout, const wxString &request, wxString &response) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    // Holds the UTF-8 bytes that the record points to, so it has to stay in scope until the event
    // has been delivered.
    const wxScopedCharBuffer text = request.utf8_str();
    XELD_LOG(LOG_DEBUG, "Recommendation scan has been requested uuid = %s\n", vm);
    XELD_LOG(LOG_DEBUG, "EPSEC scan request timeout is : %d seconds\n", timeout);
    XELD_LOG(LOG_DEBUG, "Request is : %d bytes\n", (int)text.length());
    XELD_LOG(LOG_NOTICE, "%s('%s') -recommendation scan \n", "do_recommendation_scan", vm);
    xeld_rcscan_request *record = (xeld_rcscan_request *)calloc(1, sizeof *record);
    xeld_event *event = record ? new_command_event(XELD_MODULE_ID_RCSCAN, XELD_EVENT_RCSCAN_REQUEST,
                                                   XELD_MODULE_ID_MAIN)
                               : nullptr;
    if (event) {
        strncpy(record->vm_id, vm, sizeof record->vm_id - 1);
        record->timeout_s = timeout;
        // The record borrows this pointer and does not own a copy. Sending the event
        // asynchronously would leave it dangling once the function returns.
        record->request = text.data();   // alive until the synchronous delivery has ended
        set_payload(event, record, sizeof *record);
        // The response is replaced only when the delivery succeeded and a result came back;
        // otherwise it keeps what the caller passed in.
        if (send_xeld_event_sync(event) == 0 && event->result_size != 0) response = result_text(event);
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s)  done", __func__, vm);
        xeld_event_release(event);
    } else {
        free(record);
    }
    // Counts UTF-8 bytes, which can be more than the characters in the string.
    XELD_LOG(LOG_DEBUG, "Responding with %d bytes\n", (int)response.utf8_str().length());
    return 0;
}

int32_t am_rts_schedule_check() {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_INFO, "am_rts_schedule_check");
    xeld_event *event = new_command_event(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK);
    if (!event) {
        XELD_LOG(LOG_ERR, "am_rts_schedule_check xeld_event_alloc() failed");
        return -1;
    }
    send_xeld_event_sync(event);
    xeld_event_release(event);
    return 0;
}

// __func__ has to be taken in each of these wrappers: inside TopN it would name the helper, and
// the gate would be asked about the wrong command.
int32_t am_get_rts_topn_scanned_files(const void *path, uint32_t len) {
    return TopN(__func__, path, len, XELD_MODULE_ID_SCANCTRL, XELD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES);
}

int32_t am_get_rts_topn_busy_process(const void *path, uint32_t len) {
    return TopN(__func__, path, len, XELD_MODULE_ID_SELF_PROTECTION, XELD_EVENT_SELF_PROTECTION_GET_TOPN_BUSY_PROCESS);
}

int32_t am_get_rts_topn_dir_path(const void *path, uint32_t len) {
    return TopN(__func__, path, len, XELD_MODULE_ID_SELF_PROTECTION, XELD_EVENT_SELF_PROTECTION_GET_TOPN_DIR_PATH);
}

int32_t am_ipc_hang_test() {
    if (!should_execute_ipc_command(__func__)) return -1;
    // The delivery is synchronous, so this command returns only when the hang test module's
    // handling of the event has ended.
    return SendBare(XELD_MODULE_ID_HANG_TEST, XELD_EVENT_HANG_TEST_IPC, XELD_MODULE_ID_MAIN);
}

// The stop flag is the one notify_stop sets: the command server ends too, and every later command
// is refused. Nothing clears it.
int32_t am_stop_process() {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_DEBUG, "Receive shutdown notifitcation from agent");
    xeld_event *event = new_command_event(XELD_MODULE_ID_MAIN, XELD_EVENT_MAIN_EXIT);
    if (!event) {
        XELD_LOG(LOG_ERR, "Failed to allocate event to shutdown process");
        return -1;
    }
    const int rc = send_xeld_event_async(event);
    xeld_event_release(event);
    // Set whatever rc is, so the command server stops even if the exit event could not be queued.
    // Only a refusal by the gate or a failed allocation returns before this point and leaves the
    // flag as it was.
    am_cmd_handler_stop.store(1);
    XELD_LOG(LOG_CRIT, "[CmdHandler] Stop IPC channel, XELD is going to shutdown");
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", __func__, rc);
    return rc;
}
