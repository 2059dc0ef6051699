// The scan control module's option values with their defaults, and the table of argument keys
// that sets them. Defaults hold from the library's load until init parses its arguments.
#include "scanctrl_options.h"

#include <limits.h>

// Pairs each option variable with a table row that points at it, so parsing and logging can work
// from the rows alone. A variable whose key is absent from the argument string keeps the default
// given here. A new option needs its variable, a declaration in the header and a row in the table.
int32_t scanctrl_opt_max_objs = 8;
int32_t scanctrl_opt_mmap_threshold = 4096;
int32_t scanctrl_opt_audit_performance = 0;

// Here -1 means unset, which leaves 0 free to be given as a value of its own.
int32_t sctrl_extract_file_count = -1;
int32_t sctrl_extract_file_ratio = -1;
int32_t sctrl_extract_file_size = -1;
int32_t sctrl_active_content_quick = 0;
int32_t sctrl_debug_dorq = 0;
// INT32_MAX, 2147483647, amounts to no practical limit unless an argument lowers it.
int32_t sctrl_virus_info_count = INT32_MAX;
int32_t sctrl_object_info_count = INT32_MAX;
int32_t sctrl_error_info_count = INT32_MAX;
int32_t sctrl_debug_read_unit = INT32_MAX;
int32_t sctrl_orve_paging_enable = 1;
int32_t sctrl_skarvx_enable = -1;
int32_t sctrl_skarvx_telemetry_enable = 1;
int32_t sctrl_skarvx_telemetry_thread_count = 3;
int32_t sctrl_skarvx_telemetry_stop_timeout = 3;
int32_t sctrl_filetype_cache_enable = 0;
int32_t sctrl_pelk_try_update = 1;
int32_t sctrl_pelk_ipresolve_mode = 0;
int32_t sctrl_deep_scan_enable = 1;
int32_t sctrl_hypersensitive_mode_enabled = -1;
int32_t sctrl_suspicious_trigger_type = 0;
int32_t sctrl_xdr_wave_fields_enabled = -1;
// Unlike the options that use -1, this one is unset at 0.
int32_t sctrl_process_chain_info_size_threshold_kb = 0;

// lowest, highest, fallback of a key that takes any number (lowest above highest)
#define ANY_NUMBER 1, 0, 0

// ANY_NUMBER fills three fields at once with 1, 0 and 0; lowest above highest switches the range
// check off. For max_objs the range is 1 to 8, so 0 or 12 becomes 8, and the upper bound equals
// SCTRL_MAX_OBJS, the length of the manager's slot array. The log name may differ from the key:
// debug_dorq is logged as sctrl_debug_dorq. Row order matters because it is the order of the log
// lines.
const scanctrl_option scanctrl_options[] = {
    {"max_objs", &scanctrl_opt_max_objs, 1, 8, 8, nullptr, 0},
    {"mmap_threshold", &scanctrl_opt_mmap_threshold, ANY_NUMBER, "mmap_threshold", 0},
    {"audit_performance", &scanctrl_opt_audit_performance, ANY_NUMBER, "audit_performance", 0},
    {"extract_file_count", &sctrl_extract_file_count, ANY_NUMBER, "extract_file_count", 0},
    {"extract_file_ratio", &sctrl_extract_file_ratio, ANY_NUMBER, "extract_file_radio", 0},
    {"extract_file_size", &sctrl_extract_file_size, ANY_NUMBER, "extract_file_size", 0},
    {"active_content_quick", &sctrl_active_content_quick, ANY_NUMBER, "active_content_quick", 0},
    {"debug_dorq", &sctrl_debug_dorq, ANY_NUMBER, "sctrl_debug_dorq", 0},
    {"virus_info_count", &sctrl_virus_info_count, ANY_NUMBER, "virus_info_count", 0},
    {"object_info_count", &sctrl_object_info_count, ANY_NUMBER, "object_info_count", 0},
    {"error_info_count", &sctrl_error_info_count, ANY_NUMBER, "error_info_count", 0},
    {"debug_read_unit", &sctrl_debug_read_unit, ANY_NUMBER, "debug_read_unit", 0},
    {"orve_paging_enable", &sctrl_orve_paging_enable, ANY_NUMBER, "orve_paging_enable", 0},
    {"skarvx_enable", &sctrl_skarvx_enable, ANY_NUMBER, "skarvx_enable", 0},
    {"skarvx_telemetry_enable", &sctrl_skarvx_telemetry_enable, ANY_NUMBER,
     "skarvx_telemetry_enable", 0},
    {"skarvx_telemetry_thread_count", &sctrl_skarvx_telemetry_thread_count, ANY_NUMBER,
     "skarvx_telemetry_thread_count", 0},
    {"skarvx_telemetry_stop_timeout", &sctrl_skarvx_telemetry_stop_timeout, ANY_NUMBER,
     "skarvx_telemetry_stop_timeout", 0},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable, ANY_NUMBER, "filetype_cache_enable", 0},
    {"pelk_try_update", &sctrl_pelk_try_update, ANY_NUMBER, "pelk_try_update", 0},
    {"pelk_ipresolve_mode", &sctrl_pelk_ipresolve_mode, 0, 2, 0, "pelk_ipresolve_mode", 0},
    {"deep_scan_enable", &sctrl_deep_scan_enable, ANY_NUMBER, "deep_scan_enable", 0},
    {"hypersensitive_mode_enabled", &sctrl_hypersensitive_mode_enabled, ANY_NUMBER,
     "hypersensitive_mode_enabled", 0},
    {"suspicious_trigger_type", &sctrl_suspicious_trigger_type, ANY_NUMBER,
     "suspicious_trigger_type", 1},
    {"xdr_wave_fields_enabled", &sctrl_xdr_wave_fields_enabled, ANY_NUMBER,
     "xdr_wave_fields_enabled_level", 0},
    {"process_chain_info_size_threshold_kb", &sctrl_process_chain_info_size_threshold_kb, ANY_NUMBER,
     "process_chain_info_size_threshold_kb", 1},
};

// Computed here because the header declares the array without a length, so other sources cannot
// apply sizeof to it. Rows added to or removed from the table are counted automatically.
const size_t scanctrl_option_count = sizeof scanctrl_options / sizeof scanctrl_options[0];
