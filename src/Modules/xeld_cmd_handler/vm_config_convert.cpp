// The VM configuration conversion: CAmVmConfig into xeld_vm_config with one xeld_am_config per scan
// configuration, the per-hour real-time assignment and the VM's scan-cache registrations. Index
// bytes are signed: positions 0 to 127, and -1 (255) for none.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "am_config_convert.h"
#include "cmd_handler_globals.h"
#include "xeld_alloc.h"
#include "xeld_log.h"
#include "xeld_scancache.h"

using namespace KvaPluginAm;

namespace {

const int kLargestIndex = 127;   // the largest position an index byte holds beside -1 for none
const int kNoPriority = 127;     // an hour's priority before any real-time assignment claims it
// The scan-cache kind of an assignment of another type: one that no cache serves.
const scancache_type_t kOtherKind = 4;

// Null when the item at i is of another class. The position itself is not checked here, so the
// caller must keep i below the list's length.
template <class Item>
const Item *ItemAt(const KvaCore::XMLObjectList &list, size_t i) {
    return dynamic_cast<const Item *>(list.Children()[i]);
}

// The range shared by the ORVE, detection and behavior monitoring levels. Each of those callers
// falls back to 2 when the value lies outside it.
bool IsLevel(int value) { return value >= 1 && value <= 4; }

// A first action that removes or blocks the file leaves nothing for a second action.
bool EndsHandling(uint8_t first) {
    return first == XELD_ACTION_QUARANTINE || first == XELD_ACTION_DELETE || first == XELD_ACTION_DENY_ACCESS;
}

// The second action that follows a first one: none after a final action, quarantine after a clean
// (which may fail), otherwise `otherwise`.
uint8_t SecondAfter(uint8_t first, uint8_t otherwise) {
    if (EndsHandling(first)) return XELD_ACTION_NONE;
    if (first == XELD_ACTION_CLEAN) return XELD_ACTION_QUARANTINE;
    return otherwise;
}

// The custom first action of each malware-type position that the agent sets; the others stay none.
struct TypeAction {
    // The index into first_action_by_type. It is written without a bounds check, so a new row must
    // stay below the length of that array.
    int position;
    int CAmConfig::*action;
};
// Two agent settings feed two positions each: the virus action goes to 2 and 3, the other-threat
// action to 0 and 7. A position without a row, such as 8, keeps the none that SetCustomActions
// writes before it walks the table.
const TypeAction kCustomTypeActions[] = {
    {0, &CAmConfig::scanCustomActionForOtherThreat},
    {1, &CAmConfig::scanCustomActionForTrojan},
    {2, &CAmConfig::scanCustomActionForVirus},
    {3, &CAmConfig::scanCustomActionForVirus},
    {4, &CAmConfig::scanCustomActionForSpyware},
    {5, &CAmConfig::scanCustomActionForPacker},
    {6, &CAmConfig::scanCustomActionForGeneric},
    {7, &CAmConfig::scanCustomActionForOtherThreat},
    {16, &CAmConfig::scanCustomActionForSkarvxPattern},
};
// Must stay equal to the position of the scanCustomActionForGeneric row above, because both action
// setters treat this position apart from the others.
const int kGenericPosition = 6;

// Order matters: element i fills action_orve_level[i], so level 1 is at index 0.
// kRecommendedOrveActions below follows the same order.
int CAmConfig::*const kOrveActions[XELD_ORVE_LEVEL_COUNT] = {
    &CAmConfig::scanCustomActionForOrveLevel1,
    &CAmConfig::scanCustomActionForOrveLevel2,
    &CAmConfig::scanCustomActionForOrveLevel3,
    &CAmConfig::scanCustomActionForOrveLevel4,
};
// SetRecommendedActions copies this table as raw bytes, with the size taken from
// action_orve_level, so the element type and the length of the two must stay the same.
const uint8_t kRecommendedOrveActions[XELD_ORVE_LEVEL_COUNT] = {XELD_ACTION_QUARANTINE, XELD_ACTION_PASS,
                                                                 XELD_ACTION_PASS, XELD_ACTION_PASS};

// Fills the actions for a configuration whose scanAction is 2. First actions come from the agent,
// and second actions are mostly derived from them through SecondAfter, so the first ones have to
// be stored before the second ones are worked out.
void SetCustomActions(const CAmConfig &config, xeld_am_config *c) {
    c->active_action_enable = 0;
    c->action_1st = daemon_action(config.scanCustomAction1);
    // The agent's second action counts only when the first one leaves the file in place. With
    // quarantine first and clean second, the record gets quarantine and none.
    c->action_2nd = EndsHandling((uint8_t)c->action_1st) ? (uint8_t)XELD_ACTION_NONE : daemon_action(config.scanCustomAction2);
    memset(c->first_action_by_type, XELD_ACTION_NONE, sizeof c->first_action_by_type);
    memset(c->second_action_by_type, XELD_ACTION_NONE, sizeof c->second_action_by_type);
    for (const TypeAction &row : kCustomTypeActions) {
        uint8_t action = daemon_action(config.*row.action);
        // An unset generic action becomes pass here, before the second actions are derived. Other
        // positions keep none when the agent sets none.
        if (row.position == kGenericPosition && action == XELD_ACTION_NONE) action = XELD_ACTION_PASS;
        c->first_action_by_type[row.position] = action;
    }
    // Covers positions without a table row too: their first action is none, so their second one is
    // none as well. A position whose first action is clean gets quarantine.
    for (int i = 0; i < XELD_MALWARE_TYPE_COUNT; i++)
        c->second_action_by_type[i] = SecondAfter(c->first_action_by_type[i], XELD_ACTION_NONE);
    for (int i = 0; i < XELD_ORVE_LEVEL_COUNT; i++) {
        c->action_orve_level[i] = daemon_action(config.*kOrveActions[i]);
        // The fallback is the value the new record already holds, so a first action such as pass
        // leaves action2_orve_level[i] as it was created.
        c->action2_orve_level[i] = SecondAfter(c->action_orve_level[i], c->action2_orve_level[i]);
    }
}

// Fills the actions for any scanAction other than 2. Apart from the generic position, the per-type
// arrays keep the values of the new record, since only SetCustomActions resets them.
void SetRecommendedActions(const CAmConfig &config, xeld_am_config *c) {
    c->active_action_enable = 1;
    c->action_1st = XELD_ACTION_PASS;
    c->action_2nd = XELD_ACTION_PASS;
    // The generic action is the one per-type action still taken from the agent in this mode.
    c->first_action_by_type[kGenericPosition] = daemon_action(config.scanCustomActionForGeneric);
    c->second_action_by_type[kGenericPosition] =
        SecondAfter(c->first_action_by_type[kGenericPosition], c->second_action_by_type[kGenericPosition]);
    memcpy(c->action_orve_level, kRecommendedOrveActions, sizeof c->action_orve_level);
    memset(c->action2_orve_level, XELD_ACTION_NONE, sizeof c->action2_orve_level);
}

// Copies of list texts and settings; an allocation that fails is logged and ends the conversion.
class TextCopier {
public:
    // Sticky: once a copy has failed it stays true, so convert_am_config can make all its copies
    // and check once at the end.
    bool failed() const { return failed_; }

