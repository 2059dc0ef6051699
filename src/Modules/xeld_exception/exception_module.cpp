// The process exclusion module (0x24b000): its operations record and the table of events that
// receive_event dispatches through. No exception leaves an entry: init answers NULL, an event
// whose handling throws is logged and answered like a handled one.
#include <exception>
#include <new>

#include "exception_core.h"
#include "xeld_dispatch.h"
#include "xeld_log.h"
#include "xeld_module.h"

namespace {

// Shape shared by the table's handlers. The lambdas below capture nothing, which is what lets them
// convert to this plain function pointer.
typedef void (*EventHandler)(ExceptionCore *core, xeld_event *event, void **result, uint64_t *result_size);

// Searched from the top by RecvEvent, so the first row with an event's id wins. The match row
// alone passes result and result_size on; the other handlers leave the caller's two outputs
// untouched.
const struct {
    XELD_EVENT_ID event;
    const char *name;
    EventHandler handler;
} kEvents[] = {
    {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, "XELD_EVENT_DISPATCHER_GLOBAL_CONFIG",
     [](ExceptionCore *core, xeld_event *event, void **, uint64_t *) { core->OnGlobalConfig(event); }},
    {XELD_EVENT_DISPATCHER_VM_CONFIG, "XELD_EVENT_DISPATCHER_VM_CONFIG",
     [](ExceptionCore *core, xeld_event *event, void **, uint64_t *) { core->OnVmConfig(event); }},
    {XELD_EVENT_EXCEPTION_WILDCARD_MATCH, "XELD_EVENT_EXCEPTION_WILDCARD_MATCH",
     [](ExceptionCore *core, xeld_event *event, void **result, uint64_t *size) { core->OnMatch(event, result, size); }},
    {XELD_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE, "XELD_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE",
     [](ExceptionCore *core, xeld_event *, void **, uint64_t *) { core->FlushCache(); }},
};

// The dispatcher rows of start: the configuration events.
const xeld_dispatch_row kRows[] = {
    {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {XELD_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
};

// core is declared outside the try so that the catch can free it. If the new throws, core is still
// null and the delete does nothing; if ParseArg throws, the finished core is deleted.
void *exception_init(const char *args) {
    ExceptionCore *core = nullptr;
    try {
        core = new ExceptionCore;
        core->ParseArg(args);
    } catch (const std::exception &) {
        delete core;
        XELD_LOG(LOG_ERR, "[Except] Failed to init Exeption module");
        return nullptr;
    }
    XELD_LOG(LOG_ERR, "[Except] ExceptionCore is inited");
    return core;
}

// Accepts the NULL of a failed init, since deleting a null pointer does nothing. It does not
// unregister the dispatcher rows; that is the work of exception_stop.
void exception_destroy(void *ctx) { delete static_cast<ExceptionCore *>(ctx); }

int exception_start(void *ctx) {
    if (!ctx) {
        XELD_LOG(LOG_ERR, "[Except] Cannot find module context");
        return -1;
    }
    // Registration goes by module id, so ctx is only tested, not handed over. The count follows
    // the table, here 2.
    XELDDispatchEventRegister(XELD_MODULE_ID_EXCEPTION, sizeof kRows / sizeof kRows[0], kRows);
    return 0;
}

// Ends the registration but leaves the core allocated until exception_destroy.
int exception_stop(void *ctx) {
    if (!ctx) {
        XELD_LOG(LOG_ERR, "[Except] Can not find module ctx");
        return -1;
    }
    XELDDispatchEventUnregister(XELD_MODULE_ID_EXCEPTION, 0, NULL);
    XELD_LOG(LOG_WARNING, "[Except] WildcardCore has stopped");
    return 0;
}

XELD_MODULE_ID exception_interested_event(void) { return XELD_MODULE_ID_EXCEPTION; }

int exception_receive_event(void *ctx, xeld_event *event, void **result, uint64_t *result_size) {
    if (!ctx) {
        XELD_LOG(LOG_ERR, "[Except] Cannot find module context");
        return -1;
    }
    return static_cast<ExceptionCore *>(ctx)->RecvEvent(event, result, result_size);
}

XELD_MODULE_ID exception_module_id(void) { return XELD_MODULE_ID_EXCEPTION; }

void exception_crash(void *) { XELD_LOG(LOG_ERR, "[Except] ExceptionCore crashed"); }

// Does the whole stop, so a host that calls both entries unregisters twice.
int exception_notify_stop(void *ctx) { return exception_stop(ctx); }

// Filled by position, so the order must stay that of the fields in xeld_operations.
xeld_operations exception_module_ope = {
    exception_init,              // init
    exception_destroy,           // destroy
    exception_start,             // start
    exception_stop,              // stop
    exception_interested_event,  // interested_event
    exception_receive_event,     // receive_event
    exception_module_id,         // module_id
    exception_crash,             // crash
    exception_notify_stop,       // notify_stop
};

}  // namespace

// Returns -1 only for a null event. A 0 does not prove that the work succeeded, because a handler
// that threw and an unknown id also give 0.
int ExceptionCore::RecvEvent(xeld_event *event, void **result, uint64_t *result_size) {
    if (!event) {
        XELD_LOG(LOG_ERR, "[Except] Received invalid event");
        return -1;
    }
    for (const auto &row : kEvents) {
        if (row.event != event->event_id) continue;
        XELD_LOG(LOG_DEBUG, "[Except] Receive %s >>>", row.name);
        // The try sits inside the loop so that a throwing handler still reaches the closing log
        // line and the return.
        try {
            row.handler(this, event, result, result_size);
        } catch (const std::exception &e) {
            XELD_LOG(LOG_ERR, "[Except] Handling %s failed: %s", row.name, e.what());
        }
        XELD_LOG(LOG_DEBUG, "[Except] Receive %s <<<", row.name);
        return 0;
    }
    // Pads the id to eight hex digits: 0x24b000 prints as 0x0024B000.
    XELD_LOG(LOG_WARNING, "[Except] Received unexpected event type 0x%.08X", event->event_id);
    return 0;
}

// C linkage keeps the exported name unmangled for lookup by name. The record is static, so the
// caller must not free it.
XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &exception_module_ope; }
XELD_EXTERN_C_END
