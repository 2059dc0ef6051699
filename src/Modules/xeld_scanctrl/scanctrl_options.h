// The scan control module's options: process-wide values set once from the argument string by
// init and only read afterwards (the content inspection reads them by name, so they are exported).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

XELD_API extern int32_t sctrl_extract_file_count;   // -1: the scan configuration's value
XELD_API extern int32_t sctrl_extract_file_ratio;   // -1: the scan configuration's value
XELD_API extern int32_t sctrl_extract_file_size;    // -1: the scan configuration's value
XELD_API extern int32_t sctrl_active_content_quick;
XELD_API extern int32_t sctrl_debug_dorq;            // non-zero: init dumps the data-type table
XELD_API extern int32_t sctrl_virus_info_count;      // most detection nodes of one result
XELD_API extern int32_t sctrl_object_info_count;     // most archive-member nodes of one result
XELD_API extern int32_t sctrl_error_info_count;      // most error nodes of one result
XELD_API extern int32_t sctrl_debug_read_unit;       // largest read of the content inspection
XELD_API extern int32_t sctrl_orve_paging_enable;
XELD_API extern int32_t sctrl_skarvx_enable;         // -1: the global configuration's value
XELD_API extern int32_t sctrl_skarvx_telemetry_enable;
XELD_API extern int32_t sctrl_skarvx_telemetry_thread_count;
XELD_API extern int32_t sctrl_skarvx_telemetry_stop_timeout;
XELD_API extern int32_t sctrl_filetype_cache_enable;  // file types from the metadata utility
XELD_API extern int32_t sctrl_pelk_try_update;
XELD_API extern int32_t sctrl_pelk_ipresolve_mode;
XELD_API extern int32_t sctrl_deep_scan_enable;
XELD_API extern int32_t sctrl_hypersensitive_mode_enabled;  // -1: the global configuration's
XELD_API extern int32_t sctrl_suspicious_trigger_type;
XELD_API extern int32_t sctrl_xdr_wave_fields_enabled;      // -1: the VM configuration's
XELD_API extern int32_t sctrl_process_chain_info_size_threshold_kb;  // 0: the VM configuration's

// The three options without an exported name; visible only inside the module.
extern int32_t scanctrl_opt_max_objs;
extern int32_t scanctrl_opt_mmap_threshold;
extern int32_t scanctrl_opt_audit_performance;

// One key of the argument string. A value outside [lowest, highest] becomes fallback when
// lowest <= highest; other keys take any number. After parsing, init logs "log_name=value" for
// each key with a log_name, in table order, the value unsigned where log_unsigned is set.
typedef struct scanctrl_option {
    const char *key;
    int32_t *value;
    int32_t lowest;
    int32_t highest;
    int32_t fallback;
    const char *log_name;  // NULL: not logged
    int32_t log_unsigned;
} scanctrl_option;

extern const scanctrl_option scanctrl_options[];
extern const size_t scanctrl_option_count;

XELD_EXTERN_C_END