    // The items text (the empty text when it has no UTF-8 form); NULL text leaves the field NULL.
    void Items(char *&field, const wxString *text) {
        if (text) Store(field, *text, true);
    }
    // A copy only of a non-empty text.
    void NonEmpty(char *&field, const wxString &text) { Store(field, text, false); }
    void Duplicate(char *&field, const char *text) {
        if (text) Put(field, xeld_strdup(text));
    }

private:
    // Both Items and NonEmpty end here and differ only in keep_empty. For a text with no UTF-8
    // form, Items stores an empty string while NonEmpty leaves the field untouched.
    void Store(char *&field, const wxString &text, bool keep_empty) {
        std::string bytes;
        if (!utf8_text(text, bytes)) bytes.clear();
        if (bytes.empty() && !keep_empty) return;
        Put(field, xeld_strdup(bytes.c_str()));
    }
    // Takes ownership of copy: it ends up in the field or is freed. The field's former value is
    // not freed, so a field is expected to be NULL when it is filled.
    void Put(char *&field, char *copy) {
        // After a first failure later copies are dropped, which also keeps the failure from being
        // logged more than once.
        if (failed_) {
            free(copy);
            return;
        }
        if (!copy) {
            XELD_LOG(LOG_CRIT, "strdup() failed\n");
            failed_ = true;
            return;
        }
        field = copy;
    }

