// The VM configuration conversion: the sample document field by field with its scan-cache
// registrations, real-time priorities, compaction, failures, the action rules, the level
// fallbacks, the CPU label and the scan-cache text.
#include <string.h>

#include "agent_documents.h"
#include "cmd_handler_globals.h"
#include "convert_fixture.h"
#include "xeld_alloc.h"
#include "xeld_scancache.h"

using namespace KvaPluginAm;
using xeld_test::Assignment;
using xeld_test::Configs;
using xeld_test::Hours;
using xeld_test::Schedule;
using xeld_test::VmDocument;

namespace {

// Parses VM documents, built as XML text or read from the sample file, passes them to
// convert_vm_config or, for a single scan configuration, to convert_am_config, and checks the
// records that come back. A VM record refers to its scan configurations by index: one real-time
// index for every hour of the week, one manual and one scheduled, with -1 for none. A conversion
// also leaves scan-cache settings under the VM's id, which are read back through paired get and
// put calls, and log lines. The log lasts for a whole test, so several loops compare counts taken
// before and after a case. The CPU label is global and has to be set before the conversion that
// reads it.
typedef ConvertTest VmConvertTest;

const char kVm[] = "0000-0000-0000";

// The real-time index of every hour as a run-length text such as "0x5 1x5 -x158".
std::string RealTimeRuns(const xeld_vm_config &vm) {
    // Neighbouring hours with the same index form one run, and a negative index prints as a dash.
    // The inner loop starts at h itself, so it moves on by at least one hour and the outer loop
    // ends. The counts add up to the 168 hours of a week, as 5 + 5 + 158 do in the example above.
    std::string runs;
    for (int h = 0; h < XELD_HOURS_PER_WEEK;) {
        int end = h;
        while (end < XELD_HOURS_PER_WEEK && vm.realtime_scan_index[end] == vm.realtime_scan_index[h]) end++;
        const int index = vm.realtime_scan_index[h];
        runs += (runs.empty() ? "" : " ") + (index < 0 ? std::string("-") : std::to_string(index)) + "x" +
                std::to_string(end - h);
        h = end;
    }
    return runs;
}

// The digest the scan cache keeps for a setting registered with these values.
std::string DigestOf(scancache_type_t kind, uint32_t policy, uint32_t tenant, const std::string &text) {
    // Registers the values under the separate id "reference" and reads the digest back, so
    // expected digests come from the scan cache itself and the test VM's own settings are not
    // overwritten. The digest is copied out before the setting is put back.
    scancache_vm_cfg_set("reference", kind, policy, tenant, text.c_str());
    scancache_vmconfig_s *setting = scancache_vm_cfg_get("reference", kind);
    const std::string digest = setting ? xeld_test::Hex(setting->id_digest, sizeof setting->id_digest) : "none";
    scancache_vm_cfg_put(setting);
    return digest;
}

// Holds copies of the values of one scan-cache setting, so that a test can compare and print them
// after the setting has been put back.
struct Registration {
    uint32_t policy, tenant;
    std::string digest;
    bool operator==(const Registration &o) const {
        return policy == o.policy && tenant == o.tenant && digest == o.digest;
    }
};
// Lets a failed comparison print the three values instead of raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const Registration &r) {
    return out << "policy " << r.policy << " tenant " << r.tenant << " digest " << r.digest;
}

// Reads what is stored for one VM and kind. A missing setting gives the digest "none", which no
// hex text can equal, so tests can also check that nothing was registered.
Registration Registered(const char *vm, scancache_type_t kind) {
    scancache_vmconfig_s *setting = scancache_vm_cfg_get(vm, kind);
    if (!setting) return {0, 0, "none"};
    Registration r{setting->policy_id, setting->tenant_id, xeld_test::Hex(setting->id_digest, sizeof setting->id_digest)};
    scancache_vm_cfg_put(setting);
    return r;
}

// Turns a table of action bytes into one line that can be compared and read. to_string treats the
// bytes as numbers, whereas streaming a uint8_t would print characters.
std::string Bytes(const uint8_t *bytes, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; i++) text += (i ? " " : "") + std::to_string(bytes[i]);
    return text;
}

// Takes a position in document order and checks neither the position nor the child's type, so
// callers must pass one that the parsed document has.
const CAmConfig &ConfigAt(const CAmVmConfig &vm, size_t i) { return *static_cast<CAmConfig *>(vm.configs.Children()[i]); }

