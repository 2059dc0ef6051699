// The engine callbacks of a scan: every object the engine reports becomes a clean count, an error,
// an archive member or a detection chosen among the three detection slots. The slots hold one
// object's candidates only: they are emptied before an object's sources fill them and again once
// its detection is recorded, so no later object inherits them.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "scanctrl_actions.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_metainv.h"
#include "scanctrl_options.h"
#include "scanctrl_scan.h"
#include "xeld_hex.h"
#include "xeld_log.h"

// A row's position is the malware type number, and it also indexes first_action_by_type and
// second_action_by_type, so rows can't be reordered on their own. FillGlobalSlot matches a major
// name against the rows from the top by prefix and stops at the first hit: "Trojan.X" gives type
// 1. Where one row is a prefix of another, their order decides the result.
const char *const sctrl_malware_types[XELD_MALWARE_TYPE_COUNT] = {
    "Joke",           "Trojan",           "Virus",         "Test_Virus",        "Spyware",     "Packer",
    "Generic",        "Other",            "Active Content", "Blocked File Type", "CVE Exploit", "Heuristic File",
    "VKF_",           "UDF_",             "Brakk",         "Brakk Adc",         "Predictive Detection"};

namespace {

// Compared with the whole virus name, ignoring case, so a longer name that merely begins like one
// of these does not match.
const char *const kOfficeMacros[] = {"GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",
                                     "GenericMac7_XM",   "GenericMac8_P97M", "GenericMac8_W97M",
                                     "GenericMac8_X97M", "GenericMac_W97M",  "GenericMac_XM"};

// DetermineFinalAction indexes this with the slot number, so the order has to follow the
// SCTRL_SLOT_ values.
const char *const kSlotNames[XELD_DETECTION_SLOT_COUNT] = {"UDF", "VKF", "GLOBAL"};

// Scan errors that make an object unscannable rather than failed; the error callback's set lacks -66.
const int32_t kUnscannableScan[] = {-92, -91, -82, -74, -73, -66, -65};
// An object with -66 that arrives through sctrl_scan_error_callback is therefore counted in
// nr_scan_error, not in nr_unscannable.
const int32_t kUnscannableError[] = {-92, -91, -82, -74, -73, -65};

// sctrl_process_file turns this status into success before any callback sees it.
constexpr int32_t kZipCrcError = -70;
constexpr uint32_t kSourcesReadable = 27;  // the sources are read only above this size word
// One past the last row, used as "no match". It may be stored as a slot's malware_type but must
// not index the per-type action arrays, which is why as_level0 replaces it with "Other".
constexpr int32_t kNoMalwareRow = XELD_MALWARE_TYPE_COUNT;

// Indexes into a result's orve_actions: first and second action by level 1 to 4, then the overrides
// of the maker's and the user's list.
constexpr int kOrveFirst = 0;
// With four levels the first actions take indexes 0 to 3, the second actions 4 to 7, the
// maker's-list override 8 and the user-list override 9.
constexpr int kOrveSecond = XELD_ORVE_LEVEL_COUNT;
constexpr int kOverwriteVkf = 2 * XELD_ORVE_LEVEL_COUNT;
constexpr int kOverwriteUdf = kOverwriteVkf + 1;

// The length is deduced from the array, so the two sets of different size need no separate count.
template <size_t N>
bool In(const int32_t (&set)[N], int32_t value) {
    for (int32_t v : set)
        if (v == value) return true;
    return false;
}

const char *Text(const char *text) { return text ? text : ""; }
// Unlike Text, this keeps null as null. RecordDetection relies on that to fall back from a missing
// long name to the virus name.
char *Copy(const char *text) { return text ? strdup(text) : nullptr; }
// A null text matches nothing; the prefix itself must not be null.
bool StartsWith(const char *text, const char *prefix) {
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

// The virus name doubles as the slot's "in use" mark. SetSlotTexts stores an empty string for a
// null name, so a slot filled from a nameless detection still counts as filled.
bool Filled(const xeld_scan_detection_slot &slot) { return slot.virus_name != nullptr; }

// The slots own their four strings. Zeroing each slot after freeing makes it read as unfilled and
// lets this be called again without freeing anything twice.
void EmptySlots(xeld_scan_result *r) {
    for (xeld_scan_detection_slot &slot : r->detection_slots) {
        // current_sha1 may borrow a slot's string, so it is dropped by pointer comparison before
        // that string is freed; otherwise the result would keep a dangling pointer.
        if (r->current_sha1 != nullptr && r->current_sha1 == slot.detected_sha1) r->current_sha1 = nullptr;
        free(slot.virus_name);
        free(slot.long_name);
        free(slot.malware_type_name);
        free(slot.detected_sha1);
        memset(&slot, 0, sizeof slot);
    }
}

// The old strings are freed first because one object can carry several sources of the same kind;
// the last one read replaces the earlier ones.
void SetSlotTexts(xeld_scan_detection_slot &slot, const char *virus, const char *long_name, const char *major) {
    free(slot.virus_name);
    free(slot.long_name);
    free(slot.malware_type_name);
    slot.virus_name = strdup(Text(virus));
    slot.long_name = Copy(long_name);
    slot.malware_type_name = Copy(major);
}

// A maker's-list (1) or user-list (2) source: its own action unless the configuration overrides it.
void FillListSlot(xeld_scan_result *r, const SKVirusInfo *info, const SKDetectSource &source) {
    bool maker = source.ds_Type == SK_SOURCE_MAKER_LIST;
    xeld_scan_detection_slot &slot = r->detection_slots[maker ? SCTRL_SLOT_VKF : SCTRL_SLOT_UDF];
    SetSlotTexts(slot, info->vi_Name, source.ds_LongName, maker ? "VKF_DETECTION" : "UDF_DETECTION");
    // Two hex digits for each hash byte plus the terminator.
    char sha1[2 * XELD_SHA1_SIZE + 1];
    hash_binary_to_string(source.ds_SHA1, sha1, XELD_SHA1_SIZE, 0);
    free(slot.detected_sha1);
    slot.detected_sha1 = strdup(sha1);
    // XELD_ACTION_NONE in the configuration means "no override" and lets the source's own
    // ds_Action through.
    uint8_t overwrite = r->orve_actions[maker ? kOverwriteVkf : kOverwriteUdf];
    slot.action_1st = overwrite != XELD_ACTION_NONE ? overwrite : (uint8_t)source.ds_Action;
    slot.action_2nd = XELD_ACTION_PASS;
    slot.malware_type = maker ? SCTRL_MALWARE_VKF : SCTRL_MALWARE_UDF;
    // Not a pattern level. As it differs from 0, the comparison with detection_aggressiveness in
    // RecordDetection does not apply to list detections.
    slot.level = -1;
}

// A global-pattern source: the malware type and the actions by the detection level.
void FillGlobalSlot(SKHandle context, xeld_scan_result *r, const SKVirusInfo *info, const SKDetectSource &source) {
    // Zeroed before the query. The results are used only when the call succeeds, which "known"
    // records for the rest of the function.
    SKVirusProperty property;
    memset(&property, 0, sizeof property);
    bool known = SKGetVirusPropertyByName(context, Text(info->vi_Name), SK_VPN_QUERY_MAJOR, 0, &property) >= 0;
    if (!known) XELD_LOG(LOG_ERR, "[SCAN/%X] SKGetVirusPropertyByName(SKVPN_QUERY_MAJOR) failed.", r->scan_id);
    // The extra byte keeps the name terminated even if the engine fills the whole field. After a
    // failed query the name stays empty, matches no row, and a level-0 detection ends up without a
    // malware type.
    char major[SK_MAJOR_NAME_SIZE + 1] = {};
    if (known) memcpy(major, property.vp_MajorName, SK_MAJOR_NAME_SIZE);

    // Pass is the starting point; each branch below replaces both actions.
    uint8_t first = XELD_ACTION_PASS;
    int16_t second = XELD_ACTION_PASS;
    // Takes both actions from the per-type configuration. The index must be below
    // XELD_MALWARE_TYPE_COUNT.
    auto by_type = [&](int32_t index) {
        first = r->first_action_by_type[index];
        second = r->second_action_by_type[index];
    };
    // The actions of a level-0 detection of the given type (also those of levels below 0 or above 4).
    auto as_level0 = [&](int32_t index) {
        // With active action on, the engine's recommended pair is used, or pass for both if the
        // property query failed. The configured pair for the type is not consulted, except for
        // "Generic" below.
        if (r->active_action_enable) {
            first = known ? (uint8_t)property.vp_Action1 : (uint8_t)XELD_ACTION_PASS;
            second = known ? (int16_t)property.vp_Action2 : (int16_t)XELD_ACTION_PASS;
            XELD_LOG(LOG_INFO, "Global pattern: set active action!");
            // "Generic" is the exception: a configured first action other than none replaces the
            // engine's recommendation, and the configured second action comes with it.
            if (index == SCTRL_MALWARE_GENERIC && r->first_action_by_type[SCTRL_MALWARE_GENERIC] != XELD_ACTION_NONE)
                by_type(SCTRL_MALWARE_GENERIC);
        } else {
            // A name in no row of the table takes the actions of "Other"; the table has no row 17.
            by_type(index < XELD_MALWARE_TYPE_COUNT ? index : SCTRL_MALWARE_OTHER);
        }
    };

    // The level picks where the actions come from: 0 uses the malware type, 1 to 4 use
    // orve_actions, and the rest are handled as "Other".
    int32_t level = info->vi_Level;
    int32_t index = SCTRL_MALWARE_OTHER;
    if (level == 0) {
        index = kNoMalwareRow;
        // The loop ends at the first matching row, since index then no longer equals
        // kNoMalwareRow.
        for (int32_t i = 0; i < XELD_MALWARE_TYPE_COUNT && index == kNoMalwareRow; i++)
            if (StartsWith(major, sctrl_malware_types[i])) index = i;
        // Only logged. The detection is kept, with the out-of-table number as its type.
        if (index == kNoMalwareRow) XELD_LOG(LOG_ERR, "Global pattern: error malware type = %d", index);
        as_level0(index);
    } else if (level == 1) {
        index = SCTRL_MALWARE_CVE_EXPLOIT;
        // Level 1 sits at offset 0 of both halves, so no level arithmetic is needed here.
        first = r->orve_actions[kOrveFirst];
        second = r->orve_actions[kOrveSecond];
    } else if (level >= 2 && level <= XELD_ORVE_LEVEL_COUNT) {
        index = SCTRL_MALWARE_HEURISTIC_FILE;
        // Levels count from 1 and the array from 0: level 3 reads index 2 for the first action and
        // index 6 for the second.
        first = r->orve_actions[kOrveFirst + level - 1];
        second = r->orve_actions[kOrveSecond + level - 1];
    } else {
        // Below 0, and above the four levels a configuration has actions for: "Other" as for level 0.
        as_level0(SCTRL_MALWARE_OTHER);
    }

    // This has to follow the level choice because it overrides the actions found there. The
    // malware type and level stay as they were; only the actions change.
    if (StartsWith(info->vi_Name, "SKX_")) {
        uint8_t predictive = r->first_action_by_type[SCTRL_MALWARE_PREDICTIVE];
        // Only quarantine or pass is taken over from the predictive setting; with another value
        // the actions chosen by level remain.
        if (predictive == XELD_ACTION_QUARANTINE || predictive == XELD_ACTION_PASS) by_type(SCTRL_MALWARE_PREDICTIVE);
        // Tested last so that assessment mode wins over every action chosen above, including the
        // predictive one. The detection is still recorded, just without an effect on the file.
        if (sctrl_skarvx_scan_config.load() & SCTRL_SKARVX_ASSESSMENT_MODE) {
            first = second = XELD_ACTION_PASS;
            XELD_LOG(LOG_INFO, "[SCAN/%X] skarvx assessment mode enabled. Change action to pass", r->scan_id);
        }
    }

    // The slot is written once everything is decided. A further pattern source of the same object
    // overwrites it.
    xeld_scan_detection_slot &slot = r->detection_slots[SCTRL_SLOT_GLOBAL];
    SetSlotTexts(slot, info->vi_Name, source.ds_LongName, major);
    slot.malware_type = index;
    slot.level = level;
    slot.action_1st = first;
    slot.action_2nd = second;
}

// The winning slot: the user's list, else the global pattern unless it passes and the maker's list
// has the object, else the maker's list; -1 when no slot is filled.
int DetermineFinalAction(xeld_scan_result *r, const char *target) {
    // All candidates are logged before the choice, so the log also shows the detections that lose.
    for (int i = 0; i < XELD_DETECTION_SLOT_COUNT; i++) {
        const xeld_scan_detection_slot &s = r->detection_slots[i];
        if (!Filled(s)) continue;
        XELD_LOG(LOG_DEBUG,
                 "[SCAN/%X] %s detection event: virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d detectedSHA1=%s "
                 "target=%s",
                 r->scan_id, kSlotNames[i], Text(s.virus_name), Text(s.long_name), Text(s.malware_type_name),
                 s.malware_type, s.action_1st, s.action_2nd, s.level, Text(s.detected_sha1), target);
    }
    // For example, a global detection with first action pass gives way to a filled maker's-list
    // slot, but one with quarantine wins over it. A filled user-list slot beats both, even if its
    // own action is pass.
    const xeld_scan_detection_slot *slots = r->detection_slots;
    int winner = -1;
    if (Filled(slots[SCTRL_SLOT_UDF])) winner = SCTRL_SLOT_UDF;
    else if (Filled(slots[SCTRL_SLOT_GLOBAL]))
        winner = slots[SCTRL_SLOT_GLOBAL].action_1st == XELD_ACTION_PASS && Filled(slots[SCTRL_SLOT_VKF]) ? SCTRL_SLOT_VKF
                                                                                                     : SCTRL_SLOT_GLOBAL;
    else if (Filled(slots[SCTRL_SLOT_VKF])) winner = SCTRL_SLOT_VKF;
    // Reached when an object was reported without a usable source. RecordDetection then counts it
    // as clean.
    if (winner < 0) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] No virus detection event found for judging final action! Target=%s", r->scan_id,
                 target);
        return -1;
    }
    const xeld_scan_detection_slot &w = slots[winner];
    // This borrows the slot's string without copying it, so it is valid only until the slots are
    // emptied. A global detection has no hash in its slot and leaves current_sha1 untouched.
    if (winner != SCTRL_SLOT_GLOBAL) r->current_sha1 = w.detected_sha1;
    // The winner's actions and level move to the result here. They describe the most recent
    // detection only; an earlier object's values are overwritten.
    r->action_1st = w.action_1st;
    r->action_2nd = (uint8_t)w.action_2nd;
    r->detection_level = w.level;
    XELD_LOG(LOG_NOTICE, "Final detection event (%s): virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d target=%s",
             kSlotNames[winner], Text(w.virus_name), Text(w.long_name), Text(w.malware_type_name), w.malware_type,
             w.action_1st, w.action_2nd, w.level, target);
    return winner;
}

