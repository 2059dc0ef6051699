// The metrics report (request code 22): one synchronous metrics query through the dispatcher, in
// which each registered module fills its section of the metrics record, then the record copied
// into the report, and the figures only the bridge and the daemon know. Only what is copied is
// marked present; an unfilled attribute stays out of the XML.
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "am_cmd_server.h"
#include "am_command_events.h"
#include "am_commands.h"
#include "cmd_handler_globals.h"
#include "metrics_event.h"
#include "xeld_dispatch.h"
#include "xeld_dispatch_metrics.h"
#include "xeld_event_ctx.h"
#include "xeld_log.h"
#include "xeld_process.h"
#include "xeld_states.h"
#include "xeld_time.h"

using namespace KvaPluginAm;

namespace {

// An inline text of the record, read within its field: outside modules fill it, so a full field
// without its NUL ends at the field's end.
template <size_t N>
std::string Inline(const char (&field)[N]) {
    // strnlen stops at N, so a field of 8 bytes holding 8 characters and no NUL gives an
    // 8-character string. The returned string owns its bytes; a caller's Inline(...).c_str() is
    // valid only until the end of that full statement.
    return std::string(field, strnlen(field, N));
}

// The integrity-monitoring and metadata-inventory records hold every counter of their report
// objects under the same names: the report's attribute rows give the copy. Texts are copied apart.
#define XELD_COPY_INT64(member) SetValue(object, object.member, (long long)record.member);
// The row macros drop def, as only the member name matters for the copy. Each expansion relies on
// two variables named exactly record and object in the function that uses it.
#define XELD_COPY_ROW_INT64(member, def) XELD_COPY_INT64(member)
// Text rows expand to nothing, so a text attribute added to a report object is not copied until
// the function that uses the rows sets it by hand.
#define XELD_COPY_ROW_STRING(member, def)
#define XELD_COPY_ROW_(kind, member, def) XELD_COPY_ROW_##kind(member, def)

// The attribute list expands to one SetValue for each INT64 row, so a counter added to the report
// object must exist under the same name in the record or this stops compiling. The engine text is
// a pointer and is skipped when null.
void CopyIm(const xeld_metrics_im &record, CIMMetricsEvent &object) {
    CIMMetricsEvent_ATTRIBUTES(XELD_COPY_ROW_)
    if (record.imengine) object.SetIMEngine(record.imengine);
}

// Both versions are arrays inside the record, not pointers, so there is no null to test and they
// are handed on even when empty.
void CopyMetaInv(const xeld_metrics_metainv &record, CMetaInvMetricsEvent &object) {
    object.SetEngineVersion(Inline(record.engineVersion).c_str());
    object.SetProcessTableVersion(Inline(record.processTableVersion).c_str());
    CMetaInvMetricsEvent_ATTRIBUTES(XELD_COPY_ROW_)
}

// A null report is the sign that the sensor filled nothing. The object is then left as it was, so
// the attribute stays absent, and the rest of the record is still copied by the caller.
void CopySensor(const xeld_metrics_sensor &record, CSensorMetricsEvent &object) {
    if (!record.metricsReport) {
        XELD_LOG(LOG_ERR, "No Sensor Metrics");
        return;
    }
    XELD_LOG(LOG_INFO, "Got Sensor Metrics");
    XELD_LOG(LOG_INFO, "sensor_metrics_data: %s", record.metricsReport);
    object.SetMetricsReport(record.metricsReport);
}

// The quadruples of an operation entry: MetaInv stands before BmEngine in the record and after
// it in the report, so each goes to its component by name, never by position.
const struct {
    // A pointer to member picks the quadruple out of any operation entry: with c.quadruple naming
    // Im, entries[i].*c.quadruple is entries[i].Im. The second field is the index into the
    // report's components array.
    xeld_metrics_item_perf xeld_metrics_provider_op::*quadruple;
    CProviderLinuxPluginMetricsEvent::Component component;
} kComponents[] = {
    {&xeld_metrics_provider_op::Am, CProviderLinuxPluginMetricsEvent::Am},
    {&xeld_metrics_provider_op::Ac, CProviderLinuxPluginMetricsEvent::Ac},
    {&xeld_metrics_provider_op::Im, CProviderLinuxPluginMetricsEvent::Im},
    {&xeld_metrics_provider_op::Sensor, CProviderLinuxPluginMetricsEvent::Sensor},
    {&xeld_metrics_provider_op::MetaInv, CProviderLinuxPluginMetricsEvent::MetaInv},
    {&xeld_metrics_provider_op::BmEngine, CProviderLinuxPluginMetricsEvent::BmEngine},
    {&xeld_metrics_provider_op::Wenlo, CProviderLinuxPluginMetricsEvent::Wenlo},
    {&xeld_metrics_provider_op::Nimsa, CProviderLinuxPluginMetricsEvent::Nimsa},
};
// This compares only the number of rows. A row that pairs one member with another component's
// index still compiles, so check both names when adding one.
static_assert(sizeof kComponents / sizeof kComponents[0] == CProviderLinuxPluginMetricsEvent::ComponentCount,
              "every component");

// Used for a single component's figures and, in CopyGroup, for the operation itself, which passes
// as an item of the same kind. Counts and times travel in pairs, first the main pair and then the
// otherNs pair.
void CopyPerf(const xeld_metrics_item_perf &q, CMetricsLinuxItemPerf &item) {
    item.SetMetrics(q.count, q.totalTimeInUs);
    item.SetOtherNsMetrics(q.otherNsCount, q.otherNsTotalTimeInUs);
}

// One group: its total, then operation entry i into operation object i. The entries follow the
// total without a gap (the group sizes are asserted with the record).
template <class Group, class Category>
void CopyGroup(const Group &record, Category &category) {
    // The group's total comes from the record's own total and is not summed from the entries here,
    // so it need not equal the sum of the operations.
    category.SetMetrics(record.total.totalCount, record.total.totalTimeInUs);
    category.SetOtherNsMetrics(record.total.otherNsTotalCount, record.total.otherNsTotalTimeInUs);
    // The entries are reached by address and not by name, so the size must match exactly: with
    // three operations, a group must be one total plus three entries. Padding, or an operation
    // added on one side only, stops the build here instead of shifting figures at run time.
    static_assert(sizeof(Group) ==
                      sizeof(xeld_metrics_provider_total) + Category::kOperationCount * sizeof(xeld_metrics_provider_op),
                  "one entry per operation");
    // Steps over the total at the start of the group and treats the rest as an array of entries.
    // This holds only while the total is the group's first member and the entries are all of one
    // type.
    const xeld_metrics_provider_op *entries = reinterpret_cast<const xeld_metrics_provider_op *>(
        reinterpret_cast<const char *>(&record) + sizeof(xeld_metrics_provider_total));
    // Entry i goes to operations[i] purely by position. The size assertion cannot notice two
    // operations swapped on one side, so the order in the record and in the category must be
    // changed together.
    for (size_t i = 0; i < Category::kOperationCount; i++) {
        CProviderLinuxPluginMetricsEvent &operation = category.operations[i];
        // The report slot is chosen by the component index and the source by the member pointer,
        // so the differing orders of the two sides do not matter.
        for (const auto &c : kComponents) CopyPerf(entries[i].*c.quadruple, operation.components[c.component]);
        CopyPerf(entries[i].total, operation);
    }
}

// Path is a template parameter so that the same copy serves both the sync and the async side of
// the report; it needs only three members with these group names.
template <class Path>
void CopyProvider(const xeld_metrics_provider &record, Path &path) {
    CopyGroup(record.fileEvents, path.fileEvents);
    CopyGroup(record.processEvents, path.processEvents);
    CopyGroup(record.networkEvents, path.networkEvents);
}

// The application-control counters in the record's order; the reserved word, evtFilePreCreateHandled
// and the byte of acScanSuccess are not among them.
#define XELD_AC_COUNTERS(X)                                                                             \
    X(inventoryScanTimeStart) X(inventoryScanTimeEnd) X(inventoryDriveVisited) X(inventoryAdsVisited)   \
    X(inventoryCloudFileVisited) X(inventoryFolderVisited) X(inventoryItemsVisited)                     \
    X(inventoryItemsInventoried) X(inventoryBytesInventoried) X(inventoryAborted) X(inventoryHashError) \
    X(inventoryStoreItemError) X(importCount) X(importSuccess) X(importFail) X(inventoryReportSent)      \
    X(inventoryReportError) X(eventReportSent) X(eventReportError) X(eventReportDedup)                  \
    X(eventReportDropped) X(eventReportInQueue) X(evtPreCreateProcess) X(evtPreCreateProcessHandled)    \
    X(evtPreMmapProcess) X(evtPreMmapProcessHandled) X(evtPreCreateProcessWithCmdLine)                  \
    X(acProcessAllowCache) X(acProcessAllowBuilding) X(acProcessAllowImportingRuleset)                  \
    X(acProcessErrorHash) X(acProcessErrorSid) X(acProcessErrorFileInfo) X(acProcessErrorLongPath)      \
    X(acProcessAllow) X(acProcessBlock) X(acProcessAllowUnrecognizedDetectOnly)                         \
    X(acProcessBlockUnrecognized) X(evtFilePreCreate) X(evtFilePostClose) X(evtFilePostChmod)           \
    X(evtFileRename) X(evtFileCloudFileIgnore) X(evtFileRemoteFileIgnore) X(evtFileCloudFileExecution)  \
    X(evtFileRemoteFileExecution) X(evtFileNotInterestedFile) X(acFileAllowCache)                       \
    X(acFileAllowBuilding) X(acFileAllowImportingRuleset) X(acFileAllow) X(acFileBlock)                 \
    X(acFileUnrecognizedLockdown) X(acFileUnrecognizedDetectOnly) X(acFileDrift) X(acFileErrorHash)     \
    X(acFileProcessImgPath) X(acFileErrorFileInfo) X(evtFilePreCreateFromContainer)                     \
    X(evtFilePostCloseFromContainer) X(evtFilePostChmodFromContainer) X(evtFilePostRenameFromContainer) \
    X(evtPreCreateProcessFromContainer) X(evtPreMmapProcessFromContainer) X(ctrlInterpreterMatched)     \
    X(ctrlMsiInstallationMatched) X(ctrlNotInFixedDriveForWL) X(engStart) X(engStartError) X(engStop)   \
    X(engStopError) X(engStoreItem) X(engStoreItemError) X(engAppCtl) X(engAppCtlError)                 \
    X(engGetInventory) X(engGetInventoryError) X(engSetRuleset) X(engSetRulesetError) X(engGetMetrics)  \
    X(engGetMetricsError) X(engSetConfig) X(engSetConfigError) X(engPurgeDb) X(engPurgeDbError)         \
    X(engFlushDbBuffer) X(engFlushDbBufferError)

// The record and object parameters must keep these names, because the copy macros refer to them
// directly.
void CopyAc(const xeld_metrics_ac &record, CAcMetricsEvent &object) {
    // The build status is set as an int apart from the list, since the list's macro would hand it
    // over as a 64-bit counter.
    SetValue(object, object.inventoryBuildStatus, (int)record.inventoryBuildStatus);
    // Passes the copying macro into the list, which applies it to each name in turn. The list has
    // no separators, so the copying macro has to bring its own semicolon.
    XELD_AC_COUNTERS(XELD_COPY_INT64)
    SetValue(object, object.acScanSuccess, record.acScanSuccess != 0);
    // These counters follow the success flag and are copied singly; the flag before them becomes a
    // boolean, with any nonzero value counting as true.
    XELD_COPY_INT64(acScanRetries)
    XELD_COPY_INT64(acScanFailedDirs)
    if (record.acengine) object.SetACEngine(record.acengine);
}

// One pool of the event context, with its bounds.
void CopyPool(CPlatformSpecifiedThreadPoolObject &pool, int min, int max, GThreadPool *handle,
              xeld_pool_stat &stat) {
    // The bounds are those the caller names for the pool and are not read back from GLib, so they
    // are reported even when the handle is null.
    SetValue(pool, pool.minAllowedThreads, min);
    SetValue(pool, pool.maxAllowedThreads, max);
    // A pool the context was not made with (the mode changed since) has no threads to count.
    SetValue(pool, pool.currentThreads, handle ? g_thread_pool_get_max_threads(handle) : 0);
    // GLib's query functions need a real pool, hence the null test before each call. Zero then
    // stands for a pool that does not exist in this context.
    SetValue(pool, pool.unprocessedDataCount, handle ? (int)g_thread_pool_unprocessed(handle) : 0);
    // Workers may update these counters while the report is made. Each load is whole, but relaxed
    // order ties the two together in no way, so the count may already include an item whose time
    // is not yet added.
    SetValue(pool, pool.totalDequeueCount, (long long)__atomic_load_n(&stat.dequeue_count, __ATOMIC_RELAXED));
    SetValue(pool, pool.totalDequeueTimeInUs, (long long)__atomic_load_n(&stat.dequeue_time_us, __ATOMIC_RELAXED));
}

// Reports the event context's load and the pools of the current mode. Each pool goes with its own
// statistics slot, so the handle, the slot and the report index in a call must all name the same
// pool.
void CopyThreadPools(CPlatformSpecifiedThreadPoolEvent &event) {
    xeld_ctx *ctx = get_xeld_ctx();
    // Without a context there is nothing to count, and returning before the first SetValue leaves
    // the entire thread pool section unmarked.
    if (!ctx) return;
    typedef CPlatformSpecifiedThreadPoolEvent P;
    SetValue(event, event.maxConcurrentEventCount, xeld_max_event);
    // Both counters change while events are in flight; the atomic loads give a momentary value of
    // each, not a matched pair.
    SetValue(event, event.concurrentEventCount, (int)__atomic_load_n(&ctx->pending, __ATOMIC_RELAXED));
    SetValue(event, event.dropEventCount, (int)__atomic_load_n(&ctx->dropped, __ATOMIC_RELAXED));
    SetValue(event, event.mode, xeld_thread_pool_mode);
    // Mode 1 has one sync and one async pool with fixed bounds, 8 to 64 and 8 to 32. In other
    // modes there are three pools, each with the same configured number as minimum and maximum.
    // Pools of the mode not in use are not set, so they stay out of the report.
    if (xeld_thread_pool_mode == 1) {
        CopyPool(event.pools[P::SyncThreadPool], 8, 64, ctx->sync_tp, ctx->stats[XELD_POOL_STAT_SYNC]);
        CopyPool(event.pools[P::AsyncThreadPool], 8, 32, ctx->async_tp, ctx->stats[XELD_POOL_STAT_ASYNC]);
    } else {
        CopyPool(event.pools[P::SyncProcessThreadPool], xeld_sync_process_tp_cnt, xeld_sync_process_tp_cnt,
                 ctx->sync_process_tp, ctx->stats[XELD_POOL_STAT_SYNC_PROCESS]);
        CopyPool(event.pools[P::SyncFileThreadPool], xeld_sync_file_tp_cnt, xeld_sync_file_tp_cnt, ctx->sync_file_tp,
                 ctx->stats[XELD_POOL_STAT_SYNC_FILE]);
        CopyPool(event.pools[P::AsyncCommonThreadPool], xeld_async_common_tp_cnt, xeld_async_common_tp_cnt,
                 ctx->async_common_tp, ctx->stats[XELD_POOL_STAT_ASYNC_COMMON]);
    }
    // The single-thread pool belongs to both modes, so it stands outside the branch.
    CopyPool(event.pools[P::SingleThreadPool], 1, 1, ctx->single_tp, ctx->stats[XELD_POOL_STAT_SINGLE]);
}

// These two counts are asked from the bridge's own bookkeeping of command threads at the moment of
// the report; no module supplies them.
void CopyCommandThreads(CPlatformSpecifiedIPCStatusEvent &event) {
    cmd_handler_ipc_info_t info;
    get_xeld_ipc_cmd_thread_info(info);
    SetValue(event, event.numOfActiveCmdThreads, (int)info.numOfActiveCmdThreads);
    SetValue(event, event.numOfActiveCmdThreadsOverTimeout, (int)info.numOfActiveCmdThreadsOverTimeout);
}

// Takes the whole record because these flags lie directly in it and not in a section of their own.
// Comparing with 0 turns any nonzero flag into true.
void CopyScanConfiguration(const xeld_metrics_collection &record, CRTScanConfigurationMetrics &rt) {
    SetValue(rt.machineLearning, rt.machineLearning.quillonFileScanEnabled, record.quillonFileScanEnabled != 0);
    SetValue(rt.behaviorMonitor, rt.behaviorMonitor.pellamEnabled, record.pellamEnabled != 0);
    SetValue(rt.behaviorMonitor, rt.behaviorMonitor.pellamReportEnabled, record.pellamReportEnabled != 0);
    SetValue(rt, rt.scanEnabled, record.scanEnabled != 0);
    rt.SetScanSchedule(Inline(record.scanSchedule).c_str());
}

// Each list is tested on its own, so one that was not gathered does not hold back the others.
void CopyTopN(const xeld_metrics_telemetry &record, CTelemetryMetricsEvent &object) {
    if (record.topNScannedFiles) object.SetTopNScannedFiles(record.topNScannedFiles);
    if (record.topNBusyProcess) object.SetTopNBusyProcess(record.topNBusyProcess);
    if (record.topNDirPath) object.SetTopNDirPath(record.topNDirPath);
}

// Copies the on-demand scan figures unconditionally: this section has no pointer or flag that
// tells a filled record from an untouched one, so zeros are reported as zeros.
void CopyOds(const xeld_metrics_ods &record, CODScanLinuxMetricsEvent &object) {
    SetValue(object, object.mtOdsEnabled, record.mtOdsEnabled != 0);
    SetValue(object, object.numOfThreadScanCount, record.numOfThreadScanCount);
    SetValue(object, object.numOfQueuedTask, record.numOfQueuedTask);
    SetValue(object, object.numOfBypassScan, record.numOfBypassScan);
}

// The three states are always reported, while the two texts appear only if the record holds them,
// so a report may show the flags with no metrics text.
void CopyEngine(const xeld_metrics_skarv_engine &record, CSkarvEngineMetrics &object) {
    SetValue(object, object.scanFlag, (int)record.scanFlag);
    SetValue(object, object.disableReason, (int)record.disableReason);
    SetValue(object, object.telemetryEnable, (int)record.telemetryEnable);
    if (record.metrics) object.SetMetrics(record.metrics);
    if (record.telemetry) object.SetTelemetry(record.telemetry);
}

// Combines the two sources of the report: sections of the record, and figures read live from the
// process, the pools and the command threads. The record is only borrowed and its texts are
// pointers, so this must run before the event that owns it is released.
void CopyRecord(const xeld_metrics_collection &record, CMetricsEvent &metrics) {
    SetValue(metrics, metrics.startTimeInUs, (long long)xeld_started_time_us);
    // The clock gives nanoseconds and the report wants microseconds: 5,000,000 ns becomes 5,000.
    // The start time is already kept in microseconds and goes in unconverted.
    SetValue(metrics, metrics.currentTimeInUs, (long long)XELDTimeNsToUs(XELDTimeGetTimeStampNS()));
    CopyIm(record.im, metrics.im);
    CopyMetaInv(record.metaInv, metrics.metaInv);
    CopySensor(record.sensor, metrics.sensor);
    CopyProvider(record.providerSync, metrics.platform.eventProvider.sync);
    CopyProvider(record.providerAsync, metrics.platform.eventProvider.async);
    CopyAc(record.ac, metrics.ac);
    // This and the next two calls take nothing from the record, so they work the same whatever the
    // modules filled in.
    get_xeld_process_status_metrics(metrics.platform.processStatus);
    CopyThreadPools(metrics.platform.threadPoolEvent);
    CopyCommandThreads(metrics.platform.ipcStatus);
    // A constant: the attribute is marked present with 0 in each report, whatever the record
    // holds.
    SetValue(metrics, metrics.KvspState, 0LL);
    CopyScanConfiguration(record, metrics.am.scanConfiguration.realtimeScan);
    CopyTopN(record.telemetry, metrics.platform.telemetry);
    CopyOds(record.ods, metrics.platform.am.odsScan);
    CopyEngine(record.skarvEngine, metrics.am.skarv.skarvEngine);
    metrics.am.scanConfiguration.patternVersion.SetRabqVer(Inline(record.rabqVer).c_str());
    metrics.am.scanConfiguration.patternVersion.SetLodqLocalVer(Inline(record.lodqLocalVer).c_str());
}

// VmSize and VmRSS of /proc/self/status in kilobytes; false when the file cannot be read
// (*readable false) or lacks either value.
bool ReadMemory(int32_t *virtual_kb, int32_t *physical_kb, bool *readable) {
    // The e flag opens the file close-on-exec, so a program started by another thread at this
    // moment does not inherit the descriptor.
    FILE *status = fopen("/proc/self/status", "re");
    *readable = status != nullptr;
    if (!status) return false;
    char line[512];
    bool have_virtual = false, have_physical = false;
    // The file is read to its end without relying on the order of its lines. A line longer than
    // the buffer arrives in pieces, each tried separately.
    while (fgets(line, sizeof line, status)) {
        long kb;
        // A space in the format matches any run of blanks or tabs, so "VmSize:", a tab and "20480
        // kB" gives 20480. The result counts only converted numbers: 1 means the label matched and
        // a number followed.
        if (sscanf(line, "VmSize: %ld kB", &kb) == 1) *virtual_kb = (int32_t)kb, have_virtual = true;
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) *physical_kb = (int32_t)kb, have_physical = true;
    }
    fclose(status);
    // One value without the other counts as failure, though the one found has already been written
    // to its output. The caller must therefore not use either after false.
    return have_virtual && have_physical;
}

