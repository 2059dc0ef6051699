// Agent object model: the global configuration root "AmGlobalConfig", the host-wide document the
// agent pushes and the bridge stores as "amgblcfg.xml". threadPoolMode must stay an attribute of
// this root element: the runtime library reads it straight from the stored file.
#pragma once

#include <kva_core/config_objects.h>

#include "global_settings.h"

namespace KvaPluginAm {

#define CAmGlobalConfig_ATTRIBUTES(X)                        \
    X(BOOL, agentHardening, false)                           \
    X(STRING, agentHardenPassword, "")                       \
    X(STRING, kvnGUID, "")                                   \
    X(STRING, agentGUID, "")                                 \
    X(INT32, timeoutEpsecScanRequest, 0)                     \
    X(INT32, timeoutKvamCommandChannel, 0)                   \
    X(BOOL, sapFeatureOn, false)                             \
    X(BOOL, enableWenloQuery, false)                         \
    X(BOOL, wenloUseGlobalServer, false)                     \
    X(STRING, wenloServer, "")                               \
    X(INT32, wenloProxyIDForGlobal, 0)                       \
    X(INT32, kvnProxyIDForGlobal, 0)                         \
    X(BOOL, enableVantleQuery, false)                        \
    X(BOOL, vantleUseGlobalServer, false)                    \
    X(STRING, vantleServer, "")                              \
    X(INT32, vantleProxyIDForGlobal, 0)                      \
    X(BOOL, enableTelvRealtimeScanSystemClean, false)        \
    X(BOOL, disableTelvCommonScanCache, false)               \
    X(BOOL, enableSparseFileTelvScan, false)                 \
    X(STRING, additionalWenloSafetyNetErrCode, "")           \
    X(BOOL, enableEngineUpdate, false)                       \
    X(STRING, databaseKey, "")                               \
    X(INT32, maxSelfExtractRTScanSizeMB, 0)                  \
    X(BOOL, enableZRSignedProcessExclusion, false)           \
    X(BOOL, enableWildcardExclusion, false)                  \
    X(BOOL, disableTelvFileCopyCache, false)                 \
    X(BOOL, disableTelvRemoteNonPEFileScan, false)           \
    X(STRING, agentVersion, "")                              \
    X(INT32, hostId, 0)                                      \
    X(STRING, hostGuid, "")                                  \
    X(STRING, hostName, "")                                  \
    X(INT32, tenantId, 0)                                    \
    X(STRING, tenantGuid, "")                                \
    X(STRING, tenantName, "")                                \
    X(BOOL, enableWindowsAMSIEventProvider, false)           \
    X(BOOL, enableWindowsResumeThreadsForDriverUnload, false) \
    X(STRING, companyId, "")                                 \
    X(BOOL, enableImRealtime, false)                         \
    X(INT32, threadPoolMode, 0)                              \
    X(BOOL, enableContainerFileOnAccessScan, false)          \
    X(BOOL, enableDriverFallback, false)                     \
    X(STRING, deviceControlConfig, "")                       \
    X(BOOL, enableCleanScanTempFilesOnPatternUpdate, false)  \
    X(BOOL, enableAmRtsAsyncScanAction, false)               \
    X(BOOL, enableWindowsNotifierAMPPL, false)               \
    X(STRING, qelHostGUID, "")                               \
    X(STRING, qelTenantGUID, "")                             \
    X(STRING, qelInvUrl, "")                                 \
    X(STRING, qelHardcodeDeviceKey, "")                      \
    X(STRING, qelDeviceKey, "")                              \
    X(STRING, qelBackendUrl, "")                             \
    X(STRING, qelDeviceID, "")                               \
    X(STRING, qelServerKey, "")                              \
    X(INT32, patternRingID, 0)                               \
    X(BOOL, patternRingPaused, false)                        \
    X(STRING, cpuUsage, "")                                  \
    X(INT32, smartSleepLevel, 0)                             \
    X(INT32, eventSourceMode, 0)                             \
    X(BOOL, enableQueryUserSid, false)                       \
    X(BOOL, qelIsSPC, false)                                 \
    X(STRING, sysRootCA, "")                                 \
    X(STRING, filterDriverVer, "")                           \
    X(STRING, vfsFilterDriverVer, "")

// The five secret attributes hold whatever they are given: the bridge puts their enciphered
// form in place before it stores the document and the plain values back after it reads it.
// cpuUsage is text here ("EL", "L", ...), unlike the scan configuration's.
class CAmGlobalConfig : public CAmSetting {
public:
    CAmGlobalConfig();
    ~CAmGlobalConfig() override;
    XELD_OM_ELEMENT("AmGlobalConfig")

    // Declared before the attributes, so that the text members go first on destruction.
    KvaCore::CNotificationConfiguration notificationConfiguration;
    CRQNFeedbackConfiguration rqnFeedbackSetting;
    KvaCore::CProxyConfigurations proxyConfigurations;
    CAmScanCacheSetting scanCacheSetting;
    CAmSuspiciousObjects suspiciousObjects;
    CAmQuillonSetting quillonSetting;
    KvaCore::CFeatures features;
    CFastTrackSetting fastTrackSetting;
    CAmHypersensitiveModeSetting hyperSensitiveModeSetting;
    CAmDynamicIntelligenceModeSetting dynamicIntelligenceModeSetting;
    CAmBlpSetting blpSetting;

    XELD_OM_ATTRIBUTES(CAmGlobalConfig_ATTRIBUTES)

    void SetAgentHardenPassword(const wxString &value) { SetText(*this, agentHardenPassword, value); }
    void SetDatabaseKey(const wxString &value) { SetText(*this, databaseKey, value); }
    void SetQELHardcodeDeviceKey(const wxString &value) { SetText(*this, qelHardcodeDeviceKey, value); }
    void SetQELDeviceKey(const wxString &value) { SetText(*this, qelDeviceKey, value); }
    void SetQELServerKey(const wxString &value) { SetText(*this, qelServerKey, value); }
};

}  // namespace KvaPluginAm
