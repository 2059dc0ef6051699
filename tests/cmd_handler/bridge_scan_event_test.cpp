// Scan results sent to the loaded bridge as scan control sends them (0x132006), and the
// AntiMalwareEvent records the agent stand-in receives for them on the am channel.
#include <time.h>

#include "event_channel_fixture.h"
#include "xeld_time.h"

namespace {

typedef std::map<std::string, std::string> Attributes;

const char kSha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

}  // namespace

class ScanEventTest : public EventChannelTest {
protected:
    // Sends the results in order and answers the records received for them, in order.
    std::vector<Attributes> Records(const std::vector<xeld_scan_result *> &results, size_t expected) {
        // Counts what has already arrived, so that a second call in the same test answers only its
        // own records. In the list-order test the second call starts at 2, waits for 3 events and
        // returns just the third.
        const size_t before = WaitEvents(0).size();
        for (xeld_scan_result *r : results) SendResult(r);
        const std::vector<xeld_agent::Event> events = WaitEvents(before + expected);
        // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
        // recorded here and the function goes on. Callers therefore assert the size themselves
        // before they index the records.
        EXPECT_EQ(before + expected, events.size());
        std::vector<Attributes> records;
        for (size_t i = before; i < events.size(); i++) {
            EXPECT_EQ("am", events[i].channel);
            EXPECT_EQ(2, events[i].hdr.code);
            records.push_back(RecordAttributes(events[i].body));
        }
        return records;
    }

    // One result with one detection; its record.
    Attributes Record(xeld_scan_result *result) {
        std::vector<Attributes> records = Records({result}, 1);
        // With no record the answer is an empty map, so a caller's comparisons fail instead of
        // reading past the end of the vector.
        return records.empty() ? Attributes() : records[0];
    }

    // Hands the same result back so that it can be built inside an argument list. Tests that must
    // fill in the detection itself call AddDetection directly, which returns the detection.
    static xeld_scan_result *WithDetection(xeld_scan_result *r, const char *name = "TROJ_X") {
        AddDetection(r, name);
        return r;
    }
};

