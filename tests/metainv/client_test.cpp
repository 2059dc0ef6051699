// The metadata client with the metadata inventory module loaded: its queries answered by the
// module's engine, and computed by the client itself where the module does not answer.
#include <gtest/gtest.h>

#include <string>

#include "module_fixture.h"
#include "sk_file_plugin.h"
#include "xeld_scan.h"

namespace {

using metainv_test::MetaInvModuleTest;

const char kAbcSha1[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

class MetaInvClientTest : public MetaInvModuleTest {
protected:
    void SetUp() override {
        MetaInvModuleTest::SetUp();
        path_ = dir_ / "abc";
        xeld_test::WriteFile(path_, "abc");
        plugin_ = sk_file_plugin_open(path_.c_str(), nullptr);
        ASSERT_NE(nullptr, plugin_);
        strcpy(result_.uuid, "vm-7");
    }
    void TearDown() override {
        plugin_->cf_Release(plugin_);
        unsetenv("XELD_METAINV_LOCAL");
        MetaInvModuleTest::TearDown();
    }

    // One query of the client over the file "abc", as scan control asks it.
    void Ask(MetaInvUtil &util, MetaInvQueryOption option) {
        MetaInvPrivateUserData data = {plugin_, &result_, path_.c_str(), 3, 0, {0, 0}};
        util.SetPrivateUserData(&data);
        util.SetQueryOption(&option);
        EXPECT_EQ(0, util.QueryMeta());
    }
    // The SHA-1 text of a hash query.
    std::string HashQuery() {
        MetaInvUtil util;
        Ask(util, {METAINV_QUERY_HASH, METAINV_HASH_SHA1});
        char sha1[41] = {};
        EXPECT_EQ(0, util.GetFileSHA1String(sha1, sizeof sha1));
        return sha1;
    }
    size_t EngineQueries() const { return EngineCalls("kvinv_query path=\"" + path_ + "\" rc=0"); }

    std::string path_;
    SKIOPlugIn *plugin_ = nullptr;
    xeld_scan_result result_ = {};
};

TEST_F(MetaInvClientTest, TheModuleAnswers) {
    ASSERT_TRUE(BootModule());
    EXPECT_EQ(kAbcSha1, HashQuery());
    EXPECT_EQ(1u, EngineQueries());

    MetaInvUtil util;
    Ask(util, {METAINV_QUERY_FILE_TYPE, METAINV_FILE_TYPE_TOP_LEVEL});
    int32_t type = 0, subtype = -9;
    EXPECT_EQ(0, util.GetFileType(&type, &subtype));
    EXPECT_EQ(29, type);
    EXPECT_EQ(0, subtype);
    EXPECT_EQ(2u, EngineQueries());
    EXPECT_EQ(std::vector<std::string>{"vm-7"}, CloneVmIds()) << "the context for the scan result's VM";
}

// Where the module does not answer, the client computes the same digest itself.
TEST_F(MetaInvClientTest, ComputedHereWithoutAnAnswer) {
    AddDispatcher();
    ASSERT_TRUE(Boot());
    EXPECT_EQ(kAbcSha1, HashQuery()) << "no metadata inventory loaded";
    EXPECT_EQ(0u, EngineQueries());
}

TEST_F(MetaInvClientTest, ComputedHereForAFileOverTheLimitOrWhenTold) {
    ASSERT_TRUE(BootModule());
    PushVm({{0}, {}, 0, 255, {}});  // a limit of 0 bytes: every file is skipped
    EXPECT_EQ(kAbcSha1, HashQuery());
    EXPECT_EQ(0u, EngineQueries());
    EXPECT_TRUE(Logged(LOG_DEBUG, "[METAINV] skip file " + path_ + "(size=3, limit=0)"));

    PushVm({{1}, {}, 0, 255, {}});
    setenv("XELD_METAINV_LOCAL", "1", 1);
    EXPECT_EQ(kAbcSha1, HashQuery());
    EXPECT_EQ(0u, EngineQueries());
    unsetenv("XELD_METAINV_LOCAL");
    EXPECT_EQ(kAbcSha1, HashQuery());
    EXPECT_EQ(1u, EngineQueries());
}

}  // namespace
