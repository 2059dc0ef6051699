// Behaviour-monitoring (0x132012) and application-detection (0x132019) reports sent to the
// loaded bridge, and the records the agent stand-in receives for them on the am channel.
#include <time.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "event_channel_fixture.h"
#include "xeld_feedback.h"

namespace {

// Maps the attribute names of one received record to their texts. The entry under the empty name
// holds the name of the record's XML element, which is how the tests tell a whole report from a
// single item.
typedef std::map<std::string, std::string> Attributes;

// The id is cut to one byte less than the field, so the last byte stays as the allocator left it.
// The report is meant for SendBm, which passes its free function along, so a test fills it in
// first and does not touch it after the send.
xeld_bm_report_event_t *NewBmReport(const char *vm = "vm-bm") {
    xeld_bm_report_event_t *r = xeld_event_bm_report_new();
    strncpy(r->uuid, vm, sizeof r->uuid - 1);
    return r;
}

// The clock of the detection times.
long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The cast widens the seconds before they are multiplied, and the nanoseconds are rounded
    // down: 12 s and 3999999 ns give 12003.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The clock of the record times: time(), which reads a coarse clock that can still show the
// previous second when the precise one has passed it.
long long NowSecondsMs() { return (long long)time(nullptr) * 1000; }

// Expected in a record only when the report's target type is 1. Of these, targetFileSize also
// needs a successful stat of the target; the others are sent even when the file is missing.
const char *const kTargetFileAttributes[] = {
    "targetMD5", "targetSHA1", "targetSHA256", "targetFileBaseName", "targetFileSize",
    "targetFileTrueType", "targetFileSubTrueType", "modificationTime", "objProcessPid",
    "objCommandLine", "objProcessUserName", "objProcessLaunchTime",
};

}  // namespace

class ReportEventTest : public EventChannelTest {
protected:
    static void SendBm(xeld_bm_report_event_t *r) {
        SendToBridge(XELD_EVENT_CMD_HANDLER_BM_REPORT, r, sizeof *r, xeld_event_bm_report_free,
                                       XELD_MODULE_ID_SCANCTRL);
    }

    static void SendAdc(xeld_adc_report_event_s *r) {
        SendToBridge(XELD_EVENT_CMD_HANDLER_ADC_REPORT, r, sizeof *r, xeld_event_adc_report_free,
                                       XELD_MODULE_ID_SCANCTRL);
    }

    // The record the stand-in received for one behaviour report.
    Attributes BmRecord(xeld_bm_report_event_t *r) {
        // Waiting for zero events gives the list as it stands. The count has to be taken before
        // the send, or the new record could be counted among the old ones.
        const size_t before = WaitEvents(0).size();
        SendBm(r);
        const std::vector<xeld_agent::Event> events = WaitEvents(before + 1);
        EXPECT_EQ(before + 1, events.size());
        // With no record there is nothing at this index. The empty map lets the caller go on and
        // fail in its own comparisons instead of reading past the end.
        if (events.size() <= before) return Attributes();
        EXPECT_EQ("am", events[before].channel);
        EXPECT_EQ(17, events[before].hdr.code);
        return RecordAttributes(events[before].body);
    }

