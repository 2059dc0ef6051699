// The exclusion check on real configuration records: the path decomposition, the decision and its
// order, directory and exact comparisons with drive-letter entries and the sender's DOS-name
// callback, and the wildcard rules (the process question has its own test with a recorder).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config_fixture.h"
#include "scanctrl_exclude.h"
#include "scanctrl_scan.h"
#include "xeld_log_capture.h"
#include "xeld_scan.h"

namespace {

using config_test::Lists;
using config_test::NewRecord;

// An arbitrary value handed to the check as its first argument. The callback records the handle it
// receives, so a test can see that it arrives unchanged.
constexpr int64_t kHandle = 0x5eed;

// What the test's DOS-name callback answers, and what it saw.
struct DosName {
    // FillDosName copies exactly two bytes from here, so a replacement needs at least two
    // characters.
    const char *volume = "D:";
    int rc = 0;
    // False imitates a callback that writes the name and returns 0 but leaves the fetched flag
    // clear.
    bool sets_fetched = true;
    int calls = 0;
    int64_t handle = 0;
    // The buffer size the caller announced, read before anything is written.
    int32_t size = 0;
};
// Global because the callback is a plain function pointer with no context argument besides the
// handle. Its counters add up, so it has to be reset before each independent case.
DosName g_dos;

// Records the call before looking at rc, so a failing lookup still counts as one call. On failure
// it returns with the buffer and the flag untouched. On success it writes two characters and a
// terminator, three bytes in all.
int FillDosName(int64_t handle, char *buffer, int32_t *size, uint8_t *volume_kind) {
    g_dos.calls++;
    g_dos.handle = handle;
    g_dos.size = *size;
    if (g_dos.rc != 0) return g_dos.rc;
    memcpy(buffer, g_dos.volume, 2);
    buffer[2] = '\0';
    if (g_dos.sets_fetched) volume_kind[1] = 1;  // the byte after volume_kind: dos_name_fetched
    return 0;
}

// A result of one file as a scan request fills it.
struct Result {
    // Copies the path, so a temporary such as fits + "y" may be passed in. The scan id is what the
    // log lines show in hexadecimal as [SCAN/E7C1].
    explicit Result(const std::string &path) {
        r = xeld_event_new_scan_result();
        r->path = strdup(path.c_str());
        r->scan_id = 0xe7c1;
    }
    ~Result() { xeld_event_free_scan_result(r); }
    xeld_scan_result *operator->() { return r; }
    xeld_scan_result *r;
};

// Ties a configuration record built from the lists to a scope, so every table row starts from a
// new record and releases it at the end of its iteration.
struct Record {
    explicit Record(const Lists &lists) : info(NewRecord(lists)) {}
    ~Record() { am_config_info_delete(info); }
    scanctrl_am_config_info *info;
};

class ExcludeTest : public ::testing::Test {
protected:
    // Gives each test the default answer "D:" and a call count of zero, whatever the test before
    // it set.
    void SetUp() override { g_dos = DosName(); }
};

// ---- decomposition: the stored extension, the directory part (as the scan-directory line
// names it) and whether a stream keeps the extension rules away.

TEST_F(ExcludeTest, PathsSplitIntoDirectoryPartAndExtension) {
    // The less obvious rows: a dot in a directory name ("/a/b.c/d") gives no extension, and a dot
    // inside a stream name does not count, so "file.txt:stream.x" yields "txt". A path without any
    // separator gets "\" as its directory part, while "\file" gets an empty one and "/file" gets
    // "/".
    const struct {
        const char *path;
        const char *dir;        // the directory part
        const char *extension;  // NULL: the result's extension is left alone
    } rows[] = {
        {"/file", "/", nullptr},
        {"file", "\\", nullptr},
        {"\\file", "", nullptr},
        {"/a/b.tar.gz", "/a", "gz"},
        {"/a/b.c/d", "/a/b.c", nullptr},
        {"/a/.hidden", "/a", "hidden"},
        {"/a/b.", "/a", ""},
        {"note.txt", "\\", "txt"},
        {"D:file.txt", "\\", "txt"},  // a drive letter, no stream
        {"D:\\dir\\file.txt:stream.x", "D:\\dir", "txt"},
        {"\\\\srv\\share\\x.doc", "\\\\srv\\share", "doc"},
    };
    for (const auto &row : rows) {
        LogCapture log;
        // None of the paths lies under /nowhere, so every row is excluded by the scan-directory
        // rule. The log line of that rule names the directory part, which makes the decomposition
        // visible from outside.
        Record record({.scan_dir = "/nowhere"});
        Result result(row.path);
        // A preset value separates an extension that was left alone from one set to empty: "/a/b"
        // followed by a dot must end as "", while "/file" must still read "kept".
        result->extension = strdup("kept");
        EXPECT_EQ(SCTRL_STATUS_DIR_EXCLUDED, file_in_exclude_table(kHandle, record.info, result.r)) << row.path;
        EXPECT_EQ(1u, log.Count(LOG_INFO, std::string("[SCAN/E7C1] Not in the scan_dir_array [") + row.dir + "]"))
            << row.path;
        EXPECT_STREQ(row.extension ? row.extension : "kept", result->extension) << row.path;
    }
}

TEST_F(ExcludeTest, AStreamSkipsTheExtensionRulesWhilePathRulesSeeTheWholePath) {
    const char *path = "D:\\dir\\file.txt:stream";
    {
        // All three extension lists would decide against a plain file.txt: the first two name txt,
        // and the third lists only exe. The result 0 therefore shows that every one of them was
        // skipped.
        Record record({.ext_exclude = "txt", .ext_block = "txt", .ext_process = "exe"});
        Result result(path);
        EXPECT_EQ(0, file_in_exclude_table(kHandle, record.info, result.r));
        // The extension is stored all the same; the stream switches off the rules, not the
        // decomposition.
        EXPECT_STREQ("txt", result->extension);
    }
    {
        // The entry includes the stream name and differs from the path in case, so a hit needs the
        // comparison to cover the text after the second colon and to ignore case.
        Record record({.exception_file = "d:\\DIR\\file.txt:stream"});
        Result result(path);
        EXPECT_EQ(SCTRL_STATUS_FILE_EXCLUDED, file_in_exclude_table(kHandle, record.info, result.r));
    }
    {
        Record record({.ext_exclude = "txt"});  // a drive letter is no stream
        Result result("D:file.txt");
        EXPECT_EQ(SCTRL_STATUS_EXT_EXCLUDED, file_in_exclude_table(kHandle, record.info, result.r));
    }
}

TEST_F(ExcludeTest, OverLongPathsAndMissingRecordsAreScanned) {
    Record record({.scan_dir = "/nowhere"});
    // One separator, 1020 letters and the two characters of ".x" make 1023, the longest length
    // tested that is still decomposed and checked.
    const std::string fits = "/" + std::string(1020, 'a') + ".x";  // 1023 characters
    {
        Result result(fits);
        EXPECT_EQ(SCTRL_STATUS_DIR_EXCLUDED, file_in_exclude_table(kHandle, record.info, result.r));
    }
    {
        LogCapture log;
        // One character more makes 1024. The check gives up with 0, which means the file is
        // scanned even though /nowhere would have excluded it, and the extension stays unset.
        Result result(fits + "y");
        EXPECT_EQ(0, file_in_exclude_table(kHandle, record.info, result.r));
        EXPECT_EQ(1u, log.Count(LOG_ERR, "[SCAN/E7C1] i >= PATH_MAX"));
        EXPECT_EQ(1u, log.Count(LOG_ERR, "file_in_exclude_table() failed."));
        EXPECT_EQ(nullptr, result->extension);
    }
    {
        LogCapture log;
        Result result("/a/b.exe");
        // A missing record also answers 0, but here the path was already split, so the extension
        // is present afterwards. Code that reads the extension after this failure can rely on that
        // order.
        EXPECT_EQ(0, file_in_exclude_table(kHandle, nullptr, result.r));
        EXPECT_EQ(1u, log.Count(LOG_ERR, "[SCAN/E7C1] pam_config_info == NULL"));
        EXPECT_STREQ("exe", result->extension);  // the decomposition came first
    }
}

// ---- the decision, first hit wins.

TEST_F(ExcludeTest, DecisionsFollowTheRulesInOrder) {
    // The expected numbers are 0 for scan, 5 for an extension rule, 6 for a directory rule, 7 for
    // a file exception and 9 for a blocked extension. Rows that satisfy two rules pin the order:
    // /x/run.bat is outside /data and also blocked, and 6 wins over 9; exe in both lists gives 5,
    // not 9; /srv/b.doc gives the exception's 6, not the extension list's 5. Reordering the rules
    // changes these answers.
    const struct {
        const char *what;
        Lists lists;
        const char *path;
        int expected;
    } rows[] = {
        {"scan directories all with '*' restrict nothing", {.scan_dir = "/a/*,/b*"}, "/x/y.txt", 0},
        {"one plain scan directory excludes what is outside", {.scan_dir = "/a/*,/data"}, "/x/y.txt", 6},
        {"under the scan directory", {.scan_dir = "/data"}, "/data/x", 0},
        {"deeper under it", {.scan_dir = "/data"}, "/data/sub/x", 0},
        {"a longer name is not under it", {.scan_dir = "/data"}, "/database/x", 6},
        {"the directory itself is not under it", {.scan_dir = "/data"}, "/data", 6},
        {"an entry ending in a separator", {.scan_dir = "/data/"}, "/data/x", 0},
        {"directories ignore case", {.scan_dir = "/DATA"}, "/data/x", 0},
        {"excluded extension, any case", {.ext_exclude = "com,exe"}, "/a/b.EXE", 5},
        {"blocked extension", {.ext_block = "bat"}, "/a/run.bat", 9},
        {"exclusion comes before blocking", {.ext_exclude = "exe", .ext_block = "exe"}, "/a/b.exe", 5},
        {"the scan directory rule comes first", {.scan_dir = "/data", .ext_block = "bat"}, "/x/run.bat", 6},
        {"a blank entry excludes files without extension",
         {.ext_exclude = ",exe", .allow_blank = 1}, "/a/README", 5},
        {"without allow_blank the blank entry is gone", {.ext_exclude = ",exe"}, "/a/README", 0},
        {"no extension misses an extension list", {.ext_process = "txt"}, "/a/README", 5},
        {"a listed extension is scanned", {.ext_process = "txt"}, "/a/b.txt", 0},
        {"other extensions are not", {.ext_process = "txt"}, "/a/b.doc", 5},
        {"a blank entry lets files without extension through",
         {.ext_process = ",txt", .allow_blank = 1}, "/a/README", 0},
        {"wildcard extensions with bit 1", {.ext_exclude = "t*", .extlist_flags = 3}, "/a/b.txt", 5},
        {"plain extensions without it", {.ext_exclude = "t*", .extlist_flags = 1}, "/a/b.txt", 0},
        {"exact file exception ignores case", {.exception_file = "/a/b.txt"}, "/A/B.TXT", 7},
        {"an exact exception is not a prefix", {.exception_file = "/a/b.txt"}, "/a/b.txt.bak", 0},
        {"file name wildcard", {.exception_file = "*.log"}, "/var/log/x.log", 7},
        {"folder wildcard on the directory part with '/' appended", {.exception_dir = "/tmp/*"}, "/tmp/a/b", 6},
        {"a folder wildcard misses a file of that name", {.exception_dir = "/tmp/*"}, "/tmp", 0},
        {"directory exception", {.exception_dir = "/srv/cache"}, "/srv/cache/x/y", 6},
        {"directory exception, not a longer name", {.exception_dir = "/srv/cache"}, "/srv/cached/y", 0},
        {"exceptions come before the extension list",
         {.exception_dir = "/srv", .ext_process = "txt"}, "/srv/b.doc", 6},
        {"an empty scan directory entry holds every absolute path",
         {.scan_dir = ",/data", .allow_blank = 1}, "/x/y", 0},
        {"an empty exact entry matches no path", {.exception_file = ",/a", .allow_blank = 1}, "/b", 0},
    };
    for (const auto &row : rows) {
        // A new record and result for each row keep an extension stored by one path from reaching
        // the next.
        Record record(row.lists);
        Result result(row.path);
        EXPECT_EQ(row.expected, file_in_exclude_table(kHandle, record.info, result.r)) << row.what;
    }
}

TEST_F(ExcludeTest, ScanDirectoriesDoNotApplyToManualOrScheduledScansOfLocationOne) {
    // Both conditions must hold for the rule to be dropped: location 1 together with profile 2 or
    // 3. The last three rows each break one of them, and the exclusion returns.
    const struct {
        uint16_t location_kind, profile;
        int expected;
    } rows[] = {{1, 2, 0}, {1, 3, 0}, {1, 1, 6}, {0, 2, 6}, {2, 3, 6}};
    for (const auto &row : rows) {
        Record record({.scan_dir = "/data"});
        // Outside /data, so the answer is 6 whenever the scan-directory rule is applied and 0 when
        // it is not.
        Result result("/other/x");
        result->location_kind = row.location_kind;
        result->profile = row.profile;
        EXPECT_EQ(row.expected, file_in_exclude_table(kHandle, record.info, result.r))
            << row.location_kind << "/" << row.profile;
    }
}

TEST_F(ExcludeTest, WildcardRulesOnlyForLocalAndNetworkVolumes) {
    // Kinds 0 and 2 use the wildcard rules, while 1 and 3 pass over them. The entry "*.log" cannot
    // equal the path literally, so no exact comparison hides a skipped wildcard rule.
    for (uint8_t kind : {0, 1, 2, 3}) {
        Record record({.exception_file = "*.log"});
        Result result("/var/x.log");
        result->volume_kind = kind;
        EXPECT_EQ(kind == 0 || kind == 2 ? SCTRL_STATUS_FILE_EXCLUDED : 0,
                  file_in_exclude_table(kHandle, record.info, result.r))
            << (int)kind;
    }
}

TEST_F(ExcludeTest, FileNameRuleTakesTheNameAfterTheSeparatorThePathUses) {
    // The first character of the path chooses the separator. "/a/b\c.log" is cut at the last '/',
    // leaving "b\c.log", whereas "C:\a/b\c.log" is cut at the last '\', leaving "c.log". A path
    // without a separator and one ending in a separator match nothing, not even "*".
    const struct {
        const char *path;
        const char *pattern;
        int expected;
    } rows[] = {
        {"/a\\b/c.log", "c.log", 7},          // a '/' path: after the last '/'
        {"/a/b\\c.log", "b\\c.log", 7},       // a '\\' in a '/' path's name belongs to it
        {"C:\\a/b\\c.log", "c.log", 7},       // otherwise after the last '\\'
        {"C:\\a\\b/c.log", "b/c.log", 7},
        {"rel/c.log", "c.log", 7},            // without '\\', after the last '/'
        {"c.log", "*", 0},                    // no separator: no name to match
        {"/a/", "*", 0},                      // an empty name
    };
    for (const auto &row : rows) {
        Record record({.exception_file = row.pattern});
        // Calls the file name rule directly, so no earlier rule can produce the answer.
        EXPECT_EQ(row.expected, wildcard_filename_matching(row.path, record.info)) << row.path;
    }
}

// ---- drive-letter entries and the DOS-name callback.

TEST_F(ExcludeTest, DriveLetterEntriesCompareTheVolumeRelativePartAndTheDosName) {
    // Cutting 12 characters leaves "\dir\f.txt", the text that is compared with an entry such as
    // "D:\dir" once its drive letter is set aside.
    const char *path = "\\Device\\Vol2\\dir\\f.txt";  // volume prefix "\Device\Vol2": 12 characters
    // The expected value here is that of a comparison: 0 means a match and 1 a miss, unlike the
    // status codes of the whole check. The calls column matters as much as the result, since a
    // lookup must not happen when the relative part already differs, when the volume kind is not
    // 0, or when no usable prefix exists. For "D:\dir" the part "\dir" holds "\dir\f.txt", then
    // the callback is asked once and its "D:" settles the match.
    const struct {
        const char *what;
        const char *entry;
        int dir_mode;
        int32_t prefix;
        uint8_t volume_kind;
        bool callback;
        const char *volume;
        int callback_rc;
        uint8_t fetched;  // 1: dos_volume already holds "d:"
        int expected;
        int calls;
    } rows[] = {
        {"relative part and drive name match", "D:\\dir", 1, 12, 0, true, "D:", 0, 0, 0, 1},
        {"drive names ignore case", "d:\\DIR", 1, 12, 0, true, "D:", 0, 0, 0, 1},
        {"exact mode", "D:\\dir\\f.txt", 0, 12, 0, true, "D:", 0, 0, 0, 1},
        {"another drive", "D:\\dir", 1, 12, 0, true, "E:", 0, 0, 1, 1},
        {"the relative part decides before any callback", "D:\\other", 1, 12, 0, true, "D:", 0, 0, 1, 0},
        {"a volume kind other than 0", "D:\\dir", 1, 12, 2, true, "D:", 0, 0, 1, 0},
        {"no volume prefix: the whole path", "D:\\dir", 1, 0, 0, true, "D:", 0, 0, 1, 0},
        {"a prefix past the path's end counts as none", "D:\\dir", 1, 500, 0, true, "D:", 0, 0, 1, 0},
        {"no callback", "D:\\dir", 1, 12, 0, false, "D:", 0, 0, 1, 0},
        {"a failing callback", "D:\\dir", 1, 12, 0, true, "D:", -5, 0, 1, 1},
        {"a name fetched before is not asked again", "D:\\dir", 1, 12, 0, true, "E:", 0, 1, 0, 0},
        {"a plain entry compares the whole path", "\\Device\\Vol2\\dir", 1, 12, 0, true, "D:", 0, 0, 0, 0},
    };
    for (const auto &row : rows) {
        // The call count would otherwise carry over from the row before and break the comparison
        // with the calls column.
        g_dos = DosName();
        g_dos.volume = row.volume;
        g_dos.rc = row.callback_rc;
        Result result(path);
        result->volume_prefix_len = row.prefix;
        result->volume_kind = row.volume_kind;
        result->dos_name_callback = row.callback ? FillDosName : nullptr;
        if (row.fetched) {
            result->dos_name_fetched = 1;
            // The stored name says "d:" while the callback of that row would answer "E:", so a
            // match with zero calls proves that the stored name was used.
            memcpy(result->dos_volume, "d:", 3);
        }
        EXPECT_EQ(row.expected, cmp_path(kHandle, result.r, row.entry, row.dir_mode)) << row.what;
        EXPECT_EQ(row.calls, g_dos.calls) << row.what;
        // Without a call the recorded handle and size are still zero, so they are checked only
        // after one. The announced size of 4 leaves room for the three bytes FillDosName writes.
        if (g_dos.calls) {
            EXPECT_EQ(kHandle, g_dos.handle) << row.what;
            EXPECT_EQ(4, g_dos.size) << row.what;
        }
    }
}

TEST_F(ExcludeTest, FolderWildcardsSeeTheDriveLetterFormOnceTheDosNameIsKnown) {
    // With the name known, the 12-character prefix of the folder part gives way to "D:", and with
    // the separator appended the subject becomes "D:\dir\". The '*' of the pattern then matches
    // the empty rest. A return value of 0 alone is not enough: in the last row the flag stays
    // clear, and the device form is used.
    const struct {
        const char *what;
        bool callback;
        bool sets_fetched;
        int expected;
    } rows[] = {
        {"the callback gives the name: 'D:\\dir\\' is matched", true, true, 6},
        {"no callback: the device form is matched, and misses", false, false, 0},
        {"a callback that leaves the name unfetched", true, false, 0},
    };
    for (const auto &row : rows) {
        g_dos = DosName();
        g_dos.sets_fetched = row.sets_fetched;
        Record record({.exception_dir = "D:\\dir\\*"});
        Result result("\\Device\\Vol2\\dir\\f.txt");
        result->volume_prefix_len = 12;
        result->dos_name_callback = row.callback ? FillDosName : nullptr;
        EXPECT_EQ(row.expected, file_in_exclude_table(kHandle, record.info, result.r)) << row.what;
    }
    // A prefix that ends past the folder part leaves the subject as it is.
    g_dos = DosName();
    // The entry is the device form itself, with the separator that the check appends to the folder
    // part, so it matches only if no drive letter was put in.
    Record record({.exception_dir = "\\Device\\Vol2\\dir\\"});
    Result result("\\Device\\Vol2\\dir\\f.txt");
    // The folder part has 16 characters and the whole path 22. A prefix of 20 is thus inside the
    // path but past the folder, where cutting it off would run beyond the folder's text.
    result->volume_prefix_len = 20;
    result->dos_name_callback = FillDosName;
    EXPECT_EQ(SCTRL_STATUS_DIR_EXCLUDED, wildcard_folder_matching(kHandle, "\\Device\\Vol2\\dir\\f.txt",
                                                                  "\\Device\\Vol2\\dir", record.info, result.r));
}

TEST_F(ExcludeTest, AFailedDosNameLookupIsLoggedAndMatchesNothing) {
    LogCapture log;
    g_dos.rc = -1;
    // Both the wildcard entry and the plain directory entry need the name "D:" to match, so
    // neither may hit when the lookup fails. The debug line is still expected just once for the
    // whole check.
    Record record({.exception_dir = "D:\\dir\\*,D:\\dir"});
    Result result("\\Device\\Vol2\\dir\\f.txt");
    result->volume_prefix_len = 12;
    result->dos_name_callback = FillDosName;
    EXPECT_EQ(0, file_in_exclude_table(kHandle, record.info, result.r));
    EXPECT_EQ(1u, log.Count(LOG_DEBUG, "[SCAN] \\Device\\Vol2\\dir\\f.txt - Can't get the dos name"));
}

}  // namespace
