// Scan request and scan result records with their detection, archive-member and error lists, and
// the smaller payloads of scan and on-demand events. A record owns the texts, buffers and nodes it
// points to; the release functions free them with it and ignore NULL.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "xeld_config.h"
#include "xeld_export.h"
#include "xeld_types.h"

XELD_EXTERN_C_BEGIN

typedef struct SKIOPlugIn SKIOPlugIn;  // the scan engine's file access plug-in
struct am_time_info;                   // the scan control module's timing record

// Profiles of a scan request: which configuration of the VM applies.
#define XELD_SCAN_PROFILE_REALTIME 1
#define XELD_SCAN_PROFILE_MANUAL 2
#define XELD_SCAN_PROFILE_SCHEDULED 3

// Option bits of a scan request; a scan result holds them with bit 0 set.
#define XELD_SCAN_OPT_RECORD_DATA_TYPE 0x0001u   // data type of the file and of each member
#define XELD_SCAN_OPT_MIME_CHECK 0x0002u
#define XELD_SCAN_OPT_ACTIVE_CONTENT 0x0004u
#define XELD_SCAN_OPT_OLE_SCRIPT 0x0008u
#define XELD_SCAN_OPT_RECORD_ERRORS 0x0010u      // scan errors of archive members
#define XELD_SCAN_OPT_BLOCK_UNSUITABLE 0x0020u   // an extension that does not suit the data type
#define XELD_SCAN_OPT_MEMBER_OWN_NAME 0x0040u
#define XELD_SCAN_OPT_REFINE_DATA_TYPE 0x0080u   // refine the data type by content inspection
#define XELD_SCAN_OPT_ASYNC_FILE_EVENT 0x1000u   // not scanned

// Hash types of a scan result's hash settings and of hashes_done.
#define XELD_HASH_MD5 0x1u
#define XELD_HASH_SHA1 0x2u
#define XELD_HASH_SHA256 0x4u

#define XELD_SHA1_SIZE 20  // bytes of a raw SHA-1 value

// The sender's callback that fills the 4-byte DOS volume name of a file into buffer (*size is 4)
// and may update the volume kind and the dos_name_fetched byte that follows it; 0 on success.
typedef int (*xeld_dos_name_callback)(int64_t handle, char *buffer, int32_t *size,
                                      uint8_t *volume_kind);

// A file to scan, as the outside scan modules send it.
typedef struct xeld_scan_request {
    KvAm_VmId uuid;
    uint16_t profile;        // XELD_SCAN_PROFILE_*
    uint16_t location_kind;  // where the file is reached from
    uint16_t event_type;     // 1 open, 2 close, 3 open of a modified file, 4 open-like
    uint16_t sender_word;
    uint16_t volume_kind;  // first byte: 0 local, 1 a volume with a drive name, 2 network
    uint8_t sender_byte;
    uint32_t volume_prefix_len;  // length of the volume prefix at the start of path
    uint64_t scan_id;            // the sender's id; its low 32 bits tag the scan's log lines
    SKIOPlugIn *ioplugin;        // owned; released by xeld_event_free_ioplugin
    xeld_dos_name_callback dos_name_callback;
    xeld_am_config *am_config;  // the sender's own configuration instead of the VM's; not owned
    uint32_t option;            // XELD_SCAN_OPT_* bits
    char *path;
    char *sender_text;
    char *real_path;
    uint64_t size;
    uint8_t scan_large_file;
    uint32_t pid;
    uint32_t pid_extra;
    uint64_t process_arg_a;  // process identification handed to the process-chain provider
    uint64_t process_arg_b;
    char *container_id;  // moves into the scan result
    int64_t mtime_ns;
    uint64_t sender_value_a;
    uint64_t sender_value_b;
    char *process_path;
    char *sender_text_b;
    char *sender_text_c;
} xeld_scan_request;

// One detection of a scan result.
typedef struct xeld_scan_virus_info {
    char name[64];  // at most 63 characters
    char *name_in_archive;  // the archive member that holds the detection, or NULL
    uint32_t virus_type;    // detection kind code of the scan control module
    uint32_t major_type;
    uint8_t action_1st;
    uint8_t action_2nd;
    int32_t action_1st_result;
    int32_t action_2nd_result;
    int64_t creation_time_ns;
    int64_t modification_time_ns;
    char *detected_sha1;  // 40 hexadecimal digits, or NULL
    struct xeld_scan_virus_info *next;
} xeld_scan_virus_info;