    // A behaviour report with every field set, its target the given path of target type 1.
    static xeld_bm_report_event_t *FullBmReport(const std::string &target) {
        // The values differ from field to field wherever possible, so two attributes swapped on
        // the way show up. Pointer fields get heap copies because the report outlives this
        // function and the caller's target string; nothing here frees them.
        xeld_bm_report_event_t *r = NewBmReport("vm-full");
        r->am_config_id = 9;
        r->policy_id = strdup("pol-1");
        // The record is expected to carry sixteen 7s, so this also fixes the field's size at 16
        // bytes.
        memset(r->engine_version, '7', sizeof r->engine_version);   // no NUL: read within the field
        strcpy(r->pattern_version, "19.901.00");
        r->section_id = strdup("sec-2");
        strcpy(r->process_name, "evil");
        r->infected_file_path = strdup("/usr/bin/evil");
        r->command_line = strdup("evil --now");
        r->target = strdup(target.c_str());
        r->target_type = 1;
        r->action = 0;
        r->scan_result_action = 3;
        r->error_code = -4;
        r->user_id = -1;
        r->group_id = 1001;
        r->user_name = strdup("alice");
        r->group_name = strdup("staff");
        r->file_md5 = strdup("md5");
        r->file_sha1 = strdup("sha1");
        r->file_sha256 = strdup("sha256");
        r->cve = strdup("CVE-1");
        r->mitre = strdup("T1486");
        // Longer than what is sent: the record is expected to hold "1234", the first four digits.
        r->detection_aggressiveness_level = 123456;
        r->target_file_true_type = 6;
        r->target_file_sub_true_type = 2;
        // Above 2 to the power of 53, so a conversion through a double on the way would change the
        // last digits.
        r->modification_time = 1650000000123456789ll;
        r->obj_process_pid = 4242;
        r->obj_command_line = strdup("victim -x");
        r->obj_process_user_name = strdup("bob");
        r->obj_process_launch_time = -5;
        r->target_md5 = strdup("tmd5");
        r->target_sha1 = strdup("tsha1");
        r->target_sha256 = strdup("tsha256");
        r->process_chain_info = strdup("{\"chain\":[]}");
        return r;
    }

    // The expected count is one event for the report itself plus one for each of its items. The
    // events come back in order of arrival, already checked for channel, code and VM id.
    std::vector<xeld_agent::Event> AdcEvents(xeld_adc_report_event_s *r, size_t expected) {
        const size_t before = WaitEvents(0).size();
        SendAdc(r);
        std::vector<xeld_agent::Event> events = WaitEvents(before + expected);
        // The list still starts with the events of earlier sends; dropping them makes index 0 this
        // report's own record.
        events.erase(events.begin(), events.begin() + before);
        EXPECT_EQ(expected, events.size());
        for (const xeld_agent::Event &e : events) {
            EXPECT_EQ("am", e.channel);
            EXPECT_EQ(23, e.hdr.code);
            EXPECT_EQ("vm-adc", VmIdOf(e.hdr));
        }
        return events;
    }

    static xeld_adc_report_event_s *NewAdcReport() {
        xeld_adc_report_event_s *r = xeld_event_adc_report_new();
        strcpy(r->uuid, "vm-adc");
        r->am_config_id = 5;
        // Looked for only in the log lines, where it is the last value in the brackets; the
        // record's expected attributes do not include it.
        r->event_flag = 77;
        // Two bytes of UTF-8 for one accented letter. The escape ends at the dot; a hex digit
        // directly after it would be read as part of the escape.
        r->infected_file_path = strdup("/home/u/crypt\xc3\xa9.bin");
        r->command_line = strdup("crypt -all");
        strcpy(r->file_sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
        r->policy_id = strdup("p-3");
        // Arrives as scanAction 3, the same translation that behaviour reports get for action 2.
        r->action = 2;
        r->scan_result_action = 1;
        r->error_code = 0;
        r->detection_aggressiveness_level = 2;
        r->engine_version = strdup("1.2");
        // pattern version left NULL: the empty text
        return r;
    }
};

TEST_F(ReportEventTest, BehaviourReportBecomesOneRecordWithEveryField) {
    Listen();
    const std::string target = dir_ / "victim.txt";
    // The temporary stream is closed at the end of this statement, so all 12 bytes are in the file
    // before the report is sent and targetFileSize can be compared with "12".
    std::ofstream(target) << "twelve bytes";
    // Each time in the record is checked against readings of its own clock taken before and after
    // the send. Mixing them would fail now and then, as the coarse clock can lag behind the
    // precise one.
    const long long before = NowMs(), before_s = NowSecondsMs();
    Attributes a = BmRecord(FullBmReport(target));
    const long long after_s = NowSecondsMs(), after = NowMs();

    EXPECT_EQ("AntiMalwareBrakkEvent", a[""]);
    const Attributes expected = {
        {"amConfigId", "9"}, {"malwareName", "ZR_MALWARE_BEHAVIOR"}, {"scanType", "0"},
        {"sectionId", "sec-2"}, {"policyId", "pol-1"}, {"engineVersion", std::string(16, '7')},
        {"patternVersion", "19.901.00"}, {"scanAction", "5"}, {"scanResultAction", "3"},
        {"errorCode", "-4"}, {"fileMD5", "md5"}, {"fileSHA1", "sha1"}, {"fileSHA256", "sha256"},
        {"processName", "evil"}, {"infectedFilePath", "/usr/bin/evil"}, {"commandLine", "evil --now"},
        {"target", target}, {"targetType", "1"}, {"targetMD5", "tmd5"}, {"targetSHA1", "tsha1"},
        {"targetSHA256", "tsha256"}, {"targetFileBaseName", "victim.txt"}, {"targetFileSize", "12"},
        {"targetFileTrueType", "6"}, {"targetFileSubTrueType", "2"},
        {"modificationTime", "1650000000123456789"}, {"objProcessPid", "4242"},
        {"objCommandLine", "victim -x"}, {"objProcessUserName", "bob"}, {"objProcessLaunchTime", "-5"},
        {"cve", "CVE-1"}, {"mitre", "T1486"}, {"detectionAggressivenessLevel", "1234"},
        {"userSid", "-1"}, {"groupId", "1001"}, {"userName", "alice"}, {"groupName", "staff"},
        {"processChainInfo", "{\"chain\":[]}"},
    };
    // Only the names in the table are compared. The two times vary from run to run and get range
    // checks below.
    for (const auto &kv : expected) EXPECT_EQ(kv.second, a[kv.first]) << kv.first;

    const long long record_time = std::stoll(a["recordTime"]);
    // The record time is whole seconds written as milliseconds, so its last three digits are zero;
    // the detection time below has real milliseconds.
    EXPECT_EQ(0, record_time % 1000);
    EXPECT_GE(record_time, before_s);
    EXPECT_LE(record_time, after_s);
    const long long detection_time = std::stoll(a["detectionTime"]);
    EXPECT_GE(detection_time, before);
    EXPECT_LE(detection_time, after);
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "Receive BM report: (vm-full, '/usr/bin/evil', '" + target + "', sec-2, 1)"));
}

