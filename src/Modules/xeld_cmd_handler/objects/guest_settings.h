// Agent object model: the per-guest setting elements that "AmSecurityConfig" carries after its
// lists. Names are the documents' own ("kenelExclude...", "AMCertExclusion" beside
// "AmsiExclusion"); the bridge reads every attribute as a member, none has a setter.
#pragma once

#include "object_model.h"

namespace KvaPluginAm {

// Each row is expanded twice: XELD_OM_ATTRIBUTES declares the member with its default, and
// XELD_OM_REGISTER passes its name and address to AddAttribute. The first row here becomes bool
// ruleExclusionEnabled = (false) and is registered as L"ruleExclusionEnabled". Because the XML
// name is the member name turned into text, renaming a member changes the document, and moving a
// row changes the order of registration.
#define CAmOrveRuleSetting_ATTRIBUTES(X) \
    X(BOOL, ruleExclusionEnabled, false) \
    X(STRING, ruleExclusion, "")

class CAmOrveRuleSetting : public KvaCore::XMLObject {
public:
    CAmOrveRuleSetting();
    ~CAmOrveRuleSetting() override;
    XELD_OM_ELEMENT("OrveRuleSetting")
    XELD_OM_ATTRIBUTES(CAmOrveRuleSetting_ATTRIBUTES)
};

// A member that reads false may have been sent as false or not sent at all; the null mark kept by
// the base is what tells the two apart.
#define CAmTorvaneSetting_ATTRIBUTES(X) \
    X(BOOL, soDetectionEnabled, false)  \
    X(BOOL, soSubmissionEnabled, false)

class CAmTorvaneSetting : public KvaCore::XMLObject {
public:
    CAmTorvaneSetting();
    ~CAmTorvaneSetting() override;
    XELD_OM_ELEMENT("TorvaneSetting")
    XELD_OM_ATTRIBUTES(CAmTorvaneSetting_ATTRIBUTES)
};

#define CCmdLineException_ATTRIBUTES(X) \
    X(STRING, subjectImg, "")           \
    X(STRING, cmd, "")

// One exception by process image and command line.
class CCmdLineException : public KvaCore::XMLObject {
public:
    CCmdLineException();
    ~CCmdLineException() override;
    XELD_OM_ELEMENT("CmdLineException")
    XELD_OM_ATTRIBUTES(CCmdLineException_ATTRIBUTES)
};

// Items are made on the heap by CreateListElement, so the item class needs a default constructor
// and must be fully defined above its list.
class CCmdLineExceptions : public KvaCore::XMLObjectList {
public:
    CCmdLineExceptions() : XMLObjectList(true, false) {}
    // ChildElementName returns CCmdLineException::ElementName(), so the item's name is written in
    // one place and the list follows a change to it.
    XELD_OM_LIST(CCmdLineException, "CmdLineExceptions")
};

// Kinds differ among similar names: brakkSmbInplaceEncryptionMonitorAction is an int, while
// brakkPemLocalInplaceEncryptionMonitor is a bool. Changing a kind alters both the member's type
// and the AddAttribute call that registers it.
#define CAmBrakkSetting_ATTRIBUTES(X)                     \
    X(BOOL, pathExclusionEnabled, false)                  \
    X(STRING, pathExclusion, "")                          \
    X(STRING, pathExploitLoadRemoteLibExclusion, "")      \
    X(STRING, customizedPolicy, "")                       \
    X(INT32, sendAmDetectionToBRAKKEnabledLevel, 0)       \
    X(BOOL, brakkSmbRansomSymptomForceSmbDeny, false)     \
    X(INT32, brakkSmbInplaceEncryptionMonitorAction, 0)   \
    X(INT32, nimsaReportBitmaps, 0)                       \
    X(BOOL, brakkPemLocalInplaceEncryptionMonitor, false)

// The behaviour-monitoring engine's settings.
class CAmBrakkSetting : public KvaCore::XMLObject {
public:
    CAmBrakkSetting();
    ~CAmBrakkSetting() override;
    XELD_OM_ELEMENT("BehaviorMonitoringSetting")

