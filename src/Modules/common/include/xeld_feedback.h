// Feedback and report records that travel to the agent through the agent bridge: the
// suspicious-activity feedback and the QOX artifact records with their JSON texts, and the
// behaviour-monitoring and application-detection reports. A record owns every text it points to
// (heap copies, freed with free by its release function); release functions accept NULL and fit
// an event's payload release callback.
#pragma once

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "xeld_export.h"
#include "xeld_types.h"

XELD_EXTERN_C_BEGIN

struct cJSON;

// Suspicious-activity feedback, the payload of the agent bridge's event 0x132018. The sender
// allocates it zeroed (calloc) and fills it; the event's release frees it.
typedef struct xeld_feedback_metadata {
    char *event_guid;                  // "eventGUID"
    char *infected_file_path;          // "infectedFilePath"
    char *policy_id;                   // "policyId"
    char *section_id;                  // "sectionId"
    char *target;                      // "target"
    char *file_sha1;                   // "fileSha1"
    char *file_sha256;                 // "fileSha256"
    char *file_md5;                    // "fileMd5"
    char *command_line;                // "commandLine"
    char *obj_file_base_name;          // "objFileBaseName"
    char *obj_file_path;               // "objFilePath"
    char *obj_file_size;               // "objFileSize"
    char *obj_file_sha1;               // "objFileSHA1"
    char *obj_file_sha256;             // "objFileSHA256"
    char *obj_file_md5;                // "objFileMD5"
    char *obj_file_modification_time;  // "objFileModificationTime"
    char *obj_command_line;            // "objCommandLine"
    char *obj_process_user_name;       // "objProcessUserName"
    char *obj_process_launch_time;     // "objProcessLaunchTime"
    char *operation;                   // "operation"
    char *detection_time;              // "detectionTime"
    uint32_t scan_type;                // "scanType"
    uint32_t target_type;              // "targetType"
    uint32_t wenlo_maturity_value;     // "wenloMaturityValue"
    uint32_t wenlo_prevalence_value;   // "wenloPrevalenceValue"
    uint32_t obj_file_true_type;       // "objFileTrueType"
    uint32_t obj_file_sub_true_type;   // "objFileSubTrueType"
    uint32_t obj_process_pid;          // "objProcessPid"
    bool obj_file_remote_access;       // "objFileRemoteAccess"
    struct cJSON *process_chain_info;  // owned tree; "process_chain_info" of "additionalData"
    char *orve_info;                   // owned JSON text; "orve" of "extra_info"
    char *qox_info;                    // owned JSON text; "qox" of "extra_info"
} xeld_feedback_metadata;

// The record as one unformatted JSON object ("eventType" "SuspiciousLogEvent"). Returns a heap
// text that the caller frees with free(): the empty text when there is no record or the JSON
// cannot be built, NULL only when even that cannot be allocated. The record is not changed.
XELD_API char *xeld_event_convert_feedback_metadata_to_json_string(const xeld_feedback_metadata *record);
XELD_API void xeld_event_free_feedback_metadata(void *record);

#define XELD_QOX_ACTION_FILE_BACKUP 0x1    // bits of xeld_qox_input_t.artifact_actions
#define XELD_QOX_ACTION_FOLDER_BACKUP 0x2

// A QOX artifact request, parsed from the JSON text of its sender.
typedef struct xeld_qox_input_t {
    char *triggerer;              // "triggerer"
    char *event_guid;             // not parsed: the caller sets it before the feedback is rendered
    uint64_t event_trigger_time;  // "eventTriggerTime", a decimal number in a JSON string
    int32_t artifact_actions;     // "qoxArtifactActions": XELD_QOX_ACTION_* bits
    int32_t subject_pid;          // "subjectPID"
    int32_t object_type;          // "objectType": 1 a file, 0 otherwise
    char *object_url;             // "objectUrl" of "objectInfo"
    char *object_filepath;        // "objectFilepath" of "objectInfo"
    int32_t object_pid;           // "objectPID" of "objectInfo"
} xeld_qox_input_t;

// One backed-up file or folder of a QOX feedback.
typedef struct xeld_qox_artifact_t {
    char *file_name;           // "qoxArtifactFileName"
    int32_t action;            // "action": 1 file backup, any other value folder backup
    int32_t status;            // "status"
    int64_t creation_time;     // "oriFileCreationTime"
    int64_t last_access_time;  // "oriFileLastAccessTime"
    int64_t last_write_time;   // "oriFileLastWriteTime"
    char *path;                // "oriFilePath"
    char *hash;                // "oriFileHash"
} xeld_qox_artifact_t;

// A QOX feedback, built and released by its sender (no constructor or release here).
typedef struct xeld_qox_feedback_t {
    xeld_qox_input_t *input;  // the request it answers; not owned
    char *qot_ptn;            // "qotPtn"
    char *artifact_folder;    // "qoxArtifactFolder"
    char *qox_ver;            // "qoxVer"
    uint32_t artifact_count;
    xeld_qox_artifact_t **artifacts;  // artifact_count entries
} xeld_qox_feedback_t;