// One archive member seen during a scan.
typedef struct xeld_scan_object_info {
    char *name;  // "(member name)"
    int32_t data_type;
    int32_t data_subtype;
    char *mime_type;  // of the data-type table
    char *extension;
    int32_t reserved;  // 0
    struct xeld_scan_object_info *next;
} xeld_scan_object_info;

// One error met during a scan.
typedef struct xeld_scan_error_info {
    char *message;
    int32_t error_code;
    struct xeld_scan_error_info *next;
} xeld_scan_error_info;

// A candidate detection: slot 0 the user's list, 1 the maker's list, 2 the global patterns.
typedef struct xeld_scan_detection_slot {
    char *virus_name;
    char *long_name;
    char *malware_type_name;
    uint8_t action_1st;
    int16_t action_2nd;
    int32_t malware_type;  // index of the malware type table
    int32_t level;
    char *detected_sha1;  // 40 hexadecimal digits
} xeld_scan_detection_slot;

#define XELD_DETECTION_SLOT_COUNT 3

// Hash settings of a scan result.
typedef struct xeld_scan_hash_config {
    uint32_t enabled;
    uint32_t max_file_size;  // bytes
    uint32_t wanted_types;   // XELD_HASH_* bits
} xeld_scan_hash_config;

// One file's scan request and outcome. Filled by the scan control module and freed by the last
// release of the event that carries it (xeld_event_free_scan_result).
typedef struct xeld_scan_result {
    KvAm_VmId uuid;  // byte 47 always NUL
    uint16_t profile;
    uint16_t location_kind;
    uint16_t event_type;
    uint16_t sender_word;
    uint8_t volume_kind;       // 2: network directory (a remote volume)
    uint8_t dos_name_fetched;  // 1 once the drive name was asked of the sender
    uint8_t sender_byte;
    char dos_volume[4];  // drive name such as "C:"
    int32_t volume_prefix_len;
    char *path;
    char *real_path;  // quarantine prefers it to path
    uint64_t size;
    uint8_t scan_large_file;
    uint32_t scan_id;  // low 32 bits of the request's id
    char *quarantine_id;
    int64_t quarantine_size;
    int32_t quarantine_type;  // 0 quarantined by an action, 1 a suspicious file backed up
    int32_t nr_virus_info;
    xeld_scan_virus_info *virus_info_head;
    xeld_scan_virus_info *virus_info_tail;
    uint8_t active_action_enable;
    uint8_t action_1st;  // the final actions once scanned
    uint8_t action_2nd;
    uint8_t action_other;
    uint8_t action_generic;
    int8_t cpu_limit;
    uint8_t engine_scanned;  // 1 once the engine looked at the file
    uint8_t first_action_by_type[XELD_MALWARE_TYPE_COUNT];
    uint8_t second_action_by_type[XELD_MALWARE_TYPE_COUNT];
    int32_t status;  // verdict code of the scan; 0 while there is none
    int32_t error_code;
    int32_t action_1st_result;
    int32_t action_2nd_result;
    int32_t nr_virus;
    int32_t nr_error;
    int32_t config_id;  // -2: an on-demand scan of the command-line tool
    uint8_t pelk;       // cloud-assisted scanning was on
    int32_t engine_type;
    char engine_version[64];
    char pattern_version[64];
    uint32_t option;  // XELD_SCAN_OPT_* bits of the request, with bit 0 set
    int32_t true_type;  // data type; -2 unknown
    int32_t sub_true_type;
    char *result_text_a;  // MIME type of the file
    char *extension;      // the name used for type and extension checks
    void *config_ref;     // a reference to the scan control module's configuration record
    void (*config_ref_release)(void *config_ref);  // drops it; none: free
    int32_t nr_object_info;
    xeld_scan_object_info *object_info_head;
    xeld_scan_object_info *object_info_tail;
    int32_t nr_error_info;
    xeld_scan_error_info *error_info_head;
    xeld_scan_error_info *error_info_tail;
    int64_t creation_time_ns;
    int64_t modification_time_ns;
    char *current_sha1;  // not owned: the detected SHA-1 of one of detection_slots
    uint32_t pid;
    char *process_path;
    uint8_t *sha1_bin_extra;  // XELD_SHA1_SIZE bytes
    int32_t detection_aggressiveness;  // -100 none
    uint32_t soSubmissionEnabled;
    int32_t detection_level;  // advanced-threat level of the final detection
    uint8_t orve_actions[10];  // action_orve_level, action2_orve_level, overwrite_vkf/udf_act
    xeld_scan_detection_slot detection_slots[XELD_DETECTION_SLOT_COUNT];
    xeld_scan_hash_config hash_config;
    uint32_t hashes_done;  // XELD_HASH_* bits
    char *file_md5;
    char *file_sha1;
    char *file_sha256;
    char *file_path_sha1;
    uint8_t *file_sha1_bin;       // XELD_SHA1_SIZE bytes
    uint8_t *file_path_sha1_bin;  // XELD_SHA1_SIZE bytes
    char *container_id;
    uint64_t sender_value_a;
    uint64_t sender_value_b;
    int32_t send_result;  // 1: the result goes to the agent bridge
    char *result_text_b;
    char *process_chain_info;  // JSON with the key "process_chain_info", or NULL

    // Working fields of the scan control module's scan pass; zero at the start.
    xeld_dos_name_callback dos_name_callback;  // copied from the request
    uint64_t process_arg_a;                    // copied from the request
    uint64_t process_arg_b;
    uint32_t max_layer;  // deepest archive layer seen; 0 is the file itself
    int32_t nr_unscannable;
    int32_t nr_scan_error;
    int32_t nr_clean;
    int32_t nr_action_error;
    int32_t nr_virus_acted;
    int32_t nr_action_deny;
    int32_t nr_action_quarantine;
    int32_t nr_virus_in_compressed_file;
    int32_t nr_pacp;  // detections named "PACP_..."
    int32_t corrupted;
    int32_t detection_found;
    int32_t top_action_status;  // engine status of the last action on the file itself
    int32_t prevention_level;
    int32_t error_flag;  // 1 when the file was not scanned and an error was recorded
    struct am_time_info *time_info;  // owned by the scan control module; not copied or freed here
} xeld_scan_result;

