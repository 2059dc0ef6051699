// Scan requests: the result built from the request, the per-file policy (configuration, real-time
// event filter, size limit, exclusions, engine scan, version stamps), the statistics, the answer by
// event id and the scan-result event. The result has exactly one owner at each step: this file,
// the requesting event, or the scan-result event.
#include "scanctrl_request.h"

#include <cJSON.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_exclude.h"
#include "scanctrl_hash.h"
#include "scanctrl_module.h"
#include "scanctrl_objects.h"
#include "scanctrl_options.h"
#include "scanctrl_scan.h"
#include "xeld_dispatch.h"
#include "xeld_event_ids.h"
#include "xeld_log.h"
#include "xeld_process_chain.h"

namespace {

// Stands in for NULL texts in log calls, since passing NULL to a %s conversion is undefined. The
// result's path can be NULL, either because the request had none or because strdup failed in
// FillResult.
const char *Text(const char *text) { return text ? text : ""; }

// Reads the monotonic clock, so the difference of two readings is not disturbed when the wall
// clock is set. The scan's duration is taken this way.
uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// How the sender of each scan request id is answered.
enum class Answer { kDispatch, kDispatchAttach, kAttach, kStatus };
struct ScanEvent {
    uint32_t id;
    Answer answer;
};
// This table decides two things at once: an id listed here counts as a scan request in
// sctrl_is_scan_request, and its second column picks the branch of SendAnswer. A new scan id
// therefore needs a row with the right answer form, or sctrl_handle_scan_request rejects it with
// SCTRL_STATUS_NO_REQUEST.
const ScanEvent kScanEvents[] = {
    {XELD_EVENT_DISPATCHER_SCAN_FILE, Answer::kDispatch},
    {XELD_EVENT_DISPATCHER_SCAN_FILE_B, Answer::kDispatch},
    {XELD_EVENT_DISPATCHER_SCAN_FILE_C, Answer::kDispatch},
    {XELD_EVENT_SCANENGINE_SCAN_SYNC, Answer::kDispatch},
    {XELD_EVENT_SCANENGINE_SCAN_SYNC_B, Answer::kDispatch},
    {XELD_EVENT_SCANENGINE_SCAN_GET_RESULT, Answer::kDispatchAttach},
    {XELD_EVENT_COMMON_SCAN_GET_RESULT, Answer::kAttach},
    {XELD_EVENT_COMMON_SCAN_STATUS_ONLY, Answer::kStatus},
};

const ScanEvent *ScanEventOf(uint32_t id) {
    for (const ScanEvent &e : kScanEvents)
        if (e.id == id) return &e;
    return nullptr;
}

// Keeps an absent text absent, because strdup must not be given NULL. The copy is malloc memory,
// and a failed copy also reads as NULL, so users of the result's texts go through Text.
char *Dup(const char *text) { return text ? strdup(text) : nullptr; }

// Step 5: the result from the request; the container id moves.
void FillResult(xeld_scan_result *r, xeld_scan_request *q, const sctrl_manager *manager) {
    // Copies one byte less than the result's field and writes the terminator itself, so a uuid
    // that fills the field is cut rather than left open. The text is later used as a lookup key
    // and in %s logs.
    memcpy(r->uuid, q->uuid, sizeof r->uuid - 1);
    r->uuid[sizeof r->uuid - 1] = '\0';
    r->profile = q->profile;
    r->location_kind = q->location_kind;
    r->event_type = q->event_type;
    r->sender_word = q->sender_word;
    r->volume_kind = (uint8_t)q->volume_kind;
    r->sender_byte = q->sender_byte;
    r->volume_prefix_len = (int32_t)q->volume_prefix_len;
    // The texts are copied because the result can outlive the request: it may travel on in the
    // scan-result event after the requesting event is gone.
    r->path = Dup(q->path);
    r->real_path = Dup(q->real_path);
    r->process_path = Dup(q->process_path);
    r->size = q->size;
    r->scan_large_file = q->scan_large_file;
    r->scan_id = (uint32_t)q->scan_id;
    r->pid = q->pid;
    // Ownership passes by pointer, so the request's pointer is cleared at once; otherwise both the
    // request and the result would hold the same id. The early returns of
    // sctrl_handle_scan_request come before this, so a skipped request keeps its id.
    r->container_id = q->container_id;
    q->container_id = nullptr;
    r->sender_value_a = q->sender_value_a;
    r->sender_value_b = q->sender_value_b;
    r->dos_name_callback = q->dos_name_callback;
    r->process_arg_a = q->process_arg_a;
    r->process_arg_b = q->process_arg_b;
    r->modification_time_ns = q->mtime_ns;
    r->engine_scanned = 0;
    // This thread does not hold sctrl_mutex here, hence the atomic load. The value is kept in the
    // result, so StampVersions picks the pattern family by the setting at the start of the request
    // even if it changes during the scan.
    r->pelk = (uint8_t)__atomic_load_n(&manager->pelk_enable, __ATOMIC_RELAXED);  // written under sctrl_mutex
    sctrl_scan_result_start_values(r, q->option);
}

// Step 12: the real-time statistics of a file the engine looked at.
void CountScan(const xeld_scan_request *q, const xeld_scan_result *r, uint64_t duration_ns) {
    // Files that were skipped by event type, size, network directory or exclusion keep
    // engine_scanned at 0 from FillResult and so do not enter the statistics.
    if (r->profile != XELD_SCAN_PROFILE_REALTIME || r->engine_scanned != 1) return;
    XELDTopNScannedFilesValue value;
    value.file_name = Text(r->path);
    value.size = q->size;
    // Event type 2 counts as one close and the other types as one open. A type outside 1, 2 and 4
    // is logged, yet still counted as an open.
    if (r->event_type == 2) {
        value.close_count = 1;
    } else {
        if (r->event_type != 1 && r->event_type != 4)
            XELD_LOG(LOG_ERR, "Unsupported event type=%08x", (unsigned)r->event_type);
        value.open_count = 1;
    }
    // The cache takes the duration in microseconds: a scan of 2,500,000 ns is added as 2500.
    topNScannedFiles.AddCacheNode(value.file_name, value, XELDTopNScannedFilesValue::Dump, nullptr,
                                  duration_ns / 1000);
}

// Step 6 of sctrl_do_scan: the size from the plug-in, 64 bits first.
void AskSize(SKIOPlugIn *plugin, xeld_scan_result *r) {
    // These starting values describe the case where the plug-in is missing or offers neither
    // function: rc stays -1 and the error line says so. When cf_GetSizeEx is present but fails,
    // the 32-bit call is not tried as a second chance.
    int rc = -1;
    const char *call = "No GetSizeEx function";
    uint64_t size = 0;
    if (plugin != nullptr && SK_IOPLUGIN_HAS(plugin, cf_GetSizeEx)) {
        call = "GetSizeEx";
        int64_t s = 0;
        rc = plugin->cf_GetSizeEx(plugin->cf_Handle, &s);
        // A successful call that reports zero or a negative size gives 0, which ScanWithPolicy
        // then treats as not scannable. On a failed call r->size is left as it was.
        size = rc == 0 && s > 0 ? (uint64_t)s : 0;
    } else if (plugin != nullptr && plugin->cf_GetSize != nullptr) {
        int32_t s = 0;
        rc = plugin->cf_GetSize(plugin->cf_Handle, &s);
        size = rc == 0 && s > 0 ? (uint64_t)s : 0;
    }
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] [%s] %s (%d) error!", r->scan_id, Text(r->path), call, rc);
        return;
    }
    r->size = size;
    XELD_LOG(LOG_DEBUG, "[SCAN/%X] [%s], file size(%llu) ", r->scan_id, Text(r->path), (unsigned long long)size);
}

