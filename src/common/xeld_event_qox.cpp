// QOX artifact records: the request parsed from its sender's JSON and the feedback rendered as
// JSON. The 64-bit file times go out as raw number texts: cJSON keeps numbers as doubles, which
// would round times beyond 2^53.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cJSON.h>

#include "xeld_alloc.h"
#include "xeld_feedback.h"
#include "xeld_json_text.h"
#include "xeld_log.h"

namespace {

// Converts in two directions. Parsing fills a zeroed request, so a member that is absent or of the
// wrong type leaves its field at 0 or NULL, and unknown names are logged without refusing the
// request. Rendering builds a cJSON tree, prints it and deletes it. In both directions a failure
// that matters gives up the whole result and frees what was built so far, while lesser ones cost
// only a log line and the piece concerned.
bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The text belongs to the tree and goes with cJSON_Delete, so whatever must outlive the parse is
// copied.
const char *string_member(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

// The integer value of a number member (cJSON saturates it to the int range); false when absent.
bool int_member(const cJSON *object, const char *key, int32_t *value) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    // On false *value is untouched, which lets fill_qox_input ignore the answer and keep the
    // zeroed field.
    if (!cJSON_IsNumber(item))
        return false;
    *value = item->valueint;
    return true;
}

// Copies a string member into *field; false when the copy could not be allocated.
bool copy_string_member(const cJSON *object, const char *key, char **field) {
    const char *value = string_member(object, key);
    // An absent member is no failure: the field stays NULL and parsing goes on.
    if (value == NULL)
        return true;
    *field = xeld_strdup(value);
    return *field != NULL;
}

// Matches by prefix, so "process" counts as "proc". Only the file kind gives 1; process, URL and
// unknown types all give 0, and the log line is the only difference between them.
int32_t parse_object_type(const char *type) {
    if (starts_with(type, "file"))
        return 1;
    if (!starts_with(type, "proc") && !starts_with(type, "url"))
        XELD_LOG(LOG_ERR, "[QOX] Unknown object type %s", type);
    return 0;
}

struct ArtifactAction {
    const char *prefix;
    int32_t bit;  // 0: accepted, changes nothing
};

// The first entry whose prefix fits wins, so an entry that begins with another entry's prefix must
// stand before it.
const ArtifactAction kArtifactActions[] = {
    {"file_backup", XELD_QOX_ACTION_FILE_BACKUP},
    {"folder_backup", XELD_QOX_ACTION_FOLDER_BACKUP},
    {"subject_process_dump", 0},
    {"object_process_dump", 0},
};

// An unknown action empties the whole set and ends the walk.
int32_t parse_artifact_actions(const cJSON *actions) {
    int32_t set = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, actions) {
        if (!cJSON_IsString(item))
            continue;
        const ArtifactAction *known = NULL;
        for (const ArtifactAction &action : kArtifactActions) {
            if (starts_with(item->valuestring, action.prefix)) {
                known = &action;
                break;
            }
        }
        if (known == NULL) {
            XELD_LOG(LOG_ERR, "[QOX] Unknown qoxArtifactAction type %s", item->valuestring);
            // Bits gathered so far are dropped too: "file_backup" followed by an unknown name
            // gives 0, not the file bit.
            return 0;
        }
        // Adds the bit, so repeats do no harm: "file_backup" with "subject_process_dump" gives the
        // file bit alone, and with "folder_backup" both bits.
        set |= known->bit;
    }
    return set;
}

// Fills the request from the parsed tree; false (logged) when a copy could not be allocated.
bool fill_qox_input(xeld_qox_input_t *input, const cJSON *root) {
    // On failure the copies already made stay in the request, and the caller frees them with it.
    if (!copy_string_member(root, "triggerer", &input->triggerer)) {
        XELD_LOG(LOG_ERR, "[QOX] Failed to allocate memory for triggerer");
        return false;
    }
    // The time is expected as a string, which keeps all its digits. strtoull stops at the first
    // character that is no digit, so "12ab" gives 12 and a text without a number gives 0.
    const char *trigger_time = string_member(root, "eventTriggerTime");
    if (trigger_time != NULL)
        input->event_trigger_time = strtoull(trigger_time, NULL, 10);
    int_member(root, "subjectPID", &input->subject_pid);
    const char *object_type = string_member(root, "objectType");
    if (object_type != NULL)
        input->object_type = parse_object_type(object_type);
    const cJSON *actions = cJSON_GetObjectItemCaseSensitive(root, "qoxArtifactActions");
    if (cJSON_IsArray(actions))
        input->artifact_actions = parse_artifact_actions(actions);

    const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "objectInfo");
    // objectInfo is optional: without it the request is still valid, with path, URL and object PID
    // left unset.
    if (!cJSON_IsObject(info))
        return true;
    if (!copy_string_member(info, "objectFilepath", &input->object_filepath)) {
        XELD_LOG(LOG_ERR, "[QOX] Failed to allocate memory for objectFilepath");
        return false;
    }
    if (!copy_string_member(info, "objectUrl", &input->object_url)) {
        XELD_LOG(LOG_ERR, "[QOX] Failed to allocate memory for objectUrl");
        return false;
    }
    int_member(info, "objectPID", &input->object_pid);
    return true;
}

