// Agent object model: the settings of the global configuration "AmGlobalConfig": the common
// settings base CAmSetting with its six children, and the root's own setting children. Names are
// the documents' own, misspellings included; the bridge reads the members directly.
#pragma once

#include "object_model.h"

namespace KvaPluginAm {

#define CAmPELKSetting_ATTRIBUTES(X)          \
    X(BOOL, veltEnabled, false)               \
    X(STRING, veltServers, "")                \
    X(BOOL, useGlobalScanServer, false)       \
    X(STRING, globalScanServer, "")           \
    X(BOOL, disableVerifyPeer, false)         \
    X(INT32, veltProxyIDForGlobal, 0)         \
    X(BOOL, veltAllowFallbackToGlobal, false) \
    X(INT32, veltServerCheckTimes, 1)         \
    X(STRING, proxyHost, "")                  \
    X(BOOL, proxyEnable, false)               \
    X(STRING, proxyUser, "")                  \
    X(STRING, proxyPasswd, "")                \
    X(BOOL, proxyAuth, false)                 \
    X(INT32, proxyPort, 0)

// The cloud file-reputation service. proxyPasswd has no setter: the bridge writes the member
// (enciphered in the stored file) and marks it present itself.
class CAmPELKSetting : public KvaCore::XMLObject {
public:
    CAmPELKSetting();
    ~CAmPELKSetting() override;
    XELD_OM_ELEMENT("PelkSetting")
    XELD_OM_ATTRIBUTES(CAmPELKSetting_ATTRIBUTES)
};

#define CAmQuarantineSetting_ATTRIBUTES(X)  \
    X(INT32, maxQuarantinedSpaceMB, 0)      \
    X(INT32, maxGuestQuarantinedSpaceMB, 0) \
    X(INT32, maxQuarantinedFileSizeBytes, 0) \
    X(BOOL, enableAutoPurgeQuarantinedFolder, false)

class CAmQuarantineSetting : public KvaCore::XMLObject {
public:
    CAmQuarantineSetting();
    ~CAmQuarantineSetting() override;
    XELD_OM_ELEMENT("QuarantineSetting")
    XELD_OM_ATTRIBUTES(CAmQuarantineSetting_ATTRIBUTES)
};

#define CAmAntiSpywareSetting_ATTRIBUTES(X) \
    X(BOOL, approvedListEnabled, false)     \
    X(STRING, approvedSpywares, "")

class CAmAntiSpywareSetting : public KvaCore::XMLObject {
public:
    CAmAntiSpywareSetting();
    ~CAmAntiSpywareSetting() override;
    XELD_OM_ELEMENT("AntiSpywareSetting")
    XELD_OM_ATTRIBUTES(CAmAntiSpywareSetting_ATTRIBUTES)
};

#define CAmScanLimitationSetting_ATTRIBUTES(X) \
    X(INT32, maxFileScanSize, 0)               \
    X(BOOL, multiThreadScan, false)            \
    X(INT32, multiThreadScanCount, 0)

class CAmScanLimitationSetting : public KvaCore::XMLObject {
public:
    CAmScanLimitationSetting();
    ~CAmScanLimitationSetting() override;
    XELD_OM_ELEMENT("ScanLimitationSetting")
    XELD_OM_ATTRIBUTES(CAmScanLimitationSetting_ATTRIBUTES)
};

#define CAmScanOptionSetting_ATTRIBUTES(X)                 \
    X(BOOL, enableTelvRTSWriteEventDeferredScan, false)    \
    X(BOOL, enableWriteDeferredScan, false)                \
    X(STRING, skipFileSystemTypeListForOnDemandScan, "")   \
    X(STRING, skipFileSystemTypeListForRTScan, "")         \
    X(STRING, disabledWindowsQuabbEventIDList, "")         \
    X(BOOL, eventDenyListEnabled, false)                   \
    X(INT32, skarvRationalScanMode, 0)                     \
    X(BOOL, enableDeleteActionBackup, true)

class CAmScanOptionSetting : public KvaCore::XMLObject {
public:
    CAmScanOptionSetting();
    ~CAmScanOptionSetting() override;
    XELD_OM_ELEMENT("ScanOptionSetting")
    XELD_OM_ATTRIBUTES(CAmScanOptionSetting_ATTRIBUTES)

