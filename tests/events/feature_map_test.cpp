// The module manager takes its modules from the feature manager: an enciphered mapping file
// decides which fake modules load and which a change of features starts.
#include "features/features_fixture.h"
#include "fake_module.h"
#include "probe.h"
#include "xeld_feature_mgr.h"
#include "xeld_module_mgr.h"

using xeld_test::WriteContentFile;

class FeatureMapTest : public xeld_test::InstallRootTest {};

TEST_F(FeatureMapTest, MappingFileDecidesWhichModulesRun) {
    // Modules load from the library directory only.
    for (const char *name : {"alpha", "gamma"}) {
        std::string cp = std::string("cp '") + XELD_BUILD_LIB_DIR + "/libfake_" + name + ".so' '" + lib_dir_ + "'";
        ASSERT_EQ(0, system(cp.c_str()));
    }
    WriteContentFile(FeatureMgr::FeatureCfg,
                     "<map><p platform='0'>"
                     " <f name='CORE'><m name='libfake_alpha.so' args='k=v' id='200000'/></f>"
                     " <f name='EXTRA'><m name='libfake_gamma.so' id='0x400000'/></f>"
                     "</p></map>");
    FeatureMgr::GetInstance()->Init(0, false);
    ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());

    ModuleMgr *mgr = ModuleMgr::GetInstance();
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(mgr->InitAllModules());
    ASSERT_TRUE(mgr->StartAllModules());
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_GAMMA));
    std::string value;
    EXPECT_TRUE(mgr->GetConfigIni(lib_dir_ + "libfake_alpha.so", "k", value));
    EXPECT_EQ("v", value);

    EXPECT_TRUE(mgr->ReactToActiveFeatures({"EXTRA"}));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_GAMMA));
    EXPECT_TRUE(mgr->ActiveModulesReady());
    mgr->StopAllModules();
    mgr->ReleaseAllModules();
    EXPECT_EQ(1u, probe_count(FAKE_ALPHA, "destroy"));
    EXPECT_EQ(1u, probe_count(FAKE_GAMMA, "destroy"));
}
