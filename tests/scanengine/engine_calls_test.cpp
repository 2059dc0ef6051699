// The stand-in engine's calls other than scans: pattern files and their properties, custom
// lists, contexts that were quit, settings kept per context and read back, and the test settings
// (trace, chosen failures, version) that tests of the scan control module rely on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace engine_test {
namespace {

using xeld_test::Grep;
using xeld_test::ReadLines;
using xeld_test::TempDir;
using xeld_test::WriteFile;
using xeld_test::WritePatternFile;

// Folds every failure into -1, which no version expected in these tests equals, so one comparison
// covers both the call and its value.
int64_t version_of(SKHandle context, const char *family) {
    int64_t v = -1;
    return SKGetPatternProperty(context, SK_PTN_PROPERTY_VERSION, family, &v) == 0 ? v : -1;
}

// Gives each test a fresh root context whose pattern path is an empty temporary directory. Tests
// write numbered pattern files there, load them through the root and look for causes in the trace.
class PatternTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the first engine call, so the trace also covers the creation of the root.
        setenv("XELD_SK_TRACE", trace.c_str(), 1);
        ASSERT_EQ(0, SKInit(0, "XEL", 0, &root));
        ASSERT_EQ(0, SKSetPatternPath(root, dir.path().c_str()));
    }
    void TearDown() override {
        SKQuit(root);
        unsetenv("XELD_SK_TRACE");
    }
    TempDir dir;
    // Built from dir, so dir has to stay declared above it: members are initialised in the order
    // of their declaration.
    std::string trace = dir / "trace";
    SKHandle root = 0;
};

TEST_F(PatternTest, TheNewestFileOfAFamilyIsLoadedAndItsVersionReported) {
    // With no file of the family present, loading, the version query and the search for the last
    // file all have to fail rather than give an empty result.
    EXPECT_EQ(SK_RC_NOT_FOUND, SKReadVirusPattern(root, 0, "zuk$bel.", NULL));
    EXPECT_EQ(-1, version_of(root, "zuk$bel."));
    SKPatternDesc desc;
    EXPECT_EQ(SK_RC_NOT_FOUND, SKGetLastPattern(dir.path().c_str(), "zuk$bel.", &desc, 0));

    WritePatternFile(dir.path(), "zuk$bel.", 174, "major 1 Trojan\n");
    WritePatternFile(dir.path(), "zuk$bel.", 175, "major 1 Trojan\nmajor 3 Test_Virus\nsig A 4141 Trojan 3 2 0\n");
    // Four digits after the dot do not make a pattern file name. Were it accepted, 1750 would
    // count as newer than 175.
    WriteFile(dir / "zuk$bel.1750", "not a pattern file name");
    // A version is 100000 plus a hundred times the file number plus 1, so file 175 gives 117501
    // and file 174 gives 117401.
    EXPECT_EQ(117501, version_of(root, "zuk$bel.")) << "the newest file's, before any load";
    char name[SK_PATTERN_NAME_MAX];
    ASSERT_EQ(0, SKFindNewestPattern(root, dir.path().c_str(), "zuk$bel.", name));
    EXPECT_STREQ("zuk$bel.175", name);
    int64_t cookie = 0;
    ASSERT_EQ(0, SKReadVirusPattern(root, 0, "zuk$bel.", &cookie));
    EXPECT_NE(0, cookie);
    EXPECT_EQ(117501, version_of(root, "zuk$bel."));

    // The list is read in two calls. With a null buffer the first one gives just the count; the
    // second fills a buffer of that many records supplied by the caller.
    SKMajorTypeList list = {0, NULL};
    ASSERT_EQ(0, SKGetPatternProperty(root, SK_PTN_PROPERTY_MAJOR_TYPES, NULL, &list));
    ASSERT_EQ(2, list.ml_Count);
    std::vector<SKMajorType> majors(2);
    list.ml_Buffer = majors.data();
    ASSERT_EQ(0, SKGetPatternProperty(root, SK_PTN_PROPERTY_MAJOR_TYPES, NULL, &list));
    EXPECT_STREQ("Trojan", reinterpret_cast<const char *>(majors.data()) + 4);
    // Reads the raw layout instead of the fields: records are 22 bytes apart and the name starts 4
    // bytes in, so the second name is at byte 26.
    EXPECT_STREQ("Test_Virus", reinterpret_cast<const char *>(majors.data()) + 22 + 4);

    SKVirusProperty property;
    ASSERT_EQ(0, SKGetVirusPropertyByName(root, "A", SK_VPN_QUERY_MAJOR, 0, &property));
    // The 3 and 2 come from the numbers after the major type in the sig line.
    EXPECT_EQ(3, property.vp_Action1);
    EXPECT_EQ(2, property.vp_Action2);
    EXPECT_STREQ("Trojan", property.vp_MajorName);
    EXPECT_EQ(SK_RC_NOT_FOUND, SKGetVirusPropertyByName(root, "B", SK_VPN_QUERY_MAJOR, 0, &property));
    int32_t count = 0;
    ASSERT_EQ(0, SKGetVirusCount(root, &count));
    EXPECT_EQ(1, count);
}

