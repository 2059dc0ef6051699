// Actions on detections taken on real files: cleans through both procedures, delete, deny, the
// real quarantine and the suspicious-file backup, the engine's actions on tar members with the
// decision they leave for the whole file, and the failures of each step.
#include <gtest/gtest.h>

#include <algorithm>

#include "scan_pass_fixture.h"
#include "scanctrl_actions.h"
#include "xeld_log_capture.h"

using scanpass_test::Marker;
using scanpass_test::ScanPassTest;
using xeld_test::EicarText;
using xeld_test::Tar;

namespace {

// These numbers select the detection type whose pair of actions ByType sets, so they have to agree
// with the type the engine reports for each marker.
constexpr int kTrojan = 1;     // CLEANME and STUBBORN
constexpr int kTestVirus = 3;  // EICAR_TEST

const std::string kDirty = "head " + Marker("CLEANME") + " tail";
// Only the marker goes; the spaces on both sides stay. That leaves 10 bytes, the length that
// appears in the write failure message further down.
const std::string kCleaned = "head  tail";

}  // namespace

TEST_F(ScanPassTest, CleansRewriteOrReplaceTheFile) {
    // The location selects the clean procedure: 0 resizes the file and writes the cleaned copy
    // back into it, 1 puts the copy in the file's place.
    for (uint16_t location : {0, 1}) {
        SCOPED_TRACE(location);
        std::string path = MakeFile("f.bin", kDirty);
        xeld_scan_result *r = NewResult(path);
        r->location_kind = location;
        ByType(r, kTrojan, XELD_ACTION_CLEAN, XELD_ACTION_QUARANTINE);
        EXPECT_EQ(0, Scan(path, r));
        // Status 2 records that something was detected. It stays 2 after a successful clean.
        EXPECT_EQ(2, r->status);
        EXPECT_EQ(XELD_ACTION_CLEAN, r->action_1st);
        EXPECT_EQ(0, r->action_1st_result);
        EXPECT_EQ(0, r->action_2nd_result);
        EXPECT_EQ(kCleaned, xeld_test::ReadFile(path));  // the shorter copy: resized, then written
        // The second action was quarantine, so an id or an entry here would mean that it ran
        // although the clean had succeeded.
        EXPECT_EQ(nullptr, r->quarantine_id);
        EXPECT_TRUE(QuarantineEntries().empty());
        EXPECT_TRUE(Temporaries().empty());
    }
}