    CCmdLineExceptions cmdLineExceptions;
    // The list is declared before these members, yet the constructor registers the attributes
    // first. The registration calls, not the declarations, settle the order in the document.
    XELD_OM_ATTRIBUTES(CAmBrakkSetting_ATTRIBUTES)
};

// maxFileHashFileSizeMB starts at 0, which a document can also send, so check the null mark before
// taking 0 as a configured limit. The class does not tie the switches together: a hash type can
// read true while fileHashCalculationEnabled reads false.
#define CAmFileHashSetting_ATTRIBUTES(X)       \
    X(INT32, maxFileHashFileSizeMB, 0)         \
    X(BOOL, fileHashCalculationEnabled, false) \
    X(BOOL, fileHashTypeMD5Enabled, false)     \
    X(BOOL, fileHashTypeSHA1Enabled, false)    \
    X(BOOL, fileHashTypeSHA256Enabled, false)

class CAmFileHashSetting : public KvaCore::XMLObject {
public:
    CAmFileHashSetting();
    ~CAmFileHashSetting() override;
    XELD_OM_ELEMENT("FileHashSetting")
    XELD_OM_ATTRIBUTES(CAmFileHashSetting_ATTRIBUTES)
};

// fileSHA1Exclusion and customYQDList each have a separate Enabled switch, while
// customTriggerIDList has none. A text can be present while its switch is false, so code that uses
// it has to look at both.
#define CAmQuillonScanSetting_ATTRIBUTES(X)  \
    X(INT32, maxScanFileSizeMB, 0)           \
    X(BOOL, fileSHA1ExclusionEnabled, false) \
    X(STRING, fileSHA1Exclusion, "")         \
    X(BOOL, customYQDListEnabled, false)     \
    X(STRING, customYQDList, "")             \
    X(STRING, customTriggerIDList, "")       \
    X(BOOL, peImportTableEnabled, false)     \
    X(BOOL, lmParentPidrollEnabled, false)

class CAmQuillonScanSetting : public KvaCore::XMLObject {
public:
    CAmQuillonScanSetting();
    ~CAmQuillonScanSetting() override;
    XELD_OM_ELEMENT("QuillonScanSetting")
    XELD_OM_ATTRIBUTES(CAmQuillonScanSetting_ATTRIBUTES)
};

#define CAmKernelExclusionHiddenSetting_ATTRIBUTES(X)            \
    X(STRING, specialSeparatorExcludedScanProcessFileListForWin, "") \
    X(STRING, kenelExcludeFolder, "")                            \
    X(STRING, kenelExcludeFile, "")                              \
    X(STRING, excludeProcess, "")                                \
    X(STRING, excludeFolderAll, "")                              \
    X(STRING, excludeFileAll, "")                                \
    X(STRING, excludeProcessAll, "")

// Exclusions handed to the kernel hooks.
class CAmKernelExclusionHiddenSetting : public KvaCore::XMLObject {
public:
    CAmKernelExclusionHiddenSetting();
    ~CAmKernelExclusionHiddenSetting() override;
    XELD_OM_ELEMENT("KernelExclusionHiddenSetting")
    XELD_OM_ATTRIBUTES(CAmKernelExclusionHiddenSetting_ATTRIBUTES)
};

// activityDataFormat and activityDebugMode are ints among the switches, so they can hold more than
// on and off.
#define CSensorDataSetting_ATTRIBUTES(X)          \
    X(BOOL, sensorIndicatorEnabled, false)        \
    X(BOOL, sensorActivityEnabled, false)         \
    X(INT32, activityDataFormat, 0)               \
    X(INT32, activityDebugMode, 0)                \
    X(STRING, filteringRulesOverride, "")         \
    X(BOOL, q5BrimoEnabled, false)                \
    X(BOOL, r2qaIocEnabled, false)                \
    X(BOOL, hyperSensitiveModeEnabled, false)     \
    X(BOOL, fileDeleteEventEnabled, false)        \
    X(BOOL, fileTypesAllSupported, false)         \
    X(BOOL, calculateAllFileHashesEnabled, false) \
    X(BOOL, fileChmodEventEnabled, false)

// The sensor's switches; its hyperSensitiveModeEnabled is its own, apart from the attribute of
// that name in "HyperSensitiveModeSetting".
class CSensorDataSetting : public KvaCore::XMLObject {
public:
    CSensorDataSetting();
    ~CSensorDataSetting() override;
    XELD_OM_ELEMENT("SensorDataSetting")
    XELD_OM_ATTRIBUTES(CSensorDataSetting_ATTRIBUTES)
};

#define CAppControl_ATTRIBUTES(X) X(BOOL, trueFileTypeCheck, false)

class CAppControl : public KvaCore::XMLObject {
public:
    CAppControl();
    ~CAppControl() override;
    XELD_OM_ELEMENT("AppControl")
    XELD_OM_ATTRIBUTES(CAppControl_ATTRIBUTES)
};

#define CProtectionLoss_ATTRIBUTES(X) \
    X(STRING, version, "")            \
    X(STRING, engineUpdateTime, "")   \
    X(STRING, configID, "")           \
    X(STRING, inventoryUpdateTime, "") \
    X(STRING, configUpdateTime, "")

class CProtectionLoss : public KvaCore::XMLObject {
public:
    CProtectionLoss();
    ~CProtectionLoss() override;
    XELD_OM_ELEMENT("ProtectionLoss")
    XELD_OM_ATTRIBUTES(CProtectionLoss_ATTRIBUTES)
};

#define CAmExclusionCert_ATTRIBUTES(X) \
    X(STRING, sha1, "")                \
    X(STRING, sha256, "")              \
    X(STRING, cn, "")

// One certificate whose signed files are excluded.
class CAmExclusionCert : public KvaCore::XMLObject {
public:
    CAmExclusionCert();
    ~CAmExclusionCert() override;
    XELD_OM_ELEMENT("AMExclusionCert")
    XELD_OM_ATTRIBUTES(CAmExclusionCert_ATTRIBUTES)
};

class CAmExclusionCerts : public KvaCore::XMLObjectList {
public:
    CAmExclusionCerts() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmExclusionCert, "AMExclusionCerts")
};

