// Agent object model: constructors of the application-control and integrity-monitoring records.
#include "ac_im_event.h"

namespace KvaPluginAm {

XELD_OM_DEFINE_CLASS(CSqlAcEvent, CAmObject)
XELD_OM_DEFINE_CLASS(CSqlImEvent, CAmObject)

}  // namespace KvaPluginAm