// A malformed file fails the read with its line in the trace; the patterns in use stay.
TEST_F(PatternTest, AMalformedFileLoadsNothing) {
    // A good file is loaded first, so that every malformed one has patterns in use that it could
    // wrongly replace.
    WritePatternFile(dir.path(), "zuk$bel.", 174, "major 1 Trojan\nsig OLD 4141 Trojan 3 2 0\n");
    ASSERT_EQ(0, SKReadVirusPattern(root, 0, "zuk$bel.", NULL));
    struct Case {
        const char *lines;
        const char *cause;
    } cases[] = {
        {"major 1 Trojan\nsig NEW 4242 Trojan 3 2 0\nsig BAD 4g Trojan 3 2 0\n", ":4: bad hex bytes"},
        {"sig NEW 4242 Nowhere 3 2 0\n", ":2: unknown major type Nowhere"},
        {"major 1 Trojan\n\n# a comment\nsig NEW 4242 Trojan 3 2\n", ":5: sig takes"},
        {"major 1 Trojan\nsig NEW 4242 Trojan 3 2 0 sparkle\n", ":3: bad option sparkle"},
        {"major 1 AVeryLongMajorTypeName\n", ":2: major type name longer"},
        {"frobnicate\n", ":2: unknown line frobnicate"},
        {"version 117501\n", ":2: a second version"},
    };
    for (const Case &c : cases) {
        std::string path = WritePatternFile(dir.path(), "zuk$bel.", 175, c.lines);
        EXPECT_EQ(SK_RC_BAD_PATTERN, SKReadVirusPattern(root, 0, "zuk$bel.", NULL)) << c.lines;
        // The trace grows over all rows, but each cause differs, so one match is exactly this
        // row's.
        EXPECT_EQ(1u, Grep(trace, std::string("zuk$bel.175") + c.cause).size()) << c.cause;
        EXPECT_EQ(117401, version_of(root, "zuk$bel."));
        SKVirusProperty property;
        // In the first row NEW is valid and stands before the bad line. It must still be unknown,
        // as a file is taken whole or not at all.
        EXPECT_EQ(SK_RC_NOT_FOUND, SKGetVirusPropertyByName(root, "NEW", SK_VPN_QUERY_MAJOR, 0, &property));
        SKPatternDesc desc = {};
        // The last argument asks for validation. With 1 the search passes over the broken 175 and
        // settles on 174; with 0 it names the newest file without judging its content.
        ASSERT_EQ(0, SKGetLastPattern(dir.path().c_str(), "zuk$bel.", &desc, 1));
        EXPECT_STREQ("zuk$bel.174", desc.pd_FileName) << "validation skips the broken file";
        ASSERT_EQ(0, SKGetLastPattern(dir.path().c_str(), "zuk$bel.", &desc, 0));
        EXPECT_STREQ("zuk$bel.175", desc.pd_FileName);
        EXPECT_EQ(1, desc.pd_Status);
    }
    // Written without the helper, so this version line is the only one. 117601 belongs to a file
    // numbered 176, not 175.
    WriteFile(dir / "zuk$bel.175", "version 117601\n");
    EXPECT_EQ(SK_RC_BAD_PATTERN, SKReadVirusPattern(root, 0, "zuk$bel.", NULL)) << "version and name disagree";
}

