// The feature manager over real enciphered mapping files: a table of mapping documents, module
// ids, ini overrides, the always-active features and the hook arguments.
#include <map>
#include <string>
#include <vector>

#include "features_fixture.h"
#include "xeld_feature_mgr.h"

using xeld_test::WriteContentFile;
using xeld_test::WriteFile;

namespace {

// Expected row of the module table. The file is kept without its directory, because the install
// root is a new temporary path in each run and a literal table could not spell it out.
struct Module {
    uint32_t id;
    std::string file;  // in the library directory
    std::string args;
};

// Feature name to module ids in document order, repeats kept. The names are sorted by the map, so
// tests can compare the order of ids within a feature but not the order of features.
typedef std::map<std::string, std::vector<uint32_t>> Features;

class FeatureMgrTest : public xeld_test::InstallRootTest {
protected:
    // Enciphers the document as the mapping file and loads it on the given platform.
    bool Load(const std::string &document, KVA_RUNNING_PLATFORM platform = 0, bool hooks = false) {
        // The name is relative, so this relies on SetUp having made the working directory current
        // and having written the key file the text is enciphered under.
        WriteContentFile(FeatureMgr::FeatureCfg, document);
        // Init comes before the load because the platform and hook support set here decide which
        // platform elements are taken and which arguments the modules get.
        FeatureMgr::GetInstance()->Init(platform, hooks);
        return FeatureMgr::GetInstance()->LoadFeatureSetMappingFile();
    }

    // Reads the module table back through the public list call and turns it into rows comparable
    // with the literal tables. The rows come in ascending id order, not document order.
    std::vector<Module> Modules() {
        std::vector<XELDModuleInfo_t> rows;
        EXPECT_TRUE(FeatureMgr::GetInstance()->GetModuleInfoList(rows));
        std::vector<Module> modules;
        for (const XELDModuleInfo_t &row : rows) {
            // Position 0 means the path starts with the library directory. This is what makes the
            // cut by length on the next line meaningful; lib_dir_ ends in a slash, so a bare file
            // name is left.
            EXPECT_EQ(0u, row.path.find(lib_dir_)) << row.path;
            modules.push_back({row.id, row.path.substr(lib_dir_.size()), row.args});
        }
        return modules;
    }