// Step 8: the configuration's actions copied into the result before the engine scan.
void CopyActions(const xeld_am_config *c, xeld_scan_result *r) {
    // From here on the result carries its own copy of the actions.
    // scanctrl_determine_send_dispatch_result reads them from the result after the configuration
    // reference has been given back.
    r->active_action_enable = (uint8_t)c->active_action_enable;
    r->action_1st = (uint8_t)c->action_1st;
    r->action_2nd = (uint8_t)c->action_2nd;
    r->action_other = (uint8_t)c->action_other;
    r->action_generic = (uint8_t)c->action_generic;
    memcpy(r->first_action_by_type, c->first_action_by_type, sizeof r->first_action_by_type);
    memcpy(r->second_action_by_type, c->second_action_by_type, sizeof r->second_action_by_type);
    r->soSubmissionEnabled = (uint32_t)c->soSubmissionEnabled;
    static_assert(sizeof r->orve_actions == sizeof c->action_orve_level + sizeof c->action2_orve_level + 2,
                  "the ten bytes from action_orve_level to overwrite_udf_act");
    // One copy starts at action_orve_level and runs on through the fields behind it, so it depends
    // on those fields staying adjacent and in the same order in xeld_am_config. The assertion
    // above ties the byte count to the field sizes.
    memcpy(r->orve_actions, c->action_orve_level, sizeof r->orve_actions);
    SctrlHashSetConfig(c, &r->hash_config);
}

