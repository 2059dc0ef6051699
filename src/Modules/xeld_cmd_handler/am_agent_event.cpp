// VM scan status to agent texts: the code family B is 9200 for request kind 3 and 9000 otherwise;
// the counters go out in the order c1, c3, c2, c4, c5.
#include "am_agent_event.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <wx/log.h>

#include "am_event_ipc.h"
#include "event_text.h"
#include "xeld_event_ids.h"
#include "xeld_feedback.h"
#include "xeld_log.h"

namespace {

// Request kind 3 decides three things: the 9200 code family, its own scan-type rule in
// AgentScanType, and the branch of handle_agent_event that reports a completed scan through
// kvam_im_scan_complete instead of a text.
const int32_t kIntegrityKind = 3;   // request kind of the 9200 family and the integrity completion
// A status of this kind ends handle_agent_event with 0 before a text is built, so the agent hears
// nothing of it.
const int32_t kIgnoredKind = 4;
// Looked at only for request kind 3, where this profile gives scan type 1 and every other profile
// 0.
const int32_t kLocationProfile = 5;
// Statuses with this profile or the next go on to another module as events, not to the agent as
// texts.
const int32_t kProfileAppControl = 6;
const int32_t kProfileIntegrity = 7;

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass below uses up args, so the writing pass needs a copy taken before it.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // n does not count the NUL. A negative n (a formatting error) and 0 both give an empty string.
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    // The extra byte is for the NUL, which lands on the string's own terminator at index n; with a
    // size of n the last character would be lost.
    if (n > 0) vsnprintf(&text[0], (size_t)n + 1, format, again);
    va_end(again);
    return text;
}

// The second field of each text. Kind 3 is settled first, so a manual or scheduled profile counts
// only for the other kinds; whatever matches nothing is 0.
int AgentScanType(const xeld_scan_vm_status &s) {
    if (s.request_kind == kIntegrityKind) return s.profile == kLocationProfile ? 1 : 0;
    if (s.profile == XELD_SCAN_PROFILE_MANUAL) return 1;
    if (s.profile == XELD_SCAN_PROFILE_SCHEDULED) return 2;
    return 0;
}

// b is the family's base and t the scan type. A manual scan of the 9000 family cancelled with rc 0
// and c1=10, c2=1, c3=2, c4=0 gives "9006|1|10|2|1|0"; c5 goes out only with a completed scan.
std::string StoppedText(const xeld_scan_vm_status &s, int b, int t) {
    switch (s.reason) {
    case XELD_SCAN_VM_RC_COMPLETED:
        return Format("%d|%d|%u|%u|%u|%u|%u", b + 2, t, s.c1, s.c3, s.c2, s.c4, s.c5);
    case XELD_SCAN_VM_RC_CANCELLED:
        // rc tells a cancel that worked (+6, with counters) from one that failed (+7, with rc and
        // task_alive in place of the counters).
        if (s.rc == 0) return Format("%d|%d|%u|%u|%u|%u", b + 6, t, s.c1, s.c3, s.c2, s.c4);
        return Format("%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", b + 7, t, s.rc, s.task_alive);
    case XELD_SCAN_VM_RC_START_FAILED:
        return Format("%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", b + 8, t, s.c1, s.rc, s.task_alive);
    // Takes every reason not named above; the raw reason stays in the text so that these can still
    // be told apart.
    default:
        return Format("%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", b + 3, t, s.c1, s.c3,
                      s.c2, s.c4, s.reason, s.rc, s.task_alive);
    }
}

const KvAm_VmId kPassThroughVm = "0";   // zero bytes after the text
// The one inventory code whose report carries a body; the others are sent with a null body and
// length 0.
const uint32_t kInventoryWithNumbers = 12;
const KvAm_VmId kSuspiciousVm = "0000-0000-0000";

// Printing a null pointer with %s is undefined, so texts from other modules pass through here
// first.
const char *OrEmpty(const char *text) { return text ? text : ""; }

