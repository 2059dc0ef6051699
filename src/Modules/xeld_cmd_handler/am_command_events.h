// What the command functions share: making and sending their events and reading the replies.
// A reply is read only inside the result its receiver handed back (result_size, or up to a NUL
// when the size is kUnknownResultSize): a short record never makes the bridge read past it.
#pragma once

#include <stdint.h>

#include <wx/string.h>

#include "am_commands.h"
#include "xeld_event.h"

// An event of the bridge's (source 0x132000) or of the daemon core's (source 0x100400).
xeld_event *new_command_event(XELD_MODULE_ID dst, XELD_EVENT_ID id, XELD_MODULE_ID src = XELD_MODULE_ID_CMD_HANDLER);
// The payload with its size; NULL release: free. The event owns it from here.
void set_payload(xeld_event *event, void *payload, uint64_t size);
// A borrowed payload is taken back before the release, which then frees nothing of it.
void detach_payload(xeld_event *event);

// The 32-bit status at the start of the result; missing when there is none or it is shorter.
int32_t result_status(const xeld_event *event, int32_t missing);
// The result as UTF-8 text up to its NUL or its size; empty without one, or when invalid.
wxString result_text(const xeld_event *event);
// The result taken over: the event's result pointer, size and release cleared.
ResultBlock take_result(xeld_event *event);
void release_block(ResultBlock &block);

// Copies of request parts for payloads, NUL-terminated (the size stays len); NULL when out of
// memory.
void *copy_bytes(const void *body, uint32_t len);
char *copy_text(const char *text);

// Sends the payload (freed with free, also when no event can be made) synchronously; false when it
// could not be sent. *status: the status reply, or missing when none came back.
bool send_for_status(XELD_MODULE_ID dst, XELD_EVENT_ID id, XELD_MODULE_ID src, void *payload, uint64_t size,
                     int32_t missing, int32_t *status);
// Sends synchronously and releases the event (its payload goes with it): the send result, else
// the status reply, 0 when none came back.
int32_t deliver_event(xeld_event *event);
// Sends the payload (freed with free) synchronously from the bridge; the status reply, or -1
// when none came back.
int32_t send_event_to_module(XELD_MODULE_ID dst, XELD_EVENT_ID id, void *payload, uint64_t size);
// The scan start record to the on-demand scan module; its status (0 when it answers nothing).
int32_t start_am_scan(const char *vm, uint32_t type, uint32_t kind);
// A copy of the output path's first len characters to the top-N query; the send result.
int32_t am_get_topn_info_internal(const void *path, uint32_t len, XELD_MODULE_ID dst, XELD_EVENT_ID id);
