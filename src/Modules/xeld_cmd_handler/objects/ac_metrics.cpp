// Agent object model: constructor of the application-control metrics.
#include "ac_metrics.h"

namespace KvaPluginAm {

XELD_OM_DEFINE_CLASS(CAcMetricsEvent, CAmObject)

}  // namespace KvaPluginAm
