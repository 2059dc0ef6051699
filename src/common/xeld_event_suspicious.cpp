// Suspicious-activity feedback: its JSON text for the agent and its release. One table lists the
// members in the order of the text; the release walks the same table for the texts it frees.
#include <stdio.h>
#include <stdlib.h>

#include <cJSON.h>

#include "xeld_alloc.h"
#include "xeld_feedback.h"
#include "xeld_guid.h"
#include "xeld_json_text.h"
#include "xeld_log.h"
#include "xeld_time.h"

namespace {

using Record = xeld_feedback_metadata;

// Each kind picks one case in add_member. At release only fields of kind Text are freed through
// the table, so a new kind whose field owns memory needs its own free in
// xeld_event_free_feedback_metadata.
enum class Kind {
    EventType,  // the constant "SuspiciousLogEvent"
    FreshGuid,  // a GUID made for this text
    Text,       // only when not NULL
    ScanType,   // only when there is no QOX text, then even when 0
    Number,     // only when not 0
    Flag,       // always, true or false
    LogDate,    // the current time in seconds, as text
};

// The kind decides which member pointer is set: Text reads text, ScanType and Number read number,
// the others read neither. add_member follows the pointer without a check, so a row that pairs
// them wrongly would go through a null member pointer.
struct Member {
    const char *key;
    Kind kind;
    char *Record::*text;
    uint32_t Record::*number;
};

constexpr Member text(const char *key, char *Record::*field) { return {key, Kind::Text, field, nullptr}; }
constexpr Member number(const char *key, uint32_t Record::*field) { return {key, Kind::Number, nullptr, field}; }
constexpr Member special(const char *key, Kind kind) { return {key, kind, nullptr, nullptr}; }

// cJSON appends, so the row order is the order in the text. A Text row also hands its field to
// free() at release: the field has to be a heap string or NULL, and the same field in two Text
// rows would be freed twice.
const Member kMembers[] = {
    special("eventType", Kind::EventType),
    text("eventGUID", &Record::event_guid),
    special("suspiciousLogEventGUID", Kind::FreshGuid),
    text("infectedFilePath", &Record::infected_file_path),
    {"scanType", Kind::ScanType, nullptr, &Record::scan_type},
    text("policyId", &Record::policy_id),
    text("sectionId", &Record::section_id),
    text("target", &Record::target),
    number("targetType", &Record::target_type),
    text("fileSha1", &Record::file_sha1),
    text("fileSha256", &Record::file_sha256),
    text("fileMd5", &Record::file_md5),
    text("commandLine", &Record::command_line),
    number("wenloMaturityValue", &Record::wenlo_maturity_value),
    number("wenloPrevalenceValue", &Record::wenlo_prevalence_value),
    text("objFileBaseName", &Record::obj_file_base_name),
    text("objFilePath", &Record::obj_file_path),
    text("objFileSize", &Record::obj_file_size),
    text("objFileSHA1", &Record::obj_file_sha1),
    text("objFileSHA256", &Record::obj_file_sha256),
    text("objFileMD5", &Record::obj_file_md5),
    number("objFileTrueType", &Record::obj_file_true_type),
    number("objFileSubTrueType", &Record::obj_file_sub_true_type),
    text("objFileModificationTime", &Record::obj_file_modification_time),
    number("objProcessPid", &Record::obj_process_pid),
    text("objCommandLine", &Record::obj_command_line),
    text("objProcessUserName", &Record::obj_process_user_name),
    text("objProcessLaunchTime", &Record::obj_process_launch_time),
    special("objFileRemoteAccess", Kind::Flag),
    text("operation", &Record::operation),
    text("detectionTime", &Record::detection_time),
    special("logDate", Kind::LogDate),
};

// cJSON leaves an item that it could not add with its caller; this one deletes it.
void add_owned(cJSON *object, const char *key, cJSON *item) {
    // A NULL item adds no key; this is how a text that does not parse drops out of extra_info.
    if (item != NULL && !cJSON_AddItemToObject(object, key, item))
        cJSON_Delete(item);
}

void add_member(cJSON *root, const Member &m, const Record *r, const char *guid, const char *log_date) {
    switch (m.kind) {
    case Kind::EventType:
        cJSON_AddStringToObject(root, m.key, "SuspiciousLogEvent");
        break;
    case Kind::FreshGuid:
        // xeld_gen_guid returns NULL when it fails; the key is then left out and the rest of the
        // text is still made.
        if (guid != NULL)
            cJSON_AddStringToObject(root, m.key, guid);
        break;
    case Kind::Text:
        if (r->*m.text != NULL)
            cJSON_AddStringToObject(root, m.key, r->*m.text);
        break;
    case Kind::ScanType:
        // With scan_type 0 and no qox_info the text holds "scanType":0; with any qox_info the key
        // is left out, even when scan_type is 5.
        if (r->qox_info == NULL)
            cJSON_AddNumberToObject(root, m.key, r->*m.number);
        break;
    case Kind::Number:
        if (r->*m.number != 0)
            cJSON_AddNumberToObject(root, m.key, r->*m.number);
        break;
    case Kind::Flag:
        cJSON_AddBoolToObject(root, m.key, r->obj_file_remote_access);
        break;
    case Kind::LogDate:
        cJSON_AddStringToObject(root, m.key, log_date);
        break;
    }
}

// A JSON text of the record as a tree: an empty object for none, NULL when it does not parse.
cJSON *parse_or_empty(const char *json) {
    if (json == NULL)
        return cJSON_CreateObject();
    // The false lets other text follow the first JSON value: {"a":1} x gives the tree of {"a":1}.
    return cJSON_ParseWithOpts(json, NULL, false);
}

// "additionalData": the process chain and the extra information, as the printed text of an object.
void add_additional_data(cJSON *root, const Record *r) {
    // The object goes into root as a string, so a reader has to parse it a second time. A record
    // with no chain and neither text gives
    // "additionalData":"{\"extra_info\":{\"orve\":{},\"qox\":{}}}".
    cJSON *additional = cJSON_CreateObject();
    if (additional == NULL) {
        XELD_LOG(LOG_ERR, "[SuspEvt] Failed to create additionalData object");
        return;
    }
    // A deep copy, because additional is deleted below with all it holds while the chain still
    // belongs to the record.
    if (r->process_chain_info != NULL)
        add_owned(additional, "process_chain_info", cJSON_Duplicate(r->process_chain_info, true));
    cJSON *extra = cJSON_CreateObject();
    if (extra == NULL) {
        XELD_LOG(LOG_ERR, "[SuspEvt] Failed to create extraInfo object");
    } else {
        add_owned(extra, "orve", parse_or_empty(r->orve_info));
        add_owned(extra, "qox", parse_or_empty(r->qox_info));
        add_owned(additional, "extra_info", extra);
    }
    char *printed = cJSON_PrintUnformatted(additional);
    if (printed == NULL) {
        XELD_LOG(LOG_ERR, "[SuspEvt] Failed to convert additionalData to string");
    } else {
        cJSON_AddStringToObject(root, "additionalData", printed);
        cJSON_free(printed);
    }
    cJSON_Delete(additional);
}

// On the heap, so that the caller can free() the result of a failure like any other.
char *empty_text() { return xeld_strdup(""); }

}  // namespace

