// The scan control module's queries: configuration id, configuration copy, scan filter, clone of
// an engine context, engine and pattern versions, the scanned-files statistics file and the metrics.
// A lookup takes one reference on its configuration; every handler drops it before it returns.
#include "scanctrl_queries.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_module.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_scan.h"
#include "xeld_dispatch.h"
#include "xeld_dispatch_metrics.h"
#include "xeld_event_ids.h"
#include "xeld_log.h"

namespace {

// Caps the rows of the statistics file and is passed as the limit for the metrics list; the file's
// headings print it too, so changing it changes their text.
constexpr int kTopN = 10;

// The query's configuration, or NULL; a short or missing payload finds none.
scanctrl_am_config_info *LookUp(const sctrl_obj *object, const xeld_event *event) {
    // The size test comes before the cast, so q is read only when a whole xeld_scan_query is
    // there; a larger payload passes and its tail is ignored.
    if (event->payload == nullptr || event->payload_size < sizeof(xeld_scan_query)) return nullptr;
    const xeld_scan_query *q = static_cast<const xeld_scan_query *>(event->payload);
    return sctrl_am_get_config_info_by_uuid(object, q->vm_id, (uint32_t)q->profile);
}

// The block comes from calloc and is handed over through result. If the allocation fails, result
// and result_size keep what they held, and the configuration id handler still returns 0, so its
// return code does not tell the two cases apart.
void ReplyInt(int32_t value, void **result, uint64_t *result_size) {
    int32_t *block = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
    if (block == nullptr) return;
    *block = value;
    *result = block;
    *result_size = sizeof *block;
}

// The Rabq pattern version through a synchronous pattern version query to this module.
void RabqVersion(char *field, size_t size) {
    // Emptied first, so a failed allocation, a failed send or a list without a match all leave a
    // valid empty text in the field.
    field[0] = '\0';
    xeld_event *event = xeld_event_alloc(0);
    if (event == nullptr) {
        XELD_LOG(LOG_CRIT, "xeld_event_alloc() failed");
        return;
    }
    // Source and destination are both this module: the query is answered here while the metrics
    // handler that asked is still running.
    event->src = XELD_MODULE_ID_SCANCTRL;
    event->dst = XELD_MODULE_ID_SCANCTRL;
    event->event_id = XELD_EVENT_SCANENGINE_GET_PATTERNS_VER;
    int rc = send_xeld_event_sync(event);
    if (rc != 0) {
        xeld_event_release(event);
        XELD_LOG(LOG_ERR, "[SCAN] %ssend_xeld_event_sync failed %d", "", rc);
        return;
    }
    xeld_patterns_version *list = static_cast<xeld_patterns_version *>(event->result);
    // The list is taken out of the event before the event is released, because it is still walked
    // below; from here this function owns it and frees it after the loop.
    event->result = nullptr;
    event->result_size = 0;
    xeld_event_release(event);
    static const char kRabq[] = "SKARV Rabq Pattern";
    for (const xeld_patterns_version *v = list; v != nullptr; v = v->next) {
        // The sizeof less one leaves out the NUL, so this compares 18 characters as a prefix and a
        // name with more text after it also matches. The loop does not stop at a match: with
        // several, the last one stays in field.
        if (strncmp(v->name, kRabq, sizeof kRabq - 1) != 0) continue;
        // Minor is padded to three digits and build to two, with no separator: major 5, minor 7,
        // build 3 gives "500703". A text longer than field is cut to size.
        snprintf(field, size, "%ld%03d%02d", (long)v->major, v->minor, v->build);
        XELD_LOG(LOG_DEBUG, "[SCAN] %s: %s", v->name, field);
    }
    xeld_event_free_patterns_version(list);
}

}  // namespace

int sctrl_on_query_config_id(sctrl_manager *, sctrl_obj *object, xeld_event *event, void **result,
                             uint64_t *result_size) {
    scanctrl_am_config_info *info = LookUp(object, event);
    // The id is read while the reference is still held. A missing configuration is answered with
    // the value -2, not with an error code: the handler returns 0 either way.
    ReplyInt(info != nullptr ? info->config->config_id : -2, result, result_size);
    am_config_info_ref_dec(info);
    return 0;
}