TEST_F(VmConvertTest, SampleDocumentFillsEveryField) {
    std::unique_ptr<CAmVmConfig> config = ParseFile<CAmVmConfig>(kSampleGuestDocument);
    VmRecord vm(convert_vm_config(kVm, *config, 1));
    ASSERT_TRUE(vm);

    EXPECT_STREQ(kVm, vm->uuid);
    EXPECT_EQ(1, vm->conf_from_agent);
    ASSERT_EQ(2, vm->n_am_config);
    // Configuration 100 serves both the real-time and the scheduled scan and is stored once at
    // index 0, which is why the count above is 2 for three uses. The manual scan has 101 at index
    // 1.
    EXPECT_EQ(0, vm->schedule_scan_index);
    EXPECT_EQ(1, vm->manual_scan_index);
    EXPECT_EQ("0x168", RealTimeRuns(*vm));

    const xeld_am_config &rt = *vm->am_config[0];
    EXPECT_EQ(100, rt.config_id);
    // The expected value is derived from the default flags, clearing first and setting after, so
    // it still holds if an unrelated default changes.
    EXPECT_EQ((XELD_AM_CONFIG_DEFAULT_FLAGS & ~(SFLAG_ACTIVE_SCAN | SFLAG_SMART_DECOMPRESS)) | SFLAG_PROCESS_ALL_FILE |
                  SFLAG_EXTRACT_ARCHIVE,
              rt.flags);
    EXPECT_EQ(nullptr, rt.extlist_Process);  // filesToScan 1: no extension list
    EXPECT_EQ(1, rt.scan_mode);
    EXPECT_EQ(30 * 1048576, rt.extract_file_size);
    EXPECT_EQ(10, rt.extract_file_count);
    EXPECT_EQ(2, rt.scanlayer_decompress);
    EXPECT_EQ("/home,/srv/データ", Text(rt.scan_dir_list));
    EXPECT_EQ("/proc,/sys", Text(rt.exception_dir_list));
    EXPECT_EQ("/etc/passwd,/var/log/a b.log,C:\\temp\\x.exe", Text(rt.exception_file_list));
    EXPECT_EQ("/usr/sbin/sshd", Text(rt.exception_proc_list));
    // The empty item between the two commas comes through, so a reader of the list has to cope
    // with empty items.
    EXPECT_EQ("iso,,vmdk", Text(rt.extlist_ProcessExclude));
    EXPECT_EQ(1, rt.exception_proc_wildcard_enabled);
    // scanAction 1: the engine's recommended actions.
    EXPECT_EQ(1, rt.active_action_enable);
    EXPECT_EQ(25, rt.action_1st);
    EXPECT_EQ(25, rt.action_2nd);
    // Slot 6 is the one for generic threats. It is 255 because the document gives no generic
    // action, while the other 16 slots repeat the 25 of action_1st.
    EXPECT_EQ("25 25 25 25 25 25 255 25 25 25 25 25 25 25 25 25 25", Bytes(rt.first_action_by_type, 17));
    EXPECT_EQ("25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 25 25", Bytes(rt.second_action_by_type, 17));
    EXPECT_EQ("2 25 25 25", Bytes(rt.action_orve_level, 4));
    EXPECT_EQ("255 255 255 255", Bytes(rt.action2_orve_level, 4));
    // Usage level 2 goes with a limit of 50, level 1 with 20 in the manual configuration below,
    // and level 3 with 100 in the ScanSettings test.
    EXPECT_EQ(2, rt.cpu_usage_level);
    EXPECT_EQ(50, rt.cpu_limit);
    EXPECT_EQ(1, rt.cfg_scanole);
    EXPECT_EQ(0, rt.cfg_scanole_exploit);
    EXPECT_EQ(3, rt.scanlayer_ole);
    EXPECT_EQ(0, rt.cfg_scan_network_dir);
    EXPECT_EQ(255, rt.action_other);    // 25 is no agent action code
    EXPECT_EQ(255, rt.action_generic);  // absent: 0
    EXPECT_EQ(0, rt.cfg_MailTrap);
    EXPECT_EQ(1, rt.cfg_spyware);
    EXPECT_EQ(3, rt.cfg_orve_aggressive_level);
    EXPECT_EQ(1, rt.soDetectionEnabled);
    EXPECT_EQ(1, rt.soSubmissionEnabled);
    EXPECT_EQ(1, rt.orve_rule_exclusion_enabled);
    EXPECT_EQ("R1;R2", Text(rt.orve_rule_exclusion));
    EXPECT_EQ(2, rt.cfg_orve_detection_level);
    EXPECT_EQ(1, rt.cfg_orve_prevention_level);
    EXPECT_EQ(XELD_HASH_FLAG_ENABLED | XELD_HASH_FLAG_SHA256, rt.hash_flags);
    EXPECT_EQ(100u, rt.maxHashFileSizeMB);
    EXPECT_EQ(0, rt.bmConfig.enabled);
    EXPECT_EQ(0, rt.bmConfig.report_enabled);
    EXPECT_EQ(255, rt.bmConfig.action);
    EXPECT_EQ(0, rt.bmConfig.action_set);
    EXPECT_EQ(2, rt.bmConfig.detection_level);
    EXPECT_EQ(2, rt.bmConfig.prevention_level);
    EXPECT_EQ("R1;R2", Text(rt.bmConfig.rule_exclusion));
    // Both parts hold the same rule text but at different addresses: two copies, so that releasing
    // one leaves the other usable.
    EXPECT_NE(rt.orve_rule_exclusion, rt.bmConfig.rule_exclusion);
    EXPECT_EQ(1, rt.bmConfig.path_exclusion_enabled);
    EXPECT_EQ("/opt/app", Text(rt.bmConfig.path_exclusion));
    EXPECT_EQ(0, rt.bmConfig.ransomware_detection);
    EXPECT_EQ(255, rt.bmConfig.nimsa_report_bitmaps);

    const xeld_am_config &manual = *vm->am_config[1];
    EXPECT_EQ(101, manual.config_id);
    EXPECT_EQ((XELD_AM_CONFIG_DEFAULT_FLAGS | SFLAG_ACTIVE_SCAN | SFLAG_SMART_DECOMPRESS) &
                  ~(SFLAG_PROCESS_ALL_FILE | SFLAG_EXTRACT_ARCHIVE),
              manual.flags);
    EXPECT_EQ(2, manual.scan_mode);
    EXPECT_EQ(0, manual.extract_file_size);
    EXPECT_EQ(10, manual.extract_file_count);
    EXPECT_EQ(0, manual.scanlayer_decompress);
    // A list that the configuration does not name stays NULL, which is not the same as a list with
    // an empty text.
    for (char *list : {manual.extlist_Process, manual.scan_dir_list, manual.exception_dir_list,
                       manual.exception_file_list, manual.exception_proc_list, manual.extlist_ProcessExclude})
        EXPECT_EQ(nullptr, list);
    EXPECT_EQ(1, manual.cpu_usage_level);
    EXPECT_EQ(20, manual.cpu_limit);
    EXPECT_EQ(0, manual.cfg_scanole);
    EXPECT_EQ(1, manual.cfg_scan_network_dir);
    EXPECT_EQ(0, manual.cfg_spyware);
    EXPECT_EQ(0, manual.cfg_orve_aggressive_level);
    EXPECT_EQ(2, manual.cfg_orve_detection_level);
    EXPECT_EQ(2, manual.cfg_orve_prevention_level);
    // The counts cover both configurations, so a single detection level and a single prevention
    // level of the sample fell back to 2.
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "GetDetectionLevel out of valid range, set to default 2"));
    EXPECT_EQ(1u, log_.Count(LOG_WARNING, "GetPreventionLevel out of valid range, set to default 2"));

    EXPECT_EQ(1, vm->sensor.sensorIndicatorEnabled);
    EXPECT_EQ(0, vm->sensor.sensorActivityEnabled);
    EXPECT_EQ(0, vm->sensor.calculateAllFileHashesEnabled);
    EXPECT_EQ(1, vm->sensor.activityDataFormat);
    EXPECT_EQ(0, vm->sensor.activityDebugMode);
    EXPECT_EQ("{}", Text(vm->sensor.filteringRulesOverride));
    EXPECT_EQ(0, vm->sensor.q5BrimoEnabled);
    EXPECT_EQ(0, vm->sensor.r2qaIocEnabled);
    EXPECT_EQ(1, vm->sensor.fileChmodEventEnabled);
    EXPECT_EQ(0, vm->sensor.fileDeleteEventEnabled);
    EXPECT_EQ(0, vm->sensor.fileTypesAllSupported);
    // Ties a field to its text and to the line logged for it. The six texts all differ, so two
    // swapped fields or a line logged for the wrong field would show up.
    const struct {
        const char *field;
        const char *text;
        const char *line;
    } kernel[] = {
        {vm->kernel_exclude_folder, "/mnt/backup", "folder kernel_exclusion: /mnt/backup"},
        {vm->kernel_exclude_file, "/var/lib/db.bin", "file kernel_exclusion: /var/lib/db.bin"},
        {vm->kernel_exclude_process, "backupd", "process kernel_exclusion: backupd"},
        {vm->kernel_exclude_folder_all, "/a,/b", "folder kernel_exclusion for all: /a,/b"},
        {vm->kernel_exclude_file_all, "/c", "file kernel_exclusion for all: /c"},
        {vm->kernel_exclude_process_all, "p1,p2", "process kernel_exclusion for all: p1,p2"},
    };
    for (const auto &k : kernel) {
        EXPECT_EQ(k.text, Text(k.field));
        EXPECT_EQ(1u, log_.Count(LOG_INFO, k.line)) << k.line;
    }
    EXPECT_EQ(2, vm->xdrWaveFieldsEnabled);
    EXPECT_EQ(64u, vm->processChainInfoSizeThresholdKB);
}