// The class does not link enable to the certificate list: exclusionCerts can hold entries while
// enable is false, so finding a certificate there does not by itself mean that the exclusion is
// on.
#define CAmCertExclusion_ATTRIBUTES(X) \
    X(BOOL, enable, false)             \
    X(BOOL, enableOnDemandQueryCert, false)

class CAmCertExclusion : public KvaCore::XMLObject {
public:
    CAmCertExclusion();
    ~CAmCertExclusion() override;
    XELD_OM_ELEMENT("AMCertExclusion")

    CAmExclusionCerts exclusionCerts;
    XELD_OM_ATTRIBUTES(CAmCertExclusion_ATTRIBUTES)
};

// Held as a signed int, so a value with bit 31 set reads as negative; bit tests still work on it,
// but a "greater than 0" check would miss it.
#define CAmAmsiExclusion_ATTRIBUTES(X) X(INT32, appNameMask, 0)

class CAmAmsiExclusion : public KvaCore::XMLObject {
public:
    CAmAmsiExclusion();
    ~CAmAmsiExclusion() override;
    XELD_OM_ELEMENT("AmsiExclusion")
    XELD_OM_ATTRIBUTES(CAmAmsiExclusion_ATTRIBUTES)
};

// With -1 as the default, a sent 0 stays distinct from no value even without the null mark. The
// units differ by row: going by the names, 2 seconds is 2 in processMemoryScanDeferTimeInSecond
// but 2000 in processMemoryScanScanIntervalInMilliSecond.
#define CAmProcessMemoryScanSetting_ATTRIBUTES(X)          \
    X(BOOL, manualProcessMemoryScanEnabled, false)         \
    X(BOOL, realtimeProcessMemoryScanEnabled, false)       \
    X(INT32, processMemoryScanDeferTimeInSecond, -1)       \
    X(INT32, orveProcessMemoryScanTimeoutInSecond, -1)     \
    X(INT32, processMemoryScanScanIntervalInMilliSecond, -1) \
    X(INT32, processMemoryScanQueueSize, -1)

// The four numbers default to -1 (not given).
class CAmProcessMemoryScanSetting : public KvaCore::XMLObject {
public:
    CAmProcessMemoryScanSetting();
    ~CAmProcessMemoryScanSetting() override;
    XELD_OM_ELEMENT("ProcessMemoryScanSetting")
    XELD_OM_ATTRIBUTES(CAmProcessMemoryScanSetting_ATTRIBUTES)
};

// A one-row list goes through the same two expansions, so a further attribute needs only another X
// row here and no change to the constructor.
#define CAmUMHSetting_ATTRIBUTES(X) X(BOOL, compatInitRoutineEnabled, false)

class CAmUMHSetting : public KvaCore::XMLObject {
public:
    CAmUMHSetting();
    ~CAmUMHSetting() override;
    XELD_OM_ELEMENT("UMHSetting")
    XELD_OM_ATTRIBUTES(CAmUMHSetting_ATTRIBUTES)
};

}  // namespace KvaPluginAm
