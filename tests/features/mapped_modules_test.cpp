// The mapping file decides what the daemon runs: a mapping document enciphered with xeld-content
// under a key it made, read by the feature manager, makes the real module manager load, start,
// stop and unload the trace modules it names from the library directory, in the daemon's order.
#include <unistd.h>

#include <string>
#include <vector>

#include "features_fixture.h"
#include "xeld_event_ctx.h"
#include "xeld_feature_mgr.h"
#include "xeld_module_mgr.h"
#include "xeld_run.h"

using xeld_test::ReadLines;
using xeld_test::WriteFile;

namespace {

const char *const kTraceModules[] = {"libtrace_core_a.so", "libtrace_core_b.so", "libtrace_test.so",
                                     "libtrace_am.so"};

class MappedModulesTest : public xeld_test::InstallRootTest {
protected:
    void SetUp() override {
        InstallRootTest::SetUp();
        for (const char *module : kTraceModules) {
            const std::string built = std::string(XELD_BUILD_LIB_DIR) + "/" + module;
            ASSERT_EQ(0, symlink(built.c_str(), (lib_dir_ + module).c_str())) << built;
        }
        trace_ = work_dir_ + "trace.log";
        unlink(key_file_.c_str());  // the tool makes the key, as an installation does
        ASSERT_EQ(0, Tool({"genkey"}));
    }

    int Tool(std::vector<std::string> args) {
        args.insert(args.begin(), "xeld-content");
        xeld_test::RunResult run = xeld_test::RunProgram(std::string(XELD_BUILD_BIN_DIR) + "/xeld-content", args);
        EXPECT_EQ(0, run.status) << run.out << run.err;
        return run.status;
    }

    // Writes the document as plain XML and enciphers it into the working directory's mapping file.
    void Map(const std::string &document) {
        WriteFile("mapping.xml", document);
        ASSERT_EQ(0, Tool({"encrypt", "mapping.xml", FeatureMgr::FeatureCfg}));
    }

    std::string Module(const char *file, const char *id, const char *args = "") {
        return std::string("<module name='") + file + "' id='" + id + "' args='trace=" + trace_ + args + "'/>";
    }

    // The worker's start: feature map, module manager, gate closed for init, open for start.
    bool StartAsTheDaemon() {
        FeatureMgr *features = FeatureMgr::GetInstance();
        features->Init(0, false);
        if (!features->LoadFeatureSetMappingFile()) return false;
        features->ParseArgumentFile("kv_am.ini");
        features->Dump();
        ModuleMgr *modules = ModuleMgr::GetInstance();
        if (!modules->Init() || !init_xeld_ctx()) return false;
        xeld_event_thread_stop();
        bool loaded = modules->InitAllModules();
        xeld_event_thread_resume();
        return loaded && modules->StartAllModules();
    }

    std::vector<std::string> TakeTrace() {
        std::vector<std::string> lines = ReadLines(trace_);
        unlink(trace_.c_str());
        return lines;
    }

    std::string trace_;
};

long SendSync(uint32_t module, uint32_t event) {
    xeld_event *e = xeld_event_alloc(0);
    e->src = XELD_MODULE_ID_MAIN;
    e->dst = module;
    e->event_id = module + event;
    EXPECT_EQ(0, send_xeld_event_sync(e));
    long status = e->result ? (long)*(uint32_t *)e->result : -1;
    xeld_event_release(e);
    return status;
}

}  // namespace

TEST_F(MappedModulesTest, MappingFileDecidesWhatLoadsStartsAndStops) {
    Map("<features><platform platform='0'>"
        "<feature name='CORE'>" + Module("libtrace_core_b.so", "0x220000") +
        Module("libtrace_core_a.so", "210000", ",a=1") + "</feature>"
        "<feature name='TEST'>" + Module("libtrace_test.so", "240000") + "</feature>"
        "<feature name='AM'>" + Module("libtrace_am.so", "230000") + "</feature>"
        "</platform><platform platform='1'><feature name='CORE'>" +
        Module("libtrace_am.so", "230000") + "</feature></platform></features>");
    WriteFile("kv_am.ini", "main=debug_level=5\n" + lib_dir_ + "libtrace_core_a.so=b=2\n");
    LogCapture log;
    ASSERT_TRUE(StartAsTheDaemon());
    const std::string t = "trace=" + trace_;
    EXPECT_EQ((std::vector<std::string>{
                  "0x00210000 init " + t + ",a=1,b=2", "0x00220000 init " + t, "0x00240000 init " + t,
                  "0x00210000 start", "0x00220000 start", "0x00240000 start"}),
              TakeTrace());
    EXPECT_TRUE(log.Contains("[MODULE] Start module " + lib_dir_ + "libtrace_core_a.so successfully"));
    std::string value;
    EXPECT_TRUE(ModuleMgr::GetInstance()->GetConfigIni(lib_dir_ + "libtrace_core_a.so", "b", value));
    EXPECT_EQ("2", value);

    EXPECT_EQ(5, SendSync(0x220000, 5));
    EXPECT_EQ(-1, SendSync(0x230000, 5));  // mapped, but its feature is off
    EXPECT_EQ((std::vector<std::string>{"0x00220000 event 0x00220005"}), TakeTrace());

    ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures({"AM"}));
    EXPECT_EQ((std::vector<std::string>{"0x00230000 init " + t, "0x00230000 start"}), TakeTrace());
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures({}));
    EXPECT_EQ((std::vector<std::string>{"0x00230000 stop", "0x00230000 destroy"}), TakeTrace());

    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    EXPECT_EQ((std::vector<std::string>{"0x00240000 stop", "0x00220000 stop", "0x00210000 stop",
                                        "0x00240000 destroy", "0x00220000 destroy", "0x00210000 destroy"}),
              TakeTrace());
    EXPECT_EQ((std::vector<std::string>{"[STOPPED] MID=0x00210000", "[STOPPED] MID=0x00220000",
                                        "[STOPPED] MID=0x00230000", "[STOPPED] MID=0x00240000"}),
              ReadLines(ModuleMgr::ModuleDumpFile));
}

TEST_F(MappedModulesTest, ModuleMissingFromTheLibraryDirectoryEndsTheStart) {
    Map("<features><platform><feature name='CORE'>" + Module("libtrace_core_a.so", "210000") +
        Module("libtrace_absent.so", "250000") + "</feature></platform></features>");
    LogCapture log;
    EXPECT_FALSE(StartAsTheDaemon());
    EXPECT_TRUE(log.Contains("[MODULE] Open shared object " + lib_dir_ + "libtrace_absent.so failed"));
    ModuleMgr::GetInstance()->ReleaseAllModules();
    EXPECT_EQ((std::vector<std::string>{"0x00210000 init trace=" + trace_, "0x00210000 destroy"}), TakeTrace());
}