    bool failed_ = false;
};

int OrveAggressiveLevel(const CAmConfig &config) {
    // Disabled detection is level 0 and is tested first, so an odd level in a disabled
    // configuration causes no warning.
    if (!config.enableOrveDetection) return 0;
    if (IsLevel(config.orveDetectionLevel)) return config.orveDetectionLevel;
    XELD_LOG(LOG_WARNING, "GetORVEDetectionLevel out of valid range, set to default %d", 2);
    return 2;
}

// The result is in 1 to 4 whatever the agent sends, and PreventionLevel uses it as its upper
// bound.
int DetectionLevel(const CAmConfig &config) {
    if (IsLevel(config.detectionLevel)) return config.detectionLevel;
    XELD_LOG(LOG_WARNING, "GetDetectionLevel out of valid range, set to default %d", 2);
    return 2;
}

int PreventionLevel(const CAmConfig &config, int detection_level) {
    // The upper bound is the already checked detection level. With detection level 3, the values 1
    // to 3 are kept, and 4 is logged and replaced by the default.
    if (config.preventionLevel >= 1 && config.preventionLevel <= detection_level) return config.preventionLevel;
    XELD_LOG(LOG_WARNING, "GetPreventionLevel out of valid range, set to default %d", 2);
    return 2;
}

// The position of the assignment's configuration as an index byte; false (logged) when it is
// above what the byte holds. -1 (no such configuration) gives none.
bool IndexByte(const CAmVmConfig &vm, const CAmAssignment &assignment, int8_t &index) {
    const int ix = get_idobject_index(assignment.antiMalwareId, vm.configs);
    // Tested before the cast, because 128 would turn into -128 in a signed byte and be taken for
    // no configuration.
    if (ix > kLargestIndex) {
        XELD_LOG(LOG_CRIT, "AmConfig index %d of GetAntiMalwareId=%d does not fit an index byte\n", ix,
                 assignment.antiMalwareId);
        return false;
    }
    index = (int8_t)ix;
    return true;
}

}  // namespace

// No value means that the schedule does not exist, which fails the conversion. An empty string
// means a schedule without readable hours, which convert_am_assignment treats as inactive for the
// whole week.
std::optional<std::string> get_hour_of_week(int schedule_id, const KvaCore::CSchedules &schedules) {
    const KvaCore::CSchedule *schedule = dynamic_cast<const KvaCore::CSchedule *>(find_idobject(schedule_id, schedules));
    if (!schedule) return std::nullopt;
    std::string hours;
    if (!utf8_text(schedule->items, hours)) hours.clear();
    return hours;
}

std::string normalise_am_config(const CAmConfig &config) {
    std::string text;
    utf8_text(ScanCacheText(config), text);
    return text;
}

