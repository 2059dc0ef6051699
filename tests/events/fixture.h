// Fixture of the event and module tests: a fixed module source in place of the feature manager,
// fake modules from the build's library directory, a private working directory (for modules.dmp),
// and the log lines captured (every severity). Every test case runs in its own process.
#pragma once

#include <gtest/gtest.h>

#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fake_module.h"
#include "probe.h"
#include "xeld_atomic.h"
#include "xeld_event.h"
#include "xeld_event_ctx.h"
#include "xeld_log_capture.h"
#include "xeld_module_mgr.h"
#include "xeld_test_util.h"
#include "xeld_time.h"

// The feature map of a test: module rows and the ids of each feature.
class FixedSource : public ModuleSource {
public:
    std::vector<XELDModuleInfo_t> rows;
    std::map<std::string, std::vector<uint32_t>> features;

    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) override {
        modules.insert(modules.end(), rows.begin(), rows.end());
        return true;
    }
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &names, std::vector<uint32_t> &ids) override {
        names.push_back("CORE");
        names.push_back("TEST");
        for (const std::string &name : names) {
            auto it = features.find(name);
            if (it == features.end()) continue;
            for (uint32_t id : it->second)
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        return true;
    }
};

inline std::string FakePath(const char *name) {
    return std::string(XELD_BUILD_LIB_DIR) + "/libfake_" + name + ".so";
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        ModuleMgr::GetInstance()->SetModuleSource(&source_);
        probe_clear();
    }

    void TearDown() override {
        WaitIdle();
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        WaitIdle();
    }

    void AddModule(uint32_t id, const char *name, const char *args = "",
                   const char *feature = "CORE") {
        source_.rows.push_back({id, FakePath(name), args});
        source_.features[feature].push_back(id);
    }

    // Init, InitAllModules and StartAllModules as the daemon runs them.
    bool Boot() {
        ModuleMgr *mgr = ModuleMgr::GetInstance();
        return mgr->Init() && mgr->InitAllModules() && mgr->StartAllModules();
    }

    // Waits until no event is pending (events still travelling would outlive the test).
    static void WaitIdle() {
        xeld_ctx *ctx = get_xeld_ctx();
        EXPECT_TRUE(xeld_test::WaitUntil([&] { return __atomic_load_n(&ctx->pending, __ATOMIC_ACQUIRE) == 0; }))
            << "events still pending";
    }

    static xeld_event *NewEvent(uint32_t module, uint32_t event, uint32_t payload = 0) {
        xeld_event *e = xeld_event_alloc(sizeof(uint32_t));
        e->src = XELD_MODULE_ID_MAIN;
        e->dst = module;
        e->event_id = module + event;
        *(uint32_t *)e->payload = payload;
        return e;
    }

    // Sends synchronously and answers the 32-bit status of the reply, -1 when there is none.
    static long SendSync(uint32_t module, uint32_t event, uint32_t payload = 0) {
        return SendAndRelease(NewEvent(module, event, payload));
    }

    static long SendAndRelease(xeld_event *e) {
        EXPECT_EQ(0, send_xeld_event_sync(e));
        long status = e->result ? (long)*(uint32_t *)e->result : -1;
        xeld_event_release(e);
        return status;
    }

    static void SendAsync(uint32_t module, uint32_t event, uint32_t payload = 0, uint32_t flags = 0) {
        xeld_event *e = NewEvent(module, event, payload);
        e->flags = flags;
        EXPECT_EQ(0, send_xeld_event_async(e));
        xeld_event_release(e);
    }

    // A text payload (gate names) the event owns.
    static xeld_event *NewTextEvent(uint32_t module, uint32_t event, const char *text) {
        xeld_event *e = xeld_event_alloc(strlen(text) + 1);
        e->src = XELD_MODULE_ID_MAIN;
        e->dst = module;
        e->event_id = module + event;
        memcpy(e->payload, text, strlen(text) + 1);
        return e;
    }

    xeld_test::TempDir dir_;
    LogCapture log_;
    FixedSource source_;
};