// Real-time 100 (policy amRealTime 1), manual 101 (amOnDemand 2), scheduled 100 (amScheduled 2),
// IM (im 3) with an empty text; the three policies with tenant 42.
TEST_F(VmConvertTest, SampleDocumentRegistersItsScanCacheSettings) {
    std::unique_ptr<CAmVmConfig> config = ParseFile<CAmVmConfig>(kSampleGuestDocument);
    VmRecord vm(convert_vm_config(kVm, *config, 1));
    ASSERT_TRUE(vm);
    // Real-time and scheduled scans use the text of the same configuration, so their registrations
    // differ only in kind and policy number. The manual scan uses the text of the second one.
    const std::string rt_text = normalise_am_config(ConfigAt(*config, 0));
    const std::string manual_text = normalise_am_config(ConfigAt(*config, 1));
    EXPECT_EQ((Registration{1, 42, DigestOf(SCANCACHE_TYPE_AM_RT, 1, 42, rt_text)}),
              Registered(kVm, SCANCACHE_TYPE_AM_RT));
    EXPECT_EQ((Registration{2, 42, DigestOf(SCANCACHE_TYPE_AM, 2, 42, manual_text)}), Registered(kVm, SCANCACHE_TYPE_AM));
    EXPECT_EQ((Registration{2, 42, DigestOf(SCANCACHE_TYPE_AM_S, 2, 42, rt_text)}), Registered(kVm, SCANCACHE_TYPE_AM_S));
    EXPECT_EQ((Registration{3, 42, DigestOf(SCANCACHE_TYPE_IM, 3, 42, "")}), Registered(kVm, SCANCACHE_TYPE_IM));

    // The same file can be admitted under one policy and not under another: d.txt fails under 1
    // and passes under 2. Policy 4 is not among the ids the document uses, and asking for it
    // admits nothing.
    struct Case {
        uint32_t policy;
        const char *file;
        int admitted;
    } cases[] = {{1, "a.exe", 1}, {1, "b.dll", 1}, {1, "c.log", 0}, {1, "d.txt", 0}, {2, "d.txt", 1}, {4, "a.exe", 0}};
    for (const Case &c : cases) {
        scancache_policy_s *policy = scancache_policy_get(42, c.policy);
        EXPECT_EQ(c.admitted, scancache_policy_match(policy, c.file)) << c.policy << " " << c.file;
        scancache_policy_put(policy);
    }
}

// Configuration 1 holds hours 0-9, configuration 2 hours 5-14; the schedule texts are short, so
// hours past their ends are inactive.
TEST_F(VmConvertTest, LowerPriorityWinsAnHourAndATieKeepsTheEarlierAssignment) {
    // With priorities 5 and 3 the second configuration takes all its hours, 5 to 14, and the first
    // keeps 0 to 4, so the runs are 5 + 10 + 153 = 168. With 3 and 5 the first keeps 0 to 9 and
    // leaves 10 to 14. Wrapped into a byte, -200 would become 56 and lose to 50. 300 and 200 are
    // both held at 127; compared as they stand, 200 would win hours 5 to 9.
    struct Case {
        int first_priority, second_priority;
        bool second_listed_first;
        const char *runs;
    } cases[] = {
        {5, 3, false, "0x5 1x10 -x153"},
        {5, 3, true, "0x5 1x10 -x153"},
        {3, 5, false, "0x10 1x5 -x153"},
        {4, 4, false, "0x10 1x5 -x153"},
        {4, 4, true, "0x5 1x10 -x153"},
        {-200, 50, false, "0x10 1x5 -x153"},   // a priority beyond a byte does not wrap
        {300, 200, false, "0x10 1x5 -x153"},   // both as low as a byte holds: a tie
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first_priority) + " " + std::to_string(c.second_priority) +
                     (c.second_listed_first ? " second first" : ""));
        const std::string first = Assignment(1, 0, c.first_priority, 11);
        const std::string second = Assignment(2, 0, c.second_priority, 12);
        // Configuration 1 has index 0 and configuration 2 index 1 in either listing order, because
        // indices follow the order of the configurations and not that of the assignments.
        std::unique_ptr<CAmVmConfig> config = Parse<CAmVmConfig>(VmDocument(
            Configs({1, 2}) + "<Schedules><Schedule id='11' items='" + Hours(0, 10, 10) + "'/><Schedule id='12' items='" +
            Hours(5, 15, 15) + "'/></Schedules><AntiMalwareAssignments>" +
            (c.second_listed_first ? second + first : first + second) + "</AntiMalwareAssignments>"));
        VmRecord vm(convert_vm_config(kVm, *config, 1));
        ASSERT_TRUE(vm);
        EXPECT_EQ(2, vm->n_am_config);
        EXPECT_EQ(c.runs, RealTimeRuns(*vm));
    }
}

