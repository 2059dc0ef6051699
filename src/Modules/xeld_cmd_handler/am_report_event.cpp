// Behaviour-monitoring and application-detection reports to agent records. The behaviour
// report's texts are UTF-8; the application-detection report's are in the process locale's
// encoding, and so are the XML texts sent for it.
#include "am_report_event.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <wx/mstream.h>

#include "am_event_ipc.h"
#include "am_scan_event.h"
#include "brakk_adc_event.h"
#include "event_text.h"
#include "xeld_log.h"
#include "xeld_time.h"

namespace {

// Used by convert_bm_event when a report carries a null or empty malware name, so the record's
// name field is set either way.
const char kDefaultBehaviourName[] = "ZR_MALWARE_BEHAVIOR";
const char kAdcMalwareName[] = "HEU_BRAKK_CRYPT";
// Fixed text for the whole record; the separate targets of a report travel in its items, which is
// also why targetType is kTargetMultiple there.
const char kAdcTarget[] = "Multiple";
const int32_t kTargetIsFile = 1;
const int32_t kTargetMultiple = 3;

// Milliseconds in unit but whole seconds in resolution: 1700000000 gives 1700000000000. The cast
// comes before the multiplication, so the product is formed in long long whatever the width of
// time_t.
long long NowMs() { return (long long)time(nullptr) * 1000; }

std::string Decimal(long long value) { return std::to_string(value); }

// The target file's own attributes (target type 1). Without a target path there is no base
// name and no size.
void SetTargetFile(const xeld_bm_report_event_t &r, KvaPluginAm::CSqlBrakkEvent &record) {
    using KvaPluginAm::SetValue;
    // A null pointer in the report means no value: the setter is skipped and the record's field
    // stays unset.
    if (r.target_md5) record.SetTargetMD5(r.target_md5);
    if (r.target_sha1) record.SetTargetSHA1(r.target_sha1);
    if (r.target_sha256) record.SetTargetSHA256(r.target_sha256);
    if (r.target) {
        // "/tmp/a.bin" gives "a.bin", a path without a slash is taken whole, and one that ends in
        // a slash gives an empty name.
        const char *slash = strrchr(r.target, '/');
        record.SetTargetFileBaseName(slash ? slash + 1 : r.target);
        struct stat st;
        // The size is read when the report is converted, not when the behaviour was seen, and stat
        // follows a symbolic link to its file. If the file has gone by then, the size stays unset
        // and the record is still sent.
        if (stat(r.target, &st) == 0)
            SetValue(record, record.targetFileSize, (long long)st.st_size);
        else
            XELD_LOG(LOG_ERR, "[CmdHdlr] stat(%s) failed: %d", r.target, errno);
    }
    // These come from the report itself, so they are set even without a target path.
    SetValue(record, record.targetFileTrueType, r.target_file_true_type);
    SetValue(record, record.targetFileSubTrueType, r.target_file_sub_true_type);
    SetValue(record, record.modificationTime, (long long)r.modification_time);
    SetValue(record, record.objProcessPid, r.obj_process_pid);
    if (r.obj_command_line) record.SetObjCommandLine(r.obj_command_line);
    if (r.obj_process_user_name) record.SetObjProcessUserName(r.obj_process_user_name);
    SetValue(record, record.objProcessLaunchTime, (long long)r.obj_process_launch_time);
}

// The stream's buffer has no terminating NUL, so its length goes along to the conversion. A failed
// ToXML gives an empty string, which convert_adc_event appends like any other text.
std::string XmlInLocale(const KvaCore::XMLObject &object) {
    wxMemoryOutputStream xml;
    if (!object.ToXML(xml, 0, false)) return std::string();
    return LocaleFromUtf8((const char *)xml.GetOutputStreamBuffer()->GetBufferStart(), (size_t)xml.GetLength());
}

}  // namespace

// The scan results' table: deny access is 5 on every report, as on a real-time scan's result.
int convert_report_action(uint32_t action) {
    // The range is checked before the cast to eight bits; without it 257 would be looked up as
    // action 1. Values above 255 give 0.
    return action <= UINT8_MAX ? convert_scan_action((uint8_t)action, XELD_SCAN_PROFILE_REALTIME) : 0;
}

