// Process exclusion matching and the exclusion-path report. The report's release function lives
// in libxeldcommon, so a report still queued or held after this module is unloaded can be freed.
#include <exception>
#include <new>

#include "exception_core.h"
#include "xeld_exception.h"
#include "xeld_log.h"
#include "xeld_wildcard.h"

int32_t ExceptionUtil::WildcardExceptMatch(const ExceptionPatternList &list, const char *path) const {
    if (!path || list.empty()) return EXCEPTION_MATCH_NOT_EXCLUDED;
    int index = 0;
    for (const std::string &pattern : list) {
        XELD_LOG(LOG_DEBUG, "[Except] %s(%d)[%s]", "exception_list_array:", index++, pattern.c_str());
        if (match_wildcard_utf8(pattern.c_str(), path)) {
            XELD_LOG(LOG_DEBUG, "MATCH - target string %s, filter %s", path, pattern.c_str());
            return EXCEPTION_MATCH_EXCLUDED;
        }
    }
    return EXCEPTION_MATCH_NOT_EXCLUDED;
}

// A report that cannot be made is logged; the verdict stands.
void ExceptionUtil::SetExclPathToKernel(const char *path, int32_t status, int32_t type) const {
    if (status != EXCEPTION_MATCH_EXCLUDED || type != XELD_EXCLUSION_TYPE_PROCESS) return;
    xeld_exclusion_path_report *report = nullptr;
    try {
        report = new xeld_exclusion_path_report{XELD_EXCLUSION_TYPE_PROCESS, {path}};
    } catch (const std::exception &e) {
        XELD_LOG(LOG_ERR, "[Except] Failed to build the exclusion path report: %s", e.what());
        return;
    }
    xeld_event *event = xeld_event_alloc(0);
    if (!event) {
        bm_exclusion_delete(report);
        XELD_LOG(LOG_ERR, "[Except] Failed to alloc SetExclPathToKernel()");
        return;
    }
    event->src = XELD_MODULE_ID_EXCEPTION;
    event->dst = XELD_MODULE_ID_DISPATCHER;
    event->event_id = XELD_EVENT_DISPATCHER_SET_EXCLUSION_PATH;
    event->payload = report;
    event->payload_size = sizeof *report;
    event->payload_release = bm_exclusion_delete;
    // Always 0 today; the line stays for a transport that can refuse.
    const int rc = send_xeld_event_async(event);
    xeld_event_release(event);
    if (rc != 0)
        XELD_LOG(LOG_CRIT, "send_xeld_event_async(SetExclusionPath) failed: %d, patrget: %s, exclType: %d", rc, path,
                 type);
    XELD_LOG(LOG_INFO, "[Except] Set process exclusion path to kernel: %s", path);
}