// A list of owned texts.
typedef struct xeld_text_list {
    int32_t count;
    char **items;
} xeld_text_list;

// What the real-time scan side scans for one scan configuration.
typedef struct xeld_rtscan_filter {
    xeld_text_list scan_extensions;
    xeld_text_list scan_dirs;
    xeld_text_list exclude_extensions;
    xeld_text_list exclude_dirs;
    xeld_text_list extra_list;  // left empty by the scan control module
    int32_t skip_network_dir;   // 1 when network directories are not scanned
} xeld_rtscan_filter;

#define XELD_RTSCAN_HAS_REALTIME 0x1u  // some hour of the week has a real-time configuration
#define XELD_RTSCAN_SENSOR_ON 0x4u     // the VM's sensor indicator is on

typedef struct xeld_rtscan_config {
    KvAm_VmId uuid;
    int32_t count;
    xeld_rtscan_filter **filters;  // one per scan configuration of the VM, owned
    int8_t realtime_scan_index[XELD_HOURS_PER_WEEK];
    int8_t manual_scan_index;
    int8_t schedule_scan_index;
    uint8_t flags;  // XELD_RTSCAN_* bits
} xeld_rtscan_config;

typedef struct xeld_ods_sync_request {
    char *batch_id;
    char trace_id[48];
    uint16_t action;  // 255 when out of range
    uint8_t scan_large_file;
    int32_t n_files;
    char **files;  // n_files owned texts
} xeld_ods_sync_request;

typedef struct xeld_ods_sync_infected_file {
    char *path;
    char *virus_name;
    int32_t virus_major_type;
    int32_t action;
    char *quarantine_id;
    int32_t error_code;
    struct xeld_ods_sync_infected_file *next;
} xeld_ods_sync_infected_file;

typedef struct xeld_ods_sync_response {
    char *text;
    uint32_t num_scanned;
    uint32_t num_infected;
    xeld_ods_sync_infected_file *infected_files;
} xeld_ods_sync_response;

