// Configuration records that the agent bridge fills and every module reads: one scan
// configuration, the per-VM configuration that owns its scan configurations, and the global
// configuration with its two proxy records. Texts are heap copies owned by their record, except
// the four engine paths of a scan configuration, which point at shared constants.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "xeld_export.h"
#include "xeld_types.h"

XELD_EXTERN_C_BEGIN

// Engine switches of xeld_am_config.flags, one bit each.
#define SFLAG_ACTIVE_SCAN 0x00001u
#define SFLAG_BACKUP_ENCODE 0x00002u
#define SFLAG_CLEAN_BACKUP 0x00004u
#define SFLAG_CLEAN_ZIP 0x00008u
#define SFLAG_DECODE 0x00010u
#define SFLAG_ENCRYPT_TEMP_FILE 0x00020u
#define SFLAG_EXPAND_LITE 0x00040u
#define SFLAG_EXTRACT_AMG 0x00080u
#define SFLAG_EXTRACT_ARCHIVE 0x00100u
#define SFLAG_KEEP_DECOMPRESS_FILE 0x00200u
#define SFLAG_LOG 0x00400u
#define SFLAG_PROCESS_ALL_FILE 0x00800u
#define SFLAG_PROCESS_ALL_FILE_IN_ARC 0x01000u
#define SFLAG_PROCESS_ALL_SUB_DIR 0x02000u
#define SFLAG_RED_ALERT 0x04000u
#define SFLAG_SCAN_BP 0x08000u
#define SFLAG_SCAN_MEMORY 0x10000u
#define SFLAG_SMART_DECOMPRESS 0x20000u
#define SFLAG_DRAVIK 0x40000u
#define XELD_AM_CONFIG_DEFAULT_FLAGS 0x6215Bu

#define XELD_MALWARE_TYPE_COUNT 17  // rows of the malware type table; index of the by-type actions
#define XELD_ORVE_LEVEL_COUNT 4     // advanced-threat levels 1 to 4

// hash_flags of a scan configuration.
#define XELD_HASH_FLAG_ENABLED 0x80u
#define XELD_HASH_FLAG_MD5 0x40u
#define XELD_HASH_FLAG_SHA1 0x20u
#define XELD_HASH_FLAG_SHA256 0x10u

// The shared engine paths. A new scan configuration and a copy point at these very constants,
// so equal configurations have equal path pointers.
XELD_API extern const char xeld_am_path_hospital[];  // "./skarv/hospital"
XELD_API extern const char xeld_am_path_tmp[];       // "./skarv/tmp"
XELD_API extern const char xeld_am_path_extract[];   // "./skarv/extract"
XELD_API extern const char xeld_am_path_log[];       // "./skarv/log"

// Behaviour-monitoring part of a scan configuration; read by outside modules only.
typedef struct xeld_bm_config {
    int32_t enabled;
    int32_t report_enabled;
    int32_t action;
    int32_t action_set;  // 1 when action is not XELD_ACTION_NONE
    int32_t path_exclusion_enabled;
    char *path_exclusion;
    int32_t detection_level;
    int32_t prevention_level;
    char *rule_exclusion;  // a copy of orve_rule_exclusion owned separately
    int32_t ransomware_detection;
    int32_t nimsa_report_bitmaps;
} xeld_bm_config;