TEST_F(ReportEventTest, TargetFileAttributesOnlyForAFileTarget) {
    Listen();
    // The directory does not exist either, so a stat of this path fails with error 2, ENOENT.
    const std::string missing = dir_ / "gone/victim.txt";

    xeld_bm_report_event_t *other = FullBmReport(missing);
    other->target_type = 2;
    Attributes a = BmRecord(other);
    EXPECT_EQ("2", a["targetType"]);
    EXPECT_EQ(missing, a["target"]);
    for (const char *name : kTargetFileAttributes) EXPECT_EQ(0u, a.count(name)) << name;
    // The target is missing, so a stat would have failed and left a line. None here shows that the
    // bridge does not look at the file for other target types.
    EXPECT_EQ(0u, LogCount("stat("));

    a = BmRecord(FullBmReport(missing));
    EXPECT_EQ(0u, a.count("targetFileSize"));
    for (const char *name : kTargetFileAttributes)
        if (strcmp(name, "targetFileSize") != 0) {
            // These come from the report's fields or, like the base name, from the path text, so a
            // failed stat does not hold them back.
            EXPECT_EQ(1u, a.count(name)) << name;
        }
    EXPECT_EQ(1u, LogCount(LOG_ERR, "[CmdHdlr] stat(" + missing + ") failed: 2"));
}

TEST_F(ReportEventTest, BehaviourReportDefaultsAndActionMapping) {
    Listen();
    struct Case {
        int32_t action;
        const char *name;   // NULL: none in the report
        const char *scan_action;
        const char *malware_name;
    };
    // Action numbers are translated, not passed on: 3 is sent as 4, and 4 as 2. The name column
    // covers the fallback as well: a missing name and an empty one both become
    // ZR_MALWARE_BEHAVIOR, while any other name listed here is sent unchanged.
    const Case cases[] = {
        {0, nullptr, "5", "ZR_MALWARE_BEHAVIOR"}, {7, "BM_X", "0", "BM_X"}, {2, "", "3", "ZR_MALWARE_BEHAVIOR"},
        {3, "a", "4", "a"}, {4, "a", "2", "a"}, {5, "a", "6", "a"}, {25, "a", "1", "a"},
    };
    for (const Case &c : cases) {
        xeld_bm_report_event_t *r = NewBmReport();
        r->action = c.action;
        if (c.name) r->malware_name = strdup(c.name);
        Attributes a = BmRecord(r);
        EXPECT_EQ(c.scan_action, a["scanAction"]) << c.action;
        EXPECT_EQ(c.malware_name, a["malwareName"]) << c.action;
        // Absent texts stay absent; the fixed fields and the ids are always there.
        EXPECT_EQ(0u, a.count("policyId") + a.count("target") + a.count("infectedFilePath"));
        // The process name is an array inside the report, not a pointer, so it can be empty but
        // not absent, and the attribute is sent with an empty text.
        EXPECT_EQ("", a["processName"]);
        EXPECT_EQ("0", a["userSid"]);
        EXPECT_EQ("0", a["detectionAggressivenessLevel"]);
    }
}

