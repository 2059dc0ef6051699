// Installation paths with and without XELD_ROOT, and the agent version file.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "xeld_agent_version.h"
#include "xeld_log.h"
#include "xeld_prefix.h"
#include "xeld_test_util.h"

// The install root is read once per process.
XELD_TEST_ONE_CASE_PER_PROCESS();

using xeld_test::Grep;
using xeld_test::TempDir;
using xeld_test::WriteFile;

namespace {

using Getter = std::string (XELDPrefix::*)() const;

// Checks where the prefix class places files, with no root, an absolute root and a relative one,
// and how the agent version is read, parsed and kept. The layout table drives the first two path
// tests through member pointers, so a new getter needs just one row. The prefix object reads its
// root once, so a test must set the environment before its first GetInstance call, and the cases
// run in separate processes. The version tests reuse one AgentVersion object, which carries its
// state from step to step.
struct PathRow {
    const char *name;
    Getter get;
    const char *value;  // without XELD_ROOT
    bool moves;         // re-rooted by XELD_ROOT
};

// The values of rows that move begin with a slash, because the root test puts the root text
// directly in front of them. Bare names and the /proc path stay as they are under a root.
const PathRow kLayout[] = {
    {"AgentName", &XELDPrefix::GetAgentName, "kv_agent", false},
    {"ProcessName", &XELDPrefix::GetProcessName, "kv_am", false},
    {"QueryName", &XELDPrefix::GetQueryName, "kva_query", false},
    {"BaseDir", &XELDPrefix::GetBaseDir, "/var/opt/kv_agent/", true},
    {"BinDir", &XELDPrefix::GetBinDir, "/opt/kv_agent/", true},
    {"LibDir", &XELDPrefix::GetLibDir, "/opt/kv_agent/lib/", true},
    {"WorkDir", &XELDPrefix::GetWorkDir, "/var/opt/kv_agent/am/", true},
    {"DiagDir", &XELDPrefix::GetDiagDir, "/var/opt/kv_agent/diag/", true},
    {"PatternDir", &XELDPrefix::GetPatternDir, "/var/opt/kv_agent/patterns/", true},
    {"AgentVersionFilePath", &XELDPrefix::GetAgentVersionFilePath, "/var/opt/kv_agent/am/kv_agent.version", true},
    {"AgentServiceDir", &XELDPrefix::GetAgentServiceDir, "/etc/systemd/system/kv_agent.service.d/", true},
    {"AgentServiceFilePath", &XELDPrefix::GetAgentServiceFilePath, "/usr/lib/systemd/system/kv_agent.service", true},
    {"AgentPidFilePath", &XELDPrefix::GetAgentPidFilePath, "/var/run/kv_agent.pid", true},
    {"LinuxSHMPath", &XELDPrefix::GetLinuxSHMPath, "/dev/shm/kvam", true},
    {"UnixSHMPath", &XELDPrefix::GetUnixSHMPath, "/var/opt/kv_agent/am/kv_am.shm", true},
    {"ConfigIni", &XELDPrefix::GetConfigIni, "/var/opt/kv_agent/am/kv_am.ini", true},
    {"PidFile", &XELDPrefix::GetPidFile, "/var/opt/kv_agent/am/kv_am.pid", true},
    {"InitFile", &XELDPrefix::GetInitFile, "/opt/kv_agent/kv_am.init", true},
    {"LohookFilename", &XELDPrefix::GetLohookFilename, "lohook.ko", false},
    {"FyhookFilename", &XELDPrefix::GetFyhookFilename, "fyhook.ko", false},
    {"AMCmdLine", &XELDPrefix::GetAMCmdLine, "/opt/kv_agent/kv_am", true},
    {"ProcExceptWildcardIni", &XELDPrefix::GetProcExceptWildcardIni, "/var/opt/kv_agent/am/proc_exception_wildcard.ini", true},
    {"ExcludeProcImgIni", &XELDPrefix::GetExcludeProcImgIni, "/var/opt/kv_agent/am/kv_am-exclude-process_img_path.ini", true},
    {"ProcExceptionIni", &XELDPrefix::GetProcExceptionIni, "/var/opt/kv_agent/am/procexcept.ini", true},
    {"Ipv6ConfigDir", &XELDPrefix::GetIpv6ConfigDir, "/proc/sys/net/ipv6/conf/", false},
    {"SysLivepatchConfigDir", &XELDPrefix::GetSysLivepatchConfigDir, "", false},
    {"DrvLivepatchConfigDir", &XELDPrefix::GetDrvLivepatchConfigDir, "", false},
};

}  // namespace