// Records the winning detection of an object and its member action; the slots are emptied after.
int RecordDetection(xeld_scan_result *r, const SKPFCB *pfcb, const char *member, int32_t *action) {
    // The steps below depend on their order: choose the winner, add the record while current_sha1
    // still points into the slot, adjust the actions, log, and empty the slots last.
    const char *target = Text(pfcb->pf_FilePath);
    int winner = DetermineFinalAction(r, target);
    if (winner < 0) {
        r->nr_clean++;
        return 0;
    }
    // A reference into the result's slots, as is the name taken from it, so neither may be used
    // after EmptySlots.
    const xeld_scan_detection_slot &w = r->detection_slots[winner];
    const char *name = w.long_name ? w.long_name : w.virus_name;
    // nr_pacp counts a subset of nr_virus. Verdict compares the two and drops the detections if
    // they are equal, so both must be raised for such a name.
    if (StartsWith(name, "PACP_")) {
        r->nr_pacp++;
        if (strcmp(name, "PACP_CORRUPTPE.STD") == 0) {
            r->corrupted = 1;
            XELD_LOG(LOG_DEBUG, "[SCAN/%X] Found corrupted file %s", r->scan_id, target);
        }
    }
    sctrl_scan_add_virus_info(r, member, name, SCTRL_STATUS_VIRUS, w.malware_type);
    // The borrowed hash is needed only while the record is added; clearing it here keeps it from
    // being attached to a later one.
    r->current_sha1 = nullptr;
    r->nr_virus++;
    r->detection_found = 1;

    // Layer 0 is the scanned file itself, whose actions are taken after the scan; only archive
    // members are handled during it. The bypass below changes the result's actions and leaves
    // *action alone.
    if (pfcb->pf_Layer > 0) sctrl_compressed_member_action(r, pfcb->pf_Layer, action);

    // A bypass lowers the actions to pass but keeps the detection counted and recorded. Levels
    // other than 0 are held against prevention_level: level 3 with prevention 2 is bypassed, with
    // prevention 3 it is not. Level 0 uses detection_aggressiveness instead. When level and
    // aggressiveness are both nonzero, neither test applies.
    if (r->detection_level != 0 && r->detection_aggressiveness == 0) {
        if (r->prevention_level < r->detection_level) {
            r->action_1st = r->action_2nd = XELD_ACTION_PASS;
            XELD_LOG(LOG_INFO, "[SCAN/%X] scan [%s] prevention_level(%d) < orve_detection_level(%d), bypass",
                     r->scan_id, target, r->prevention_level, r->detection_level);
        }
    } else if (r->detection_level == 0 && r->prevention_level < r->detection_aggressiveness) {
        r->action_1st = r->action_2nd = XELD_ACTION_PASS;
        XELD_LOG(LOG_INFO, "[SCAN/%X] scan [%s] prevention_level(%d) < rule_detection_level(%d), bypass", r->scan_id,
                 target, r->prevention_level, r->detection_aggressiveness);
    }
    XELD_LOG(LOG_NOTICE, "[SCAN/%X] [Virus Found]: %s %s (%s) (%s) (orve_detection_level=%d) (action: %d, %d)",
             r->scan_id, target, Text(member), name, Text(w.malware_type_name), r->detection_level, r->action_1st,
             r->action_2nd);
    EmptySlots(r);
    return 0;
}