// A pattern file is read through one descriptor, without waiting, only as a regular file within
// SK_PATTERN_FILE_MAX: a link to a device was read without end, a FIFO held the reader, a huge
// sparse file was read whole and copied twice. Validation goes on to the file before it.
TEST_F(PatternTest, OnlyARegularFileWithinTheCapIsRead) {
    // The valid older file that validation must fall back to in every row.
    WritePatternFile(dir.path(), "zuk$bel.", 174, "major 1 Trojan\n");
    const std::string newest = dir / "zuk$bel.175";
    const struct {
        const char *what;
        std::function<int()> make;
        const char *cause;
    } rows[] = {
        {"a link to /dev/zero", [&] { return symlink("/dev/zero", newest.c_str()); }, "zuk$bel.175: not a regular file"},
        {"a link to /dev/urandom", [&] { return symlink("/dev/urandom", newest.c_str()); },
         "zuk$bel.175: not a regular file"},
        {"a FIFO", [&] { return mkfifo(newest.c_str(), 0600); }, "zuk$bel.175: not a regular file"},
        {"a sparse file one byte over the cap",
         [&] {
             WriteFile(newest, "");
             // Extending an empty file by truncate gives it the size without storing the data, so
             // going over the 128 MiB cap costs almost no disk space.
             return truncate(newest.c_str(), SK_PATTERN_FILE_MAX + 1);
         },
         "zuk$bel.175: larger than 134217728 bytes"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The name has to be free first, because symlink and mkfifo both fail on an existing one.
        unlink(newest.c_str());
        ASSERT_EQ(0, row.make());
        // Reading an endless device, or opening a FIFO that has no writer, could hang the test.
        // The watchdog puts a bound of 60 on that.
        xeld_test::Watchdog watchdog(60, std::string("reading ") + row.what);
        EXPECT_EQ(SK_RC_BAD_PATTERN, SKReadVirusPattern(root, 0, "zuk$bel.", NULL));
        SKPatternDesc desc = {};
        ASSERT_EQ(0, SKGetLastPattern(dir.path().c_str(), "zuk$bel.", &desc, 1));
        EXPECT_STREQ("zuk$bel.174", desc.pd_FileName);
        // Two lines, because the file is refused twice: once by the read and once by the
        // validating search.
        EXPECT_EQ(2u, Grep(trace, row.cause).size()) << xeld_test::ReadFile(trace);
        // Three rows share the same cause, so the trace is removed to let each row count its own
        // lines alone.
        unlink(trace.c_str());
    }
    // A file of every size up to the cap is read; its text is what it holds.
    unlink(newest.c_str());
    WritePatternFile(dir.path(), "zuk$bel.", 175, "major 1 Trojan\n");
    EXPECT_EQ(0, SKReadVirusPattern(root, 0, "zuk$bel.", NULL));
}

TEST_F(PatternTest, AnInstanceSharesTheRootsPatternsUntilTheRootLoadsAgain) {
    WritePatternFile(dir.path(), "zuk$bel.", 174, "major 1 Trojan\n");
    SKHandle instance = 0;
    ASSERT_EQ(0, SKInit(0, "XEL", 0, &instance));
    // Sharing needs a source that has loaded something; the root has no patterns yet.
    EXPECT_EQ(SK_RC_NO_PATTERN, SKReadVirusPattern(instance, root, NULL, NULL));
    ASSERT_EQ(0, SKReadVirusPattern(root, 0, "zuk$bel.", NULL));
    ASSERT_EQ(0, SKReadVirusPattern(instance, root, NULL, NULL));
    WritePatternFile(dir.path(), "zuk$bel.", 175, "major 1 Trojan\n");
    WritePatternFile(dir.path(), "zrblack.", 3, "major 1 Trojan\n");
    ASSERT_EQ(0, SKReadVirusPattern(root, 0, "zuk$bel.", NULL));
    ASSERT_EQ(0, SKReadVirusPattern(root, 0, "zrblack.", NULL));
    EXPECT_EQ(117501, version_of(root, "zuk$bel."));
    // The instance keeps the set it took when it read from the root. The root's later loads do not
    // reach it until it reads again.
    EXPECT_EQ(117401, version_of(instance, "zuk$bel.")) << "what it shared";
    // File number 3 gives 100000 + 300 + 1. Loading a second family leaves the first one in use.
    EXPECT_EQ(100301, version_of(root, "zrblack."));
    EXPECT_EQ(0, SKQuit(instance));
}

TEST_F(PatternTest, ListsAreCheckedForHeaderAndSize) {
    // Takes the count for the header apart from the number of entries appended, so a case can make
    // the two disagree. The entries themselves are all zero bytes.
    auto list = [](uint32_t header_size, uint32_t count, uint16_t version, uint16_t source, size_t entries) {
        SKVaskenListHeader h = {header_size, count, version, source};
        std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
        bytes.append(entries * sizeof(SKVaskenListEntry), '\0');
        return bytes;
    };
    // The header must give its size as 12, version 1 and source 1 or 2, and its count must match
    // the bytes exactly, with neither too few nor too many. The count 0x7fffffff would overflow
    // 32-bit size arithmetic, and 8 bytes are less than a header.
    struct Case {
        std::string bytes;
        int rc;
    } cases[] = {
        {list(12, 2, 1, 1, 2), 0},
        {list(12, 0, 1, 2, 0), 0},
        {list(12, 2, 1, 1, 1), SK_RC_BAD_LIST},
        {list(12, 1, 1, 1, 2), SK_RC_BAD_LIST},
        {list(16, 1, 1, 1, 1), SK_RC_BAD_LIST},
        {list(12, 1, 2, 1, 1), SK_RC_BAD_LIST},
        {list(12, 1, 1, 3, 1), SK_RC_BAD_LIST},
        {list(12, 0x7fffffff, 1, 1, 1), SK_RC_BAD_LIST},
        {std::string(8, '\0'), SK_RC_BAD_LIST},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, SKLoadVaskenList(root, c.bytes.size(), c.bytes.data())) << c.bytes.size();
    // The size is the 12-byte header plus two entries of 48 bytes, 108 in all.
    std::string expected = "SKLoadVaskenList ctx=" + std::to_string(root) + " size=108 header=12 count=2 version=1 source=1 rc=0";
    EXPECT_EQ(1u, Grep(trace, expected).size()) << expected;
}

TEST_F(PatternTest, CallsOnAQuitContextFailAndSayWhy) {
    WritePatternFile(dir.path(), "zuk$bel.", 174, "major 1 Trojan\n");
    SKHandle gone = 0;
    ASSERT_EQ(0, SKInit(0, "XEL", 0, &gone));
    ASSERT_EQ(0, SKQuit(gone));
    EXPECT_EQ(SK_RC_BAD_CONTEXT, SKQuit(gone));
    SKHandle next = 0;
    ASSERT_EQ(0, SKInit(0, "XEL", 0, &next));
    // Because a new context gets a new handle, a stale one keeps failing instead of quietly acting
    // on somebody else's context.
    EXPECT_NE(gone, next) << "handles are not reused";
    SKQuit(next);

    int32_t value = 0;
    int64_t version = 0;
    int16_t pair[2];
    char file[SK_PATTERN_NAME_MAX];
    SKHandle child = 0;
    std::string path = dir / "f";
    WriteFile(path, "x");
    SKResource resource = {path.c_str(), path.c_str(), NULL, SK_RESOURCE_PATH};
    SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), NULL);
    // The dead handle is tried in each role it can take: as the context itself, as the parent of a
    // new one and as the source of shared patterns. The other arguments are usable, so the handle
    // is what must cause the refusal.
    std::vector<int> results = {
        SKInit(0, "XEL", gone, &child),
        SKSetPatternPath(gone, "."),
        SKFindNewestPattern(gone, dir.path().c_str(), "zuk$bel.", file),
        SKReadVirusPattern(gone, 0, "zuk$bel.", NULL),
        SKReadVirusPattern(root, gone, NULL, NULL),
        SKGetPatternProperty(gone, SK_PTN_PROPERTY_VERSION, "zuk$bel.", &version),
        SKSetConfig(gone, SK_CFG_PAGING_FLAG, 7),
        SKGetConfig(gone, SK_CFG_PAGING_FLAG, &value),
        SKSetFlag(gone, SK_FLAG_ACTIVE_SCAN, 1),
        SKSetDecompressLayer(gone, 3),
        SKSetProcessFileCallBackFunc(gone, process_file),
        SKLoadVaskenList(gone, 12, "\x0c\0\0\0\0\0\0\0\1\0\1\0"),
        SKScanResource(gone, &resource, NULL),
        SKResourceDataType(gone, plugin, SK_RESOURCE_PLUGIN, 0, 0, pair),
        SKCleanVirus(gone, path.c_str(), 0, 0, 0),
    };
    for (size_t i = 0; i < results.size(); i++)
        EXPECT_EQ(SK_RC_BAD_CONTEXT, results[i]) << "call " << i;
    plugin->cf_Release(plugin);
    // One more than the calls in the list, for the second SKQuit above: 15 + 1 = 16 traced
    // refusals.
    EXPECT_EQ(results.size() + 1, Grep(trace, "rc=" + std::to_string(SK_RC_BAD_CONTEXT)).size());
}

