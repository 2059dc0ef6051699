// Actions on detections. Archive members are acted on by the engine during the scan, steered by
// the answers given here; what failed or was left there decides what happens to the whole file
// after the scan. A (action_1st) and B (action_2nd) are the final actions of the last detection.
#include "scanctrl_actions.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "scanctrl_quarantine.h"
#include "scanctrl_scan.h"
#include "xeld_log.h"

namespace {

// Log formats take these texts through %s, so a null path or id is printed as an empty text.
const char *Text(const char *text) { return text ? text : ""; }

// The two actions whose success raises nr_virus_acted. sctrl_take_file_actions compares that count
// with nr_virus to learn whether every detection was dealt with.
bool Cleaned(int32_t action) { return action == XELD_ACTION_CLEAN || action == XELD_ACTION_DELETE; }

constexpr size_t kQuarantineText = 1024;

// Keeps what a quarantine call handed back: its id, size and the kind of copy.
void KeepQuarantine(xeld_scan_result *r, const char *id, int64_t size, int32_t type) {
    // The new id is copied before the old one is freed, so when memory runs out the earlier id,
    // size and type stay together as one consistent set.
    char *copy = strdup(id);
    if (copy == nullptr) return;
    free(r->quarantine_id);
    r->quarantine_id = copy;
    r->quarantine_size = size;
    r->quarantine_type = type;
}

int Quarantine(SKIOPlugIn *plugin, xeld_scan_result *r) {
    if (plugin == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL", r->scan_id);
        return 0;
    }
    char id[kQuarantineText] = "";
    int64_t size = 0;
    int rc = quarantine_file(plugin, r, id, &size, 0);
    // The size decides, not rc: a call that hands back a size above 0 has its id kept even when it
    // reports a failure.
    if (size > 0) KeepQuarantine(r, id, size, 0);
    XELD_LOG(LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d", r->scan_id,
             Text(r->path), rc);
    return rc;
}

// The plug-in refuses to change or remove a file whose bytes changed since the scan opened it;
// the log says why the action failed.
void LogIfChanged(SKIOPlugIn *plugin, const xeld_scan_result *r, int rc) {
    if (rc != 0 && quarantine_file_changed(plugin))
        XELD_LOG(LOG_WARNING, "[SCAN/%X] %s changed since its scan opened it: left alone", r->scan_id, Text(r->path));
}

// Deletes by asking the plug-in to replace the file with nothing. Without a plug-in, or with one
// that lacks cf_Replace, the result stays SK_RC_FAILED.
int Delete(SKIOPlugIn *plugin, xeld_scan_result *r) {
    int rc = SK_RC_FAILED;
    if (plugin != nullptr && SK_IOPLUGIN_HAS(plugin, cf_Replace)) rc = plugin->cf_Replace(plugin->cf_Handle, nullptr);
    LogIfChanged(plugin, r, rc);
    XELD_LOG(LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - delete virus file:%s ret=%d", r->scan_id,
             Text(r->path), rc);
    return rc;
}

// Pass: a suspicious file of a high enough level is backed up when submission is on; always 0.
int Pass(SKIOPlugIn *plugin, xeld_scan_result *r) {
    // Level 2 is the lowest that is backed up. The size limit is 2^31 - 1, so a file of 2147483647
    // bytes still qualifies and one of 2147483648 does not.
    if (!(r->soSubmissionEnabled && r->detection_level > 1 && r->size <= 2147483647u)) {
        XELD_LOG(LOG_DEBUG, "bypass file: soSubmissionEnabled=%d, orve_detection_level=%d, target=%s",
                 (int)r->soSubmissionEnabled, r->detection_level, Text(r->path));
        return 0;
    }
    if (plugin == nullptr) {
        XELD_LOG(LOG_ERR, "Backup suspicious file failed - ioplugin == NULL (orve_detection_level=%d, target=%s)",
                 r->detection_level, Text(r->path));
        return 0;
    }
    char id[kQuarantineText] = "";
    int64_t size = 0;
    // The last argument is 1 here and 0 in Quarantine, the same value that KeepQuarantine then
    // stores as the kind of copy.
    int rc = quarantine_file(plugin, r, id, &size, 1);
    if (size > 0) {
        KeepQuarantine(r, id, size, 1);
        XELD_LOG(LOG_INFO,
                 "Backup suspicious file done - ret=%d, quarantine_info=%s, quarantine_size=%jd, quarantine_type=%d, "
                 "orve_detection_level=%d, target=%s",
                 rc, Text(r->quarantine_id), (intmax_t)r->quarantine_size, r->quarantine_type, r->detection_level,
                 Text(r->path));
    }
    // The backup's rc is only logged. A failed backup must not look like a failed action, or the
    // second action would be taken on a file that is to be passed.
    return 0;
}

// Carries out one action on the whole file. Any result but 0 makes sctrl_engine_take_action_local
// go on to the second action.
int TakeAction(SKIOPlugIn *plugin, SKHandle scan, xeld_scan_result *r, uint8_t action) {
    switch (action) {
    case XELD_ACTION_DENY_ACCESS:
        // Nothing is done to the file itself; the denial lives on as the action recorded in the
        // result.
        XELD_LOG(LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - Deny Access:%s ret=%d", r->scan_id,
                 Text(r->path), 0);
        return 0;
    case XELD_ACTION_QUARANTINE:
        return Quarantine(plugin, r);
    case XELD_ACTION_CLEAN: {
        int rc = r->location_kind == 1 ? am_engine_clean_virus_local(plugin, scan, r) : am_engine_clean_virus(plugin, scan, r);
        LogIfChanged(plugin, r, rc);
        XELD_LOG(LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - SKCleanVirus():%s ret=%d", r->scan_id,
                 Text(r->path), rc);
        return rc;
    }
    case XELD_ACTION_DELETE:
        return Delete(plugin, r);
    case XELD_ACTION_PASS:
        return Pass(plugin, r);
    default:
        // An action value without a case counts as done, so it does not lead to the second action.
        return 0;
    }
}

}  // namespace