// Step 10: engine type and version texts on a result with detections.
void StampVersions(const scanctrl_am_engine *engine, xeld_scan_result *r) {
    // Detections include the pseudo-detections of AddStatusInfo, which is why sctrl_do_scan calls
    // that first: a file with an excluded extension also gets the engine type and versions. A
    // result without detections is left unstamped.
    if (r->virus_info_head == nullptr) return;
    r->engine_type = SCTRL_AU_ENGINE_TYPE;
    XELD_LOG(LOG_INFO, "[SCAN/%X] AuEngineType: %d", r->scan_id, r->engine_type);
    if (engine == nullptr) return;
    int64_t v = 0;
    const char *family = r->pelk ? SCTRL_FAMILY_PELK : SCTRL_FAMILY_VIRUS;
    // A negative return is a failure and leaves pattern_version as it was; the version lines below
    // are logged either way. The engine version is looked up separately, so one failing does not
    // prevent the other.
    int rc = SKGetPatternProperty(engine->context, 0x3000001, family, &v);
    if (rc < 0)
        XELD_LOG(LOG_ERR, "[SCAN/%X] SKGetPatternProperty() failed =0X%X", r->scan_id, (unsigned)rc);
    else
        am_engine_pattern_version_text(v, r->pattern_version, sizeof r->pattern_version);
    if (r->pelk)
        XELD_LOG(LOG_INFO, "[SCAN/%X] pElk Pattern Version: %s", r->scan_id, r->pattern_version);
    else
        XELD_LOG(LOG_INFO, "[SCAN/%X] SKARV Pattern Version: %s", r->scan_id, r->pattern_version);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    if (SKGetVersion(&a, &b, &c, &d) != 0)
        XELD_LOG(LOG_ERR, "[SCAN/%X] sctrl_scan_callback(): SKGetVersion() failed.", r->scan_id);
    else
        snprintf(r->engine_version, sizeof r->engine_version, "%u.%u.%u.%u", a, b, c, d);
    XELD_LOG(LOG_INFO, "[SCAN/%X] SKARV Version: %s", r->scan_id, r->engine_version);
}

// Step 9: pseudo-detections and the not-scanned error.
void AddStatusInfo(xeld_scan_result *r) {
    const char *name = nullptr;
    // Extension and MIME verdicts become a named entry in the detection list, with the status as
    // its kind. Directory, file and process exclusions fall to the default and leave no entry, so
    // they are visible through the status alone.
    switch (r->status) {
    case SCTRL_STATUS_EXT_EXCLUDED: name = "ZR_EXCLUDED_EXTENSION"; break;
    case SCTRL_STATUS_EXT_BLOCKED: name = "ZR_BLOCKED_EXTENSION"; break;
    case SCTRL_STATUS_MIME_EXCLUDED: name = "ZR_EXCLUDED_MIME_TYPE"; break;
    case SCTRL_STATUS_MIME_BLOCKED: name = "ZR_BLOCKED_MIME_TYPE"; break;
    case SCTRL_STATUS_NOT_SCANNED:
        sctrl_scan_add_error_info(r, nullptr, -89);
        r->error_flag = 1;
        break;
    default: break;
    }
    if (name != nullptr) sctrl_scan_add_virus_info(r, nullptr, name, r->status, 9);
}

