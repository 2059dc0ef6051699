// Actions on detections: the engine's actions on archive members, steered from the scan and action
// callbacks, and the first and second action on the scanned file through its file access plug-in
// (deny, quarantine, clean through a temporary copy, delete, pass with a suspicious-file backup).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sk_engine.h"
#include "xeld_export.h"
#include "xeld_scan.h"

#ifdef __cplusplus
#include "xeld_lock.h"
#endif

XELD_EXTERN_C_BEGIN

// Temporary copies of a clean, in the working directory; the folder comes with the installation.
#define SCTRL_CLEAN_TEMPLATE "./skarv/tmp/clean_virus.XXXXXX"
#define SCTRL_CLEAN_BLOCK 1024

// Results of a clean besides 0 and the engine's or plug-in's own codes.
#define SCTRL_CLEAN_CREATE_FAILED (-95)  // the temporary file cannot be made
#define SCTRL_CLEAN_WRITE_FAILED (-97)   // writing the temporary copy failed
#define SCTRL_CLEAN_READ_FAILED (-96)    // reading the cleaned copy back failed
#define SCTRL_CLEAN_OPEN_FAILED (-94)    // the cleaned copy cannot be reopened
#define SCTRL_CLEAN_STAT_FAILED (-72)    // the cleaned copy cannot be examined
#define SCTRL_CLEAN_ENGINE_FAILED (-81)  // the engine's clean returned -1

// What the action callback returns to stop the scan, so that the whole file is quarantined after.
#define SCTRL_RC_STOP_SCAN (-88)

// Kinds of sctrl_scan_set_action_result.
#define SCTRL_ACTION_RESULT_FIRST 2
#define SCTRL_ACTION_RESULT_SECOND 3

// The action told to the engine for a detection in an archive member at layer, during the scan.
void sctrl_compressed_member_action(xeld_scan_result *result, int32_t layer, int32_t *action);

// After the engine's first and second action on an object; the return and *action steer it.
int sctrl_action_callback(SKHandle context, SKPFCB *pfcb, int32_t *action);
int sctrl_action2_callback(SKHandle context, SKPFCB *pfcb, int32_t *action);

// Stores an action and its status on the last detection node (kind 2 first, 3 second); -1 without one.
int sctrl_scan_set_action_result(xeld_scan_result *result, int32_t kind, int32_t action, int32_t status);

// The actions on a file with a detection: for one with detections in archive members the members'
// outcome decides first whether and which actions remain. Returns what the actions returned, 0.
int sctrl_take_file_actions(SKIOPlugIn *plugin, SKHandle scan_context, xeld_scan_result *result);

// Takes action_1st and, when it fails, action_2nd on the file; 0.
int sctrl_engine_take_action_local(SKIOPlugIn *plugin, SKHandle scan_context, xeld_scan_result *result);

// Cleans a copy of the file and has the plug-in take the cleaned copy (location kind 1), or
// rewrites the file from it (every other kind). 0 or a clean result code.
int am_engine_clean_virus_local(SKIOPlugIn *plugin, SKHandle scan_context, xeld_scan_result *result);
int am_engine_clean_virus(SKIOPlugIn *plugin, SKHandle scan_context, xeld_scan_result *result);

// Copies the file at path, or writes length bytes of data, into a new file made from tmpl (which
// receives its name); 0, or -1 with the new file removed.
int backup_file(const char *path, char *tmpl);
int save_file(const void *data, size_t length, char *tmpl);

XELD_EXTERN_C_END

#ifdef __cplusplus
// Serialises the engine's clean of replaced copies.
extern LockMutex sctrl_clean_mutex;
#endif