// Reads the report without a null check, so the caller must have checked the payload. It fills
// both vm_id and record and has no failing path: the result is 0 whatever fields are absent.
int convert_bm_event(const xeld_bm_report_event_t *report, KvAm_VmId vm_id, KvaPluginAm::CSqlBrakkEvent &record) {
    using KvaPluginAm::SetValue;
    const xeld_bm_report_event_t &r = *report;
    CopyVmId(r.uuid, vm_id);
    SetValue(record, record.amConfigId, r.am_config_id);
    SetValue(record, record.recordTime, NowMs());
    // An empty name is no name either.
    record.SetMalwareName(r.malware_name && *r.malware_name ? r.malware_name : kDefaultBehaviourName);
    SetValue(record, record.scanType, 0);
    if (r.section_id) record.SetSectionId(r.section_id);
    if (r.policy_id) record.SetPolicyId(r.policy_id);
    record.SetPatternVersion(FieldText(r.pattern_version).c_str());
    record.SetEngineVersion(FieldText(r.engine_version).c_str());
    // The cast to unsigned sends a negative action out of the table's range: -1 becomes
    // 4294967295, which convert_report_action answers with 0.
    SetValue(record, record.scanAction, convert_report_action((uint32_t)r.action));
    SetValue(record, record.scanResultAction, r.scan_result_action);
    SetValue(record, record.errorCode, r.error_code);
    if (r.file_md5) record.SetFileMD5(r.file_md5);
    if (r.file_sha1) record.SetFileSHA1(r.file_sha1);
    if (r.file_sha256) record.SetFileSHA256(r.file_sha256);
    record.SetProcessName(FieldText(r.process_name).c_str());
    if (r.infected_file_path) record.SetInfectedFilePath(r.infected_file_path);
    if (r.command_line) record.SetCommandLine(r.command_line);
    if (r.target) record.SetTarget(r.target);
    SetValue(record, record.targetType, r.target_type);
    // For other target types the target text set above is recorded as it is, and no file is looked
    // up.
    if (r.target_type == kTargetIsFile) SetTargetFile(r, record);
    if (r.cve) record.SetCVE(r.cve);
    if (r.mitre) record.SetMITRE(r.mitre);
    char level[5];   // at most four characters
    // snprintf cuts a longer number to fit: 12345 is recorded as "1234". The application-detection
    // record uses Decimal instead and keeps all digits.
    snprintf(level, sizeof level, "%d", r.detection_aggressiveness_level);
    record.SetDetectionAggressivenessLevel(level);
    record.SetUserSid(Decimal(r.user_id).c_str());
    record.SetGroupID(Decimal(r.group_id).c_str());
    if (r.user_name) record.SetUserName(r.user_name);
    if (r.group_name) record.SetGroupName(r.group_name);
    if (r.process_chain_info) record.SetProcessChainInfo(r.process_chain_info);
    // Taken at conversion like recordTime, but from the nanosecond time stamp rather than from
    // NowMs.
    SetValue(record, record.detectionTime, (long long)XELDTimeNsToMs(XELDTimeGetTimeStampNS()));
    return 0;
}

// A positive sender result counts as sent and is returned as 0. A result of 0 or below is logged
// as a failure and returned unchanged, so a 0 from the sender differs from success in the log
// alone.
int handle_bm_report(xeld_event *event) {
    if (!event || !event->payload) {
        XELD_LOG(LOG_ERR, "Receive BM report error: invalid event format");
        return -1;
    }
    const xeld_bm_report_event_t *r = (const xeld_bm_report_event_t *)event->payload;
    const FieldText report_vm(r->uuid);
    KvaPluginAm::CSqlBrakkEvent record;
    XELD_LOG(LOG_NOTICE, "Receive BM report: (%s, '%s', '%s', %s, %d)", report_vm.c_str(),
             OrNull(r->infected_file_path), OrNull(r->target), OrNull(r->section_id), r->target_type);
    // Holds nothing until convert_bm_event fills it, so the conversion must come before both the
    // send and the failure line.
    KvAm_VmId vm_id;
    convert_bm_event(r, vm_id, record);
    const int rc = kvam_bmEvent(vm_id, record);
    if (rc > 0) return 0;
    XELD_LOG(LOG_ERR, "kvam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", vm_id, OrNull(r->infected_file_path),
             OrNull(r->target), OrNull(r->section_id), r->target_type, rc);
    return rc;
}