// Steps 4 to 8 of sctrl_do_scan with a configuration in hand; the return value of the scan.
int ScanWithPolicy(SKIOPlugIn *plugin, scanctrl_am_engine *engine, scanctrl_am_config_info *info, xeld_scan_result *r) {
    const xeld_am_config *c = info->config;
    const char *path = Text(r->path);
    const uint32_t id = r->scan_id;
    if (r->profile == XELD_SCAN_PROFILE_REALTIME) {
        // Bit 0 of the mode admits event types 1 and 4, bit 1 admits type 2. With mode 1 a type 2
        // event is skipped, with mode 2 types 1 and 4 are skipped, and with mode 3 all three are
        // scanned. Type 3 is scanned whatever the mode; without bit 1 this is just logged.
        const int32_t mode = c->scan_mode;
        if (r->event_type == 3) {
            XELD_LOG(LOG_INFO, "[SCAN/%X] RT scan : XELD_FILE_EVENT_OPEN_DIRTY", id);
            if (!(mode & 0x2)) XELD_LOG(LOG_INFO, "[SCAN/%X] write mode - scanning on file dirty open event", id);
        } else if (((r->event_type == 1 || r->event_type == 4) && !(mode & 0x1)) ||
                   (r->event_type == 2 && !(mode & 0x2))) {
            XELD_LOG(LOG_INFO, "[SCAN/%X] scan target: ignored [%s][event_type=%d]", id, path, (int)r->event_type);
            r->status = SCTRL_STATUS_EVENT_SKIPPED;
            return -1;  // no stamps, no pseudo-detections
        }
    }

    const uint32_t max_mb = sctrl_get_max_file_scan_size();
    // The size limit is lifted only when both hold: configuration id -2 and a request for large
    // files. With id -2 alone the limit below still applies.
    const bool no_limit = r->config_id == -2 && r->scan_large_file;
    uint64_t limit = 2147483647ull;
    if (no_limit) {
        XELD_LOG(LOG_DEBUG, "[SCAN/%X] [%s] ODS by CommandLine Tool, sresult->is_scanLargeFile :%s", id, path, "true");
    } else {
        // Settings from 1 to 2047 MB are converted to bytes, so 100 gives 104857600. Zero and
        // values above 2047 keep the default of 2147483647, the largest signed 32-bit number; 2048
        // MB would be one byte more than that.
        if (max_mb >= 1 && max_mb <= 2047) limit = (uint64_t)max_mb * 1048576ull;
        XELD_LOG(LOG_DEBUG, "[SCAN/%X] [%s] max_mbytes:%d,max_file_scan_size_bytes:%llu", id, path, (int)max_mb,
                 (unsigned long long)limit);
    }
    // The plug-in is asked only when the request brought no size. With configuration id -2 it is
    // not asked, so a size of 0 ends as not scanned right away.
    if (r->size == 0 && r->config_id != -2) AskSize(plugin, r);
    if (r->size == 0) {
        r->status = SCTRL_STATUS_NOT_SCANNED;
        XELD_LOG(LOG_INFO, "[SCAN/%X] [%s] target_size(%llu) skip SKARV scan:", id, path, (unsigned long long)r->size);
        return 0;
    }
    // A file exactly as large as the limit is still scanned; one byte more makes it
    // SCTRL_STATUS_NOT_SCANNED, to which AddStatusInfo then adds the error entry.
    if (!no_limit && r->size > limit) {
        r->status = SCTRL_STATUS_NOT_SCANNED;
        XELD_LOG(LOG_DEBUG, "[SCAN/%X] [%s] isEnableLargeFileScan:%s, target_size(%llu) > (%llu) skip SKARV scan:", id,
                 path, "false", (unsigned long long)r->size, (unsigned long long)limit);
        return 0;
    }
    XELD_LOG(LOG_INFO, "[SCAN/%X] [%s] target_size(%llu) do SKARV scan:", id, path, (unsigned long long)r->size);

    if (c->cfg_scan_network_dir == 0 && r->volume_kind == 2) {
        r->status = SCTRL_STATUS_NOT_SCANNED;
        XELD_LOG(LOG_INFO, "[SCAN/%X] (Network Directory) skip SKARV scan: [%s]", id, path);
        return 0;
    }
    // The exclusion check's nonzero code is used directly as the status. A return of 5, for
    // example, is SCTRL_STATUS_EXT_EXCLUDED and later yields the ZR_EXCLUDED_EXTENSION entry.
    const int excluded = file_in_exclude_table(plugin != nullptr ? plugin->cf_Handle : 0, info, r);
    if (excluded != 0) {
        r->status = excluded;
        XELD_LOG(LOG_INFO, "[SCAN/%X] (Exclude table) skip SKARV scan: [%s]", id, path);
        return 0;
    }
    XELD_LOG(LOG_INFO, "[SCAN/%X] do SKARV scan: [%s]", id, path);
    CopyActions(c, r);
    XELD_LOG(LOG_INFO, "[SCAN/%X] active scan %d = %d", id, (int)c->active_action_enable, (int)r->active_action_enable);
    return am_engine_scanfile_local(plugin, engine, path, r);
}