// Applies one assignment to the record. The caller passes the same priorities array for all
// assignments of a VM, filled with kNoPriority beforehand, since it remembers which priority holds
// each hour. On -1 the record is unchanged, because lookups come before the first write.
int convert_am_assignment(const CAmVmConfig &vm, const CAmAssignment &assignment, xeld_vm_config *record,
                          int8_t priorities[XELD_HOURS_PER_WEEK]) {
    int8_t index = XELD_VM_CONFIG_NO_INDEX;
    switch (assignment.antiMalwareType) {
    // Scheduled and manual scans have one slot each, with no priority: when several assignments of
    // the type exist, the last in list order stays.
    case 2:
        if (!IndexByte(vm, assignment, index)) return -1;
        record->schedule_scan_index = index;
        return 0;
    case 1:
        if (!IndexByte(vm, assignment, index)) return -1;
        record->manual_scan_index = index;
        return 0;
    case 0: {
        const std::optional<std::string> hours = get_hour_of_week(assignment.antiMalwareRealTimeScheduleId, vm.schedules);
        if (!hours) {
            XELD_LOG(LOG_CRIT, "get_hour_of_week() failed\n");
            return -1;
        }
        if (!IndexByte(vm, assignment, index)) return -1;
        // Kept within the byte, so a priority never wraps into another; an hour no assignment
        // holds yet is taken whatever the priority.
        const int8_t priority = (int8_t)std::clamp(assignment.antiMalwareRealTimePriority, -128, kNoPriority);
        // Hours past the end of a short text are inactive.
        const size_t covered = std::min(hours->size(), (size_t)XELD_HOURS_PER_WEEK);
        for (size_t h = 0; h < covered; h++) {
            // Any character other than '0' makes the hour active.
            if ((*hours)[h] == '0') continue;
            // The lower number wins. An hour held at priority 3 goes to an assignment with
            // priority 1, and a later one that also has 1 does not take it, so ties stay with the
            // earlier assignment.
            if (record->realtime_scan_index[h] == XELD_VM_CONFIG_NO_INDEX || priorities[h] > priority) {
                record->realtime_scan_index[h] = index;
                priorities[h] = priority;
            }
        }
        return 0;
    }
    // Other types are accepted without touching the record, so they do not fail the conversion
    // here.
    default:
        return 0;
    }
}

// Frees the scan configurations that no index refers to, closes the gaps and renumbers the
// indexes. With three configurations, manual at 2, real-time at 0 and no schedule, configuration 1
// is freed, 2 moves to position 1, moved_to becomes 0, -1, 1, and manual becomes 1. Order among
// the kept ones is preserved.
int compact_vm_config(xeld_vm_config *record) {
    const int count = record->n_am_config;
    std::vector<int> uses((size_t)count, 0);
    auto count_use = [&](int8_t index) {
        // The range test skips -1, the mark for none, which would otherwise index before the
        // vector.
        if (index >= 0 && index < count) uses[(size_t)index]++;
    };
    count_use(record->manual_scan_index);
    count_use(record->schedule_scan_index);
    for (int8_t index : record->realtime_scan_index) count_use(index);

    std::vector<int8_t> moved_to((size_t)count, XELD_VM_CONFIG_NO_INDEX);
    int kept = 0;
    for (int i = 0; i < count; i++) {
        if (uses[(size_t)i] == 0) {
            xeld_event_free_am_config(record->am_config[i]);
            record->am_config[i] = nullptr;
            continue;
        }
        // kept never exceeds i, so the target slot is either this one or one already emptied, and
        // no live pointer is overwritten.
        record->am_config[kept] = record->am_config[i];
        // Clears the old slot so that the configuration has a single place in the array. The test
        // matters: with kept equal to i this would erase the pointer just stored.
        if (kept != i) record->am_config[i] = nullptr;
        // The cast cannot wrap: a used position came from an index byte, so at most 128
        // configurations are kept and the highest new position is 127.
        moved_to[(size_t)i] = (int8_t)kept++;
    }
    record->n_am_config = kept;
    auto renumber = [&](int8_t &index) {
        // count is still the old number here, because the indexes being translated refer to the
        // old positions.
        if (index >= 0 && index < count) index = moved_to[(size_t)index];
    };
    renumber(record->manual_scan_index);
    renumber(record->schedule_scan_index);
    for (int8_t &index : record->realtime_scan_index) renumber(index);
    return 0;
}