// Where no branch assigns *action, the caller's value stands, as it does for a deny or a pending
// quarantine of the whole file.
void sctrl_compressed_member_action(xeld_scan_result *r, int32_t layer, int32_t *action) {
    r->nr_virus_in_compressed_file++;
    uint8_t a = r->action_1st, b = r->action_2nd;
    // One failed action already sends the whole file to quarantine after the scan, so later
    // members are passed untouched.
    if (r->nr_action_error != 0) {
        *action = XELD_ACTION_PASS;
    } else if (a == XELD_ACTION_QUARANTINE) {
        // A member cannot be quarantined alone. With A quarantine and B delete it is deleted now;
        // with A quarantine and B deny only the counter rises, and sctrl_take_file_actions
        // quarantines the file later.
        if (b == XELD_ACTION_CLEAN || b == XELD_ACTION_DELETE) *action = b;
        else r->nr_action_quarantine++;  // the whole file is quarantined after the scan
    } else if (a == XELD_ACTION_CLEAN) {
        *action = XELD_ACTION_CLEAN;
    } else if (a == XELD_ACTION_DELETE || b == XELD_ACTION_DELETE) {
        *action = XELD_ACTION_DELETE;
    } else if (a == XELD_ACTION_DENY_ACCESS) {
        // Reached only when B is not delete, since the branch above takes that case. The count
        // makes sctrl_take_file_actions deny the whole file.
        r->nr_action_deny++;
    }
    XELD_LOG(LOG_NOTICE, "[SCAN/%X] compressed layer= %d, nr_action_error(%d) action=%d", r->scan_id, layer,
             r->nr_action_error, *action);
}