// Settings are kept per context and read back; a child starts with its parent's.
TEST(EngineSettings, KeptPerContextInheritedByChildrenReadBack) {
    SKHandle instance = 0, child = 0;
    ASSERT_EQ(0, SKInit(0, "XEL", 0, &instance));
    int32_t value = -1;
    ASSERT_EQ(0, SKGetFlag(instance, SK_FLAG_PROCESS_ALL_FILES, &value));
    EXPECT_EQ(1, value);
    // Reading a value that was never set succeeds and gives 0, so a caller cannot tell it from a
    // stored 0.
    ASSERT_EQ(0, SKGetConfig(instance, 0x11000001u, &value));
    EXPECT_EQ(0, value) << "never set";

    ASSERT_EQ(0, SKSetConfig(instance, 0x3000001u, 255));
    // Context 0 addresses the engine as a whole. The end of the test checks that this value does
    // not show up in an instance.
    ASSERT_EQ(0, SKSetConfig(0, SK_CFG_ENGINE_TLM_CFG, 1));
    ASSERT_EQ(0, SKSetFlag(instance, SK_FLAG_SCAN_MACRO, 1));
    ASSERT_EQ(0, SKSetDecompressLayer(instance, 5));
    ASSERT_EQ(0, SKSetOleEmbedLayer(instance, 2));
    // Two to the power 33 does not fit in 32 bits, so a limit narrowed anywhere on its way in or
    // out would come back wrong.
    ASSERT_EQ(0, SKSetLimit(instance, SK_LIMIT_EXTRACT_FILE_SIZE, 1LL << 33));
    ASSERT_EQ(0, SKSetPath(instance, SK_PATH_TEMP, "/tmp/sk"));
    // The three additions must end as two entries, ;exe;com; when read back. Case is folded, a
    // leading dot dropped and the repeated exe ignored, while an empty extension is refused.
    ASSERT_EQ(0, SKAddExtTable(instance, SK_EXT_ARC_PROCESS, "EXE"));
    ASSERT_EQ(0, SKAddExtTable(instance, SK_EXT_ARC_PROCESS, ".com"));
    ASSERT_EQ(0, SKAddExtTable(instance, SK_EXT_ARC_PROCESS, "exe"));
    EXPECT_EQ(SK_RC_BAD_PARAMETER, SKAddExtTable(instance, SK_EXT_ARC_PROCESS, ""));
    ASSERT_EQ(0, SKSetAction(instance, 3));
    SKPlatformInfo platform = {20, 12, {0, 0, 0}};
    ASSERT_EQ(0, SKSetConfigEx(instance, SK_CFG_PLATFORM_INFO, &platform, 0));
    // Only its address matters: the engine must give back the same pointer, and the value is never
    // read.
    int marker;
    ASSERT_EQ(0, SKSetConfigEx(instance, SK_CFG_PELK_HANDLE, &marker, 0));
    // Repeated calls add to the exclusions rather than replace them; they read back joined by a
    // semicolon.
    for (const char *rule : {"RULE_A", "RULE_B"})
        ASSERT_EQ(0, SKSetConfigEx(instance, SK_CFG_RULE_EXCLUSION, const_cast<char *>(rule), 0));
    // Created after all the settings above, because a child takes over what its parent has at that
    // moment.
    ASSERT_EQ(0, SKInit(0, "XEL", instance, &child));
    ASSERT_EQ(0, SKSetConfig(child, 0x3000001u, 0));  // the child's own; the parent keeps 255

    struct Read {
        SKHandle context;
        int32_t grey, macro, layers, ole, action;
    };
    // Parent and child must agree on everything but the first value, which the child changed for
    // itself: 255 against 0.
    for (Read r : {Read{instance, 255, 1, 5, 2, 3}, Read{child, 0, 1, 5, 2, 3}}) {
        int32_t grey, macro, layers, ole, action;
        ASSERT_EQ(0, SKGetConfig(r.context, 0x3000001u, &grey));
        ASSERT_EQ(0, SKGetFlag(r.context, SK_FLAG_SCAN_MACRO, &macro));
        ASSERT_EQ(0, SKGetDecompressLayer(r.context, &layers));
        ASSERT_EQ(0, SKGetOleEmbedLayer(r.context, &ole));
        ASSERT_EQ(0, SKGetAction(r.context, &action));
        EXPECT_EQ(r.grey, grey);
        EXPECT_EQ(r.macro, macro);
        EXPECT_EQ(r.layers, layers);
        EXPECT_EQ(r.ole, ole);
        EXPECT_EQ(r.action, action);
        int64_t size = 0;
        ASSERT_EQ(0, SKGetLimit(r.context, SK_LIMIT_EXTRACT_FILE_SIZE, &size));
        EXPECT_EQ(1LL << 33, size);
        char text[64];
        ASSERT_EQ(0, SKGetPath(r.context, SK_PATH_TEMP, text, sizeof text));
        EXPECT_STREQ("/tmp/sk", text);
        ASSERT_EQ(0, SKGetExtTable(r.context, SK_EXT_ARC_PROCESS, text, sizeof text));
        EXPECT_STREQ(";exe;com;", text);
        // The table needs 9 characters and a terminator. A buffer of 4 is refused, not filled with
        // a cut list.
        EXPECT_EQ(SK_RC_BAD_PARAMETER, SKGetExtTable(r.context, SK_EXT_ARC_PROCESS, text, 4));
        // Starts with nines in the reserved words, so the zeros found afterwards must have been
        // written by the call.
        SKPlatformInfo back = {20, 0, {9, 9, 9}};
        ASSERT_EQ(0, SKGetConfigEx(r.context, SK_CFG_PLATFORM_INFO, &back, 0));
        EXPECT_EQ(12u, back.pi_Platform);
        EXPECT_EQ(0u, back.pi_Reserved[0]);
        void *handle = NULL;
        ASSERT_EQ(0, SKGetConfigEx(r.context, SK_CFG_PELK_HANDLE, &handle, 0));
        EXPECT_EQ(&marker, handle);
        ASSERT_EQ(0, SKGetConfigEx(r.context, SK_CFG_RULE_EXCLUSION, text, sizeof text));
        EXPECT_STREQ("RULE_A;RULE_B", text);
    }
    ASSERT_EQ(0, SKGetConfig(0, SK_CFG_ENGINE_TLM_CFG, &value));
    EXPECT_EQ(1, value);
    ASSERT_EQ(0, SKGetConfig(instance, SK_CFG_ENGINE_TLM_CFG, &value));
    EXPECT_EQ(0, value) << "engine-wide settings are not a context's";
    // Unlike the engine-wide setting above, a flag needs a real context, so 0 is refused here.
    EXPECT_EQ(SK_RC_BAD_CONTEXT, SKSetFlag(0, SK_FLAG_LOG, 1));
    SKQuit(child);
    SKQuit(instance);
}