// The error node of a member's scan error (with option bit 4) and the error code.
void RecordScanError(xeld_scan_result *r, const SKPFCB *pfcb, const char *member) {
    if (pfcb->pf_Layer > 0 && (r->option & XELD_SCAN_OPT_RECORD_ERRORS))
        sctrl_scan_add_error_info(r, member, pfcb->pf_Status);
    // Each error overwrites the previous code, with or without an error node. Verdict keeps this
    // code and uses the engine's return only if it is still 0.
    r->error_code = pfcb->pf_Status;
}

void DumpPfcb(const SKPFCB *pfcb, int32_t time, int32_t action) {
    // Leaves early so that the chain is not walked when debug logging is off.
    if (!XELD_LOG_ENABLED(LOG_DEBUG)) return;
    XELD_LOG(LOG_DEBUG, "dump_pfcb: time=%d status=%d action=%d layer=%d file=%s", time, pfcb->pf_Status, action,
             pfcb->pf_Layer, Text(pfcb->pf_FileName));
    // The bound is inclusive because the chain starts at the outermost object: layer 2 prints
    // entries 0, 1 and 2. The second condition keeps a deep layer inside the arrays.
    for (int32_t i = 0; i <= pfcb->pf_Layer && i < SK_MAX_CHAIN; i++)
        XELD_LOG(LOG_DEBUG, "dump_pfcb: [%d] %s dt(%d,%d)", i, Text(pfcb->pf_ChainName[i]), pfcb->pf_DataType[i],
                 pfcb->pf_DataSubType[i]);
}

}  // namespace