TEST_F(VmConvertTest, UnusedConfigurationsAreDroppedAndIndicesRenumbered) {
    // Assignments name a configuration id and a type: 0 is real-time, 1 manual, 2 scheduled. In
    // "every one", type 9 is none of these and does not count as a use, so configuration 1 is
    // dropped. 2, 3 and 4 move to indices 0, 1 and 2, which gives manual 2 for id 4, scheduled 1
    // for id 3 and real-time 0 for id 2.
    struct Case {
        const char *name;
        std::string assignments;
        std::vector<int> kept;
        int manual, schedule;
        const char *runs;
    } cases[] = {
        {"manual and scheduled", Assignment(3, 1) + Assignment(1, 2), {1, 3}, 1, 0, "-x168"},
        {"real-time only", Assignment(4, 0, 1, 9), {4}, -1, -1, "-x24 0x24 -x120"},
        {"every one", Assignment(4, 1) + Assignment(3, 2) + Assignment(2, 0, 1, 9) + Assignment(1, 9), {2, 3, 4}, 2, 1,
         "-x24 0x24 -x120"},
        {"none", "", {}, -1, -1, "-x168"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Schedule 9 covers hours 24 to 47, the second day, so a real-time use shows as 24 + 24 +
        // 120 hours. It takes effect only in cases where a type 0 assignment refers to it.
        std::unique_ptr<CAmVmConfig> config = Parse<CAmVmConfig>(VmDocument(
            Configs({1, 2, 3, 4}) + Schedule(9, Hours(24, 48)) + "<AntiMalwareAssignments>" + c.assignments +
            "</AntiMalwareAssignments>"));
        VmRecord vm(convert_vm_config(kVm, *config, 1));
        ASSERT_TRUE(vm);
        std::vector<int> kept;
        for (int i = 0; i < vm->n_am_config; i++) kept.push_back(vm->am_config[i]->config_id);
        EXPECT_EQ(c.kept, kept);
        // Slots behind the count must be cleared, since a pointer left there would refer to a
        // configuration that was moved or dropped. The document has four configurations, hence the
        // bound.
        for (int i = vm->n_am_config; i < 4; i++) EXPECT_EQ(nullptr, vm->am_config[i]);
        EXPECT_EQ(c.manual, vm->manual_scan_index);
        EXPECT_EQ(c.schedule, vm->schedule_scan_index);
        EXPECT_EQ(c.runs, RealTimeRuns(*vm));
    }
}

// A failing assignment ends the conversion; what was registered before it stays registered.
TEST_F(VmConvertTest, UnknownScheduleOrConfigurationFailsTheConversion) {
    // Type 5 has no index to fill, but an unknown configuration id still fails the conversion, so
    // the id is looked up whatever the type is. The unknown schedule gives two lines, one for the
    // hour lookup and one for the assignment that needed it.
    struct Case {
        const char *name;
        std::string bad;
        std::vector<std::string> lines;
    } cases[] = {
        {"unknown schedule", Assignment(1, 0, 1, 99),
         {"get_hour_of_week() failed\n", "convert_am_assignment() failed: -1\n"}},
        {"unknown configuration, real-time", Assignment(99, 0, 1, 9),
         {"Get object index failed: GetAntiMalwareId=99, ix=-1, count=2\n"}},
        {"unknown configuration, manual", Assignment(99, 1),
         {"Get object index failed: GetAntiMalwareId=99, ix=-1, count=2\n"}},
        {"unknown configuration, other type", Assignment(99, 5),
         {"Get object index failed: GetAntiMalwareId=99, ix=-1, count=2\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A VM id of its own for each case keeps the settings apart; under a shared id, one left
        // by an earlier case could satisfy the check for the scheduled scan.
        const std::string vm_id = std::string("vm-") + c.name;
        std::vector<size_t> before;
        // Three cases expect the same line, so only the increase during this conversion says
        // anything.
        for (const std::string &line : c.lines) before.push_back(log_.Count(LOG_CRIT, line));
        std::unique_ptr<CAmVmConfig> config = Parse<CAmVmConfig>(VmDocument(
            Configs({1, 2}) + Schedule(9, Hours(0, 168)) + "<AntiMalwareAssignments>" + Assignment(2, 2) + c.bad +
            Assignment(1, 1) + "</AntiMalwareAssignments>"));
        EXPECT_EQ(nullptr, convert_vm_config(vm_id.c_str(), *config, 1));
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(before[i] + 1, log_.Count(LOG_CRIT, c.lines[i])) << c.lines[i];
        // The scheduled assignment comes before the bad one and the manual one after it. One
        // registration present and the other absent shows that the conversion stopped at the bad
        // assignment; the IM setting is not reached either.
        EXPECT_NE("none", Registered(vm_id.c_str(), SCANCACHE_TYPE_AM_S).digest);
        EXPECT_EQ("none", Registered(vm_id.c_str(), SCANCACHE_TYPE_AM).digest);
        EXPECT_EQ("none", Registered(vm_id.c_str(), SCANCACHE_TYPE_IM).digest);
    }
}

// Index bytes hold positions up to 127 beside -1 for none.
TEST_F(VmConvertTest, ConfigurationPositionMustFitAnIndexByte) {
    // Ids start at 1000 so that an id minus 1000 is its position and the two cannot be confused.
    std::vector<int> ids;
    for (int id = 1000; id < 1130; id++) ids.push_back(id);  // positions 0 to 129
    struct Case {
        int position;
        int type;
        bool converts;
    } cases[] = {{127, 1, true}, {127, 0, true}, {128, 1, false}, {129, 2, false}, {128, 0, false}, {128, 5, true}};
    // The limit applies to the position in the document, not to the one after unused
    // configurations are dropped: position 128 fails although it would be the only one kept and
    // would end at index 0. Type 5 stores no index, so there 128 does no harm.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " type " + std::to_string(c.type));
        std::unique_ptr<CAmVmConfig> config = Parse<CAmVmConfig>(VmDocument(
            Configs(ids) + Schedule(9, Hours(0, 1)) + "<AntiMalwareAssignments>" +
            Assignment(1000 + c.position, c.type, 1, 9) + "</AntiMalwareAssignments>"));
        const size_t lines = log_.Count(LOG_CRIT, " does not fit an index byte\n");
        VmRecord vm(convert_vm_config(kVm, *config, 1));
        EXPECT_EQ(c.converts, vm != nullptr);
        EXPECT_EQ(lines + (c.converts ? 0 : 1), log_.Count(LOG_CRIT, " does not fit an index byte\n"));
        // With type 5 nothing is in use and no configuration is left to look at. In the other
        // converting cases the one at position 127 moves to index 0.
        if (vm && c.type != 5) {
            ASSERT_EQ(1, vm->n_am_config);
            EXPECT_EQ(1000 + c.position, vm->am_config[0]->config_id);
        }
    }
}

TEST_F(VmConvertTest, ListsAreFoundByIdInTheirOwnKind) {
    // The ids 5 and 6 are used again in several kinds of list, so a lookup in the wrong kind would
    // return some other text instead of nothing.
    std::unique_ptr<CAmVmConfig> config = Parse<CAmVmConfig>(VmDocument(
        "<AntiMalwares>"
        "<AntiMalware id='1' filesToScan='3' scanFileExtList='5' scanDirList='5' excludedScanFileList='5'/>"
        "<AntiMalware id='2' filesToScan='3' scanFileExtList='6' excludedScanDirList='6' excludedScanFileExtList='6'/>"
        "</AntiMalwares>"
        "<ScanFileExtLists><ScanFileExtList id='5' items='exe,dll'/></ScanFileExtLists>"
        "<ScanDirectoryLists><ScanDirectoryList id='5' items='/srv'/><ScanDirectoryList id='6' items='/tmp'/>"
        "</ScanDirectoryLists>"
        "<ScanFileLists><ScanFileList id='5' items='/etc/shadow'/><ScanFileList id='6'/></ScanFileLists>"
        "<AntiMalwareAssignments>" + Assignment(1, 1) + Assignment(2, 2) + "</AntiMalwareAssignments>"));
    // Only the base's items text counts.
    static_cast<CAmScanDirectoryList *>(config->scanDirectoryLists.Children()[0])->items = "own";
    static_cast<KvaCore::CIdNameItemsObject *>(config->scanDirectoryLists.Children()[1])->items = Unencodable();

    VmRecord vm(convert_vm_config(kVm, *config, 1));
    ASSERT_TRUE(vm);
    const xeld_am_config &first = *vm->am_config[0];
    EXPECT_EQ("exe,dll", Text(first.extlist_Process));
    EXPECT_EQ("/srv", Text(first.scan_dir_list));
    EXPECT_EQ("/etc/shadow", Text(first.exception_file_list));
    // Here the attribute is missing altogether, and the result is the same NULL as for an id that
    // matches no list.
    EXPECT_EQ(nullptr, first.exception_dir_list);
    const xeld_am_config &second = *vm->am_config[1];
    EXPECT_EQ(nullptr, second.extlist_Process);         // no extension list 6
    EXPECT_EQ("", Text(second.exception_dir_list));      // its text has no UTF-8 form
    EXPECT_EQ(nullptr, second.extlist_ProcessExclude);  // file list 6 is not an extension list
}

TEST_F(VmConvertTest, ExtremeCpuLabelTurnsBehaviourMonitoringOffEverywhere) {
    std::unique_ptr<CAmVmConfig> config = Parse<CAmVmConfig>(VmDocument(
        Configs({1, 2}, "pellamEnabled='true'") + "<AntiMalwareAssignments>" + Assignment(1, 1) + Assignment(2, 2) +
        "</AntiMalwareAssignments>"));
    // The comparison is exact, including case: EL switches monitoring off, whereas el leaves the
    // document's own setting of true in force.
    struct Case {
        const char *label;
        int enabled;
    } cases[] = {{"EL", 0}, {"el", 1}, {"L", 1}, {"UL", 1}};
    for (const Case &c : cases) {
        cpuLabel.Set(c.label);
        VmRecord vm(convert_vm_config(kVm, *config, 1));
        ASSERT_TRUE(vm);
        // The label is in the logged text, so a count of 1 holds for each label although the four
        // conversions share one log. Ids are 1 and 2, hence i + 1.
        for (int i = 0; i < vm->n_am_config; i++) {
            EXPECT_EQ(c.enabled, vm->am_config[i]->bmConfig.enabled) << c.label;
            EXPECT_EQ(1u, log_.Count(LOG_DEBUG, std::string("[BM] CpuLabel=") + c.label +
                                                    ", am_config->config_id=" + std::to_string(i + 1) +
                                                    ", am_config->bmConfig.enabled=" + std::to_string(c.enabled)));
        }
    }
}

// Converts one configuration without any assignment; vm_inner supplies VM-wide settings such as
// hash or rule exclusion options. Both parsed objects are gone when the record is returned, so it
// must not point into them. EXPECT_TRUE does not stop the test, so callers check again before they
// use the record.
AmRecord ConvertOne(const std::string &attributes, const std::string &vm_inner = "") {
    std::unique_ptr<CAmVmConfig> vm = Parse<CAmVmConfig>(VmDocument(vm_inner));
    std::unique_ptr<CAmConfig> config = Parse<CAmConfig>("<AntiMalware id='1' " + attributes + "/>");
    AmRecord record(convert_am_config(*vm, *config));
    EXPECT_TRUE(record) << attributes;
    return record;
}

TEST_F(VmConvertTest, LevelsFallBackWithWarnings) {
    // Detection levels 1 to 4 are accepted, and a prevention level must be at least 1 and no
    // higher than the detection level. So 2/4 keeps detection 2 and resets prevention to 2 with
    // one warning, while 3/3 passes. For 5/-1 both are replaced, with a warning for each.
    struct Case {
        int detection, prevention;
        int expected_detection, expected_prevention;
        size_t detection_warnings, prevention_warnings;
    } cases[] = {
        {2, 4, 2, 2, 0, 1}, {3, 3, 3, 3, 0, 0}, {4, 1, 4, 1, 0, 0}, {0, 1, 2, 1, 1, 0},
        {5, -1, 2, 2, 1, 1}, {1, 3, 1, 2, 0, 1},  // the fallback is 2 even above detection 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.detection) + "/" + std::to_string(c.prevention));
        // The same two texts recur from case to case, so the counts are taken before the
        // conversion and only the difference is compared.
        const size_t detection_before = log_.Count(LOG_WARNING, "GetDetectionLevel out of valid range, set to default 2");
        const size_t prevention_before = log_.Count(LOG_WARNING, "GetPreventionLevel out of valid range, set to default 2");
        AmRecord am = ConvertOne("detectionLevel='" + std::to_string(c.detection) + "' preventionLevel='" +
                                 std::to_string(c.prevention) + "'");
        ASSERT_TRUE(am);
        EXPECT_EQ(c.expected_detection, am->cfg_orve_detection_level);
        EXPECT_EQ(c.expected_prevention, am->cfg_orve_prevention_level);
        EXPECT_EQ(detection_before + c.detection_warnings,
                  log_.Count(LOG_WARNING, "GetDetectionLevel out of valid range, set to default 2"));
        EXPECT_EQ(prevention_before + c.prevention_warnings,
                  log_.Count(LOG_WARNING, "GetPreventionLevel out of valid range, set to default 2"));
    }

    // Behaviour monitoring falls back in another way: a prevention level that does not fit becomes
    // the detection level, so 3/4 gives 3/3 and 2/0 gives 2/2. A bad detection level becomes 2,
    // and a valid prevention level is kept beside it, as 5/1 shows.
    struct BmCase {
        int detection, prevention;
        int expected_detection, expected_prevention;
    } bm_cases[] = {{2, 0, 2, 2}, {3, 1, 3, 1}, {3, 3, 3, 3}, {3, 4, 3, 3}, {5, 1, 2, 1}, {-1, -1, 2, 2}};
    for (const BmCase &c : bm_cases) {
        AmRecord am = ConvertOne("bmDetectionLevel='" + std::to_string(c.detection) + "' bmPreventionLevel='" +
                                 std::to_string(c.prevention) + "'");
        ASSERT_TRUE(am);
        EXPECT_EQ(c.expected_detection, am->bmConfig.detection_level) << c.detection << "/" << c.prevention;
        EXPECT_EQ(c.expected_prevention, am->bmConfig.prevention_level) << c.detection << "/" << c.prevention;
    }

    // While detection is disabled the level is 0 and the configured 3 is neither used nor
    // reported. Once enabled, 4 is accepted and 0 becomes 2 with a warning.
    struct OrveCase {
        const char *attributes;
        int level;
        size_t warnings;
    } orve_cases[] = {{"enableOrveDetection='false' orveDetectionLevel='3'", 0, 0},
                      {"enableOrveDetection='true' orveDetectionLevel='4'", 4, 0},
                      {"enableOrveDetection='true' orveDetectionLevel='0'", 2, 1}};
    for (const OrveCase &c : orve_cases) {
        const size_t before = log_.Count(LOG_WARNING, "GetORVEDetectionLevel out of valid range, set to default 2");
        AmRecord am = ConvertOne(c.attributes);
        ASSERT_TRUE(am);
        EXPECT_EQ(c.level, am->cfg_orve_aggressive_level) << c.attributes;
        EXPECT_EQ(before + c.warnings, log_.Count(LOG_WARNING, "GetORVEDetectionLevel out of valid range, set to default 2"));
    }
}

TEST_F(VmConvertTest, ActionRules) {
    // Agent codes are translated as in the list files: 1 to 25, 2 to 4, 3 to 2, 4 to 3, 5 to 0 and
    // others to 255. The second action depends on the first: after quarantine (2) there is none,
    // so the configured 4 becomes 255 in the first case. After clean (3) for a threat type or an
    // ORVE level it is quarantine, as in slot 1 of "custom per type", where trojan 4 gives 3 and
    // then 2.
    struct Case {
        const char *name;
        const char *attributes;
        int active, first, second;
        // The type tables have 17 slots. Slot 6, for generic threats, has its own rule: without a
        // usable generic action it is 25 under custom actions but 255 under recommended ones, as
        // the sample document shows.
        const char *by_type_first, *by_type_second, *orve_first, *orve_second;
        int other, generic, bm_action, bm_set;
    } cases[] = {
        {"custom, first quarantine", "scanAction='2' scanCustomAction1='3' scanCustomAction2='4'", 0, 2, 255,
         "255 255 255 255 255 255 25 255 255 255 255 255 255 255 255 255 255",
         "255 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255", "255 255 255 255", "25 25 25 25", 255,
         255, 255, 0},
        {"custom per type",
         "scanAction='2' scanCustomAction1='4' scanCustomAction2='3' scanCustomActionForOtherThreat='2' "
         "scanCustomActionForTrojan='4' scanCustomActionForVirus='1' scanCustomActionForSpyware='5' "
         "scanCustomActionForPacker='0' scanCustomActionForGeneric='7' scanCustomActionForSkarvxPattern='3' "
         "scanCustomActionForCookie='2' scanCustomActionForOrveLevel1='3' scanCustomActionForOrveLevel2='4' "
         "scanCustomActionForOrveLevel3='1' scanCustomActionForOrveLevel4='9' unScannableFileAction='5' "
         "scanCustomActionForBehaviorMonitor='3'",
         0, 3, 2, "4 3 25 25 0 255 25 4 255 255 255 255 255 255 255 255 2",
         "255 2 255 255 255 255 255 255 255 255 255 255 255 255 255 255 255", "2 3 25 255", "255 2 25 25", 0, 255, 2,
         1},
        {"custom, first pass", "scanAction='2' scanCustomAction1='1' scanCustomAction2='2' scanCustomActionForGeneric='4'",
         0, 25, 4, "255 255 255 255 255 255 3 255 255 255 255 255 255 255 255 255 255",
         "255 255 255 255 255 255 2 255 255 255 255 255 255 255 255 255 255", "255 255 255 255", "25 25 25 25", 255, 3,
         255, 0},
        {"recommended, generic clean", "scanAction='1' scanCustomAction1='3' scanCustomActionForGeneric='4' "
                                       "scanCustomActionForVirus='2' scanCustomActionForOrveLevel1='4'",
         1, 25, 25, "25 25 25 25 25 25 3 25 25 25 25 25 25 25 25 25 25",
         "25 25 25 25 25 25 2 25 25 25 25 25 25 25 25 25 25", "2 25 25 25", "255 255 255 255", 255, 3, 255, 0},
        {"recommended, generic quarantine", "scanAction='0' scanCustomActionForGeneric='3'", 1, 25, 25,
         "25 25 25 25 25 25 2 25 25 25 25 25 25 25 25 25 25", "25 25 25 25 25 25 255 25 25 25 25 25 25 25 25 25 25",
         "2 25 25 25", "255 255 255 255", 255, 2, 255, 0},
    };
    // With recommended actions the custom values for viruses and ORVE levels are ignored, but the
    // generic one still counts: 4 puts 3 and then 2 into slot 6. A scanAction of 0 is handled like
    // 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AmRecord am = ConvertOne(c.attributes);
        ASSERT_TRUE(am);
        EXPECT_EQ(c.active, am->active_action_enable);
        EXPECT_EQ(c.first, am->action_1st);
        EXPECT_EQ(c.second, am->action_2nd);
        EXPECT_EQ(c.by_type_first, Bytes(am->first_action_by_type, 17));
        EXPECT_EQ(c.by_type_second, Bytes(am->second_action_by_type, 17));
        EXPECT_EQ(c.orve_first, Bytes(am->action_orve_level, 4));
        EXPECT_EQ(c.orve_second, Bytes(am->action2_orve_level, 4));
        EXPECT_EQ(c.other, am->action_other);
        EXPECT_EQ(c.generic, am->action_generic);
        EXPECT_EQ(c.bm_action, am->bmConfig.action);
        EXPECT_EQ(c.bm_set, am->bmConfig.action_set);
    }
}

TEST_F(VmConvertTest, ScanSettings) {
    // Sizes are megabytes turned into bytes in 32 bits: 4096 * 1048576 is 2^32 and gives 0, and
    // 4097 gives 1048576. A negative file count becomes 0 and a missing one 10. The CPU limit is a
    // byte, so 300 becomes 44, while 256 becomes 0 and the limit of level 2, 50, is used instead.
    // Usage 0 is treated as level 3.
    struct Case {
        const char *attributes;
        uint32_t flags;
        int mode, size, count, level, limit;
    } cases[] = {
        {"filesToScan='0' scanCompressed='true' scanFilesActivity='3' scanCompressedSmaller='4096' "
         "scanCompressedNumberOfFiles='-5' cpuUsage='3'",
         XELD_AM_CONFIG_DEFAULT_FLAGS, 3, 0, 0, 3, 100},
        {"filesToScan='1' scanFilesActivity='1' scanCompressedSmaller='4097' scanCompressedNumberOfFiles='7' "
         "cpuUsage='1' cpuLimit='300'",
         (XELD_AM_CONFIG_DEFAULT_FLAGS & ~(SFLAG_ACTIVE_SCAN | SFLAG_SMART_DECOMPRESS | SFLAG_EXTRACT_ARCHIVE)) |
             SFLAG_PROCESS_ALL_FILE,
         1, 1048576, 7, 1, 44},
        {"filesToScan='2' scanFilesActivity='4' scanCompressedSmaller='-1' cpuUsage='2' cpuLimit='256'",
         XELD_AM_CONFIG_DEFAULT_FLAGS & ~SFLAG_EXTRACT_ARCHIVE, 1, -1048576, 10, 2, 50},
        {"filesToScan='3' scanCompressed='true' cpuUsage='0' cpuLimit='7'",
         (XELD_AM_CONFIG_DEFAULT_FLAGS & ~(SFLAG_ACTIVE_SCAN | SFLAG_SMART_DECOMPRESS)) | SFLAG_PROCESS_ALL_FILE, 1, 0,
         10, 3, 7},
    };
    // filesToScan 1 and 3 set the flag for all files, 0 and 2 do not. A scanFilesActivity of 4
    // gives mode 1 like 1 does but leaves the two scan flags set, so the flags cannot be worked
    // out from the mode.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        AmRecord am = ConvertOne(c.attributes);
        ASSERT_TRUE(am);
        EXPECT_EQ(c.flags, am->flags);
        EXPECT_EQ(c.mode, am->scan_mode);
        EXPECT_EQ(c.size, am->extract_file_size);
        EXPECT_EQ(c.count, am->extract_file_count);
        EXPECT_EQ(c.level, am->cpu_usage_level);
        EXPECT_EQ(c.limit, (uint8_t)am->cpu_limit);
    }

    // The element chooses two hash types without switching hashing on, so the enabled bit is
    // missing here, unlike in the sample document. The choice of types and the switch are
    // independent bits.
    AmRecord hashes = ConvertOne("", "<FileHashSetting fileHashTypeMD5Enabled='true' fileHashTypeSHA1Enabled='true' "
                                     "maxFileHashFileSizeMB='7'/>");
    ASSERT_TRUE(hashes);
    EXPECT_EQ(XELD_HASH_FLAG_MD5 | XELD_HASH_FLAG_SHA1, hashes->hash_flags);
    EXPECT_EQ(7u, hashes->maxHashFileSizeMB);

    // Empty exclusion texts give no copy.
    AmRecord empty = ConvertOne("", "<OrveRuleSetting ruleExclusionEnabled='true' ruleExclusion=''/>"
                                    "<BehaviorMonitoringSetting pathExclusionEnabled='true' pathExclusion=''/>");
    ASSERT_TRUE(empty);
    // The exclusions are switched on in the document, and the texts are still NULL, so code that
    // reads them has to check the pointer and not just the switch.
    EXPECT_EQ(nullptr, empty->orve_rule_exclusion);
    EXPECT_EQ(nullptr, empty->bmConfig.rule_exclusion);
    EXPECT_EQ(nullptr, empty->bmConfig.path_exclusion);
}