// A new request from the JSON text, or NULL (logged) for no text, text that is not JSON or a
// failed allocation. Members of the wrong JSON type are left at 0 or NULL.
XELD_API xeld_qox_input_t *xeld_event_parse_json_to_qox_input_t(const char *json);
XELD_API void xeld_event_free_qox_input_t(void *input);
// The feedback as one unformatted JSON object: a heap text the caller frees with free(), or NULL
// (logged) when the feedback or its request is missing, or the event GUID, triggerer, artifact
// folder or version text is NULL.
XELD_API char *xeld_event_convert_qox_artifact_info_to_json_char(const xeld_qox_feedback_t *feedback);
// Builds nothing on this platform: logs why and returns 0.
XELD_API int xeld_event_qox_construct_feedback_metadata(const char *json, const char *event_guid);

// Behaviour-monitoring report, the payload of the agent bridge's event 0x132012. Each field
// becomes the CSqlBrakkEvent attribute of the same name (user_id and group_id as userSid and
// groupId, action translated into scanAction). Every text may be NULL.
typedef struct xeld_bm_report_event_t {
    int32_t am_config_id;
    KvAm_VmId uuid;  // at most 47 characters are read
    char *policy_id;
    int32_t reserved;  // carried, not read
    char engine_version[16];
    char pattern_version[16];
    char *section_id;
    char process_name[16];
    char *infected_file_path;
    char *command_line;
    char *target;         // the target file's path when target_type is 1
    int32_t target_type;  // 1: the target is a file
    int32_t action;       // scan-control action code of the action taken
    int32_t scan_result_action;
    int32_t error_code;
    int32_t user_id;
    int32_t group_id;
    char *user_name;
    char *group_name;
    char *file_md5;
    char *file_sha1;
    char *file_sha256;
    char *cve;
    char *mitre;
    char *malware_name;
    char *extra_text_1;  // carried and released, not read
    char *extra_text_2;
    char *extra_text_3;
    int32_t detection_aggressiveness_level;
    int32_t target_file_true_type;
    int32_t target_file_sub_true_type;
    int64_t modification_time;
    int32_t obj_process_pid;
    char *obj_command_line;
    char *obj_process_user_name;
    int32_t obj_process_launch_time;
    char *target_md5;
    char *target_sha1;
    char *target_sha256;
    char *process_chain_info;
} xeld_bm_report_event_t;
static_assert(offsetof(xeld_bm_report_event_t, policy_id) == 56, "policy id after the VM id");
static_assert(offsetof(xeld_bm_report_event_t, engine_version) == 68, "fixed version texts");
static_assert(offsetof(xeld_bm_report_event_t, process_name) == 112, "fixed process name");
static_assert(offsetof(xeld_bm_report_event_t, modification_time) == 280, "64-bit time aligned");
static_assert(sizeof(xeld_bm_report_event_t) == 352, "behaviour report");

// A zeroed report, or NULL when memory runs out.
XELD_API xeld_bm_report_event_t *xeld_event_bm_report_new(void);
XELD_API void xeld_event_bm_report_free(void *report);

// One row of an application-detection report (a CSqlAdcEventItem).
typedef struct xeld_adc_report_item {
    char *attacking_program;
    char *target;
} xeld_adc_report_item;

// Application-detection report, the payload of the agent bridge's event 0x132019; fields become
// the CSqlAdcEvent attributes of the same name. A NULL text stands for the empty text.
typedef struct xeld_adc_report_event_s {
    int32_t am_config_id;
    KvAm_VmId uuid;
    int32_t event_flag;  // only logged; zero from xeld_event_adc_report_new
    char *infected_file_path;
    char *command_line;
    char file_sha1[41];  // 40 hexadecimal digits and a NUL
    int32_t item_count;
    xeld_adc_report_item **items;  // item_count rows, owned; added with xeld_event_adc_report_add_item
    char *policy_id;
    int32_t action;  // scan-control action code, translated into scanAction
    int32_t scan_result_action;
    int32_t error_code;
    int32_t detection_aggressiveness_level;
    char *engine_version;
    char *pattern_version;
} xeld_adc_report_event_s;
static_assert(offsetof(xeld_adc_report_event_s, event_flag) == 52, "word after the VM id");
static_assert(offsetof(xeld_adc_report_event_s, infected_file_path) == 56, "path pointer");
static_assert(sizeof(xeld_adc_report_event_s) == 168, "application-detection report");

// A report with no texts, no items and zeroed ids, or NULL when memory runs out.
XELD_API xeld_adc_report_event_s *xeld_event_adc_report_new(void);
// Appends a row holding copies of the two texts (NULL stays NULL); -1 when memory runs out, and
// the report is then unchanged.
XELD_API int xeld_event_adc_report_add_item(xeld_adc_report_event_s *report,
                                            const char *attacking_program, const char *target);
XELD_API void xeld_event_adc_report_free(void *report);

XELD_EXTERN_C_END
