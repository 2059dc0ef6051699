// A recorder module, built once per id (RECORDER_MODULE_ID). The rows it registers are on its
// stack and overwritten once the registration has returned: the dispatcher must have copied them.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "probe.h"
#include "recorder.h"
#include "xeld_dispatch.h"
#include "xeld_module.h"

namespace {

// Registers the event ids from its argument at start, notes each received event in the probe and
// lets the test's hook answer it. The parsed ids live in a context that init creates, start and
// stop read, and destroy deletes. The module manager reaches these functions through the
// operations table returned at the end.
struct RecorderContext {
    std::vector<XELD_EVENT_ID> events;
};

void Note(const char *what, long value) { probe_note(RECORDER_MODULE_ID, what, value); }

void *recorder_init(const char *args) {
    RecorderContext *ctx = new RecorderContext;
    std::string text = args ? args : "";
    size_t at = text.find("rows=");
    if (at != std::string::npos) {
        // Skips the five characters of "rows=". In "rows=11900d:119016" strtoul stops at the
        // colon, the loop steps over it, and the second number ends at the end of the text.
        const char *p = text.c_str() + at + 5;
        while (*p && *p != ',') {
            char *end;
            ctx->events.push_back((XELD_EVENT_ID)strtoul(p, &end, 16));
            p = *end == ':' ? end + 1 : end;
        }
    }
    return ctx;
}

void recorder_destroy(void *ctx) { delete (RecorderContext *)ctx; }

int recorder_start(void *context) {
    RecorderContext *ctx = (RecorderContext *)context;
    Note("start", 0);
    // Without ids there is nothing to register, and stop skips its withdrawal under the same
    // condition.
    if (ctx->events.empty()) return 0;
    std::vector<xeld_dispatch_row> rows;
    for (XELD_EVENT_ID id : ctx->events) rows.push_back({id, 2, 0, 0});
    XELDDispatchEventRegister(RECORDER_MODULE_ID, (uint32_t)rows.size(), rows.data());
    memset(rows.data(), 0xff, rows.size() * sizeof rows[0]);
    return 0;
}

int recorder_stop(void *context) {
    RecorderContext *ctx = (RecorderContext *)context;
    // A count of 0 with no rows withdraws whatever this module has registered.
    if (!ctx->events.empty()) XELDDispatchEventUnregister(RECORDER_MODULE_ID, 0, NULL);
    Note("stop", 0);
    return 0;
}

int recorder_receive_event(void *, xeld_event *event, void **result, uint64_t *result_size) {
    // Noted before the hook runs, so an outer event precedes those the hook sends.
    Note("recv", event->event_id);
    Note("payload", (long)event->payload);
    Note("result", (long)event->result);
    return recorder_call_hook(RECORDER_MODULE_ID, event, result, result_size);
}

XELD_MODULE_ID recorder_module_id(void) { return RECORDER_MODULE_ID; }

// Filled by position: the order must match the members of xeld_operations.
xeld_operations recorder_module_ope = {
    recorder_init,            // init
    recorder_destroy,         // destroy
    recorder_start,           // start
    recorder_stop,            // stop
    NULL,                     // interested_event
    recorder_receive_event,   // receive_event
    recorder_module_id,       // module_id
    NULL,                     // crash
    NULL,                     // notify_stop
};

}  // namespace

// C linkage keeps the exported name unmangled.
XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &recorder_module_ope; }
XELD_EXTERN_C_END
