// Agent object model: constructors of the event-provider metrics. Parents construct all their
// children (array members), then name and register them one by one in document order.
#include "provider_metrics.h"

namespace KvaPluginAm {

namespace {

// Builds the tree of event figures out of name tables and constructors. A table and an array
// member pair up by position, so entry i of the table names element i of the array. Construction
// nests: the provider holds two paths, a path three categories, a category its operations, and an
// operation eight component items. Classes without children get their constructors from
// XELD_OM_DEFINE_CLASS.
const char *const kComponentNames[] = {"Am", "Ac", "Im", "Sensor", "BmEngine", "MetaInv", "Wenlo", "Nimsa"};

const char *const kFileOperationNames[] = {
    "fileCreated", "fileTryOpen", "fileOpened", "fileModified", "fileTryDelete", "fileDeleted",
    "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned", "fileTryRename", "fileRenamed"};

// The 13 entries match kOperationCount of the process category. Inserting one means raising that
// constant and moving the figures that fill the later indexes.
const char *const kProcessOperationNames[] = {
    "procCommon", "procCreatePre", "procCreatePost", "procClonePre", "procClonePost",
    "procTerminatePre", "procTerminatePost", "procMmapPre", "procMmapPost", "procModifyPre",
    "procModifyMemPre", "procModifyRegsPre", "procModifyProcPre"};

const char *const kNetworkOperationNames[] = {"netDnsQueryPre", "netConnectPre", "netListenPost",
                                              "netAcceptPost"};

}  // namespace

using KvaCore::XMLObject;

// A base constructor runs before that of the derived class, so the plain count and time are set up
// ahead of the otherNs pair.
XELD_OM_DEFINE_CLASS(CMetricsItemPerf, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CMetricsLinuxItemPerf, CMetricsItemPerf)
XELD_OM_DEFINE_CLASS(CProviderCommonMetrics, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CMetricsCacheItemPerf, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CMetricsFilteringItemPerf, XMLObject, false, true)

CProviderLinuxPluginMetricsEvent::CProviderLinuxPluginMetricsEvent() {
    // Index 4, for instance, is both components[BmEngine] and the name "BmEngine".
    AddNamedChildren(*this, components, kComponentNames);
}
CProviderLinuxPluginMetricsEvent::~CProviderLinuxPluginMetricsEvent() = default;

CProviderLinuxFileMetricsEvent::CProviderLinuxFileMetricsEvent() {
    AddNamedChildren(*this, operations, kFileOperationNames);
}
CProviderLinuxFileMetricsEvent::~CProviderLinuxFileMetricsEvent() = default;

CProviderLinuxProcMetricsEvent::CProviderLinuxProcMetricsEvent() {
    AddNamedChildren(*this, operations, kProcessOperationNames);
}
CProviderLinuxProcMetricsEvent::~CProviderLinuxProcMetricsEvent() = default;

CProviderLinuxNetMetricsEvent::CProviderLinuxNetMetricsEvent() {
    AddNamedChildren(*this, operations, kNetworkOperationNames);
}
CProviderLinuxNetMetricsEvent::~CProviderLinuxNetMetricsEvent() = default;

CProviderLinuxSyncMetrics::CProviderLinuxSyncMetrics() : XMLObject(false, true) {
    // The call order sets the document order. The child is passed by address and is a member, so
    // it lives as long as its parent.
    AddChild(&fileEvents);
    AddChild(&processEvents);
    AddChild(&networkEvents);
}
CProviderLinuxSyncMetrics::~CProviderLinuxSyncMetrics() = default;

CProviderLinuxAsyncMetrics::CProviderLinuxAsyncMetrics() : XMLObject(false, true) {
    AddChild(&fileEvents);
    AddChild(&processEvents);
    AddChild(&networkEvents);
}
CProviderLinuxAsyncMetrics::~CProviderLinuxAsyncMetrics() = default;

CPlatformSpecifiedProviderMetricsEvent::CPlatformSpecifiedProviderMetricsEvent() : XMLObject(false, true) {
    AddChild(&sync);
    AddChild(&async);
}
CPlatformSpecifiedProviderMetricsEvent::~CPlatformSpecifiedProviderMetricsEvent() = default;

}  // namespace KvaPluginAm