TEST_F(VmConvertTest, ScanCacheTextIgnoresIdsListsActionsAndCpuUsage) {
    // The first variant changes id, name, action, directory list and CPU usage at once and must
    // give the same text. The other two change one scanning option each, the compressed layer or
    // scanOle, and must give a different one.
    const std::string base = "<AntiMalware id='1' name='a' scanCompressedLayer='2' scanAction='1' scanDirList='4'/>";
    struct Case {
        const char *other;
        bool same;
    } cases[] = {
        {"<AntiMalware id='9' name='b' scanCompressedLayer='2' scanAction='2' scanDirList='5' cpuUsage='1'/>", true},
        {"<AntiMalware id='1' name='a' scanCompressedLayer='3' scanAction='1' scanDirList='4'/>", false},
        {"<AntiMalware id='1' name='a' scanCompressedLayer='2' scanAction='1' scanDirList='4' scanOle='true'/>", false},
    };
    // The parsed object lives only until the end of this statement, so the text has to be a string
    // of its own.
    const std::string text = normalise_am_config(*Parse<CAmConfig>(base));
    EXPECT_FALSE(text.empty());
    for (const Case &c : cases) EXPECT_EQ(c.same, text == normalise_am_config(*Parse<CAmConfig>(c.other))) << c.other;
}