// Step 13: the answer by event id. Takes the result.
void SendAnswer(const ScanEvent &form, xeld_event *event, xeld_scan_result *r, int status) {
    // This is the answer for statuses that scanctrl_determine_send_dispatch_result leaves
    // undecided, such as a clean file or an excluded directory.
    int32_t action = 1;
    switch (form.answer) {
    case Answer::kDispatch: {
        EventDispatchResult *dispatch = static_cast<EventDispatchResult *>(event->result);
        if (!IsValidEventDispatchResult(dispatch, XELD_DISPATCH_RESULT_TYPE_SCAN)) {
            XELD_LOG(LOG_ERR, "Invalid EventDispatchResult, file=%s", Text(r->path));
            // Without a valid dispatch result there is nowhere to write the answer, so the outcome
            // goes out as a scan-result event regardless of send_result, which has not been
            // decided at this point.
            sctrl_send_scan_result_event(r);
            return;
        }
        xeld_dispatch_scan_data *data = static_cast<xeld_dispatch_scan_data *>(dispatch->data);
        data->scan_status = r->status;
        data->cpu_limit = r->cpu_limit;
        data->engine_scanned = r->engine_scanned;
        scanctrl_determine_send_dispatch_result(r, &action);
        dispatch->status = action;
        XELD_LOG(LOG_DEBUG, "[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s", action,
                 status, (int)r->cpu_limit, Text(r->path));
        // send_result was set by the call above: it is 1 for a detection and for an unscannable
        // file whose first action is 0 or 2. Other outcomes end with the dispatch answer and the
        // result is freed.
        if (r->send_result == 0)
            xeld_event_free_scan_result(r);
        else
            sctrl_send_scan_result_event(r);
        return;
    }
    case Answer::kDispatchAttach:
        // Called here for its effect on send_result, which travels with the attached result; the
        // computed action is not used in this form.
        scanctrl_determine_send_dispatch_result(r, &action);
        [[fallthrough]];
    case Answer::kAttach:
        // A result the sender attached is its own to release; the scan result replaces it.
        if (event->result != nullptr && event->result_release != nullptr) event->result_release(event->result);
        else free(event->result);
        // The event now owns the result, and the release function set with it must match, because
        // the result holds separately allocated texts and lists that a plain free would leave
        // behind.
        event->result = r;
        event->result_size = sizeof *r;
        event->result_release = xeld_event_free_scan_result;
        return;
    case Answer::kStatus:
        // The sender learns the outcome from the return value of sctrl_handle_scan_request alone.
        xeld_event_free_scan_result(r);
        return;
    }
}

}  // namespace

