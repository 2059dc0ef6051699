// Entry of the agent bridge (cmd_handler, 0x132000): its operations record, its argument string,
// its dispatcher rows and the table through which receive_event routes every event. init and
// start run under the module manager's lock: they may send events but never call the manager.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "am_cmd_server.h"
#include "am_agent_event.h"
#include "am_commands.h"
#include "am_report_event.h"
#include "am_scan_event.h"
#include "cmd_handler_globals.h"
#include "cmd_handler_hooks.h"
#include "xeld_dispatch.h"
#include "xeld_log.h"
#include "xeld_module.h"

namespace {

const size_t kArgsBufferSize = 512;   // at most 511 characters of the argument string are read
const size_t kContextSize = 32;       // never read or written: init only needs a non-null context

const xeld_dispatch_row kDispatchRows[] = {
    {XELD_EVENT_DISPATCHER_MODULE_LOADED, 2, 1, 0},   // replay all configuration
    {XELD_EVENT_DISPATCHER_STATE_READY, 1, 1, 0},     // start the command server
};

// Digits up to the first other character; none give 0. A number past 32 bits, which saturated
// before, keeps the value as it was, with a line naming the text.
void TakeUnsigned(const char *key, const char *text, uint32_t *target) {
    uint64_t value = 0;
    for (const char *digit = text; *digit >= '0' && *digit <= '9'; digit++) {
        value = value * 10 + (uint64_t)(*digit - '0');
        if (value > UINT32_MAX) {
            XELD_LOG(LOG_WARNING, "%s: '%s' is out of range, read as %u", key, text, *target);
            return;
        }
    }
    *target = (uint32_t)value;
}

// Pieces at commas; key and value at the first and second "=", the separators skipped as a
// tokenizer does. A piece that lacks a key or a value ends the parse.
void cmd_handler_module_init_helper(const char *args) {
    if (!args) return;
    char buffer[kArgsBufferSize];
    strncpy(buffer, args, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    char *pieces = nullptr;
    for (char *piece = strtok_r(buffer, ",", &pieces); piece; piece = strtok_r(nullptr, ",", &pieces)) {
        char *parts = nullptr;
        const char *key = strtok_r(piece, "=", &parts);
        const char *value = key ? strtok_r(nullptr, "=", &parts) : nullptr;
        if (!key || !value) return;
        if (strcmp(key, "custom_ipc_conn_timeout") == 0) TakeUnsigned(key, value, &custom_ipc_conn_timeout);
    }
}

void *cmd_handler_main_thread(void *) {
    XELD_LOG(LOG_INFO, "%s()\n", __func__);
    build_pattern_softlinks();
    am_remove_stale_store_files();
    am_cmd_handler();
    return nullptr;
}

// Handlers of the routing table; they get the module context and the event.
typedef int (*EventHandler)(void *ctx, xeld_event *event);

int ReloadAllConfig(void *, xeld_event *) { return kvam_reload(); }

// The daemon sends the state-ready event once per start; a second one would rebind the socket
// under the running server, and one during the stop would start a thread that nobody joins.
int StartMainThread(void *ctx, xeld_event *) {
    std::lock_guard<std::mutex> lock(th_cmd_handler.lock);
    if (th_cmd_handler.started) {
        XELD_LOG(LOG_WARNING, "cmd_handler_main_thread is already running: state ready event ignored");
        return 0;
    }
    if (am_cmd_handler_stop.load() != 0) {
        XELD_LOG(LOG_WARNING, "cmd_handler is stopping: state ready event ignored");
        return 0;
    }
    const int error = pthread_create(&th_cmd_handler.handle, nullptr, cmd_handler_main_thread, ctx);
    if (error != 0) {
        XELD_LOG(LOG_CRIT, "Can not create cmd_handler_main_thread");
        return error;
    }
    th_cmd_handler.started = true;
    XELD_LOG(LOG_CRIT, "Create cmd_handler_main_thread to accept IPC commands");
    return 0;
}

int CheckCmdThreadStatus(void *, xeld_event *event) { return handle_check_cmd_thread_status(event); }

int ScanVmResult(void *, xeld_event *event) {
    handle_am_event(event);
    return 0;
}

int AgentEvent(void *, xeld_event *event) { return handle_agent_event(event); }
int QtnFull(void *, xeld_event *event) { return handle_qtn_full_event(event); }
int HcCatCommon(void *, xeld_event *event) { return handle_hc_cat_common_event(event); }
int PelkConnection(void *, xeld_event *event) { return handle_pelk_connection_event(event); }
int GetNotifications(void *, xeld_event *event) { return handle_kvam_get_notification_event(event); }
int AcEvent(void *, xeld_event *event) { return handle_ac_event(event); }
int AcInvReport(void *, xeld_event *event) { return handle_ac_inv_report(event); }
int RtimReport(void *, xeld_event *event) { return handle_rtim_report(event); }
// Integrity-monitoring reports keep their order in the agent's codes 18 to 21.
int ImEvent(void *, xeld_event *event) {
    return handle_im_event(event, 18 + (int32_t)(event->event_id - XELD_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED));
}
int Suspicious(void *, xeld_event *event) { return handle_suspicious_event(event); }
int BmReport(void *, xeld_event *event) { return handle_bm_report(event); }
int AdcReport(void *, xeld_event *event) { return handle_adc_report(event); }

struct EventRoute {
    XELD_EVENT_ID id;
    const char *text;      // logged before the handler runs
    int level;
    EventHandler handler;  // NULL: logged and ignored, until the bridge handles the event
    const char *done;      // logged after the handler, when set
    bool answers;          // receive_event returns the handler's value; otherwise 0
};

const char kReloadDoing[] = "reload all config: doing";
const char kReloadDone[] = "reload all config: done";

const EventRoute kEventRoutes[] = {
    {XELD_EVENT_DISPATCHER_MODULE_LOADED, kReloadDoing, LOG_NOTICE, ReloadAllConfig, kReloadDone, false},
    {XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG, kReloadDoing, LOG_NOTICE, ReloadAllConfig, kReloadDone, false},
    {XELD_EVENT_COMMON_RELOAD_CONFIG, kReloadDoing, LOG_NOTICE, ReloadAllConfig, kReloadDone, false},
    {XELD_EVENT_DISPATCHER_STATE_READY, "get state ready event", LOG_INFO, StartMainThread, nullptr, true},
    {XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED, "scan vm started", LOG_INFO, AgentEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_SCAN_VM_PAUSED, "scan vm paused", LOG_INFO, AgentEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_SCAN_VM_RESUMED, "scan vm resumed", LOG_INFO, AgentEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED, "scan vm stopped", LOG_INFO, AgentEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_SCAN_VM_STALLED, "scan vm stalled", LOG_INFO, AgentEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_SCAN_DIR_DEPTH_EXCEEDED, "scan direcotory depth exceeded", LOG_INFO, AgentEvent, nullptr,
     false},
    {XELD_EVENT_CMD_HANDLER_SCAN_VM_RESULT, "scan vm result", LOG_INFO, ScanVmResult, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, "scan quarantine full", LOG_INFO, QtnFull, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_HC_CAT_COMMON, "health check category common event", LOG_INFO, HcCatCommon, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_PELK_CONNECTION, "pelk connection event", LOG_INFO, PelkConnection, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_GET_NOTIFICATIONS, "get notifications event", LOG_INFO, GetNotifications, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, "get ac notifications event", LOG_INFO, AcEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_AC_INV_REPORT, "get ac inv report event", LOG_INFO, AcInvReport, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_RTIM_REPORT, "get rtim report event", LOG_INFO, RtimReport, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_BM_REPORT, "get bm report event", LOG_INFO, BmReport, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, "get check cmd thread status event", LOG_INFO,
     CheckCmdThreadStatus, nullptr, true},
    {XELD_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, "get ImBaselineScanCompleted event", LOG_INFO, ImEvent,
     nullptr, false},
    {XELD_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, "get ImScanForChangesComplete event", LOG_INFO, ImEvent,
     nullptr, false},
    {XELD_EVENT_CMD_HANDLER_IM_EVENT_FQ, "get IMEventFQ event", LOG_INFO, ImEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, "get ImPartialBaselineScanCompleted event", LOG_INFO,
     ImEvent, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_SUSPICIOUS, "get suspicious event", LOG_INFO, Suspicious, nullptr, false},
    {XELD_EVENT_CMD_HANDLER_ADC_REPORT, "get adc report event", LOG_INFO, AdcReport, nullptr, false},
};

void *cmd_handler_module_init(const char *args) {
    am_cmd_handler_stop.store(0);
    {
        std::lock_guard<std::mutex> lock(th_cmd_handler.lock);
        th_cmd_handler.started = false;
    }
    cmd_handler_module_init_helper(args);
    return calloc(1, kContextSize);
}

void cmd_handler_module_destroy(void *ctx) { free(ctx); }

int cmd_handler_module_start(void *) {
    printf("%s()\n", __func__);
    fflush(stdout);
    XELDDispatchEventRegister(XELD_MODULE_ID_CMD_HANDLER, sizeof kDispatchRows / sizeof kDispatchRows[0],
                              kDispatchRows);
    return 0;
}

// notify_stop came first (the manager's order): the stop flag ends the main thread, which joins
// every connection thread before it returns. The manager calls stop without its lock, so a
// connection thread inside a command that asks the manager finishes and lets the join end.
int cmd_handler_module_stop(void *) {
    printf("%s()\n", __func__);
    fflush(stdout);
    XELDDispatchEventUnregister(XELD_MODULE_ID_CMD_HANDLER, 0, nullptr);
    pthread_t handle;
    bool started;
    {
        std::lock_guard<std::mutex> lock(th_cmd_handler.lock);
        handle = th_cmd_handler.handle;
        started = th_cmd_handler.started;
        th_cmd_handler.started = false;
    }
    if (started) pthread_join(handle, nullptr);
    return 0;
}

XELD_MODULE_ID cmd_handler_module_interested_event(void) { return XELD_MODULE_ID_CMD_HANDLER; }

XELD_MODULE_ID cmd_handler_module_id(void) { return XELD_MODULE_ID_CMD_HANDLER; }

int cmd_handler_module_notify_stop(void *) {
    am_cmd_handler_stop.store(1);
    return 0;
}

// The result out-parameters are never written: the one event that answers writes into the
// result its sender attached.
int cmd_handler_module_receive_event(void *ctx, xeld_event *event, void **, uint64_t *) {
    if (!event) return 0;
    for (const EventRoute &route : kEventRoutes) {
        if (route.id != event->event_id) continue;
        XELD_LOG(route.level, "%s() - %s", __func__, route.text);
        const int rc = route.handler ? route.handler(ctx, event) : 0;
        if (route.done) XELD_LOG(route.level, "%s() - %s", __func__, route.done);
        return route.answers ? rc : 0;
    }
    return 0;
}

xeld_operations cmd_handler_module_ope = {
    cmd_handler_module_init,              // init
    cmd_handler_module_destroy,           // destroy
    cmd_handler_module_start,             // start
    cmd_handler_module_stop,              // stop
    cmd_handler_module_interested_event,  // interested_event
    cmd_handler_module_receive_event,     // receive_event
    cmd_handler_module_id,                // module_id
    nullptr,                              // crash
    cmd_handler_module_notify_stop,       // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &cmd_handler_module_ope; }
XELD_EXTERN_C_END
