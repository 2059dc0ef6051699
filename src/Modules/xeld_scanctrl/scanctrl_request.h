// Scan requests: one file from the request to its answer (a dispatch result, the event's result,
// or the status alone) and the scan-result event to the agent bridge. A request runs on the
// delivering thread with its object pinned; sctrl_mutex is taken only to register its own
// configuration.
#pragma once

#include <stdint.h>

#include "xeld_event.h"
#include "xeld_export.h"
#include "xeld_scan.h"

struct sctrl_manager;
struct sctrl_obj;

XELD_EXTERN_C_BEGIN

// Status 12 of a request without payload or configuration.
#define SCTRL_STATUS_NO_REQUEST 12
#define SCTRL_STATUS_EVENT_SKIPPED 14  // real-time event type the configuration does not scan

// Engine type stamped on a result with detections.
#define SCTRL_AU_ENGINE_TYPE 0x48000228

// Whether an event id is one of the scan family.
int sctrl_is_scan_request(uint32_t event_id);
// Handles a scan request event; receive_event's status.
int sctrl_handle_scan_request(struct sctrl_manager *manager, struct sctrl_obj *object, xeld_event *event);

// The per-file scan policy: 0 when nothing was scanned, else the engine scan's status; 3 without
// object, 12 without configuration. Fills the result.
int sctrl_do_scan(SKIOPlugIn *plugin, struct sctrl_obj *object, const xeld_scan_request *request,
                  xeld_scan_result *result);
// Sets the result's send_result and, where the status decides it, *action.
void scanctrl_determine_send_dispatch_result(xeld_scan_result *result, int32_t *action);
// Attaches the process chain and sends the result to the agent bridge; the result is the event's
// (or freed) afterwards.
void sctrl_send_scan_result_event(xeld_scan_result *result);
// A result's config_ref_release: one reference less on the configuration record.
void am_config_info_release(void *info);

XELD_EXTERN_C_END