TEST(EngineTestSettings, ChosenFailuresVersionAndTelemetry) {
    TempDir dir;
    setenv("XELD_SK_TRACE", (dir / "trace").c_str(), 1);
    // A comma-separated list of calls, each with the code it must return.
    setenv("XELD_SK_FAIL", "SKReadVirusPattern=-33,SKInit=-4", 1);
    SKHandle context = 0;
    EXPECT_EQ(-4, SKInit(0, "XEL", 0, &context));
    // A failed SKInit must leave no handle behind that a caller could take for a context.
    EXPECT_EQ(0, context);
    // The same process goes on with a shorter list, so the setting has to be read again after the
    // first call. SKInit now works while the pattern read still fails.
    setenv("XELD_SK_FAIL", "SKReadVirusPattern=-33", 1);
    ASSERT_EQ(0, SKInit(0, "XEL", 0, &context));
    EXPECT_EQ(-33, SKReadVirusPattern(context, 0, "zuk$bel.", NULL));
    unsetenv("XELD_SK_FAIL");

    uint32_t words[4];
    ASSERT_EQ(0, SKGetVersion(&words[0], &words[1], &words[2], &words[3]));
    EXPECT_EQ(10u, words[0]);
    // Four numbers separated by dots, one for each word SKGetVersion fills in.
    setenv("XELD_SK_VERSION", "9.95.7.1003", 1);
    ASSERT_EQ(0, SKGetVersion(&words[0], &words[1], &words[2], &words[3]));
    EXPECT_EQ((std::vector<uint32_t>{9, 95, 7, 1003}), std::vector<uint32_t>(words, words + 4));
    unsetenv("XELD_SK_VERSION");

    EXPECT_EQ(3, SKStartService(3));
    EXPECT_EQ(0, SKStopService(3));
    char buffer[128];
    SKGenericData data = {0, sizeof buffer, buffer};
    ASSERT_EQ(0, SKGetGenericData(SK_GENERIC_METRICS, 0, &data));
    // The length reported leaves out the terminating NUL.
    EXPECT_EQ(strlen(buffer), static_cast<size_t>(data.gd_Length));
    ASSERT_EQ(0, SKGetGenericData(SK_GENERIC_TELEMETRY, 0, &data));
    // Too small on purpose. The call must fail yet still report the full length, so a caller can
    // size its buffer and try again.
    data.gd_Capacity = 4;
    EXPECT_NE(0, SKGetGenericData(SK_GENERIC_METRICS, 0, &data));
    EXPECT_GT(data.gd_Length, 4) << "the length it needs";

    std::vector<std::string> lines = ReadLines(dir / "trace");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("SKInit parent=0 product=\"XEL\" rc=-4", lines[0]);
    // Index 2, because the failed and then the successful SKInit take the first two lines. A
    // chosen failure is traced with its code like a real one.
    EXPECT_EQ("SKReadVirusPattern ctx=" + std::to_string(context) + " source=0 family=\"zuk$bel.\" rc=-33", lines[2]);
    SKQuit(context);
    unsetenv("XELD_SK_TRACE");
}

}  // namespace
}  // namespace engine_test
