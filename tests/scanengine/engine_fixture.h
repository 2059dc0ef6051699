// Fixture of the engine tests: a root context over the test's pattern folder, an instance sharing
// its patterns with callbacks that write what they are told into a Script, which also scripts
// their answers; the script is the scan's user data.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sk_engine.h"
#include "sk_file_plugin.h"
#include "xeld_scan_fixtures.h"
#include "xeld_test_util.h"

namespace engine_test {

struct Answer {
    int32_t action = SK_ACTION_NONE;  // told back at time 1 (NONE leaves the engine's)
    int result2 = 0;                   // returned at time 2
    int32_t action2 = SK_ACTION_NONE;  // told back at time 2 with result 1
    int result1 = 0;                   // returned at time 1
};

struct Script {
    std::vector<std::string> events;
    std::map<std::string, Answer> answers;  // by the object's own name
    std::vector<SKVirusInfo> infos;          // copies of the virus information at time 1
    std::vector<std::vector<SKDetectSource>> sources;
    std::vector<std::string> info_names;
};

inline std::string chain(const SKPFCB *p) {
    std::string text;
    for (int i = 0; i <= p->pf_Layer; i++)
        text += (i ? "|" : "") + std::string(p->pf_ChainName[i]) + ":" + std::to_string(p->pf_DataType[i]);
    return text;
}

inline int process_file(SKHandle, SKPFCB *p, int32_t time, int32_t *action) {
    Script *s = static_cast<Script *>(p->pf_UserData);
    std::string name = p->pf_FileName;
    const Answer &a = s->answers[name];
    std::string event = "t" + std::to_string(time) + " L" + std::to_string(p->pf_Layer) + " " + chain(p) +
                        " status=" + std::to_string(p->pf_Status) + " action=" + std::to_string(*action);
    if (time == SK_TIME_SCAN && p->pf_VirusInfo != NULL) {
        event += std::string(" virus=") + p->pf_VirusInfo->vi_Name;
        s->infos.push_back(*p->pf_VirusInfo);
        s->sources.emplace_back(p->pf_VirusInfo->vi_Sources, p->pf_VirusInfo->vi_Sources + p->pf_VirusInfo->vi_SourceCount);
        for (auto &ds : s->sources.back())
            s->info_names.push_back(ds.ds_LongName ? ds.ds_LongName : "-");
    }
    s->events.push_back(event);
    if (time == SK_TIME_SCAN) {
        if (a.action != SK_ACTION_NONE)
            *action = a.action;
        return a.result1;
    }
    if (time == SK_TIME_ACTION) {
        if (a.result2 == 1)
            *action = a.action2;
        return a.result2;
    }
    return 0;
}

inline int pre_extract(SKHandle, const char *, const char *archive, void *user) {
    static_cast<Script *>(user)->events.push_back(std::string("pre ") + archive);
    return 0;
}

inline int post_extract(SKHandle context, SKResource *r, void *user) {
    // The handle holds the member's type; SKDataTypeFD keeps it.
    SKResourceHandle copy = *r->r_Handle;
    EXPECT_EQ(0, SKDataTypeFD(context, r->r_Handle));
    EXPECT_EQ(copy.rh_DataType, r->r_Handle->rh_DataType);
    static_cast<Script *>(user)->events.push_back(std::string("post ") + r->r_Name + " dt=" +
                                                  std::to_string(r->r_Handle->rh_DataType) + "," +
                                                  std::to_string(r->r_Handle->rh_DataSubType));
    return 0;
}

inline int ole_embed(SKHandle, SKOleInfo *ole, void *user) {
    static_cast<Script *>(user)->events.push_back(std::string("ole ") + ole->ol_Name + " L" +
                                                  std::to_string(ole->ol_Layer));
    return 0;
}

inline void register_callbacks(SKHandle context) {
    ASSERT_EQ(0, SKSetProcessFileCallBackFunc(context, process_file));
    ASSERT_EQ(0, SKSetPreExtractArchFunc(context, pre_extract));
    ASSERT_EQ(0, SKSetPostExtractArchFunc(context, post_extract));
    ASSERT_EQ(0, SKSetOleEmbedCallBackFunc(context, ole_embed));
}

// The pattern lines most tests scan with.
inline std::string standard_patterns() {
    return xeld_test::EicarPatterns() +
           "major 1 Trojan\n"
           "sig CLEANME 5a5a434c45414e4d455a5a Trojan 3 2 0 clean long=Trojan.CleanMe\n"
           "sig STUBBORN 5a5a535455424232 Trojan 3 4 2\n";
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XELD_SK_TRACE", (dir / "trace").c_str(), 1);
        xeld_test::WritePatternFile(dir.path(), "zuk$bel.", 175, standard_patterns() + extra_patterns());
        ASSERT_EQ(0, SKInit(0, "XEL", 0, &root));
        ASSERT_EQ(0, SKSetPatternPath(root, dir.path().c_str()));
        ASSERT_EQ(0, SKReadVirusPattern(root, 0, "zuk$bel.", &cookie));
        ASSERT_EQ(0, SKInit(0, "XEL", 0, &instance));
        ASSERT_EQ(0, SKReadVirusPattern(instance, root, NULL, NULL));
        register_callbacks(instance);
    }
    void TearDown() override {
        SKQuit(instance);
        SKQuit(root);
        unsetenv("XELD_SK_TRACE");
    }
    virtual std::string extra_patterns() { return ""; }

    // Scans path through a file plug-in on a private context of the instance, as a scan does.
    int Scan(const std::string &path, Script &script, const sk_file_plugin_options *options = NULL) {
        SKHandle scan = 0;
        EXPECT_EQ(0, SKInit(0, "XEL", instance, &scan));
        EXPECT_EQ(0, SKReadVirusPattern(scan, instance, NULL, NULL));
        SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), options);
        EXPECT_NE(nullptr, plugin);
        SKResourceHandle *handle = NULL;
        EXPECT_EQ(0, SKOpenResource(plugin, SK_RESOURCE_PLUGIN, 1, 0, 0, &handle));
        SKResource resource = {path.c_str(), path.c_str(), handle, SK_RESOURCE_PLUGIN};
        int rc = SKScanResource(scan, &resource, &script);
        EXPECT_EQ(0, SKCloseResource(handle));
        plugin->cf_Release(plugin);
        EXPECT_EQ(0, SKQuit(scan));
        return rc;
    }

    xeld_test::TempDir dir;
    SKHandle root = 0, instance = 0;
    int64_t cookie = 0;
};

}  // namespace engine_test
