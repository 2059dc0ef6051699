// Agent object model: constructors of the global configuration's settings. Children are
// registered after the attributes, in document order.
#include "global_settings.h"

namespace KvaPluginAm {

using KvaCore::XMLObject;

XELD_OM_DEFINE_CLASS(CAmPELKSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmQuarantineSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmAntiSpywareSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmScanLimitationSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmScanOptionSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmSkarvXSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CRQNFeedbackConfiguration, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmScanCacheSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmSuspiciousObject, KvaCore::CIdNameObject, true)
XELD_OM_DEFINE_CLASS(CAmQuillonSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CFastTrackSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmHypersensitiveModeSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmDynamicIntelligenceModeSetting, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmBlpDriver, XMLObject, false, true)

CAmSetting::CAmSetting() : XMLObject(false, true) {
    AddChild(&pelkSetting);
    AddChild(&quarantineSetting);
    AddChild(&antiSpywareSetting);
    AddChild(&scanLimitationSetting);
    AddChild(&scanOptionSetting);
    AddChild(&skarvXSetting);
}
CAmSetting::~CAmSetting() = default;

CAmScanSetting::CAmScanSetting() : XMLObject(false, true) {
    XELD_OM_REGISTER(CAmScanSetting_ATTRIBUTES);
    AddChild(&scanCacheSetting);
}
CAmScanSetting::~CAmScanSetting() = default;

CAmBlpSetting::CAmBlpSetting() : XMLObject(false, true) {
    XELD_OM_REGISTER(CAmBlpSetting_ATTRIBUTES);
    AddChild(&drivers);
}
CAmBlpSetting::~CAmBlpSetting() = default;

}  // namespace KvaPluginAm