TEST_F(ScanEventTest, EveryFieldOfTheResultAndTheDetectionBecomesItsAttribute) {
    Listen();
    xeld_scan_result *r = NewResult("vm-full");
    r->profile = XELD_SCAN_PROFILE_MANUAL;
    // NewResult has already set a heap-allocated path, which must be freed before it is replaced.
    free(r->path);
    r->path = strdup("/srv/share/report.doc");
    // Larger than 32 bits can hold (4294967295 at most), so a size narrowed on the way would show
    // up as a different number.
    r->size = 123456789012ull;
    r->quarantine_id = strdup("Q-1");
    r->quarantine_size = 4096;
    r->quarantine_type = 1;
    // The codes in the record are not the daemon's: 2 is reported as 3 and 25 as 1. The result
    // codes set below (0 and 3) and the error code -7 pass through unchanged.
    r->action_1st = 2;
    r->action_2nd = 25;
    r->status = 1;
    r->error_code = -7;
    r->action_1st_result = 0;
    r->action_2nd_result = 3;
    r->config_id = 42;
    // The engine type is written as an unsigned 32-bit number, so -1 is expected as 4294967295.
    // The subtype -2 further down keeps its sign.
    r->engine_type = -1;
    strcpy(r->engine_version, "12.5.1001");
    strcpy(r->pattern_version, "19.901.00");
    r->true_type = 6;
    r->sub_true_type = -2;
    r->pid = 4321;
    r->process_path = strdup("/usr/bin/app");
    r->detection_aggressiveness = 2;
    r->detection_level = 3;
    r->file_md5 = strdup("d41d8cd98f00b204e9800998ecf8427e");
    r->file_sha1 = strdup(kSha1);
    r->file_sha256 = strdup("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    r->container_id = strdup("ctr-9");
    r->process_chain_info = strdup("{\"process_chain_info\":[]}");
    xeld_scan_virus_info *v = AddDetection(r, "TROJ_FULL");
    v->major_type = 5;
    // Nanoseconds are cut to milliseconds, not rounded: 1600000000999999999 / 1000000 gives
    // 1600000000999, where rounding would give 1600000001000.
    v->creation_time_ns = 1600000000999999999ll;
    v->modification_time_ns = 1650000000000000001ll;
    v->detected_sha1 = strdup(kSha1);

    // The send is bracketed by two readings in each unit. recordTime holds whole seconds, so it
    // needs bounds in seconds: for a send at 10.7 s it is 10000, which a lower bound of 10700 ms
    // would wrongly reject.
    const long long before_s = (long long)time(nullptr);
    const long long before_ms = (long long)XELDTimeNsToMs(XELDTimeGetTimeStampNS());
    SendResult(r);
    const std::vector<xeld_agent::Event> events = WaitEvents(1);
    const long long after_ms = (long long)XELDTimeNsToMs(XELDTimeGetTimeStampNS());
    const long long after_s = (long long)time(nullptr);
    ASSERT_EQ(1u, events.size());
    const xeld_agent::Event &e = events[0];
    EXPECT_EQ("am", e.channel);
    EXPECT_EQ(2, e.hdr.code);
    EXPECT_EQ("vm-full", VmIdOf(e.hdr));
    EXPECT_EQ(0u, e.hdr.flags);
    EXPECT_EQ(e.body.size(), e.hdr.data_len);

    Attributes record = RecordAttributes(e.body);
    // A missing attribute reads as an empty string here, on which std::stoll throws, and the test
    // fails.
    const long long record_time = std::stoll(record["recordTime"]);
    EXPECT_EQ(0, record_time % 1000);   // whole seconds
    EXPECT_GE(record_time, before_s * 1000);
    EXPECT_LE(record_time, after_s * 1000);
    const long long detection_time = std::stoll(record["detectionTime"]);
    EXPECT_GE(detection_time, before_ms);
    EXPECT_LE(detection_time, after_ms);
    // The two times differ on every run. Once checked against their bounds they are removed, so
    // that the rest can be compared as a whole map.
    record.erase("recordTime");
    record.erase("detectionTime");

    // Exactly these: every attribute the conversion does not set stays out of the document.
    const Attributes expected = {
        {"", "AntiMalwareEvent"},
        {"amConfigId", "42"},
        {"malwareName", "TROJ_FULL"},
        {"infectedFilePath", "/srv/share/report.doc"},
        {"containerId", "ctr-9"},
        {"scanType", "1"},
        {"scanResultAction1", "0"},
        {"scanResultAction2", "3"},
        {"errorCode", "-7"},
        {"quarantineFileId", "Q-1"},
        {"quarantineFileSizeBytes", "4096"},
        {"scanAction1", "3"},
        {"scanAction2", "1"},
        {"virusMajorType", "5"},
        {"engineType", "4294967295"},
        {"engineVersion", "12.5.1001"},
        {"patternVersion", "19.901.00"},
        {"orveDetectionLevel", "3"},
        {"fileSHA1", kSha1},
        {"quarantineType", "1"},
        {"creationTime", "1600000000999"},
        {"modificationTime", "1650000000000"},
        {"detectedSHA1", kSha1},
        {"fileMD5", "d41d8cd98f00b204e9800998ecf8427e"},
        {"fileSHA256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"processPid", "4321"},
        {"processImagePath", "/usr/bin/app"},
        {"processChainInfo", "{\"process_chain_info\":[]}"},
        {"infectedFileBaseName", "report.doc"},
        {"infectedFileSize", "123456789012"},
        {"infectedFileTrueType", "6"},
        {"infectedFileSubTrueType", "-2"},
        {"remoteAccess", "false"},
        {"detectionAggressivenessLevel", "2"},
    };
    // Comparing whole maps makes a surplus attribute fail as surely as a missing or wrong one.
    EXPECT_EQ(expected, record);
}

TEST_F(ScanEventTest, ActionCodesMapByProfileAndTheAlternativeTableServesConfigurationMinusOne) {
    struct Row {
        uint8_t daemon;
        int realtime, manual, alternative;
    };
    // Only daemon actions 0 and 5 tell the tables apart: 0 gives 5, 1 and 5, while 5 gives 6, 6
    // and 0. The remaining rows map alike in all three, and 26 gives 0 in each.
    const Row rows[] = {{0, 5, 1, 5}, {2, 3, 3, 3}, {3, 4, 4, 4}, {4, 2, 2, 2}, {5, 6, 6, 0}, {25, 1, 1, 1}, {26, 0, 0, 0}};
    struct Case {
        uint16_t profile;
        int32_t config_id;
        const Row *row;
    };
    std::vector<Case> cases;
    // Two profiles, two configurations and seven rows make 28 results. Each case keeps a pointer
    // into rows, which works because the loop variable is a reference to the array's element and
    // not a copy.
    for (uint16_t profile : {XELD_SCAN_PROFILE_REALTIME, XELD_SCAN_PROFILE_MANUAL})
        for (int32_t config_id : {-1, 7})
            for (const Row &row : rows) cases.push_back({profile, config_id, &row});
    std::vector<xeld_scan_result *> results;
    for (const Case &c : cases) {
        xeld_scan_result *r = WithDetection(NewResult());
        r->profile = c.profile;
        r->config_id = c.config_id;
        r->action_1st = c.row->daemon;
        r->action_2nd = c.row->daemon;
        results.push_back(r);
    }
    Listen();
    const std::vector<Attributes> records = Records(results, cases.size());
    ASSERT_EQ(cases.size(), records.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        // Configuration -1 is tested before the profile. Daemon action 0 with the manual profile
        // is thus expected as 5 under configuration -1, but as 1 under configuration 7.
        const int expected = c.config_id == -1                          ? c.row->alternative
                             : c.profile == XELD_SCAN_PROFILE_REALTIME ? c.row->realtime
                                                                       : c.row->manual;
        // Looking up with [] may insert a key, so it needs a map that is not const; hence the
        // copy.
        Attributes record = records[i];
        const std::string trace = "profile " + std::to_string(c.profile) + ", configuration " +
                                  std::to_string(c.config_id) + ", daemon action " + std::to_string(c.row->daemon);
        EXPECT_EQ(std::to_string(expected), record["scanAction1"]) << trace;
        EXPECT_EQ(std::to_string(expected), record["scanAction2"]) << trace;
    }
}

TEST_F(ScanEventTest, ScanTypeFollowsTheRequestKindAndTheProfile) {
    struct Row {
        uint16_t location_kind, profile;
        const char *scan_type;
    };
    // The same profile means different things under different request kinds. Profile 5 gives "1"
    // with kind 3 but "0" with kind 0, and profile 2 gives "0" with kind 3 but "1" with kind 0.
    const Row rows[] = {{1, 3, "2"}, {3, 5, "1"}, {3, 3, "0"}, {3, 2, "0"}, {0, 2, "1"}, {0, 1, "0"}, {0, 5, "0"}};
    std::vector<xeld_scan_result *> results;
    for (const Row &row : rows) {
        xeld_scan_result *r = WithDetection(NewResult());
        r->location_kind = row.location_kind;
        r->profile = row.profile;
        results.push_back(r);
    }
    Listen();
    const std::vector<Attributes> records = Records(results, sizeof rows / sizeof rows[0]);
    ASSERT_EQ(sizeof rows / sizeof rows[0], records.size());
    for (size_t i = 0; i < records.size(); i++) {
        Attributes record = records[i];
        EXPECT_EQ(rows[i].scan_type, record["scanType"])
            << "request kind " << rows[i].location_kind << ", profile " << rows[i].profile;
    }
}

TEST_F(ScanEventTest, DetectionsBecomeRecordsInListOrderWithoutTheCorruptionMarks) {
    xeld_scan_result *r = NewResult();
    r->pid = 4321;
    r->process_path = strdup("/usr/bin/app");
    struct Detection {
        const char *name;
        uint32_t major_type;
        const char *member;
        const char *sha1;
    };
    // The mark stands between two real detections, so the test also shows that skipping it does
    // not end the walk through the list. If it were sent, it would be the second record and the
    // check for WORM_C would fail.
    const Detection detections[] = {
        {"TROJ_A", 3, nullptr, kSha1}, {"PACP_CORRUPTPE.STD", 9, nullptr, nullptr}, {"WORM_C", 4, "inner.exe", nullptr}};
    for (const Detection &d : detections) {
        xeld_scan_virus_info *v = AddDetection(r, d.name);
        v->major_type = d.major_type;
        if (d.member) v->name_in_archive = strdup(d.member);
        if (d.sha1) v->detected_sha1 = strdup(d.sha1);
        v->creation_time_ns = 1700000000123456789ll;
    }
    Listen();
    std::vector<Attributes> records = Records({r}, 2);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("TROJ_A", records[0]["malwareName"]);
    EXPECT_EQ("3", records[0]["virusMajorType"]);
    EXPECT_EQ("/data/f.exe", records[0]["infectedFilePath"]);
    EXPECT_EQ(kSha1, records[0]["detectedSHA1"]);
    EXPECT_EQ("WORM_C", records[1]["malwareName"]);
    EXPECT_EQ("4", records[1]["virusMajorType"]);
    // The member's name is appended to the file's path with no separator between them.
    EXPECT_EQ("/data/f.exeinner.exe", records[1]["infectedFilePath"]);
    // The hash belongs to one detection and must not carry over to the next. count() is used
    // because [] would create the attribute it looks for.
    EXPECT_EQ(0u, records[1].count("detectedSHA1"));
    for (Attributes &record : records) EXPECT_EQ("1700000000123", record["creationTime"]);

    // The pid and process path come from the result, so both lines share them, while the name and
    // major type are each detection's own.
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "kvam_amEvent(vm-1,'TROJ_A',3, 4321, /usr/bin/app)"));
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "kvam_amEvent(vm-1,'WORM_C',4, 4321, /usr/bin/app)"));
    EXPECT_EQ(0u, LogCount("PACP_"));
    EXPECT_EQ(2u, WxLines("calling kvam_amEvent"));

    // Without bit 0x20 of the mask the record's line goes, the wx message stays.
    xeld_log_mask &= ~(1 << LOG_NOTICE);
    EXPECT_EQ(1u, Records({WithDetection(NewResult(), "TROJ_D")}, 1).size());
    EXPECT_EQ(0u, LogCount("kvam_amEvent(vm-1,'TROJ_D'"));
    // The count covers the whole test: two messages from the first result and one from this one.
    EXPECT_EQ(3u, WxLines("calling kvam_amEvent"));
}

