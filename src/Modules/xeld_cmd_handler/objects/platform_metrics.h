// Agent object model: the platform metrics "Platform" of the metrics report: on-demand scan
// queue, top-N texts, event provider, the worker process, the event thread pools, the command
// channel, the real-time hook, behaviour monitoring and the kernel and container switches.
// "Platform" is the one element whose constructor fills an attribute: name "Solaris".
#pragma once

#include "provider_metrics.h"

namespace KvaPluginAm {

// Lays out the "Platform" subtree as classes that mirror the document: a nested element is a
// member object held by value, and a scalar is a row of an X-macro list. A row gives the kind, the
// member name and the default, and XELD_OM_ATTRIBUTES turns the list into members of the class
// that names it. Leaves are declared before their parents because a by-value member needs a
// complete type, so CPlatformSpecifiedMetricsEvent comes last. The members are public: counters
// are filled from outside, pools by index, while the top-N texts have setters.
#define CODScanLinuxMetricsEvent_ATTRIBUTES(X) \
    X(BOOL, mtOdsEnabled, false)               \
    X(INT32, numOfThreadScanCount, 0)          \
    X(INT32, numOfQueuedTask, 0)               \
    X(INT32, numOfBypassScan, 0)

// A count of 0 is both the default and a real reading. Whether a figure was filled is kept apart
// from its value, as a mark on the attribute.
class CODScanLinuxMetricsEvent : public KvaCore::XMLObject {
public:
    CODScanLinuxMetricsEvent();
    ~CODScanLinuxMetricsEvent() override;
    XELD_OM_ELEMENT("OdsScan")
    XELD_OM_ATTRIBUTES(CODScanLinuxMetricsEvent_ATTRIBUTES)
};

// "AM" under "Platform"; the root's "AM" is CAmMetricsEvent.
class CPlatformSpecifiedAMMetricsEvent : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedAMMetricsEvent();
    ~CPlatformSpecifiedAMMetricsEvent() override;
    // This class has no attributes of its own. It adds the level that puts the scan queue at
    // Platform, AM, OdsScan.
    XELD_OM_ELEMENT("AM")

    CODScanLinuxMetricsEvent odsScan;
};

// Each list travels as one string, so its entries are not elements and a reader has to split the
// text itself.
#define CTelemetryMetricsEvent_ATTRIBUTES(X) \
    X(STRING, topNScannedFiles, "")          \
    X(STRING, topNBusyProcess, "")           \
    X(STRING, topNDirPath, "")

// The top-N lists of the scan statistics, as text.
class CTelemetryMetricsEvent : public KvaCore::XMLObject {
public:
    CTelemetryMetricsEvent();
    ~CTelemetryMetricsEvent() override;
    XELD_OM_ELEMENT("Telemetry")
    XELD_OM_ATTRIBUTES(CTelemetryMetricsEvent_ATTRIBUTES)

    void SetTopNScannedFiles(const char *text) { SetUtf8Text(*this, topNScannedFiles, text); }
    // The setters go through SetUtf8Text because it receives the object as well as the member; a
    // plain assignment would touch the string alone.
    void SetTopNBusyProcess(const char *text) { SetUtf8Text(*this, topNBusyProcess, text); }
    void SetTopNDirPath(const char *text) { SetUtf8Text(*this, topNDirPath, text); }
};

// The restart counters stand in the order of the restart reasons 1 to 4.
#define CPlatformSpecifiedProcessStatusMetricsEvent_ATTRIBUTES(X) \
    X(INT32, pid, 0)                                              \
    X(INT32, ppid, 0)                                             \
    X(INT32, threads, 0)                                          \
    X(INT32, virtualMemSizeInKb, 0)                               \
    X(INT32, virtualMemMaxSizeInKb, 0)                            \
    X(INT32, physicalMemSizeInKb, 0)                              \
    X(INT32, physicalMemMaxSizeInKb, 0)                           \
    X(INT32, heapMemLimitSizeInKb, 0)                             \
    X(INT32, heapMemAllocatedSizeInKb, 0)                         \
    X(INT32, heapMemAllocatedMaxSizeInKb, 0)                      \
    X(INT32, heapMemAllocatedInUsedSizeInKb, 0)                   \
    X(INT32, heapMemFreedSizeInKb, 0)                             \
    X(INT32, outOfMemRestartCount, 0)                             \
    X(INT32, cmdThreadHangedRestartCount, 0)                      \
    X(INT32, threadPoolModeChangedRestartCount, 0)                \
    X(INT32, fdLeaksRestartCount, 0)                              \
    X(STRING, cpuLabel, "")

