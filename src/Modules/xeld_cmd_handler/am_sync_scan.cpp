// The synchronous on-demand scan (request code 5): the agent's JSON request becomes one record for
// the synchronous scan module, and whatever happens, the reply is a JSON report whose "errorCode"
// tells the outcome; the command itself always answers 0. Once sent, the request record is the
// event's: the bridge frees only a record that it still owns.
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include <string>

#include "am_command_events.h"
#include "am_commands.h"
#include "ods_sync_convert.h"
#include "xeld_log.h"
#include "xeld_module_mgr.h"
#include "xeld_scan.h"

namespace {

const char kLocalUuid[] = XELD_LOCAL_VM_ID;
const char kStepName[] = "start_am_scan_sync";

// Statuses of the bridge itself; any other comes from the scan module.
enum : int32_t {
    kShuttingDown = 247,
    kModuleNotStarted = 251,
    kNotConverted = 254,
    kNoResult = 255,
};

// The report as UTF-8 text.
std::string Report(int32_t status, const xeld_ods_sync_request *request, const xeld_ods_sync_response *response) {
    std::string out;
    convert_ods_sync_report(out, status, request, response);
    return out;
}

// Sends the request, which the event owns from here (owned becomes NULL once the event is made).
// True with the report of the module's reply; false with the bridge's status otherwise.
bool SendToScanModule(xeld_ods_sync_request *&owned, int32_t *status, std::string &report) {
    *status = kNoResult;
    xeld_event *event = new_command_event(XELD_MODULE_ID_ODS_SYNC, XELD_EVENT_AMSCAN_MS_SYNC);
    if (!event) {
        XELD_LOG(LOG_CRIT, "xeld_event_alloc() failed");
        return false;
    }
    set_payload(event, owned, sizeof *owned);
    event->payload_release = xeld_event_free_ods_sync_request;
    owned = nullptr;
    const int sent = send_xeld_event_sync(event);
    ResultBlock block = take_result(event);
    // A reply shorter than its record is no reply.
    const bool whole = block.size == kUnknownResultSize || block.size >= sizeof(xeld_convert_ods_sync_result);
    bool answered = false;
    if (sent != 0) {
        XELD_LOG(LOG_CRIT, "send_xeld_event_sync(AMSCAN_MS_SYNC) failed, rc: %d", sent);
    } else if (!block.data || !whole) {
        XELD_LOG(LOG_CRIT, "convert_ods_sync_result is NULL");
    } else {
        xeld_convert_ods_sync_result *result = (xeld_convert_ods_sync_result *)block.data;
        *status = result->status;
        report = Report(result->status, result->request, result->response);
        // The request the reply names is normally the payload, which the event frees: the reply's
        // release must not free it a second time.
        if (result->request == event->payload) result->request = nullptr;
        // A reply handed back without a release of its own still holds its request and response.
        if (!block.release) block.release = xeld_event_free_convert_ods_sync_result;
        answered = true;
    }
    release_block(block);
    xeld_event_release(event);
    return answered;
}

// Valid UTF-8 throughout, NULs included, as a decoding into text would take it.
bool ValidUtf8(const char *text, uint32_t len) {
    for (uint32_t at = 0; at < len;) {
        const char *nul = (const char *)memchr(text + at, '\0', len - at);
        const uint32_t end = nul ? (uint32_t)(nul - text) : len;
        if (end > at && !g_utf8_validate(text + at, (gssize)(end - at), nullptr)) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

// The request is read where it lies: a wide copy of it would cost the scan four times its size
// for as long as it runs.
int32_t am_scan_sync_manual(const char *vm, const char *request, uint32_t len, wxString &response) {
    if (!request || !ValidUtf8(request, len)) len = 0;
    const int shown = (int)strnlen(request ? request : "", len);
    XELD_LOG(LOG_DEBUG, "%s('%s') with request data: %.*s", __func__, vm, shown, request ? request : "");
    std::string report;
    if (!should_execute_ipc_command(__func__)) {
        report = Report(kShuttingDown, nullptr, nullptr);
        response = wxString::FromUTF8(report.data(), report.size());
        XELD_LOG(LOG_WARNING, "%s('%s') return with response %d bytes cause kv_am is going to shutdown\n", __func__,
                 vm, (int)report.size());
        return 0;
    }
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_NOTICE, "%s('%s') with request %d bytes", __func__, vm, (int)len);
    xeld_log_set_uuid(kLocalUuid);
    XELD_LOG(LOG_INFO, "cmd_handler - %s doing", kStepName);

    int32_t status = kNoResult;
    bool answered = false;
    xeld_ods_sync_request *owned = xeld_event_new_ods_sync_request();   // NULL once the event has it
    if (!owned) {
        XELD_LOG(LOG_CRIT, "ods_sync_request is NULL");
    } else if (convert_ods_sync_request(owned, request, len) != 0) {
        XELD_LOG(LOG_CRIT, "convert_ods_sync_request() failed");
        status = kNotConverted;
    } else if (!ModuleMgr::GetInstance()->IsModuleStarted(XELD_MODULE_ID_ODS_SYNC)) {
        status = kModuleNotStarted;
    } else {
        answered = SendToScanModule(owned, &status, report);
    }
    if (answered) {
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s)  done", kStepName, kLocalUuid);
    } else {
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s)  failed: %d", kStepName, kLocalUuid, status);
        report = Report(status, owned, nullptr);
        xeld_event_free_ods_sync_request(owned);
    }
    response = wxString::FromUTF8(report.data(), report.size());
    XELD_LOG(LOG_DEBUG, "Response data: %s\n", report.c_str());
    XELD_LOG(LOG_NOTICE, "%s('%s') end with response %d bytes\n", __func__, vm, (int)report.size());
    return 0;
}