// The maximum raised to value unless another request raised it further meanwhile.
int32_t Raise(std::atomic<int32_t> &maximum, int32_t value) {
    // Works without a lock. A failed exchange reloads seen with the present maximum and the test
    // runs again. With a maximum of 500 and a value of 700, 700 is stored; if another thread
    // stores 900 first, seen becomes 900 and the loop ends without a write.
    int32_t seen = maximum.load();
    while (seen < value && !maximum.compare_exchange_weak(seen, value)) {
    }
    // After a successful exchange seen still holds the old, smaller maximum, so value is the
    // answer; otherwise seen is at least value and is itself the maximum.
    return seen < value ? value : seen;
}

}  // namespace

void get_xeld_process_status_metrics(CPlatformSpecifiedProcessStatusMetricsEvent &process) {
    // From the kernel's own status file rather than a process listing run with the shell: VmSize
    // and VmRSS are the virtual and resident kilobytes the listing would print, without forking a
    // shell from the threaded worker for every metrics request.
    int32_t virtual_kb = 0, physical_kb = 0;
    bool readable;
    if (!ReadMemory(&virtual_kb, &physical_kb, &readable)) {
        // Tells a file that could not be opened from one that opened but lacked a value; the
        // report looks the same in both cases.
        if (readable)
            XELD_LOG(LOG_ERR, "[XELD_PROC_STATUS] Convert memory metrics failed");
        else
            XELD_LOG(LOG_ERR, "[XELD_PROC_STATUS] Execute memory metrics command failed");
        // Clears a value that ReadMemory may have written before it failed, so a half result
        // neither reaches the report nor raises a maximum.
        virtual_kb = physical_kb = 0;
    }
    // The maxima are shared by all requests and outlive this one. A zero from a failed reading
    // cannot lower them, so the report then shows 0 as the current size beside the earlier peak.
    const int32_t virtual_max = Raise(processMemoryMaxima.virtual_kb, virtual_kb);
    const int32_t physical_max = Raise(processMemoryMaxima.physical_kb, physical_kb);

    xeld_restart_reason_count_t restarts = {};
    if (!XELDStates::GetInstance()->GetRestartReasonCount(&restarts)) {
        XELD_LOG(LOG_ERR, "Get restart reason count failed");
        // Whatever a failed call left in the structure is wiped, so the restart counts are
        // reported as zero, not as partial figures.
        restarts = xeld_restart_reason_count_t();
    }
    // From bytes to kilobytes: a limit of 1,073,741,824 becomes 1,048,576.
    const int32_t heap_limit_kb = (int32_t)(xeld_mem_limit / 1024);
    SetValue(process, process.pid, (int)getpid());
    SetValue(process, process.ppid, (int)getppid());
    // Here and in the heap allocation figures below, 0 is a constant and not a measurement; the
    // attributes are still marked present.
    SetValue(process, process.threads, 0);
    SetValue(process, process.virtualMemSizeInKb, virtual_kb);
    SetValue(process, process.virtualMemMaxSizeInKb, virtual_max);
    SetValue(process, process.physicalMemSizeInKb, physical_kb);
    SetValue(process, process.physicalMemMaxSizeInKb, physical_max);
    SetValue(process, process.heapMemLimitSizeInKb, heap_limit_kb);
    SetValue(process, process.heapMemAllocatedSizeInKb, 0);
    SetValue(process, process.heapMemAllocatedMaxSizeInKb, 0);
    SetValue(process, process.heapMemAllocatedInUsedSizeInKb, 0);
    SetValue(process, process.heapMemFreedSizeInKb, 0);
    // Restart reasons are numbered from 1 and the array from 0, hence the minus one in each index.
    // A reason numbered 0 must not be looked up this way.
    SetValue(process, process.outOfMemRestartCount, restarts.count[XELD_RESTART_REASON_OOM - 1]);
    SetValue(process, process.cmdThreadHangedRestartCount, restarts.count[XELD_RESTART_REASON_IPC_HANG - 1]);
    SetValue(process, process.threadPoolModeChangedRestartCount,
             restarts.count[XELD_RESTART_REASON_CHANGE_THREAD_POOL - 1]);
    // Twelve figures: the line's eleven named ones and, last, the restarts for descriptor leaks.
    XELD_LOG(LOG_DEBUG, "[XELD_PROC_STATUS] %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d", 0, 0, 0, heap_limit_kb,
             virtual_kb, virtual_max, physical_kb, physical_max, process.outOfMemRestartCount,
             process.cmdThreadHangedRestartCount, process.threadPoolModeChangedRestartCount,
             restarts.count[XELD_RESTART_REASON_FD_LEAKS - 1]);
}