typedef struct xeld_convert_ods_sync_result {
    int32_t status;
    xeld_ods_sync_request *request;
    xeld_ods_sync_response *response;
} xeld_convert_ods_sync_result;
static_assert(offsetof(xeld_convert_ods_sync_result, request) == 8, "request after the status");
static_assert(offsetof(xeld_convert_ods_sync_result, response) == 16, "response");
static_assert(sizeof(xeld_convert_ods_sync_result) == 24, "synchronous scan reply");

typedef struct xeld_event_ods_cmd {
    xeld_rtscan_filter *filter;
    char *text;
} xeld_event_ods_cmd;

typedef struct xeld_event_ods_cmd_result {
    xeld_rtscan_filter *filter;
} xeld_event_ods_cmd_result;

// Reply of the scan engine version query (0x47d00a), released with free.
typedef struct xeld_engine_version {
    char name[64];  // "SKARV"
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    int64_t time;  // modification time of the engine library file, seconds
} xeld_engine_version;
static_assert(offsetof(xeld_engine_version, major) == 64, "version words after the name");
static_assert(offsetof(xeld_engine_version, time) == 80, "64-bit time aligned");
static_assert(sizeof(xeld_engine_version) == 88, "engine version reply");

// One node of the pattern version reply (0x47d00b), a list freed by
// xeld_event_free_patterns_version.
typedef struct xeld_patterns_version {
    char name[64];
    int32_t major;  // version / 100000
    int32_t minor;  // version / 100 % 1000
    int32_t build;  // version % 100
    int64_t time;
    struct xeld_patterns_version *next;
} xeld_patterns_version;

typedef struct xeld_hc_cat_common {
    int32_t state;  // 1 selects agent event 9303, any other value 9302
    char *message;
} xeld_hc_cat_common;

typedef struct xeld_pelk_connection {
    int32_t state;  // 1 connected
    char *server;
    char *reason;
} xeld_pelk_connection;

typedef struct xeld_get_notifications {
    char *uuid;
    char *text;
} xeld_get_notifications;

// Payload of XELD_EVENT_AMSCAN_START to the on-demand scan module: zero-filled, released with free.
typedef struct xeld_amscan_start {
    KvAm_VmId vm_id;      // last byte always NUL
    uint32_t scan_type;   // 2 manual, 3 scheduled, 4 integrity baseline, 5 integrity changes
    uint32_t scan_kind;   // 2 anti-malware, 3 integrity monitoring
    uint8_t zero[8];
} xeld_amscan_start;
static_assert(offsetof(xeld_amscan_start, scan_type) == 48, "scan type after the VM id");
static_assert(offsetof(xeld_amscan_start, scan_kind) == 52, "scan kind");
static_assert(sizeof(xeld_amscan_start) == 64, "scan start record");

// Payload of the configuration queries to scan control (0x47d008, 0x47d00f, 0x0ffffc09).
typedef struct xeld_scan_query {
    KvAm_VmId vm_id;
    int32_t profile;  // XELD_SCAN_PROFILE_*
} xeld_scan_query;
static_assert(offsetof(xeld_scan_query, profile) == 48, "profile after the VM id");
static_assert(sizeof(xeld_scan_query) == 52, "query record");

// Payload of XELD_EVENT_AMSCAN_STOP: zero-filled, released with free.
typedef struct xeld_amscan_cancel {
    KvAm_VmId vm_id;      // last byte always NUL
    uint32_t scan_kind;   // always 2: the anti-malware scan
} xeld_amscan_cancel;
static_assert(offsetof(xeld_amscan_cancel, scan_kind) == 48, "kind after the VM id");
static_assert(sizeof(xeld_amscan_cancel) == 52, "scan cancel record");

// Payload of XELD_EVENT_RCSCAN_REQUEST: zero-filled, payload size 64, released with free. The
// request text stays the sender's and is valid only during the synchronous delivery.
typedef struct xeld_rcscan_request {
    KvAm_VmId vm_id;
    int32_t timeout_s;
    uint8_t zero[4];
    const char *request;   // UTF-8, NUL-terminated
} xeld_rcscan_request;
static_assert(offsetof(xeld_rcscan_request, timeout_s) == 48, "time-out after the VM id");
static_assert(offsetof(xeld_rcscan_request, request) == 56, "request text");
static_assert(sizeof(xeld_rcscan_request) == 64, "recommendation scan record");

