// Fixture of the metadata inventory module tests: the real module manager with the stand-in
// dispatcher and, in scan control's place, a recorder that clones engine contexts; the module
// loaded by the manager or opened by the test itself to call its entries; the inventory engine's
// trace; query, credential and configuration records as their senders build them.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "MetaInvUtil.h"
#include "dispatch/dispatch_fixture.h"
#include "kvinveng.h"
#include "metainv_fixture.h"
#include "sk_engine.h"
#include "xeld_config.h"
#include "xeld_dispatch_metrics.h"
#include "xeld_module.h"

namespace metainv_test {

// A query record on the sender's stack, as the metadata client sends it.
struct QueryRecord {
    explicit QueryRecord(const std::string &path, uint64_t size = 0, uint32_t flags = 0)
        : meta(path, flags) {
        meta.input.file_size = size;
        data = {-1, &meta.input, &meta.output, &meta.context, nullptr};
    }
    MetaQuery meta;
    MetaUtilQueryData_t data;
};

// A VM configuration: scan configurations with the given hash limits (0 for an absent entry)
// and the index bytes (255 none).
struct VmSpec {
    std::vector<uint32_t> limits_mb;
    std::vector<bool> absent;
    uint8_t manual = 255, scheduled = 255;
    std::vector<std::pair<int, uint8_t>> hourly;  // (hour of the week, index)
};

inline xeld_vm_config *NewVmConfig(const VmSpec &spec) {
    xeld_vm_config *config = xeld_event_new_vm_config("vm-1", (int32_t)spec.limits_mb.size());
    for (size_t i = 0; i < spec.limits_mb.size(); i++) {
        if (i < spec.absent.size() && spec.absent[i]) continue;
        config->am_config[i] = xeld_event_new_am_config();
        config->am_config[i]->maxHashFileSizeMB = spec.limits_mb[i];
    }
    config->manual_scan_index = (int8_t)spec.manual;
    config->schedule_scan_index = (int8_t)spec.scheduled;
    for (const auto &hour : spec.hourly) config->realtime_scan_index[hour.first] = (int8_t)hour.second;
    return config;
}

class MetaInvModuleTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        setenv("XELD_KVINV_TRACE", (dir_ / "kvinv.trace").c_str(), 1);
        recorder_set_hook([this](uint32_t, xeld_event *event, void **, uint64_t *) {
            if (event->event_id != XELD_EVENT_SCANENGINE_CLONE_SKC || event->result_size != sizeof(int64_t)) return -1;
            SKHandle handle = 0;
            SKInit(0, "XEL", 0, &handle);
            *static_cast<int64_t *>(event->result) = handle;
            std::lock_guard<std::mutex> lock(clone_mutex_);
            clone_vm_ids_.push_back(event->payload ? static_cast<const char *>(event->payload) : "(none)");
            return 0;
        });
    }
    void TearDown() override {
        kvinv_test_hold_queries(0);
        DispatchTest::TearDown();
        unsetenv("XELD_KVINV_TRACE");
        unsetenv("XELD_KVINV_FAIL");
    }

    // The dispatcher, the recorder in scan control's place and the module, loaded and started.
    bool BootModule(const std::string &args = "") {
        AddDispatcher();
        AddLibrary(RECORDER_SCANCTRL, "dispatch_recorder_47d000");
        AddLibrary(XELD_MODULE_ID_METAINV, "xeld_metainv", args);
        return Boot();
    }

    // The inventory engine's calls so far, one line each ("kvinv_init rc=0").
    std::vector<std::string> EngineCalls() const { return xeld_test::ReadLines(dir_ / "kvinv.trace"); }
    size_t EngineCalls(const std::string &name) const { return xeld_test::Grep(dir_ / "kvinv.trace", name).size(); }

    // An event to the module with a payload of the sender's, which the release must not free.
    static xeld_event *ToModule(uint32_t event_id, void *payload, uint64_t size = 0) {
        return EventTo(XELD_MODULE_ID_METAINV, event_id, payload, size, XELD_MODULE_ID_SCANCTRL);
    }
    static void ReleaseLent(xeld_event *event) {
        event->payload = nullptr;
        event->result = nullptr;
        xeld_event_release(event);
    }
    static void SendToModule(uint32_t event_id, void *payload, uint64_t size) {
        xeld_event *event = ToModule(event_id, payload, size);
        send_xeld_event_sync(event);
        ReleaseLent(event);
    }
    std::vector<std::string> CloneVmIds() {
        std::lock_guard<std::mutex> lock(clone_mutex_);
        return clone_vm_ids_;
    }
    static void Query(QueryRecord &query) { SendToModule(XELD_EVENT_METAINV_QUERY, &query.data, sizeof query.data); }

    // Sends a VM configuration through the dispatcher, which owns and frees it.
    static void PushVm(const VmSpec &spec) {
        xeld_event *event = ToDispatcher(XELD_EVENT_DISPATCHER_VM_CONFIG, NewVmConfig(spec), sizeof(xeld_vm_config));
        event->payload_release = xeld_event_free_vm_config;
        send_xeld_event_sync(event);
        xeld_event_release(event);
    }

    std::mutex clone_mutex_;
    std::vector<std::string> clone_vm_ids_;  // what scan control was asked to clone for
};

// The module opened by the test itself, its entries called directly (their replies are not seen
// through the event transport). The manager runs without it, for the events the module sends.
class MetaInvEntryTest : public MetaInvModuleTest {
protected:
    void SetUp() override {
        MetaInvModuleTest::SetUp();
        ASSERT_TRUE(Boot());
        Open();
    }
    void TearDown() override {
        Close();
        MetaInvModuleTest::TearDown();
    }
    void Open() {
        library_ = dlopen(LibraryPath("xeld_metainv").c_str(), RTLD_NOW);
        ASSERT_NE(nullptr, library_) << dlerror();
        auto get = (get_xeld_operations_func)dlsym(library_, "get_xeld_operations");
        ASSERT_NE(nullptr, get);
        ops_ = get();
    }
    void Close() {
        if (library_) dlclose(library_);
        library_ = nullptr;
    }
    template <typename T>
    T *Symbol(const char *name) const {
        return static_cast<T *>(dlsym(library_, name));
    }

    // receive_event's reply; its out-parameters must come back as they went in.
    int Receive(void *context, uint32_t event_id, void *payload = nullptr, void *result = nullptr) {
        xeld_event *event = ToModule(event_id, payload);
        event->result = result;
        int marker = 0;
        void *out = &marker;
        uint64_t out_size = 99;
        int reply = ops_->receive_event(context, event, &out, &out_size);
        EXPECT_EQ((void *)&marker, out) << std::hex << event_id;
        EXPECT_EQ(99u, out_size) << std::hex << event_id;
        ReleaseLent(event);
        return reply;
    }

    void *library_ = nullptr;
    const xeld_operations *ops_ = nullptr;
};

}  // namespace metainv_test