// The single entry the engine calls for each object. It checks the pointers the callbacks rely on,
// then dispatches by the time of the call; the callbacks themselves do not repeat these checks.
int sctrl_process_file(SKHandle context, SKPFCB *pfcb, int32_t time, int32_t *action) {
    if (pfcb == nullptr) {
        XELD_LOG(LOG_ERR, "%s: pfcb NULL", __func__);
        return 0;
    }
    if (sctrl_user_result(pfcb->pf_UserData) == nullptr) {
        XELD_LOG(LOG_ERR, "%s: sresult NULL", __func__);
        return 0;
    }
    // The engine may pass no action; pointing to a local lets the code below read and write it
    // without testing for null.
    int32_t unused = SK_ACTION_NONE;
    if (action == nullptr) action = &unused;
    // Dumped before the CRC status is rewritten, so the log shows the status the engine reported.
    DumpPfcb(pfcb, time, *action);
    // Both the status and the action are reset. With the status alone, the test below could still
    // send the object to the error callback.
    if (pfcb->pf_Status == kZipCrcError) {
        XELD_LOG(LOG_INFO,
                 "Filename=[%s] ZIP CRC error encountered. Changing status to SK_RC_NO_ERROR and setting action to -1",
                 Text(pfcb->pf_FileName));
        pfcb->pf_Status = SK_RC_OK;
        *action = SK_ACTION_NONE;
    }
    switch (time) {
    case SK_TIME_SCAN:
        // At scan time, an action already set by the engine marks the object as an error; without
        // one, the status decides in sctrl_scan_callback.
        return *action == SK_ACTION_NONE ? sctrl_scan_callback(context, pfcb, action)
                                         : sctrl_scan_error_callback(context, pfcb);
    case SK_TIME_ACTION:
        return sctrl_action_callback(context, pfcb, action);
    case SK_TIME_ACTION2:
        return sctrl_action2_callback(context, pfcb, action);
    default:
        XELD_LOG(LOG_ERR, "%s time:%d", __func__, time);
        return 0;
    }
}

