// Fixture of the scan request tests through the loaded module: a configured VM, files, requests as
// the senders build them (file plug-in, optional type-1 dispatch result), what the sender saw, and
// the scan-result events that reached the agent bridge's place.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "recorder.h"
#include "sk_file_plugin.h"
#include "xeld_dispatch.h"
#include "xeld_scan.h"

namespace module_test {

// What the bridge's place received of one scan-result event.
struct Reported {
    uint32_t source;
    uint32_t flags;
    std::string path;
    int32_t status;
    uint16_t profile;
};

// What the sender saw.
struct Reply {
    int status = -1;
    bool has_dispatch = false;
    int32_t action = 0;
    xeld_dispatch_scan_data data = {};
    bool attached = false;  // a scan result came back as the event's result
    int32_t attached_status = 0;
    int32_t attached_send = 0;
    struct Finding {
        std::string name;
        uint32_t kind, major;
    };
    std::vector<Finding> findings;  // the attached result's virus information, in list order
};

class ScanRequestTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        recorder_set_hook([this](uint32_t module, xeld_event *e, void **, uint64_t *) {
            if (module != XELD_MODULE_ID_CMD_HANDLER || e->event_id != XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT) return 0;
            const xeld_scan_result *r = static_cast<const xeld_scan_result *>(e->payload);
            std::lock_guard<std::mutex> lock(mutex_);
            reported_.push_back(
                {e->src, e->flags, r && r->path ? r->path : "", r ? r->status : -1, r ? r->profile : uint16_t(0)});
            changed_.notify_all();
            return 0;
        });
    }

    // The module with an object and one configuration for kVm; max_mb the global size limit.
    void Configure(int32_t scan_mode = 3, int32_t config_id = 7, int32_t max_mb = 0) {
        Load();
        xeld_global_config *g = Global();
        g->max_file_scan_size_mb = max_mb;
        ASSERT_EQ(0, SendGlobal(g));
        xeld_vm_config *vm = Vm(kVm, 1, config_id);
        vm->am_config[0]->scan_mode = scan_mode;
        ASSERT_EQ(0, SendVm(vm));
    }

    std::string File(const std::string &name, const std::string &content) {
        const std::string path = dir_.path() + "/" + name;
        xeld_test::WriteFile(path, content);
        return path;
    }
    static std::string Infected() { return "head ZZ-EICAR-ZZ tail"; }

    static xeld_scan_request *Request(const std::string &path, uint16_t profile = XELD_SCAN_PROFILE_MANUAL) {
        xeld_scan_request *q = xeld_event_new_scan_request();
        memcpy(q->uuid, kVm, sizeof kVm);
        q->profile = profile;
        q->path = strdup(path.c_str());
        q->scan_id = 0x100000abcull;
        q->ioplugin = sk_file_plugin_open(path.c_str(), nullptr);
        return q;
    }

    // Sends a request as a synchronous sender does, with a type-1 dispatch result when asked.
    static Reply Scan(uint32_t event_id, xeld_scan_request *q, bool with_dispatch = true) {
        xeld_event *e = EventTo(XELD_MODULE_ID_SCANCTRL, event_id, q, q ? sizeof *q : 0, XELD_MODULE_ID_RTSCAN);
        e->payload_release = xeld_event_free_scan_request;
        EventDispatchResult *dispatch = with_dispatch ? EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_SCAN) : nullptr;
        if (dispatch) {
            e->result = dispatch;
            e->result_size = sizeof *dispatch;
            e->result_release = EventDispatchResultFree;
        }
        void *out = nullptr;
        uint64_t out_size = 0;
        Reply reply;
        reply.status = ModuleMgr::GetInstance()->HandleEvent(e, &out, &out_size);
        free(out);
        if (dispatch != nullptr && e->result == dispatch) {
            reply.has_dispatch = true;
            reply.action = dispatch->status;
            reply.data = *static_cast<xeld_dispatch_scan_data *>(dispatch->data);
        } else if (e->result != nullptr && e->result_release == xeld_event_free_scan_result) {
            const xeld_scan_result *r = static_cast<const xeld_scan_result *>(e->result);
            reply.attached = true;
            reply.attached_status = r->status;
            reply.attached_send = r->send_result;
            for (const xeld_scan_virus_info *v = r->virus_info_head; v != nullptr; v = v->next)
                reply.findings.push_back({v->name, v->virus_type, v->major_type});
        }
        xeld_event_release(e);
        return reply;
    }

    // Waits for n scan-result events at the bridge's place; a later detection is the barrier that
    // shows an earlier request sent nothing (the results travel through one in-order pool).
    std::vector<Reported> WaitReported(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reported_.size() >= n; });
        return reported_;
    }
    void Barrier(size_t expected_before) {
        const std::string path = File("barrier.com", Infected());
        EXPECT_EQ(2, Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(path)).data.scan_status);
        const std::vector<Reported> got = WaitReported(expected_before + 1);
        ASSERT_EQ(expected_before + 1, got.size());
        EXPECT_EQ(path, got.back().path);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Reported> reported_;
};

}  // namespace module_test