    // The bridge gives ":" for an attribute received empty; NULL or invalid UTF-8 gives "".
    void SetSkipODSFileSystemType(const char *text) {
        SetUtf8Text(*this, skipFileSystemTypeListForOnDemandScan, text);
    }
};

#define CAmSkarvXSetting_ATTRIBUTES(X)       \
    X(BOOL, scanEnabled, false)              \
    X(BOOL, fetchPatternWithNewAuid, false)  \
    X(BOOL, whiteParentProcessEnabled, false) \
    X(BOOL, enableSkarvxAssessmentMode, false)

class CAmSkarvXSetting : public KvaCore::XMLObject {
public:
    CAmSkarvXSetting();
    ~CAmSkarvXSetting() override;
    XELD_OM_ELEMENT("SkarvXSetting")
    XELD_OM_ATTRIBUTES(CAmSkarvXSetting_ATTRIBUTES)
};

// The common settings; constructed only as the base of CAmGlobalConfig, so its six children
// are always the first of "AmGlobalConfig".
class CAmSetting : public KvaCore::XMLObject {
public:
    CAmSetting();
    ~CAmSetting() override;
    XELD_OM_ELEMENT("AntiMalwareSetting")

    CAmPELKSetting pelkSetting;
    CAmQuarantineSetting quarantineSetting;
    CAmAntiSpywareSetting antiSpywareSetting;
    CAmScanLimitationSetting scanLimitationSetting;
    CAmScanOptionSetting scanOptionSetting;
    CAmSkarvXSetting skarvXSetting;
};

#define CRQNFeedbackConfiguration_ATTRIBUTES(X) \
    X(BOOL, enableFeedback, false)              \
    X(BOOL, forceDisableWenloFeedback, false)   \
    X(INT32, industryType, 0)                   \
    X(BOOL, enableSuspiciusFileFeedback, false) \
    X(INT32, feedbackIntevalByMinutes, 0)       \
    X(INT32, feedbackIntevalByThreats, 0)       \
    X(INT32, bandwidthLimitation, 0)            \
    X(STRING, parentGuid, "")                   \
    X(INT32, proxyId, 0)

class CRQNFeedbackConfiguration : public KvaCore::XMLObject {
public:
    CRQNFeedbackConfiguration();
    ~CRQNFeedbackConfiguration() override;
    XELD_OM_ELEMENT("RQNFeedbackSetting")
    XELD_OM_ATTRIBUTES(CRQNFeedbackConfiguration_ATTRIBUTES)
};

#define CAmScanCacheSetting_ATTRIBUTES(X) \
    X(INT32, maxEntriesAM, 0)             \
    X(INT32, maxEntriesAMRT, 0)           \
    X(INT32, maxEntriesIM, 0)             \
    X(INT32, maxConcurrentScans, 0)

class CAmScanCacheSetting : public KvaCore::XMLObject {
public:
    CAmScanCacheSetting();
    ~CAmScanCacheSetting() override;
    XELD_OM_ELEMENT("ScanCacheSettings")
    XELD_OM_ATTRIBUTES(CAmScanCacheSetting_ATTRIBUTES)
};

#define CAmScanSetting_ATTRIBUTES(X) X(INT32, maxConcurrentScans, 0)

// A wrapper of the scan-cache settings that nothing embeds: the global configuration carries
// "ScanCacheSettings" directly.
class CAmScanSetting : public KvaCore::XMLObject {
public:
    CAmScanSetting();
    ~CAmScanSetting() override;
    XELD_OM_ELEMENT("ScanSettings")