TEST_F(ScanEventTest, TheInfectedPathJoinsPrefixVolumePartAndMemberAndTheBaseNameComesFromTheWholePath) {
    Utf8CtypeScope utf8;  // a row's path and member are not ASCII
    const char kWindows[] = "/mnt/d/Windows/f.exe";   // 20 characters; the volume part starts at 6
    const char kNonAscii[] = "/data/\xc3\xa9t\xc3\xa9/na\xc3\xafve.exe";
    struct Row {
        const char *what;
        const char *prefix;   // up to 4 bytes, the whole field when 4
        uint8_t volume_kind, resolved;
        int32_t offset;
        const char *path, *member;
        const char *infected, *base;
        const char *remote;
    };
    // The path is cut at the offset only for a resolved volume of kind 0 with an offset from 0 to
    // the path's length. Offset 6 then gives "D:" + "/Windows/f.exe", and offset 20, the full
    // length, leaves just "D:". In the other rows the whole path follows the prefix. The base name
    // ignores prefix, cut and member: it is "f.exe" even where the infected path is "D:" or ends
    // in "x/y.js".
    const Row rows[] = {
        {"resolved volume", "D:", 0, 1, 6, kWindows, nullptr, "D:/Windows/f.exe", "f.exe", "false"},
        {"with a member", "D:", 0, 1, 6, kWindows, "x/y.js", "D:/Windows/f.exex/y.js", "f.exe", "false"},
        {"volume not resolved", "D:", 0, 0, 6, kWindows, nullptr, "D:/mnt/d/Windows/f.exe", "f.exe", "false"},
        {"remote volume", "D:", 2, 1, 6, kWindows, nullptr, "D:/mnt/d/Windows/f.exe", "f.exe", "true"},
        {"negative offset", "D:", 0, 1, -1, kWindows, nullptr, "D:/mnt/d/Windows/f.exe", "f.exe", "false"},
        {"offset past the end", "D:", 0, 1, 100, kWindows, nullptr, "D:/mnt/d/Windows/f.exe", "f.exe", "false"},
        {"offset at the end", "D:", 0, 1, 20, kWindows, nullptr, "D:", "f.exe", "false"},
        {"a name without folder", "", 0, 0, 0, "f.exe", nullptr, "f.exe", "f.exe", "false"},
        {"a full prefix field", "ABCD", 0, 0, 0, "/x", nullptr, "ABCD/x", "x", "false"},
        {"non-ASCII path and member", "", 0, 0, 0, kNonAscii, "\xe2\x82\xac.txt",
         "/data/\xc3\xa9t\xc3\xa9/na\xc3\xafve.exe\xe2\x82\xac.txt", "na\xc3\xafve.exe", "false"},
    };
    std::vector<xeld_scan_result *> results;
    for (const Row &row : rows) {
        xeld_scan_result *r = NewResult();
        // Copies the characters without a terminator. "ABCD" fills the field, and a strcpy would
        // write a fifth byte beyond it.
        memcpy(r->dos_volume, row.prefix, strlen(row.prefix));
        r->volume_kind = row.volume_kind;
        r->dos_name_fetched = row.resolved;
        r->volume_prefix_len = row.offset;
        free(r->path);
        r->path = strdup(row.path);
        xeld_scan_virus_info *v = AddDetection(r, "TROJ_X");
        if (row.member) v->name_in_archive = strdup(row.member);
        results.push_back(r);
    }
    // Without a path: neither path, base name nor container id.
    xeld_scan_result *pathless = WithDetection(NewResult());
    free(pathless->path);
    // The pointer is cleared as well as freed, since the result is still to be read when it is
    // sent.
    pathless->path = nullptr;
    pathless->container_id = strdup("ctr-1");
    results.push_back(pathless);

    Listen();
    const size_t n = sizeof rows / sizeof rows[0];
    // The result without a path was added last, so its record is at index n, after those of the
    // rows.
    std::vector<Attributes> records = Records(results, n + 1);
    ASSERT_EQ(n + 1, records.size());
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(rows[i].infected, records[i]["infectedFilePath"]) << rows[i].what;
        EXPECT_EQ(rows[i].base, records[i]["infectedFileBaseName"]) << rows[i].what;
        EXPECT_EQ(rows[i].remote, records[i]["remoteAccess"]) << rows[i].what;
    }
    for (const char *absent : {"infectedFilePath", "infectedFileBaseName", "containerId"})
        EXPECT_EQ(0u, records[n].count(absent)) << absent;
    EXPECT_EQ("TROJ_X", records[n]["malwareName"]);
}

