// Agent object model: constructors of the metrics root and its leaf records.
#include "metrics_event.h"

namespace KvaPluginAm {

using KvaCore::XMLObject;

XELD_OM_DEFINE_CLASS(CIMMetricsEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CSensorMetricsEvent, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CMetaInvMetricsEvent, XMLObject, false, true)

CMetricsEvent::CMetricsEvent() : XMLObject(false, true) {
    AddChild(&im);
    AddChild(&sensor);
    AddChild(&ac);
    AddChild(&am);
    AddChild(&platform);
    AddChild(&metaInv);
    XELD_OM_REGISTER(CMetricsEvent_ATTRIBUTES);
}
CMetricsEvent::~CMetricsEvent() = default;

}  // namespace KvaPluginAm
