// The scan pass: one file through a private engine context to its verdict, the engine callbacks
// that turn what the engine reports into detections, archive members and errors, and the node
// lists of a scan result. Callbacks run on the scanning thread and touch only that scan's result.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "sk_engine.h"
#include "xeld_config.h"
#include "xeld_export.h"
#include "xeld_scan.h"

#ifdef __cplusplus
#include <string>
#endif

struct scanctrl_am_engine;

XELD_EXTERN_C_BEGIN

// Verdicts of the scan pass (the result's status).
#define SCTRL_STATUS_NONE 0
#define SCTRL_STATUS_CLEAN 1
#define SCTRL_STATUS_VIRUS 2
#define SCTRL_STATUS_FAILED 3
#define SCTRL_STATUS_UNSCANNABLE 4
#define SCTRL_STATUS_EXT_EXCLUDED 5   // the exclusion check's codes: 5, 6, 7, 9 and 15
#define SCTRL_STATUS_DIR_EXCLUDED 6
#define SCTRL_STATUS_FILE_EXCLUDED 7
#define SCTRL_STATUS_NOT_SCANNED 8  // also: only "PACP_" detections
#define SCTRL_STATUS_EXT_BLOCKED 9
#define SCTRL_STATUS_MIME_EXCLUDED 10
#define SCTRL_STATUS_MIME_BLOCKED 11
#define SCTRL_STATUS_ACTIVE_CONTENT 12
#define SCTRL_STATUS_UNSUITABLE_EXTENSION 13
#define SCTRL_STATUS_PROCESS_EXCLUDED 15

// Failure of a scan or of the engine, and the callback's answer to a scan error.
#define SCTRL_RC_ENGINE_FAILED 14

// Malware type table: index = malware type, also the index of a configuration's by-type actions.
#define SCTRL_MALWARE_GENERIC 6
#define SCTRL_MALWARE_OTHER 7
#define SCTRL_MALWARE_ACTIVE_CONTENT 8
#define SCTRL_MALWARE_BLOCKED_FILE_TYPE 9
#define SCTRL_MALWARE_CVE_EXPLOIT 10
#define SCTRL_MALWARE_HEURISTIC_FILE 11
#define SCTRL_MALWARE_VKF 12
#define SCTRL_MALWARE_UDF 13
#define SCTRL_MALWARE_PREDICTIVE 16
extern const char *const sctrl_malware_types[XELD_MALWARE_TYPE_COUNT];

// Detection slots, by the source that found the detection.
#define SCTRL_SLOT_UDF 0
#define SCTRL_SLOT_VKF 1
#define SCTRL_SLOT_GLOBAL 2

#define SCTRL_MEMBER_TEXT_SIZE 4096  // room of a member text with its NUL

// What a scan hands the engine as user data; the first word is the scan result.
typedef struct sctrl_scan_user_data {
    xeld_scan_result *result;
    SKIOPlugIn *plugin;
} sctrl_scan_user_data;

// Timing of one request (module option "audit_performance"), seconds.
struct am_time_info {
    GTimer *timer;
    double total;
    double engine_phase;
    double action_phase;
};

// The values a scan result starts the pass with: option = request_option with bit 0 set,
// detection_aggressiveness -100, prevention_level 1, detection_level 0. A zeroed result instead
// has prevention level 0, which bypasses every detection of level 1 or more.
void sctrl_scan_result_start_values(xeld_scan_result *result, uint32_t request_option);

// Scans one file on a private context of engine; 0 (nothing found, or the actions were taken) or
// 14 (engine failure, or a verdict that ends the scan without actions).
int am_engine_scanfile_local(SKIOPlugIn *plugin, struct scanctrl_am_engine *engine, const char *path,
                             xeld_scan_result *result);
// Data type, MIME and active-content checks before the engine scan; 0.
int am_engine_scan_content(SKHandle context, SKIOPlugIn *plugin, xeld_scan_result *result);

// The four callbacks of every engine instance; 0, or the first setter's failure after logging it.
int sctrl_register_scan_callbacks(SKHandle context);

int sctrl_process_file(SKHandle context, SKPFCB *pfcb, int32_t time, int32_t *action);
int sctrl_pre_exact_arch(SKHandle context, const char *path, const char *archive_name, void *user);
int sctrl_post_exact_arch(SKHandle context, SKResource *resource, void *user);
int sctrl_process_ole_embed(SKHandle context, SKOleInfo *ole_info, void *user);
int sctrl_scan_callback(SKHandle context, SKPFCB *pfcb, int32_t *action);
int sctrl_scan_error_callback(SKHandle context, SKPFCB *pfcb);
// Logs the engine's advanced file information at debug level; not registered with the engine.
int sctrl_adv_file_info_callback(SKHandle context, const SKAdvFileInfo *info, void *user);

// Node lists of a result. Each stops growing at its module count option and on allocation failure.
// A detection: name cut to 63 characters (NULL: none), member text copied, the result's file times
// and a copy of current_sha1 when set; 0, or -1 with the list unchanged.
int sctrl_scan_add_virus_info(xeld_scan_result *result, const char *member_text, const char *name,
                              int32_t kind, int32_t major_type);
xeld_scan_error_info *sctrl_scan_add_error_info(xeld_scan_result *result, const char *text, int32_t code);
// An archive member (member NULL: the file itself) with the MIME text of the data-type table and,
// when mismatch is given and an extension too, whether the extension suits the data type.
xeld_scan_object_info *sctrl_scan_add_object_info(xeld_scan_result *result, const char *member,
                                                  const char *extension, int32_t type, int32_t subtype,
                                                  int32_t *mismatch);

// The member text of the object of pfcb into buffer (SCTRL_MEMBER_TEXT_SIZE bytes): '(b.tar(x.exe))'
// for x.exe in b.tar in the file, '(x.exe)' with own_name_only. NULL for the file itself.
const char *sctrl_format_member_path(const SKPFCB *pfcb, char *buffer, int own_name_only);

struct am_time_info *am_time_info_new(void);
void am_time_info_show(int32_t id, const struct am_time_info *record, const char *path);
void am_time_info_delete(struct am_time_info *record);

XELD_EXTERN_C_END

#ifdef __cplusplus
// "<path>: ", the head of the per-scan lines whose text starts with a bare "%s".
std::string sctrl_target_prefix(const xeld_scan_result *result);
// The scan result in a callback's user data, or NULL.
inline xeld_scan_result *sctrl_user_result(void *user) {
    return user != nullptr ? static_cast<sctrl_scan_user_data *>(user)->result : nullptr;
}
#endif