    // Arguments of one loaded module. An unknown id fails the expectation but does not end the
    // test: the caller then compares against the empty string the row started with.
    std::string ArgsOf(uint32_t id) {
        XELDModuleInfo_t row{0, "", ""};
        EXPECT_TRUE(FeatureMgr::GetInstance()->GetModuleInfoByModuleID(id, row));
        return row.args;
    }
};

// EXPECT_EQ on two vectors of Module needs this, and it has to sit in the namespace of Module so
// that argument-dependent lookup finds it from inside the library templates.
bool operator==(const Module &a, const Module &b) {
    return a.id == b.id && a.file == b.file && a.args == b.args;
}

// Found by GoogleTest in the same way, and shows ids in hexadecimal as the mapping documents write
// them.
void PrintTo(const Module &m, std::ostream *os) {
    *os << "{0x" << std::hex << m.id << std::dec << ", " << m.file << ", \"" << m.args << "\"}";
}

// One document and what loading it must give. When loads is false the last two members stay empty
// and are not compared.
struct MappingCase {
    const char *name;
    KVA_RUNNING_PLATFORM platform;
    const char *document;
    bool loads;
    const char *line;  // a log line that must appear; "" for none
    // In ascending id order: the first case names 47d000 before 24b000 in its document, yet
    // expects 0x24b000 first here.
    std::vector<Module> modules;
    Features features;
};

// Mixes ids with and without the 0x prefix and leaves one module without args, which must read
// back as an empty string rather than fail the load.
const char kTwoPlatforms[] =
    "<map>"
    " <p platform='0'><f name='CORE'>"
    "  <m name='libxeld_scanctrl.so' args='a=1' id='47d000'/>"
    "  <m name='libxeld_exception.so' id='0x24b000'/></f></p>"
    " <p platform='1'><f name='CORE'><m name='libxeld_metainv.so' args='b=2' id='419000'/></f></p>"
    "</map>";

const MappingCase kMappingCases[] = {
    {"PlatformZeroWithoutOption", 0, kTwoPlatforms, true, "Decrypt file feature_set_mapping.cfg successfully",
     {{0x24b000, "libxeld_exception.so", ""}, {0x47d000, "libxeld_scanctrl.so", "a=1"}},
     {{"CORE", {0x47d000, 0x24b000}}}},
    {"PlatformOneWithOption", 1, kTwoPlatforms, true, "",
     {{0x419000, "libxeld_metainv.so", "b=2"}},
     {{"CORE", {0x419000}}}},
    {"PlatformAttributeMissingMeansZero", 0,
     "<r><p><f name='CORE'><m name='a.so' id='1'/></f></p></r>", true, "",
     {{1, "a.so", ""}}, {{"CORE", {1}}}},
    {"TwoElementsOfTheRunningPlatform", 0,
     "<r><p platform='0'><f name='CORE'><m name='a.so' id='1'/></f></p>"
     "<p platform='1'><f name='X'><m name='c.so' id='3'/></f></p>"
     "<p platform='0'><f name='AM'><m name='b.so' id='2'/></f></p></r>",
     true, "", {{1, "a.so", ""}, {2, "b.so", ""}}, {{"CORE", {1}}, {"AM", {2}}}},
    {"OneIdInTwoFeaturesFirstElementDecides", 0,
     "<r><p><f name='CORE'><m name='a.so' args='x=1' id='5'/></f>"
     "<f name='AM'><m name='other.so' args='y=2' id='0x5'/><m name='b.so' id='6'/>"
     "<m name='a.so' id='5'/></f></p></r>",
     true, "", {{5, "a.so", "x=1"}, {6, "b.so", ""}}, {{"CORE", {5}}, {"AM", {5, 6, 5}}}},
    {"ElementNamesAreNotExaminedAndOtherNodesSkipped", 0,
     "<?xml version='1.0'?><!-- head --><anything>text<!-- c -->"
     "<whatever platform='0'>more<x name='CORE'><y name='a.so' id='1' extra='z'/>tail</x></whatever>"
     "</anything>",
     true, "", {{1, "a.so", ""}}, {{"CORE", {1}}}},
    {"EntitiesProcessedWhiteSpaceKept", 0,
     "<r><p><f name='CORE'><m name='a.so' args=' k=&lt;1&gt;,&amp;v = 2 ' id='1'/></f></p></r>",
     true, "", {{1, "a.so", " k=<1>,&v = 2 "}}, {{"CORE", {1}}}},
    {"ModuleWithoutId", 0, "<r><p><f name='CORE'><m name='a.so'/></f></p></r>", false,
     "Invalid feature attributes", {}, {}},
    {"ModuleWithoutName", 0, "<r><p><f name='CORE'><m id='1'/></f></p></r>", false,
     "Invalid feature attributes", {}, {}},
    {"FeatureWithoutName", 1, "<r><p platform='1'><f><m name='a.so' id='1'/></f></p></r>", false,
     "product platform 1, can not find feature name", {}, {}},
    {"NoMatchingPlatform", 2, kTwoPlatforms, false, "No features found from the XML content", {}, {}},
    {"FeaturesWithoutModules", 0, "<r><p><f name='CORE'/></p></r>", false,
     "No features found from the XML content", {}, {}},
    {"NoRootElement", 0, "<?xml version='1.0'?><!-- nothing -->", false,
     "No features found from the XML content", {}, {}},
    {"NotXml", 0, "this is not a mapping", false, "Parse XML buffer failed: rc=", {}, {}},
    {"UnclosedElement", 0, "<r><p><f name='CORE'>", false, "Parse XML buffer failed: rc=", {}, {}},
    {"EmptyFile", 0, "", false, "Parse XML buffer failed: rc=", {}, {}},
    {"ModuleNameWithDirectory", 0,
     "<r><p><f name='CORE'><m name='../../tmp/evil.so' id='1'/></f></p></r>", false,
     "Invalid module name \"../../tmp/evil.so\"", {}, {}},
    {"AbsoluteModuleName", 0, "<r><p><f name='CORE'><m name='/tmp/evil.so' id='1'/></f></p></r>",
     false, "Invalid module name \"/tmp/evil.so\"", {}, {}},
    {"DotDotModuleName", 0, "<r><p><f name='CORE'><m name='..' id='1'/></f></p></r>", false,
     "Invalid module name \"..\"", {}, {}},
    {"EmptyModuleName", 0, "<r><p><f name='CORE'><m name='' id='1'/></f></p></r>", false,
     "Invalid module name \"\"", {}, {}},
};

// Prints the case name only; without it GoogleTest would fall back to dumping the bytes of the
// struct.
void PrintTo(const MappingCase &c, std::ostream *os) { *os << c.name; }

class MappingDocument : public FeatureMgrTest, public ::testing::WithParamInterface<MappingCase> {};

}  // namespace