// A record of another module: present, and at least its size when the size is set (the system's
// own senders leave it unset).
bool HasRecord(const xeld_event *event, size_t size, const char *handler) {
    // For a 64-byte record, sizes 0, 64 and 65 pass and 63 is refused.
    if (event && event->payload && (event->payload_size == 0 || event->payload_size >= size)) return true;
    XELD_LOG(LOG_ERR, "%s: event 0x%X without its %zu-byte record", handler, event ? event->event_id : 0u, size);
    return false;
}

// The format must take exactly three unsigned longs, to match the casts below. Only used_kb is
// converted, rounding down: 2047 KB prints as 1. Even with three 20-digit numbers both callers'
// texts fit the 160 bytes.
int QuarantineText(const xeld_qtn_full_t *record, const char *format, uint64_t used_kb, uint64_t max_mb,
                   uint64_t size) {
    KvAm_VmId vm_id;
    CopyVmId(record->uuid, vm_id);
    char text[160];
    snprintf(text, sizeof text, format, (unsigned long)(used_kb / 1024), (unsigned long)max_mb, (unsigned long)size);
    wxLogInfo(wxS("calling kvam_agentEvent"));
    return kvam_agentEvent(vm_id, text, KVAM_EVT_CHANNEL_AM);
}

int SysText(const std::string &text) {
    XELD_LOG(LOG_NOTICE, "kvam_agentSysEvent(%s)", text.c_str());
    wxLogInfo(wxS("calling kvam_agentSysEvent"));
    return kvam_agentSysEvent(text.c_str());
}

// A payload without a release function is given to free, so it must have come from malloc.
void ReleasePayload(void *payload, xeld_release_func release) {
    if (release)
        release(payload);
    else
        free(payload);
}

}  // namespace

// Reads the payload unchecked: the caller must have made sure of the record, as handle_agent_event
// does with HasRecord. The result is 0 with or without a text, so it does not tell whether one was
// made.
int convert_agent_event(const xeld_event *event, KvAm_VmId vm_id, std::string &text) {
    const xeld_scan_vm_status &s = *(const xeld_scan_vm_status *)event->payload;
    CopyVmId(s.vm_id, vm_id);
    // The event's offset is added to this base: a stalled scan is 9209 for kind 3 and 9009
    // otherwise.
    const int b = s.request_kind == kIntegrityKind ? 9200 : 9000;
    const int t = AgentScanType(s);
    switch (event->event_id) {
    case XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED: text = Format("%d|%d|%u", b + 1, t, 0u); break;
    case XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED: text = StoppedText(s, b, t); break;
    case XELD_EVENT_CMD_HANDLER_SCAN_VM_PAUSED: text = Format("%d|%d|vm scan paused", b + 4, t); break;
    case XELD_EVENT_CMD_HANDLER_SCAN_VM_RESUMED: text = Format("%d|%d|vm scan resumed", b + 5, t); break;
    case XELD_EVENT_CMD_HANDLER_SCAN_VM_STALLED: text = Format("%d|%d|vm scan stalled", b + 9, t); break;
    case XELD_EVENT_CMD_HANDLER_SCAN_DIR_DEPTH_EXCEEDED:
        // Another module's text: NULL prints as the empty text.
        text = Format("%d|%d|%s|A directory was not scanned because the directory depth exceeded the maximum "
                      "directory depth limit.",
                      b + 19, t, s.dir_path ? s.dir_path : "");
        break;
    default: return 0;
    }
    XELD_LOG(LOG_INFO, "convert_agent_event = '%s'", text.c_str());
    return 0;
}

int handle_agent_event_helper(uint32_t destination, uint32_t event_id, void *payload, uint64_t size,
                              xeld_release_func release) {
    xeld_event *e = xeld_event_alloc(0);
    if (!e) {
        // The caller has given the payload up whatever the result, so it must be freed here, where
        // no event exists to carry it.
        ReleasePayload(payload, release);
        return -1;
    }
    e->src = XELD_MODULE_ID_CMD_HANDLER;
    e->dst = (XELD_MODULE_ID)destination;
    e->event_id = event_id;
    // Payload, size and release function travel together, so that the payload can later be freed
    // the way its maker asks.
    e->payload = payload;
    e->payload_size = size;
    e->payload_release = release;
    int rc = send_xeld_event_sync(e) == 0 ? 0 : -1;
    // The status is copied out before the event that holds it is released. A reply shorter than 4
    // bytes is ignored and leaves 0.
    if (rc == 0 && e->result && e->result_size >= sizeof(int32_t)) rc = *(const int32_t *)e->result;
    xeld_event_release(e);
    return rc;
}

