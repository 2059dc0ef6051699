// The synchronous scan's JSON: the agent's request into the scan module's record and the module's
// reply into the agent's report. The request is the agent's text: only what is read is checked, and
// a record left half-filled by a refused request is still whole for its free function.
#include "ods_sync_convert.h"

#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

namespace {

const size_t kPathLimit = 1024;   // a path of this many bytes or more is refused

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

}  // namespace

int convert_ods_sync_request(xeld_ods_sync_request *record, const char *text, size_t len) {
    cJSON *root = text ? cJSON_ParseWithLength(text, strnlen(text, len)) : nullptr;
    if (!root) return -1;
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceID");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    const cJSON *large = cJSON_GetObjectItemCaseSensitive(root, "scanLargeFile");
    cJSON *files = cJSON_GetObjectItemCaseSensitive(root, "fileLists");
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
        for (cJSON *file = files->child; file; file = file->next, i++) {
            // The paths copied so far stay in the record for its free function.
            // Moved, not copied: a copy of every path beside the tree would cost the list a
            // third as much again. Both are malloc's (cJSON's default hooks).
            if (!cJSON_IsString(file) || strlen(file->valuestring) >= kPathLimit) {
                rc = -1;
                break;
            }
            record->files[i] = file->valuestring;
            file->valuestring = nullptr;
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