// The sign of the status selects the path: negative is an error, 0 is normally clean, and positive
// is a detection whose sources fill the slots.
int sctrl_scan_callback(SKHandle context, SKPFCB *pfcb, int32_t *action) {
    xeld_scan_result *r = sctrl_user_result(pfcb->pf_UserData);
    // Keeps the deepest layer seen; the test for a positive value comes before the cast so that a
    // negative layer cannot become a huge number.
    if (pfcb->pf_Layer > 0 && (uint32_t)pfcb->pf_Layer > r->max_layer) r->max_layer = (uint32_t)pfcb->pf_Layer;
    char text[SCTRL_MEMBER_TEXT_SIZE];
    const char *member = sctrl_format_member_path(pfcb, text, r->option & XELD_SCAN_OPT_MEMBER_OWN_NAME);
    const char *target = Text(pfcb->pf_FilePath);
    int32_t status = pfcb->pf_Status;

    if (status < 0) {
        RecordScanError(r, pfcb, member);
        // An unscannable object returns 0 and other errors return SCTRL_RC_ENGINE_FAILED. Only
        // nr_unscannable is read by Verdict; nr_error is not.
        if (In(kUnscannableScan, status)) {
            r->nr_unscannable++;
            XELD_LOG(LOG_NOTICE, "[SCAN/%X] sctrl_scan_error_callback(%s(%s)) scan error = unscanable(%d)", r->scan_id,
                     target, Text(member), status);
            return 0;
        }
        r->nr_error++;
        XELD_LOG(LOG_ERR, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan error = %d", r->scan_id, target, Text(member),
                 status);
        return SCTRL_RC_ENGINE_FAILED;
    }
    if (status == 0) {
        // A filled list slot makes an object a detection even with status 0. The global slot is
        // not tested here.
        if (!Filled(r->detection_slots[SCTRL_SLOT_UDF]) && !Filled(r->detection_slots[SCTRL_SLOT_VKF])) {
            r->nr_clean++;
            XELD_LOG(LOG_DEBUG, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: layer(%d)", r->scan_id, target,
                     Text(member), pfcb->pf_Layer);
            return 0;
        }
        return RecordDetection(r, pfcb, member, action);
    }

    const SKVirusInfo *info = pfcb->pf_VirusInfo;
    // Without details there are no sources to read, so whatever the slots hold decides; if they
    // are empty, the object is counted as clean.
    if (info == nullptr) return RecordDetection(r, pfcb, member, action);
    // A macro hit is recorded as active content and returns before the slots are touched. nr_virus
    // stays unchanged, so the status set here survives Verdict unless an error, a detection or an
    // unscannable object outranks it.
    if (r->option & XELD_SCAN_OPT_ACTIVE_CONTENT) {
        for (const char *macro : kOfficeMacros) {
            if (info->vi_Name == nullptr || strcasecmp(info->vi_Name, macro) != 0) continue;
            sctrl_scan_add_virus_info(r, member, info->vi_Name, SCTRL_STATUS_ACTIVE_CONTENT, SCTRL_MALWARE_ACTIVE_CONTENT);
            r->status = SCTRL_STATUS_ACTIVE_CONTENT;
            XELD_LOG(LOG_NOTICE, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: found office_macros", r->scan_id,
                     target, Text(member));
            return 0;
        }
    }
    EmptySlots(r);
    if (info->vi_Size > kSourcesReadable && info->vi_Sources != nullptr) {
        // Sources marked invalid or of another type are skipped. If none fills a slot,
        // RecordDetection counts the object as clean despite its positive status.
        for (int32_t i = 0; i < info->vi_SourceCount; i++) {
            const SKDetectSource &source = info->vi_Sources[i];
            if (!source.ds_Valid) continue;
            if (source.ds_Type == SK_SOURCE_PATTERN) FillGlobalSlot(context, r, info, source);
            else if (source.ds_Type == SK_SOURCE_MAKER_LIST || source.ds_Type == SK_SOURCE_USER_LIST)
                FillListSlot(r, info, source);
        }
    }
    return RecordDetection(r, pfcb, member, action);
}