int sctrl_on_dup_config(sctrl_manager *, sctrl_obj *object, xeld_event *event, void **, uint64_t *) {
    scanctrl_am_config_info *info = LookUp(object, event);
    if (info == nullptr) return 254;
    // The copy is made before the reference is dropped, since info->config may be used only while
    // it is held. The answer travels in the event with its own release function, so the two output
    // parameters stay unused.
    xeld_am_config *copy = xeld_am_config_copy(info->config);
    am_config_info_ref_dec(info);
    if (copy == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "xeld_am_config_t_copy() ERROR.");
        return 254;
    }
    event->result = copy;
    event->result_size = sizeof *copy;
    event->result_release = xeld_event_free_am_config;
    return 0;
}

int sctrl_on_start_ods(sctrl_manager *, sctrl_obj *object, xeld_event *event, void **, uint64_t *) {
    scanctrl_am_config_info *info = LookUp(object, event);
    // A missing configuration and a filter that could not be generated both return 0 with
    // event->result untouched, so the sender has to look at the result and not at the code.
    if (info == nullptr) return 0;
    xeld_rtscan_filter *filter = generate_rtscan_filter(info);
    am_config_info_ref_dec(info);
    if (filter != nullptr) {
        event->result = filter;
        event->result_size = sizeof *filter;
        event->result_release = xeld_event_free_rtscan_filter;
    }
    return 0;
}

int sctrl_on_stop_ods(sctrl_manager *, sctrl_obj *, xeld_event *, void **, uint64_t *) {
    XELD_LOG(LOG_INFO, "[SCAN] %s", "XELD_EVENT_COMMON_STOP_ODS");
    return 0;
}

int sctrl_on_query_vm(sctrl_manager *, sctrl_obj *, xeld_event *, void **, uint64_t *) {
    // Each query moves the quarantine notice on by one step: after a notice is sent, the first
    // query turns state 1 into 2 and the second turns 2 into 0, which allows notices again.
    quarantine_reset_status();
    return 0;
}

// The sender's id text is copied into a zeroed 48-byte id, bounded by its payload size: the
// lookup compares 48 bytes and must not read past a shorter text. The handle goes into the
// sender's own 64-bit slot; the result itself is never replaced.
int sctrl_on_clone_skc(sctrl_manager *, sctrl_obj *object, xeld_event *event, void **, uint64_t *) {
    KvAm_VmId vm_id = {};
    if (event->payload != nullptr) {
        // A size from 1 to 47 is used as it is; 0, or 48 and more, becomes 47, which keeps the
        // last byte for the NUL. A 36-byte text without a NUL thus copies 36 bytes and the rest
        // stays zero. With size 0 the copy relies on the text's own NUL to stop earlier.
        const size_t n = event->payload_size && event->payload_size < sizeof vm_id ? event->payload_size
                                                                                     : sizeof vm_id - 1;
        strncpy(vm_id, static_cast<const char *>(event->payload), n);
        vm_id[sizeof vm_id - 1] = '\0';
    }
    event->payload = nullptr;  // the sender's text
    event->payload_size = 0;
    // A result smaller than a handle gives no slot; the clone is then skipped and the failure code
    // returned, with nothing written to the sender's memory.
    SKHandle *slot = event->result_size >= sizeof(SKHandle) ? static_cast<SKHandle *>(event->result) : nullptr;
    scanctrl_am_engine *engine = nullptr;
    scanctrl_am_config_info *info = sctrl_am_get_config_and_engine(object, vm_id, SCTRL_PROFILE_REALTIME, &engine);
    if (info == nullptr) return SCTRL_RC_ENGINE_FAILED;  // our choice: as a failed clone
    int status = SCTRL_RC_ENGINE_FAILED;
    // The clone is made before the reference on info is dropped, because engine was obtained
    // together with info and has no reference of its own here.
    if (slot != nullptr && engine != nullptr) status = am_engine_clone_skc(slot, engine);
    am_config_info_ref_dec(info);
    return status;
}

int sctrl_on_engine_version(sctrl_manager *, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    return sctrl_get_engine_version(event);
}

int sctrl_on_patterns_version(sctrl_manager *, sctrl_obj *object, xeld_event *event, void **, uint64_t *) {
    return sctrl_get_patterns_version(object->engine_manager, event);
}

int sctrl_on_suspicious_event(sctrl_manager *, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    XELD_LOG(LOG_DEBUG, ">>Receive Event: %s", "XELD_EVENT_SCANENGINE_SUSPICIOUS_EVENT");
    if (event->payload == nullptr) return -1;
    sctrl_process_suspicious_event(static_cast<const xeld_scan_result *>(event->payload));
    XELD_LOG(LOG_DEBUG, "<<Receive Event: %s", "XELD_EVENT_SCANENGINE_SUSPICIOUS_EVENT");
    return 0;
}

