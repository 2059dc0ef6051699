// One file through the engine: a private context per scan, the content checks, the engine scan
// with its callbacks, the verdict from the engine's return and the counters, then the actions.
// The private context is created and quit under am_engine_mutex; the scan itself runs without it.
#include <stdlib.h>
#include <string.h>

#include "scanctrl_actions.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_hash.h"
#include "scanctrl_scan.h"
#include "xeld_log.h"

namespace {

const char *Text(const char *text) { return text ? text : ""; }

// Seconds since the timer started, or 0 without a timer, so callers can subtract two readings
// without checking.
double Elapsed(const am_time_info *t) { return t && t->timer ? g_timer_elapsed(t->timer, nullptr) : 0; }

// Only "PACP_" detections: treated as not scanned, the detections dropped.
void OverridePacp(xeld_scan_result *r, const char *path) {
    r->status = SCTRL_STATUS_NOT_SCANNED;
    r->action_1st = XELD_ACTION_PASS;
    r->action_2nd = XELD_ACTION_NONE;
    // Frees the recorded detections but leaves nr_virus and nr_pacp as they were.
    xeld_event_free_virus_info(r);
    XELD_LOG(LOG_DEBUG, "Overwrite PACP file virus_found to %d, actions to (%d/%d), target=%s", r->status,
             r->action_1st, r->action_2nd, path);
}

// Detections outrank an engine error, which outranks the rest; with rc 0, unscannable objects come
// next and clean is last. With 2 detections of which 1 is "PACP_" the file is a virus; with 2 of 2
// it is treated as not scanned.
void Verdict(xeld_scan_result *r, int rc, const char *path) {
    if (rc != 0) {
        if (r->nr_virus == 0) {
            r->status = SCTRL_STATUS_FAILED;
            // A code stored by the callbacks is more specific than the engine's return and is
            // kept.
            if (r->error_code == 0) r->error_code = rc;
            sctrl_scan_add_virus_info(r, nullptr, nullptr, SCTRL_STATUS_FAILED, SCTRL_MALWARE_OTHER);
        } else if (r->nr_virus == r->nr_pacp) {
            OverridePacp(r, path);
        } else {
            r->status = SCTRL_STATUS_VIRUS;
        }
    } else if (r->nr_virus != 0) {
        if (r->nr_virus == r->nr_pacp) OverridePacp(r, path);
        else r->status = SCTRL_STATUS_VIRUS;
    } else if (r->nr_unscannable != 0) {
        // One unscannable member is enough, and it replaces a status set earlier, such as active
        // content.
        r->status = SCTRL_STATUS_UNSCANNABLE;
        sctrl_scan_add_virus_info(r, nullptr, nullptr, SCTRL_STATUS_UNSCANNABLE, SCTRL_MALWARE_OTHER);
    } else if (r->status == SCTRL_STATUS_NONE) {
        // Only an untouched status becomes clean, so the results of the content checks and the
        // macro detection are preserved.
        r->status = SCTRL_STATUS_CLEAN;
    }
}

void CalculateHashes(SKIOPlugIn *plugin, xeld_scan_result *r, const char *path) {
    if (!r->hash_config.enabled) return;
    int rc = SctrlCalculateFileHashes(plugin, r);
    // A failed hash is only logged; the verdict and the actions go on.
    if (rc != 0) XELD_LOG(LOG_ERR, "[SCAN/%X] calculate file hash failed: rc=%d, file=%s", r->scan_id, rc, path);
}

// The actions the verdict asks for; the function's return.
// The "<path>: " head of its lines is made only where a line is logged, not for each clean file.
int Act(SKIOPlugIn *plugin, SKHandle scan, xeld_scan_result *r, const char *path) {
    // Expects the final status from Verdict. The return says whether the file was handled, not
    // whether it was infected: a virus gives 0 like a clean file.
    switch (r->status) {
    case SCTRL_STATUS_CLEAN:
        return 0;
    case SCTRL_STATUS_VIRUS: {
        CalculateHashes(plugin, r, path);
        // The outcome of the actions is logged and left in the result; it does not change the
        // return.
        int ret = sctrl_take_file_actions(plugin, scan, r);
        XELD_LOG(LOG_WARNING, "[SCAN] %ssctrl_engine_take_action_local(%d(%d),%d(%d)) ret=%d(%d)",
                 sctrl_target_prefix(r).c_str(), r->action_1st, r->action_1st_result, r->action_2nd,
                 r->action_2nd_result, ret, r->error_code);
        return 0;
    }
    case SCTRL_STATUS_FAILED:
        // No action is taken on a file whose scan failed, so both are set to pass.
        r->action_1st = r->action_2nd = XELD_ACTION_PASS;
        XELD_LOG(LOG_WARNING, "[SCAN] %sscan error - ret=%d(%d)", sctrl_target_prefix(r).c_str(),
                 SCTRL_RC_ENGINE_FAILED, r->error_code);
        return SCTRL_RC_ENGINE_FAILED;
    case SCTRL_STATUS_UNSCANNABLE: {
        CalculateHashes(plugin, r, path);
        // The configured action for unscannable files replaces whatever the callbacks left in
        // action_1st, with pass as the second action.
        r->action_1st = r->action_other;
        r->action_2nd = XELD_ACTION_PASS;
        int ret = sctrl_engine_take_action_local(plugin, scan, r);
        XELD_LOG(r->action_1st == XELD_ACTION_PASS ? LOG_NOTICE : LOG_WARNING,
                 "[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)",
                 sctrl_target_prefix(r).c_str(), r->action_1st, r->action_1st_result, ret, r->error_code);
        return 0;
    }
    default:
        // Statuses such as not scanned, active content or MIME blocked end here without an action;
        // the caller has to read r->status to tell them from a failure.
        return SCTRL_RC_ENGINE_FAILED;
    }
}

// The configuration's MIME lists, each later hit overriding an earlier one.
void ApplyMimeLists(xeld_scan_result *r, const scanctrl_am_config_info *info, const char *mime) {
    // A missing process list places no restriction; an existing one excludes every type it does
    // not name. The block list is tested last, so a type on both the exclude and the block list
    // ends as blocked.
    if (info->mime_typelist_Process_array && !scanctrl_mime_type_matching(mime, info->mime_typelist_Process_array))
        r->status = SCTRL_STATUS_MIME_EXCLUDED;
    if (scanctrl_mime_type_matching(mime, info->mime_typelist_ProcessExclude_array))
        r->status = SCTRL_STATUS_MIME_EXCLUDED;
    if (scanctrl_mime_type_matching(mime, info->mime_typelist_ProcessBlock_array))
        r->status = SCTRL_STATUS_MIME_BLOCKED;
}

}  // namespace

