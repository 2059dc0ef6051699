// Fixture of the event channel tests: the real bridge loaded by the module manager and run from
// "<tmp>/am", so that its channels "../event_socket_*" lie in the test's own "<tmp>", where the
// agent stand-in listens. The daemon's own wx log bridge is the wx log target and the process
// locale comes from the environment (C.UTF-8), as in the daemon.
#pragma once

#include <locale.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <wx/log.h>

#include "agent_documents.h"
#include "am_event_ipc.h"
#include "bridge_fixture.h"
#include "xeld_log_bridge.h"
#include "xeld_scan.h"

using xeld_test::RecordAttributes;

// A sender of the loaded bridge, by its C name.
#define BRIDGE_SENDER(name) BridgeSymbol<decltype(name)>(#name)

// The process's character-type locale set to UTF-8 for a scope and restored after it: a case whose
// texts are not ASCII sets what it needs, so that it passes also when run by hand in the POSIX
// locale (the fixture takes the environment's, as the daemon does).
class Utf8CtypeScope {
public:
    Utf8CtypeScope() : saved_(setlocale(LC_CTYPE, nullptr)) { EXPECT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8")); }
    ~Utf8CtypeScope() { setlocale(LC_CTYPE, saved_.c_str()); }
    Utf8CtypeScope(const Utf8CtypeScope &) = delete;
    Utf8CtypeScope &operator=(const Utf8CtypeScope &) = delete;

private:
    const std::string saved_;
};

class EventChannelTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        ASSERT_EQ(0, mkdir((dir_ / "am").c_str(), 0700));
        ASSERT_EQ(0, chdir((dir_ / "am").c_str()));
        setlocale(LC_CTYPE, "");
        xeld_log_bridge_start();
        AddModules();
        LoadBridge();
    }

    // Modules loaded beside the bridge (recorders at outside ids), added before it loads.
    virtual void AddModules() {}

    void TearDown() override {
        BridgeTest::TearDown();
        listener_.Stop();
        xeld_log_bridge_stop();
    }

    // The agent stand-in on both channels in "<tmp>".
    void Listen(bool close_after_each_event = false) {
        listener_.CloseAfterEachEvent(close_after_each_event);
        ASSERT_TRUE(listener_.Start(dir_.path(), [this](const xeld_agent::Event &event) {
            std::lock_guard<std::mutex> lock(events_lock_);
            events_.push_back(event);
            events_changed_.notify_all();
        })) << strerror(errno);
    }

    // The events received so far, once there are at least n (fewer after 10 seconds).
    std::vector<xeld_agent::Event> WaitEvents(size_t n) {
        std::unique_lock<std::mutex> lock(events_lock_);
        events_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
        return events_;
    }

    // Lines that reached the daemon log through the wx log bridge (severity 2): what other
    // threads logged is delivered once the main thread flushes, as the daemon's main loop does.
    size_t WxLines(const std::string &text) {
        wxLog::FlushActive();
        return LogCount(LOG_CRIT, text);
    }

    using BridgeTest::LogCount;
    // Lines of any severity that contain text.
    size_t LogCount(const std::string &text) const { return log_.Count(text); }

    static std::string VmIdOf(const KvAmRqHdr &hdr) { return std::string(hdr.vm_id, strnlen(hdr.vm_id, sizeof hdr.vm_id)); }
    static bool VmIdIsZero(const KvAmRqHdr &hdr) {
        for (char c : hdr.vm_id)
            if (c != 0) return false;
        return true;
    }

    // A scan result as scan control fills it, with no detection yet.
    static xeld_scan_result *NewResult(const char *vm_id = "vm-1") {
        xeld_scan_result *r = xeld_event_new_scan_result();
        strncpy(r->uuid, vm_id, sizeof r->uuid - 1);
        r->profile = XELD_SCAN_PROFILE_REALTIME;
        r->path = strdup("/data/f.exe");
        r->config_id = 7;
        r->detection_aggressiveness = -100;
        return r;
    }

    static xeld_scan_virus_info *AddDetection(xeld_scan_result *r, const char *name) {
        auto *v = (xeld_scan_virus_info *)calloc(1, sizeof(xeld_scan_virus_info));
        strncpy(v->name, name, sizeof v->name - 1);
        if (r->virus_info_tail)
            r->virus_info_tail->next = v;
        else
            r->virus_info_head = v;
        r->virus_info_tail = v;
        r->nr_virus_info++;
        return v;
    }

    // As scan control sends a result: asynchronous, droppable, on the single-thread pool, from the
    // on-demand scan module's id; the event's release frees the result.
    static void SendResult(xeld_scan_result *result) {
        xeld_event *e = xeld_event_alloc(0);
        e->src = XELD_MODULE_ID_ODS;
        e->dst = XELD_MODULE_ID_CMD_HANDLER;
        e->event_id = XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT;
        e->flags = XELD_EVENT_FLAG_DROPPABLE | XELD_EVENT_FLAG_SINGLE_THREAD;
        e->payload = result;
        e->payload_size = sizeof *result;
        e->payload_release = xeld_event_free_scan_result;
        send_xeld_event_async(e);
        xeld_event_release(e);
    }

    // Synchronously to the bridge, which has handled the event when this returns; the event's
    // release frees the payload with release (NULL: free).
    static void SendToBridge(uint32_t event_id, void *payload, uint64_t size, xeld_release_func release,
                             uint32_t source) {
        xeld_event *e = EventTo(XELD_MODULE_ID_CMD_HANDLER, event_id, payload, size, source);
        e->payload_release = release;
        send_xeld_event_sync(e);
        xeld_event_release(e);
    }

    std::mutex events_lock_;
    std::condition_variable events_changed_;
    std::vector<xeld_agent::Event> events_;
    xeld_agent::Listener listener_;   // last: it stops before what its callback fills goes
};
