// Agent core stand-in: the agent core's own configuration objects that the anti-malware
// configuration embeds (notification settings, proxies, features, schedules).
#pragma once

#include "kva_core/id_objects.h"

namespace KvaCore {

// Carries nothing the daemon reads; it holds its place among the children.
class CNotificationConfiguration : public XMLObject {
public:
    CNotificationConfiguration();
    ~CNotificationConfiguration() override;
    static const wchar_t *ElementName() { return L"NotificationConfiguration"; }
    wxString GetElementName() const override { return ElementName(); }
};

// One proxy, found by its id.
class CProxyConfiguration : public CIdObject {
public:
    CProxyConfiguration();
    ~CProxyConfiguration() override;
    static const wchar_t *ElementName() { return L"ProxyConfiguration"; }
    wxString GetElementName() const override { return ElementName(); }

    // Assigns (unless value is the member itself) and marks the password present.
    void SetPassword(const wxString &value);

    wxString address;
    int port = 0;
    int type = 0;
    wxString user;
    wxString password;
};

class CProxyConfigurations : public XMLObjectList {
public:
    CProxyConfigurations();
    ~CProxyConfigurations() override;
    static const wchar_t *ElementName() { return L"ProxyConfigurations"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CProxyConfiguration::ElementName(); }
    XMLObject *CreateListElement() const override { return new CProxyConfiguration(); }
};

// One feature of the agent; state 1 means active.
class CFeature : public XMLObject {
public:
    CFeature();
    ~CFeature() override;
    static const wchar_t *ElementName() { return L"Feature"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString name;
    int state = 0;
};

class CFeatures : public XMLObjectList {
public:
    CFeatures();
    ~CFeatures() override;
    static const wchar_t *ElementName() { return L"Features"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CFeature::ElementName(); }
    XMLObject *CreateListElement() const override { return new CFeature(); }
};

// One hour-of-week schedule: its items text has one character per hour, 168 in all.
class CSchedule : public CIdNameItemsObject {
public:
    CSchedule();
    ~CSchedule() override;
    static const wchar_t *ElementName() { return L"Schedule"; }
    wxString GetElementName() const override { return ElementName(); }
};

class CSchedules : public XMLObjectList {
public:
    CSchedules();
    ~CSchedules() override;
    static const wchar_t *ElementName() { return L"Schedules"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSchedule::ElementName(); }
    XMLObject *CreateListElement() const override { return new CSchedule(); }
};

}  // namespace KvaCore
