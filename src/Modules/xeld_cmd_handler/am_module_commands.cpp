// Command functions of the outside modules: SAP scan, self-protection, sensor, integrity monitoring
// and application control. Their requests and reply records are opaque bytes to the bridge; a body
// lent as payload ("borrowed") is taken back before the event's release.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "am_command_events.h"
#include "xeld_log.h"
#include "xeld_scan.h"

namespace {

// Serves ac_build_inventory twice: as the least length accepted and as the exact length sent on.
const uint32_t kInventoryRequestSize = 1540;
// These two codes let a caller tell a lack of memory from the general -1: this one comes from
// SendFlag, the next from rtim_set_config.
const int32_t kNoMemoryForData = -14;
const int32_t kNoMemoryForCopy = -12;
// The application control commands leave their first parameter unnamed and log under this fixed
// identifier, where the integrity commands log under the caller's vm.
const char kApplicationControlUuid[] = XELD_LOCAL_VM_ID;

// A u32 flag to a module; the send result, -14 without memory for the flag.
int32_t SendFlag(const char *function, const char *what, int32_t flag, XELD_MODULE_ID dst, XELD_EVENT_ID id) {
    // The caller's name comes in as a parameter because __func__ here would give SendFlag, and
    // both the permission check and the log need the real command.
    if (!should_execute_ipc_command(function)) return -1;
    XELD_LOG(LOG_INFO, "cmd_handler - %s() sending %s (%d) to module", function, what, flag);
    // On the heap, not the stack, because the event takes the payload over and disposes of it at
    // its release.
    uint32_t *data = (uint32_t *)malloc(sizeof *data);
    if (!data) {
        XELD_LOG(LOG_ERR, "cmd_handler - %s() send data failed: %d", function, kNoMemoryForData);
        return kNoMemoryForData;
    }
    *data = (uint32_t)flag;
    xeld_event *event = new_command_event(dst, id);
    if (!event) {
        // The event never came to own the flag, so it has to be freed here; after set_payload a
        // free would be a second one.
        free(data);
        return -1;
    }
    set_payload(event, data, sizeof *data);
    const int rc = send_xeld_event_sync(event);
    xeld_event_release(event);
    if (rc != 0) XELD_LOG(LOG_CRIT, "cmd_handler - %s() send event sync failed: %d", function, rc);
    // The sender's own code is handed back unchanged, unlike most commands here, which reduce a
    // failed send to -1.
    return rc;
}

// The sensor's text replies: the body (copied, or lent when borrowed) to 0x57d000; 0 and the
// answered text once delivered.
int32_t SensorText(const char *event_name, wxString &text, const void *body, uint32_t len,
                   XELD_EVENT_ID id, bool borrowed) {
    // The cast only satisfies the payload's type. A borrowed body goes out as the caller's own
    // memory, without a copy, and must stay valid until the synchronous send returns.
    void *payload = const_cast<void *>(body);
    // The order of the test matters: for a borrowed body the copy is never attempted, so a null
    // result here always means that copying failed.
    if (!borrowed && !(payload = copy_bytes(body, len))) {
        XELD_LOG(LOG_ERR, "Allocate req_data failed");
        return -1;
    }
    xeld_event *event = new_command_event(XELD_MODULE_ID_SENSOR, id);
    if (!event) {
        XELD_LOG(LOG_ERR, "Allocate event failed");
        // Only a copy may be freed; a borrowed body still belongs to the caller.
        if (!borrowed) free(payload);
        return -1;
    }
    set_payload(event, payload, len);
    const int rc = send_xeld_event_sync(event);
    // Must come before the release and on failure too, or the release would dispose of memory that
    // the caller owns. A copied payload is left attached so that the release does free it.
    if (borrowed) detach_payload(event);
    // The answer lives in the event, so it is read out before the release. After a failed send
    // text keeps its former content.
    if (rc == 0) text = result_text(event);
    xeld_event_release(event);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "Send event for %s failed, rc=%d", event_name, rc);
        return -1;
    }
    return 0;
}

// The body to the generic sender, as a copy; NULL when out of memory (the send then fails).
int32_t SendBodyCopy(XELD_MODULE_ID dst, XELD_EVENT_ID id, const void *body, uint32_t len) {
    void *copy = copy_bytes(body, len);
    if (!copy) return -1;
    // The copy is handed over with the call and not freed here afterwards, whatever the call
    // returns; its result goes back to the caller as it is.
    return send_event_to_module(dst, id, copy, len);
}