// The daemon worker's own process.
class CPlatformSpecifiedProcessStatusMetricsEvent : public KvaCore::XMLObject {
public:
    // Memory sizes are INT32 kilobytes, so the largest that fits is 2147483647, just under 2 TiB.
    // A size of 512 MiB is stored as 524288; bytes have to be divided by 1024 before they are
    // stored.
    CPlatformSpecifiedProcessStatusMetricsEvent();
    ~CPlatformSpecifiedProcessStatusMetricsEvent() override;
    // Restart reason r belongs to the r-th restart counter: reason 3 goes with
    // threadPoolModeChangedRestartCount.
    XELD_OM_ELEMENT("ProcessStatus")
    XELD_OM_ATTRIBUTES(CPlatformSpecifiedProcessStatusMetricsEvent_ATTRIBUTES)
};

// The two totals are INT64 because they add up over time, while the other rows are momentary
// figures or limits. Their quotient is the mean time per dequeue: 1500000 us over 3000 dequeues
// gives 500 us. Test the count for 0 before dividing, since a pool left unfilled holds 0 in both.
#define CPlatformSpecifiedThreadPoolObject_ATTRIBUTES(X) \
    X(INT32, minAllowedThreads, 0)                       \
    X(INT32, maxAllowedThreads, 0)                       \
    X(INT32, currentThreads, 0)                          \
    X(INT32, unprocessedDataCount, 0)                    \
    X(INT64, totalDequeueCount, 0)                       \
    X(INT64, totalDequeueTimeInUs, 0)

// One event pool, under the name its parent gives.
class CPlatformSpecifiedThreadPoolObject : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedThreadPoolObject();
    ~CPlatformSpecifiedThreadPoolObject() override;
    // No tag is fixed here, since one class serves six differently named elements. A new user of
    // the class has to name the object before it is written.
    XELD_OM_RUNTIME_ELEMENT()
    XELD_OM_ATTRIBUTES(CPlatformSpecifiedThreadPoolObject_ATTRIBUTES)
};

// These figures belong to the element that encloses the pools, not to one pool.
#define CPlatformSpecifiedThreadPoolEvent_ATTRIBUTES(X) \
    X(INT32, maxConcurrentEventCount, 0)                \
    X(INT32, concurrentEventCount, 0)                   \
    X(INT32, dropEventCount, 0)                         \
    X(INT32, mode, 0)

// All six pools are always there; those of the thread-pool mode not in use stay unfilled.
class CPlatformSpecifiedThreadPoolEvent : public KvaCore::XMLObject {
public:
    // The pools in document order: the elastic pools of mode 1, the single-thread pool of both
    // modes, the fixed pools of mode 2.
    enum Pool {
        // The enumerators index pools[], so this one is element 0, and their order has to stay
        // that of the document.
        SyncThreadPool,
        AsyncThreadPool,
        // Index 2 is the one entry filled in either mode: mode 1 uses indexes 0 to 2, mode 2 uses
        // indexes 2 to 5.
        SingleThreadPool,
        SyncProcessThreadPool,
        SyncFileThreadPool,
        AsyncCommonThreadPool,
        // Not a pool but the array size, here 6. A new pool goes before it, at its place in the
        // document; one put after SingleThreadPool would move SyncProcessThreadPool from index 3
        // to 4, so callers should use the names and not numbers.
        PoolCount
    };

    CPlatformSpecifiedThreadPoolEvent();
    ~CPlatformSpecifiedThreadPoolEvent() override;
    XELD_OM_ELEMENT("ThreadPoolEvent")

    CPlatformSpecifiedThreadPoolObject pools[PoolCount];
    // Declared after pools, so these members are constructed after the pool objects and destroyed
    // before them.
    XELD_OM_ATTRIBUTES(CPlatformSpecifiedThreadPoolEvent_ATTRIBUTES)
};

#define CPlatformSpecifiedIPCStatusEvent_ATTRIBUTES(X) \
    X(INT32, numOfActiveCmdThreads, 0)                 \
    X(INT32, numOfActiveCmdThreadsOverTimeout, 0)

// The agent command channel.
class CPlatformSpecifiedIPCStatusEvent : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedIPCStatusEvent();
    ~CPlatformSpecifiedIPCStatusEvent() override;
    XELD_OM_ELEMENT("IPCStatus")
    XELD_OM_ATTRIBUTES(CPlatformSpecifiedIPCStatusEvent_ATTRIBUTES)
};

