// The plug-in contract: a module is a shared object exporting get_xeld_operations (C linkage), which
// returns its static operations record of nine entries in this order. init, destroy, start, stop,
// receive_event and module_id must be set; the manager never calls interested_event or crash.
// receive_event runs on whatever thread delivers the event, so it must be reentrant.
//
// A module's entry file ends like this (built with xeld_add_module, which keeps dlclose real):
//     static xeld_operations foo_module_ope = {
//         foo_init,            // init
//         foo_destroy,         // destroy
//         ...                  // one commented line per slot, NULL where unused
//     };
//     XELD_EXTERN_C_BEGIN
//     XELD_API xeld_operations *get_xeld_operations(void) { return &foo_module_ope; }
//     XELD_EXTERN_C_END
// init, start and destroy run with the module manager's lock held: from them, send events, but do
// not call the manager (nor trigger, on the same thread, a receive_event that does). notify_stop
// and stop run without it: they may wait for the module's own threads while those call the manager.
#pragma once

#include <stdint.h>

#include "xeld_event.h"
#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

typedef struct _xeld_operations {
    void *(*init)(const char *args);              // argument text -> module context; NULL fails the load
    void (*destroy)(void *ctx);
    int (*start)(void *ctx);                      // 0 for success
    int (*stop)(void *ctx);                       // result not used by the manager
    XELD_MODULE_ID (*interested_event)(void);
    // Reply either into the result the sender attached to the event, or by handing a malloc'ed
    // block back through *result / *result_size (it becomes the event's result).
    int (*receive_event)(void *ctx, xeld_event *event, void **result, uint64_t *result_size);
    XELD_MODULE_ID (*module_id)(void);            // must equal the id the feature map gives
    void (*crash)(void *ctx);
    int (*notify_stop)(void *ctx);                // optional; called before stop, result not used
} xeld_operations;

typedef xeld_operations *(*get_xeld_operations_func)(void);

// Every module defines this one symbol.
XELD_API xeld_operations *get_xeld_operations(void);

XELD_EXTERN_C_END
