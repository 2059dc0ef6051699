// The agent's commands: the request dispatcher that the command server calls, the ready-state gate
// and one command function per request code. Commands run on their request's connection thread,
// several at once, and hold no lock of the bridge while they send.
#pragma once

#include <stdint.h>

#include <list>
#include <string>

#include <wx/stream.h>
#include <wx/string.h>

#include "am_cmd_server.h"
#include "xeld_cmd_handler.h"
#include "xeld_event.h"

namespace KvaPluginAm {
class CAmGlobalConfig;
class CAmStatus;
class CAmVmConfig;
class CKvvaStatus;
class CMetricsEvent;
class CPlatformSpecifiedProcessStatusMetricsEvent;
}  // namespace KvaPluginAm

// The request dispatcher behind cmd_handler_do_rq (am_cmd_server.h): picks the command of the
// request code, hands it the parts of the request it takes and forms its reply.
int32_t do_rq(const KvAmRqHdr *hdr, const void *body, uint32_t len, wxOutputStream &text, void **reply,
              uint32_t *reply_len);
// The start of cmd_handler_body_limit (am_cmd_server.h): the largest body of the request code's
// row and its cost in the budget.
cmd_body_limit do_rq_body_limit(int32_t code);

// A result size that its receiver did not know: a text is then read to its NUL, a length word is
// taken as given.
const uint64_t kUnknownResultSize = UINT64_MAX;

// A reply record taken off an event, which the taker now owns: data, size (kUnknownResultSize
// when the receiver did not know it) and release (NULL: free).
struct ResultBlock {
    void *data = nullptr;
    uint64_t size = 0;
    xeld_release_func release = nullptr;
};

// False, with the "Ingore" line, once the bridge stops taking commands.
bool should_execute_ipc_command(const char *name);

// The configuration push (codes 1, 2, 9, 11). conf_from_agent: 1 for the agent's push, 0 for a
// replay of the stored files. The global push sets *update (when given) to 1 when the agent should
// update its components.
int32_t am_set_global_config(const KvaPluginAm::CAmGlobalConfig &config, int *update, int conf_from_agent);
int32_t am_set_vm_config(const char *vm, const KvaPluginAm::CAmVmConfig &config, int conf_from_agent);
int32_t am_delete_vm(const char *vm);
int32_t am_update_pattern();
// The largest configuration push (codes 1 and 2) and the largest stored configuration file: a
// global push whose stored form (secrets enciphered grow) would be larger is refused, and a stored
// file larger than this is not replayed.
const uint32_t kMaxConfigLen = 32u << 20;
// Codes 1 and 2: the body stored (secrets enciphered), then applied. reply: "UpdateComponent"
// when the push asks for a component update; -1, with nothing stored or applied, for a global
// push over kMaxConfigLen once stored.
int32_t am_store_global_config(const void *body, uint32_t len, wxString &reply);
int32_t am_store_vm_config(const char *vm, const void *body, uint32_t len);
// Removes the ".tmp" files that stores cut short by a crash left behind; run once before the
// command server accepts, never during a push.
void am_remove_stale_store_files();

// Scans of the on-demand scan module and the daemon core's requests.
int32_t am_scan_enqueue_scheduled(const char *vm);
int32_t am_scan_enqueue_manual(const char *vm);
int32_t im_scan_enqueue_baseline(const char *vm);
int32_t im_scan_enqueue_incremental(const char *vm);
int32_t am_scan_cancel(const char *vm);
int32_t am_scan_get_status(const char *vm, KvaPluginAm::CAmStatus &status);
int32_t am_get_kvva_status(KvaPluginAm::CKvvaStatus &status);
int32_t am_update_engine();
int32_t am_stop_vm(const char *vm);
int32_t am_vmotion_save(const char *vm);
int32_t am_vmotion_restore(const char *vm);
int32_t am_quarantine_file_restore(const char *vm, const char *name);
int32_t am_quarantine_file_delete(const char *vm, const char *name);
int32_t am_recommendation_scan(const char *vm, int32_t timeout, const wxString &request, wxString &response);
int32_t am_rts_schedule_check();
// The output path is the request body's first len bytes.
int32_t am_get_rts_topn_scanned_files(const void *path, uint32_t len);
int32_t am_get_rts_topn_busy_process(const void *path, uint32_t len);
int32_t am_get_rts_topn_dir_path(const void *path, uint32_t len);
int32_t am_ipc_hang_test();
int32_t am_stop_process();

