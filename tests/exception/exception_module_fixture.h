// Fixture of the process exclusion module tests: the real module manager with the stand-in
// dispatcher, the module from the build and two recorders: A keeps the exclusion-path reports,
// B plays the agent bridge's replay of the stored configuration on a module-loaded notice. The
// ini files live under a private install root (XELD_ROOT); configuration goes through the
// dispatcher as the agent bridge sends it.
#pragma once

#include <glib.h>
#include <stdlib.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "exception_records.h"
#include "xeld_exception.h"
#include "xeld_prefix.h"
#include "xeld_wildcard.h"

namespace xeld_test {

const uint32_t kExceptionId = XELD_MODULE_ID_EXCEPTION;

// The reply byte of a match request, -1 without reply.
inline int Match(const char *path, uint32_t flags = XELD_EXCEPTION_MATCH_EVALUATE) {
    xeld_exception_match_request request = {flags, path};
    xeld_event *event = xeld_event_alloc(0);
    event->src = XELD_MODULE_ID_SCANCTRL;
    event->dst = kExceptionId;
    event->event_id = XELD_EVENT_EXCEPTION_WILDCARD_MATCH;
    event->payload = &request;  // on the stack, as scan control sends it
    event->payload_size = sizeof request;
    send_xeld_event_sync(event);
    event->payload = nullptr;
    const int reply = event->result && event->result_size == 1 ? *(const uint8_t *)event->result : -1;
    xeld_event_release(event);
    return reply;
}

class ExceptionModuleTest : public DispatchTest {
protected:
    void SetUp() override {
        setenv("XELD_ROOT", root_.path().c_str(), 1);
        work_dir_ = XELDPrefix::GetInstance()->GetWorkDir();
        ASSERT_EQ(0, g_mkdir_with_parents(work_dir_.c_str(), 0755));
        DispatchTest::SetUp();
        match_wildcard_test_set_delay_ms(0);
        match_wildcard_test_set_hook(nullptr, nullptr);
        match_wildcard_test_reset();
        recorder_set_hook([this](uint32_t module, xeld_event *event, void **, uint64_t *) {
            if (module == RECORDER_A && event->event_id == XELD_EVENT_DISPATCHER_SET_EXCLUSION_PATH) Keep(event);
            if (module == RECORDER_B && event->event_id == XELD_EVENT_DISPATCHER_MODULE_LOADED) Replay();
            return 0;
        });
    }
    void TearDown() override {
        DispatchTest::TearDown();
        for (xeld_event *event : held_) xeld_event_release(event);
    }

    void WriteWildcardIni(const std::string &text) {
        WriteFile(XELDPrefix::GetInstance()->GetProcExceptWildcardIni(), text);
    }

    // The dispatcher, the recorders and the module (in the feature given, CORE by default).
    void BootModule(const std::string &args = "", const char *feature = "CORE") {
        AddDispatcher();
        AddRecorder(RECORDER_A, "11901a");
        AddRecorder(RECORDER_B, "11900c");
        AddLibrary(kExceptionId, "xeld_exception", args, feature);
        ASSERT_TRUE(Boot());
    }

    // Configuration as the agent bridge sends it; both records are kept for the replay.
    void PushGlobal(uint16_t mask, int32_t wildcard) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            global_ = {true, mask, wildcard};
        }
        SendGlobal(mask, wildcard);
    }
    void PushVm(const VmSpec &spec) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            vm_ = spec;
            has_vm_ = true;
        }
        SendVm(spec);
    }
    static void SendGlobal(uint16_t mask, int32_t wildcard) {
        xeld_event *event = ToDispatcher(XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, NewGlobal(mask, wildcard),
                                         sizeof(xeld_global_config));
        event->payload_release = xeld_event_free_global_config;
        send_xeld_event_sync(event);
        xeld_event_release(event);
    }
    static void SendVm(const VmSpec &spec) {
        xeld_event *event = ToDispatcher(XELD_EVENT_DISPATCHER_VM_CONFIG, NewVm(spec), sizeof(xeld_vm_config));
        event->payload_release = xeld_event_free_vm_config;
        send_xeld_event_sync(event);
        xeld_event_release(event);
    }

    // Paths of the reports received so far, in order; waits for the asynchronous ones first.
    std::vector<std::string> Reports() {
        WaitIdle();
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    xeld_test::TempDir root_;
    std::string work_dir_;
    std::vector<xeld_event *> held_;  // report events the recorder keeps; released at the end

private:
    void Keep(xeld_event *event) {
        const xeld_exclusion_path_report *report = static_cast<const xeld_exclusion_path_report *>(event->payload);
        std::lock_guard<std::mutex> lock(mutex_);
        if (event->payload_release != bm_exclusion_delete || report->type != XELD_EXCLUSION_TYPE_PROCESS ||
            report->paths.size() != 1) {
            reports_.push_back("malformed report");
            return;
        }
        reports_.push_back(*report->paths.begin());
        xeld_event_retain(event);
        held_.push_back(event);
    }
    void Replay() {
        Stored global;
        VmSpec vm;
        bool has_vm;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            global = global_;
            vm = vm_;
            has_vm = has_vm_;
        }
        if (global.set) SendGlobal(global.mask, global.wildcard);
        if (has_vm) SendVm(vm);
    }

    struct Stored {
        bool set = false;
        uint16_t mask = 0;
        int32_t wildcard = 0;
    };
    std::mutex mutex_;
    std::vector<std::string> reports_;
    Stored global_;
    VmSpec vm_;
    bool has_vm_ = false;
};

}  // namespace xeld_test