// The body lent to dst; 0 and the answered record taken over once delivered. The process check
// logs its failures.
int32_t TakeReplyToBody(XELD_MODULE_ID dst, XELD_EVENT_ID id, const void *body, uint32_t len, ResultBlock &out,
                        bool log_failures = false) {
    // Differs from SensorText in that the answer is a block moved to the caller, not text, and
    // that the body is always lent, never copied.
    xeld_event *event = new_command_event(dst, id);
    if (!event) {
        if (log_failures) XELD_LOG(LOG_ERR, "xeld_event_alloc failed\n");
        return -1;
    }
    set_payload(event, const_cast<void *>(body), len);
    const int rc = send_xeld_event_sync(event);
    // Done straight after the send, before the result is looked at, so that success and failure
    // both reach the release without the caller's body attached.
    detach_payload(event);
    if (rc == 0)
        out = take_result(event);
    else if (log_failures)
        XELD_LOG(LOG_ERR, "send_xeld_event_sync failed\n");
    // By now a successful result has been moved to out, so the release no longer disposes of it.
    // On failure out is left untouched.
    xeld_event_release(event);
    return rc == 0 ? 0 : -1;
}

// A 64-bit figure as a JSON number; beyond 2^53 a double would round it, so its exact digits.
cJSON *JsonNumber(uint64_t value) {
    // Up to 2^53, which is 9007199254740992, a double holds each whole number exactly. The next
    // one, 9007199254740993, would be rounded to ...992, so it takes the path below.
    if (value <= (1ull << 53)) return cJSON_CreateNumber((double)value);
    // The largest 64-bit value has 20 digits and needs 21 bytes with its NUL, so 24 are enough.
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRIu64, value);
    // Raw text is printed as it stands and without quotes, so a reader of the JSON still sees a
    // number.
    return cJSON_CreateRaw(digits);
}

// Returns the status as one flat object, or an empty string if any step runs out of memory. A
// finished object is never empty text, so the caller can use emptiness as the failure sign.
wxString SapStatusJson(const xeld_sap_status &status) {
    // The order of the rows is the order of the keys in the output, and a new figure needs only a
    // row here.
    const struct {
        const char *name;
        uint64_t value;
    } fields[] = {
        {"session", status.session},
        {"sessionRejected", status.sessions_rejected},
        {"sessionTotal", status.sessions_total},
        {"sessionLastTime", status.last_session_time},
        {"scanTotal", status.scans_total},
        {"scanLastTime", status.last_scan_time},
    };
    cJSON *object = cJSON_CreateObject();
    if (!object) return wxString();
    for (const auto &field : fields) {
        cJSON *number = JsonNumber(field.value);
        // Once added, the number belongs to the object and goes with it. If adding failed it still
        // stands alone and needs its own delete, and cJSON_Delete accepts the null left by a
        // failed creation.
        if (!number || !cJSON_AddItemToObject(object, field.name, number)) {
            cJSON_Delete(number);
            cJSON_Delete(object);
            return wxString();
        }
    }
    char *printed = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    if (!printed) return wxString();
    // The text is converted into its own string first, because the printed buffer came from cJSON
    // and has to go back through cJSON_free.
    const wxString text = wxString::FromUTF8(printed);
    cJSON_free(printed);
    return text;
}

}  // namespace

int32_t am_set_sapscan_ability(int32_t flag) {
    return SendFlag(__func__, "enableSapscan", flag, XELD_MODULE_ID_SAPSCAN, XELD_EVENT_SAPSCAN_SET_ABILITY);
}

int32_t am_set_self_protection(int32_t flag) {
    return SendFlag(__func__, "enableSelfprotection", flag, XELD_MODULE_ID_SELF_PROTECTION,
                    XELD_EVENT_SELF_PROTECTION_SET_ENABLE);
}

int32_t sap_get_status(wxString &text) {
    if (!should_execute_ipc_command(__func__)) return -1;
    // Cleared at the start because the return value is decided by whether text was filled: an old
    // text left in place would make a failed query look successful.
    text.clear();
    xeld_event *event = new_command_event(XELD_MODULE_ID_SAPSCAN, XELD_EVENT_SAPSCAN_GET_STATUS);
    if (!event) return -1;
    // A result with a known size must cover the whole status, so a shorter one is not read. A
    // result of unknown size is taken as a full status, since there is no length to compare.
    if (send_xeld_event_sync(event) == 0 && event->result &&
        (event->result_size == kUnknownResultSize || event->result_size >= sizeof(xeld_sap_status))) {
        // Copied into a local variable because the result is an untyped block, which need not be
        // aligned for the structure.
        xeld_sap_status status;
        memcpy(&status, event->result, sizeof status);
        text = SapStatusJson(status);
    }
    xeld_event_release(event);
    // One test covers a failed send, a missing or short result and a failed JSON build, all of
    // which leave text empty.
    return text.empty() ? -1 : 0;
}

