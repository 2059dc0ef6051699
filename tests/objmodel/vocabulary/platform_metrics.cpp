// Vocabulary rows of the platform metrics.
#include "platform_metrics.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Supplies one thread-pool object under the name singleThreadPool, then tables the expected shape
// of the platform metrics. The class takes its element name at run time, so its row points at this
// factory instead of using XELD_VOCAB_CLASS, and the name set here has to equal the row's element.
// The other rows run from the Platform root down through its children to leaves such as Container
// and KernelExclusion.
std::unique_ptr<KvaCore::XMLObject> MakeSinglePool() {
    auto pool = std::make_unique<CPlatformSpecifiedThreadPoolObject>();
    pool->initElementName("singleThreadPool");
    return pool;
}

// The root's name attribute fills all five fields because the starting text "Solaris" is the last
// one: default 0 and key flag false only hold the places before it. Element names may repeat
// between rows, as "AM" also names the root of the scan metrics, but class names may not.
// ThreadPoolEvent has six children with different names, while the pool class has a single row,
// made under one of those names.
const VocabClass kPlatformMetrics[] = {
    {XELD_VOCAB_CLASS(CPlatformSpecifiedMetricsEvent), "Platform",
     {{"name", String, 0, false, "Solaris"}},
     {"AM", "Telemetry", "EventProvider", "ProcessStatus", "ThreadPoolEvent", "IPCStatus",
      "RealTimeHook", "Bm", "Config"}},
    {XELD_VOCAB_CLASS(CPlatformSpecifiedAMMetricsEvent), "AM",
     {},
     {"OdsScan"}},
    {XELD_VOCAB_CLASS(CODScanLinuxMetricsEvent), "OdsScan",
     {{"mtOdsEnabled", Bool},
      {"numOfThreadScanCount", Int32},
      {"numOfQueuedTask", Int32},
      {"numOfBypassScan", Int32}}},
    {XELD_VOCAB_CLASS(CTelemetryMetricsEvent), "Telemetry",
     {{"topNScannedFiles", String},
      {"topNBusyProcess", String},
      {"topNDirPath", String}}},
    {XELD_VOCAB_CLASS(CPlatformSpecifiedProcessStatusMetricsEvent), "ProcessStatus",
     {{"pid", Int32},
      {"ppid", Int32},
      {"threads", Int32},
      {"virtualMemSizeInKb", Int32},
      {"virtualMemMaxSizeInKb", Int32},
      {"physicalMemSizeInKb", Int32},
      {"physicalMemMaxSizeInKb", Int32},
      {"heapMemLimitSizeInKb", Int32},
      {"heapMemAllocatedSizeInKb", Int32},
      {"heapMemAllocatedMaxSizeInKb", Int32},
      {"heapMemAllocatedInUsedSizeInKb", Int32},
      {"heapMemFreedSizeInKb", Int32},
      {"outOfMemRestartCount", Int32},
      {"cmdThreadHangedRestartCount", Int32},
      {"threadPoolModeChangedRestartCount", Int32},
      {"fdLeaksRestartCount", Int32},
      {"cpuLabel", String}}},
    {XELD_VOCAB_CLASS(CPlatformSpecifiedThreadPoolEvent), "ThreadPoolEvent",
     {{"maxConcurrentEventCount", Int32},
      {"concurrentEventCount", Int32},
      {"dropEventCount", Int32},
      {"mode", Int32}},
     {"syncThreadPool", "asyncThreadPool", "singleThreadPool", "syncProcessThreadPool",
      "syncFileThreadPool", "asyncCommonThreadPool"}},
    {"CPlatformSpecifiedThreadPoolObject", &MakeSinglePool, sizeof(CPlatformSpecifiedThreadPoolObject), "singleThreadPool",
     {{"minAllowedThreads", Int32},
      {"maxAllowedThreads", Int32},
      {"currentThreads", Int32},
      {"unprocessedDataCount", Int32},
      {"totalDequeueCount", Int64},
      {"totalDequeueTimeInUs", Int64}}},
    {XELD_VOCAB_CLASS(CPlatformSpecifiedIPCStatusEvent), "IPCStatus",
     {{"numOfActiveCmdThreads", Int32},
      {"numOfActiveCmdThreadsOverTimeout", Int32}}},
    {XELD_VOCAB_CLASS(CPlatformSpecifiedRealTimeHookEvent), "RealTimeHook",
     {{"kernelVersion", String},
      {"realTimeHookSupported", Int32},
      {"realTimeHookEnabled", Int32},
      {"kspFound", Int32},
      {"realTimeHookInstalled", Int32},
      {"realTimeHookState", Int32},
      {"realTimeHookRegEvents", String},
      {"nativeHookEnabled", Int32},
      {"nativeHookFanotifySupported", Int32},
      {"nativeHookFanotifyInstalled", Int32},
      {"nativeHookFanotifyState", Int32},
      {"nativeHookFanotifyRegEvents", String},
      {"nativeHookEBPFRunning", Int32},
      {"nativeHookEBPFPatterns", Int32},
      {"nativeHookEBPFLoadedPatterns", Int32},
      {"driverOffline", Int32},
      {"driverFallback", Int32},
      {"drvLivepatchFyhookStatus", String},
      {"sysLivepatchFyhookStatus", String}}},
    {XELD_VOCAB_CLASS(CPlatformSpecifiedBmMetricsEvent), "Bm",
     {{"metricsReport", String}}},
    {XELD_VOCAB_CLASS(CPlatformSpecifiedConfigMetrics), "Config",
     {},
     {"Container", "KernelExclusion"}},
    {XELD_VOCAB_CLASS(CLinuxContainerConfigMetrics), "Container",
     {{"containerProtection", Int32}}},
    {XELD_VOCAB_CLASS(CLinuxKernelExclusion), "KernelExclusion",
     {{"file", String},
      {"dir", String},
      {"process", String},
      {"fileAll", String},
      {"dirAll", String},
      {"processAll", String}}},
};

// Has to follow the table, which it takes by reference as an array; a pointer would lose the
// length that the registrar's template reads from the type.
XELD_VOCABULARY_FAMILY(kPlatformMetrics);

}  // namespace