TEST_F(ScanPassTest, FailedFirstActionsTakeTheSecond) {
    struct Case {
        const char *what;
        uint16_t location;
        uint8_t first, second;
        sk_file_plugin_options options;
        // Expected outcome of each action: -81 when the engine cannot clean the content, -1 when
        // the plug-in lacks the operation, otherwise the code that the failing operation returned.
        int first_result, second_result;
        bool file_left;
    };
    sk_file_plugin_options plain = {};
    // The first member removes an operation from the plug-in altogether. The next three name an
    // operation that fails, the code it returns and how many calls succeed before that.
    sk_file_plugin_options no_set_size = {SK_FILE_OP_SET_SIZE, 0, 0, 0, 0};
    sk_file_plugin_options no_replace = {SK_FILE_OP_REPLACE, 0, 0, 0, 0};
    // Four seeks succeed and the fifth returns -9. The count depends on how often the steps before
    // the clean seek, so a change in those steps can move the failure to another place.
    sk_file_plugin_options seek_fails = {0, SK_FILE_OP_SEEK, -9, 4, 0};  // after the type check's and the scan's
    // Delete also goes through the replace operation, which is why a plug-in without it returns -1
    // and leaves the file. The second result is 0 in every row, also where the second action is
    // none.
    const Case cases[] = {
        {"uncleanable, then delete", 0, XELD_ACTION_CLEAN, XELD_ACTION_DELETE, plain, -81, 0, false},
        {"uncleanable replaced copy, then deny", 1, XELD_ACTION_CLEAN, XELD_ACTION_DENY_ACCESS, plain, -81, 0, true},
        {"no set-size, then deny", 0, XELD_ACTION_CLEAN, XELD_ACTION_DENY_ACCESS, no_set_size, -1, 0, true},
        {"no replace, then deny", 1, XELD_ACTION_CLEAN, XELD_ACTION_DENY_ACCESS, no_replace, -1, 0, true},
        {"delete without replace, then none", 0, XELD_ACTION_DELETE, XELD_ACTION_NONE, no_replace, -1, 0, true},
        {"the copy's seek fails", 0, XELD_ACTION_CLEAN, XELD_ACTION_DENY_ACCESS, seek_fails, -9, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The content follows from the expected code. Only -81 needs a marker that the engine
        // refuses to clean; in the other rows the content can be cleaned, so the failure can only
        // come from the plug-in.
        const char *marker = c.first_result == -81 ? "STUBBORN" : "CLEANME";
        std::string content = "head " + Marker(marker) + " tail";
        std::string path = MakeFile("f.bin", content);
        xeld_scan_result *r = NewResult(path);
        r->location_kind = c.location;
        ByType(r, kTrojan, c.first, c.second);
        EXPECT_EQ(0, Scan(path, r, &c.options));
        EXPECT_EQ(c.first_result, r->action_1st_result);
        EXPECT_EQ(c.second_result, r->action_2nd_result);
        EXPECT_EQ(c.file_left, xeld_test::FileExists(path));
        if (c.file_left) {
            // A failed first action must leave the original bytes, not a half-cleaned file.
            EXPECT_EQ(content, xeld_test::ReadFile(path));
        }
        EXPECT_TRUE(Temporaries().empty());
    }
}

TEST_F(ScanPassTest, ARewriteThatFailsAfterResizingKeepsTheCleanedCopy) {
    std::string path = MakeFile("f.bin", kDirty);
    xeld_scan_result *r = NewResult(path);
    ByType(r, kTrojan, XELD_ACTION_CLEAN, XELD_ACTION_DENY_ACCESS);
    // With no calls let through, the very first write fails. The resize before it has already
    // happened.
    sk_file_plugin_options write_fails = {0, SK_FILE_OP_WRITE, -8, 0, 0};
    LogCapture log;
    EXPECT_EQ(0, Scan(path, r, &write_fails));
    EXPECT_EQ(-8, r->action_1st_result);
    EXPECT_EQ(0, r->action_2nd_result);
    // Only the length is compared, because the file has been cut to 10 bytes but never received
    // the cleaned text.
    EXPECT_EQ(kCleaned.size(), xeld_test::ReadFile(path).size());  // resized before the copy back
    // After the resize the original can no longer be restored, so the temporary copy is the one
    // complete version left. It must be kept, while failures before the resize remove it.
    std::vector<std::string> kept = Temporaries();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(kCleaned, xeld_test::ReadFile(kept[0]));
    // The log names the copy by a relative path, so only the file name is taken from the full one.
    std::string name = kept[0].substr(kept[0].rfind('/') + 1);
    EXPECT_EQ(1u, log.Count(LOG_ERR, "./skarv/tmp/" + name));
    // None of the 10 bytes of kCleaned were written when the error came.
    EXPECT_EQ(1u, log.Count(LOG_ERR, "[SCAN] write() 0/10 failed: -8"));
}

TEST_F(ScanPassTest, CleanFailuresBeforeTheFileChangesRemoveTheCopy) {
    std::string path = MakeFile("f.bin", kDirty);
    struct Case {
        const char *what;
        // Function name and code for the XELD_SK_FAIL variable, or null when the plug-in is the
        // one to fail.
        const char *engine_fail;
        sk_file_plugin_options options;
        int result;
    };
    const Case cases[] = {
        {"set-size fails", nullptr, {0, SK_FILE_OP_SET_SIZE, -7, 0, 0}, -7},
        {"the engine's clean fails with its own code", "SKCleanVirus=-8", {}, -8},
        {"the plug-in's read fails", nullptr, {0, SK_FILE_OP_READ, -4, 1, 0}, -4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one path, so each starts from freshly written content.
        xeld_test::WriteFile(path, kDirty);
        xeld_scan_result *r = NewResult(path);
        ByType(r, kTrojan, XELD_ACTION_CLEAN, XELD_ACTION_DENY_ACCESS);
        // The clean is called directly instead of through Scan, so the test has to supply the
        // plug-in and a private engine context and give both back itself.
        SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), &c.options);
        ASSERT_NE(nullptr, plugin);
        SKHandle scan = 0;
        ASSERT_EQ(0, am_engine_clone_skc(&scan, &engine_));
        // Set after the context is cloned and removed right after the clean, so that the forced
        // failure reaches neither the setup nor the next case.
        if (c.engine_fail) setenv("XELD_SK_FAIL", c.engine_fail, 1);
        // The code of the failing step must come back unchanged; -8 from the engine, for example,
        // is not turned into a general error.
        EXPECT_EQ(c.result, am_engine_clean_virus(plugin, scan, r));
        unsetenv("XELD_SK_FAIL");
        am_engine_quit_skc(scan);
        xeld_event_free_ioplugin(plugin);
        EXPECT_EQ(kDirty, xeld_test::ReadFile(path));
        EXPECT_TRUE(Temporaries().empty());
    }
}

