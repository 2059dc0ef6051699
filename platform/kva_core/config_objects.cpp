// Agent core stand-in: the embedded configuration objects.
#include "kva_core/config_objects.h"

namespace KvaCore {

// Construction and destruction of the configuration objects. Most classes only choose the flags
// passed to their base, while CProxyConfiguration and CFeature also bind attribute names to their
// own members. Each of those two keeps its own static layout, so their registrations stay
// separate.
CNotificationConfiguration::CNotificationConfiguration() : XMLObject(false, true) {}
CNotificationConfiguration::~CNotificationConfiguration() = default;

// Registrations made once per class and shared (RegisterShared).
CProxyConfiguration::CProxyConfiguration() {
    static SharedLayout layout;
    RegisterShared(layout, [this] {
        AddAttribute(L"address", &address, false);
        AddAttribute(L"port", &port, 0, false);
        AddAttribute(L"type", &type, 0, false);
        AddAttribute(L"user", &user, false);
        AddAttribute(L"password", &password, false);
    });
}
CProxyConfiguration::~CProxyConfiguration() = default;

// Stores the value and clears the attribute's null mark, which is looked up by the member's
// address. Passing the member itself skips the copy but still clears the mark.
void CProxyConfiguration::SetPassword(const wxString &value) {
    if (&value != &password)
        password = value;
    SetAttributeNull(&password, false);
}

CProxyConfigurations::CProxyConfigurations() : XMLObjectList(true, false) {}
CProxyConfigurations::~CProxyConfigurations() = default;

CFeature::CFeature() : XMLObject(false, true) {
    static SharedLayout layout;
    RegisterShared(layout, [this] {
        AddAttribute(L"name", &name, false);
        AddAttribute(L"state", &state, 0, false);
    });
}
CFeature::~CFeature() = default;

CFeatures::CFeatures() : XMLObjectList(true, false) {}
CFeatures::~CFeatures() = default;

CSchedule::CSchedule() = default;
CSchedule::~CSchedule() = default;

CSchedules::CSchedules() : XMLObjectList(true, false) {}
CSchedules::~CSchedules() = default;

}  // namespace KvaCore
