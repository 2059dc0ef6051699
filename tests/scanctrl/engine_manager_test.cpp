// The engine manager over real pattern files in a working folder: the families it reads with and
// without cloud scanning, "pattern.info", the custom detection lists, engine instances with their
// settings, the clone, the version replies, and engines that live and die with their objects.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "scanctrl_engine_versions.h"
#include "scanctrl_options.h"
#include "scanctrl_scan.h"
#include "xeld_log_capture.h"
#include "xeld_scan.h"

namespace {

using config_test::Lists;
using config_test::ListEntry;
using config_test::NewConfig;
using config_test::WriteListFile;
using Strings = std::vector<std::string>;

// An arbitrary address that the tests only compare and never follow.
void *const kPelkHandle = reinterpret_cast<void *>(0x5e1c0de);

// A failing call also returns an empty text, which some cases expect; the check inside tells the
// two apart.
std::string ExtTable(SKHandle context, int32_t table) {
    char text[512] = {0};
    EXPECT_EQ(0, SKGetExtTable(context, table, text, sizeof text));
    return text;
}

int32_t Flag(SKHandle context, int32_t flag) {
    int32_t value = -1;
    EXPECT_EQ(0, SKGetFlag(context, flag, &value));
    return value;
}

// Null means that no handle was set; a failing call is reported by the check inside.
void *PelkHandleOf(SKHandle context) {
    void *handle = nullptr;
    EXPECT_EQ(0, SKGetConfigEx(context, 0xff000010u, &handle, 0));
    return handle;
}

int32_t VirusCount(SKHandle context) {
    int32_t count = -1;
    EXPECT_EQ(0, SKGetVirusCount(context, &count));
    return count;
}

// The version of the family loaded into context (else the newest file's).
int64_t FamilyVersion(SKHandle context, const char *family) {
    // The version is one number: 1.175.01 reads as 1 * 100000 + 175 * 100 + 1 = 117501. A failed
    // query gives -1.
    int64_t v = 0;
    return SKGetPatternProperty(context, SK_PTN_PROPERTY_VERSION, family, &v) == 0 ? v : -1;
}

class EngineManagerTest : public config_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The trace has to be switched on before a case builds its manager, since the cases count
        // the calls made from the first SKInit on.
        setenv("XELD_SK_TRACE", (dir_ / "trace").c_str(), 1);
    }
    Strings Trace(const std::string &call) const {
        // The space after the name keeps a call from matching a longer one that starts the same
        // way, such as SKSetConfig and SKSetConfigEx.
        return xeld_test::Grep(dir_ / "trace", call + " ");
    }
    // An engine for a default configuration in object, the record kept by the set.
    scanctrl_am_engine *EngineFor(const Lists &lists = {}) {
        // The configuration is released as soon as Add returns; callers work with the engine only.
        // The result is null both when no record was made and when the record has no engine.
        xeld_am_config *config = NewConfig(lists);
        scanctrl_am_config_info *info = Add(config);
        xeld_event_free_am_config(config);
        return info ? info->engine : nullptr;
    }
};

// ---- the manager and its pattern families

TEST_F(EngineManagerTest, WithoutCloudTheVirusFamilyAndTheOptionalOnesAreReadAndListed) {
    WriteAllFamilies();
    // Old content is put there first, so the exact comparison below also proves that the file is
    // emptied before the new lines go in.
    xeld_test::WriteFile(SCTRL_PATTERN_INFO_FILE, "left from before\n");
    LogCapture log;
    sctrl_obj *object = Restart();
    ASSERT_NE(nullptr, object);
    // Each line is the family's prefix followed by the file's name, so "zuk$bel." and
    // "zuk$bel.175" run together. The agent family is on disk as well but is not listed, because
    // without cloud scanning it is not read.
    EXPECT_EQ(Strings({"zuk$bel.zuk$bel.175", "zrblack.zrblack.010", "zrwhite.zrwhite.011", "hulvex.hulvex.012"}),
              xeld_test::ReadLines(SCTRL_PATTERN_INFO_FILE));
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "[SCAN] SKARV pattern zuk$bel. zuk$bel.175 found."));
    EXPECT_EQ(1u, log.Count(LOG_CRIT, "(1) zuk$bel Ptn Ver = 1.175.01"));
    EXPECT_EQ(1u, log.Count(LOG_CRIT, "(2) other Ptn Ver = 1.176.01"));  // from its newest file
    EXPECT_EQ(1u, log.Count(LOG_CRIT, "(5) skarv rabq Ptn Ver = 1.013.01"));
    EXPECT_EQ(1u, log.Count(LOG_INFO, "SKARV(1)[Trojan] xeld:(1)[Trojan]"));

    scanctrl_am_engine *engine = EngineFor();
    ASSERT_NE(nullptr, engine);
    // The instance has no handle because the manager got none, and the log says so once for the
    // one instance built.
    EXPECT_EQ(nullptr, PelkHandleOf(engine->context));
    EXPECT_EQ(1u, log.Count(LOG_INFO, "pengine_manager->m_ppelk_handle == NULL"));
    EXPECT_EQ(4, VirusCount(engine->context));  // a signature of each family read, shared from the root
    SKPlatformInfo platform = {sizeof platform, 0, {0, 0, 0}};
    ASSERT_EQ(0, SKGetConfigEx(engine->context, 0xff000048u, &platform, 0));
    EXPECT_EQ(12u, platform.pi_Platform);
    int32_t paging = 0;
    ASSERT_EQ(0, SKGetConfig(engine->context, 0xff00000au, &paging));
    EXPECT_EQ(7, paging);
}

