// Scan result events: one AntiMalwareEvent per detection of a scan result, written to the agent
// on the am channel. Fixed-size text fields of the result are read within their size; paths and
// the detected SHA-1 are in the process locale's encoding, every other text is UTF-8.
#include "am_scan_event.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <string>

#include <wx/log.h>

#include "am_event.h"
#include "am_event_ipc.h"
#include "event_text.h"
#include "xeld_log.h"
#include "xeld_time.h"

namespace {

const int kAlternativeConfigId = -1;   // the configuration id that selects the alternative table
const int32_t kVirusFound = 2;
const int32_t kNoAggressiveness = -100;
const uint16_t kLocationProfileRule = 3;   // request kind whose scan type follows profile 5
const uint16_t kProfileOfLocationRule = 5;
const uint8_t kVolumeRemote = 2;

// Daemon action code -> agent code; any code not listed gives 0 in both tables. Deny access is 5
// only on a real-time scan in the standard table, always in the alternative one.
struct ActionRow {
    uint8_t daemon;
    int standard;
    int alternative;   // for configuration id -1
};
const ActionRow kActions[] = {
    {0, 1, 5},    // deny access
    {2, 3, 3},    // quarantine
    {3, 4, 4},    // clean
    {4, 2, 2},    // delete
    {5, 6, 0},
    {25, 1, 1},   // pass
};
const int kDenyRealTime = 5;

int AlternativeAction(uint8_t action) {
    for (const ActionRow &row : kActions)
        if (row.daemon == action) return row.alternative;
    return 0;
}

bool CleanedOrDeleted(uint8_t action) { return action == 3 || action == 4; }

int ScanType(const xeld_scan_result &result) {
    if (result.location_kind == kLocationProfileRule) return result.profile == kProfileOfLocationRule ? 1 : 0;
    if (result.profile == XELD_SCAN_PROFILE_MANUAL) return 1;
    if (result.profile == XELD_SCAN_PROFILE_SCHEDULED) return 2;
    return 0;
}

// Volume prefix, the path (from the volume offset when the volume is usable and resolved), then
// the archive member, joined as they are. An offset outside the path takes the whole path.
std::string InfectedPath(const xeld_scan_result &result, const xeld_scan_virus_info &virus) {
    std::string path = FieldText(result.dos_volume).c_str();
    const size_t length = strlen(result.path);
    size_t start = 0;
    if (result.volume_kind == 0 && result.dos_name_fetched == 1 && result.volume_prefix_len >= 0 &&
        (size_t)result.volume_prefix_len <= length)
        start = (size_t)result.volume_prefix_len;
    path.append(result.path + start, length - start);
    if (virus.name_in_archive) path += virus.name_in_archive;
    return path;
}

void SetActions(const xeld_scan_result &result, KvaPluginAm::CSqlAmEvent &record) {
    using KvaPluginAm::SetValue;
    SetValue(record, record.scanResultAction1, result.action_1st_result);
    SetValue(record, record.scanResultAction2, result.action_2nd_result);
    const bool alternative = result.config_id == kAlternativeConfigId;
    SetValue(record, record.scanAction1,
             alternative ? AlternativeAction(result.action_1st) : convert_scan_action(result.action_1st, result.profile));
    SetValue(record, record.scanAction2,
             alternative ? AlternativeAction(result.action_2nd) : convert_scan_action(result.action_2nd, result.profile));
}

// A member found below the file itself that was cleaned or deleted speaks for the file, as long
// as the action on the file itself succeeded.
bool MemberActionsApply(const xeld_scan_result &result, const xeld_scan_virus_info &virus) {
    if (result.status != kVirusFound || result.max_layer == 0 || result.top_action_status != 0) return false;
    if (virus.action_1st_result == 0) return CleanedOrDeleted(virus.action_1st);
    return virus.action_2nd_result == 0 && CleanedOrDeleted(virus.action_2nd);
}

// What a conversion reads, asked of memory together: the result was built on another thread,
// and reading its parts one by one waits for each in turn.
template <class T>
void PrefetchWhole(const T &object) {
    for (size_t at = 0; at < sizeof object; at += 64) __builtin_prefetch((const char *)&object + at);
}

void PrefetchTexts(const xeld_scan_result &result, const xeld_scan_virus_info &virus) {
    PrefetchWhole(virus);
    for (const char *text : {result.path, result.container_id, result.quarantine_id, result.file_md5,
                             result.file_sha1, result.file_sha256, result.process_path, result.process_chain_info,
                             virus.detected_sha1, virus.name_in_archive})
        if (text) __builtin_prefetch(text);
}

// The information message has no format arguments, so it goes to the wx log as wxLogInfo would
// hand it on (same level test, record and target), without wx's printf pass over a constant.
void LogCallingInfo() {
    if (!wxLOG_IS_ENABLED(Info)) return;
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, wxLOG_COMPONENT);
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = info.timestampMS / 1000;
#endif
    wxLog::OnLog(wxLOG_Info, wxS("calling kvam_amEvent"), info);
}

}  // namespace