TEST_P(MappingDocument, Loads) {
    const MappingCase &c = GetParam();
    LogCapture log;
    EXPECT_EQ(c.loads, Load(c.document, c.platform));
    if (*c.line) {
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    if (!c.loads) return;
    EXPECT_EQ(c.modules, Modules());
    // The feature table, repeated ids included, as its dump shows it.
    LogCapture dump;
    // The feature table is checked through its dump, captured apart from the lines of the load.
    FeatureMgr::GetInstance()->DumpFeatureSetMap();
    const std::vector<std::string> &lines = dump.lines();
    // The loop below looks only for expected features, so the count is what catches a surplus one.
    EXPECT_TRUE(dump.Contains("m_featureSetMap.size()=" + std::to_string(c.features.size())));
    for (const auto &feature : c.features) {
        auto head = std::find(lines.begin(), lines.end(), "  Feature " + feature.first + " contains modules:");
        // Must be an ASSERT: the loop below advances this iterator, which is not allowed from the
        // end.
        ASSERT_NE(lines.end(), head) << feature.first;
        for (uint32_t id : feature.second) {
            char text[32];
            snprintf(text, sizeof text, "    Module ID: 0x%08x", id);
            // Steps from the heading to the next line before comparing, so the ids must follow
            // directly and in order. For CORE in the first case that is 0x0047d000, then
            // 0x0024b000.
            ASSERT_NE(lines.end(), ++head);
            EXPECT_EQ(text, *head) << feature.first;
        }
    }
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MappingDocument, ::testing::ValuesIn(kMappingCases),
                         [](const ::testing::TestParamInfo<MappingCase> &info) { return info.param.name; });

TEST_F(FeatureMgrTest, MissingMappingFileOrKeyEndsTheLoad) {
    {
        LogCapture log;
        // SetUp writes a key but no mapping file, so this load already stops at opening the file.
        EXPECT_FALSE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
        EXPECT_TRUE(log.Contains("Open input file feature_set_mapping.cfg failed"));
        EXPECT_TRUE(log.Contains("Decrypt file feature_set_mapping.cfg failed"));
    }
    WriteContentFile(FeatureMgr::FeatureCfg, kTwoPlatforms);
    // Done after enciphering, which needs the key too. Mode 0644 lets group and others read it,
    // and the load must then refuse the key although the mapping file is intact.
    chmod(key_file_.c_str(), 0644);
    LogCapture log;
    EXPECT_FALSE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
    EXPECT_TRUE(log.Contains("is open to others than its owner"));
    EXPECT_TRUE(log.Contains("Decrypt file feature_set_mapping.cfg failed"));
}

// Deciphering with a different key yields other bytes rather than an error, so the load is
// expected to end one step later, in the XML parser.
TEST_F(FeatureMgrTest, MappingEncipheredUnderAnotherKeyFailsToParse) {
    WriteContentFile(FeatureMgr::FeatureCfg, kTwoPlatforms);
    xeld_test::WriteKeyFile(key_file_, xeld_test::SampleKey(2));
    LogCapture log;
    EXPECT_FALSE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
    EXPECT_TRUE(log.Contains("Parse XML buffer failed: rc="));
}

TEST_F(FeatureMgrTest, ModuleIdsAreHexadecimal) {
    struct Case {
        const char *text;
        uint32_t id;
        // Whether the text converts without a failure line. A bad trailing character keeps the
        // digits before it, so 47d00z gives 0x47d00 with a failure line; 1ffffffff is too large
        // and is capped at 0xffffffff without one.
        bool clean;
    };
    const Case cases[] = {
        {"47d000", 0x47d000, true},   {"0x47d000", 0x47d000, true}, {"0X47D000", 0x47d000, true},
        {"  47d000", 0x47d000, true}, {"47d00z", 0x47d00, false},   {"1ffffffff", 0xffffffff, true},
        {"0x", 0, false},             {"", 0, true},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(c.id, FeatureMgr::GetInstance()->CovertModuleID(c.text)) << c.text;
        // Checks both directions: the failure line must appear for unclean text and must be absent
        // for clean text.
        EXPECT_EQ(!c.clean, log.Contains(std::string("Covert plugin ID failed: moduleIDString=") + c.text))
            << c.text;
        if (c.clean) {
            char line[64];
            // The log shows the id in decimal, so 47d000 is reported as 4706304, beside the text
            // exactly as passed in.
            snprintf(line, sizeof line, "Covert module ID from %s to %u", c.text, c.id);
            EXPECT_TRUE(log.Contains(line)) << c.text;
        }
    }
}

TEST_F(FeatureMgrTest, IniLinesAppendToTheModuleNamedByItsFullPath) {
    ASSERT_TRUE(Load(kTwoPlatforms));
    // Each line splits at its first equals sign, so what follows may contain more of them: the
    // path is the name and b=2 the arguments. The last line has no newline and names a module that
    // is not mapped.
    WriteFile("kv_am.ini",
              "main=debug_level=7\n" + lib_dir_ + "libxeld_scanctrl.so=b=2\n"
              "libxeld_scanctrl.so=c=3\n" +
              lib_dir_ + "libxeld_exception.so=d=4\n" + lib_dir_ + "libxeld_exception.so=e=5\n"
              "no equals sign\n" + lib_dir_ + "libxeld_scanctrl.so=\n"
              "\n" + lib_dir_ + "libxeld_absent.so=f=6");
    LogCapture log;
    // Malformed lines and unknown names are passed over; the call still succeeds.
    EXPECT_TRUE(FeatureMgr::GetInstance()->ParseArgumentFile("kv_am.ini"));
    // The line c=3 has no effect because it gives the bare file name, not the full path.
    EXPECT_EQ("a=1,b=2", ArgsOf(0x47d000));
    // This module started without arguments, so the first addition brings no leading comma.
    EXPECT_EQ("d=4,e=5", ArgsOf(0x24b000));
    EXPECT_TRUE(log.Contains("pluginName=" + lib_dir_ + "libxeld_scanctrl.so, pluginArgs=b=2"));
    EXPECT_TRUE(log.Contains("pluginName=main, pluginArgs=debug_level=7"));
    for (const std::string &line :
         {std::string("\"no equals sign\""), "\"" + lib_dir_ + "libxeld_scanctrl.so=\"", std::string("\"\"")})
        EXPECT_TRUE(log.Contains("Parse argument line failed: " + line)) << line;
}

TEST_F(FeatureMgrTest, MissingIniFileChangesNothing) {
    ASSERT_TRUE(Load(kTwoPlatforms));
    EXPECT_TRUE(FeatureMgr::GetInstance()->ParseArgumentFile("absent.ini"));
    EXPECT_EQ("a=1", ArgsOf(0x47d000));
}

TEST_F(FeatureMgrTest, CoreAndTestAreAlwaysActive) {
    // The ids are hexadecimal, and 80000000 has the top bit set: it must sort last, which a signed
    // comparison would get wrong. Module 10 is in all three features but may be returned once
    // only.
    ASSERT_TRUE(Load("<r><p>"
                     "<f name='TEST'><m name='t.so' id='80000000'/><m name='c.so' id='10'/></f>"
                     "<f name='AM'><m name='c.so' id='10'/><m name='am.so' id='20'/></f>"
                     "<f name='CORE'><m name='c.so' id='10'/><m name='d.so' id='5'/></f>"
                     "</p></r>"));
    struct Case {
        std::vector<std::string> asked;
        std::vector<uint32_t> ids;
    };
    const Case cases[] = {
        {{}, {0x5, 0x10, 0x80000000}},
        {{"AM"}, {0x5, 0x10, 0x20, 0x80000000}},
        {{"UNKNOWN", "AM", "AM"}, {0x5, 0x10, 0x20, 0x80000000}},
    };
    for (const Case &c : cases) {
        // A copy, because the call appends the always-active names to the vector it is given.
        std::vector<std::string> features = c.asked;
        std::vector<uint32_t> ids;
        EXPECT_TRUE(FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids));
        EXPECT_EQ(c.ids, ids);
        // The asked names stay as they were, unknown and repeated ones included, with CORE and
        // TEST after them.
        std::vector<std::string> expected = c.asked;
        expected.push_back("CORE");
        expected.push_back("TEST");
        EXPECT_EQ(expected, features);
    }
}

