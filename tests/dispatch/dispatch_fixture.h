// Fixture of the dispatcher tests: the event tests' fixture (fixed module source, private working
// directory, captured log lines, teardown through the module manager) with the stand-in dispatcher
// and the recorder modules, and the recorders' hook removed before the modules stop.
#pragma once

#include <pthread.h>

#include <mutex>

#include "events/fixture.h"
#include "recorder.h"
#include "xeld_dispatch.h"

inline std::string LibraryPath(const char *name) { return std::string(XELD_BUILD_LIB_DIR) + "/lib" + name + ".so"; }

// What the probe noted of one module, in order: (event id, payload, result, thread) per receipt.
struct Receipt {
    uint32_t event;
    long payload;
    long result;
    unsigned long thread;
};

inline std::vector<Receipt> ReceiptsOf(uint32_t module) {
    std::vector<Receipt> receipts;
    const std::vector<ProbeNote> notes = probe_notes();
    for (size_t i = 0; i < notes.size(); i++) {
        if (notes[i].module != module || notes[i].what != "recv") continue;
        // The three notes of one receipt come from one thread, but other threads' notes may
        // fall between them.
        Receipt r = {(uint32_t)notes[i].value, 0, 0, notes[i].thread};
        size_t found = 0;
        for (size_t j = i + 1; j < notes.size() && found < 2; j++) {
            if (notes[j].module != module || notes[j].thread != r.thread) continue;
            if (notes[j].what == "payload") r.payload = notes[j].value, found++;
            if (notes[j].what == "result") r.result = notes[j].value, found++;
        }
        receipts.push_back(r);
    }
    return receipts;
}

// Event ids a module received, in order.
inline std::vector<uint32_t> EventsOf(uint32_t module) {
    std::vector<uint32_t> ids;
    for (const Receipt &r : ReceiptsOf(module)) ids.push_back(r.event);
    return ids;
}

class DispatchTest : public EventsTest {
protected:
    void TearDown() override {
        recorder_set_hook(nullptr);
        EventsTest::TearDown();
    }

    bool Logged(int severity, const std::string &text) const { return log_.Count(severity, text) > 0; }

    void AddLibrary(uint32_t id, const char *name, const std::string &args = "", const char *feature = "CORE") {
        source_.rows.push_back({id, LibraryPath(name), args});
        source_.features[feature].push_back(id);
    }
    void AddDispatcher() { AddLibrary(XELD_MODULE_ID_DISPATCHER, "xeld_dispatcher"); }
    void AddRecorder(uint32_t id, const std::string &rows, const char *feature = "CORE") {
        AddLibrary(id, id == RECORDER_A ? "dispatch_recorder_a" : "dispatch_recorder_b", "rows=" + rows, feature);
    }
    // The recorder built in a module's place (dispatch_recorder_<hex id>), registered with the
    // dispatcher for rows ("<hex>:<hex>...") when given.
    void AddRecorderAt(uint32_t id, const std::string &rows = "") {
        char name[48];
        snprintf(name, sizeof name, "dispatch_recorder_%x", id);
        AddLibrary(id, name, rows.empty() ? "" : "rows=" + rows);
    }

    // An event from source to destination with the payload given (or none).
    static xeld_event *EventTo(uint32_t destination, uint32_t event_id, void *payload, uint64_t size,
                               uint32_t source) {
        xeld_event *e = xeld_event_alloc(0);
        e->src = source;
        e->dst = destination;
        e->event_id = event_id;
        e->payload = payload;
        e->payload_size = size;
        return e;
    }
    // An event to the dispatcher; the payload, when given, is the event's (released with free).
    static xeld_event *ToDispatcher(uint32_t event_id, void *payload = nullptr, uint64_t size = 0,
                                    uint32_t source = XELD_MODULE_ID_CMD_HANDLER) {
        return EventTo(XELD_MODULE_ID_DISPATCHER, event_id, payload, size, source);
    }
    static void SendToDispatcher(uint32_t event_id) {
        xeld_event *e = ToDispatcher(event_id);
        send_xeld_event_sync(e);
        xeld_event_release(e);
    }
};