// Builds the record of one scan configuration, resolving its list ids against the VM's lists and
// adding the VM-wide settings. The caller owns the result. NULL means that an allocation failed,
// and the partly filled record has then been freed.
xeld_am_config *convert_am_config(const CAmVmConfig &vm, const CAmConfig &config) {
    xeld_am_config *c = xeld_event_new_am_config();
    if (!c) {
        XELD_LOG(LOG_CRIT, "xeld_event_new_am_config() failed\n");
        return nullptr;
    }
    TextCopier copy;
    c->config_id = config.id;
    // Values 1 and 3 both process all files and turn off active scan and smart decompression.
    // Value 3 also carries an extension list, copied below.
    const bool all_files = config.filesToScan == 1 || config.filesToScan == 3;
    if (all_files)
        c->flags = (c->flags & ~(SFLAG_ACTIVE_SCAN | SFLAG_SMART_DECOMPRESS)) | SFLAG_PROCESS_ALL_FILE;
    else
        c->flags = (c->flags | SFLAG_ACTIVE_SCAN | SFLAG_SMART_DECOMPRESS) & ~SFLAG_PROCESS_ALL_FILE;
    if (config.scanCompressed)
        c->flags |= SFLAG_EXTRACT_ARCHIVE;
    else
        c->flags &= ~SFLAG_EXTRACT_ARCHIVE;
    if (config.filesToScan == 3) copy.Items(c->extlist_Process, find_items(config.scanFileExtList, vm.scanFileExtLists));
    c->scan_mode = config.scanFilesActivity == 2 || config.scanFilesActivity == 3 ? config.scanFilesActivity : 1;
    // Megabytes to bytes in 32 bits: 4096 and more wrap.
    c->extract_file_size = (int32_t)((uint32_t)config.scanCompressedSmaller * 1048576u);
    // Zero from the agent stands for the default of 10, and a negative number is stored as 0.
    c->extract_file_count = config.scanCompressedNumberOfFiles == 0 ? 10
                            : config.scanCompressedNumberOfFiles < 0 ? 0
                                                                     : config.scanCompressedNumberOfFiles;
    c->scanlayer_decompress = config.scanCompressedLayer;
    // Where find_items gives NULL the field stays NULL, so a missing list can be told from one
    // that is present but empty.
    copy.Items(c->scan_dir_list, find_items(config.scanDirList, vm.scanDirectoryLists));
    copy.Items(c->exception_dir_list, find_items(config.excludedScanDirList, vm.scanDirectoryLists));
    copy.Items(c->exception_file_list, find_items(config.excludedScanFileList, vm.scanFileLists));
    copy.Items(c->exception_proc_list, find_items(config.excludedScanProcessFileList, vm.scanFileLists));
    copy.Items(c->extlist_ProcessExclude, find_items(config.excludedScanFileExtList, vm.scanFileExtLists));
    c->exception_proc_wildcard_enabled = config.processWildcardExclusionEnabled;

    if (config.scanAction == 2)
        SetCustomActions(config, c);
    else
        SetRecommendedActions(config, c);

    // Anything but 1 or 2 becomes 3, which also keeps the index into kCpuLimitByLevel within the
    // table.
    c->cpu_usage_level = config.cpuUsage == 1 || config.cpuUsage == 2 ? config.cpuUsage : 3;
    static const int8_t kCpuLimitByLevel[] = {0, 20, 50, 100};
    c->cpu_limit = (int8_t)(uint8_t)config.cpuLimit;
    // An explicit limit wins over the usage level. With limit 0 and usage 1 the result is 20, with
    // usage 2 it is 50, and otherwise 100.
    if (c->cpu_limit == 0) c->cpu_limit = kCpuLimitByLevel[c->cpu_usage_level];
    c->cfg_scanole = config.scanOle;
    c->cfg_scanole_exploit = config.scanOleExploit;
    c->scanlayer_ole = config.scanOleLayer;
    c->cfg_scan_network_dir = config.scanNetworkDirectory;
    c->action_other = daemon_action(config.unScannableFileAction);
    c->action_generic = daemon_action(config.scanCustomActionForGeneric);
    c->cfg_MailTrap = config.enableSnarlock;
    c->cfg_spyware = config.enableSpywareScan;
    c->cfg_orve_aggressive_level = OrveAggressiveLevel(config);
    // These settings belong to the VM, so every scan configuration of one VM receives the same
    // values.
    c->soDetectionEnabled = vm.torvaneSetting.soDetectionEnabled;
    c->soSubmissionEnabled = vm.torvaneSetting.soSubmissionEnabled;
    c->orve_rule_exclusion_enabled = vm.orveRuleSetting.ruleExclusionEnabled;
    copy.NonEmpty(c->orve_rule_exclusion, vm.orveRuleSetting.ruleExclusion);
    c->cfg_orve_detection_level = DetectionLevel(config);
    c->cfg_orve_prevention_level = PreventionLevel(config, c->cfg_orve_detection_level);

    const CAmFileHashSetting &hash = vm.fileHashSetting;
    // The low four bits keep what the new record holds; the high four are cleared and rebuilt from
    // the agent's settings, so a flag that is switched off does not linger.
    c->hash_flags = (uint8_t)((c->hash_flags & 0x0F) | (hash.fileHashCalculationEnabled ? XELD_HASH_FLAG_ENABLED : 0) |
                              (hash.fileHashTypeMD5Enabled ? XELD_HASH_FLAG_MD5 : 0) |
                              (hash.fileHashTypeSHA1Enabled ? XELD_HASH_FLAG_SHA1 : 0) |
                              (hash.fileHashTypeSHA256Enabled ? XELD_HASH_FLAG_SHA256 : 0));
    c->maxHashFileSizeMB = (uint32_t)hash.maxFileHashFileSizeMB;

    xeld_bm_config &bm = c->bmConfig;
    const std::string label = cpuLabel.Get();
    // The label "EL" turns behavior monitoring off whatever the agent asks for; the remaining bm
    // fields are still filled.
    bm.enabled = label == "EL" ? 0 : config.pellamEnabled;
    XELD_LOG(LOG_DEBUG, "[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d", label.c_str(),
             c->config_id, bm.enabled);
    bm.report_enabled = config.pellamReportEnabled;
    bm.action = daemon_action(config.scanCustomActionForBehaviorMonitor);
    bm.action_set = bm.action != XELD_ACTION_NONE;
    bm.detection_level = IsLevel(config.bmDetectionLevel) ? config.bmDetectionLevel : 2;
    // A level from 1 up to just below the detection level is kept, and anything else becomes the
    // detection level. With detection 3, a prevention of 2 stays 2, while 0 or 4 becomes 3, so
    // prevention never exceeds detection.
    bm.prevention_level = config.bmPreventionLevel > 0 && config.bmPreventionLevel < bm.detection_level
                              ? config.bmPreventionLevel
                              : bm.detection_level;
    // Has to follow the copy into orve_rule_exclusion above, since that converted text is the
    // source. The bm record gets its own allocation rather than a shared pointer.
    copy.Duplicate(bm.rule_exclusion, c->orve_rule_exclusion);
    bm.path_exclusion_enabled = vm.brakkSetting.pathExclusionEnabled;
    copy.NonEmpty(bm.path_exclusion, vm.brakkSetting.pathExclusion);
    bm.ransomware_detection = config.ransomwareDetection;
    bm.nimsa_report_bitmaps = vm.brakkSetting.nimsaReportBitmaps;

    // The single check for all the copies above; a configuration with an exclusion list lost to a
    // failed allocation is not handed out.
    if (copy.failed()) {
        xeld_event_free_am_config(c);
        return nullptr;
    }
    return c;
}