TEST_F(EngineManagerTest, WithCloudTheAgentFamilyLeadsAndEveryInstanceGetsThePelkHandle) {
    WriteAllFamilies();
    sctrl_obj *object = Restart(true, 1, kPelkHandle);
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(kPelkHandle, object->engine_manager->pelk_handle);
    // The agent family takes the place of the virus family at the head, and "hulvex." is dropped
    // although its file is there.
    EXPECT_EQ(Strings({"pelk$oth.pelk$oth.176", "zrblack.zrblack.010", "zrwhite.zrwhite.011"}),
              xeld_test::ReadLines(SCTRL_PATTERN_INFO_FILE));
    EXPECT_TRUE(Trace("SKFindNewestPattern").size() == 3u);  // no "hulvex."
    // The two configurations differ in their scan folder. The second instance is checked too, as a
    // handle given only to the first would go unnoticed with one engine.
    scanctrl_am_engine *first = EngineFor({.scan_dir = "/a"});
    scanctrl_am_engine *second = EngineFor({.scan_dir = "/b"});
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(kPelkHandle, PelkHandleOf(first->context));
    EXPECT_EQ(kPelkHandle, PelkHandleOf(second->context));
    EXPECT_EQ(3, VirusCount(first->context));  // the agent family and the two optional ones
}

TEST_F(EngineManagerTest, WithoutTheMainFamilyThereIsNoManager) {
    // The agent family does not stand in for the missing main one when cloud scanning is off, and
    // an optional family alone is not enough either.
    WritePattern("pelk$oth.", 176);
    WritePattern("zrblack.", 10);
    LogCapture log;
    EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "(no validate) Cannot find pattern file!"));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "SKARV pattern not found. zuk$bel."));
    // The root context is made before the patterns are looked for, so giving up must quit it: one
    // SKInit, one SKQuit.
    const Strings inits = Trace("SKInit"), quits = Trace("SKQuit");
    ASSERT_EQ(1u, inits.size());
    ASSERT_EQ(1u, quits.size());  // the root is quit once
    EXPECT_TRUE(xeld_test::ReadFile(SCTRL_PATTERN_INFO_FILE).empty());

    // From here the main family exists, so the two failures that follow come from the forced calls
    // and not from a missing file.
    setenv("XELD_SK_FAIL", "SKInit=-7", 1);
    WritePattern("zuk$bel.", 175);
    EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "am_vm_engine_manager_new(): SKInit() failed."));
    setenv("XELD_SK_FAIL", "SKSetPatternPath=-6", 1);
    EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "am_vm_engine_manager_new(): SKSetPatternPath() failed."));
    // The total is 1 for the missing family, 0 for the failed SKInit and 1 for the failed pattern
    // path.
    EXPECT_EQ(2u, Trace("SKQuit").size());  // the failed path quit its root; the failed init had none
}

TEST_F(EngineManagerTest, AFamilyThatCannotBeReadIsLeftOutAndTheManagerGoesOn) {
    WritePattern("zuk$bel.", 175);
    // The file is found but its content is refused with -9, while "zrwhite." has no file at all;
    // the two ways of being left out have their own log lines.
    WritePattern("zrblack.", 10, "this is no pattern line\n");
    LogCapture log;
    sctrl_obj *object = Restart();
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(1u, log.Count(LOG_ERR, "SKReadVirusPattern() failed. error: zrblack. -9"));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "SKARV pattern zrwhite. not found."));
    // A family is listed only after it was read, so the refused one does not appear although its
    // file was found.
    EXPECT_EQ(Strings({"zuk$bel.zuk$bel.175"}), xeld_test::ReadLines(SCTRL_PATTERN_INFO_FILE));
    scanctrl_am_engine *engine = EngineFor();
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(117501, FamilyVersion(engine->context, "zuk$bel."));
}

