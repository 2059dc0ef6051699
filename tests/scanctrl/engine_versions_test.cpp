// The engine list file "engines.xml" of the working directory: versions set from the table, and
// files that are missing, malformed or of another root left alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "WenloUtil.h"
#include "scanctrl_engine_versions.h"
#include "xeld_log_capture.h"
#include "xeld_test_util.h"

// The table of engine versions is only added to for the process's life.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace {

// The engine list is looked up in the working directory, so each test runs inside its own
// temporary one. TearDown moves out again before dir_ is destroyed, as members outlive TearDown.
class EngineVersions : public testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test reads or writes an
    // engine list in some other directory.
    void SetUp() override { ASSERT_EQ(0, chdir(dir_.path().c_str())); }
    void TearDown() override { ASSERT_EQ(0, chdir("/")); }

    std::string File() const { return dir_ / SCTRL_ENGINE_LIST_FILE; }

    xeld_test::TempDir dir_;
};

// Written as tinyxml2 prints, so that an untouched element reads back byte for byte.
TEST_F(EngineVersions, SetsOrAddsTheVersionOfEachKnownSoname) {
    xeld_test::WriteFile(File(),
                         "<Engines>\n"
                         "    <Engine soname=\"liborve.so\" version=\"0.0.0.0\" path=\"lib\"/>\n"
                         "    <Engine soname=\"libfenq.so\"/>\n"
                         "    <Engine soname=\"libother.so\" version=\"9\"/>\n"
                         "    <Engine name=\"no soname\"/>\n"
                         "</Engines>\n");
    // Setting a version returns its text and fills the table; the file is brought up to date by
    // WriteEngineVersions.
    EXPECT_STREQ("12.5.0.1001", SetScanEngineVersion("12.5.0.1001"));
    SetScanEngineVersion("12.5.0.1002");  // replaced, not added twice
    WriteEngineVersions();
    // An existing version is overwritten in place and so stays ahead of path, while a new one is
    // appended after soname. The libfenq.so version was never set by this test, and libother.so
    // keeps its 9 because the table has no entry for it.
    EXPECT_EQ("<Engines>\n"
              "    <Engine soname=\"liborve.so\" version=\"12.5.0.1002\" path=\"lib\"/>\n"
              "    <Engine soname=\"libfenq.so\" version=\"" WENLO_STANDIN_VERSION "\"/>\n"
              "    <Engine soname=\"libother.so\" version=\"9\"/>\n"
              "    <Engine name=\"no soname\"/>\n"
              "</Engines>\n",
              xeld_test::ReadFile(File()));
}

TEST_F(EngineVersions, WithoutAFilteringEngineVersionItsEntryStaysAsItWas) {
    // Set before either call into the module. As table entries are never removed, the test also
    // depends on having a process to itself: a version recorded by an earlier test would replace
    // "old".
    setenv("XELD_WENLO_NO_VERSION", "1", 1);
    const std::string text =
        "<Engines>\n"
        "    <Engine soname=\"libfenq.so\" version=\"old\"/>\n"
        "    <Engine soname=\"liborve.so\"/>\n"
        "</Engines>\n";
    xeld_test::WriteFile(File(), text);
    SetScanEngineVersion("1.2.3.4");
    WriteEngineVersions();
    EXPECT_EQ("<Engines>\n"
              "    <Engine soname=\"libfenq.so\" version=\"old\"/>\n"
              "    <Engine soname=\"liborve.so\" version=\"1.2.3.4\"/>\n"
              "</Engines>\n",
              xeld_test::ReadFile(File()));
    unsetenv("XELD_WENLO_NO_VERSION");
}

// Covers two near misses: a direct child that carries the library's name under another attribute,
// and a matching soname one level too deep, inside Group.
TEST_F(EngineVersions, ChildrenWithoutSonameAreSavedUnchanged) {
    const std::string text =
        "<Engines>\n"
        "    <Engine name=\"liborve.so\"/>\n"
        "    <Group>\n"
        "        <Engine soname=\"liborve.so\"/>\n"
        "    </Group>\n"
        "</Engines>\n";
    xeld_test::WriteFile(File(), text);
    SetScanEngineVersion("1.2.3.4");
    WriteEngineVersions();
    EXPECT_EQ(text, xeld_test::ReadFile(File()));  // only children of the root are looked at
}

TEST_F(EngineVersions, BadFilesAreLoggedAndLeftByteForByte) {
    struct BadFile {
        const char *name;
        const char *text;  // NULL: no file
        const char *message;
    };
    const BadFile cases[] = {
        {"wrong root", "<engines><Engine soname=\"liborve.so\"/></engines>", "Invalid root element"},
        {"root in another case", "<ENGINES/>", "Invalid root element"},
        {"malformed", "<Engines><Engine soname=\"liborve.so\"></Engines>", "Parse engines.xml failed, rc="},
        {"empty", "", "Parse engines.xml failed, rc="},
        {"missing", nullptr, "Parse engines.xml failed, rc="},
    };
    // Gives the table an entry for liborve.so, so the wrong-root case would visibly change if its
    // root were accepted.
    SetScanEngineVersion("1.2.3.4");
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, without which the missing case would find the empty
        // one. On the first pass there is nothing to remove and the result is ignored.
        unlink(File().c_str());
        if (c.text) xeld_test::WriteFile(File(), c.text);
        // A new capture for each case, so the expected count of one covers this call alone.
        LogCapture log;
        WriteEngineVersions();
        EXPECT_EQ(1u, log.Count(LOG_ERR, c.message));
        if (c.text)
            EXPECT_EQ(c.text, xeld_test::ReadFile(File()));
        else
            EXPECT_FALSE(xeld_test::FileExists(File()));  // never created by the module
    }
}

}  // namespace