int convert_scan_action(uint8_t action, uint16_t profile) {
    if (action == 0 && profile == XELD_SCAN_PROFILE_REALTIME) return kDenyRealTime;
    for (const ActionRow &row : kActions)
        if (row.daemon == action) return row.standard;
    return 0;
}

int convert_am_event(const xeld_scan_result *result, const xeld_scan_virus_info *virus, KvAm_VmId vm_id,
                     KvaPluginAm::CSqlAmEvent &record) {
    using KvaPluginAm::SetValue;
    if (!result || !virus) return -1;
    CopyVmId(result->uuid, vm_id);

    SetValue(record, record.amConfigId, result->config_id);
    SetValue(record, record.recordTime, (long long)time(nullptr) * 1000);
    record.SetMalwareName(FieldText(virus->name).c_str());
    if (result->path) {
        SetLocaleText(record, record.infectedFilePath, InfectedPath(*result, *virus).c_str());
        if (result->container_id) record.SetContainerId(result->container_id);
    }
    SetValue(record, record.scanType, ScanType(*result));
    SetActions(*result, record);
    SetValue(record, record.errorCode, result->error_code);
    if (MemberActionsApply(*result, *virus)) {
        SetValue(record, record.scanResultAction1, virus->action_1st_result);
        SetValue(record, record.scanResultAction2, virus->action_2nd_result);
        SetValue(record, record.scanAction1, convert_scan_action(virus->action_1st, result->profile));
        SetValue(record, record.scanAction2, convert_scan_action(virus->action_2nd, result->profile));
    } else if (result->quarantine_id) {
        record.SetQuarantineFileId(result->quarantine_id);
        SetValue(record, record.quarantineFileSizeBytes, (long long)result->quarantine_size);
        SetValue(record, record.quarantineType, result->quarantine_type);
    }
    SetValue(record, record.virusMajorType, (int)virus->major_type);
    SetValue(record, record.engineType, (long long)(uint32_t)result->engine_type);
    record.SetEngineVersion(FieldText(result->engine_version).c_str());
    record.SetPatternVersion(FieldText(result->pattern_version).c_str());
    SetValue(record, record.creationTime, (long long)XELDTimeNsToMs((uint64_t)virus->creation_time_ns));
    SetValue(record, record.modificationTime, (long long)XELDTimeNsToMs((uint64_t)virus->modification_time_ns));
    if (virus->detected_sha1) SetLocaleText(record, record.detectedSHA1, virus->detected_sha1);
    if (result->file_md5) record.SetFileMD5(result->file_md5);
    if (result->file_sha1) record.SetFileSHA1(result->file_sha1);
    if (result->file_sha256) record.SetFileSHA256(result->file_sha256);
    SetValue(record, record.orveDetectionLevel, result->detection_level);

    // At most four characters: the decimal text cut after four, as a five-byte snprintf cuts it.
    char level[12] = "";
    if (result->detection_aggressiveness != kNoAggressiveness) {
        const int value =
            result->detection_aggressiveness == 0 ? result->detection_level : result->detection_aggressiveness;
        *std::min(std::to_chars(level, level + sizeof level - 1, value).ptr, level + 4) = '\0';
    }
    record.SetDetectionAggressivenessLevel(level);

    SetValue(record, record.processPid, (int)result->pid);
    if (result->process_path) record.SetProcessImagePath(result->process_path);
    if (result->path) {
        const char *slash = strrchr(result->path, '/');
        record.SetInfectedFileBaseName(slash ? slash + 1 : result->path);
    }
    SetValue(record, record.infectedFileSize, (long long)result->size);
    SetValue(record, record.infectedFileTrueType, result->true_type);
    SetValue(record, record.infectedFileSubTrueType, result->sub_true_type);
    SetValue(record, record.remoteAccess, result->volume_kind == kVolumeRemote);
    SetValue(record, record.detectionTime, (long long)XELDTimeNsToMs(XELDTimeGetTimeStampNS()));
    if (result->process_chain_info) record.SetProcessChainInfo(result->process_chain_info);
    return 0;
}

void handle_am_event(xeld_event *event) {
    if (!event || !event->payload) return;
    const xeld_scan_result *result = (const xeld_scan_result *)event->payload;
    PrefetchWhole(*result);
    if (result->virus_info_head) PrefetchTexts(*result, *result->virus_info_head);
    for (const xeld_scan_virus_info *virus = result->virus_info_head; virus; virus = virus->next) {
        // The engine's marks for corrupted files are no detections.
        if (strncmp(virus->name, "PACP_", 5) == 0) continue;
        KvaPluginAm::CSqlAmEvent record;
        KvAm_VmId vm_id;
        convert_am_event(result, virus, vm_id, record);
        const FieldText name(virus->name);
        XELD_LOG(LOG_NOTICE, "kvam_amEvent(%s,'%s',%d, %d, %s)", vm_id, name.c_str(), (int)virus->major_type,
                 (int)result->pid, OrNull(result->process_path));
        LogCallingInfo();
        const int rc = kvam_amEvent(vm_id, record);
        if (rc < 0)
            XELD_LOG(LOG_NOTICE, "kvam_amEvent(%s,'%s',%d) failed: %d", vm_id, name.c_str(), (int)virus->major_type, rc);
    }
}
