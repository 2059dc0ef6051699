// Handlers of the scan control module's queries, rows of its event table (scanctrl_events.cpp).
// Each takes (manager, object in use or NULL, event, result out, result size out) and returns
// receive_event's status; the ones given an object run with it pinned.
#pragma once

#include <stdint.h>

#include "scanctrl_objects.h"
#include "xeld_event.h"

#define SCTRL_QUERY_HANDLER(name) \
    int name(sctrl_manager *manager, sctrl_obj *object, xeld_event *event, void **result, uint64_t *result_size)

SCTRL_QUERY_HANDLER(sctrl_on_query_config_id);   // 0; 4 bytes: config id, -2 for none
SCTRL_QUERY_HANDLER(sctrl_on_dup_config);        // 0 with the copy as the event's result, else 254
SCTRL_QUERY_HANDLER(sctrl_on_start_ods);         // 0; the filter as the event's result
SCTRL_QUERY_HANDLER(sctrl_on_stop_ods);          // 0
SCTRL_QUERY_HANDLER(sctrl_on_query_vm);          // 0
SCTRL_QUERY_HANDLER(sctrl_on_clone_skc);         // the clone's status, 14 without one
SCTRL_QUERY_HANDLER(sctrl_on_engine_version);    // its status; the reply as the event's result
SCTRL_QUERY_HANDLER(sctrl_on_patterns_version);  // its status; the list as the event's result
SCTRL_QUERY_HANDLER(sctrl_on_suspicious_event);  // 0; -1 without payload
SCTRL_QUERY_HANDLER(sctrl_on_dump_topn);         // 0
SCTRL_QUERY_HANDLER(sctrl_on_get_metrics);       // 0; 15 without a type-6 dispatch result