TEST_F(ScanEventTest, AggressivenessIsAtMostFourCharactersWithTheDetectionLevelForZero) {
    struct Row {
        int32_t aggressiveness, detection_level;
        const char *text;
    };
    // Zero falls back to the detection level, and -100 gives an empty text, but only as the
    // aggressiveness itself: a level of -100 reached through the fallback is written out. Longer
    // numbers are cut to their first four characters, sign included, so 12345 becomes "1234" and
    // INT32_MIN becomes "-214".
    const Row rows[] = {{-100, 3, ""}, {0, 3, "3"}, {2, 3, "2"}, {12345, 0, "1234"}, {-5, 0, "-5"}, {0, -100, "-100"},
                         {INT32_MIN, 0, "-214"}};
    std::vector<xeld_scan_result *> results;
    for (const Row &row : rows) {
        xeld_scan_result *r = WithDetection(NewResult());
        r->detection_aggressiveness = row.aggressiveness;
        r->detection_level = row.detection_level;
        results.push_back(r);
    }
    Listen();
    std::vector<Attributes> records = Records(results, sizeof rows / sizeof rows[0]);
    ASSERT_EQ(sizeof rows / sizeof rows[0], records.size());
    for (size_t i = 0; i < records.size(); i++) {
        // Must come before the lookup below, which would insert an empty text for a missing
        // attribute and let the first row pass.
        ASSERT_EQ(1u, records[i].count("detectionAggressivenessLevel")) << i;   // present, even when empty
        EXPECT_EQ(rows[i].text, records[i]["detectionAggressivenessLevel"]) << rows[i].aggressiveness;
        // The detection level has an attribute of its own, which is neither cut nor replaced.
        EXPECT_EQ(std::to_string(rows[i].detection_level), records[i]["orveDetectionLevel"]);
    }
}

