// Event ids that modules exchange, by owner module: one definition for every sender and receiver.
// An id is its owner's module id plus a small number; ids from 0x0ffffc03 up are common events.
#pragma once

// Daemon core (0x100400): sent asynchronously, taken from the main event queue by the worker's
// main loop.
#define XELD_EVENT_MAIN_EXIT 0x100401u                     // no payload: the worker stops in order
#define XELD_EVENT_MAIN_RELOAD_MODULE 0x100402u            // payload: the u32 id of the module to reload
#define XELD_EVENT_MAIN_THREAD_POOL_MODE_CHANGE 0x100403u  // no payload: restart reason 3, then stop

// Event dispatcher (0x119000, outside). The first five are its own requests (xeld_dispatch.h);
// every other id sent to it reaches each module registered for that id.
#define XELD_EVENT_DISPATCHER_REGISTER 0x119001u          // one row: xeld_dispatch_register_payload
#define XELD_EVENT_DISPATCHER_UNREGISTER 0x119002u        // every row of a module
#define XELD_EVENT_DISPATCHER_DUMP 0x119003u              // lists the tables; no payload
#define XELD_EVENT_DISPATCHER_REGISTER_LIST 0x119017u     // xeld_dispatch_list_payload
#define XELD_EVENT_DISPATCHER_UNREGISTER_LIST 0x119018u   // xeld_dispatch_list_payload
#define XELD_EVENT_DISPATCHER_SCAN_FILE 0x119005u         // xeld_scan_request; type-1 dispatch result
#define XELD_EVENT_DISPATCHER_QUERY_VM 0x119009u          // VM id text; type-5 dispatch result
#define XELD_EVENT_DISPATCHER_DELETE_VM 0x11900au         // VM id text, from the daemon core
#define XELD_EVENT_DISPATCHER_VMOTION_SAVE 0x11900bu      // VM id text, from the daemon core
#define XELD_EVENT_DISPATCHER_MODULE_LOADED 0x11900cu     // no payload; the bridge replays configuration
#define XELD_EVENT_DISPATCHER_GLOBAL_CONFIG 0x11900du     // xeld_global_config
#define XELD_EVENT_DISPATCHER_VM_CONFIG 0x11900eu         // xeld_vm_config
#define XELD_EVENT_DISPATCHER_PATTERN_UPDATE 0x11900fu
#define XELD_EVENT_DISPATCHER_GET_METRICS 0x119010u       // no payload; type-6 dispatch result
#define XELD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK 0x119011u  // no payload; the reply is not read
#define XELD_EVENT_DISPATCHER_DISABLE_HOOK 0x119013u      // from the module manager before the stop
#define XELD_EVENT_DISPATCHER_STATE_READY 0x119016u       // from the daemon once configuration is in place
#define XELD_EVENT_DISPATCHER_SET_EXCLUSION_PATH 0x11901au  // xeld_exclusion_path_report (xeld_exception.h)
#define XELD_EVENT_DISPATCHER_SCAN_FILE_B 0x119080u       // as XELD_EVENT_DISPATCHER_SCAN_FILE
#define XELD_EVENT_DISPATCHER_SCAN_FILE_C 0x119083u       // as XELD_EVENT_DISPATCHER_SCAN_FILE

// Agent command and event bridge (0x132000): notices of other modules that the bridge turns into
// agent events, the reload-all request and the command-thread check.
#define XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED 0x132001u
#define XELD_EVENT_CMD_HANDLER_SCAN_VM_PAUSED 0x132002u
#define XELD_EVENT_CMD_HANDLER_SCAN_VM_RESUMED 0x132003u
#define XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED 0x132004u
#define XELD_EVENT_CMD_HANDLER_SCAN_VM_STALLED 0x132005u
#define XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT 0x132006u    // xeld_scan_result, flags 6
#define XELD_EVENT_CMD_HANDLER_SCAN_DIR_DEPTH_EXCEEDED 0x132009u
#define XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL 0x13200au   // xeld_qtn_full_t, released with free
#define XELD_EVENT_CMD_HANDLER_HC_CAT_COMMON 0x13200bu
#define XELD_EVENT_CMD_HANDLER_PELK_CONNECTION 0x13200cu
#define XELD_EVENT_CMD_HANDLER_GET_NOTIFICATIONS 0x13200du
#define XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG 0x13200eu // no payload; synchronous
#define XELD_EVENT_CMD_HANDLER_AC_NOTIFICATIONS 0x13200fu
#define XELD_EVENT_CMD_HANDLER_AC_INV_REPORT 0x132010u
#define XELD_EVENT_CMD_HANDLER_RTIM_REPORT 0x132011u
#define XELD_EVENT_CMD_HANDLER_BM_REPORT 0x132012u
// Result: an attached buffer of at least 4 bytes, which receives a u32: 1 asks for a restart.
#define XELD_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS 0x132013u
#define XELD_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED 0x132014u
#define XELD_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE 0x132015u
#define XELD_EVENT_CMD_HANDLER_IM_EVENT_FQ 0x132016u
#define XELD_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED 0x132017u
#define XELD_EVENT_CMD_HANDLER_SUSPICIOUS 0x132018u        // xeld_feedback_metadata
#define XELD_EVENT_CMD_HANDLER_ADC_REPORT 0x132019u