// Judges the engine's first action by its status, 0 meaning success. Returning 0 lets the scan go
// on, 1 asks for a delete of the member, and SCTRL_RC_STOP_SCAN ends the scan.
int sctrl_action_callback(SKHandle context, SKPFCB *pfcb, int32_t *action) {
    (void)context;
    xeld_scan_result *r = sctrl_user_result(pfcb->pf_UserData);
    int32_t status = pfcb->pf_Status;
    // Layer 0 has no member behind it: its status goes into the result itself, not onto a
    // detection node.
    if (pfcb->pf_Layer == 0) {
        r->top_action_status = status;
        if (status != 0) {
            r->nr_action_error++;
            *action = XELD_ACTION_PASS;
        }
        return 0;
    }
    // Recorded before the branches below overwrite *action, so the node keeps the action that was
    // really tried.
    sctrl_scan_set_action_result(r, SCTRL_ACTION_RESULT_FIRST, *action, status);
    int ret = 0;
    uint8_t a = r->action_1st, b = r->action_2nd;
    if (r->nr_action_error != 0) {
        *action = XELD_ACTION_PASS;
    } else if (status == 0) {
        // A pass also ends with status 0 but is not counted, which keeps nr_virus_acted below
        // nr_virus.
        if (Cleaned(*action)) r->nr_virus_acted++;
    } else if (b == XELD_ACTION_DENY_ACCESS || b == XELD_ACTION_PASS) {
        // With B deny or pass the failure is accepted and no action error is raised; a deny is
        // counted so that the whole file is denied later.
        if (b == XELD_ACTION_DENY_ACCESS) r->nr_action_deny++;
        *action = XELD_ACTION_PASS;
    } else if (a == XELD_ACTION_CLEAN && b == XELD_ACTION_QUARANTINE) {
        // The error count is what makes sctrl_take_file_actions choose quarantine once the scan
        // has stopped.
        r->nr_action_error = 1;
        *action = XELD_ACTION_PASS;
        ret = SCTRL_RC_STOP_SCAN;
        XELD_LOG(LOG_DEBUG,
                 "Clean compressed file failed (%d) and break SKARV scanning to take 2nd action to quarantine master "
                 "file!",
                 status);
    } else if (*action == XELD_ACTION_DELETE || (a != XELD_ACTION_DELETE && b != XELD_ACTION_DELETE)) {
        // Either the delete itself failed or neither A nor B is delete, so nothing is left to try
        // on this member.
        r->nr_action_error = 1;
        *action = XELD_ACTION_PASS;
    } else {
        *action = XELD_ACTION_DELETE;
        // Example: A is clean, B is delete and the clean fails. No earlier branch matches, *action
        // becomes delete, and sctrl_action2_callback receives the outcome.
        ret = 1;  // the engine deletes the member now and reports it at time 3
    }
    XELD_LOG(LOG_NOTICE, "[SCAN/%X] compressed layer=%d, nr_action_error(%d) action=%d", r->scan_id, pfcb->pf_Layer,
             r->nr_action_error, *action);
    return ret;
}

int sctrl_action2_callback(SKHandle context, SKPFCB *pfcb, int32_t *action) {
    (void)context;
    xeld_scan_result *r = sctrl_user_result(pfcb->pf_UserData);
    int32_t status = pfcb->pf_Status;
    if (pfcb->pf_Layer == 0) {
        if (status != 0) {
            r->nr_action_error++;
            *action = XELD_ACTION_PASS;
        }
        return 0;
    }
    sctrl_scan_set_action_result(r, SCTRL_ACTION_RESULT_SECOND, *action, status);
    // There is no third action, so a failure here goes straight into the error count and leads to
    // quarantine of the whole file.
    if (status != 0) r->nr_action_error++;
    else if (Cleaned(*action)) r->nr_virus_acted++;
    XELD_LOG(LOG_NOTICE, "[SCAN] %s%d, nr_error(%d) action=%d", "compressed layer=", pfcb->pf_Layer,
             r->nr_action_error, *action);
    return 0;
}