// Returns 0 for every error, unlike sctrl_scan_callback. The counters and error_code carry the
// outcome.
int sctrl_scan_error_callback(SKHandle context, SKPFCB *pfcb) {
    (void)context;
    xeld_scan_result *r = sctrl_user_result(pfcb->pf_UserData);
    char text[SCTRL_MEMBER_TEXT_SIZE];
    const char *member = sctrl_format_member_path(pfcb, text, r->option & XELD_SCAN_OPT_MEMBER_OWN_NAME);
    RecordScanError(r, pfcb, member);
    if (In(kUnscannableError, pfcb->pf_Status)) {
        r->nr_unscannable++;
        XELD_LOG(LOG_NOTICE, "[SCAN/%d] scan error(unscanable). file: %s (%s) (%d)", (int)r->scan_id,
                 Text(pfcb->pf_FilePath), Text(member), pfcb->pf_Status);
    } else {
        r->nr_scan_error++;
    }
    return 0;
}

// Only logs, and so accepts a missing result by printing scan 0.
int sctrl_pre_exact_arch(SKHandle context, const char *path, const char *archive_name, void *user) {
    (void)context;
    xeld_scan_result *r = sctrl_user_result(user);
    XELD_LOG(LOG_DEBUG, "[SCAN/%d] path=[%s] archivename=[%s]", r ? (int)r->scan_id : 0, Text(path), Text(archive_name));
    return 0;
}