int32_t am_get_sensor_indicator(wxString &text, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_INFO, "%s", __func__);
    // The last argument asks for a copy of the body, so the event owns its payload and the
    // caller's buffer is not lent out.
    return SensorText("XELD_EVENT_HOLB_GET_SENSOR_INDICATOR", text, body, len,
                      XELD_EVENT_HOLB_GET_SENSOR_INDICATOR, false);
}

int32_t am_get_sensor_activity(wxString &text, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_INFO, "%s", __func__);
    return SensorText("XELD_EVENT_HOLB_GET_SENSOR_ACTIVITY", text, body, len,
                      XELD_EVENT_HOLB_GET_SENSOR_ACTIVITY, false);
}

int32_t sensor_handle_command(wxString &text, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_INFO, "%s", __func__);
    // Refused here because the body is lent as it is: without this test the sensor would get a
    // null or empty payload.
    if (!body || len == 0) {
        XELD_LOG(LOG_ERR, "Empty request");
        return -1;
    }
    // Lends the body in place of copying it, so the caller's buffer must remain unchanged until
    // this returns.
    return SensorText("XELD_EVENT_HOLB_HANDLE_COMMAND", text, body, len,
                      XELD_EVENT_HOLB_HANDLE_COMMAND, true);
}

int32_t sensor_set_xdr_config(const char *vm, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    // Sets the identifier for the log lines that follow, so it comes before any step that may log.
    xeld_log_set_uuid(vm);
    void *copy = copy_bytes(body, len);
    if (!copy) return -1;
    xeld_event *event = new_command_event(XELD_MODULE_ID_SENSOR, XELD_EVENT_HOLB_SET_XDR_CONFIG);
    if (!event) {
        // Still owned here, as the event that would have taken the copy was not made.
        free(copy);
        return -1;
    }
    set_payload(event, copy, len);
    const int rc = send_xeld_event_sync(event);
    xeld_event_release(event);
    // The sender's code is dropped, so callers see only 0 or -1.
    return rc == 0 ? 0 : -1;
}

int32_t rtim_set_config(const char *vm, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_INFO, "rtim_set_config len = %d\n", (int)len);
    // An absent configuration gets its own log line and -1, which keeps it apart from the -12 for
    // a failed copy below.
    if (!body || len == 0) {
        XELD_LOG(LOG_ERR, "rtim_set_config refused: no configuration in the request");
        return -1;
    }
    void *copy = copy_bytes(body, len);
    if (!copy) return kNoMemoryForCopy;
    return send_event_to_module(XELD_MODULE_ID_IM, XELD_EVENT_IM_SET_RTIM_CONFIG, copy, len);
}

// The body and its length are unnamed because they are not used: the event goes out without a
// payload, and whatever the request carried is ignored. The same holds for im_scan_for_changes.
int32_t im_build_baseline(const char *vm, const void *, uint32_t) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    return send_event_to_module(XELD_MODULE_ID_IM, XELD_EVENT_IM_BUILD_BASELINE, nullptr, 0);
}

int32_t im_scan_for_changes(const char *vm, const void *, uint32_t) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    return send_event_to_module(XELD_MODULE_ID_IM, XELD_EVENT_IM_SCAN_FOR_CHANGES, nullptr, 0);
}

int32_t im_set_ruleset(const char *vm, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    // Needs no reply, so the body is copied and handed over; the status and baseline queries lend
    // theirs and take a block back.
    return SendBodyCopy(XELD_MODULE_ID_IM, XELD_EVENT_IM_SET_RULESET, body, len);
}

int32_t im_get_status(const char *vm, const void *body, uint32_t len, ResultBlock &status) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    // The status block is filled only when 0 is returned, and the caller then owns it.
    return TakeReplyToBody(XELD_MODULE_ID_IM, XELD_EVENT_IM_GET_STATUS, body, len, status);
}

int32_t im_migrate_baseline(const char *vm, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    return SendBodyCopy(XELD_MODULE_ID_IM, XELD_EVENT_IM_MIGRATE_BASELINE, body, len);
}

int32_t im_get_baseline(const char *vm, const void *body, uint32_t len, ResultBlock &data) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(vm);
    const int32_t rc = TakeReplyToBody(XELD_MODULE_ID_IM, XELD_EVENT_IM_GET_BASELINE, body, len, data);
    // Logged only after success; a failed baseline query leaves no line from this function, as
    // TakeReplyToBody was not asked to log either.
    if (rc == 0) XELD_LOG(LOG_NOTICE, "cmd_handler - %s done", __func__);
    return rc;
}

