// The command functions' common pattern: the ready-state gate, their events and the reading of the
// replies, and the three shared senders. Every send is synchronous unless a command says not; the
// send itself always returns 0 here, so an unreachable module shows only as a missing result.
#include "am_command_events.h"

#include <stdlib.h>
#include <string.h>

#include "cmd_handler_globals.h"
#include "xeld_log.h"
#include "xeld_scan.h"

// The stop flag is read once, at the call: zero lets the command run, any other value logs the
// name and refuses it. A stop set just afterwards does not interrupt a command already let
// through.
bool should_execute_ipc_command(const char *name) {
    if (am_cmd_handler_stop.load() == 0) return true;
    XELD_LOG(LOG_WARNING, "cmd_handler - Ingore %s() since XELD is not at ready state", name);
    return false;
}

// Returns null when the allocation fails. No payload is attached yet at that point, so the caller
// still owns its buffer and has to free it.
xeld_event *new_command_event(XELD_MODULE_ID dst, XELD_EVENT_ID id, XELD_MODULE_ID src) {
    xeld_event *event = xeld_event_alloc(0);
    if (!event) return nullptr;
    event->dst = dst;
    event->src = src;
    event->event_id = id;
    return event;
}

void set_payload(xeld_event *event, void *payload, uint64_t size) {
    event->payload = payload;
    event->payload_size = size;
    event->payload_release = nullptr;
}

// Called before the event is released, this leaves the release no payload to act on, so the buffer
// stays with the caller.
void detach_payload(xeld_event *event) {
    event->payload = nullptr;
    event->payload_size = 0;
}

// A known size below 4 counts as missing, so a 3-byte result yields the caller's fallback. An
// unknown size is taken to hold at least four bytes. memcpy keeps the read independent of the
// buffer's alignment.
int32_t result_status(const xeld_event *event, int32_t missing) {
    if (!event->result) return missing;
    if (event->result_size != kUnknownResultSize && event->result_size < sizeof(int32_t)) return missing;
    int32_t status;
    memcpy(&status, event->result, sizeof status);
    return status;
}

// With a known size the text ends at the first NUL or at the size, whichever comes first: the 4
// bytes "ab\0c" give "ab", and unterminated text is not read past its end.
wxString result_text(const xeld_event *event) {
    if (!event->result || event->result_size == 0) return wxString();
    const char *text = (const char *)event->result;
    const size_t n = event->result_size == kUnknownResultSize ? strlen(text) : strnlen(text, event->result_size);
    return wxString::FromUTF8(text, n);
}

// Moves the result out: with the fields cleared, releasing the event cannot free the block, and
// the caller must pass it to release_block.
ResultBlock take_result(xeld_event *event) {
    ResultBlock block;
    block.data = event->result;
    block.size = event->result_size;
    block.release = event->result_release;
    event->result = nullptr;
    event->result_size = 0;
    event->result_release = nullptr;
    return block;
}

void release_block(ResultBlock &block) {
    if (block.data) {
        if (block.release)
            block.release(block.data);
        else
            free(block.data);
    }
    block = ResultBlock();
}

// The extra NUL lets a body be read as a C string. Widening len before adding 1 keeps the largest
// 32-bit length from wrapping to 0 where size_t is 64-bit. An empty body, even a null one, still
// gives a one-byte buffer, so null means out of memory.
void *copy_bytes(const void *body, uint32_t len) {
    char *copy = (char *)malloc((size_t)len + 1);
    if (!copy) return nullptr;
    if (len) memcpy(copy, body, len);
    copy[len] = '\0';
    return copy;
}

char *copy_text(const char *text) { return strdup(text ? text : ""); }

// Takes over the payload on every path. *status stays unwritten when no event could be allocated,
// so read it only after true.
bool send_for_status(XELD_MODULE_ID dst, XELD_EVENT_ID id, XELD_MODULE_ID src, void *payload, uint64_t size,
                     int32_t missing, int32_t *status) {
    xeld_event *event = new_command_event(dst, id, src);
    if (!event) {
        free(payload);
        return false;
    }
    set_payload(event, payload, size);
    const int sent = send_xeld_event_sync(event);
    *status = result_status(event, missing);
    // The status had to be copied out first, because the result is reached through the event.
    xeld_event_release(event);
    return sent == 0;
}

// Consumes the event. A send error takes precedence over the status, and a missing result counts
// as 0.
int32_t deliver_event(xeld_event *event) {
    const int sent = send_xeld_event_sync(event);
    const int32_t rc = sent != 0 ? sent : result_status(event, 0);
    xeld_event_release(event);
    return rc;
}

// A missing result gives -1 here, the same as a failed send, unlike deliver_event.
int32_t send_event_to_module(XELD_MODULE_ID dst, XELD_EVENT_ID id, void *payload, uint64_t size) {
    int32_t status;
    return send_for_status(dst, id, XELD_MODULE_ID_CMD_HANDLER, payload, size, -1, &status) ? status : -1;
}

namespace {

// The scan's name in start_am_scan's lines.
const char *ScanName(uint32_t type) { return type == 1 || type == 2 ? "manual" : "scheduled"; }

}  // namespace

int32_t start_am_scan(const char *vm, uint32_t type, uint32_t kind) {
    static const char name[] = "start_am_scan";
    XELD_LOG(LOG_INFO, "cmd_handler - %s(%s(%d)) doing", name, ScanName(type), (int)type);
    xeld_amscan_start *record = (xeld_amscan_start *)calloc(1, sizeof *record);
    if (!record) return -1;
    // The copy stops one byte short and calloc zeroed the record, so a longer id is cut but stays
    // terminated.
    strncpy(record->vm_id, vm, sizeof record->vm_id - 1);
    record->scan_type = type;
    record->scan_kind = kind;
    int32_t status;
    // The fallback is 0, so a reply without a result counts as a started scan.
    if (!send_for_status(XELD_MODULE_ID_ODS, XELD_EVENT_AMSCAN_START, XELD_MODULE_ID_CMD_HANDLER, record,
                         sizeof *record, 0, &status))
        return -1;
    if (status != 0) {
        // Only type 2 is called manual here.
        XELD_LOG(LOG_NOTICE, "cmd_handler - %s(%s) failed: %d", name, type == 2 ? "manual" : "scheduled", status);
        return status;
    }
    XELD_LOG(LOG_INFO, "cmd_handler - %s(%s) done", name, ScanName(type));
    return 0;
}

int32_t am_get_topn_info_internal(const void *path, uint32_t len, XELD_MODULE_ID dst, XELD_EVENT_ID id) {
    if (!path || len == 0) {
        // The body is no text: with no bytes, there is nothing of it to show.
        XELD_LOG(LOG_ERR, "Invalid parameter: outputPath=%s, outputPathLen=%d", path ? "" : "(null)", (int)len);
        return -1;
    }
    void *copy = copy_bytes(path, len);
    if (!copy) return -1;
    xeld_event *event = new_command_event(dst, id);
    if (!event) {
        XELD_LOG(LOG_ERR, "Failed to allocate event to get topn info, event_type=0x%.08x", id);
        free(copy);
        return -1;
    }
    // The size covers the text up to its first NUL plus the terminator: a 9-byte body "/tmp/a\0xx"
    // is sent as 7 bytes.
    set_payload(event, copy, strlen((const char *)copy) + 1);
    const int sent = send_xeld_event_sync(event);
    xeld_event_release(event);
    // This is the send's own return code; a result attached to the event is not read.
    return sent;
}