bool add_time(cJSON *object, const char *key, int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters and the terminator. cJSON
    // copies the text, so a local buffer will do.
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRId64, value);
    return cJSON_AddRawToObject(object, key, digits) != NULL;
}

// One artifact as an object, or NULL (logged) when it cannot be built; a failure among the last
// five members only logs.
cJSON *artifact_object(const xeld_qox_artifact_t *artifact) {
    cJSON *object = cJSON_CreateObject();
    if (object == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] Failed to create qoxArtifactInfo object");
        return NULL;
    }
    // The chain stops at the first member that fails and keeps its message. A NULL file name fails
    // as well, since cJSON makes no string from NULL, and the artifact is then dropped. Any action
    // other than 1 is written as "folder_backup".
    const char *failed = NULL;
    if (cJSON_AddStringToObject(object, "qoxArtifactFileName", artifact->file_name) == NULL)
        failed = "[QOX] Failed to add qoxArtifactFileName field";
    else if (cJSON_AddStringToObject(object, "action", artifact->action == 1 ? "file_backup" : "folder_backup") == NULL)
        failed = "[QOX] Failed to add action field";
    else if (cJSON_AddNumberToObject(object, "status", artifact->status) == NULL)
        failed = "[QOX] Failed to add status field";
    if (failed != NULL) {
        XELD_LOG(LOG_ERR, "%s", failed);
        cJSON_Delete(object);
        return NULL;
    }
    // From here on a failure costs just its own member: an artifact with a NULL path or hash is
    // still reported, without that key.
    if (!add_time(object, "oriFileCreationTime", artifact->creation_time))
        XELD_LOG(LOG_ERR, "[QOX] Failed to add oriFileCreationTime field");
    if (!add_time(object, "oriFileLastAccessTime", artifact->last_access_time))
        XELD_LOG(LOG_ERR, "[QOX] Failed to add oriFileLastAccessTime field");
    if (!add_time(object, "oriFileLastWriteTime", artifact->last_write_time))
        XELD_LOG(LOG_ERR, "[QOX] Failed to add oriFileLastWriteTime field");
    if (cJSON_AddStringToObject(object, "oriFilePath", artifact->path) == NULL)
        XELD_LOG(LOG_ERR, "[QOX] Failed to add oriFilePath field");
    if (cJSON_AddStringToObject(object, "oriFileHash", artifact->hash) == NULL)
        XELD_LOG(LOG_ERR, "[QOX] Failed to add oriFileHash field");
    return object;
}