// The inventory request is a fixed record: a shorter body would be read past its end.
int32_t ac_build_inventory(const char *, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(kApplicationControlUuid);
    if (!body || len < kInventoryRequestSize) {
        XELD_LOG(LOG_ERR, "cmd_handler - %s() refused: the request holds %u bytes, not %u", __func__, (unsigned)len,
                 (unsigned)kInventoryRequestSize);
        return -1;
    }
    // Sends the fixed length and not len: of a body of 2000 bytes only the first 1540 go on, and
    // the rest is dropped.
    return SendBodyCopy(XELD_MODULE_ID_AC, XELD_EVENT_AC_BUILD_INVENTORY, body, kInventoryRequestSize);
}

// The text is copied within the result's size, so the reply always ends in its own NUL.
int32_t ac_get_inventory(const char *, const void *body, uint32_t len, ResultBlock &text) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(kApplicationControlUuid);
    // Copied and not lent, so there is no detach below and the release disposes of it on both
    // outcomes.
    void *copy = copy_bytes(body, len);
    if (!copy) return -1;
    xeld_event *event = new_command_event(XELD_MODULE_ID_AC, XELD_EVENT_AC_GET_INVENTORY);
    if (!event) {
        free(copy);
        return -1;
    }
    set_payload(event, copy, len);
    const int rc = send_xeld_event_sync(event);
    if (rc == 0 && event->result) {
        // A known size limits the search for the NUL: a result of 10 bytes without one gives n =
        // 10 and a block of 11. With an unknown size the text itself must be terminated, as strlen
        // has nothing else to stop it.
        const char *answer = (const char *)event->result;
        const size_t n =
            event->result_size == kUnknownResultSize ? strlen(answer) : strnlen(answer, event->result_size);
        text.data = malloc(n + 1);
        if (text.data) {
            memcpy(text.data, answer, n);
            ((char *)text.data)[n] = '\0';
            // The size includes the terminator, so it is one more than the length of the text.
            text.size = n + 1;
        }
    }
    xeld_event_release(event);
    // 0 means that the request was delivered. A module may answer without a result, so the caller
    // has to look at text.data before using it.
    return rc == 0 ? 0 : -1;
}

int32_t ac_set_rulesets(const char *, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(kApplicationControlUuid);
    return SendBodyCopy(XELD_MODULE_ID_AC, XELD_EVENT_AC_SET_RULESETS, body, len);
}

int32_t ac_set_config(const char *, const void *body, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(kApplicationControlUuid);
    return SendBodyCopy(XELD_MODULE_ID_AC, XELD_EVENT_AC_SET_CONFIG, body, len);
}

int32_t ac_get_status(const char *, const void *body, uint32_t len, ResultBlock &status) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(kApplicationControlUuid);
    return TakeReplyToBody(XELD_MODULE_ID_AC, XELD_EVENT_AC_GET_STATUS, body, len, status);
}

// The bytes are copied: a size the receiver did not know cannot be.
int32_t ac_get_metrics(const char *, ResultBlock &data) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(kApplicationControlUuid);
    xeld_event *event = new_command_event(XELD_MODULE_ID_AC, XELD_EVENT_AC_GET_METRICS);
    if (!event) return -1;
    // The sender's code is narrowed to 0 or -1 at once, since rc may still turn to -1 below when
    // the reply's length is refused.
    int32_t rc = send_xeld_event_sync(event) == 0 ? 0 : -1;
    // No result, or one of zero bytes, is not an error: data stays as it was and 0 is returned.
    if (rc == 0 && event->result && event->result_size != 0) {
        // Both cases are refused before malloc and memcpy, which need a real length. The upper
        // limit keeps the size within 32 bits; a reply of 4,294,967,296 bytes is already one too
        // long.
        if (event->result_size == kUnknownResultSize || event->result_size > UINT32_MAX) {
            XELD_LOG(LOG_ERR, "cmd_handler - %s() refused: a reply of unknown or oversized length", __func__);
            rc = -1;
        } else if ((data.data = malloc(event->result_size))) {
            // The caller gets its own block, so the release below can dispose of the module's
            // result as usual.
            memcpy(data.data, event->result, event->result_size);
            data.size = event->result_size;
        }
    }
    xeld_event_release(event);
    return rc;
}

int32_t ac_check_running_process_status(const char *, const void *body, uint32_t len, ResultBlock &status) {
    if (!should_execute_ipc_command(__func__)) return -1;
    xeld_log_set_uuid(kApplicationControlUuid);
    // The final true turns on the failure logging in TakeReplyToBody, which the other queries
    // leave off.
    return TakeReplyToBody(XELD_MODULE_ID_AC, XELD_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS, body, len, status, true);
}