void am_config_info_release(void *info) { am_config_info_ref_dec(static_cast<scanctrl_am_config_info *>(info)); }

int sctrl_is_scan_request(uint32_t event_id) { return ScanEventOf(event_id) != nullptr; }

int sctrl_do_scan(SKIOPlugIn *plugin, sctrl_obj *object, const xeld_scan_request *request, xeld_scan_result *r) {
    (void)request;
    if (object == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "sctrl_do_scan(): sctrlObj is NULL.");
        return 3;
    }
    // The pinned object's engine for this configuration, not the record's newest one.
    scanctrl_am_engine *engine = nullptr;
    scanctrl_am_config_info *info = static_cast<scanctrl_am_config_info *>(r->config_ref);
    if (info != nullptr) {
        // Takes a reference of its own, because the single am_config_info_ref_dec at the end
        // serves both branches. The reference held in r->config_ref stays for
        // sctrl_handle_scan_request to give back.
        am_config_info_ref_inc(info);
        engine = sctrl_obj_find_engine(object, info);
    } else {
        info = sctrl_am_get_config_and_engine(object, r->uuid, r->profile, &engine);
        if (info == nullptr) {
            if (r->profile != XELD_SCAN_PROFILE_REALTIME)
                XELD_LOG(LOG_ERR, "[SCAN] %s", "sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.");
            // Leaves before the reference is dropped, as there is no record to release. The result
            // keeps its starting status, and the caller still answers the sender with it.
            return SCTRL_STATUS_NO_REQUEST;
        }
    }
    // Real-time scans get a CPU limit of 0 whatever the configuration says. SendAnswer passes this
    // value on in the dispatch data.
    r->cpu_limit = r->profile == XELD_SCAN_PROFILE_REALTIME ? 0 : info->config->cpu_limit;
    // Must be set before ScanWithPolicy, which compares it with -2 to decide on the size limit and
    // on asking the plug-in for the size.
    r->config_id = info->config->config_id;
    XELD_LOG(LOG_INFO, "[SCAN/%X] sctrl_do_scan  target:[%s] config(%d) profile(%d) event(%d) target_size(%llu)",
             r->scan_id, Text(r->path), r->config_id, (int)r->profile, (int)r->event_type, (unsigned long long)r->size);

    int rc = ScanWithPolicy(plugin, engine, info, r);
    if (rc >= 0) {
        AddStatusInfo(r);
        XELD_LOG(LOG_DEBUG,
                 "sctrl_do_scan() handle add_virus_info() & add_error_info() here! -- virus_found:%d, error_code:%d, "
                 "nr_virus:%d, nr_error:%d\n",
                 r->status, r->error_code, r->nr_virus, r->nr_error);
        StampVersions(engine, r);
    } else {
        // The -1 of a skipped event type is internal; callers see 0 and recognise the case by
        // SCTRL_STATUS_EVENT_SKIPPED in the result.
        rc = 0;
    }
    // The configuration may be gone once this reference is dropped, so the log line below prints
    // the pointer without following it and takes the id from the result.
    const int32_t ref = am_config_info_ref_dec(info);
    XELD_LOG(LOG_DEBUG, "[SCAN/%X] <--sctrl_do_scan(%p, id:%d, ref:%d) return %d", r->scan_id, (void *)info,
             r->config_id, ref, rc);
    return rc;
}

