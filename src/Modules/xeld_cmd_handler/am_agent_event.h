// VM scan status events (0x132001 to 0x132005, 0x132009) to agent event texts on the am channel;
// application-control and integrity-monitoring scans' status goes on to those modules instead.
#pragma once

#include <stdint.h>

#include <string>

#include "xeld_event.h"
#include "xeld_cmd_handler.h"
#include "xeld_scan.h"

// 0, or the sender's result; -1 (logged, nothing sent) for a missing or short status record.
int handle_agent_event(xeld_event *event);
// The VM id and the event's agent text; an event id without a text leaves the text as it was.
int convert_agent_event(const xeld_event *event, KvAm_VmId vm_id, std::string &text);
// Sends the payload on to a module as a synchronous event from the bridge, which owns the payload
// from here: -1 when no event could be made (the payload is freed) or the send failed; else the
// reply's 32-bit status, 0 without one.
int handle_agent_event_helper(uint32_t destination, uint32_t event_id, void *payload, uint64_t size,
                              xeld_release_func release);
// Any agent text for a VM (the id is read up to 47 characters). Nothing calls it.
int issue_agent_event(const char *vm_id, const char *text);

// Quarantine-limit warnings (9010 one VM's limit, 9011 the appliance's), health-check category
// events (9303 state 1, else 9302) and the Pelk server connection (9013 connected, else 9012).
// Each returns the sender's result; the handlers -1 (logged, nothing sent) for a missing or short
// record. Other modules' NULL texts print as empty texts.
int issue_agent_event_vm_qtn_full(const xeld_qtn_full_t *record, uint64_t used_kb, uint64_t max_mb, uint64_t size);
int issue_agent_event_sys_qtn_full(const xeld_qtn_full_t *record, uint64_t used_kb, uint64_t max_mb, uint64_t size);
int issue_agent_event_hc_cat_common(int code, const char *message);
int issue_agent_event_pelk_server_connected(const char *server);
int issue_agent_event_pelk_server_disconnected(const char *server, const char *message);
int handle_qtn_full_event(xeld_event *event);
int handle_hc_cat_common_event(xeld_event *event);
int handle_pelk_connection_event(xeld_event *event);

// Pass-through reports: the payload bytes as the body, VM "0" (application control on channel ac
// with code 7, real-time integrity code 15, integrity monitoring the caller's code 18 to 21); the
// inventory report as a global event with the report's own code. Each returns 0 (the inventory
// report -1, logged, for a missing or short record).
int handle_ac_event(xeld_event *event);
int handle_rtim_report(xeld_event *event);
int handle_im_event(xeld_event *event, int32_t code);
int handle_ac_inv_report(xeld_event *event);
// The feedback record as JSON to the agent (code 22, VM "0000-0000-0000"): -1 without event,
// payload or JSON text, else the sender's result.
int handle_suspicious_event(xeld_event *event);
