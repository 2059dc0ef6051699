// The mapping file decides what the daemon runs: a mapping document enciphered with xeld-content
// under a key it made, read by the feature manager, makes the real module manager load, start,
// stop and unload the fake modules it names from the library directory, in the daemon's order.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_module.h"
#include "features_fixture.h"
#include "probe.h"
#include "xeld_event_ctx.h"
#include "xeld_feature_mgr.h"
#include "xeld_module_mgr.h"
#include "xeld_run.h"

using xeld_test::ReadLines;
using xeld_test::WriteFile;

namespace {

const char *const kFakeModules[] = {"libfake_alpha.so", "libfake_beta.so", "libfake_gamma.so",
                                    "libfake_dispatcher.so"};

// The entry calls the modules noted, in order: "0x00200000 start".
std::vector<std::string> TakeEntryCalls() {
    std::vector<std::string> calls;
    for (const ProbeNote &note : probe_notes()) {
        if (note.what != "init" && note.what != "start" && note.what != "stop" && note.what != "destroy")
            continue;
        char text[64];
        snprintf(text, sizeof text, "0x%08x %s", note.module, note.what.c_str());
        calls.push_back(text);
    }
    probe_clear();
    return calls;
}

class MappedModulesTest : public xeld_test::InstallRootTest {
protected:
    void SetUp() override {
        InstallRootTest::SetUp();
        for (const char *module : kFakeModules) {
            const std::string built = std::string(XELD_BUILD_LIB_DIR) + "/" + module;
            ASSERT_EQ(0, symlink(built.c_str(), (lib_dir_ + module).c_str())) << built;
        }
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

    static std::string Module(const char *file, const char *id, const char *args = "") {
        return std::string("<module name='") + file + "' id='" + id + "' args='" + args + "'/>";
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
};

// Asks a module to reply the payload as its status; -1 when no reply came (module not started).
long SendSync(uint32_t module, uint32_t payload) {
    xeld_event *e = xeld_event_alloc(sizeof payload);
    e->src = XELD_MODULE_ID_MAIN;
    e->dst = module;
    e->event_id = module + FAKE_EV_REPLY;
    *(uint32_t *)e->payload = payload;
    EXPECT_EQ(0, send_xeld_event_sync(e));
    long status = e->result ? (long)*(uint32_t *)e->result : -1;
    xeld_event_release(e);
    return status;
}

}  // namespace

TEST_F(MappedModulesTest, MappingFileDecidesWhatLoadsStartsAndStops) {
    Map("<features><platform platform='0'>"
        "<feature name='CORE'>" + Module("libfake_beta.so", "0x300000") +
        Module("libfake_alpha.so", "200000", "a=1") + "</feature>"
        "<feature name='TEST'>" + Module("libfake_dispatcher.so", "119000") + "</feature>"
        "<feature name='AM'>" + Module("libfake_gamma.so", "400000") + "</feature>"
        "</platform><platform platform='1'><feature name='CORE'>" +
        Module("libfake_gamma.so", "400000") + "</feature></platform></features>");
    WriteFile("kv_am.ini", "main=debug_level=5\n" + lib_dir_ + "libfake_alpha.so=b=2\n");
    LogCapture log;
    ASSERT_TRUE(StartAsTheDaemon());
    EXPECT_EQ((std::vector<std::string>{"0x00119000 init", "0x00200000 init", "0x00300000 init",
                                        "0x00119000 start", "0x00200000 start", "0x00300000 start"}),
              TakeEntryCalls());
    EXPECT_TRUE(log.Contains("[MODULE] Start module " + lib_dir_ + "libfake_alpha.so successfully"));
    // The mapping file's arguments with the ini line's after them.
    for (const char *key : {"a", "b"}) {
        std::string value;
        EXPECT_TRUE(ModuleMgr::GetInstance()->GetConfigIni(lib_dir_ + "libfake_alpha.so", key, value)) << key;
        EXPECT_EQ(key == std::string("a") ? "1" : "2", value);
    }

    EXPECT_EQ(7, SendSync(FAKE_BETA, 7));
    EXPECT_EQ(-1, SendSync(FAKE_GAMMA, 7));  // mapped, but its feature is off

    ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures({"AM"}));
    EXPECT_EQ((std::vector<std::string>{"0x00400000 init", "0x00400000 start"}), TakeEntryCalls());
    EXPECT_EQ(7, SendSync(FAKE_GAMMA, 7));
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures({}));
    EXPECT_EQ((std::vector<std::string>{"0x00400000 stop", "0x00400000 destroy"}), TakeEntryCalls());

    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    EXPECT_EQ((std::vector<std::string>{"0x00300000 stop", "0x00200000 stop", "0x00119000 stop",
                                        "0x00300000 destroy", "0x00200000 destroy", "0x00119000 destroy"}),
              TakeEntryCalls());
    EXPECT_EQ((std::vector<std::string>{"[STOPPED] MID=0x00119000", "[STOPPED] MID=0x00200000",
                                        "[STOPPED] MID=0x00300000", "[STOPPED] MID=0x00400000"}),
              ReadLines(ModuleMgr::ModuleDumpFile));
}

TEST_F(MappedModulesTest, ModuleMissingFromTheLibraryDirectoryEndsTheStart) {
    Map("<features><platform><feature name='CORE'>" + Module("libfake_alpha.so", "200000") +
        Module("libfake_absent.so", "250000") + "</feature></platform></features>");
    LogCapture log;
    EXPECT_FALSE(StartAsTheDaemon());
    EXPECT_TRUE(log.Contains("[MODULE] Open shared object " + lib_dir_ + "libfake_absent.so failed"));
    ModuleMgr::GetInstance()->ReleaseAllModules();
    EXPECT_EQ((std::vector<std::string>{"0x00200000 init", "0x00200000 destroy"}), TakeEntryCalls());
}