// Several statuses leave *action untouched, so the caller must initialise it; SendAnswer starts
// with 1. Repeated calls are harmless to send_result, since it is reset each time before the
// status is examined.
void scanctrl_determine_send_dispatch_result(xeld_scan_result *r, int32_t *action) {
    const char *uuid = r->uuid;
    const char *path = Text(r->path);
    const int32_t s = r->status;
    auto blocking = [](int a) { return a == 0 || a == 1 || a == 2 || a == 4; };  // deny, 1, quarantine, delete
    r->send_result = 0;
    switch (s) {
    case 0:
        *action = 2;
        XELD_LOG(LOG_INFO, "[SCTRL] (%s, %s) unknown: %d", uuid, path, s);
        break;
    case SCTRL_STATUS_VIRUS:
        XELD_LOG(LOG_WARNING, "[SCTRL] (%s, %s) virus found: %d, act_1st=%d, act_2nd=%d, act_1st_error_code=%d", uuid,
                 path, s, r->action_1st, r->action_2nd, r->action_1st_result);
        // A first action of 0, 1, 2 or 4 gives 3, unless it failed and the second action is 25,
        // which gives 1. A first action of 3 gives 1 when it succeeded; when it failed, the second
        // action decides, so 2 gives 3 and 3 gives 1. Other first actions give 1.
        if (blocking(r->action_1st))
            *action = r->action_1st_result != 0 && r->action_2nd == 25 ? 1 : 3;
        else if (r->action_1st == 3)
            *action = r->action_1st_result == 0 ? 1 : (blocking(r->action_2nd) ? 3 : 1);
        else
            *action = 1;
        r->send_result = 1;
        break;
    case SCTRL_STATUS_FAILED:
        *action = 2;
        XELD_LOG(LOG_WARNING, "[SCTRL]  (%s, %s) failed: %d", uuid, path, s);
        break;
    case SCTRL_STATUS_UNSCANNABLE:
        XELD_LOG(LOG_NOTICE, "[SCTRL] (%s, %s) unscanable: %d", uuid, path, s);
        // Other first actions leave the caller's value in place and send no scan-result event.
        if (r->action_1st == 0 || r->action_1st == 2) {
            *action = 3;
            r->send_result = 1;
        }
        break;
    case SCTRL_STATUS_EXT_EXCLUDED:
        XELD_LOG(LOG_INFO, "[SCTRL] (%s, %s) extension excluded: %d", uuid, path, s);
        break;
    case SCTRL_STATUS_DIR_EXCLUDED:
        XELD_LOG(LOG_INFO, "[SCTRL] (%s, %s) directory excluded: %d", uuid, path, s);
        break;
    case SCTRL_STATUS_FILE_EXCLUDED:
        XELD_LOG(LOG_INFO, "[SCTRL] (%s, %s) file name excluded: %d", uuid, path, s);
        break;
    case SCTRL_STATUS_EVENT_SKIPPED:
        // A skipped event of type 2 is answered with 2; the other skipped types keep the caller's
        // value.
        if (r->event_type == 2) *action = 2;
        XELD_LOG(LOG_INFO, "[SCTRL] (%s, %s) event type skipped: %d", uuid, path, s);
        break;
    default:
        XELD_LOG(LOG_INFO, "[SCTRL] (%s, %s) not found: %d", uuid, path, s);
        break;
    }
}

void sctrl_send_scan_result_event(xeld_scan_result *r) {
    // The process chain is an optional extra: when it is switched off, cannot be built or is too
    // large, the result is still sent without it.
    if (final_xdr_wave_fields_enabled.load() != 0 && r->pid != 0) {
        cJSON *chain = GetProcessChain(r->pid, r->process_arg_a, r->process_arg_b);
        cJSON *item = chain ? cJSON_GetObjectItemCaseSensitive(chain, "process_chain_info") : nullptr;
        char *text = item ? cJSON_PrintUnformatted(item) : nullptr;
        if (text == nullptr) {
            XELD_LOG(LOG_ERR, "[CmdHdlr] Failed to get process chain");
        } else if (strlen(text) > (size_t)final_process_chain_info_size_threshold_kb.load() * 1024) {
            XELD_LOG(LOG_WARNING, "[CmdHdlr] Process chain size exceeds threshold, dropping it");
            cJSON_free(text);
        } else {
            free(r->process_chain_info);
            r->process_chain_info = strdup(text);  // the result's texts are released with free
            cJSON_free(text);
        }
        cJSON_Delete(chain);
    }
    xeld_event *event = xeld_event_alloc(0);
    if (event == nullptr) {
        xeld_event_free_scan_result(r);
        XELD_LOG(LOG_CRIT, "xeld_event_alloc() failed");
        return;
    }
    event->dst = XELD_MODULE_ID_CMD_HANDLER;
    event->src = XELD_MODULE_ID_ODS;
    event->event_id = XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT;
    event->flags = XELD_EVENT_FLAG_DROPPABLE | XELD_EVENT_FLAG_SINGLE_THREAD;
    event->payload = r;
    event->payload_size = sizeof *r;
    // With payload and release function set, the result belongs to the event, so r must not be
    // used once the event has been sent.
    event->payload_release = xeld_event_free_scan_result;
    send_xeld_event_async(event);
    xeld_event_release(event);
}

