// Agent object model: the scan configuration's constructor (76 attributes after the base's id
// and name).
#include "scan_config.h"

namespace KvaPluginAm {

XELD_OM_DEFINE_CLASS(CAmConfig, KvaCore::CIdNameObject, true)

}  // namespace KvaPluginAm
