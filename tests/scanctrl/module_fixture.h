// Fixture of the scan control module tests: the real libxeld_scanctrl.so loaded by the real module
// manager beside the stand-in dispatcher, recorders in the real-time scan module's (0x319000) and
// the agent bridge's (0x132000) places, the stand-in engine's pattern files in the working folder
// and, when a test asks, the pElk stand-in in the library directory of a private install root. The
// module's own values are reached through its exported symbols, never through a second copy.
#pragma once

#include <dlfcn.h>
#include <glib.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "dispatch_fixture.h"
#include "module_configs.h"
#include "scanctrl_objects.h"
#include "xeld_config.h"
#include "xeld_module.h"
#include "xeld_prefix.h"
#include "xeld_scan_fixtures.h"
#include "xeld_test_util.h"

// The install root is read once per process, before the module's library directory is known.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace module_test {

// The VM the module tests configure and send requests for.
constexpr char kVm[48] = "0000-0000-0000";

// Holds events of the "any other id" row inside the module, with their object pinned, until
// released; the module passes it through its test hook, a plain function.
inline xeld_test::HoldGate &Pin() {
    static xeld_test::HoldGate gate;
    return gate;
}
inline void PassPin(const xeld_event *) { Pin().Pass(); }

// What the manager looked like, read under the module's lock.
struct Objects {
    uint16_t working = 0;
    uint16_t index = 0;
    int count = 0;             // objects in the table
    uint32_t in_use_threads = 0;
};

// An event id of the "any other id" row.
constexpr uint32_t kOtherEvent = XELD_MODULE_ID_SCANCTRL + 0xff;

class ModuleTest : public DispatchTest {
protected:
    void SetUp() override {
        ASSERT_EQ(0, setenv("XELD_ROOT", root_.path().c_str(), 1));  // before the prefix is built
        DispatchTest::SetUp();
        lib_dir_ = XELDPrefix::GetInstance()->GetLibDir();
        ASSERT_EQ(0, lib_dir_.find(root_.path())) << lib_dir_;
        ASSERT_EQ(0, g_mkdir_with_parents(lib_dir_.c_str(), 0755));
        xeld_test::WritePatternFile(".", "zuk$bel.", 175, Signature());
        xeld_test::WritePatternFile(".", "pelk$oth.", 176, Signature());
        setenv("XELD_SK_TRACE", (dir_.path() + "/trace").c_str(), 1);
    }
    void TearDown() override {
        Pin().Release();
        DispatchTest::TearDown();
        unsetenv("XELD_SK_TRACE");
    }

    static std::string Signature() { return SignatureLines("ZZ-EICAR-ZZ"); }

    // The pElk stand-in where the module looks for it.
    void InstallPelk() {
        const std::string link = lib_dir_ + "/libxeld_pelk.so";
        ASSERT_EQ(0, symlink(XELD_BUILD_LIB_DIR "/libxeld_pelk.so", link.c_str()));
    }

    // The module with its neighbours, initialised and, unless told, started.
    void Load(const std::string &args = "", bool start = true) {
        AddDispatcher();
        if (rtscan_recorder_) AddRecorderAt(XELD_MODULE_ID_RTSCAN);
        AddRecorderAt(XELD_MODULE_ID_CMD_HANDLER, "11900c");
        AddLibrary(XELD_MODULE_ID_SCANCTRL, "xeld_scanctrl", args);
        ModuleMgr *mgr = ModuleMgr::GetInstance();
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(mgr->InitAllModules());
        *Symbol<void (*)(const xeld_event *)>("sctrl_pinned_event_hook") = PassPin;
        if (start) {
            ASSERT_TRUE(mgr->StartAllModules());
        }
    }

    // An exported symbol of the loaded module. The extra reference is dropped at once, so that an
    // unload still unmaps the library.
    template <typename T>
    T *Symbol(const char *name) {
        void *library = dlopen(LibraryPath("xeld_scanctrl").c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(nullptr, library) << "the module is not loaded";
        if (library == nullptr) return nullptr;
        void *symbol = dlsym(library, name);
        dlclose(library);
        EXPECT_NE(nullptr, symbol) << name;
        return static_cast<T *>(symbol);
    }
    template <typename F>
    F Function(const char *name) {
        return reinterpret_cast<F>(Symbol<void>(name));
    }
    const xeld_operations *Ops() { return Function<get_xeld_operations_func>("get_xeld_operations")(); }
    sctrl_manager *Manager() { return *Symbol<sctrl_manager *>("sctrl_M"); }

    Objects ReadObjects() {
        pthread_mutex_t *mutex = Symbol<pthread_mutex_t>("sctrl_mutex");
        pthread_mutex_lock(mutex);
        const sctrl_manager *m = Manager();
        Objects o;
        o.working = m->working_objs;
        o.index = m->index;
        for (const sctrl_obj *object : m->objs) o.count += object != nullptr;
        if (const sctrl_obj *current = sctrl_manager_current(m)) o.in_use_threads = current->threads;
        pthread_mutex_unlock(mutex);
        return o;
    }

    // Delivers an event to the module as the module manager does and returns receive_event's status.
    static int Send(uint32_t event_id, void *payload = nullptr, uint64_t size = 0, xeld_release_func release = nullptr) {
        xeld_event *e = EventTo(XELD_MODULE_ID_SCANCTRL, event_id, payload, size, XELD_MODULE_ID_CMD_HANDLER);
        e->payload_release = release;
        void *result = nullptr;
        uint64_t result_size = 0;
        int status = ModuleMgr::GetInstance()->HandleEvent(e, &result, &result_size);
        free(result);
        xeld_event_release(e);
        return status;
    }
    static xeld_global_config *Global(int32_t conf_from_agent = 1, int32_t pelk_enable = 0) {
        return GlobalConfig(conf_from_agent, pelk_enable);
    }
    static int SendGlobal(xeld_global_config *g) {
        return Send(XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, g, sizeof *g, xeld_event_free_global_config);
    }
    static xeld_vm_config *Vm(const char *vm_id, int32_t conf_from_agent = 1, int32_t config_id = 7) {
        return VmConfig(vm_id, conf_from_agent, config_id);
    }
    static int SendVm(xeld_vm_config *vm) {
        return Send(XELD_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof *vm, xeld_event_free_vm_config);
    }
    // Purge requests the real-time scan recorder received.
    static size_t Purges() {
        size_t n = 0;
        for (uint32_t id : EventsOf(XELD_MODULE_ID_RTSCAN)) n += id == XELD_EVENT_RTSCAN_PURGE_ALL_CACHE;
        return n;
    }
    size_t Restarts() const { return log_.Count("-->scanctrl_restart_sctrl()"); }

    // Waits until count captured lines hold text; false after about 20 seconds.
    bool WaitForLine(const std::string &text, size_t count = 1) const {
        for (int i = 0; i < 20000 && log_.Count(text) < count; i++) g_usleep(1000);
        return log_.Count(text) >= count;
    }
    // Position of the first captured line holding text, -1 for none.
    long LineIndex(const std::string &text) const {
        const std::vector<std::string> lines = log_.lines();
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find(text) != std::string::npos) return (long)i;
        return -1;
    }

    // An event of the "any other id" row held inside the module on its own thread.
    std::thread PinnedEvent() {
        Pin().Hold();
        return std::thread([] { Send(kOtherEvent); });
    }

    xeld_test::TempDir root_;
    std::string lib_dir_;
    bool rtscan_recorder_ = true;  // false: the test adds its own module in the real-time scan's place
};

}  // namespace module_test
