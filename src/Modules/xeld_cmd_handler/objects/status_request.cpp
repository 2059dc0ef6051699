// Agent object model: constructors of the status answers and the scan request.
#include "status_request.h"

namespace KvaPluginAm {

using KvaCore::XMLObject;

XELD_OM_DEFINE_CLASS(CAmScanStatus, KvaCore::CScanStatus)
XELD_OM_DEFINE_CLASS(CAmStatus, CAmScanStatus)
XELD_OM_DEFINE_CLASS(CKvvaStatus, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmSpecifiedScanDirectoryList, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmSpecifiedScanProcessList, XMLObject, false, true)

CAmRequest::CAmRequest() : XMLObject(false, true) {
    XELD_OM_REGISTER(CAmRequest_ATTRIBUTES);
    AddChild(&targets);
    AddChild(&processMemoryScan);
}
CAmRequest::~CAmRequest() = default;

}  // namespace KvaPluginAm
