// A daemon module for the feature tests, built once per id (TRACE_MODULE_ID). It appends one line
// per entry call to the file named by its argument "trace=<path>", so a test sees which modules a
// mapping file made the manager load, start, stop and unload, and with which arguments.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xeld_event.h"
#include "xeld_module.h"

namespace {

struct TraceContext {
    std::string path;
};

void Trace(const TraceContext *ctx, const char *what, const char *detail = "") {
    FILE *f = fopen(ctx->path.c_str(), "a");
    if (!f) return;
    fprintf(f, "0x%08x %s%s%s\n", (unsigned)TRACE_MODULE_ID, what, *detail ? " " : "", detail);
    fclose(f);
}

void *trace_init(const char *args) {
    const char *trace = strstr(args, "trace=");
    if (!trace) return NULL;
    TraceContext *ctx = new TraceContext;
    ctx->path.assign(trace + 6, strcspn(trace + 6, ","));
    Trace(ctx, "init", args);
    return ctx;
}

void trace_destroy(void *ctx) {
    Trace((TraceContext *)ctx, "destroy");
    delete (TraceContext *)ctx;
}

int trace_start(void *ctx) {
    Trace((TraceContext *)ctx, "start");
    return 0;
}

int trace_stop(void *ctx) {
    Trace((TraceContext *)ctx, "stop");
    return 0;
}

XELD_MODULE_ID trace_module_id(void) { return TRACE_MODULE_ID; }

// Replies the low byte of the event id as its status.
int trace_receive_event(void *ctx, xeld_event *event, void **result, uint64_t *result_size) {
    char id[16];
    snprintf(id, sizeof id, "0x%08x", (unsigned)event->event_id);
    Trace((TraceContext *)ctx, "event", id);
    uint32_t *status = (uint32_t *)malloc(sizeof *status);
    *status = event->event_id & 0xff;
    *result = status;
    *result_size = sizeof *status;
    return 0;
}

xeld_operations trace_module_ope = {
    trace_init,           // init
    trace_destroy,        // destroy
    trace_start,          // start
    trace_stop,           // stop
    NULL,                 // interested_event
    trace_receive_event,  // receive_event
    trace_module_id,      // module_id
    NULL,                 // crash
    NULL,                 // notify_stop
};

}  // namespace

xeld_operations *get_xeld_operations(void) { return &trace_module_ope; }