// The synchronous on-demand scan: the report of every outcome in response; always 0. The request
// is the body's len bytes as UTF-8 (not valid: empty), read without a copy.
int32_t am_scan_sync_manual(const char *vm, const char *request, uint32_t len, wxString &response);

// The daemon's metrics: the modules' record copied into the report, with the bridge's own
// figures; 0 once the query was delivered, -1 otherwise.
int32_t am_get_metrics(KvaPluginAm::CMetricsEvent &metrics);
// The worker process's memory, restart counters and ids.
void get_xeld_process_status_metrics(KvaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent &process);

// The outside modules: SAP scan, self-protection, sensor, integrity monitoring, application
// control. Their records pass through as opaque bytes.
int32_t am_set_sapscan_ability(int32_t flag);
int32_t am_set_self_protection(int32_t flag);
int32_t sap_get_status(wxString &text);
int32_t am_get_sensor_indicator(wxString &text, const void *body, uint32_t len);
int32_t am_get_sensor_activity(wxString &text, const void *body, uint32_t len);
int32_t sensor_handle_command(wxString &text, const void *body, uint32_t len);
int32_t sensor_set_xdr_config(const char *vm, const void *body, uint32_t len);
int32_t rtim_set_config(const char *vm, const void *body, uint32_t len);
int32_t im_build_baseline(const char *vm, const void *body, uint32_t len);
int32_t im_scan_for_changes(const char *vm, const void *body, uint32_t len);
int32_t im_set_ruleset(const char *vm, const void *body, uint32_t len);
int32_t im_get_status(const char *vm, const void *body, uint32_t len, ResultBlock &status);
int32_t im_migrate_baseline(const char *vm, const void *body, uint32_t len);
int32_t im_get_baseline(const char *vm, const void *body, uint32_t len, ResultBlock &data);
int32_t ac_build_inventory(const char *vm, const void *body, uint32_t len);
int32_t ac_get_inventory(const char *vm, const void *body, uint32_t len, ResultBlock &text);
int32_t ac_set_rulesets(const char *vm, const void *body, uint32_t len);
int32_t ac_set_config(const char *vm, const void *body, uint32_t len);
int32_t ac_get_status(const char *vm, const void *body, uint32_t len, ResultBlock &status);
int32_t ac_get_metrics(const char *vm, ResultBlock &data);
int32_t ac_check_running_process_status(const char *vm, const void *body, uint32_t len, ResultBlock &status);

// The notification store (cmd_handler_globals.h): C names, so that tests reach them with dlsym.
// The longest notification text the store keeps; also the largest body of code 19.
const uint32_t kMaxNotificationLen = 64u << 10;

extern "C" {
// Keeps the len bytes of data for the VM; 0, or -1 once the gate is closed (or it is longer than
// kMaxNotificationLen, or the store is full).
int32_t am_notify(const char *vm, const void *data, uint32_t len);
// Moves the VM's texts, oldest first, to the end of list; 0, or -1 once the gate is closed.
int32_t kvam_get_notifications(const char *vm, std::list<std::string> &list);
// Forgets the VM's texts (its deletion).
void kvam_erase_notifications(const char *vm);
}

// 0x13200D, sent synchronously with a xeld_notification_request_t: the VM's texts go to the end
// of its list before the send returns. -1 (nothing touched) for a missing or short request, one
// without VM id text or list, or once the gate is closed.
int handle_kvam_get_notification_event(xeld_event *event);