// Records the data type of each extracted member when the option asks for it. The type is taken
// from the handle if already known, else from the cache if enabled, else determined by the engine.
int sctrl_post_exact_arch(SKHandle context, SKResource *resource, void *user) {
    xeld_scan_result *r = sctrl_user_result(user);
    if (resource == nullptr) {
        XELD_LOG(LOG_ERR, "%s: NULL Res", __func__);
        return 0;
    }
    if (r == nullptr) {
        XELD_LOG(LOG_ERR, "%s: NULL sresult", __func__);
        return 0;
    }
    if (!(r->option & XELD_SCAN_OPT_RECORD_DATA_TYPE)) return 0;
    const char *name = Text(resource->r_Name);
    // These stay at -1 when no type can be found, and the member is recorded all the same.
    int32_t type = -1, subtype = -1;
    SKResourceHandle *handle = resource->r_Handle;
    if (handle == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN/%d] RESOURCE[%s(%d)]: no r_Handle", (int)r->scan_id, name, resource->r_Type);
    } else if (handle->rh_DataType != -1) {
        type = handle->rh_DataType;
        subtype = handle->rh_DataSubType;
    } else if (sctrl_filetype_cache_enable) {
        am_engine_metainv_filetype_query(context, handle->rh_PlugIn, r, name, 0, &type, &subtype);
    } else {
        // On success the engine leaves the type in the handle, from where it is copied.
        int rc = SKDataTypeFD(context, handle);
        if (rc >= 0) {
            type = handle->rh_DataType;
            subtype = handle->rh_DataSubType;
        } else {
            XELD_LOG(LOG_ERR, "[SCAN/%d] SKDataTypeFD() = %d Failed: RESOURCE[%s][%d]: dt(%d,%d)", (int)r->scan_id, rc,
                     name, resource->r_Type, type, subtype);
        }
    }
    // The extension: after the last dot when that dot follows the last separator, 31 characters at most.
    char extension[32] = "";
    int32_t sep = 0, dot = 0;
    scanctrl_get_fname_offset(name, &sep, &dot, nullptr);
    if (dot > sep) snprintf(extension, sizeof extension, "%s", name + dot);
    // Type 5 is kept only for the extension "com". With another extension, or none, the member is
    // recorded as type -1, subtype 11.
    if (type == 5 && strcmp(extension, "com") != 0) {
        type = -1;
        subtype = 11;
    }
    sctrl_scan_add_object_info(r, name, extension, type, subtype, nullptr);
    return 0;
}

// Flags embedded scripts by file name alone; the content is not looked at.
int sctrl_process_ole_embed(SKHandle context, SKOleInfo *ole_info, void *user) {
    (void)context;
    xeld_scan_result *r = sctrl_user_result(user);
    if (ole_info == nullptr || r == nullptr) return 0;
    XELD_LOG(LOG_DEBUG, "sctrl_process_ole_embed(%d) Layer=[%d] RType[%d] DType[%d,%d]", (int)r->scan_id,
             ole_info->ol_Layer, ole_info->ol_ResourceType, ole_info->ol_DataType, ole_info->ol_DataSubType);
    if (!(r->option & XELD_SCAN_OPT_OLE_SCRIPT) || ole_info->ol_Name == nullptr) return 0;
    const char *dot = strrchr(ole_info->ol_Name, '.');
    // Only the last extension counts, in either case: "run.JS" matches, "run.js.txt" does not.
    if (dot != nullptr && strcasecmp(dot, ".js") == 0) {
        sctrl_scan_add_virus_info(r, nullptr, "ZR_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", SCTRL_STATUS_ACTIVE_CONTENT,
                                  SCTRL_MALWARE_ACTIVE_CONTENT);
        r->status = SCTRL_STATUS_ACTIVE_CONTENT;
    }
    return 0;
}

