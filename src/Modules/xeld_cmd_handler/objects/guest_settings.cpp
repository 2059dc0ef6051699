// Agent object model: constructors of the per-guest settings. The two list children are
// registered after their parents' attributes.
#include "guest_settings.h"

namespace KvaPluginAm {

using KvaCore::XMLObject;

// Each of these lines defines a constructor that passes (false, true) to XMLObject and registers
// the class's attribute list, plus a defaulted destructor. The macro has no place for an AddChild
// call, so it suits only classes without embedded children; the two classes that hold a list are
// written out below.
XELD_OM_DEFINE_CLASS(CAmOrveRuleSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmTorvaneSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CCmdLineException, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmFileHashSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmQuillonScanSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmKernelExclusionHiddenSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CSensorDataSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAppControl, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CProtectionLoss, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmExclusionCert, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmAmsiExclusion, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmProcessMemoryScanSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmUMHSetting, XMLObject, false, true)

CAmBrakkSetting::CAmBrakkSetting() : XMLObject(false, true) {
    XELD_OM_REGISTER(CAmBrakkSetting_ATTRIBUTES);
    // Runs for every object, unlike the AddAttribute calls above, which run for the first object
    // only: the pointer is to this object's own list.
    AddChild(&cmdLineExceptions);
}
CAmBrakkSetting::~CAmBrakkSetting() = default;

CAmCertExclusion::CAmCertExclusion() : XMLObject(false, true) {
    XELD_OM_REGISTER(CAmCertExclusion_ATTRIBUTES);
    AddChild(&exclusionCerts);
}
CAmCertExclusion::~CAmCertExclusion() = default;

}  // namespace KvaPluginAm