// Reply of XELD_EVENT_SAPSCAN_GET_STATUS.
typedef struct xeld_sap_status {
    uint64_t session;
    uint64_t sessions_rejected;
    uint64_t sessions_total;
    uint64_t last_session_time;
    uint64_t scans_total;
    uint64_t last_scan_time;
} xeld_sap_status;
static_assert(sizeof(xeld_sap_status) == 48, "six words");

// Payload of XELD_EVENT_SAP_VM_CONFIG, sent before a VM's configuration. rule_exclusion is the
// configuration object's text, valid only during the synchronous delivery: the release (free)
// frees the record alone.
typedef struct xeld_sap_vm_config {
    uint8_t file_hash_flags;   // 0x80 calculation, 0x40 MD5, 0x20 SHA-1, 0x10 SHA-256; low bits 0
    uint32_t max_file_hash_file_size_mb;
    uint32_t rule_exclusion_enabled;
    const char *rule_exclusion;
} xeld_sap_vm_config;
static_assert(offsetof(xeld_sap_vm_config, max_file_hash_file_size_mb) == 4, "size after the flags");
static_assert(offsetof(xeld_sap_vm_config, rule_exclusion) == 16, "text pointer");
static_assert(sizeof(xeld_sap_vm_config) == 24, "SAP settings record");

// Releases a file access plug-in through its own release operation, or frees it when it has none.
XELD_API void xeld_event_free_ioplugin(SKIOPlugIn *plugin);

XELD_API xeld_scan_request *xeld_event_new_scan_request(void);
XELD_API void xeld_event_free_scan_request(void *request);

XELD_API xeld_scan_result *xeld_event_new_scan_result(void);
// Removes and frees the first detection; returns result.
XELD_API xeld_scan_result *xeld_event_free_top_virus_info(xeld_scan_result *result);
// Frees every detection; the result stays. Returns result.
XELD_API xeld_scan_result *xeld_event_free_virus_info(xeld_scan_result *result);
XELD_API void xeld_event_free_scan_result(void *result);
// A deep copy without the configuration reference; NULL when memory runs out. A copy that runs
// out of memory part-way keeps what it made: lists end early, a text that failed is NULL.
XELD_API xeld_scan_result *xeld_event_duplicate_scan_result(const xeld_scan_result *result);

XELD_API void xeld_event_free_rtscan_filter(void *filter);
XELD_API xeld_rtscan_filter *xeld_event_copy_rtscan_filter(const xeld_rtscan_filter *filter);
XELD_API void xeld_event_free_rtscan_filters(xeld_rtscan_filter **filters, int32_t count);
XELD_API xeld_rtscan_filter **xeld_event_copy_rtscan_filters(xeld_rtscan_filter *const *filters,
                                                             int32_t count);
XELD_API void xeld_event_free_rtscan_config(void *config);

XELD_API xeld_ods_sync_request *xeld_event_new_ods_sync_request(void);
XELD_API void xeld_event_free_ods_sync_request(void *request);
XELD_API xeld_ods_sync_infected_file *xeld_event_new_ods_sync_infected_file(void);
// Frees the list from file on.
XELD_API void xeld_event_free_ods_sync_infected_files(xeld_ods_sync_infected_file *file);
XELD_API xeld_ods_sync_response *xeld_event_new_ods_sync_response(void);
XELD_API void xeld_event_free_ods_sync_response(void *response);
XELD_API xeld_convert_ods_sync_result *xeld_event_new_convert_ods_sync_result(void);
XELD_API void xeld_event_free_convert_ods_sync_result(void *result);

XELD_API void xeld_event_free_ods_cmd(void *cmd);
XELD_API void xeld_event_free_ods_cmd_result(void *result);
// Frees the whole list; returns the pointer it was given.
XELD_API xeld_patterns_version *xeld_event_free_patterns_version(xeld_patterns_version *first);
XELD_API void xeld_event_free_hc_cat_common(void *record);
XELD_API void xeld_event_free_pelk_connection(void *record);
XELD_API void xeld_event_free_get_notifications(void *record);

XELD_EXTERN_C_END
