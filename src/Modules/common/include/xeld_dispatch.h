// Client side of the event dispatcher (module 0x119000, outside): a module registers the
// dispatcher events it wants in its start and withdraws them in its stop; a query that several
// modules answer carries an EventDispatchResult that each of them fills. Every request is a
// synchronous send from the module's id, so the rows of a list stay in the caller's frame.
#pragma once

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "xeld_event.h"
#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// The words of a registration row after the event id; their meaning is the dispatcher's.
typedef int32_t XELD_DISPATCH_PRIORITY;
typedef int32_t XELD_DISPATCH_MODE;
typedef int32_t XELD_DISPATCH_FLAG;

typedef struct xeld_dispatch_row {
    XELD_EVENT_ID event_id;
    XELD_DISPATCH_PRIORITY priority;
    XELD_DISPATCH_MODE mode;
    XELD_DISPATCH_FLAG flag;
} xeld_dispatch_row;

// Payload of XELD_EVENT_DISPATCHER_REGISTER_LIST and _UNREGISTER_LIST. The rows are the
// caller's and valid only during the send; an unregistration with no rows withdraws them all.
typedef struct xeld_dispatch_list_payload {
    XELD_MODULE_ID module_id;
    uint32_t count;
    const xeld_dispatch_row *rows;
} xeld_dispatch_list_payload;

// Payload of XELD_EVENT_DISPATCHER_REGISTER.
typedef struct xeld_dispatch_register_payload {
    XELD_EVENT_ID event_id;
    XELD_MODULE_ID module_id;
    XELD_DISPATCH_PRIORITY priority;
    XELD_DISPATCH_MODE mode;
    XELD_DISPATCH_FLAG flag;
} xeld_dispatch_register_payload;

// Payload of XELD_EVENT_DISPATCHER_UNREGISTER.
typedef struct xeld_dispatch_unregister_payload {
    XELD_MODULE_ID module_id;
} xeld_dispatch_unregister_payload;

// 0, or -1 for module id 0, no rows, no memory (and, for a registration, a count of 0).
XELD_API int XELDDispatchEventRegister(XELD_MODULE_ID module_id, uint32_t count, const xeld_dispatch_row *rows);
XELD_API int XELDDispatchEventUnregister(XELD_MODULE_ID module_id, uint32_t count, const xeld_dispatch_row *rows);
// 0, or -1 when no event can be allocated.
XELD_API int EventDispatchRegister(XELD_MODULE_ID module_id, XELD_EVENT_ID event_id, XELD_DISPATCH_PRIORITY priority,
                                   XELD_DISPATCH_MODE mode, XELD_DISPATCH_FLAG flag);
XELD_API int EventDispatchUnregister(XELD_MODULE_ID module_id);
// Asks the dispatcher, asynchronously and from the daemon core, to list its tables.
XELD_API void EventDispatchDump(void);

// Data layouts of a dispatch result; 0, 2, 3 and 4 carry no data.
#define XELD_DISPATCH_RESULT_TYPE_SCAN 1       // xeld_dispatch_scan_data
#define XELD_DISPATCH_RESULT_TYPE_QUERY_VM 5   // xeld_dispatch_vm_status
#define XELD_DISPATCH_RESULT_TYPE_METRICS 6    // xeld_metrics_collection (xeld_dispatch_metrics.h)

typedef struct EventDispatchResult {
    int32_t status;               // set by an answering module (scan control: its dispatch action)
    int32_t type;                 // XELD_DISPATCH_RESULT_TYPE_*
    uint32_t data_size;
    void *data;                   // owned by the record
    xeld_release_func data_release;   // NULL: free
} EventDispatchResult;
static_assert(sizeof(EventDispatchResult) == 32, "senders attach it with result size 32");

// Type-1 data: the scan control module's answer to a scan request that came through the dispatcher.
typedef struct xeld_dispatch_scan_data {
    int32_t scan_status;
    int32_t cpu_limit;
    int32_t engine_scanned;   // 1 when the engine looked at the file
} xeld_dispatch_scan_data;
static_assert(sizeof(xeld_dispatch_scan_data) == 12, "three words");

// Type-5 data: a VM's scan state, preset by the agent bridge to 3, 4, 3, 4, 5, 0, 0, 0, 0 and
// overwritten by the outside scan modules that answer the VM query.
typedef struct xeld_dispatch_vm_status {
    uint32_t am_scan_type;
    uint32_t am_scan_status;
    uint32_t im_scan_type;
    uint32_t im_scan_status;
    uint32_t rc_scan_status;
    uint32_t status_flag;
    uint32_t sap_adapter_out_of_date;
    uint32_t driver_offline_reason;
    uint32_t driver_fallback;
} xeld_dispatch_vm_status;
static_assert(sizeof(xeld_dispatch_vm_status) == 36, "nine words");

// A zeroed record of that type with zeroed data for types 1, 5 and 6; NULL when out of memory.
XELD_API EventDispatchResult *EventDispatchResultCreate(int32_t type);
// Frees the data (its release, else free) and the record; NULL is allowed. Also an event's
// result release callback.
XELD_API void EventDispatchResultFree(void *result);
// False for NULL, another type than expected, a type outside 0..6, or a type-1, -5 or -6
// record without data of exactly its layout's size.
XELD_API bool IsValidEventDispatchResult(const EventDispatchResult *result, int32_t expected_type);
// The data release of type 6: frees every text of the metrics collection record, then the record.
XELD_API void EventDispatchResultDataFree(void *data);

// Notification data: a 64-bit value and an owned block that the free releases with free.
typedef struct EventDispatchNotifyData {
    uint64_t value;
    void *data;
} EventDispatchNotifyData;

XELD_API EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void);
XELD_API void EventDispatchNotifyDataFree(EventDispatchNotifyData *notify);

XELD_EXTERN_C_END