// The members of the feedback object; false (logged) when the text must not be built.
bool fill_qox_feedback(cJSON *root, const xeld_qox_feedback_t *feedback) {
    const xeld_qox_input_t *input = feedback->input;
    const struct {
        const char *key;
        const char *value;
        const char *failure;  // NULL: the result is not tested
    } texts[] = {
        {"eventGuid", input->event_guid, "[QOX] Failed to add eventGuid"},
        {"triggerer", input->triggerer, "[QOX] Failed to add triggerer"},
        {"qotPtn", feedback->qot_ptn, NULL},
        {"qoxArtifactFolder", feedback->artifact_folder, "[QOX] Failed to add qoxArtifactFolder"},
        {"qoxVer", feedback->qox_ver, "[QOX] Failed to add qoxVer"},
    };
    for (const auto &t : texts) {
        // cJSON answers NULL for a NULL text as well as for lack of memory, so every text here
        // except qotPtn must be set or the whole feedback is refused. Parsing leaves event_guid
        // NULL, so a parsed request needs it filled in before it is rendered.
        if (cJSON_AddStringToObject(root, t.key, t.value) == NULL && t.failure != NULL) {
            XELD_LOG(LOG_ERR, "%s", t.failure);
            return false;
        }
    }

    // The new array already belongs to root, so the early returns below leave it to the caller's
    // cJSON_Delete(root).
    cJSON *actions = cJSON_AddArrayToObject(root, "qoxArtifactActions");
    if (actions == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] Failed to create QOXArtifactActions array");
        return false;
    }
    // The set renders by equality: both bits together give an empty array.
    const char *action = NULL;
    const char *failure = NULL;
    if (input->artifact_actions == XELD_QOX_ACTION_FILE_BACKUP) {
        action = "file_backup";
        failure = "[QOX] Failed to add file_backup to array";
    } else if (input->artifact_actions == XELD_QOX_ACTION_FOLDER_BACKUP) {
        action = "folder_backup";
        failure = "[QOX] Failed to add folder_backup to array";
    }
    if (action != NULL) {
        cJSON *item = cJSON_CreateString(action);
        // The array owns the item only once the add succeeds; until then it must be deleted here.
        // cJSON_Delete accepts NULL, so one branch covers both failures.
        if (item == NULL || !cJSON_AddItemToArray(actions, item)) {
            cJSON_Delete(item);
            XELD_LOG(LOG_ERR, "%s", failure);
            return false;
        }
    }

    cJSON *infos = cJSON_AddArrayToObject(root, "qoxArtifactInfo");
    if (infos == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] Failed to create qoxArtifactInfo array");
        return false;
    }
    // A NULL list counts as empty whatever artifact_count says, and the key still appears with an
    // empty array.
    for (uint32_t i = 0; feedback->artifacts != NULL && i < feedback->artifact_count; i++) {
        if (feedback->artifacts[i] == NULL)
            continue;
        // An artifact that cannot be built is left out and the walk goes on: of three with a bad
        // middle one, two are written.
        cJSON *object = artifact_object(feedback->artifacts[i]);
        if (object != NULL && !cJSON_AddItemToArray(infos, object)) {
            XELD_LOG(LOG_ERR, "[QOX] Failed to add qoxArtifactInfo object to array");
            cJSON_Delete(object);
        }
    }
    return true;
}

}  // namespace

xeld_qox_input_t *xeld_event_parse_json_to_qox_input_t(const char *json) {
    if (json == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] ctx is NULL!");
        return NULL;
    }
    xeld_qox_input_t *input = static_cast<xeld_qox_input_t *>(xeld_calloc(1, sizeof(xeld_qox_input_t)));
    if (input == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] Memory allocation failed!");
        return NULL;
    }
    // The error position comes back through the end pointer, not cJSON's global one, which
    // another thread's parse could overwrite.
    const char *error_at = NULL;
    // The last argument, false, means that text after the JSON value is accepted. error_at points
    // into json, so it needs no freeing.
    cJSON *root = cJSON_ParseWithOpts(json, &error_at, false);
    if (root == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] JSON parsing failed!");
        XELD_LOG(LOG_DEBUG, "[QOX] Error before %s", error_at != NULL ? error_at : "");
        xeld_event_free_qox_input_t(input);
        return NULL;
    }
    bool filled = fill_qox_input(input, root);
    // The request holds only copies and numbers, so the tree can go before the outcome is looked
    // at.
    cJSON_Delete(root);
    if (!filled) {
        xeld_event_free_qox_input_t(input);
        return NULL;
    }
    return input;
}

// Takes void *, which lets it serve as an xeld_release_func. Fields never filled are NULL, which
// free accepts, so a half-filled request can be passed too.
void xeld_event_free_qox_input_t(void *input) {
    xeld_qox_input_t *in = static_cast<xeld_qox_input_t *>(input);
    if (in == NULL)
        return;
    free(in->triggerer);
    free(in->event_guid);
    free(in->object_url);
    free(in->object_filepath);
    free(in);
}

char *xeld_event_convert_qox_artifact_info_to_json_char(const xeld_qox_feedback_t *feedback) {
    if (feedback == NULL || feedback->input == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] Invalid input data");
        return NULL;
    }
    cJSON *root = cJSON_CreateObject();
    if (root == NULL) {
        XELD_LOG(LOG_ERR, "[QOX] Failed to create JSON object");
        return NULL;
    }
    char *json = NULL;
    // When filling fails, json stays NULL and the partial tree is deleted below, so a caller gets
    // either the full text or NULL.
    if (fill_qox_feedback(root, feedback)) {
        json = xeld_json_print_unformatted(root);
        if (json == NULL)
            XELD_LOG(LOG_ERR, "[QOX] Failed to print JSON to string");
    }
    cJSON_Delete(root);
    return json;
}

// Builds no metadata: the NULL tests only choose which error is logged, and the answer is 0 in
// every case.
int xeld_event_qox_construct_feedback_metadata(const char *json, const char *event_guid) {
    if (json == NULL)
        XELD_LOG(LOG_ERR, "[QOX] json is NULL!");
    else if (event_guid == NULL)
        XELD_LOG(LOG_ERR, "[QOX] eventGuid is NULL!");
    else
        XELD_LOG(LOG_ERR, "[QOX] Unsupported platform");
    return 0;
}
