// Dispatcher client: registration requests to the event dispatcher, sent synchronously from the
// registering module. A list payload lives in this frame and is detached from the event before
// the release, so the release frees neither it nor the caller's rows.
#include "xeld_dispatch.h"

#include <stdlib.h>

#include "xeld_log.h"

namespace {

// Builds an event addressed to the dispatcher and leaves the rest to the caller, who attaches or
// fills the payload, sends the event and releases it. A payload_size of 0 is for callers that
// bring their own payload or need none; otherwise the caller writes into event->payload. NULL
// means the allocation failed and there is nothing to release.
xeld_event *NewDispatcherEvent(XELD_MODULE_ID source, XELD_EVENT_ID id, uint64_t payload_size) {
    xeld_event *event = xeld_event_alloc(payload_size);
    if (!event) return NULL;
    event->src = source;
    event->dst = XELD_MODULE_ID_DISPATCHER;
    event->event_id = id;
    return event;
}

// 0, or -1 when no event could be allocated.
int SendList(XELD_EVENT_ID id, XELD_MODULE_ID module_id, uint32_t count, const xeld_dispatch_row *rows) {
    xeld_event *event = NewDispatcherEvent(module_id, id, 0);
    if (!event) return -1;
    xeld_dispatch_list_payload payload = {module_id, count, rows};
    event->payload = &payload;
    event->payload_size = sizeof payload;
    // The send has to be synchronous: payload is a local and rows belongs to the caller, so both
    // pointers are good only until this call chain returns.
    send_xeld_event_sync(event);
    event->payload = NULL;
    event->payload_size = 0;
    xeld_event_release(event);
    return 0;
}

}  // namespace

XELD_EXTERN_C_BEGIN

int XELDDispatchEventRegister(XELD_MODULE_ID module_id, uint32_t count, const xeld_dispatch_row *rows) {
    // An empty list is refused here, unlike in XELDDispatchEventUnregister, where a count of 0 has
    // a meaning of its own.
    if (module_id == 0 || count == 0 || !rows) {
        XELD_LOG(LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    if (SendList(XELD_EVENT_DISPATCHER_REGISTER_LIST, module_id, count, rows) != 0) {
        XELD_LOG(LOG_ERR, "Unable to create register event to Event Dispatcher");
        return -1;
    }
    XELD_LOG(LOG_DEBUG, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

int XELDDispatchEventUnregister(XELD_MODULE_ID module_id, uint32_t count, const xeld_dispatch_row *rows) {
    // Count and rows go as they are: none withdraws every row of the module.
    if (module_id == 0) {
        XELD_LOG(LOG_ERR, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    // A caller whose computed list turns out empty withdraws everything, not nothing: module 5
    // with count 0 and NULL rows sends {5, 0, NULL}.
    if (SendList(XELD_EVENT_DISPATCHER_UNREGISTER_LIST, module_id, count, rows) != 0) {
        XELD_LOG(LOG_ERR, "Unable to create unregister event to Event Dispatcher");
        return -1;
    }
    XELD_LOG(LOG_DEBUG, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

// Registers a single event. The payload is allocated with the event instead of living in this
// frame as in SendList, and the arguments are passed on unchecked, a module_id of 0 included.
int EventDispatchRegister(XELD_MODULE_ID module_id, XELD_EVENT_ID event_id, XELD_DISPATCH_PRIORITY priority,
                          XELD_DISPATCH_MODE mode, XELD_DISPATCH_FLAG flag) {
    xeld_event *event =
        NewDispatcherEvent(module_id, XELD_EVENT_DISPATCHER_REGISTER, sizeof(xeld_dispatch_register_payload));
    if (!event) {
        XELD_LOG(LOG_ERR,
                 "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, eventID=0x%.08x, "
                 "priority=%d, mode=%d, flag=%d",
                 module_id, event_id, priority, mode, flag);
        return -1;
    }
    // This payload stays attached, so the release needs a function to free it with. The
    // initializer below follows the payload's field order, event_id before module_id, the reverse
    // of the parameters.
    event->payload_release = free;
    *(xeld_dispatch_register_payload *)event->payload = {event_id, module_id, priority, mode, flag};
    send_xeld_event_sync(event);
    XELD_LOG(LOG_DEBUG,
             "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, eventID=0x%.08x, "
             "priority=%d, mode=%d, flag=%d",
             module_id, event_id, priority, mode, flag);
    xeld_event_release(event);
    return 0;
}

// The request carries only the module id, so it cannot single out an event;
// XELDDispatchEventUnregister takes rows for that.
int EventDispatchUnregister(XELD_MODULE_ID module_id) {
    xeld_event *event =
        NewDispatcherEvent(module_id, XELD_EVENT_DISPATCHER_UNREGISTER, sizeof(xeld_dispatch_unregister_payload));
    if (!event) {
        XELD_LOG(LOG_ERR, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x", module_id);
        return -1;
    }
    event->payload_release = free;
    ((xeld_dispatch_unregister_payload *)event->payload)->module_id = module_id;
    send_xeld_event_sync(event);
    XELD_LOG(LOG_ERR, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    xeld_event_release(event);
    return 0;
}

void EventDispatchDump(void) {
    xeld_event *event = NewDispatcherEvent(XELD_MODULE_ID_MAIN, XELD_EVENT_DISPATCHER_DUMP, 0);
    if (!event) {
        XELD_LOG(LOG_ERR, "Can out allocate event to dump event dispatcher");
        return;
    }
    // An asynchronous send works here because no payload points into this frame. The event must
    // not be touched after the release.
    send_xeld_event_async(event);
    xeld_event_release(event);
}

XELD_EXTERN_C_END