// Reports through r->status, not through its return, which is always 0. A status other than none
// makes am_engine_scanfile_local skip the engine scan.
int am_engine_scan_content(SKHandle context, SKIOPlugIn *plugin, xeld_scan_result *r) {
    am_engine_check_mime_type(context, plugin, r);
    const char *mime = nullptr;
    if (r->option & XELD_SCAN_OPT_MIME_CHECK) {
        int32_t mismatch = 0;
        xeld_scan_object_info *node =
            sctrl_scan_add_object_info(r, nullptr, r->extension, r->true_type, r->sub_true_type, &mismatch);
        mime = node ? node->mime_type : nullptr;
        const scanctrl_am_config_info *info = static_cast<const scanctrl_am_config_info *>(r->config_ref);
        // A blocked mismatch comes first; the MIME lists are then not consulted.
        if (mismatch && (r->option & XELD_SCAN_OPT_BLOCK_UNSUITABLE)) {
            sctrl_scan_add_virus_info(r, nullptr, "ZR_BLOCK_UNSUITABLE_EXTENSION", SCTRL_STATUS_UNSUITABLE_EXTENSION,
                                      SCTRL_MALWARE_BLOCKED_FILE_TYPE);
            r->status = SCTRL_STATUS_UNSUITABLE_EXTENSION;
        } else if (am_config_info_check(info) && mime != nullptr) {
            ApplyMimeLists(r, info, mime);
        }
        if (mime)
            XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%d)\n",
                     r->true_type, r->sub_true_type, mime, mismatch);
        else
            XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mismatch(%d)\n", r->true_type,
                     r->sub_true_type, mismatch);
    } else if (r->option & XELD_SCAN_OPT_RECORD_DATA_TYPE) {
        xeld_scan_object_info *node =
            sctrl_scan_add_object_info(r, nullptr, r->extension, r->true_type, r->sub_true_type, nullptr);
        mime = node ? node->mime_type : nullptr;
        XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%d)\n", r->true_type,
                 r->sub_true_type, 0);
    }
    // The result keeps its own copy, since mime points into the object node. The copy is made
    // before the old text is freed, so a failed strdup leaves the earlier text in place.
    if (mime != nullptr) {
        char *copy = strdup(mime);
        if (copy != nullptr) {
            if (r->result_text_a != nullptr) {
                XELD_LOG(LOG_NOTICE, "am_engine_scanfile_local() - releasing mime_type(%s) which was allocated previously\n",
                         r->result_text_a);
                free(r->result_text_a);
            }
            r->result_text_a = copy;
        }
    }
    // Skipped once a check above has already decided the file.
    if (r->status == SCTRL_STATUS_NONE && (r->option & XELD_SCAN_OPT_ACTIVE_CONTENT))
        am_engine_scan_active_content(plugin, r);
    return 0;
}

