// Agent object model: the per-guest configuration root and its items. The root registers its
// 22 children after its attributes, in document order.
#include "guest_config.h"

namespace KvaPluginAm {

using KvaCore::XMLObject;

XELD_OM_DEFINE_CLASS(CAmAssignment, XMLObject, false, true)
XELD_OM_DEFINE_CLASS(CAmScanFileList, KvaCore::CIdNameItemsObject)
XELD_OM_DEFINE_CLASS(CAmScanFileExtList, KvaCore::CIdNameItemsObject)
XELD_OM_DEFINE_CLASS(CAmScanDirectoryList, KvaCore::CIdNameItemsObject)
XELD_OM_DEFINE_CLASS(CAmScanCachePolicyAssignment, KvaCore::CIdNameObject, true)
XELD_OM_DEFINE_CLASS(CAmScanCachePolicy, KvaCore::CIdNameObject, true)

CAmVmConfig::CAmVmConfig() : XMLObject(false, true) {
    XELD_OM_REGISTER(CAmVmConfig_ATTRIBUTES);
    AddChild(&schedules);
    AddChild(&assignments);
    AddChild(&configs);
    AddChild(&scanFileLists);
    AddChild(&scanFileExtLists);
    AddChild(&scanDirectoryLists);
    AddChild(&scanCachePolicyAssignment);
    AddChild(&scanCachePolicys);
    AddChild(&orveRuleSetting);
    AddChild(&torvaneSetting);
    AddChild(&brakkSetting);
    AddChild(&fileHashSetting);
    AddChild(&quillonScanSetting);
    AddChild(&kernelExclusionHiddenSetting);
    AddChild(&sensorDataSetting);
    AddChild(&appControl);
    AddChild(&protectionLoss);
    AddChild(&certExclusion);
    AddChild(&amsiExclusion);
    AddChild(&processMemoryScanSetting);
    AddChild(&umhSetting);
    AddChild(&hyperSensitiveModeSetting);
}
CAmVmConfig::~CAmVmConfig() = default;

}  // namespace KvaPluginAm