TEST_F(ScanPassTest, CleanWithoutItsTemporaryFolderCannotCreateTheCopy) {
    // Both procedures first write the cleaned content to a copy in this folder, so without it each
    // stops with -95 before touching the file. That lets one file serve both rounds.
    std::filesystem::remove_all(root_ + "/am/skarv/tmp");
    std::string path = MakeFile("f.bin", kDirty);
    for (uint16_t location : {0, 1}) {
        xeld_scan_result *r = NewResult(path);
        r->location_kind = location;
        ByType(r, kTrojan, XELD_ACTION_CLEAN, XELD_ACTION_DENY_ACCESS);
        EXPECT_EQ(0, Scan(path, r));
        EXPECT_EQ(-95, r->action_1st_result);
        EXPECT_EQ(kDirty, xeld_test::ReadFile(path));
    }
}

TEST_F(ScanPassTest, QuarantineAndDenyAndDeleteOnTheFile) {
    // A quarantined file may be removed or left with no content, and the test accepts either. A
    // deleted one must be gone.
    enum Left { kKept, kGoneOrEmpty, kGone };
    struct Case {
        const char *what;
        uint8_t first, second;
        bool plugin, quarantined;
        Left left;
    };
    const Case cases[] = {
        // Without a plug-in the quarantine succeeds with nothing done, so the delete is not taken.
        {"quarantine without a plug-in", XELD_ACTION_QUARANTINE, XELD_ACTION_DELETE, false, false, kKept},
        {"quarantine", XELD_ACTION_QUARANTINE, XELD_ACTION_DENY_ACCESS, true, true, kGoneOrEmpty},
        {"deny", XELD_ACTION_DENY_ACCESS, XELD_ACTION_DELETE, true, false, kKept},
        {"delete", XELD_ACTION_DELETE, XELD_ACTION_NONE, true, false, kGone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = MakeFile(std::string(c.what) + ".bin", EicarText());
        xeld_scan_result *r = NewResult(path);
        ByType(r, kTestVirus, c.first, c.second);
        EXPECT_EQ(0, c.plugin ? Scan(path, r) : ScanWithoutPlugin(path, r));
        EXPECT_EQ(2, r->status);
        // Deny also reports 0 here although it leaves the file as it was.
        EXPECT_EQ(0, r->action_1st_result);
        EXPECT_EQ(0, r->action_2nd_result);
        EXPECT_EQ(c.quarantined, r->quarantine_id != nullptr);
        if (c.quarantined) {
            EXPECT_GT(r->quarantine_size, 0);
            // Type 0 marks the quarantine of a detection. The backup of a suspicious file is
            // recorded as type 1.
            EXPECT_EQ(0, r->quarantine_type);
            std::vector<std::string> entries = QuarantineEntries();
            // The stored name begins with the quarantine id and may continue after it, so the
            // entries are compared by prefix.
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                    [&](const std::string &e) { return e.rfind(r->quarantine_id, 0) == 0; }));
        }
        bool exists = xeld_test::FileExists(path);
        // A missing file and an empty one both give an empty string, which the last check uses to
        // cover kGone and kGoneOrEmpty together.
        std::string bytes = exists ? xeld_test::ReadFile(path) : "";
        EXPECT_EQ(c.left == kKept, exists && bytes == EicarText());
        EXPECT_TRUE(c.left != kGone || !exists);
        EXPECT_EQ(c.left != kKept, bytes.empty());
    }
}