TEST_F(ReportEventTest, AFailedBehaviourSendIsLogged) {
    // Nobody listens: the send fails.
    SendBm(NewBmReport("vm-nobody"));
    // Texts that were never set are printed as "(null)". The line is looked for without waiting,
    // so the attempt must be over by the time SendBm returns.
    EXPECT_EQ(1u, LogCount(LOG_ERR, "kvam_bmEvent(vm-nobody, '(null)', '(null)', (null), 0) failed: "));
}

TEST_F(ReportEventTest, ReportsWithoutPayloadAreRefused) {
    Listen();
    SendToBridge(XELD_EVENT_CMD_HANDLER_BM_REPORT, nullptr, 0, nullptr, XELD_MODULE_ID_SCANCTRL);
    SendToBridge(XELD_EVENT_CMD_HANDLER_ADC_REPORT, nullptr, 0, nullptr, XELD_MODULE_ID_SCANCTRL);
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Receive BM report error: invalid event format"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Receive ADC report error: invalid event format"));
    // A later report still arrives, and first.
    xeld_adc_report_event_s *r = NewAdcReport();
    ASSERT_EQ(1u, AdcEvents(r, 1).size());
}

TEST_F(ReportEventTest, ApplicationDetectionSendsTheRecordThenEachItem) {
    Utf8CtypeScope utf8;  // the infected path is not ASCII
    Listen();
    xeld_adc_report_event_s *r = NewAdcReport();
    ASSERT_EQ(0, xeld_event_adc_report_add_item(r, "/usr/bin/crypt", "/home/u/a.doc"));
    // An item without a target is still sent, with an empty text in place of the path, both inside
    // the record and on its own.
    ASSERT_EQ(0, xeld_event_adc_report_add_item(r, "/usr/bin/crypt", nullptr));
    const long long before = NowSecondsMs();
    const std::vector<xeld_agent::Event> events = AdcEvents(r, 3);
    ASSERT_EQ(3u, events.size());

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(events[0].body.data(), events[0].body.size()));
    const tinyxml2::XMLElement *root = doc.RootElement();
    EXPECT_STREQ("AntiMalwareAdcEvent", root->Name());
    Attributes a = RecordAttributes(events[0].body);
    const Attributes expected = {
        {"amConfigId", "5"}, {"malwareName", "HEU_BRAKK_CRYPT"}, {"scanType", "0"}, {"scanAction", "3"},
        {"scanResultAction", "1"}, {"errorCode", "0"}, {"target", "Multiple"}, {"targetType", "3"},
        {"policyId", "p-3"}, {"engineVersion", "1.2"}, {"patternVersion", ""},
        {"fileSHA1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"infectedFilePath", "/home/u/crypt\xc3\xa9.bin"}, {"commandLine", "crypt -all"},
        {"detectionAggressivenessLevel", "2"},
    };
    for (const auto &kv : expected) EXPECT_EQ(kv.second, a[kv.first]) << kv.first;
    // The event id is the record time, and each item sent afterwards repeats it; it is what ties
    // the items to their record.
    const std::string now = a["eventId"];
    EXPECT_EQ(now, a["recordTime"]);
    EXPECT_GE(std::stoll(now), before);
    EXPECT_EQ(0, std::stoll(now) % 1000);

    // The record's items, then each item alone, in report order.
    std::vector<std::string> in_record;
    // If the container element is missing, the loop does not run and the comparison below fails,
    // rather than a null pointer being followed.
    for (const tinyxml2::XMLElement *e = root->FirstChildElement("AntiMalwareAdcEventItems")
                                             ? root->FirstChildElement("AntiMalwareAdcEventItems")->FirstChildElement()
                                             : nullptr;
         e; e = e->NextSiblingElement())
        in_record.push_back(e->Attribute("target") ? e->Attribute("target") : "(none)");
    // The second item must have the attribute with an empty text; a missing attribute would have
    // shown up as "(none)".
    EXPECT_EQ((std::vector<std::string>{"/home/u/a.doc", ""}), in_record);
    const char *targets[] = {"/home/u/a.doc", ""};
    for (size_t i = 1; i < 3; i++) {
        Attributes item = RecordAttributes(events[i].body);
        EXPECT_EQ("AntiMalwareAdcEventItem", item[""]) << i;
        EXPECT_EQ(now, item["eventId"]) << i;
        EXPECT_EQ("/usr/bin/crypt", item["attackingProgram"]) << i;
        // Event 0 is the whole record, so event i carries item i - 1.
        EXPECT_EQ(targets[i - 1], item["target"]) << i;
        EXPECT_EQ("1", item["restoreResult"]) << i;
        EXPECT_EQ("0", item["needRebootRestore"]) << i;
        EXPECT_EQ(0u, item.count("itemId") + item.count("fileSHA1")) << i;
    }
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "Receive ADC report: (vm-adc, '/home/u/crypt\xc3\xa9.bin', 77)"));
}