// The switches in this list are INT32, unlike mtOdsEnabled, which is BOOL. The fanotify and eBPF
// rows stand beside the general realTimeHook rows, each with its own state, and none is computed
// from another here.
#define CPlatformSpecifiedRealTimeHookEvent_ATTRIBUTES(X) \
    X(STRING, kernelVersion, "")                          \
    X(INT32, realTimeHookSupported, 0)                    \
    X(INT32, realTimeHookEnabled, 0)                      \
    X(INT32, kspFound, 0)                                 \
    X(INT32, realTimeHookInstalled, 0)                    \
    X(INT32, realTimeHookState, 0)                        \
    X(STRING, realTimeHookRegEvents, "")                  \
    X(INT32, nativeHookEnabled, 0)                        \
    X(INT32, nativeHookFanotifySupported, 0)              \
    X(INT32, nativeHookFanotifyInstalled, 0)              \
    X(INT32, nativeHookFanotifyState, 0)                  \
    X(STRING, nativeHookFanotifyRegEvents, "")            \
    X(INT32, nativeHookEBPFRunning, 0)                    \
    X(INT32, nativeHookEBPFPatterns, 0)                   \
    X(INT32, nativeHookEBPFLoadedPatterns, 0)             \
    X(INT32, driverOffline, 0)                            \
    X(INT32, driverFallback, 0)                           \
    X(STRING, drvLivepatchFyhookStatus, "")               \
    X(STRING, sysLivepatchFyhookStatus, "")

class CPlatformSpecifiedRealTimeHookEvent : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedRealTimeHookEvent();
    ~CPlatformSpecifiedRealTimeHookEvent() override;
    XELD_OM_ELEMENT("RealTimeHook")
    XELD_OM_ATTRIBUTES(CPlatformSpecifiedRealTimeHookEvent_ATTRIBUTES)
};

// Even a single attribute is written as an X list, because XELD_OM_ATTRIBUTES takes the name of a
// list and not a row.
#define CPlatformSpecifiedBmMetricsEvent_ATTRIBUTES(X) X(STRING, metricsReport, "")

// The behaviour-monitoring report as text.
class CPlatformSpecifiedBmMetricsEvent : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedBmMetricsEvent();
    ~CPlatformSpecifiedBmMetricsEvent() override;
    XELD_OM_ELEMENT("Bm")
    XELD_OM_ATTRIBUTES(CPlatformSpecifiedBmMetricsEvent_ATTRIBUTES)
};

#define CLinuxContainerConfigMetrics_ATTRIBUTES(X) X(INT32, containerProtection, 0)

class CLinuxContainerConfigMetrics : public KvaCore::XMLObject {
public:
    CLinuxContainerConfigMetrics();
    ~CLinuxContainerConfigMetrics() override;
    XELD_OM_ELEMENT("Container")
    XELD_OM_ATTRIBUTES(CLinuxContainerConfigMetrics_ATTRIBUTES)
};

// The file, dir and process rows each have a second row ending in All. They are separate
// attributes, and setting one does not change the other.
#define CLinuxKernelExclusion_ATTRIBUTES(X) \
    X(STRING, file, "")                     \
    X(STRING, dir, "")                      \
    X(STRING, process, "")                  \
    X(STRING, fileAll, "")                  \
    X(STRING, dirAll, "")                   \
    X(STRING, processAll, "")

class CLinuxKernelExclusion : public KvaCore::XMLObject {
public:
    CLinuxKernelExclusion();
    ~CLinuxKernelExclusion() override;
    XELD_OM_ELEMENT("KernelExclusion")
    XELD_OM_ATTRIBUTES(CLinuxKernelExclusion_ATTRIBUTES)
};

// A grouping level without attributes: both children hang below "Config", so the container switch
// is found at Platform, Config, Container.
class CPlatformSpecifiedConfigMetrics : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedConfigMetrics();
    ~CPlatformSpecifiedConfigMetrics() override;
    XELD_OM_ELEMENT("Config")

    CLinuxContainerConfigMetrics container;
    CLinuxKernelExclusion kernelExclusion;
};

// The registered default stays empty although the constructor fills the name, so the filled value
// differs from the default.
#define CPlatformSpecifiedMetricsEvent_ATTRIBUTES(X) X(STRING, name, "")

class CPlatformSpecifiedMetricsEvent : public KvaCore::XMLObject {
public:
    CPlatformSpecifiedMetricsEvent();
    ~CPlatformSpecifiedMetricsEvent() override;
    XELD_OM_ELEMENT("Platform")

    CPlatformSpecifiedAMMetricsEvent am;
    CTelemetryMetricsEvent telemetry;
    // By far the largest member. Its 464 component items hold four INT64 each, 464 * 4 * 8 = 14848
    // bytes before any base-class data, and all of it lies inside this object. Keep that in mind
    // before placing a report on a small thread stack.
    CPlatformSpecifiedProviderMetricsEvent eventProvider;
    CPlatformSpecifiedProcessStatusMetricsEvent processStatus;
    CPlatformSpecifiedThreadPoolEvent threadPoolEvent;
    CPlatformSpecifiedIPCStatusEvent ipcStatus;
    CPlatformSpecifiedRealTimeHookEvent realTimeHook;
    CPlatformSpecifiedBmMetricsEvent bm;
    CPlatformSpecifiedConfigMetrics config;
    XELD_OM_ATTRIBUTES(CPlatformSpecifiedMetricsEvent_ATTRIBUTES)
};

}  // namespace KvaPluginAm