// FIFOs in place of "pattern.info" and "engines.xml": each open waited for a reader or a writer
// and hung the start. Neither is read nor written now.
TEST_F(EngineManagerTest, FifosInPlaceOfThePatternFilesAreLeftOut) {
    WritePattern("zuk$bel.", 175);
    WritePattern("zrblack.", 10);
    for (const char *name : {SCTRL_PATTERN_INFO_FILE, SCTRL_ENGINE_LIST_FILE})
        ASSERT_EQ(0, mkfifo(name, 0600)) << name;
    LogCapture log;
    sctrl_obj *object = nullptr;
    {
        // The watchdog lives only in this block, so it limits the restart and not the checks after
        // it.
        xeld_test::Watchdog watchdog(60, "the engine manager with FIFOs among its files");
        object = Restart();
    }
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(1u, log.Count(LOG_WARNING, "clear pattern info failed"));
    EXPECT_EQ(2u, log.Count(LOG_WARNING, "save pattern info failed"));  // once per family read
    EXPECT_EQ(1u, log.Count(LOG_ERR, "Parse engines.xml failed"));
    struct stat st;
    // The FIFO is still a FIFO: the manager did not replace it with a regular file to get its list
    // written.
    ASSERT_EQ(0, lstat(SCTRL_PATTERN_INFO_FILE, &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    scanctrl_am_engine *engine = EngineFor();
    ASSERT_NE(nullptr, engine);
    // The list is only a record of what was read; failing to save it does not keep the patterns
    // out of the engines.
    EXPECT_EQ(117501, FamilyVersion(engine->context, "zuk$bel."));
}

// The newest pattern file is judged before any engine call names it: a link to a device took the
// daemon to gigabytes as the engine validated or read it, and a sparse file over the engine's cap
// cost seven times its size. Such a main family leaves no manager; such an optional one is left out.
TEST_F(EngineManagerTest, PatternFilesThatAreNoRegularFilesWithinTheCapAreNeverNamedToTheEngine) {
    // Each make function returns 0 on success, as symlink and truncate do, and puts its object at
    // the path of version 176.
    const struct {
        const char *what;
        const char *family;
        std::function<int(const std::string &)> make;
        std::string line;
    } rows[] = {
        {"main family, /dev/zero", "zuk$bel.", [](const std::string &p) { return symlink("/dev/zero", p.c_str()); },
         "SKARV pattern ./zuk$bel.176 is not a regular file: skipped"},
        {"main family, /dev/urandom", "zuk$bel.",
         [](const std::string &p) { return symlink("/dev/urandom", p.c_str()); },
         "SKARV pattern ./zuk$bel.176 is not a regular file: skipped"},
        {"main family, over the cap", "zuk$bel.",
         [](const std::string &p) {
             xeld_test::WriteFile(p, "");
             // Extending an empty file gives a sparse one, so the test needs next to no disk
             // space. The size is one byte over the cap: 134217728 + 1 = 134217729, as the log
             // line must say.
             return truncate(p.c_str(), SK_PATTERN_FILE_MAX + 1);
         },
         "SKARV pattern ./zuk$bel.176 is too large: 134217729 bytes, at most 134217728: skipped"},
        {"optional family, /dev/zero", "zrblack.", [](const std::string &p) { return symlink("/dev/zero", p.c_str()); },
         "SKARV pattern ./zrblack.176 is not a regular file: skipped"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Good older files of both families stay beside the bad newest one. The manager does not
        // fall back on them: a refused zuk$bel.176 means no manager even though zuk$bel.175 could
        // be read.
        WritePattern("zuk$bel.", 175);
        WritePattern("zrblack.", 10);
        const std::string newest = std::string(row.family) + "176";
        unlink(newest.c_str());
        ASSERT_EQ(0, row.make(newest));
        // The trace grows over the rows, so it is removed to leave only the calls of this one.
        unlink((dir_ / "trace").c_str());
        LogCapture log;
        // Declared outside the block so that the manager can be checked after the watchdog has
        // ended.
        am_eng_info *manager = nullptr;
        {
            xeld_test::Watchdog watchdog(60, row.what);
            manager = am_engine_manager_new(0, nullptr);
        }
        EXPECT_EQ(1u, log.Count(LOG_ERR, row.line));
        const bool main_family = strcmp(row.family, "zuk$bel.") == 0;
        EXPECT_EQ(main_family, manager == nullptr);
        if (manager) am_engine_manager_delete(manager);
        // Neither the validating nor the reading call may mention the refused family. Calls for
        // the other family are allowed, as an optional file that is left out does not stop the
        // main one from being read.
        for (const char *call : {"SKGetLastPattern", "SKReadVirusPattern"})
            for (const std::string &line : Trace(call))
                EXPECT_EQ(std::string::npos, line.find(row.family)) << line;
        EXPECT_EQ(main_family, log.Count(LOG_INFO, "The newest pattern:") == 0);
        // A leftover 176 would be the newest file of its family in the next row and spoil that
        // row's result.
        unlink(newest.c_str());
    }
}

// ---- custom detection lists

TEST_F(EngineManagerTest, MissingListFilesAreNoRules) {
    WritePattern("zuk$bel.", 175);
    LogCapture log;
    ASSERT_NE(nullptr, Restart());
    EXPECT_EQ(1u, log.Count(LOG_INFO, "No VKF rules configured."));
    EXPECT_EQ(1u, log.Count(LOG_INFO, "No UDF rules configured."));
    // A list that is not there is reported as information, and the engine is not given an empty
    // list in its place.
    EXPECT_TRUE(Trace("SKLoadVaskenList").empty());
}

TEST_F(EngineManagerTest, ListFilesBecomeTheEnginesListRecords) {
    WritePattern("zuk$bel.", 175);
    const std::string sha1 = "00112233445566778899aabbccddeeff01234567";
    // The size follows from the count: a header of 12 bytes and 48 for each entry, so one entry
    // makes 12 + 48 = 60.
    WriteListFile(XELD_VASKEN_LIST_VKF_FILE, 1, {ListEntry(0xc0ffee, 0, 4, "Maker.Rule", sha1)});
    WriteListFile(XELD_VASKEN_LIST_UDF_FILE, 2, {ListEntry(7, 1, 0, "User.Rule", sha1)});  // one entry short
    LogCapture log;
    ASSERT_NE(nullptr, Restart());
    const Strings loads = Trace("SKLoadVaskenList");
    ASSERT_EQ(2u, loads.size());
    EXPECT_NE(std::string::npos, loads[0].find(" size=60 header=12 count=1 version=1 source=1 rc=0"));
    // The second file names two entries and holds one, yet the engine still gets 12 + 2 * 48 = 108
    // bytes with a count of 2. The source is 1 for the VKF list and 2 for the UDF list.
    EXPECT_NE(std::string::npos, loads[1].find(" size=108 header=12 count=2 version=1 source=2 rc=0"));
    EXPECT_EQ(2u, log.Count(LOG_INFO, "SKLoadVaskenList() succeeded, rc=0"));
    // The log pads the CRC to eight digits and writes the hash in upper case, whatever the case it
    // was given in.
    EXPECT_EQ(1u, log.Count(LOG_DEBUG, "[VKF][000000] VirusName=Maker.Rule, FilterCRC=0x00C0FFEE, "
                                       "SHA1=00112233445566778899AABBCCDDEEFF01234567, DetectedAction=4"));
}

TEST_F(EngineManagerTest, ReadingAListKeepsTheFileCountAndFailsCleanly) {
    const std::string sha1 = "ffeeddccbbaa99887766554433221100a1b2c3d4";
    const xeld_vasken_entry_t entry = ListEntry(0x1234, 0, 3, "Sixteen.Chars.Ok", sha1);
    {
        WriteListFile("short.dat", 2, {entry});
        void *list = nullptr;
        uint32_t size = 0;
        // On success the list is a heap block that the caller has to free.
        ASSERT_EQ(0, scanctrl_read_vasken_list("short.dat", 1, &list, &size));
        ASSERT_EQ(12u + 96u, size);
        const SKVaskenListHeader *header = static_cast<const SKVaskenListHeader *>(list);
        EXPECT_EQ(12u, header->lh_HeaderSize);
        EXPECT_EQ(2u, header->lh_Count);
        EXPECT_EQ(1u, header->lh_Version);
        EXPECT_EQ(1u, header->lh_SourceType);
        // The entries start directly behind the header, so header + 1 is the address of the first.
        const SKVaskenListEntry *entries = reinterpret_cast<const SKVaskenListEntry *>(header + 1);
        EXPECT_EQ(0x1234u, entries[0].le_FilterCRC);
        EXPECT_EQ(0, memcmp(entry.sha1, entries[0].le_SHA1, 20));
        EXPECT_EQ(3u, entries[0].le_Action);
        // A name of 16 characters must come through whole and still be terminated.
        EXPECT_STREQ("Sixteen.Chars.Ok", entries[0].le_Name);
        // The entry that the file lacks must be all zero, not whatever the heap block held before.
        const SKVaskenListEntry zero = {};
        EXPECT_EQ(0, memcmp(&zero, &entries[1], sizeof zero));
        free(list);
    }
    // Read low byte first, the first count is 2147483647, and 2147483647 * 48 + 12 = 103079215068
    // does not fit the 32-bit size. It must be refused before anything is allocated or wrapped,
    // unlike a short file, which gives -EIO.
    const struct {
        const char *what;
        std::string bytes;  // the file; empty: a folder of that name
        int expected;
    } rows[] = {
        {"a count too large for the engine's size", std::string("\xff\xff\xff\x7f", 4), -1},
        {"a count of 2^32 - 1", std::string("\xff\xff\xff\xff", 4), -1},
        {"a file cut inside its count", std::string("\x01\x00", 2), -EIO},
        {"an empty file", std::string(), -EIO},
    };
    for (const auto &row : rows) {
        LogCapture log;
        xeld_test::WriteFile("list.dat", row.bytes);
        // Both outputs start with values that are not empty, so the checks prove that a failure
        // clears them and leaves the caller nothing to free.
        void *list = reinterpret_cast<void *>(1);
        uint32_t size = 99;
        EXPECT_EQ(row.expected, scanctrl_read_vasken_list("list.dat", 2, &list, &size)) << row.what;
        EXPECT_EQ(nullptr, list) << row.what;
        EXPECT_EQ(0u, size) << row.what;
        EXPECT_EQ(1u, log.Count(LOG_ERR, "[UDF] ")) << row.what;
    }
    // Anything but a regular file is refused with its line; a FIFO's open does not wait.
    ASSERT_EQ(0, mkdir("folder.dat", 0700));
    ASSERT_EQ(0, mkfifo("fifo.dat", 0600));
    void *list = nullptr;
    uint32_t size = 0;
    for (const char *name : {"folder.dat", "fifo.dat"}) {
        LogCapture log;
        EXPECT_EQ(-EINVAL, scanctrl_read_vasken_list(name, 1, &list, &size)) << name;
        EXPECT_EQ(1u, log.Count(LOG_ERR, std::string("[VKF] ") + name + " is not a regular file: skipped")) << name;
    }
    // A missing file gives 1, not a negative error, so a caller can treat it as having no rules.
    EXPECT_EQ(1, scanctrl_read_vasken_list("missing.dat", 1, &list, &size));
    WriteListFile("none.dat", 0, {});
    // A count of 0 is a success and still gives a block to free: the 12-byte header alone.
    ASSERT_EQ(0, scanctrl_read_vasken_list("none.dat", 1, &list, &size));
    EXPECT_EQ(12u, size);
    free(list);
}

// ---- engine instances

TEST_F(EngineManagerTest, SettingsAreMappedFromTheConfiguration) {
    WritePattern("zuk$bel.", 175);
    ASSERT_NE(nullptr, Restart());
    // The last two rows leave extlist_flags at its default. In the middle row both lists are given
    // and the process list wins: members are picked by it, the exclude table stays empty and the
    // flag for all members goes to 0.
    const struct {
        const char *what;
        Lists lists;
        std::string arc_process, arc_exclude;
        int32_t all_in_archive;
    } rows[] = {
        {"bit 0 clear fills no archive table", {.ext_exclude = "tmp", .ext_process = "exe", .extlist_flags = 0},
         "", "", 1},
        {"the extension list picks archive members", {.ext_exclude = "tmp", .ext_process = "exe,com"},
         ";exe;com;", "", 0},
        {"the excluded extensions skip archive members", {.ext_exclude = "tmp,log"}, "", ";tmp;log;", 1},
    };
    for (const auto &row : rows) {
        scanctrl_am_engine *engine = EngineFor(row.lists);
        ASSERT_NE(nullptr, engine) << row.what;
        // The configuration separates extensions with commas, the engine's table with semicolons
        // and one more at each end: "exe,com" becomes ";exe;com;".
        EXPECT_EQ(row.arc_process, ExtTable(engine->context, SK_EXT_ARC_PROCESS)) << row.what;
        EXPECT_EQ(row.arc_exclude, ExtTable(engine->context, SK_EXT_ARC_PROCESS_EXCLUDE)) << row.what;
        EXPECT_EQ(row.all_in_archive, Flag(engine->context, SK_FLAG_PROCESS_ALL_FILES_IN_ARC)) << row.what;
        EXPECT_EQ(1, Flag(engine->context, SK_FLAG_PROCESS_ALL_FILES)) << row.what;
    }

    xeld_am_config *config = NewConfig();
    // Backup encoding and the red alert are left out on purpose; the checks below expect 0 for
    // them, so a mapping that switches everything on would fail.
    config->flags = SFLAG_ACTIVE_SCAN | SFLAG_LOG | SFLAG_SCAN_BP | SFLAG_DRAVIK;
    config->scanlayer_decompress = 4;
    config->cfg_scanole = 0;
    config->scan_mode = 1;
    config->orve_rule_exclusion_enabled = 1;
    // The empty item between the two semicolons must be dropped, which gives "RULE_A;RULE_B" in
    // the engine.
    config->orve_rule_exclusion = strdup("RULE_A;;RULE_B");
    // The option is read while Add builds the engine, so it has to be set before that call. It is
    // put back ahead of the first check that can end the test, as it belongs to the whole process.
    sctrl_extract_file_count = 77;
    scanctrl_am_config_info *info = Add(config);
    sctrl_extract_file_count = -1;
    ASSERT_NE(nullptr, info);
    const SKHandle ctx = info->engine->context;
    EXPECT_EQ(1, Flag(ctx, SK_FLAG_ACTIVE_SCAN));
    EXPECT_EQ(0, Flag(ctx, SK_FLAG_BACKUP_ENCODE));
    EXPECT_EQ(1, Flag(ctx, SK_FLAG_LOG));
    EXPECT_EQ(1, Flag(ctx, SK_FLAG_SCAN_BP));
    EXPECT_EQ(0, Flag(ctx, SK_FLAG_RED_ALERT));
    EXPECT_EQ(1, Flag(ctx, SK_FLAG_DRAVIK));
    EXPECT_EQ(0, Flag(ctx, SK_FLAG_SCAN_MACRO));
    EXPECT_EQ(1, info->engine->scan_mode);
    int32_t layers = 0;
    ASSERT_EQ(0, SKGetDecompressLayer(ctx, &layers));
    EXPECT_EQ(4, layers);
    int64_t count = 0, size = 0;
    ASSERT_EQ(0, SKGetLimit(ctx, SK_LIMIT_EXTRACT_FILE_COUNT, &count));
    ASSERT_EQ(0, SKGetLimit(ctx, SK_LIMIT_EXTRACT_FILE_SIZE, &size));
    EXPECT_EQ(77, count);           // the module option
    EXPECT_EQ(2147483647, size);    // the configuration's
    char rules[64] = {0};
    ASSERT_EQ(0, SKGetConfigEx(ctx, 0x1010008u, rules, sizeof rules));
    EXPECT_STREQ("RULE_A;RULE_B", rules);
    char hospital[64] = {0};
    ASSERT_EQ(0, SKGetPath(ctx, SK_PATH_VIRUS_HOSPITAL, hospital, sizeof hospital));
    EXPECT_STREQ(xeld_am_path_hospital, hospital);
    const struct {
        uint32_t id;
        int32_t value;
    } ids[] = {{0x3000001u, 255}, {0x11000001u, 2}, {0xff000028u, 1}, {0xff000029u, 0},
               {0xff00002eu, 1},  {0x1010002u, 4},  {0x100fffdu, 25}};
    for (const auto &id : ids) {
        // No row expects -1, so a setting that the call does not fill in cannot pass.
        int32_t value = -1;
        ASSERT_EQ(0, SKGetConfig(ctx, id.id, &value));
        EXPECT_EQ(id.value, value) << std::hex << id.id;
    }
    xeld_event_free_am_config(config);
}

TEST_F(EngineManagerTest, AFailingSetterIsLoggedAndTheInstanceStands) {
    WritePattern("zuk$bel.", 175);
    ASSERT_NE(nullptr, Restart());
    LogCapture log;
    // One variable takes several failures separated by commas, so a single build meets both.
    setenv("XELD_SK_FAIL", "SKSetDecompressLayer=-6,SKSetConfigEx=-6", 1);
    scanctrl_am_engine *engine = EngineFor();
    unsetenv("XELD_SK_FAIL");
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(1u, log.Count(LOG_ERR, "am_engine_set_config(): SKSetDecompressLayer() failed. (It should be 1~20) value: 20"));
    // The code is logged as an unsigned 32-bit number: -6 is 2^32 - 6, or 0XFFFFFFFA.
    EXPECT_EQ(1u, log.Count(LOG_ERR, "SKSetConfigEx() SKCFG_PLATFORM_INFO failed =0XFFFFFFFA"));
}

TEST_F(EngineManagerTest, InstanceFailuresLeaveTheRecordWithoutAnEngine) {
    WritePattern("zuk$bel.", 175);
    // The row with cloud scanning needs the agent family, the others the virus family; both files
    // are there so that each manager can be built.
    WritePattern("pelk$oth.", 176);
    // The SKSetConfigEx row runs with cloud scanning because there the failure ends the build.
    // Without it the same failure is only logged and the instance stands, as the case before this
    // one shows.
    const struct {
        const char *failure;
        bool cloud;
        const char *line;
    } rows[] = {
        {"SKInit=-7", false, "am_vm_engine_manager_init(): SKInit() failed."},
        {"SKSetConfigEx=-6", true, "SKSetConfigEx() failed =0XFFFFFFFA"},
        {"SKReadVirusPattern=-9", false, "am_vm_engine_manager_init(): SKReadVirusPattern() failed. error code: -9"},
        {"SKSetPostExtractArchFunc=-6",
         false, "sctrl_engine_scanfile_local(): SKSetPostExtractArchFunc() failed. error code: -6"},
    };
    for (const auto &row : rows) {
        // The manager is built before the failure is set, so that its root context is not the one
        // that fails.
        am_eng_info *manager = am_engine_manager_new(row.cloud, kPelkHandle);
        ASSERT_NE(nullptr, manager) << row.failure;
        scanctrl_am_config_info *info = config_test::NewRecord();
        LogCapture log;
        // The trace runs on over all rows and managers, so only the difference to this count tells
        // what the failed build did.
        const size_t quits = Trace("SKQuit").size();
        setenv("XELD_SK_FAIL", row.failure, 1);
        EXPECT_EQ(nullptr, am_engine_new(manager, info)) << row.failure;
        unsetenv("XELD_SK_FAIL");
        EXPECT_EQ(1u, log.Count(LOG_ERR, row.line)) << row.failure;
        EXPECT_EQ(1u, log.Count(LOG_ERR, "am_engine_new()(")) << row.failure;
        // A failed build must leave the record as it was, with no engine and no reference, and
        // must not leave a half-made engine in the manager's list.
        EXPECT_EQ(nullptr, info->engine) << row.failure;
        EXPECT_EQ(0, info->ref) << row.failure;
        EXPECT_EQ(nullptr, manager->engines) << row.failure;
        // A context made before the failure is quit.
        EXPECT_EQ(strcmp(row.failure, "SKInit=-7") == 0 ? quits : quits + 1, Trace("SKQuit").size()) << row.failure;
        // The record stands outside any set here, so the test deletes it itself.
        am_config_info_delete(info);
        am_engine_manager_delete(manager);
    }
}

TEST_F(EngineManagerTest, AClonesSharesThePatternsAndTheReceiverQuitsIt) {
    WritePattern("zuk$bel.", 175);
    ASSERT_NE(nullptr, Restart());
    scanctrl_am_engine *engine = EngineFor();
    ASSERT_NE(nullptr, engine);
    SKHandle clone = 0;
    ASSERT_EQ(0, am_engine_clone_skc(&clone, engine));
    // The clone is a context of its own that already has the one signature of the main family;
    // quitting it is left to the one who asked for it.
    ASSERT_NE(0, clone);
    EXPECT_EQ(1, VirusCount(clone));
    EXPECT_EQ(0, SKQuit(clone));

    setenv("XELD_SK_FAIL", "SKReadVirusPattern=-9", 1);
    // A value other than 0 shows that the failure resets the handle, so a caller cannot go on to
    // quit a context that does not exist.
    clone = 77;
    EXPECT_EQ(SCTRL_RC_ENGINE_FAILED, am_engine_clone_skc(&clone, engine));
    EXPECT_EQ(0, clone);
    setenv("XELD_SK_FAIL", "SKInit=-7", 1);
    EXPECT_EQ(SCTRL_RC_ENGINE_FAILED, am_engine_clone_skc(&clone, engine));
    EXPECT_EQ(0, clone);
}

// ---- engines and their objects

TEST_F(EngineManagerTest, AScanPinnedToTheOldObjectFindsItsOwnEngineThere) {
    WritePattern("zuk$bel.", 175);
    sctrl_obj *old_object = Restart();
    ASSERT_NE(nullptr, old_object);
    xeld_am_config *config = NewConfig();
    scanctrl_am_config_info *info = Add(config);
    xeld_event_free_am_config(config);
    ASSERT_NE(nullptr, info);
    scanctrl_am_engine *old_engine = info->engine;

    // The higher number makes this the newest file, so the next object loads 1.176.01 while the
    // old one keeps 1.175.01 in memory.
    WritePattern("zuk$bel.", 176);  // a pattern update builds a new object
    sctrl_obj *new_object = Restart();
    ASSERT_NE(nullptr, new_object);
    // The old object is only marked as shutting down; it and its engines must stay usable for the
    // scans that still hold it.
    EXPECT_EQ(1, old_object->shutdown);
    ASSERT_NE(old_engine, info->engine);  // the record points at the newest engine
    // Each of the two engines holds one reference to the shared record.
    EXPECT_EQ(2, info->ref);
    // The search goes by the manager's own engines. Following the record's pointer would give a
    // scan of the old object the engine of the new one.
    EXPECT_EQ(old_engine, am_engine_find(old_object->engine_manager, info));
    EXPECT_EQ(info->engine, am_engine_find(new_object->engine_manager, info));
    EXPECT_EQ(117501, FamilyVersion(am_engine_find(old_object->engine_manager, info)->context, "zuk$bel."));
    EXPECT_EQ(117601, FamilyVersion(am_engine_find(new_object->engine_manager, info)->context, "zuk$bel."));

    scanctrl_am_engine *newest = info->engine;
    // Ending the old object gives back one reference, from 2 to 1, and must not clear the pointer,
    // as that belongs to the newer engine.
    EndObject(manager_.objs[0]);  // the old object drained
    EXPECT_EQ(newest, info->engine);
    EXPECT_EQ(1, info->ref);
}

TEST_F(EngineManagerTest, ABuildFailingInTheNewObjectIsSweptWhileTheOldDrainsAndTheOldEndsCleanly) {
    WritePattern("zuk$bel.", 175);
    sctrl_obj *old_object = Restart();
    ASSERT_NE(nullptr, old_object);
    xeld_am_config *config = NewConfig();
    scanctrl_am_config_info *info = Add(config);
    xeld_event_free_am_config(config);
    ASSERT_NE(nullptr, info);
    scanctrl_am_engine *old_engine = info->engine;

    setenv("XELD_SK_FAIL", "SKSetProcessFileCallBackFunc=-6", 1);  // the roots need no callbacks
    sctrl_obj *new_object = Restart();
    unsetenv("XELD_SK_FAIL");
    ASSERT_NE(nullptr, new_object);
    // With no new engine to point at, the record keeps the old one and its single reference, but
    // the new object does not borrow it.
    EXPECT_EQ(old_engine, info->engine);
    EXPECT_EQ(nullptr, am_engine_find(new_object->engine_manager, info));  // answered as with no engine
    EXPECT_EQ(1, info->ref);

    // The sweep removes a record that only engines hold: the old object's engine goes with it.
    scanctrl_am_config_remove(manager_.config_manager, info);
    // Removing the record also takes its engine out of the old object, so ending that object
    // afterwards finds nothing left to free twice.
    EXPECT_EQ(0u, RecordCount());
    EXPECT_EQ(0u, EngineCount(old_object));
    EndObject(manager_.objs[0]);
}

TEST_F(EngineManagerTest, AnEngineFreedWithItsObjectLeavesNoPointerInItsRecord) {
    WritePattern("zuk$bel.", 175);
    ASSERT_NE(nullptr, Restart());
    xeld_am_config *config = NewConfig();
    scanctrl_am_config_info *info = Add(config);
    xeld_event_free_am_config(config);
    ASSERT_NE(nullptr, info);

    setenv("XELD_SK_FAIL", "SKSetProcessFileCallBackFunc=-6", 1);
    // The new object gets no engine for the record, which leaves the old object's engine as the
    // only one.
    ASSERT_NE(nullptr, Restart());
    unsetenv("XELD_SK_FAIL");
    EndObject(manager_.objs[0]);
    // The pointer must be cleared along with the engine. Otherwise the removal below would work on
    // freed memory.
    EXPECT_EQ(nullptr, info->engine);
    EXPECT_EQ(0, info->ref);
    scanctrl_am_config_remove(manager_.config_manager, info);  // nothing freed twice
    EXPECT_EQ(0u, RecordCount());
}

TEST_F(EngineManagerTest, DeletingARecordOfAnotherTypeIsRefused) {
    LogCapture log;
    // A zeroed record carries no engine's type mark, so it is refused. It lives on the stack, and
    // freeing it by mistake would crash the test.
    scanctrl_am_engine stranger = {};
    am_engine_delete(&stranger);
    // Null is refused as well, with a log line of its own.
    am_engine_delete(nullptr);
    EXPECT_EQ(1u, log.Count(LOG_ERR, "am_engine_check() failed pam_engine="));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "am_engine_check() faile, pam_engine = NULL."));
}

// ---- version texts and replies

TEST_F(EngineManagerTest, EngineVersionTextScalesASmallMinor) {
    // The third word is dropped. A minor below 100 is multiplied by ten until it has three digits:
    // 95 becomes 950, 12 becomes 120 and 5 becomes 500. Zero stays 0, and 100 and 1000 stay as
    // they are.
    const struct {
        const char *words;
        const char *text;
    } rows[] = {
        {"9.95.4.1003", "9.950.1003"}, {"10.0.3.7", "10.0.7"},      {"5.5.0.1", "5.500.1"},
        {"3.12.0.2", "3.120.2"},       {"7.1000.0.1", "7.1000.1"}, {"1.100.0.0", "1.100.0"},
    };
    for (const auto &row : rows) {
        setenv("XELD_SK_VERSION", row.words, 1);
        char text[64];
        am_engine_version_text(text, sizeof text);
        EXPECT_STREQ(row.text, text) << row.words;
    }
}

TEST_F(EngineManagerTest, TheEngineVersionReplyCarriesTheWordsAndTheLibraryFileTime) {
    setenv("XELD_SK_VERSION", "9.95.4.1003", 1);
    xeld_test::WriteFile("libskarv.so", "");
    // A time long past cannot be mistaken for the current time that the second round expects.
    struct utimbuf times = {1600000000, 1600000000};
    ASSERT_EQ(0, utime("libskarv.so", &times));
    // In the second round the library file is gone, and the reply carries the time of the call
    // instead of failing.
    for (bool with_file : {true, false}) {
        if (!with_file) unlink("libskarv.so");
        xeld_event *event = xeld_event_alloc(0);
        const time_t before = time(nullptr);
        EXPECT_EQ(0, sctrl_get_engine_version(event));
        ASSERT_NE(nullptr, event->result);
        EXPECT_EQ(sizeof(xeld_engine_version), event->result_size);
        // The event gives the result back with free, so the reply has to be a single heap block.
        EXPECT_EQ((xeld_release_func)free, event->result_release);
        const xeld_engine_version *reply = static_cast<const xeld_engine_version *>(event->result);
        EXPECT_STREQ("SKARV", reply->name);
        EXPECT_EQ(9u, reply->major);
        // The reply has the plain minor 95, not the 950 of the version text.
        EXPECT_EQ(95u, reply->minor);
        EXPECT_EQ(1003u, reply->build);
        if (with_file)
            EXPECT_EQ(1600000000, reply->time);
        else
            EXPECT_GE(reply->time, (int64_t)before);
        xeld_event_release(event);
    }
}

TEST_F(EngineManagerTest, ThePatternVersionReplyListsTheFamiliesInReverseOrder) {
    WriteAllFamilies();
    struct utimbuf times = {1500000000, 1500000000};
    // The file's time is fixed so that the reply can be seen to take it from the pattern file and
    // not from the clock.
    ASSERT_EQ(0, utime("zuk$bel.175", &times));
    sctrl_obj *object = Restart();
    ASSERT_NE(nullptr, object);
    xeld_event *event = xeld_event_alloc(0);
    EXPECT_EQ(0, sctrl_get_patterns_version(object->engine_manager, event));
    Strings names;
    const xeld_patterns_version *virus = nullptr;
    // The order of the nodes is kept for the comparison, and the virus family is remembered by
    // name because its node comes last.
    for (const xeld_patterns_version *node = static_cast<const xeld_patterns_version *>(event->result); node;
         node = node->next) {
        names.push_back(node->name);
        if (names.back() == "Virus Pattern") virus = node;
    }
    EXPECT_EQ(Strings({"SKARV Rabq Pattern", "Velt Agent Pattern", "Spyware Active Monitoring Pattern",
                       "Snarlock Exception Pattern", "Snarlock Pattern", "Virus Pattern"}),
              names);
    ASSERT_NE(nullptr, virus);
    EXPECT_EQ(1, virus->major);
    EXPECT_EQ(175, virus->minor);
    EXPECT_EQ(1, virus->build);
    EXPECT_EQ(1500000000, virus->time);
    xeld_event_release(event);  // frees the list

    // The files of the first two names in the list go away while the object lives on. Their
    // versions are looked up at each request, so the next reply starts with the third name.
    unlink("rabq.013");
    unlink("pelk$oth.176");
    LogCapture log;
    event = xeld_event_alloc(0);
    sctrl_get_patterns_version(object->engine_manager, event);
    ASSERT_NE(nullptr, event->result);
    EXPECT_STREQ("Spyware Active Monitoring Pattern", static_cast<const xeld_patterns_version *>(event->result)->name);
    // One line for each family that is gone; the code -2 shows as 0XFFFFFFFE. A missing family is
    // skipped and does not empty the reply.
    EXPECT_EQ(2u, log.Count(LOG_ERR, "SKGetPatternProperty() failed = 0XFFFFFFFE"));
    xeld_event_release(event);
}

}  // namespace