// Stops at the first setter that fails and returns its negative code; the callbacks set before it
// stay registered on the context.
int sctrl_register_scan_callbacks(SKHandle context) {
    struct Setter {
        const char *name;
        int (*set)(SKHandle context);
    };
    // The lambdas capture nothing, so they convert to plain function pointers and the four setters
    // share one signature for the loop.
    static const Setter setters[] = {
        {"SKSetProcessFileCallBackFunc", [](SKHandle c) { return SKSetProcessFileCallBackFunc(c, sctrl_process_file); }},
        {"SKSetPreExtractArchFunc", [](SKHandle c) { return SKSetPreExtractArchFunc(c, sctrl_pre_exact_arch); }},
        {"SKSetPostExtractArchFunc", [](SKHandle c) { return SKSetPostExtractArchFunc(c, sctrl_post_exact_arch); }},
        {"SKSetOleEmbedCallBackFunc", [](SKHandle c) { return SKSetOleEmbedCallBackFunc(c, sctrl_process_ole_embed); }},
    };
    for (const Setter &s : setters) {
        int rc = s.set(context);
        if (rc < 0) {
            XELD_LOG(LOG_ERR, "sctrl_engine_scanfile_local(): %s() failed. error code: %d", s.name, rc);
            return rc;
        }
    }
    return 0;
}

// Writes the engine's extra information to the debug log and changes no result.
int sctrl_adv_file_info_callback(SKHandle context, const SKAdvFileInfo *info, void *user) {
    (void)context;
    (void)user;
    if (info == nullptr) return 0;
    const char *data = static_cast<const char *>(info->ai_Data);
    // Null data forces the length to 0, so the size checks below also protect against reading
    // through a null pointer.
    int length = data ? info->ai_Length : 0;
    switch (info->ai_Id) {
    case SK_AFI_LAYER_BEGIN:
        XELD_LOG(LOG_DEBUG, "[AFI] layer %d begin", info->ai_Layer);
        break;
    case SK_AFI_LAYER_END:
        XELD_LOG(LOG_DEBUG, "[AFI] layer %d end", info->ai_Layer);
        break;
    case SK_AFI_BASIC_ID:
    case SK_AFI_PTN_ID:
    case SK_AFI_CDMD_V1_ID:
    case SK_AFI_RULEMATCHED_ID: {
        const char *name = info->ai_Id == SK_AFI_BASIC_ID ? "AFI_BASIC_ID"
                           : info->ai_Id == SK_AFI_PTN_ID ? "AFI_PTN_ID"
                           : info->ai_Id == SK_AFI_CDMD_V1_ID ? "AFI_CDMD_V1_ID"
                                                              : "AFI_RULEMATCHED_ID";
        // The precision limits the output to the reported length, so the data needs no terminator.
        XELD_LOG(LOG_DEBUG, "[AFI] %s layer=%d %.*s", name, info->ai_Layer, length, data ? data : "");
        break;
    }
    case SK_AFI_SHA1_ID: {
        char hex[2 * XELD_SHA1_SIZE + 1] = "";
        // Shorter data is not hashed to text; the line is then logged with an empty value.
        if (length >= XELD_SHA1_SIZE) hash_binary_to_string((const unsigned char *)data, hex, XELD_SHA1_SIZE, 0);
        XELD_LOG(LOG_DEBUG, "[AFI] AFI_SHA1_ID layer=%d %s", info->ai_Layer, hex);
        break;
    }
    case SK_AFI_PW_PROTECT_ID: {
        int32_t value = 0;
        // Copied byte by byte because the data need not be aligned for an int32_t.
        if (length >= (int)sizeof value) memcpy(&value, data, sizeof value);
        XELD_LOG(LOG_DEBUG, "[AFI] AFI_PW_PROTECT_ID layer=%d %d", info->ai_Layer, value);
        break;
    }
    default:
        XELD_LOG(LOG_DEBUG, "Unexpected AFI ID=%d", info->ai_Id);
        break;
    }
    return 0;
}
