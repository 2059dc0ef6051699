// Fixture of the scan pass tests: a temporary installation whose working folder "<tmp>/am" holds the
// test's pattern file and "./skarv/tmp", with "<tmp>/guests/<local VM>/quarantined" beside it and
// the files to scan under "<tmp>/files"; a root engine context over the pattern file and an engine
// instance sharing it with the module's four callbacks, as the engine manager builds them; results
// with a request's starting values and actions chosen by the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "scanctrl_am_engine.h"
#include "scanctrl_hash.h"
#include "scanctrl_scan.h"
#include "sk_engine.h"
#include "sk_file_plugin.h"
#include "xeld_scan.h"
#include "xeld_scan_fixtures.h"
#include "xeld_test_util.h"

namespace scanpass_test {

// Markers whose bytes the signatures below look for.
inline std::string Marker(const std::string &name) { return "ZZ-" + name + "-ZZ"; }
inline std::string Sig(const std::string &name, const std::string &major, int a1, int a2, int level,
                       const std::string &options = "") {
    return "sig " + name + " " + xeld_test::HexOf(Marker(name)) + " " + major + " " + std::to_string(a1) + " " +
           std::to_string(a2) + " " + std::to_string(level) + (options.empty() ? "" : " " + options) + "\n";
}

// The pattern lines every scan pass test has: the test text, a cleanable and an uncleanable
// detection, a "PACP_" one, an office macro, scan errors, list sources and detection levels.
inline std::string StandardPatterns() {
    return xeld_test::EicarPatterns() +
           "major 1 Trojan\n"
           "major 6 Generic\n"
           "major 7 Other\n"
           "major 40 Mystery\n" +
           Sig("CLEANME", "Trojan", 3, 2, 0, "clean long=Trojan.CleanMe") +
           Sig("STUBBORN", "Trojan", 3, 4, 0) +
           Sig("PACP_CORRUPTPE.STD", "Other", 25, 25, 0) +
           Sig("PACP_OTHER", "Other", 25, 25, 0) +
           Sig("GenericMac_XM", "Generic", 25, 25, 0) +
           Sig("GENERICMAC_W97M", "Generic", 25, 25, 0) +
           Sig("GENERIC_ONE", "Generic", 41, 42, 0) +
           Sig("MYSTERY", "Mystery", 61, 62, 0) +
           Sig("SKX_FUTURE", "Trojan", 81, 82, 0) +
           Sig("UDFHIT", "Trojan", 4, 0, 0, "udf=User.Rule:2") +
           Sig("VKFPASS", "Trojan", 25, 25, 0, "vkf=Maker.Rule:4") +
           Sig("VKFONLY_SHORT", "Trojan", 3, 3, 0, "vkf=Maker.Short:4 short") +
           Sig("LEVEL1", "Trojan", 91, 92, 1) + Sig("LEVEL3", "Trojan", 91, 92, 3) +
           Sig("LEVEL7", "Trojan", 91, 92, 7) + Sig("LEVELNEG", "Trojan", 91, 92, -1) +
           Sig("SLOW", "Trojan", 25, 25, 0, "delay=60") +
           Sig("BADREAD", "Trojan", 0, 0, 0, "status=-8") +
           Sig("UNREADABLE", "Trojan", 0, 0, 0, "status=-91") +
           Sig("NEEDSPASSWORD", "Trojan", 0, 0, 0, "status=-66") +
           Sig("SCANERROR", "Trojan", 0, 0, 0, "error=-66") +
           Sig("ZIPCRC", "Trojan", 0, 0, 0, "error=-70");
}

class ScanPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        std::filesystem::create_directories(root_ + "/am/skarv/tmp");
        std::filesystem::create_directories(root_ + "/guests/" XELD_LOCAL_VM_ID "/quarantined");
        std::filesystem::create_directories(root_ + "/files");
        ASSERT_EQ(0, chdir((root_ + "/am").c_str()));
        xeld_test::WritePatternFile(".", "zuk$bel.", 175, StandardPatterns() + ExtraPatterns());
        ASSERT_EQ(0, SKInit(0, "XEL", 0, &root_context_));
        ASSERT_EQ(0, SKSetPatternPath(root_context_, "."));
        ASSERT_EQ(0, SKReadVirusPattern(root_context_, 0, "zuk$bel.", &cookie_));
        ASSERT_EQ(0, SKInit(0, "XEL", 0, &engine_.context));
        ASSERT_EQ(0, SKReadVirusPattern(engine_.context, root_context_, nullptr, nullptr));
        ASSERT_EQ(0, sctrl_register_scan_callbacks(engine_.context));
    }
    void TearDown() override {
        for (xeld_scan_result *r : results_) xeld_event_free_scan_result(r);
        SKQuit(engine_.context);
        SKQuit(root_context_);
        unsetenv("XELD_SK_FAIL");
    }
    virtual std::string ExtraPatterns() { return ""; }

    std::string MakeFile(const std::string &name, const std::string &content) const {
        std::string path = root_ + "/files/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        xeld_test::WriteFile(path, content);
        return path;
    }

    // A result of the file at path as the request handling starts it, with the hash settings of a
    // default configuration, every action pass (second none) and no list override. The fixture
    // frees it.
    xeld_scan_result *NewResult(const std::string &path, uint32_t option = 0) {
        xeld_scan_result *r = xeld_event_new_scan_result();
        snprintf(r->uuid, sizeof r->uuid, "%s", XELD_LOCAL_VM_ID);
        r->path = strdup(path.c_str());
        r->scan_id = 0x5ca11ed;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) r->size = (uint64_t)st.st_size;
        sctrl_scan_result_start_values(r, option);
        xeld_am_config *config = xeld_event_new_am_config();  // hash settings of a default configuration
        SctrlHashSetConfig(config, &r->hash_config);
        xeld_event_free_am_config(config);
        r->action_1st = r->action_2nd = r->action_other = XELD_ACTION_PASS;
        memset(r->first_action_by_type, XELD_ACTION_PASS, sizeof r->first_action_by_type);
        memset(r->second_action_by_type, XELD_ACTION_NONE, sizeof r->second_action_by_type);
        memset(r->orve_actions, XELD_ACTION_PASS, sizeof r->orve_actions);
        r->orve_actions[8] = r->orve_actions[9] = XELD_ACTION_NONE;
        std::lock_guard<std::mutex> lock(results_mutex_);
        results_.push_back(r);
        return r;
    }
    // Sets the first and second action of the malware type at index.
    static void ByType(xeld_scan_result *r, int index, uint8_t first, uint8_t second) {
        r->first_action_by_type[index] = first;
        r->second_action_by_type[index] = second;
    }

    // Scans path through a file plug-in over it (with options), as a scan request does.
    int Scan(const std::string &path, xeld_scan_result *r, const sk_file_plugin_options *options = nullptr) {
        SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), options);
        EXPECT_NE(nullptr, plugin) << path;
        if (plugin == nullptr) return -1;
        int rc = am_engine_scanfile_local(plugin, &engine_, path.c_str(), r);
        xeld_event_free_ioplugin(plugin);
        return rc;
    }
    int ScanWithoutPlugin(const std::string &path, xeld_scan_result *r) {
        return am_engine_scanfile_local(nullptr, &engine_, path.c_str(), r);
    }

    static std::vector<const xeld_scan_virus_info *> Detections(const xeld_scan_result *r) {
        std::vector<const xeld_scan_virus_info *> nodes;
        for (const xeld_scan_virus_info *v = r->virus_info_head; v; v = v->next) nodes.push_back(v);
        return nodes;
    }
    static std::vector<const xeld_scan_object_info *> Objects(const xeld_scan_result *r) {
        std::vector<const xeld_scan_object_info *> nodes;
        for (const xeld_scan_object_info *o = r->object_info_head; o; o = o->next) nodes.push_back(o);
        return nodes;
    }
    // Names of the files in the working folder's "./skarv/tmp".
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "/am/skarv/tmp"))
            names.push_back(entry.path().string());
        return names;
    }
    std::vector<std::string> QuarantineEntries() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "/guests/" XELD_LOCAL_VM_ID "/quarantined"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    xeld_test::TempDir dir_;
    std::string root_;
    SKHandle root_context_ = 0;
    int64_t cookie_ = 0;
    scanctrl_am_engine engine_ = {SCANCTRL_AM_ENGINE_TYPE, nullptr, 0, 0, nullptr};
    std::mutex results_mutex_;  // results may be made on several threads
    std::vector<xeld_scan_result *> results_;
};

}  // namespace scanpass_test