char *xeld_event_convert_feedback_metadata_to_json_string(const xeld_feedback_metadata *record) {
    if (record == NULL) {
        XELD_LOG(LOG_ERR, "[SuspEvt] Input data is NULL!");
        return empty_text();
    }
    cJSON *root = cJSON_CreateObject();
    if (root == NULL) {
        XELD_LOG(LOG_ERR, "[SuspEvt] JSON object creation failed!");
        return empty_text();
    }
    // The largest 64-bit count has 20 digits, 21 bytes with the NUL, so it fits.
    char log_date[26];
    unsigned long long seconds = XELDTimeNsToSec(XELDTimeGetTimeStampNS());
    int length = snprintf(log_date, sizeof log_date, "%llu", seconds);
    if (length < 0 || length >= static_cast<int>(sizeof log_date))
        XELD_LOG(LOG_ERR, "Error formatting time string");
    char *guid = xeld_gen_guid();

    for (const Member &m : kMembers)
        add_member(root, m, record, guid, log_date);
    add_additional_data(root, record);

    char *json = xeld_json_print_unformatted(root);
    // The tree and the GUID can go before json is checked: json is a separate copy, and both
    // outcomes need them released.
    cJSON_Delete(root);
    free(guid);
    if (json == NULL) {
        XELD_LOG(LOG_ERR, "[SuspEvt] JSON object creation failed!");
        return empty_text();
    }
    XELD_LOG(LOG_DEBUG, "[SuspEvt] Generated JSON -> %s", json);
    return json;
}

void xeld_event_free_feedback_metadata(void *record) {
    Record *r = static_cast<Record *>(record);
    if (r == NULL) {
        XELD_LOG(LOG_ERR, "[SuspEvt] Received NULL data pointer");
        return;
    }
    // free(NULL) does nothing, so unset texts need no test. The three fields released after the
    // loop have no row of their own in kMembers, and r goes last because the others are read
    // through it.
    for (const Member &m : kMembers)
        if (m.kind == Kind::Text)
            free(r->*m.text);
    cJSON_Delete(r->process_chain_info);
    free(r->orve_info);
    free(r->qox_info);
    free(r);
}
