// The scan control module's frame: its entries, the module-wide values that scans read, and the
// seams that tests use to shorten waits. Words written at run time and read by other threads
// without a lock are atomics; the option values (scanctrl_options.h) are written only by init.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "scanctrl_objects.h"
#include "xeld_event.h"
#include "xeld_export.h"
#include "xeld_lrucache.h"

// ---- Module-wide values (process-wide; back at their defaults each time the library is loaded).

extern std::atomic<int32_t> final_xdr_wave_fields_enabled;               // set by each VM configuration
extern std::atomic<uint32_t> final_process_chain_info_size_threshold_kb;  // KiB; 128
extern std::atomic<int32_t> sctrl_sap_enable;
extern std::atomic<int32_t> sctrl_is_going_to_stop;  // 1 from notify_stop or stop on
extern XELDTopNScannedFilesCache topNScannedFiles;   // 1000 entries, by count

#define SCTRL_TOPN_CAPACITY 1000
#define SCTRL_TOPN_ITEMS 10  // items of the statistics file and the metrics

XELD_EXTERN_C_BEGIN

// The module context of the loaded library (init's result, NULL after destroy).
XELD_API extern sctrl_manager *sctrl_M;

// Seams: the scheduler's interval (600 s) and the pass of stop's drain (1000 ms), and a hook
// that each event of the "any other id" row calls while its object is pinned.
XELD_API extern uint32_t sctrl_schedule_interval_s;
XELD_API extern uint32_t sctrl_stop_pass_ms;
XELD_API extern void (*sctrl_pinned_event_hook)(const xeld_event *event);

// ---- Entries of the operations record.

void *scanctrl_xeld_module_init(const char *args);
void scanctrl_xeld_module_destroy(void *context);
int scanctrl_xeld_module_start(void *context);
int scanctrl_xeld_module_stop(void *context);
int scanctrl_xeld_module_notify_stop(void *context);
XELD_MODULE_ID scanctrl_xeld_module_interested_event(void);
XELD_MODULE_ID scanctrl_xeld_module_id(void);
int scanctrl_xeld_module_receive_event(void *context, xeld_event *event, void **result, uint64_t *result_size);

// Parses the argument string into the option values (scanctrl_options.h) and logs them.
void scanctrl_parse_args(const char *args);

// The module-loaded notice to the dispatcher: 0, the send's result, or -1.
int scanctrl_loaded(void);

// An exported report line: logs "[Scan Report][VIRUS|ERROR|UNKNOWN] text"; returns type.
XELD_API uint8_t sctrl_scan_report(uint8_t type, const char *text);

XELD_EXTERN_C_END