TEST_F(ReportEventTest, ApplicationDetectionWithoutItemsSendsTheRecordOnly) {
    Listen();
    const std::vector<xeld_agent::Event> events = AdcEvents(NewAdcReport(), 1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("AntiMalwareAdcEvent", RecordAttributes(events[0].body)[""]);
}

TEST_F(ReportEventTest, AFailedApplicationDetectionSendStopsTheRest) {
    // A raw agent that takes the first event and goes away (connection closed, socket removed).
    // The item's program is larger than the socket's buffer, so the second text cannot be
    // written before the agent is gone, and the bridge's new connection is refused.
    const std::string path = dir_ / "event_socket_am";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    // The socket is bound and listening before the thread starts and before the report is sent, so
    // the bridge's first connect succeeds even if the thread has not reached accept yet.
    ASSERT_EQ(0, bind(listener, (struct sockaddr *)&addr, sizeof addr));
    ASSERT_EQ(0, listen(listener, 4));
    std::string first;
    std::thread agent([&] {
        const int fd = accept(listener, nullptr, nullptr);
        // The path and the listener go before the accepted connection is closed. In the other
        // order the bridge could reconnect in between and have its second text accepted into the
        // backlog.
        unlink(path.c_str());
        close(listener);
        KvAmRqHdr hdr;
        if (fd >= 0 && recv(fd, &hdr, sizeof hdr, MSG_WAITALL) == (ssize_t)sizeof hdr) {
            first.resize(hdr.data_len);
            // A body cut short is cleared, so the check of the element name after the join fails
            // instead of judging half a record.
            if (recv(fd, &first[0], first.size(), MSG_WAITALL) != (ssize_t)first.size()) first.clear();
        }
        if (fd >= 0) close(fd);
    });

    xeld_adc_report_event_s *r = NewAdcReport();
    // 4 << 20 is 4194304 bytes, 4 MiB of one letter.
    const std::string big(4 << 20, 'p');
    ASSERT_EQ(0, xeld_event_adc_report_add_item(r, big.c_str(), "t1"));
    // This item could be sent easily by itself; it is here to show that nothing is tried after the
    // first failure.
    ASSERT_EQ(0, xeld_event_adc_report_add_item(r, "p2", "t2"));
    SendAdc(r);
    // The thread writes the string read below, so it has to be finished before the checks.
    agent.join();

    EXPECT_EQ("AntiMalwareAdcEvent", RecordAttributes(first)[""]);
    EXPECT_EQ(1u, LogCount(LOG_ERR, "kvam_adcEvent(vm-adc, '/home/u/crypt\xc3\xa9.bin', 77) failed: -1"));
    // One text given up, none tried after it.
    EXPECT_EQ(1u, LogCount("Could not send event"));
}