// On-demand scan (0x232000, outside).
#define XELD_EVENT_AMSCAN_START 0x232001u   // xeld_amscan_start (xeld_scan.h); reply: i32 status
#define XELD_EVENT_AMSCAN_STOP 0x232002u    // xeld_amscan_cancel (xeld_scan.h); reply: i32 status
#define XELD_EVENT_AMSCAN_NUM_WORKERS 0x232005u   // u32 number of concurrent scans

// Synchronous on-demand scan (0x500400, outside).
// xeld_ods_sync_request (xeld_scan.h), released with xeld_event_free_ods_sync_request; result: an
// xeld_convert_ods_sync_result, its size set.
#define XELD_EVENT_AMSCAN_MS_SYNC 0x500401u

// Process exclusion (0x24b000).
#define XELD_EVENT_EXCEPTION_WILDCARD_MATCH 0x24b001u        // xeld_exception_match_request; reply one byte
#define XELD_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE 0x24b002u  // no payload: the verdict caches are emptied

// Real-time scan (0x319000, outside).
#define XELD_EVENT_RTSCAN_PURGE_ALL_CACHE 0x319003u   // no payload; synchronous, the reply is not read
#define XELD_EVENT_RTSCAN_SKIP_ODS_FILE_SYSTEM 0x319005u   // the on-demand skip list text, or no payload

// Self-protection and process statistics (0x332000, outside).
#define XELD_EVENT_SELF_PROTECTION_GET_TOPN_BUSY_PROCESS 0x33200au   // output path text
#define XELD_EVENT_SELF_PROTECTION_GET_TOPN_DIR_PATH 0x33200bu       // output path text
#define XELD_EVENT_SELF_PROTECTION_SET_ENABLE 0x33200fu              // u32 flag

// Metadata inventory (0x419000), sent synchronously by the metadata client (MetaInvUtil.h).
#define XELD_EVENT_METAINV_QUERY 0x419001u             // MetaUtilQueryData_t: rc, records, user context
#define XELD_EVENT_METAINV_QUERY_CREDENTIAL 0x419002u  // MetaUtilQueryCredentialOption_t: names filled

// Scan control (0x47d000). Replies: an i32 status at the start of the result.
#define XELD_EVENT_SCANENGINE_RESTART 0x47d005u   // no payload: new engines (or the loaded notice again)
// The scan family (xeld_scan_request, xeld_scan.h): reply the scan status; the answer by id.
#define XELD_EVENT_SCANENGINE_SCAN_SYNC 0x47d00cu        // pre-attached type-1 dispatch result filled
#define XELD_EVENT_SCANENGINE_SCAN_SYNC_B 0x47d00du      // as XELD_EVENT_SCANENGINE_SCAN_SYNC
#define XELD_EVENT_SCANENGINE_SCAN_GET_RESULT 0x47d010u  // result: the xeld_scan_result, its send flag set
#define XELD_EVENT_SCANENGINE_QUERY_VM_CONFIG 0x47d008u   // xeld_scan_query; reply: i32 config id, -2 none
#define XELD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE 0x47d009u   // the entry's name text, from the daemon core
#define XELD_EVENT_SCANENGINE_GET_ENGINE_VER 0x47d00au     // no payload; result: xeld_engine_version
#define XELD_EVENT_SCANENGINE_GET_PATTERNS_VER 0x47d00bu   // no payload; result: xeld_patterns_version list
#define XELD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES 0x47d00eu   // output path text
#define XELD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG 0x47d00fu  // xeld_scan_query; result: xeld_am_config copy
#define XELD_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE 0x47d011u    // "../guests/<VM id>/quarantined/<name>"
#define XELD_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC 0x47d012u      // no payload: the usage is counted again
#define XELD_EVENT_SCANENGINE_SUSPICIOUS_EVENT 0x47d013u   // xeld_scan_result
#define XELD_EVENT_SCANENGINE_CLONE_SKC 0x47d014u   // VM id text; result: the sender's handle slot