// Returns 0 once the query was delivered and -1 if the command may not run, memory is short or the
// send fails. Metrics is changed only after a successful send, so on -1 the caller's object is as
// it was.
int32_t am_get_metrics(CMetricsEvent &metrics) {
    if (!should_execute_ipc_command(__func__)) return -1;
    XELD_LOG(LOG_INFO, "am_get_metrics");
    xeld_event *event = new_command_event(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_GET_METRICS);
    if (!event) {
        XELD_LOG(LOG_ERR, "Allocate event failed");
        return -1;
    }
    EventDispatchResult *query = EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_METRICS);
    if (!query) {
        XELD_LOG(LOG_ERR, "Can not allocate event dispatch result for XELD_DISPATCH_RESULT_TYPE_METRICS");
        // The result is not yet tied to the event here, so releasing the event alone is enough.
        xeld_event_release(event);
        return -1;
    }
    // The empty result travels with the event for the modules to fill. With its release function
    // set, the event owns it from here on, so each later exit releases the event only and must not
    // free query as well.
    event->result = query;
    event->result_size = sizeof *query;
    event->result_release = EventDispatchResultFree;
    const int sent = send_xeld_event_sync(event);
    if (sent != 0) {
        XELD_LOG(LOG_ERR, "Send event for XELD_EVENT_DISPATCHER_GET_METRICS failed, rc=%d", sent);
        xeld_event_release(event);
        return -1;
    }
    // Taken from the event again and not from query, so the copy works on whatever result the
    // event carries after the dispatch.
    const EventDispatchResult *answer = (const EventDispatchResult *)event->result;
    // The kind is checked before data is cast to the metrics record. If the check fails nothing is
    // copied, yet the function still returns 0, so 0 means delivered and does not prove that the
    // report was filled.
    if (IsValidEventDispatchResult(answer, XELD_DISPATCH_RESULT_TYPE_METRICS))
        CopyRecord(*(const xeld_metrics_collection *)answer->data, metrics);
    // Ends the life of the record and of the texts it points to, so no use of answer may follow.
    xeld_event_release(event);
    return sent;
}