int sctrl_on_dump_topn(sctrl_manager *, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    const char *path = static_cast<const char *>(event->payload);
    if (path == nullptr) return 0;
    const int32_t type = topNScannedFiles.GetCacheType();
    XELD_LOG(LOG_DEBUG, "[TOPN %s Cache] type=%d, size=%u", "Scanned File", (int)type, (unsigned)topNScannedFiles.Size());
    // Opening with "w" empties an existing file before any rows are fetched, so an LRU cache or a
    // failed copy leaves an empty file. The handler returns 0 in these cases too, and when the
    // file cannot be opened.
    FILE *file = fopen(path, "w");
    if (file == nullptr) return 0;
    int count = 0;
    TopNResult<XELDTopNScannedFilesValue> *rows = nullptr;
    // The type is tested first, so no list is asked for from an LRU cache. After a successful copy
    // the rows array belongs to this function, hence the delete[] inside this branch.
    if (type != XELD_CACHE_LRU && topNScannedFiles.CopyTopNList(count, rows)) {
        for (int i = 0; i < count && i < kTopN; i++) {
            const TopNResult<XELDTopNScannedFilesValue> &row = rows[i];
            // Rows are numbered from 1 in the file but from 0 in the log: the first is "Top 10
            // Scanned File [1]:" here and "[TOP10][0]" there.
            fprintf(file, "Top %d %s [%d]:\n", kTopN, "Scanned File", i + 1);
            fprintf(file, " Name                 = %s\n", row.value.file_name.c_str());
            fprintf(file, " Count                = %ju\n", (uintmax_t)row.hit_count);
            fprintf(file, " LastScanDuration(us) = %ju\n", (uintmax_t)row.processing_time);
            topNScannedFiles.DumpTopNMetadataToFile(file, row.value);
            XELD_LOG(LOG_DEBUG, "[TOP%d][%d] count=%ju, lastProcessedTimeInUs=%ju, %s", kTopN, i,
                     (uintmax_t)row.hit_count, (uintmax_t)row.processing_time, row.value.file_name.c_str());
        }
        delete[] rows;
    }
    fclose(file);
    return 0;
}

int sctrl_on_get_metrics(sctrl_manager *, sctrl_obj *, xeld_event *event, void **, uint64_t *) {
    EventDispatchResult *dispatch = static_cast<EventDispatchResult *>(event->result);
    // The sender supplies the result block and it is filled in place, so its type is checked
    // before data is cast to the metrics structure; a mismatch returns 15 with nothing written.
    if (!IsValidEventDispatchResult(dispatch, XELD_DISPATCH_RESULT_TYPE_METRICS)) {
        XELD_LOG(LOG_ERR, "Invalide dispatch result pointer");
        return 15;
    }
    xeld_metrics_collection *m = static_cast<xeld_metrics_collection *>(dispatch->data);
    xeld_metrics_skarv_engine &e = m->skarvEngine;
    // The telemetry call fills a 32-bit integer, so a local takes it and any nonzero value is then
    // turned into true.
    int32_t enabled = 0;
    sctrl_get_telemetry(&e.scanFlag, &e.disableReason, &enabled, &e.metrics, &e.telemetry);
    e.telemetryEnable = enabled != 0;
    XELD_LOG(LOG_DEBUG, "scanctrl_xeld_module_receive_event(): skarvx ScanFlag: %d", (int)e.scanFlag);
    XELD_LOG(LOG_DEBUG, "scanctrl_xeld_module_receive_event(): skarvx DisableReason: %d", (int)e.disableReason);
    XELD_LOG(LOG_DEBUG, "scanctrl_xeld_module_receive_event(): skarvx TelemetryEnabled: %d", (int)e.telemetryEnable);
    XELD_LOG(LOG_DEBUG, "scanctrl_xeld_module_receive_event(): skarvx metrics: %s", e.metrics ? e.metrics : "");
    XELD_LOG(LOG_DEBUG, "scanctrl_xeld_module_receive_event(): skarvx telemetry: %s", e.telemetry ? e.telemetry : "");
    topNScannedFiles.GetTopNMetrics(m->telemetry.topNScannedFiles, kTopN, true);
    // A version that cannot be fetched leaves rabqVer empty and does not fail the query; the
    // metrics gathered above are still delivered.
    RabqVersion(m->rabqVer, sizeof m->rabqVer);
    return 0;
}