TEST_F(VmConvertTest, TextsWithoutUtf8Form) {
    std::unique_ptr<CAmVmConfig> config = ParseFile<CAmVmConfig>(kSampleGuestDocument);
    // Fields react differently to a text that cannot be encoded: the sensor rules become an empty
    // string, while the kernel folder and the rule exclusion become NULL. In none of these cases
    // does the conversion fail.
    config->sensorDataSetting.filteringRulesOverride = Unencodable();
    config->kernelExclusionHiddenSetting.kenelExcludeFolder = Unencodable();
    config->orveRuleSetting.ruleExclusion = Unencodable();
    // The real-time schedule's hours: no hour active, and no failure.
    static_cast<KvaCore::CSchedule *>(config->schedules.Children()[0])->items = Unencodable();
    VmRecord vm(convert_vm_config(kVm, *config, 1));
    ASSERT_TRUE(vm);
    EXPECT_EQ("", Text(vm->sensor.filteringRulesOverride));
    EXPECT_EQ(nullptr, vm->kernel_exclude_folder);
    // Without a text there must be no log line for it either. The colon in the pattern keeps the
    // "for all" line, which is still logged, from matching.
    EXPECT_EQ(0u, log_.Count("folder kernel_exclusion: "));
    EXPECT_EQ(nullptr, vm->am_config[0]->orve_rule_exclusion);
    // Without readable hours the real-time assignment covers none. Configuration 100 stays at
    // index 0 all the same because the scheduled scan uses it, so the access above is valid.
    EXPECT_EQ("-x168", RealTimeRuns(*vm));
}

