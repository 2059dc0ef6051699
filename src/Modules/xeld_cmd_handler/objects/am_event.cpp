// Agent object model: constructors of the event-record base and the anti-malware record.
#include "am_event.h"

namespace KvaPluginAm {

XELD_OM_DEFINE_CLASS(CAmObject, KvaCore::XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CSqlAmEvent, CAmObject)

}  // namespace KvaPluginAm