TEST_F(ScanPassTest, UnscannableFilesTakeTheOtherAction) {
    std::string path = MakeFile("a.tar", Tar().Add("m.bin", Marker("UNREADABLE")).Bytes());
    xeld_scan_result *r = NewResult(path);
    // The per-type actions do not apply, since nothing was detected. Status 4 leads to this action
    // instead, with pass as the second.
    r->action_other = XELD_ACTION_QUARANTINE;
    EXPECT_EQ(0, Scan(path, r));
    EXPECT_EQ(4, r->status);
    EXPECT_EQ(XELD_ACTION_QUARANTINE, r->action_1st);
    EXPECT_EQ(XELD_ACTION_PASS, r->action_2nd);
    EXPECT_EQ(0, r->action_1st_result);
    EXPECT_NE(nullptr, r->quarantine_id);
}

TEST_F(ScanPassTest, PassBacksUpASuspiciousFileOnlyWithinItsConditions) {
    struct Case {
        const char *what;
        uint32_t submission;
        const char *marker;
        uint64_t size;  // 0: the file's own
        // Whether the backup was asked for, and whether it left an entry. They differ at the
        // largest size, where the request is made but nothing is stored.
        bool attempted, stored;
    };
    // A backup needs submission switched on, a level above 1 and a size of at most 2147483647.
    // Each of the last three rows breaks exactly one of these.
    const Case cases[] = {
        {"level 3 with submission", 1, "LEVEL3", 0, true, true},
        // The quarantine's hashing refuses a file that large, but the backup is asked for.
        {"at the largest size", 1, "LEVEL3", 2147483647u, true, false},
        {"one byte beyond", 1, "LEVEL3", 2147483648u, false, false},
        {"without submission", 0, "LEVEL3", 0, false, false},
        {"level 1 is not above 1", 1, "LEVEL1", 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Distinct files, so that the copy cache takes each as new.
        std::string path = MakeFile(std::string(c.what) + ".bin", Marker(c.marker) + c.what);
        xeld_scan_result *r = NewResult(path);
        r->soSubmissionEnabled = c.submission;
        // Only the size recorded in the result changes. The file on disk stays small, so the limit
        // is tested without gigabytes of data.
        if (c.size) r->size = c.size;
        LogCapture log;
        EXPECT_EQ(0, Scan(path, r));
        EXPECT_EQ(XELD_ACTION_PASS, r->action_1st);
        EXPECT_EQ(0, r->action_1st_result);
        // The bypass line is logged when the conditions are not met, so its absence means that the
        // backup was attempted.
        EXPECT_EQ(c.attempted, !log.Contains("bypass file: soSubmissionEnabled="));
        EXPECT_EQ(c.stored, r->quarantine_id != nullptr);
        if (c.stored) {
            EXPECT_EQ(1, r->quarantine_type);
            EXPECT_GT(r->quarantine_size, 0);
            EXPECT_TRUE(log.Contains("Backup suspicious file done - ret=0, quarantine_info=" + std::string(r->quarantine_id)));
        }
        // A backup is a copy: the action is still pass, and the original stays.
        EXPECT_TRUE(xeld_test::FileExists(path));
    }
    std::string path = MakeFile("noplugin.bin", Marker("LEVEL3"));
    xeld_scan_result *r = NewResult(path);
    r->soSubmissionEnabled = 1;
    LogCapture log;
    EXPECT_EQ(0, ScanWithoutPlugin(path, r));
    // Without a plug-in the backup cannot read the file. That is only logged, and the pass itself
    // still counts as successful.
    EXPECT_EQ(0, r->action_1st_result);
    EXPECT_TRUE(log.Contains("Backup suspicious file failed - ioplugin == NULL (orve_detection_level=3"));
}

TEST_F(ScanPassTest, ArchiveMembersDecideWhatHappensToTheWholeFile) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> members;
        int type;
        uint8_t first, second;
        // These can differ from the configured pair, because what happened to the members decides
        // what is left to do with the archive.
        uint8_t action_1st, action_2nd;  // on the file after the scan
        bool quarantined;
        std::vector<std::string> left;  // members that stay
    };
    const std::string cleanme = Marker("CLEANME"), stubborn = Marker("STUBBORN");
    // Removing a member changes the archive without deleting it, so "members deleted" ends with
    // clean for the whole file. If a member cannot be cleaned and the second action is quarantine,
    // the whole file is quarantined, with deny access as its fallback.
    const Case cases[] = {
        {"every member cleaned", {{"a", "x" + cleanme}, {"b", cleanme + "y"}, {"c", "fine"}}, kTrojan,
         XELD_ACTION_CLEAN, XELD_ACTION_QUARANTINE, XELD_ACTION_CLEAN, XELD_ACTION_QUARANTINE, false, {"a", "b", "c"}},
        {"a member that cannot be cleaned stops the scan", {{"a", stubborn}, {"b", cleanme}}, kTrojan,
         XELD_ACTION_CLEAN, XELD_ACTION_QUARANTINE, XELD_ACTION_QUARANTINE, XELD_ACTION_DENY_ACCESS, true, {}},
        {"members deleted", {{"a", EicarText()}, {"b", "fine"}}, kTestVirus, XELD_ACTION_DELETE, XELD_ACTION_NONE,
         XELD_ACTION_CLEAN, XELD_ACTION_NONE, false, {"b"}},
        {"uncleanable deleted as second action", {{"a", stubborn}, {"b", "fine"}}, kTrojan, XELD_ACTION_CLEAN,
         XELD_ACTION_DELETE, XELD_ACTION_CLEAN, XELD_ACTION_DELETE, false, {"b"}},
        {"a member to deny", {{"a", EicarText()}}, kTestVirus, XELD_ACTION_DENY_ACCESS, XELD_ACTION_NONE,
         XELD_ACTION_DENY_ACCESS, XELD_ACTION_NONE, false, {"a"}},
        {"a member to quarantine quarantines the file", {{"a", EicarText()}}, kTestVirus, XELD_ACTION_QUARANTINE,
         XELD_ACTION_DENY_ACCESS, XELD_ACTION_QUARANTINE, XELD_ACTION_DENY_ACCESS, true, {}},
        {"a member to pass", {{"a", EicarText()}}, kTestVirus, XELD_ACTION_PASS, XELD_ACTION_NONE, XELD_ACTION_PASS,
         XELD_ACTION_NONE, false, {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tar tar;
        for (const auto &m : c.members) tar.Add(m.first, m.second);
        std::string path = MakeFile("a.tar", tar.Bytes());
        xeld_scan_result *r = NewResult(path);
        ByType(r, c.type, c.first, c.second);
        EXPECT_EQ(0, Scan(path, r));
        EXPECT_EQ(2, r->status);
        EXPECT_EQ(c.action_1st, r->action_1st);
        EXPECT_EQ(c.action_2nd, r->action_2nd);
        EXPECT_EQ(0, r->action_1st_result);
        EXPECT_EQ(c.quarantined, r->quarantine_id != nullptr);
        // A quarantined archive may be gone or empty, so there are no members left to check.
        if (c.quarantined) continue;
        std::string bytes = xeld_test::ReadFile(path);
        // In the remaining rows each such marker was cleaned out or went with its deleted member,
        // so neither may be found.
        EXPECT_EQ(std::string::npos, bytes.find(cleanme));
        EXPECT_EQ(std::string::npos, bytes.find(stubborn));
        for (const auto &m : c.members) {
            bool kept = std::find(c.left.begin(), c.left.end(), m.first) != c.left.end();
            // A tar header holds the name in 100 bytes padded with zeros. One letter and 99 zeros
            // match that field and not a letter in some content, so member names in the table must
            // be one character long.
            EXPECT_EQ(kept, bytes.find(std::string(m.first) + std::string(99, '\0')) != std::string::npos) << m.first;
        }
    }
}

TEST_F(ScanPassTest, MemberActionOutcomesAreRecordedOnTheirDetection) {
    std::string path =
        MakeFile("a.tar", Tar().Add("a", Marker("STUBBORN")).Add("b", Marker("CLEANME")).Bytes());
    xeld_scan_result *r = NewResult(path);
    ByType(r, kTrojan, XELD_ACTION_CLEAN, XELD_ACTION_DELETE);
    EXPECT_EQ(0, Scan(path, r));
    std::vector<std::string> outcomes;
    for (const xeld_scan_virus_info *v = r->virus_info_head; v; v = v->next)
        outcomes.push_back(std::string(v->name_in_archive) + " " + std::to_string(v->action_1st) + "(" +
                           std::to_string(v->action_1st_result) + ") " + std::to_string(v->action_2nd) + "(" +
                           std::to_string(v->action_2nd_result) + ")");
    // Member a fails its clean (3) with -12 and is then deleted (4) with 0. Member b is cleaned at
    // once, so its second action stays 0(0).
    EXPECT_EQ((std::vector<std::string>{"(a) 3(-12) 4(0)", "(b) 3(0) 0(0)"}), outcomes);
    EXPECT_EQ(2, r->nr_virus_acted);
    // The failed clean of a does not count as an error, because its second action succeeded.
    EXPECT_EQ(0, r->nr_action_error);

    xeld_scan_result *empty = NewResult(path);
    // A result without detections has no entry to record the outcome on, so the call returns -1.
    EXPECT_EQ(-1, sctrl_scan_set_action_result(empty, SCTRL_ACTION_RESULT_FIRST, 3, 0));
}

TEST(SavedCopies, BackupAndSaveWriteNewFilesOrNothing) {
    xeld_test::TempDir dir;
    std::string source = dir.path() + "/source";
    std::string content(5000, 'q');
    xeld_test::WriteFile(source, content);
    std::string tmpl = dir.path() + "/copy.XXXXXX";
    // The function replaces the XXXXXX in the buffer with the real name, so each call needs its
    // own writable, terminated copy of the template.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    EXPECT_EQ(0, backup_file(source.c_str(), name.data()));
    EXPECT_EQ(content, xeld_test::ReadFile(name.data()));

    std::vector<char> missing(tmpl.begin(), tmpl.end());
    missing.push_back('\0');
    EXPECT_EQ(-1, backup_file((dir.path() + "/none").c_str(), missing.data()));
    // A failed backup must not leave an empty file under the name it was given.
    EXPECT_FALSE(xeld_test::FileExists(missing.data()));

    std::vector<char> saved(tmpl.begin(), tmpl.end());
    saved.push_back('\0');
    EXPECT_EQ(0, save_file("abc", 3, saved.data()));
    EXPECT_EQ("abc", xeld_test::ReadFile(saved.data()));
    // The folder does not exist, so no file can be created from this template.
    std::string nowhere = dir.path() + "/no/such/XXXXXX";
    std::vector<char> bad(nowhere.begin(), nowhere.end());
    bad.push_back('\0');
    EXPECT_EQ(-1, save_file("abc", 3, bad.data()));
}