// A member below the file that was cleaned or deleted reports its own actions, and the file's
// quarantine copy is not reported then.
TEST_F(ScanEventTest, ACleanedOrDeletedMemberSpeaksForTheFile) {
    struct Row {
        const char *what;
        int32_t status;
        uint32_t max_layer;
        int32_t top_action_status;
        uint8_t a1;
        int32_t r1;
        uint8_t a2;
        int32_t r2;
        int32_t config_id;
        uint16_t profile;
        bool member;   // the member's actions are reported
        const char *action1, *action2;
    };
    // The member's actions are reported when status is 2, max_layer is above 0, top_action_status
    // is 0 and the member action that succeeded (result 0) is 3 or 4. The second action counts
    // only if the first failed: 2 with result 7, then 3 with result 0 qualifies, but 2 with result
    // 0 settles it as a quarantine. In the last row daemon action 5 becomes "6", although the
    // alternative table for configuration -1 would give 0.
    const Row rows[] = {
        {"member cleaned", 2, 2, 0, 3, 0, 25, 0, 7, 2, true, "4", "1"},
        {"member deleted", 2, 1, 0, 4, 0, 25, 0, 7, 2, true, "2", "1"},
        {"second member action cleaned", 2, 2, 0, 2, 7, 3, 0, 7, 2, true, "3", "4"},
        {"second member action quarantined", 2, 2, 0, 2, 7, 2, 0, 7, 2, false, "3", "1"},
        {"first member action quarantined", 2, 2, 0, 2, 0, 3, 0, 7, 2, false, "3", "1"},
        {"no virus verdict", 1, 2, 0, 3, 0, 25, 0, 7, 2, false, "3", "1"},
        {"found in the file itself", 2, 0, 0, 3, 0, 25, 0, 7, 2, false, "3", "1"},
        {"the file's own action failed", 2, 2, 1, 3, 0, 25, 0, 7, 2, false, "3", "1"},
        {"configuration -1: member actions by the standard table", 2, 2, 0, 3, 0, 5, 0, -1, 1, true, "4", "6"},
    };
    std::vector<xeld_scan_result *> results;
    for (const Row &row : rows) {
        xeld_scan_result *r = NewResult();
        r->status = row.status;
        r->max_layer = row.max_layer;
        r->top_action_status = row.top_action_status;
        r->config_id = row.config_id;
        r->profile = row.profile;
        // The file's own actions map to "3" and "1" in every row, and its results 9 and 8 occur in
        // no member, so the record shows whose actions were taken.
        r->action_1st = 2;
        r->action_2nd = 25;
        r->action_1st_result = 9;
        r->action_2nd_result = 8;
        r->error_code = 5;
        // Each row has a quarantine copy, so where its attributes are absent, the member's report
        // is the reason.
        r->quarantine_id = strdup("Q-7");
        r->quarantine_size = 10;
        xeld_scan_virus_info *v = AddDetection(r, "TROJ_M");
        v->action_1st = row.a1;
        v->action_1st_result = row.r1;
        v->action_2nd = row.a2;
        v->action_2nd_result = row.r2;
        results.push_back(r);
    }
    Listen();
    std::vector<Attributes> records = Records(results, sizeof rows / sizeof rows[0]);
    ASSERT_EQ(sizeof rows / sizeof rows[0], records.size());
    for (size_t i = 0; i < records.size(); i++) {
        const Row &row = rows[i];
        Attributes &record = records[i];
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.action1, record["scanAction1"]);
        EXPECT_EQ(row.action2, record["scanAction2"]);
        EXPECT_EQ(row.member ? std::to_string(row.r1) : "9", record["scanResultAction1"]);
        EXPECT_EQ(row.member ? std::to_string(row.r2) : "8", record["scanResultAction2"]);
        // The error code remains the file's, even when the member's actions are reported.
        EXPECT_EQ("5", record["errorCode"]);
        for (const char *quarantine : {"quarantineFileId", "quarantineFileSizeBytes", "quarantineType"})
            EXPECT_EQ(row.member ? 0u : 1u, record.count(quarantine)) << quarantine;
    }
}