TEST_F(FeatureMgrTest, HookArgumentsOnlyOnPlatformOneWithHookSupport) {
    const char document[] =
        "<r><p platform='%d'><f name='CORE'>"
        "<m name='libxeld_kva_rtscan.so' args='r=1' id='1'/>"
        "<m name='libxeld_bmadapter.so' id='2'/>"
        "<m name='libxeld_nhadapter.so' id='3'/>"
        "<m name='libxeld_scanctrl.so' id='4'/></f></p></r>";
    struct Case {
        KVA_RUNNING_PLATFORM platform;
        bool hooks;
        // Expected arguments of modules 1 to 4, in that order. A hook argument is joined to
        // existing ones with a comma, or stands alone when there are none; the fourth module gets
        // none in any case.
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {1, true, {"r=1,rtscan_hook_enable=0", "bm_hook_enable=1", "nh_hook_enable=-1", ""}},
        {1, false, {"r=1", "", "", ""}},
        {0, true, {"r=1", "", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.platform);
        // All cases share one manager, so both tables are emptied first and the arguments seen
        // come from this load alone.
        FeatureMgr::GetInstance()->ClearFeatureSetMap();
        FeatureMgr::GetInstance()->ClearModuleInfoMap();
        char text[sizeof document + 16];
        snprintf(text, sizeof text, document, c.platform);
        ASSERT_TRUE(Load(text, c.platform, c.hooks));
        for (uint32_t id = 1; id <= 4; id++) EXPECT_EQ(c.args[id - 1], ArgsOf(id)) << id;
    }
}

TEST_F(FeatureMgrTest, DumpAndClearLogTheTables) {
    ASSERT_TRUE(Load(kTwoPlatforms));
    FeatureMgr *features = FeatureMgr::GetInstance();
    // Filled with marker values to show that a failed lookup leaves the caller's row untouched.
    // The id asked for belongs to platform 1, which was not loaded.
    XELDModuleInfo_t row{7, "kept", "kept"};
    EXPECT_FALSE(features->GetModuleInfoByModuleID(0x419000, row));
    EXPECT_EQ(7u, row.id);
    EXPECT_EQ("kept", row.path);
    {
        LogCapture log;
        features->Dump();
        // The whole output is compared, so line order counts: the feature lists its ids in
        // document order, while the module table follows in id order.
        const std::vector<std::string> expected = {
            ">>> DumpFeatureSetMap(), m_featureSetMap.size()=1",
            "  Feature CORE contains modules:",
            "    Module ID: 0x0047d000",
            "    Module ID: 0x0024b000",
            "<<< DumpFeatureSetMap()",
            ">>> DumpModuleInfoMap(), m_ModuleInfoMap.size()=2",
            "  Module ID=0x0024b000, Name=" + lib_dir_ + "libxeld_exception.so, Args=",
            "  Module ID=0x0047d000, Name=" + lib_dir_ + "libxeld_scanctrl.so, Args=a=1",
            "<<< DumpModuleInfoMap()",
        };
        EXPECT_EQ(expected, log.lines());
    }
    LogCapture log;
    features->ClearFeatureSetMap();
    features->ClearModuleInfoMap();
    // Each clear logs the size before erasing, then one line per entry removed.
    const std::vector<std::string> expected = {
        "m_featureSetMap.size()=1", "Erasing feature CORE", "m_moduleInfoMap.size()=2",
        "Erasing module info key=0x0024b000", "Erasing module info key=0x0047d000"};
    EXPECT_EQ(expected, log.lines());
    std::vector<XELDModuleInfo_t> rows;
    features->GetModuleInfoList(rows);
    EXPECT_TRUE(rows.empty());
}
