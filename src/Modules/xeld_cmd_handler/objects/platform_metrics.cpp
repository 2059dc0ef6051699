// Agent object model: constructors of the platform metrics. Children are registered before the
// attributes, in document order.
#include "platform_metrics.h"

namespace KvaPluginAm {

namespace {

// The index ties a name to its pool: pools[0] becomes "syncThreadPool" and pools[5]
// "asyncCommonThreadPool", added in that order. AddNamedChildren takes one N for both arrays, so a
// name added here without a matching element in pools fails to compile.
const char *const kThreadPoolNames[] = {"syncThreadPool",        "asyncThreadPool",
                                        "singleThreadPool",      "syncProcessThreadPool",
                                        "syncFileThreadPool",    "asyncCommonThreadPool"};

}  // namespace

using KvaCore::XMLObject;

XELD_OM_DEFINE_CLASS(CODScanLinuxMetricsEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CTelemetryMetricsEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CPlatformSpecifiedProcessStatusMetricsEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CPlatformSpecifiedThreadPoolObject, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CPlatformSpecifiedIPCStatusEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CPlatformSpecifiedRealTimeHookEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CPlatformSpecifiedBmMetricsEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CLinuxContainerConfigMetrics, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CLinuxKernelExclusion, XMLObject, false, true)

CPlatformSpecifiedAMMetricsEvent::CPlatformSpecifiedAMMetricsEvent() : XMLObject(false, true) {
    AddChild(&odsScan);
}
CPlatformSpecifiedAMMetricsEvent::~CPlatformSpecifiedAMMetricsEvent() = default;

CPlatformSpecifiedThreadPoolEvent::CPlatformSpecifiedThreadPoolEvent() : XMLObject(false, true) {
    // The pools share one class, so their element names are assigned at run time, each just before
    // its AddChild.
    AddNamedChildren(*this, pools, kThreadPoolNames);
    XELD_OM_REGISTER(CPlatformSpecifiedThreadPoolEvent_ATTRIBUTES);
}
CPlatformSpecifiedThreadPoolEvent::~CPlatformSpecifiedThreadPoolEvent() = default;

CPlatformSpecifiedConfigMetrics::CPlatformSpecifiedConfigMetrics() : XMLObject(false, true) {
    AddChild(&container);
    AddChild(&kernelExclusion);
}
CPlatformSpecifiedConfigMetrics::~CPlatformSpecifiedConfigMetrics() = default;

CPlatformSpecifiedMetricsEvent::CPlatformSpecifiedMetricsEvent() : XMLObject(false, true) {
    // Members are constructed before this body runs, so a subtree such as odsScan under am is
    // already linked when it is added here. The order of these calls is the order of the elements
    // in the document.
    AddChild(&am);
    AddChild(&telemetry);
    AddChild(&eventProvider);
    AddChild(&processStatus);
    AddChild(&threadPoolEvent);
    AddChild(&ipcStatus);
    AddChild(&realTimeHook);
    AddChild(&bm);
    AddChild(&config);
    // Has to come before the name is set: SetUtf8Text marks the attribute present through the
    // member's address, which the base knows only once it is registered.
    XELD_OM_REGISTER(CPlatformSpecifiedMetricsEvent_ATTRIBUTES);
    // Every report names its platform without a filler setting it.
    SetUtf8Text(*this, name, "Solaris");
}
CPlatformSpecifiedMetricsEvent::~CPlatformSpecifiedMetricsEvent() = default;

}  // namespace KvaPluginAm