TEST_F(ScanEventTest, NothingIsSentForAResultWithoutDetectionsOrAnEventWithoutPayload) {
    Listen();
    SendResult(NewResult());
    // An event with no payload at all, addressed like a scan result, so it reaches the same
    // handler with nothing to convert.
    xeld_event *empty = xeld_event_alloc(0);
    empty->src = XELD_MODULE_ID_ODS;
    empty->dst = XELD_MODULE_ID_CMD_HANDLER;
    empty->event_id = XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT;
    empty->flags = XELD_EVENT_FLAG_DROPPABLE | XELD_EVENT_FLAG_SINGLE_THREAD;
    send_xeld_event_async(empty);
    xeld_event_release(empty);
    // A real result sent last acts as a marker: a record made for either of the two before it
    // would arrive first and fail the name check.
    std::vector<Attributes> records = Records({WithDetection(NewResult(), "TROJ_ONLY")}, 1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("TROJ_ONLY", records[0]["malwareName"]);
    // Records stops waiting at the first event. Letting the work run out and counting again
    // catches a surplus record that came later.
    WaitIdle();
    EXPECT_EQ(1u, WaitEvents(0).size());
    EXPECT_EQ(1u, WxLines("calling kvam_amEvent"));
}

TEST_F(ScanEventTest, AFailedSendIsLoggedAndTheNextDetectionIsStillSent) {
    xeld_scan_result *r = NewResult();
    AddDetection(r, "TROJ_A")->major_type = 1;
    AddDetection(r, "TROJ_B")->major_type = 2;
    // Listen() has not been called yet, so both sends fail. No event will arrive to wait for,
    // which is why the log is read only after WaitIdle().
    SendResult(r);
    WaitIdle();
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "kvam_amEvent(vm-1,'TROJ_A',1) failed: -1"));
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "kvam_amEvent(vm-1,'TROJ_B',2) failed: -1"));
    EXPECT_EQ(2u, LogCount(LOG_ERR, "Could not send event - event_code: 2, seq: 0, uuid: vm-1"));

    Listen();
    std::vector<Attributes> records = Records({WithDetection(NewResult(), "TROJ_C")}, 1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("TROJ_C", records[0]["malwareName"]);
    // The failed sends used up no sequence number: the first event that gets through still carries
    // 0.
    EXPECT_EQ(0u, WaitEvents(1)[0].hdr.seq);
}
