// Process-wide data of the daemon that modules read: settings that libxeldcommon holds and the
// daemon program fills from its options and ini line, and the data the xeld program itself exports
// (defined only inside the program, which is linked so that the modules it loads resolve them).
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Held by libxeldcommon.
XELD_API extern int64_t xeld_mem_limit;         // memory limit in bytes; 536870912
XELD_API extern int32_t xeld_running_on_kvva;   // 1: the daemon runs on the virtual appliance
XELD_API extern int32_t xeld_fips_mode_on;      // 1 once FIPS mode is switched on
XELD_API extern uint64_t xeld_started_time_us;  // real-time clock at the daemon's start

// Exported by the xeld program.
XELD_API extern int32_t xeld_rtscan_hook_fd;    // kernel hook descriptors that outside modules
XELD_API extern int32_t xeld_bm_hook_fd;        // open, -1 when closed; the worker closes them
XELD_API extern int32_t xeld_fanotify_hook_fd;  // when it crashes
XELD_API extern int32_t xeld_is_daemon;         // 1 once the process has daemonised
XELD_API extern uint8_t xeld_rthook_support;    // 1 with -R
XELD_API extern int32_t xeld_running_platform;  // -P, handed to the feature manager; 0
XELD_API extern char *xeld_ini_file;            // the ini file's path (-f); malloc'ed

XELD_EXTERN_C_END