int am_engine_scanfile_local(SKIOPlugIn *plugin, scanctrl_am_engine *engine, const char *path, xeld_scan_result *r) {
    if (engine == nullptr) {
        XELD_LOG(LOG_ERR, "sctrl_enginfo_scanfile_local(): enginfo is NULL.");
        return SCTRL_RC_ENGINE_FAILED;
    }
    if (r == nullptr) return SCTRL_RC_ENGINE_FAILED;
    SKHandle scan = 0;
    // From here on the function has no early return, so that every path reaches am_engine_quit_skc
    // and the private context is released.
    if (am_engine_clone_skc(&scan, engine) != 0) return SCTRL_RC_ENGINE_FAILED;
    const char *target = Text(path);

    am_time_info *timing = r->time_info;
    double started = 0;
    if (timing) {
        timing->engine_phase = timing->action_phase = 0;
        started = Elapsed(timing);
    }

    // Lives on this stack frame, which is enough because the engine's callbacks use it only while
    // SKScanResource runs.
    sctrl_scan_user_data user = {r, plugin};
    int rc = 0;
    bool reached_engine = true;
    if (plugin != nullptr) {
        SKResourceHandle *handle = nullptr;
        // If this fails, rc stays nonzero, the content checks and scan are skipped, and Verdict
        // turns the result into a failure unless detections are already counted.
        rc = SKOpenResource(plugin, SK_RESOURCE_PLUGIN, 1, 0, 0, &handle);
        if (rc != 0) {
            XELD_LOG(LOG_ERR, "sctrl_engine_scanfile_local(): SKScanResource() failed. error code: %d", rc);
            reached_engine = false;
        } else {
            am_engine_scan_content(scan, plugin, r);
            // When the content checks have decided, rc is still 0 and Verdict keeps their status.
            if (r->status == SCTRL_STATUS_NONE) {
                XELD_LOG(LOG_DEBUG, "SE_VIRUS_UNKNOWN: begin SKScanResource");
                SKResource resource = {path, path, handle, SK_RESOURCE_PLUGIN};
                rc = SKScanResource(scan, &resource, &user);
            }
            // Closed only after the scan, because the resource passed to the engine refers to this
            // handle.
            SKCloseResource(handle);
        }
    } else {
        // Without a plug-in the engine opens the path itself and am_engine_scan_content is not
        // run.
        XELD_LOG(LOG_DEBUG, "No ioplugin: begin SKScanResource()");
        SKResource resource = {path, path, nullptr, SK_RESOURCE_PLUGIN};
        rc = SKScanResource(scan, &resource, &user);
    }
    // Also set when the content checks stopped the scan or the scan returned an error; only a
    // failed open leaves it unset.
    if (reached_engine) r->engine_scanned = 1;

    Verdict(r, rc, target);
    double engine_done = 0;
    if (timing) {
        engine_done = Elapsed(timing);
        // Covers opening, the content checks, the scan and the verdict; the time spent in Act is
        // measured separately below.
        timing->engine_phase = engine_done - started;
    }

    int ret = Act(plugin, scan, r, target);

    if (timing) timing->action_phase = Elapsed(timing) - engine_done;
    // Act still uses the context for its actions, so it may be quit only now.
    am_engine_quit_skc(scan);
    XELD_LOG(LOG_INFO, "am_engine_scanfile_local() << ret:%d\n", ret);
    return ret;
}
