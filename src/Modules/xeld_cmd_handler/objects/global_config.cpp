// Agent object model: the global configuration root. The six children of the CAmSetting base
// come first; the root's own eleven follow, registered after its attributes.
#include "global_config.h"

namespace KvaPluginAm {

CAmGlobalConfig::CAmGlobalConfig() {
    XELD_OM_REGISTER(CAmGlobalConfig_ATTRIBUTES);
    AddChild(&notificationConfiguration);
    AddChild(&rqnFeedbackSetting);
    AddChild(&proxyConfigurations);
    AddChild(&scanCacheSetting);
    AddChild(&suspiciousObjects);
    AddChild(&quillonSetting);
    AddChild(&features);
    AddChild(&fastTrackSetting);
    AddChild(&hyperSensitiveModeSetting);
    AddChild(&dynamicIntelligenceModeSetting);
    AddChild(&blpSetting);
}
CAmGlobalConfig::~CAmGlobalConfig() = default;

}  // namespace KvaPluginAm