// One scan configuration.
typedef struct xeld_am_config {
    int32_t config_id;
    int8_t list_allow_blank_item;
    char *extlist_ArchProcessExclude;
    char *extlist_ArchProcessBlock;
    char *extlist_ArchProcess;
    char *extlist_ProcessExclude;
    char *extlist_ProcessBlock;
    char *extlist_Process;
    char *scan_dir_list;
    char *exception_file_list;
    char *exception_dir_list;
    char *exception_proc_list;
    int32_t exception_proc_wildcard_enabled;
    uint32_t flags;  // SFLAG_* bits; first field of the block compared as one
    int32_t scanlayer_decompress;
    int32_t scanlayer_msg;
    int32_t scanlayer_ole;
    int32_t scanlayer_rtf;
    int32_t extract_file_count;
    int32_t extract_file_ratio;
    int32_t extract_file_size;
    int32_t cfg_spyware;
    int32_t cfg_greyarea;
    int32_t cfg_product_id;
    int32_t cfg_PETrapSensitivity;
    int8_t cfg_ScriptPatternOption;
    int8_t cfg_MailTrap;
    int8_t cfg_aggressive;
    uint8_t cfg_strip_macro;
    const char *path_hospital;  // not owned
    const char *path_tmp;       // not owned
    const char *path_extract;   // not owned
    const char *path_log;       // not owned
    uint16_t heuristic_level;
    uint32_t memory_decompress_size;
    int32_t verbose_level;
    int16_t active_action_enable;
    int16_t action_1st;
    int16_t action_2nd;
    int16_t action_other;
    int16_t action_generic;
    uint8_t first_action_by_type[XELD_MALWARE_TYPE_COUNT];
    uint8_t second_action_by_type[XELD_MALWARE_TYPE_COUNT];
    int8_t cfg_scanole;
    int8_t cfg_scanole_exploit;
    int8_t cfg_scan_network_dir;
    int8_t cpu_limit;
    int32_t cpu_usage_level;
    uint32_t extlist_flags;
    int32_t scan_mode;  // last field of the block compared as one
    char *extra_text_1;
    char *extra_text_2;
    char *extra_text_3;
    char *mime_typelist_ProcessExclude;
    char *mime_typelist_ProcessBlock;
    char *mime_typelist_Process;
    int32_t cfg_orve_aggressive_level;
    uint8_t action_orve_level[XELD_ORVE_LEVEL_COUNT];
    uint8_t action2_orve_level[XELD_ORVE_LEVEL_COUNT];
    uint8_t overwrite_vkf_act;
    uint8_t overwrite_udf_act;
    int32_t cfg_orve_detection_level;
    int32_t cfg_orve_prevention_level;
    int32_t orve_rule_exclusion_enabled;
    char *orve_rule_exclusion;
    int32_t soDetectionEnabled;
    int32_t soSubmissionEnabled;
    uint8_t hash_flags;  // XELD_HASH_FLAG_* bits
    uint32_t maxHashFileSizeMB;
    xeld_bm_config bmConfig;
} xeld_am_config;

// Sensor settings of a VM; every flag is 0 or 1.
typedef struct xeld_sensor_config {
    int32_t sensorIndicatorEnabled;
    int32_t sensorActivityEnabled;
    int32_t calculateAllFileHashesEnabled;
    int32_t activityDataFormat;
    int32_t activityDebugMode;
    int32_t reserved;
    char *filteringRulesOverride;
    int32_t q5BrimoEnabled;
    int32_t r2qaIocEnabled;
    int32_t fileChmodEventEnabled;
    int32_t fileDeleteEventEnabled;
    int32_t fileTypesAllSupported;
} xeld_sensor_config;

#define XELD_VM_CONFIG_NO_INDEX (-1)  // an index byte that names no scan configuration
#define XELD_HOURS_PER_WEEK 168

// The configuration of one VM.
typedef struct xeld_vm_config {
    KvAm_VmId uuid;
    int32_t conf_from_agent;  // 1: just pushed by the agent; 0: a stored configuration replayed
    int32_t n_am_config;
    xeld_am_config **am_config;  // n_am_config entries, owned; an entry may be NULL
    int8_t schedule_scan_index;
    int8_t manual_scan_index;
    int8_t realtime_scan_index[XELD_HOURS_PER_WEEK];  // weekday * 24 + local hour, Sunday = 0
    xeld_sensor_config sensor;
    char *kernel_exclude_folder;
    char *kernel_exclude_file;
    char *kernel_exclude_process;  // entries separated by '|'
    char *kernel_exclude_folder_all;
    char *kernel_exclude_file_all;
    char *kernel_exclude_process_all;  // entries separated by '|'
    int32_t xdrWaveFieldsEnabled;
    uint32_t processChainInfoSizeThresholdKB;
} xeld_vm_config;

// A proxy of the global configuration, embedded; its texts belong to the global record.
typedef struct xeld_proxy_config {
    int32_t enable;
    int32_t type;
    int32_t port;
    int32_t auth;
    char *address;
    char *user;
    char *password;  // secret
} xeld_proxy_config;

// Active-feature bits of xeld_global_config.feature_mask.
#define XELD_FEATURE_AC 0x8000u
#define XELD_FEATURE_AM 0x4000u
#define XELD_FEATURE_DPI 0x2000u
#define XELD_FEATURE_FW 0x1000u
#define XELD_FEATURE_ICAP 0x0800u
#define XELD_FEATURE_IM 0x0400u
#define XELD_FEATURE_LI 0x0200u
#define XELD_FEATURE_RELAY 0x0100u
#define XELD_FEATURE_SAP 0x0080u
#define XELD_FEATURE_FOM 0x0040u
#define XELD_FEATURE_SENSOR 0x0020u

// The feature names of the agent's feature list with their bits, from "AC" down to "SENSOR".
typedef struct xeld_feature_bit {
    const char *name;
    uint16_t bit;
} xeld_feature_bit;
#define XELD_FEATURE_COUNT 11
XELD_API extern const xeld_feature_bit xeld_feature_bits[XELD_FEATURE_COUNT];

