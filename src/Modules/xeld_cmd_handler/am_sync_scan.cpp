// The synchronous on-demand scan (request code 5): the agent's JSON request becomes one record for
// the synchronous scan module, and whatever happens, the reply is a JSON report whose "errorCode"
// tells the outcome; the command itself always answers 0. Once sent, the request record is the
// event's: the bridge frees only a record that it still owns.
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include <string>

#include "am_command_events.h"
#include "am_commands.h"
#include "xeld_log.h"
#include "xeld_module_mgr.h"
#include "xeld_scan.h"

namespace {

const char kLocalUuid[] = XELD_LOCAL_VM_ID;
const char kStepName[] = "start_am_scan_sync";
const size_t kPathLimit = 1024;   // a path of this many bytes or more is refused

// Statuses of the bridge itself; any other comes from the scan module.
enum : int32_t {
    kShuttingDown = 247,
    kModuleNotStarted = 251,
    kNotConverted = 254,
    kNoResult = 255,
};

// The agent's action code to the engine's.
uint16_t EngineAction(const cJSON *action) {
    if (!cJSON_IsNumber(action)) return 255;
    switch (action->valueint) {
    case 1: return 25;   // pass
    case 2: return 4;    // delete
    case 3: return 2;    // quarantine
    case 4: return 3;    // clean
    case 5: return 0;    // deny access
    default: return 255;
    }
}

// The daemon's action code of a result to the agent's.
int AgentAction(int32_t action) {
    switch (action) {
    case 0:
    case 25: return 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    default: return 0;
    }
}

const char *OrEmpty(const char *text) { return text ? text : ""; }

// One infected node as the agent's event object.
cJSON *InfectedFile(const xeld_ods_sync_infected_file &file) {
    cJSON *item = cJSON_CreateObject();
    cJSON *event = cJSON_CreateObject();
    if (!item || !event) {
        cJSON_Delete(item);
        cJSON_Delete(event);
        return nullptr;
    }
    cJSON_AddStringToObject(item, "eventType", "am");
    cJSON_AddItemToObject(item, "event", event);
    cJSON_AddStringToObject(event, "path", OrEmpty(file.path));
    cJSON_AddStringToObject(event, "virusName", OrEmpty(file.virus_name));
    cJSON_AddNumberToObject(event, "virusMajorType", file.virus_major_type);
    cJSON_AddNumberToObject(event, "action", AgentAction(file.action));
    // An empty quarantine id is taken as none.
    const std::string quarantine =
        file.quarantine_id && file.quarantine_id[0] ? std::string(file.quarantine_id) + ".qtn" : std::string();
    cJSON_AddStringToObject(event, "quarantineID", quarantine.c_str());
    cJSON_AddNumberToObject(event, "errorCode", file.error_code == 2 ? 0 : file.error_code);
    return item;
}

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

}  // namespace

int convert_ods_sync_request(xeld_ods_sync_request *record, const char *text) {
    cJSON *root = cJSON_Parse(text);
    if (!root) return -1;
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceID");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    const cJSON *large = cJSON_GetObjectItemCaseSensitive(root, "scanLargeFile");
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(root, "fileLists");
    // A "fileLists" that is no array has no reading: refused like a missing one.
    if (!cJSON_IsString(batch) || !cJSON_IsString(trace) || !action || !cJSON_IsArray(files)) {
        cJSON_Delete(root);
        return -1;
    }
    int rc = -1;
    const int count = cJSON_GetArraySize(files);
    record->batch_id = strdup(batch->valuestring);
    strncpy(record->trace_id, trace->valuestring, sizeof record->trace_id - 1);
    record->trace_id[sizeof record->trace_id - 1] = '\0';
    record->action = EngineAction(action);
    record->scan_large_file = large ? (uint8_t)large->valueint : 0;
    record->files = (char **)calloc(count > 0 ? (size_t)count : 1, sizeof(char *));
    if (record->batch_id && record->files) {
        record->n_files = count;
        rc = 0;
        int i = 0;
        for (const cJSON *file = files->child; file; file = file->next, i++) {
            // The paths copied so far stay in the record for its free function.
            if (!cJSON_IsString(file) || strlen(file->valuestring) >= kPathLimit ||
                !(record->files[i] = strdup(file->valuestring))) {
                rc = -1;
                break;
            }
        }
    }
    cJSON_Delete(root);
    return rc;
}

void convert_ods_sync_report(std::string &out, int32_t status, const xeld_ods_sync_request *request,
                             const xeld_ods_sync_response *response) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return;
    cJSON_AddNumberToObject(root, "errorCode", status);
    if (request) {
        if (request->batch_id) cJSON_AddStringToObject(root, "batchID", request->batch_id);
        const std::string trace(request->trace_id, strnlen(request->trace_id, sizeof request->trace_id));
        cJSON_AddStringToObject(root, "traceID", trace.c_str());
    }
    cJSON_AddNumberToObject(root, "numOfFileScanned", response ? response->num_scanned : 0);
    cJSON_AddNumberToObject(root, "numOfFileInfected", response ? response->num_infected : 0);
    cJSON *infected = cJSON_AddArrayToObject(root, "infectedFiles");
    if (infected && response) {
        for (const xeld_ods_sync_infected_file *file = response->infected_files; file; file = file->next)
            if (cJSON *item = InfectedFile(*file)) cJSON_AddItemToArray(infected, item);
    }
    if (char *printed = cJSON_PrintUnformatted(root)) {
        out = printed;
        cJSON_free(printed);
    }
    cJSON_Delete(root);
}

int32_t am_scan_sync_manual(const char *vm, const wxString &request, wxString &response) {
    const wxScopedCharBuffer request_utf8 = request.utf8_str();
    XELD_LOG(LOG_DEBUG, "%s('%s') with request data: %s", __func__, vm, request_utf8.data());
    std::string report;
    if (!should_execute_ipc_command(__func__)) {
        report = Report(kShuttingDown, nullptr, nullptr);
        response = wxString::FromUTF8(report.data(), report.size());
        XELD_LOG(LOG_WARNING, "%s('%s') return with response %d bytes cause kv_am is going to shutdown\n", __func__,
                 vm, (int)report.size());
        return 0;
    }
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_NOTICE, "%s('%s') with request %d bytes", __func__, vm, (int)request_utf8.length());
    xeld_log_set_uuid(kLocalUuid);
    XELD_LOG(LOG_INFO, "cmd_handler - %s doing", kStepName);

    int32_t status = kNoResult;
    bool answered = false;
    xeld_ods_sync_request *owned = xeld_event_new_ods_sync_request();   // NULL once the event has it
    if (!owned) {
        XELD_LOG(LOG_CRIT, "ods_sync_request is NULL");
    } else if (convert_ods_sync_request(owned, request_utf8.data()) != 0) {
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