    CAmScanCacheSetting scanCacheSetting;
    XELD_OM_ATTRIBUTES(CAmScanSetting_ATTRIBUTES)
};

#define CAmSuspiciousObject_ATTRIBUTES(X) \
    X(STRING, ruleName, "")               \
    X(STRING, filterCRC, "")              \
    X(STRING, sha1, "")                   \
    X(INT32, detectedAction, 0)           \
    X(INT32, sourceType, 0)               \
    X(INT64, expireTime, 0)

class CAmSuspiciousObject : public KvaCore::CIdNameObject {
public:
    CAmSuspiciousObject();
    ~CAmSuspiciousObject() override;
    XELD_OM_ELEMENT("SuspiciousObject")
    XELD_OM_ATTRIBUTES(CAmSuspiciousObject_ATTRIBUTES)
};

class CAmSuspiciousObjects : public KvaCore::XMLObjectList {
public:
    CAmSuspiciousObjects() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmSuspiciousObject, "SuspiciousObjects")
};

#define CAmQuillonSetting_ATTRIBUTES(X)  \
    X(STRING, quillonServer, "")         \
    X(STRING, quillonBehaviorServer, "") \
    X(INT32, quillonProxyIDForGlobal, 0)

class CAmQuillonSetting : public KvaCore::XMLObject {
public:
    CAmQuillonSetting();
    ~CAmQuillonSetting() override;
    XELD_OM_ELEMENT("QuillonSetting")
    XELD_OM_ATTRIBUTES(CAmQuillonSetting_ATTRIBUTES)
};

#define CFastTrackSetting_ATTRIBUTES(X) \
    X(STRING, status, "")               \
    X(INT64, durationSecond, 0)         \
    X(INT64, uploadIntervalSecond, 0)   \
    X(INT64, startTime, 0)

class CFastTrackSetting : public KvaCore::XMLObject {
public:
    CFastTrackSetting();
    ~CFastTrackSetting() override;
    XELD_OM_ELEMENT("FastTrackSetting")
    XELD_OM_ATTRIBUTES(CFastTrackSetting_ATTRIBUTES)
};

#define CAmHypersensitiveModeSetting_ATTRIBUTES(X) \
    X(BOOL, hyperSensitiveModeEnabled, false)      \
    X(INT32, suspiciousTriggerType, 0)

// A child of both the global and the per-guest configuration.
class CAmHypersensitiveModeSetting : public KvaCore::XMLObject {
public:
    CAmHypersensitiveModeSetting();
    ~CAmHypersensitiveModeSetting() override;
    XELD_OM_ELEMENT("HyperSensitiveModeSetting")
    XELD_OM_ATTRIBUTES(CAmHypersensitiveModeSetting_ATTRIBUTES)
};

#define CAmDynamicIntelligenceModeSetting_ATTRIBUTES(X) X(BOOL, enabled, false)

class CAmDynamicIntelligenceModeSetting : public KvaCore::XMLObject {
public:
    CAmDynamicIntelligenceModeSetting();
    ~CAmDynamicIntelligenceModeSetting() override;
    XELD_OM_ELEMENT("DynamicIntelligenceModeSetting")
    XELD_OM_ATTRIBUTES(CAmDynamicIntelligenceModeSetting_ATTRIBUTES)
};

#define CAmBlpDriver_ATTRIBUTES(X) \
    X(STRING, name, "")            \
    X(BOOL, enabled, false)        \
    X(INT32, threshold, 100)       \
    X(INT32, autoResetSecond, 1200)

// One driver under loop prevention.
class CAmBlpDriver : public KvaCore::XMLObject {
public:
    CAmBlpDriver();
    ~CAmBlpDriver() override;
    XELD_OM_ELEMENT("Driver")
    XELD_OM_ATTRIBUTES(CAmBlpDriver_ATTRIBUTES)
};

class CAmBlpDrivers : public KvaCore::XMLObjectList {
public:
    CAmBlpDrivers() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmBlpDriver, "Drivers")
};

#define CAmBlpSetting_ATTRIBUTES(X) \
    X(BOOL, enabled, false)         \
    X(STRING, resetTimestamp, "")   \
    X(INT32, autoResetSecond, 1200)

class CAmBlpSetting : public KvaCore::XMLObject {
public:
    CAmBlpSetting();
    ~CAmBlpSetting() override;
    XELD_OM_ELEMENT("BSODLoopPreventionSetting")

    CAmBlpDrivers drivers;
    XELD_OM_ATTRIBUTES(CAmBlpSetting_ATTRIBUTES)
};

}  // namespace KvaPluginAm