// What a log line or dump prints in place of a password or key.
#define XELD_SECRET_MASK "********"

// The agent-wide configuration. It is handed as a whole to the outside cloud file-reputation
// library, so its fields, their order and their widths are fixed.
typedef struct xeld_global_config {
    int32_t pelk_enable;
    int32_t n_pelk_server;
    char **pelk_servers;  // n_pelk_server texts and a NULL end
    int32_t global_server_enable;
    int32_t verify_peer_disabled;
    char *pelk_global_server;
    int32_t proxy_enable;
    char *proxy_addr;
    int32_t proxy_port;
    int32_t proxy_auth_enable;
    char *proxy_auth_user;
    char *proxy_auth_pass;  // secret
    char *kvn_guid;
    char *agent_guid;
    int32_t max_quarantined_space_mb;
    int32_t max_guest_quarantined_space_mb;
    int32_t max_quarantined_file_size_b;
    int32_t max_file_scan_size_mb;
    int32_t max_concurrent_scans;
    int32_t conf_from_agent;
    int32_t host_id;
    char *host_guid;
    char *host_name;
    int32_t tenant_id;
    char *tenant_guid;
    char *tenant_name;
    char *company_id;
    uint8_t sap_feature_on;
    int32_t skarvx_scan_enabled;
    int32_t skarvx_assessment_mode;
    int32_t skarvx_white_parent_process;
    int32_t skarvx_fetch_pattern_new_auid;
    char *wenlo_server;
    xeld_proxy_config wenlo_proxy;
    // XELD_FEATURE_* bits. Where the bits are read as the top of a 64-bit word, that reading holds
    // only on big-endian machines; here the mask is its own 16-bit field, tested bit by bit.
    uint16_t feature_mask;
    char *database_key;  // secret
    char *agent_version;
    int32_t write_deferred_scan;
    uint8_t im_realtime;
    uint8_t container_file_on_access_scan;
    int32_t thread_pool_mode;
    int32_t driver_fallback;
    uint8_t multi_thread_scan;
    int32_t multi_thread_scan_count;
    int32_t agent_hardening;
    char *agent_harden_password;  // secret
    int32_t pattern_ring_paused;
    int32_t event_source_mode;
    char *qel_host_guid;
    char *qel_tenant_guid;
    char *qel_inv_url;
    char *qel_hardcode_device_key;  // secret
    char *qel_device_key;           // secret
    char *qel_backend_url;
    char *qel_device_id;
    char *qel_server_key;  // secret
    uint8_t qel_is_spc;
    char *fast_track_status;
    int64_t fast_track_duration;         // seconds
    int64_t fast_track_upload_interval;  // seconds
    int64_t fast_track_start_time;
    char *rts_skip_fs_types;
    xeld_proxy_config kvn_proxy;
    char *cpu_usage;  // the CPU label: "EL", "L" or another
    int32_t cpu_usage_level;
    int32_t wildcard_exclusion_enabled;
    char *sys_root_ca;
    int32_t auto_purge_quarantine;
    int32_t hypersensitive_mode;
    int32_t suspicious_trigger_type;
    char *filter_driver_ver;
    char *vfs_filter_driver_ver;
} xeld_global_config;

// Release functions have the shape of an event release callback and ignore NULL.

XELD_API xeld_am_config *xeld_event_new_am_config(void);
XELD_API void xeld_event_free_am_config(void *config);
// A deep copy; NULL for NULL or when memory runs out (then nothing is left allocated).
XELD_API xeld_am_config *xeld_am_config_copy(const xeld_am_config *config);
// 1 when the two configurations can share one engine instance, else 0.
XELD_API int xeld_am_config_t_equal(const xeld_am_config *a, const xeld_am_config *b);
// True when both texts are NULL, or both are set and equal byte for byte.
XELD_API bool equal_values(const char *a, const char *b);
// One debug line a field while the debug bit of xeld_log_mask is set; 0.
XELD_API int dump_am_config(const xeld_am_config *config);

XELD_API xeld_vm_config *xeld_event_new_vm_config(const char *vm_id, int32_t count);
XELD_API void xeld_event_free_vm_config(void *config);
// Frees filteringRulesOverride and clears it; the embedded record stays. Returns sensor.
XELD_API xeld_sensor_config *xeld_event_free_sensor_config(xeld_sensor_config *sensor);

XELD_API xeld_global_config *xeld_event_new_global_config(int32_t count);
XELD_API void xeld_event_free_global_config(void *config);
// Frees the texts of an embedded proxy record, not the record.
XELD_API void xeld_event_free_proxy_config(xeld_proxy_config *proxy);

XELD_EXTERN_C_END
