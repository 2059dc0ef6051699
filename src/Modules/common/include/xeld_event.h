// Event records and their delivery: every request, reply and notice between modules is one of these.
// An event owns its payload and result; the creator holds one reference, each send one more until
// its delivery ends, and the last xeld_event_release frees payload and result (callback, else free).
#pragma once

#include <semaphore.h>
#include <stdint.h>

#include "xeld_event_ids.h"
#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

typedef uint32_t XELD_MODULE_ID;
typedef uint32_t XELD_EVENT_ID;

// Module ids; a module's event ids are its id plus a small number.
enum {
    XELD_MODULE_ID_MAIN = 0x100400,        // the daemon core: its events go to the main loop's queue
    XELD_MODULE_ID_DISPATCHER = 0x119000,  // the event dispatcher (outside)
    XELD_MODULE_ID_CMD_HANDLER = 0x132000,
    XELD_MODULE_ID_ODS = 0x232000,         // on-demand scan (outside)
    XELD_MODULE_ID_EXCEPTION = 0x24b000,
    XELD_MODULE_ID_RTSCAN = 0x319000,      // real-time scan (outside)
    XELD_MODULE_ID_SELF_PROTECTION = 0x332000,   // self-protection and process statistics (outside)
    XELD_MODULE_ID_METAINV = 0x419000,
    XELD_MODULE_ID_SCANCTRL = 0x47d000,
    XELD_MODULE_ID_ODS_SYNC = 0x500400,    // synchronous on-demand scan (outside)
    XELD_MODULE_ID_AC = 0x525800,          // application control (outside)
    XELD_MODULE_ID_RCSCAN = 0x54b000,      // recommendation scan (outside)
    XELD_MODULE_ID_SAPSCAN = 0x564000,     // SAP scan (outside)
    XELD_MODULE_ID_SENSOR = 0x57d000,      // sensor (outside)
    XELD_MODULE_ID_IM = 0x596000,          // integrity monitoring (outside)
    XELD_MODULE_ID_HANG_TEST = 0x600400,   // answers the agent's hang test (outside)
};

// Flags word of an event; only asynchronous sends look at it.
#define XELD_EVENT_FLAG_DROPPABLE 0x2u       // discarded when more than xeld_max_event are pending
#define XELD_EVENT_FLAG_SINGLE_THREAD 0x4u   // mode 1: the single-thread pool, delivered in order
#define XELD_EVENT_FLAG_ASYNC_POOL 0x8u      // mode 1: elastic pool B; mode 2: async-common pool
#define XELD_EVENT_FLAG_SYNC_PROCESS 0x10u   // mode 2: sync-process pool
#define XELD_EVENT_FLAG_SYNC_FILE 0x20u      // mode 2: sync-file pool
#define XELD_EVENT_POOL_MASK 0x3cu           // mode 2 compares the flags under this mask

typedef void (*xeld_release_func)(void *data);

// Field order as the event is specified. sem_t is 32 bytes here, so the record is 168 bytes on
// x86_64 rather than the 208 of the original platform; no file or wire format carries it.
typedef struct _xeld_event {
    XELD_MODULE_ID dst;
    XELD_MODULE_ID src;
    XELD_EVENT_ID event_id;
    xeld_release_func payload_release;   // NULL: free
    void *payload;
    uint64_t payload_size;
    xeld_release_func result_release;    // NULL: free
    void *result;                        // a sender may attach one before sending
    uint64_t result_size;
    uint16_t seq;                        // from the context's counter at each send
    sem_t sems[2];                       // initialised to 0; the library neither posts nor waits
    volatile int32_t refcount;
    uint32_t synchronous;                // 1 while sent synchronously, 0 while asynchronously
    int32_t marker;                      // 100 at creation; not read by the library
    uint32_t flags;                      // XELD_EVENT_FLAG_*
    uint64_t send_time_ns;               // real-time clock, stamped by every send
    uint64_t handle_time_ns;             // real-time clock, stamped when a delivery takes it
} xeld_event;

// A zeroed event with one reference; size > 0 also gives a zeroed payload that free releases.
XELD_API xeld_event *xeld_event_alloc(uint64_t payload_size);
XELD_API void xeld_event_retain(xeld_event *event);
// 0 when this call freed the event, 1 while references remain.
XELD_API int xeld_event_release(xeld_event *event);

// Delivers in the calling thread (receive_event included); the reply is in the result fields when
// it returns. Always 0: a missing or refusing receiver shows only in the result.
XELD_API int send_xeld_event_sync(xeld_event *event);
// Queues on the pool the flags choose (or drops a droppable event over the limit); always 0.
XELD_API int send_xeld_event_async(xeld_event *event);
// The delivery function of every pool; a synchronous send runs it inline.
XELD_API void xeld_event_handler(void *event, void *unused);

// Release-callback registry by event id. Delivery never consults it; the roles of the two
// callbacks belong to whoever registers them.
typedef struct _xeld_event_destructor {
    int32_t event_id;
    xeld_release_func first;
    xeld_release_func second;
} xeld_event_destructor;

// Creates the id's entry on first use; a NULL callback keeps the stored one. -1 when out of memory.
XELD_API int set_xeld_event_destructor(XELD_EVENT_ID id, xeld_release_func first,
                                       xeld_release_func second);
// The entry (valid until it is cleared) or NULL.
XELD_API xeld_event_destructor *get_xeld_event_destructor(XELD_EVENT_ID id);
XELD_API int clear_xeld_event_destructor(XELD_EVENT_ID id);

XELD_EXTERN_C_END
