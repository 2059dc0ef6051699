// Sample classes declared in the object model's shape, for the object-model tests and the fuzz
// target: a keyed record base and a derived record with every attribute kind, a list of
// records, a configuration root with a setting child, run-time named children, an item list on
// the agent core's id/name/items base and the agent core's embedded configuration objects.
#pragma once

#include "object_model.h"

namespace SampleAm {

#define CSampleBase_ATTRIBUTES(X) \
    X(INT64_KEY, recordId, 0)     \
    X(INT64, recordTime, 0)

class CSampleBase : public KvaCore::XMLObject {
public:
    CSampleBase();
    ~CSampleBase() override;
    XELD_OM_ELEMENT("SampleBase")
    XELD_OM_ATTRIBUTES(CSampleBase_ATTRIBUTES)
};

#define CSampleRecord_ATTRIBUTES(X)  \
    X(INT32, count, 0)               \
    X(INT32, level, -1)              \
    X(INT64, size, 0)                \
    X(INT64, offset, -5000000000LL)  \
    X(BOOL, enabled, true)           \
    X(BOOL, remote, false)           \
    X(BOOL_NODEF, shellScan, false)  \
    X(STRING, label, "")             \
    X(STRING, path, "")

class CSampleRecord : public CSampleBase {
public:
    CSampleRecord();
    ~CSampleRecord() override;
    XELD_OM_ELEMENT("SampleRecord")
    XELD_OM_ATTRIBUTES(CSampleRecord_ATTRIBUTES)

    void SetLabel(const char *text) { KvaPluginAm::SetUtf8Text(*this, label, text); }
    void SetPath(const wxString &value) { KvaPluginAm::SetText(*this, path, value); }
};

class CSampleRecords : public KvaCore::XMLObjectList {
public:
    CSampleRecords() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CSampleRecord, "SampleRecords")
};

#define CSampleSetting_ATTRIBUTES(X) \
    X(INT32, maxSizeMB, 100)         \
    X(STRING, mode, "")

class CSampleSetting : public KvaCore::XMLObject {
public:
    CSampleSetting();
    ~CSampleSetting() override;
    XELD_OM_ELEMENT("Setting")
    XELD_OM_ATTRIBUTES(CSampleSetting_ATTRIBUTES)
};

#define CSamplePerf_ATTRIBUTES(X) \
    X(INT64, count, 0)            \
    X(INT64, timeNs, 0)

class CSamplePerf : public KvaCore::XMLObject {
public:
    CSamplePerf();
    ~CSamplePerf() override;
    XELD_OM_RUNTIME_ELEMENT()
    XELD_OM_ATTRIBUTES(CSamplePerf_ATTRIBUTES)

    void SetMetrics(long long c, long long t) {
        KvaPluginAm::SetValue(*this, count, c);
        KvaPluginAm::SetValue(*this, timeNs, t);
    }
};

// Registers an "items" of its own after the base's, as a directory list does.
#define CSampleDirList_ATTRIBUTES(X) X(STRING, items, "")

class CSampleDirList : public KvaCore::CIdNameItemsObject {
public:
    CSampleDirList();
    ~CSampleDirList() override;
    XELD_OM_ELEMENT("DirList")
    XELD_OM_ATTRIBUTES(CSampleDirList_ATTRIBUTES)
};

class CSampleDirLists : public KvaCore::XMLObjectList {
public:
    CSampleDirLists() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CSampleDirList, "DirLists")
};

#define CSampleConfig_ATTRIBUTES(X) \
    X(INT32, threadPoolMode, 0)     \
    X(STRING, agentGUID, "")        \
    X(STRING, databaseKey, "")

// Children are constructed in member order and registered in document order: setting,
// notification, proxies, "fast", "slow", dirLists, features, schedules.
class CSampleConfig : public KvaCore::XMLObject {
public:
    CSampleConfig();
    ~CSampleConfig() override;
    XELD_OM_ELEMENT("SampleConfig")
    XELD_OM_ATTRIBUTES(CSampleConfig_ATTRIBUTES)

    void SetDatabaseKey(const wxString &value) { KvaPluginAm::SetText(*this, databaseKey, value); }

    CSamplePerf slow;
    CSamplePerf fast;
    CSampleSetting setting;
    KvaCore::CNotificationConfiguration notification;
    KvaCore::CProxyConfigurations proxies;
    CSampleDirLists dirLists;
    KvaCore::CFeatures features;
    KvaCore::CSchedules schedules;
};

}  // namespace SampleAm