int handle_agent_event(xeld_event *event) {
    if (!HasRecord(event, sizeof(xeld_scan_vm_status), __func__)) return -1;
    // s points into the payload, so it must not be read once the payload has been handed on below.
    const xeld_scan_vm_status &s = *(const xeld_scan_vm_status *)event->payload;
    if (s.request_kind == kIgnoredKind) return 0;
    KvAm_VmId vm_id;
    std::string text;
    convert_agent_event(event, vm_id, text);
    XELD_LOG(LOG_CRIT, "kvam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X", vm_id,
             text.c_str(), s.profile, s.request_kind, s.reason, event->event_id);
    // Comes before the profile test, so a completed kind 3 scan is reported here even with profile
    // 6 or 7, and its payload stays with this event. Kind 3 scans that stop for another reason go
    // on to the branches below.
    if (s.request_kind == kIntegrityKind && event->event_id == XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED &&
        s.reason == XELD_SCAN_VM_RC_COMPLETED) {
        wxLogInfo(wxS("calling kvam_im_scan_complete"));
        kvam_im_scan_complete(vm_id);
        return 0;
    }
    if (s.profile == kProfileAppControl || s.profile == kProfileIntegrity) {
        // The forwarded event takes the payload over; this one then frees nothing.
        handle_agent_event_helper(s.profile == kProfileAppControl ? XELD_MODULE_ID_AC : XELD_MODULE_ID_IM,
                                  event->event_id, event->payload, event->payload_size, event->payload_release);
        // Cleared whether or not the forwarding worked, since the helper disposes of the payload
        // on failure too; leaving the pointer would let it be freed twice.
        event->payload = nullptr;
        event->payload_size = 0;
        event->payload_release = nullptr;
        return 0;
    }
    wxLogInfo(wxS("calling kvam_agentEvent"));
    return kvam_agentEvent(vm_id, text.c_str(), KVAM_EVT_CHANNEL_AM);
}

int issue_agent_event(const char *vm_id, const char *text) {
    // The initializer zeroes all 48 bytes and at most 47 are copied, so the id stays terminated; a
    // null vm_id gives an empty id.
    KvAm_VmId id = "";
    if (vm_id) strncpy(id, vm_id, sizeof id - 1);
    return kvam_agentEvent(id, text, KVAM_EVT_CHANNEL_AM);
}

// The record supplies only the VM id; the numbers printed are the arguments.
int issue_agent_event_vm_qtn_full(const xeld_qtn_full_t *record, uint64_t used_kb, uint64_t max_mb, uint64_t size) {
    return QuarantineText(record, "9010|%lu|%lu|%lu|vm quarantine limit", used_kb, max_mb, size);
}

int issue_agent_event_sys_qtn_full(const xeld_qtn_full_t *record, uint64_t used_kb, uint64_t max_mb, uint64_t size) {
    return QuarantineText(record, "9011|%lu|%lu|%lu|appliance quarantine limit", used_kb, max_mb, size);
}

int issue_agent_event_hc_cat_common(int code, const char *message) {
    return SysText(Format("%d|%s", code, OrEmpty(message)));
}

int issue_agent_event_pelk_server_connected(const char *server) {
    return SysText(Format("9013|%s|Velt Server Connected", OrEmpty(server)));
}

int issue_agent_event_pelk_server_disconnected(const char *server, const char *message) {
    return SysText(Format("9012|%s|Error message is %s .", OrEmpty(server), OrEmpty(message)));
}

int handle_qtn_full_event(xeld_event *event) {
    if (!HasRecord(event, sizeof(xeld_qtn_full_t), __func__)) return -1;
    const xeld_qtn_full_t *r = (const xeld_qtn_full_t *)event->payload;
    // A nonzero scope means one VM's limit, zero the appliance's. used_kb is passed in KB and
    // max_space_mb in MB; QuarantineText brings them to the same unit.
    return r->scope ? issue_agent_event_vm_qtn_full(r, r->used_kb, r->max_space_mb, r->file_size)
                    : issue_agent_event_sys_qtn_full(r, r->used_kb, r->max_space_mb, r->file_size);
}