// Application control (0x525800, outside). Its records pass through the bridge as opaque bytes.
#define XELD_EVENT_AC_BUILD_INVENTORY 0x525801u      // the 1540-byte inventory request
#define XELD_EVENT_AC_SET_RULESETS 0x525802u
#define XELD_EVENT_AC_SET_CONFIG 0x525803u
#define XELD_EVENT_AC_GET_STATUS 0x525804u           // reply: a record, its length the u32 at byte 56
#define XELD_EVENT_AC_GET_INVENTORY 0x525805u        // reply: a NUL-terminated text
#define XELD_EVENT_AC_GET_METRICS 0x525806u          // no payload; reply: bytes
#define XELD_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS 0x525807u   // reply: a record, its length the u32 at byte 8

// Recommendation scan (0x54b000, outside).
#define XELD_EVENT_RCSCAN_REQUEST 0x54b001u   // xeld_rcscan_request (xeld_scan.h); reply: a UTF-8 text

// SAP scan (0x564000, outside).
#define XELD_EVENT_SAPSCAN_SET_ABILITY 0x564002u   // u32 flag
#define XELD_EVENT_SAP_VM_CONFIG 0x564003u         // xeld_sap_vm_config (xeld_scan.h), its text borrowed
#define XELD_EVENT_SAPSCAN_GET_STATUS 0x564004u    // no payload; reply: xeld_sap_status (xeld_scan.h)

// Sensor (0x57d000, outside). Requests are the agent's bytes; replies UTF-8 texts.
#define XELD_EVENT_HOLB_GET_SENSOR_INDICATOR 0x57d001u
#define XELD_EVENT_HOLB_GET_SENSOR_ACTIVITY 0x57d002u
#define XELD_EVENT_HOLB_SET_XDR_CONFIG 0x57d004u
#define XELD_EVENT_HOLB_HANDLE_COMMAND 0x57d005u

// Integrity monitoring (0x596000, outside). Its records pass through the bridge as opaque bytes.
#define XELD_EVENT_IM_SET_RTIM_CONFIG 0x596001u
#define XELD_EVENT_IM_BUILD_BASELINE 0x596002u       // no payload
#define XELD_EVENT_IM_SCAN_FOR_CHANGES 0x596003u     // no payload
#define XELD_EVENT_IM_SET_RULESET 0x596004u
#define XELD_EVENT_IM_GET_STATUS 0x596005u           // reply: a record, its length the u32 at byte 52
#define XELD_EVENT_IM_MIGRATE_BASELINE 0x596006u
#define XELD_EVENT_IM_GET_BASELINE 0x596007u         // reply: a NUL-terminated text

// The hang test's module (0x600400, outside).
#define XELD_EVENT_HANG_TEST_IPC 0x600401u   // no payload, from the daemon core

// Common events.
#define XELD_EVENT_COMMON_VMOTION_RESTORE 0x0ffffc03u   // VM id text, from the daemon core
#define XELD_EVENT_SCANENGINE_QUERY_VM 0x0ffffc04u      // any payload: the quarantine status is reset
#define XELD_EVENT_COMMON_DELETE_VM 0x0ffffc05u         // VM id text: its configuration is dropped
#define XELD_EVENT_COMMON_STOP_VM 0x0ffffc06u           // VM id text, from the daemon core
#define XELD_EVENT_COMMON_RELOAD_CONFIG 0x0ffffc07u   // replays the stored configuration
#define XELD_EVENT_COMMON_MODULE_UNLOADED 0x0ffffc08u   // no payload, from a stopping module
#define XELD_EVENT_COMMON_START_ODS 0x0ffffc09u         // xeld_scan_query; result: xeld_rtscan_filter
#define XELD_EVENT_COMMON_STOP_ODS 0x0ffffc0cu          // no payload
#define XELD_EVENT_COMMON_SCAN_GET_RESULT 0x0ffffc0du   // xeld_scan_request; result: the xeld_scan_result
#define XELD_EVENT_COMMON_SCAN_STATUS_ONLY 0x0ffffc0eu  // xeld_scan_request; the status alone