// Converts the scan configurations first, then the assignments that refer to them by position,
// then registers the scan-cache data, drops unused configurations and adds the sensor and kernel
// settings. The caller owns the result. NULL means failure, with the record already freed.
xeld_vm_config *convert_vm_config(const char *vm_id, const CAmVmConfig &config, int conf_from_agent) {
    // Held so that every scan configuration of the record sees the same CPU label.
    std::lock_guard<std::recursive_mutex> converting(amConfigConvertLock);
    const int count = count_idobject(config.configs);
    xeld_vm_config *vm = xeld_event_new_vm_config(vm_id, count);
    if (!vm) {
        XELD_LOG(LOG_CRIT, "xeld_event_new_vm_config() failed\n");
        return nullptr;
    }
    vm->conf_from_agent = conf_from_agent;

    // Slot i has to match item i of config.configs, because assignments are resolved to positions
    // in that list. An item of another class is therefore an error rather than skipped, which
    // would shift the later ones.
    for (int i = 0; i < count; i++) {
        const CAmConfig *object = ItemAt<CAmConfig>(config.configs, (size_t)i);
        vm->am_config[i] = object ? convert_am_config(config, *object) : nullptr;
        if (!vm->am_config[i]) {
            XELD_LOG(LOG_CRIT, "convert_am_config() failed\n");
            xeld_event_free_vm_config(vm);
            return nullptr;
        }
    }

    const uint32_t tenant = (uint32_t)config.tenantId;
    const CAmScanCachePolicyAssignment &policies = config.scanCachePolicyAssignment;
    int8_t priorities[XELD_HOURS_PER_WEEK];
    // memset works because the elements are single bytes: each hour starts at 127.
    memset(priorities, kNoPriority, sizeof priorities);
    for (const KvaCore::XMLObject *item : config.assignments.Children()) {
        const CAmAssignment *assignment = dynamic_cast<const CAmAssignment *>(item);
        if (!assignment) continue;
        const int rc = convert_am_assignment(config, *assignment, vm, priorities);
        if (rc != 0) {
            XELD_LOG(LOG_CRIT, "convert_am_assignment() failed: %d\n", rc);
            xeld_event_free_vm_config(vm);
            return nullptr;
        }
        const int ix = get_idobject_index(assignment->antiMalwareId, config.configs);
        // Stricter than convert_am_assignment, which accepts an unknown configuration id as index
        // -1: here such an assignment fails the whole conversion, whatever its type.
        if (ix < 0 || ix >= count) {
            XELD_LOG(LOG_CRIT, "Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d\n",
                     assignment->antiMalwareId, ix, count);
            xeld_event_free_vm_config(vm);
            return nullptr;
        }
        if (!vm->am_config[ix]) {
            XELD_LOG(LOG_CRIT, "Invalid AmConfig found, ix=%d, count=%d\n", ix, count);
            xeld_event_free_vm_config(vm);
            return nullptr;
        }
        scancache_type_t kind = kOtherKind;
        int policy = 0;
        switch (assignment->antiMalwareType) {
        case 0:
            kind = SCANCACHE_TYPE_AM_RT;
            policy = policies.amRealTime;
            break;
        case 1:
            kind = SCANCACHE_TYPE_AM;
            policy = policies.amOnDemand;
            break;
        case 2:
            kind = SCANCACHE_TYPE_AM_S;
            policy = policies.amScheduled;
            break;
        }
        const CAmConfig *object = ItemAt<CAmConfig>(config.configs, (size_t)ix);
        // The cast above cannot give NULL here, as the first loop has already returned on any item
        // that is not a CAmConfig.
        scancache_vm_cfg_set(vm_id, kind, (uint32_t)policy, tenant, normalise_am_config(*object).c_str());
    }

    for (const KvaCore::XMLObject *item : config.scanCachePolicys.Children()) {
        const CAmScanCachePolicy *policy = dynamic_cast<const CAmScanCachePolicy *>(item);
        if (!policy) continue;
        std::string includes, excludes;
        if (!utf8_text(policy->includes, includes)) includes.clear();
        if (!utf8_text(policy->excludes, excludes)) excludes.clear();
        scancache_policy_set(tenant, (uint32_t)policy->id, (uint32_t)policy->expiryTimeSecs, policy->useUSN,
                             includes.c_str(), excludes.c_str());
    }
    // Registered once per VM, independent of the assignments, with an empty configuration text.
    scancache_vm_cfg_set(vm_id, SCANCACHE_TYPE_IM, (uint32_t)policies.im, tenant, "");

    // Must come after the assignment loop: until here am_config positions equal those in
    // config.configs, and compaction breaks that match.
    compact_vm_config(vm);

    const CSensorDataSetting &sensor = config.sensorDataSetting;
    vm->sensor.sensorIndicatorEnabled = sensor.sensorIndicatorEnabled;
    vm->sensor.sensorActivityEnabled = sensor.sensorActivityEnabled;
    vm->sensor.calculateAllFileHashesEnabled = sensor.calculateAllFileHashesEnabled;
    vm->sensor.activityDataFormat = sensor.activityDataFormat;
    vm->sensor.activityDebugMode = sensor.activityDebugMode;
    std::string rules;
    // A text with no UTF-8 form is handled as an empty override.
    if (!utf8_text(sensor.filteringRulesOverride, rules)) rules.clear();
    vm->sensor.filteringRulesOverride = xeld_strdup(rules.c_str());
    vm->sensor.q5BrimoEnabled = sensor.q5BrimoEnabled;
    vm->sensor.r2qaIocEnabled = sensor.r2qaIocEnabled;
    vm->sensor.fileChmodEventEnabled = sensor.fileChmodEventEnabled;
    vm->sensor.fileDeleteEventEnabled = sensor.fileDeleteEventEnabled;
    vm->sensor.fileTypesAllSupported = sensor.fileTypesAllSupported;

    const CAmKernelExclusionHiddenSetting &kernel = config.kernelExclusionHiddenSetting;
    // One row per exclusion text: the record field to fill through a member pointer, its source,
    // and two words used only in the log line.
    struct KernelExclusion {
        char *xeld_vm_config::*field;
        const wxString *text;
        const char *kind;
        const char *scope;
    };
    const KernelExclusion exclusions[] = {
        {&xeld_vm_config::kernel_exclude_folder, &kernel.kenelExcludeFolder, "folder", ""},
        {&xeld_vm_config::kernel_exclude_file, &kernel.kenelExcludeFile, "file", ""},
        {&xeld_vm_config::kernel_exclude_process, &kernel.excludeProcess, "process", ""},
        {&xeld_vm_config::kernel_exclude_folder_all, &kernel.excludeFolderAll, "folder", " for all"},
        {&xeld_vm_config::kernel_exclude_file_all, &kernel.excludeFileAll, "file", " for all"},
        {&xeld_vm_config::kernel_exclude_process_all, &kernel.excludeProcessAll, "process", " for all"},
    };
    for (const KernelExclusion &exclusion : exclusions) {
        char *text = copy_text(*exclusion.text);
        vm->*exclusion.field = text;
        // A NULL copy leaves the field NULL and is not logged.
        if (text) XELD_LOG(LOG_INFO, "%s kernel_exclusion%s: %s", exclusion.kind, exclusion.scope, text);
    }
    vm->xdrWaveFieldsEnabled = config.xdrWaveFieldsEnabledLevel;
    vm->processChainInfoSizeThresholdKB = (uint32_t)config.processChainInfoSizeThresholdInKb;
    return vm;
}
