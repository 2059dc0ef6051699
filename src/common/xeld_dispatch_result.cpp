// Dispatch results: the record a sender attaches to a query that several modules answer, with
// its data layouts, and the notification data. The data belongs to the record; the metrics
// layout also owns the texts it points to.
#include <stdlib.h>

#include "xeld_dispatch.h"
#include "xeld_dispatch_metrics.h"

namespace {

const uint32_t kLastType = 6;   // types run from 0 to 6; those without a layout carry no data

struct DataLayout {
    int32_t type;
    uint32_t size;
    xeld_release_func release;   // NULL: free
};

const DataLayout kLayouts[] = {
    {XELD_DISPATCH_RESULT_TYPE_SCAN, sizeof(xeld_dispatch_scan_data), NULL},
    {XELD_DISPATCH_RESULT_TYPE_QUERY_VM, sizeof(xeld_dispatch_vm_status), NULL},
    {XELD_DISPATCH_RESULT_TYPE_METRICS, sizeof(xeld_metrics_collection), EventDispatchResultDataFree},
};

// The layout of a type that carries data, or NULL.
const DataLayout *LayoutOf(int32_t type) {
    for (const DataLayout &layout : kLayouts)
        if (layout.type == type) return &layout;
    return NULL;
}

}  // namespace

XELD_EXTERN_C_BEGIN

EventDispatchResult *EventDispatchResultCreate(int32_t type) {
    EventDispatchResult *result = (EventDispatchResult *)calloc(1, sizeof(EventDispatchResult));
    if (!result) return NULL;
    result->type = type;
    const DataLayout *layout = LayoutOf(type);
    if (!layout) return result;
    result->data = calloc(1, layout->size);
    if (!result->data) {
        free(result);
        return NULL;
    }
    result->data_size = layout->size;
    result->data_release = layout->release;
    return result;
}

void EventDispatchResultFree(void *record) {
    EventDispatchResult *result = (EventDispatchResult *)record;
    if (!result) return;
    if (result->data) (result->data_release ? result->data_release : free)(result->data);
    free(result);
}

bool IsValidEventDispatchResult(const EventDispatchResult *result, int32_t expected_type) {
    if (!result || result->type != expected_type) return false;
    if ((uint32_t)result->type > kLastType) return false;
    const DataLayout *layout = LayoutOf(result->type);
    return !layout || (result->data && result->data_size == layout->size);
}

void EventDispatchResultDataFree(void *data) {
    xeld_metrics_collection *metrics = (xeld_metrics_collection *)data;
    if (!metrics) return;
    char **texts[] = {
        &metrics->im.imengine,
        &metrics->sensor.metricsReport,
        &metrics->ac.acengine,
        &metrics->reserved_text1,
        &metrics->reserved_text2,
        &metrics->telemetry.topNScannedFiles,
        &metrics->telemetry.topNBusyProcess,
        &metrics->telemetry.topNDirPath,
        &metrics->reserved_text3,
        &metrics->skarvEngine.metrics,
        &metrics->skarvEngine.telemetry,
    };
    for (char **text : texts) {
        free(*text);
        *text = NULL;
    }
    free(metrics);
}

EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void) {
    return (EventDispatchNotifyData *)calloc(1, sizeof(EventDispatchNotifyData));
}

void EventDispatchNotifyDataFree(EventDispatchNotifyData *notify) {
    if (!notify) return;
    free(notify->data);
    free(notify);
}

XELD_EXTERN_C_END