int sctrl_handle_scan_request(sctrl_manager *manager, sctrl_obj *object, xeld_event *event) {
    const ScanEvent *form = ScanEventOf(event->event_id);
    XELD_LOG(LOG_DEBUG, ">>Receive Event: XELD_EVENT_COMMON_SCAN_SYNC (event->type=0x%.08x)", event->event_id);
    xeld_scan_request *q = static_cast<xeld_scan_request *>(event->payload);
    if (form == nullptr || q == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "Couldn't load scan request.");
        return SCTRL_STATUS_NO_REQUEST;
    }
    // This and the next check return before a result exists: the event is left without an answer
    // from here, and the sender's dispatch result stays as it was.
    if (sctrl_is_going_to_stop.load() != 0) {
        XELD_LOG(LOG_INFO, "Skip scanning sctrl_is_going_to_stop=%d, target=%s", (int)sctrl_is_going_to_stop.load(),
                 Text(q->path));
        return 0;
    }
    if (q->option & XELD_SCAN_OPT_ASYNC_FILE_EVENT) {
        XELD_LOG(LOG_DEBUG, "Skip scanning for async file event, target=%s", Text(q->path));
        return 0;
    }
    xeld_scan_result *r = xeld_event_new_scan_result();
    if (r == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "malloc() failed.");
        return SCTRL_STATUS_NO_REQUEST;
    }
    FillResult(r, q, manager);

    if (q->am_config != nullptr) {
        // The record is added and its reference taken under one hold of the mutex, so it cannot be
        // removed in between by a thread that follows the same lock. If adding fails, config_ref
        // stays unset and sctrl_do_scan looks the configuration up by uuid and profile instead.
        pthread_mutex_lock(&sctrl_mutex);
        scanctrl_am_config_info *own = scanctrl_am_config_add(manager->config_manager, q->am_config);
        if (own != nullptr) {
            am_config_info_ref_inc(own);
            r->config_ref = own;
            r->config_ref_release = am_config_info_release;
        }
        pthread_mutex_unlock(&sctrl_mutex);
    }
    if (scanctrl_opt_audit_performance) {
        r->time_info = am_time_info_new();
        if (r->time_info) g_timer_start(r->time_info->timer);
    }

    const uint64_t started = NowNs();
    // The return value is kept apart from r->status: it tells how the scan call went and becomes
    // this handler's return value, while the verdict on the file stays in the result.
    const int status = sctrl_do_scan(q->ioplugin, object, q, r);
    const uint64_t duration = NowNs() - started;

    // Given back before the answer, so that a result which travels on in an event does not keep
    // the request's own configuration alive.
    if (r->config_ref != nullptr) {
        r->config_ref_release(r->config_ref);
        r->config_ref = nullptr;
        r->config_ref_release = nullptr;
    }
    if (r->error_code == -66) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "pElk Query error, report to xeld pElk module.");
        if (manager->pelk_ops != nullptr) manager->pelk_ops->report_query_error(manager->pelk_handle, 1);
    }
    if (r->time_info != nullptr) {
        g_timer_stop(r->time_info->timer);
        r->time_info->total = g_timer_elapsed(r->time_info->timer, nullptr);
        am_time_info_show((int32_t)q->scan_id, r->time_info, r->path);
        am_time_info_delete(r->time_info);
        r->time_info = nullptr;
    }
    // Both this and the timing block above read the result, so they have to come before SendAnswer
    // gives it away.
    CountScan(q, r, duration);
    SendAnswer(*form, event, r, status);
    return status;
}