// Writes to the tail of the detection list, so a result must be stored before another detection is
// appended. An unknown kind changes nothing and still returns 0.
int sctrl_scan_set_action_result(xeld_scan_result *r, int32_t kind, int32_t action, int32_t status) {
    xeld_scan_virus_info *node = r ? r->virus_info_tail : nullptr;
    if (node == nullptr) return -1;
    if (kind == SCTRL_ACTION_RESULT_FIRST) {
        node->action_1st = (uint8_t)action;
        node->action_1st_result = status;
    } else if (kind == SCTRL_ACTION_RESULT_SECOND) {
        node->action_2nd = (uint8_t)action;
        node->action_2nd_result = status;
    }
    XELD_LOG(LOG_INFO, "[SCAN/%X] sctrl_scan_set_action_result(%d(%d),%d(%d)) done", r->scan_id, node->action_1st,
             node->action_1st_result, node->action_2nd, node->action_2nd_result);
    return 0;
}

int sctrl_take_file_actions(SKIOPlugIn *plugin, SKHandle scan, xeld_scan_result *r) {
    bool members = r->status == SCTRL_STATUS_VIRUS && r->max_layer != 0 && r->detection_found == 1;
    if (!members) return sctrl_engine_take_action_local(plugin, scan, r);
    bool act = true;
    // The order ranks the outcomes: error or quarantine, then deny, then fully acted, then pass.
    // With 3 detections, 2 acted on and 1 error, the whole file is quarantined although two
    // members were dealt with.
    if (r->nr_error != 0 || r->nr_action_error != 0 || r->nr_action_quarantine != 0) {
        r->action_1st = XELD_ACTION_QUARANTINE;  // quarantine, else deny
        r->action_2nd = XELD_ACTION_DENY_ACCESS;
    } else if (r->nr_action_deny != 0) {
        r->action_1st = XELD_ACTION_DENY_ACCESS;
        act = false;
    } else if (r->nr_virus_acted == r->nr_virus) {
        r->action_1st = XELD_ACTION_CLEAN;  // every member was cleaned or deleted
        act = false;
    } else if (r->nr_virus_in_compressed_file != 0) {
        // Some members were left as they were without error, deny or quarantine, for example 1 of
        // 2 acted on. If no member was counted at all, act stays true and the configured actions
        // run on the file.
        r->action_1st = XELD_ACTION_PASS;
        act = false;
    }
    XELD_LOG(LOG_INFO,
             "[SCAN/%X] %ssctrl_engine_take_action_local(%d,%d) for compressed file nr_error(%d), nr_action_error(%d), "
             "nr_virus(%d/%d), nr_virus_in_compressed_file(%d), nr_action_deny(%d) nr_action_quarantine(%d)",
             r->scan_id, act ? "" : "SKIP ", r->action_1st, r->action_2nd, r->nr_error, r->nr_action_error,
             r->nr_virus_acted, r->nr_virus, r->nr_virus_in_compressed_file, r->nr_action_deny, r->nr_action_quarantine);
    if (act) return sctrl_engine_take_action_local(plugin, scan, r);
    // Set here because sctrl_engine_take_action_local, which otherwise stores it, is skipped.
    r->action_1st_result = 0;
    return 0;
}

int sctrl_engine_take_action_local(SKIOPlugIn *plugin, SKHandle scan, xeld_scan_result *r) {
    XELD_LOG(LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): taking 1st action: %d", r->scan_id, r->action_1st);
    r->action_1st_result = TakeAction(plugin, scan, r, r->action_1st);
    if (r->action_1st_result == 0) {
        // Set so that a second action that was not needed does not read as a failed one.
        r->action_2nd_result = 0;
        return 0;
    }
    XELD_LOG(LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): taking 2nd action: %d", r->scan_id, r->action_2nd);
    r->action_2nd_result = TakeAction(plugin, scan, r, r->action_2nd);
    // Returns 0 even when both actions failed; callers find the outcome in action_1st_result and
    // action_2nd_result.
    return 0;
}