int handle_hc_cat_common_event(xeld_event *event) {
    if (!HasRecord(event, sizeof(xeld_hc_cat_common), __func__)) return -1;
    const xeld_hc_cat_common *r = (const xeld_hc_cat_common *)event->payload;
    // Only state 1 gives 9303; every other value counts as 9302.
    return issue_agent_event_hc_cat_common(r->state == 1 ? 9303 : 9302, r->message);
}

int handle_pelk_connection_event(xeld_event *event) {
    if (!HasRecord(event, sizeof(xeld_pelk_connection), __func__)) return -1;
    const xeld_pelk_connection *r = (const xeld_pelk_connection *)event->payload;
    // The reason is used only when the state is not 1; a connected server's text has no place for
    // it.
    return r->state == 1 ? issue_agent_event_pelk_server_connected(r->server)
                         : issue_agent_event_pelk_server_disconnected(r->server, r->reason);
}

// The event must not be null. Its payload is passed on unread, so no record size is checked here
// or in the next two handlers.
int handle_ac_event(xeld_event *event) {
    XELD_LOG(LOG_DEBUG, "calling kvam_acEvent");
    kvam_acEvent(kPassThroughVm, event->payload, (uint32_t)event->payload_size);
    return 0;
}

int handle_rtim_report(xeld_event *event) {
    wxLogInfo(wxS("calling kvam_rtimEvent"));
    kvam_rtimEvent(kPassThroughVm, event->payload, (uint32_t)event->payload_size);
    return 0;
}

int handle_im_event(xeld_event *event, int32_t code) {
    XELD_LOG(LOG_DEBUG, "calling kvam_imEvent2");
    kvam_imEvent2(kPassThroughVm, code, event->payload, (uint32_t)event->payload_size);
    return 0;
}

int handle_ac_inv_report(xeld_event *event) {
    if (!HasRecord(event, sizeof(xeld_ac_inv_report_t), __func__)) return -1;
    const xeld_ac_inv_report_t &r = *(const xeld_ac_inv_report_t *)event->payload;
    wxLogInfo("calling kvam_ac_inv_report with code(%d)", (int)r.code);
    if (r.code != kInventoryWithNumbers) {
        kvam_ac_inv_report(nullptr, (int32_t)r.code, nullptr, 0);
        return 0;
    }
    char body[100];
    // The second number goes first: first=1, second=2, third=3 gives "2|1|3".
    const int n = snprintf(body, sizeof body, "%ld|%ld|%ld", (long)r.second, (long)r.first, (long)r.third);
    // snprintf returns the length the whole text would need, so it is capped at the 99 characters
    // the buffer can hold; an error counts as 0. The NUL is not part of the length.
    const uint32_t length = n < 0 ? 0 : (uint32_t)std::min<int>(n, (int)sizeof body - 1);
    kvam_ac_inv_report(nullptr, (int32_t)r.code, body, length);
    wxLogInfo("calling kvam_ac_inv_report with code(%d) and (%d)%ld|%ld|%ld", (int)r.code, (int)length, (long)r.second,
              (long)r.first, (long)r.third);
    return 0;
}

int handle_suspicious_event(xeld_event *event) {
    if (!event || !event->payload) {
        XELD_LOG(LOG_ERR, "Invalid event or event data");
        return -1;
    }
    char *json = xeld_event_convert_feedback_metadata_to_json_string((const xeld_feedback_metadata *)event->payload);
    // No string and an empty one fail alike; free accepts null, so one path serves both.
    if (!json || !*json) {
        XELD_LOG(LOG_ERR, "Failed to convert feedback to JSON");
        free(json);
        return -1;
    }
    XELD_LOG(LOG_NOTICE, "kvam_suspiciousEvent(%s, %s)", kSuspiciousVm, json);
    // The result is kept so that the string, which is this function's to free, can be released
    // before returning.
    const int rc = kvam_suspiciousEvent(kSuspiciousVm, json);
    free(json);
    return rc;
}
