// Agent object model: constructors of the anti-malware scan metrics.
#include "am_metrics.h"

namespace KvaPluginAm {

using KvaCore::XMLObject;

// The macro serves the classes without embedded children. The ones below are written out by hand
// because they must also call AddChild for their members.
XELD_OM_DEFINE_CLASS(CBMConfigurationMetrics, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CMLConfigurationMetrics, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CPatternVersionMetrics, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CSkarvEngineMetrics, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CScanCommonMetrics, XMLObject, false, true)

CRTScanConfigurationMetrics::CRTScanConfigurationMetrics() : XMLObject(false, true) {
    // The children are members, so they are fully built before this body runs and their addresses
    // hold as long as the parent lives. They are registered ahead of the parent's own attributes.
    AddChild(&behaviorMonitor);
    AddChild(&machineLearning);
    XELD_OM_REGISTER(CRTScanConfigurationMetrics_ATTRIBUTES);
}
CRTScanConfigurationMetrics::~CRTScanConfigurationMetrics() = default;

CScanConfigurationMetrics::CScanConfigurationMetrics() : XMLObject(false, true) {
    AddChild(&realtimeScan);
    AddChild(&patternVersion);
}
CScanConfigurationMetrics::~CScanConfigurationMetrics() = default;

CCommonSkarvMetrics::CCommonSkarvMetrics() : XMLObject(false, true) { AddChild(&skarvEngine); }
CCommonSkarvMetrics::~CCommonSkarvMetrics() = default;

CAmMetricsEvent::CAmMetricsEvent() : XMLObject(false, true) {
    // There is no XELD_OM_REGISTER here because this level has children but no attributes of its
    // own.
    AddChild(&scanConfiguration);
    AddChild(&skarv);
}
CAmMetricsEvent::~CAmMetricsEvent() = default;

}  // namespace KvaPluginAm