// Every allocation of a conversion fails in turn: a scan configuration's record or copies end it
// with NULL and their line; nothing leaks (the sanitizer build checks).
TEST_F(VmConvertTest, EachFailingAllocationEndsCleanly) {
    std::unique_ptr<CAmVmConfig> config = ParseFile<CAmVmConfig>(kSampleGuestDocument);
    const std::vector<std::string> failures = {"xeld_event_new_vm_config() failed\n", "convert_am_config() failed\n"};
    size_t null_results = 0;
    // Round n makes allocation n fail. The loop has no upper bound and ends in the first round
    // that completes without reaching its allocation, so it adapts when a conversion allocates
    // more or less.
    for (int n = 0;; n++) {
        const size_t lines_before = log_.lines().size();
        xeld_test_fail_allocation(n);
        VmRecord vm(convert_vm_config(kVm, *config, 1));
        // The result is read before the call with -1 switches the failures off, and that call
        // comes before the test allocates for its own log copies.
        const bool failed = xeld_test_allocation_failed();
        xeld_test_fail_allocation(-1);
        if (!failed) {
            ASSERT_TRUE(vm);
            break;
        }
        // Some failures are tolerated and still give a record. Only a NULL result has to be
        // explained by a line.
        if (vm) continue;
        null_results++;
        const std::vector<std::string> lines = log_.lines();
        bool explained = false;
        // The search starts at the lines of this round, because a line from an earlier round would
        // otherwise explain any later NULL.
        for (size_t i = lines_before; i < lines.size(); i++)
            for (const std::string &failure : failures) explained = explained || lines[i] == failure;
        EXPECT_TRUE(explained) << "allocation " << n << " gave NULL without its line";
    }
    // Guards against a loop that proves nothing: several rounds must have ended in NULL, and at
    // least one text copy must have failed.
    EXPECT_GT(null_results, 2u);
    EXPECT_GE(log_.Count(LOG_CRIT, "strdup() failed\n"), 1u);
}

}  // namespace