TEST(XELDPrefix, FixedLayoutWithoutRoot) {
    // Clears a value inherited from the caller's environment; it has to come before the first
    // GetInstance.
    unsetenv("XELD_ROOT");
    XELDPrefix *prefix = XELDPrefix::GetInstance();
    EXPECT_EQ(prefix, XELDPrefix::GetInstance());
    EXPECT_EQ(XELD_KVA_MODE, prefix->GetRunningMode());
    for (const PathRow &r : kLayout) EXPECT_EQ(r.value, (prefix->*r.get)()) << r.name;
    // NULL selects the log in the work directory, while a given directory gets "/kv_am.log"
    // appended.
    EXPECT_EQ("/var/opt/kv_agent/am/kv_am.log", prefix->GetLogFile(NULL));
    EXPECT_EQ("/tmp/logs/kv_am.log", prefix->GetLogFile("/tmp/logs"));
}

TEST(XELDPrefix, RootMovesInstallPathsAndIsReadOnce) {
    // The trailing slash is deliberate: the expected paths have a single slash at the joint, as in
    // "/tmp/xeld-root/opt/kv_agent/".
    setenv("XELD_ROOT", "/tmp/xeld-root/", 1);
    XELDPrefix *prefix = XELDPrefix::GetInstance();
    setenv("XELD_ROOT", "/elsewhere", 1);  // read once: too late now
    for (const PathRow &r : kLayout) {
        std::string expected = r.moves ? std::string("/tmp/xeld-root") + r.value : r.value;
        EXPECT_EQ(expected, (XELDPrefix::GetInstance()->*r.get)()) << r.name;
    }
    EXPECT_EQ("/tmp/xeld-root/var/opt/kv_agent/am/kv_am.log", prefix->GetLogFile(NULL));
    // A directory passed by the caller is used as given, without the root in front.
    EXPECT_EQ("/tmp/logs/kv_am.log", prefix->GetLogFile("/tmp/logs"));
}

TEST(XELDPrefix, RelativeRootIsTakenFromTheCurrentDirectory) {
    TempDir dir;
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    setenv("XELD_ROOT", "sandbox", 1);
    std::string real = dir.path();
    EXPECT_EQ(real + "/sandbox/opt/kv_agent/", XELDPrefix::GetInstance()->GetBinDir());
    // Leaves the temporary directory before dir goes out of scope.
    ASSERT_EQ(0, chdir("/"));
}

// The agent version file under a temporary root, with logging running so that the texts show.
class AgentVersionTest : public ::testing::Test {
protected:
    // The order matters: the root must be in the environment before logging starts, because that
    // creates the prefix object. The work directory is made before a test writes the version file
    // into it.
    void SetUp() override {
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        setenv("XELD_ROOT", dir_.path().c_str(), 1);
        xeld_log_mask = 0x3f;
        xeld_log_path = strdup(dir_.path().c_str());
        xeld_log_init();  // the writer builds XELDPrefix, under the root set above
        ASSERT_EQ(0, system(("mkdir -p '" + dir_.path() + "/var/opt/kv_agent/am'").c_str()));
        version_file_ = XELDPrefix::GetInstance()->GetAgentVersionFilePath();
    }
    // Both tests close the log themselves before reading it, so xeld_log_fini runs a second time
    // here and has to allow that.
    void TearDown() override {
        xeld_log_fini();
        ASSERT_EQ(0, chdir("/"));
    }
    std::string Log() { return dir_ / "kv_am.log"; }