int convert_adc_event(const xeld_adc_report_event_s *report, KvAm_VmId vm_id, std::vector<std::string> &texts) {
    using KvaPluginAm::SetValue;
    const xeld_adc_report_event_s &r = *report;
    // Read once and used as the record's event id and time and as each item's event id. Items are
    // sent as texts of their own, and this shared value ties them to their record; a second
    // reading could fall into the next second.
    const long long now = NowMs();
    KvaPluginAm::CSqlAdcEvent record;
    CopyVmId(r.uuid, vm_id);
    SetValue(record, record.eventId, now);
    SetValue(record, record.amConfigId, r.am_config_id);
    SetValue(record, record.recordTime, now);
    record.SetMalwareName(kAdcMalwareName);
    SetValue(record, record.scanType, 0);
    SetValue(record, record.scanAction, convert_report_action((uint32_t)r.action));
    SetValue(record, record.scanResultAction, r.scan_result_action);
    SetValue(record, record.errorCode, r.error_code);
    record.SetTarget(kAdcTarget);
    SetValue(record, record.targetType, kTargetMultiple);
    SetLocaleText(record, record.policyId, r.policy_id);
    SetLocaleText(record, record.patternVersion, r.pattern_version);
    SetLocaleText(record, record.engineVersion, r.engine_version);
    record.SetFileSHA1(FieldText(r.file_sha1).c_str());
    SetLocaleText(record, record.infectedFilePath, r.infected_file_path);
    SetLocaleText(record, record.commandLine, r.command_line);
    record.SetDetectionAggressivenessLevel(Decimal(r.detection_aggressiveness_level).c_str());

    // Borrowed pointers, kept to write each item's XML after the loop; they are valid while record
    // lives.
    std::vector<KvaPluginAm::CSqlAdcEventItem *> items;
    // A null array or a count of 0 or less gives no items, and null slots are skipped: a count of
    // 3 with one null slot yields two items and so three texts.
    for (int32_t i = 0; i < r.item_count && r.items; i++) {
        const xeld_adc_report_item *from = r.items[i];
        if (!from) continue;
        auto *item = new KvaPluginAm::CSqlAdcEventItem;
        SetValue(*item, item->eventId, now);
        SetLocaleText(*item, item->attackingProgram, from->attacking_program);
        SetLocaleText(*item, item->target, from->target);
        SetValue(*item, item->restoreResult, 1);
        SetValue(*item, item->needRebootRestore, 0);
        record.items.AddChild(item);   // the list owns it from here
        items.push_back(item);
    }
    // Written after the loop so that the record's XML includes its items. The texts are copies and
    // outlast the record, which is destroyed with its items on return.
    texts.push_back(XmlInLocale(record));
    for (const KvaPluginAm::CSqlAdcEventItem *item : items) texts.push_back(XmlInLocale(*item));
    return 0;
}

// Sends the record's text first, then the items' in order. With two items there are three sends;
// if the second fails, the third is not tried, and the first stays sent.
int handle_adc_report(xeld_event *event) {
    if (!event || !event->payload) {
        XELD_LOG(LOG_ERR, "Receive ADC report error: invalid event format");
        return -1;
    }
    const xeld_adc_report_event_s *r = (const xeld_adc_report_event_s *)event->payload;
    const FieldText report_vm(r->uuid);
    XELD_LOG(LOG_NOTICE, "Receive ADC report: (%s, '%s', %d)", report_vm.c_str(), OrNull(r->infected_file_path),
             r->event_flag);
    KvAm_VmId vm_id;
    std::vector<std::string> texts;
    convert_adc_event(r, vm_id, texts);
    int rc = 0;
    for (const std::string &text : texts) {
        rc = kvam_adcEvent(vm_id, text.c_str());
        // Here 0 is no failure, unlike in handle_bm_report, where the result must be positive.
        if (rc < 0) {
            XELD_LOG(LOG_ERR, "kvam_adcEvent(%s, '%s', %d) failed: %d", vm_id, OrNull(r->infected_file_path),
                     r->event_flag, rc);
            return rc;
        }
    }
    // The last send's result goes back unchanged, so a positive value is not turned into 0 as it
    // is for a behaviour report.
    return rc;
}
