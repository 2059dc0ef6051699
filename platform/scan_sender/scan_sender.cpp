// The scan request send of the scan module stand-ins; the request and the dispatch result are
// released with the event, after the answer is read.
#include "scan_sender.h"

#include "sk_file_plugin.h"
#include "xeld_dispatch.h"

StandinScanAnswer standin_send_scan(XELD_MODULE_ID src, XELD_EVENT_ID id, xeld_scan_request *q) {
    StandinScanAnswer answer;
    // The outcome of the open is kept in the answer, but a failure does not stop the send: the
    // request then goes out with a null ioplugin.
    q->ioplugin = sk_file_plugin_open(q->path, nullptr);
    answer.opened = q->ioplugin != nullptr;
    xeld_event *e = xeld_event_alloc(0);
    if (e == nullptr) {
        // No event owns the request yet, so it is freed here; once payload_release is set below,
        // it goes with the event instead.
        xeld_event_free_scan_request(q);
        return answer;
    }
    e->src = src;
    e->dst = XELD_MODULE_ID_SCANCTRL;
    e->event_id = id;
    e->payload = q;
    e->payload_size = sizeof *q;
    e->payload_release = xeld_event_free_scan_request;
    EventDispatchResult *dispatch = EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_SCAN);
    if (dispatch != nullptr) {
        e->result = dispatch;
        e->result_size = sizeof *dispatch;
        e->result_release = EventDispatchResultFree;
    }
    send_xeld_event_sync(e);
    // The result is read only while the event still carries the one attached above and it holds
    // data. Otherwise answered stays false and the other answer fields keep their defaults.
    if (dispatch != nullptr && e->result == dispatch && dispatch->data != nullptr) {
        answer.answered = true;
        answer.action = dispatch->status;
        const xeld_dispatch_scan_data *data = static_cast<const xeld_dispatch_scan_data *>(dispatch->data);
        answer.scan_status = data->scan_status;
        answer.engine_scanned = data->engine_scanned != 0;
    }
    xeld_event_release(e);
    return answer;
}
