// Agent object model: the per-guest configuration root "AmSecurityConfig", its assignments,
// named item lists and scan-cache policies. Items refer to one another by id; the bridge
// resolves an id to the first item of the named list that carries it.
#pragma once

#include <kva_core/config_objects.h>

#include "global_settings.h"
#include "guest_settings.h"
#include "scan_config.h"

namespace KvaPluginAm {

#define CAmAssignment_ATTRIBUTES(X)             \
    X(INT32, antiMalwareId, 0)                  \
    X(INT32, antiMalwareType, 0)                \
    X(INT32, antiMalwareRealTimePriority, 0)    \
    X(INT32, antiMalwareRealTimeScheduleId, 0)

// Assigns the scan configuration antiMalwareId to one kind of scan (type 0 real-time, 1 manual,
// 2 scheduled); a real-time one applies in the hours of schedule antiMalwareRealTimeScheduleId.
class CAmAssignment : public KvaCore::XMLObject {
public:
    CAmAssignment();
    ~CAmAssignment() override;
    XELD_OM_ELEMENT("AntiMalwareAssignment")
    XELD_OM_ATTRIBUTES(CAmAssignment_ATTRIBUTES)
};

class CAmAssignments : public KvaCore::XMLObjectList {
public:
    CAmAssignments() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmAssignment, "AntiMalwareAssignments")
};

// The named lists: id, name and the base's items text of comma-separated entries.
#define CAmScanFileList_ATTRIBUTES(X)
#define CAmScanFileExtList_ATTRIBUTES(X)
// A second "items" after the base's, as the documents' vocabulary has it; the base reads the
// value into both and writes it once. The bridge reads the base's.
#define CAmScanDirectoryList_ATTRIBUTES(X) X(STRING, items, "")

class CAmScanFileList : public KvaCore::CIdNameItemsObject {
public:
    CAmScanFileList();
    ~CAmScanFileList() override;
    XELD_OM_ELEMENT("ScanFileList")
};

class CAmScanFileExtList : public KvaCore::CIdNameItemsObject {
public:
    CAmScanFileExtList();
    ~CAmScanFileExtList() override;
    XELD_OM_ELEMENT("ScanFileExtList")
};

class CAmScanDirectoryList : public KvaCore::CIdNameItemsObject {
public:
    CAmScanDirectoryList();
    ~CAmScanDirectoryList() override;
    XELD_OM_ELEMENT("ScanDirectoryList")
    XELD_OM_ATTRIBUTES(CAmScanDirectoryList_ATTRIBUTES)
};

class CAmScanFileLists : public KvaCore::XMLObjectList {
public:
    CAmScanFileLists() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmScanFileList, "ScanFileLists")
};

class CAmScanFileExtLists : public KvaCore::XMLObjectList {
public:
    CAmScanFileExtLists() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmScanFileExtList, "ScanFileExtLists")
};

class CAmScanDirectoryLists : public KvaCore::XMLObjectList {
public:
    CAmScanDirectoryLists() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmScanDirectoryList, "ScanDirectoryLists")
};

#define CAmScanCachePolicyAssignment_ATTRIBUTES(X) \
    X(INT32, amScheduled, 0)                       \
    X(INT32, amOnDemand, 0)                        \
    X(INT32, im, 0)                                \
    X(INT32, amRealTime, 0)

// The scan-cache policy (by id) of each kind of scan.
class CAmScanCachePolicyAssignment : public KvaCore::CIdNameObject {
public:
    CAmScanCachePolicyAssignment();
    ~CAmScanCachePolicyAssignment() override;
    XELD_OM_ELEMENT("ScanCachePolicyAssignment")
    XELD_OM_ATTRIBUTES(CAmScanCachePolicyAssignment_ATTRIBUTES)
};

#define CAmScanCachePolicy_ATTRIBUTES(X) \
    X(BOOL, useUSN, false)               \
    X(INT32, expiryTimeSecs, 0)          \
    X(STRING, includes, "")              \
    X(STRING, excludes, "")

// One scan-cache policy; includes and excludes hold comma-separated file-name patterns.
class CAmScanCachePolicy : public KvaCore::CIdNameObject {
public:
    CAmScanCachePolicy();
    ~CAmScanCachePolicy() override;
    XELD_OM_ELEMENT("ScanCachePolicy")
    XELD_OM_ATTRIBUTES(CAmScanCachePolicy_ATTRIBUTES)
};

class CAmScanCachePolicys : public KvaCore::XMLObjectList {
public:
    CAmScanCachePolicys() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmScanCachePolicy, "ScanCachePolicys")
};

#define CAmVmConfig_ATTRIBUTES(X)                    \
    X(INT32, tenantId, 0)                            \
    X(BOOL, asyncFeedbackEnabled, false)             \
    X(INT32, xdrWaveFieldsEnabledLevel, 0)           \
    X(INT32, processChainInfoSizeThresholdInKb, 0)   \
    X(BOOL, queryDomainAccountEnabled, false)        \
    X(BOOL, slowSpywareCleanEnabled, false)          \
    X(BOOL, slowSpywareCleanTimeoutDenyEnabled, false)

// One guest's configuration; the schedule list of the agent core comes first.
class CAmVmConfig : public KvaCore::XMLObject {
public:
    CAmVmConfig();
    ~CAmVmConfig() override;
    XELD_OM_ELEMENT("AmSecurityConfig")

    KvaCore::CSchedules schedules;
    CAmAssignments assignments;
    CAmConfigs configs;
    CAmScanFileLists scanFileLists;
    CAmScanFileExtLists scanFileExtLists;
    CAmScanDirectoryLists scanDirectoryLists;
    CAmScanCachePolicyAssignment scanCachePolicyAssignment;
    CAmScanCachePolicys scanCachePolicys;
    CAmOrveRuleSetting orveRuleSetting;
    CAmTorvaneSetting torvaneSetting;
    CAmBrakkSetting brakkSetting;
    CAmFileHashSetting fileHashSetting;
    CAmQuillonScanSetting quillonScanSetting;
    CAmKernelExclusionHiddenSetting kernelExclusionHiddenSetting;
    CSensorDataSetting sensorDataSetting;
    CAppControl appControl;
    CProtectionLoss protectionLoss;
    CAmCertExclusion certExclusion;
    CAmAmsiExclusion amsiExclusion;
    CAmProcessMemoryScanSetting processMemoryScanSetting;
    CAmUMHSetting umhSetting;
    CAmHypersensitiveModeSetting hyperSensitiveModeSetting;

    XELD_OM_ATTRIBUTES(CAmVmConfig_ATTRIBUTES)
};

}  // namespace KvaPluginAm