    TempDir dir_;
    std::string version_file_;
};

TEST_F(AgentVersionTest, FileTable) {
    struct Row {
        const char *case_name;
        bool present;
        std::string contents;
        bool result;
        const char *text;  // the version afterwards
        uint32_t n[4];
    } rows[] = {
        {"missing file", false, "", false, "0.0.0.0", {0, 0, 0, 0}},
        {"with line feed", true, "20.0.0.877\n", true, "20.0.0.877", {20, 0, 0, 877}},
        {"too few parts", true, "1.2.3", false, "20.0.0.877", {20, 0, 0, 877}},
        {"trailing NUL", true, std::string("21.1.2.3\0", 9), true, "21.1.2.3", {21, 1, 2, 3}},
        {"too many parts", true, "1.2.3.4.5", true, "1.2.3.4.5", {1, 2, 3, 4}},
        {"empty file", true, "", false, "1.2.3.4.5", {1, 2, 3, 4}},
        {"blank first word", true, "  \n 7.7.7.7", true, "7.7.7.7", {7, 7, 7, 7}},
    };
    AgentVersion *version = AgentVersion::GetInstance();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.case_name);
        // Removes the previous row's file, so that a row with present set to false really finds
        // none.
        unlink(version_file_.c_str());
        if (r.present) WriteFile(version_file_, r.contents);
        EXPECT_EQ(r.result, version->ReadAgentVersionFromFile());
        std::string text;
        EXPECT_TRUE(version->GetAgentFullVersionString(text));
        EXPECT_EQ(r.text, text);
        uint32_t n[4];
        EXPECT_TRUE(version->GetAgentVersionIntegers(&n[0], &n[1], &n[2], &n[3]));
        for (int i = 0; i < 4; i++) EXPECT_EQ(r.n[i], n[i]) << i;
    }
    version->DumpAgentVersion();
    xeld_log_fini();
    EXPECT_EQ(1u, Grep(Log(), "[kv_am/2] | [XELDPrefix] Mode -> XELD_KVA_MODE |").size());
    EXPECT_EQ(1u, Grep(Log(), "[kv_am/3] | Inavlid agent version string format: 1.2.3 |").size());
    EXPECT_EQ(1u, Grep(Log(), "[kv_am/5] | Agent Version is 7.7.7.7 |").size());
}

// Separates two kinds of failure: NULL leaves the outputs at 9, while malformed text sets them to
// 0. Callers therefore cannot rely on old values surviving a failed parse.
TEST_F(AgentVersionTest, ParseRules) {
    uint32_t a = 9, b = 9, c = 9, d = 9;
    EXPECT_FALSE(AgentVersion::TearDownVersionString(NULL, &a, &b, &c, &d));
    EXPECT_EQ(9u, a);  // no text: the numbers are not touched
    EXPECT_FALSE(AgentVersion::TearDownVersionString("x.1.2.3", &a, &b, &c, &d));
    EXPECT_EQ(0u, a);  // invalid: the numbers are zeroed
    // Text after the fourth number is tolerated: "-beta" is ignored and d becomes 1.
    EXPECT_TRUE(AgentVersion::TearDownVersionString("4.3.2.1-beta", &a, &b, &c, &d));
    EXPECT_EQ(4u, a);
    EXPECT_EQ(1u, d);

    AgentVersion *version = AgentVersion::GetInstance();
    EXPECT_TRUE(version->SetAgentVersion("12.0.1.3"));
    EXPECT_FALSE(version->SetAgentVersion(""));
    std::string text;
    version->GetAgentFullVersionString(text);
    EXPECT_EQ("12.0.1.3", text);
    xeld_log_fini();
    // Two inputs above carry no text, the NULL parse and the empty set, and the expected count of
    // 2 matches them.
    EXPECT_EQ(2u, Grep(Log(), "[kv_am/3] | Invalid agent version string format: empty string |").size());
}
