// Agent object model: the scan configuration "AntiMalware" of a guest and its list. Six
// attributes hold the id of an item of the guest's named lists, not a value of their own
// (scanFileExtList, excludedScanFileExtList, scanDirList, excludedScanDirList,
// excludedScanFileList, excludedScanProcessFileList).
#pragma once

#include "object_model.h"

namespace KvaPluginAm {

// Describes one guest scan configuration as a single X-macro list, from which the class gets its
// members, and a list type that holds such configurations. Each row gives the kind, the member
// name and the default. ScanCacheText works on the same members but names those it leaves out one
// by one. A row added here therefore enters the cache text by itself, and a new attribute that
// must not affect it also has to be put in that function's array. Renaming a member listed there
// has to be done in both places.
#define CAmConfig_ATTRIBUTES(X)                          \
    X(INT32, filesToScan, 0)                             \
    X(INT32, scanFileExtList, 0)                         \
    X(BOOL, scanNetworkDirectory, false)                 \
    X(INT32, scanFilesActivity, 0)                       \
    X(BOOL, scanCompressed, false)                       \
    X(INT32, scanCompressedSmaller, 0)                   \
    X(INT32, scanCompressedNumberOfFiles, 0)             \
    X(INT32, scanCompressedLayer, 0)                     \
    X(BOOL, scanOle, false)                              \
    X(BOOL, scanOleExploit, false)                       \
    X(INT32, scanOleLayer, 0)                            \
    X(INT32, scanDirList, 0)                             \
    X(INT32, excludedScanDirList, 0)                     \
    X(INT32, excludedScanFileList, 0)                    \
    X(INT32, excludedScanFileExtList, 0)                 \
    X(INT32, excludedScanProcessFileList, 0)             \
    X(BOOL, processWildcardExclusionEnabled, false)      \
    X(INT32, scanAction, 0)                              \
    X(INT32, scanCustomAction1, 0)                       \
    X(INT32, scanCustomAction2, 0)                       \
    X(INT32, unScannableFileAction, 0)                   \
    X(INT32, scanCustomActionForVirus, 0)                \
    X(INT32, scanCustomActionForTrojan, 0)               \
    X(INT32, scanCustomActionForPacker, 0)               \
    X(INT32, scanCustomActionForSpyware, 0)              \
    X(INT32, scanCustomActionForGeneric, 0)              \
    X(INT32, scanCustomActionForSkarvxPattern, 0)        \
    X(INT32, scanCustomActionForCookie, 0)               \
    X(INT32, scanCustomActionForOtherThreat, 0)          \
    X(BOOL, enableSnarlock, false)                       \
    X(BOOL, enableSpywareScan, false)                    \
    X(INT32, cpuUsage, 0)                                \
    X(INT32, cpuLimit, 0)                                \
    X(INT32, scanCustomActionForOrveLevel1, 0)           \
    X(INT32, scanCustomActionForOrveLevel2, 0)           \
    X(INT32, scanCustomActionForOrveLevel3, 0)           \
    X(INT32, scanCustomActionForOrveLevel4, 0)           \
    X(BOOL, enableOrveDetection, false)                  \
    X(INT32, orveDetectionLevel, 0)                      \
    X(BOOL, correlativeScan, false)                      \
    X(BOOL, suspiciousActivityDetection, false)          \
    X(BOOL, ransomwareDetection, false)                  \
    X(BOOL, documentRecovery, false)                     \
    X(BOOL, realtimeMemoryScan, false)                   \
    X(BOOL, antiExploit, false)                          \
    X(BOOL, suspiciousBehaviorEnabled, false)            \
    X(BOOL, quillonScanEnabled, false)                   \
    X(INT32, scanCustomActionForQuillon, 0)              \
    X(BOOL, quillonBehaviorEnabled, false)               \
    X(BOOL, brakkUrgentDetectionEnabled, false)          \
    X(BOOL, pellamEnabled, false)                        \
    X(BOOL, amsiScriptScanEnabled, false)                \
    X(INT32, scanCustomActionForAmsiScriptScan, 1)       \
    X(BOOL, amsiFileScanEnabled, false)                  \
    X(INT32, scanCustomActionForBehaviorMonitor, 0)      \
    X(BOOL, pellamReportEnabled, false)                  \
    X(BOOL, normalObjectEnabled, false)                  \
    X(BOOL, greyDetectionEnabled, false)                 \
    X(BOOL, greyProtectionEnabled, false)                \
    X(BOOL, forceGreyProtectionEnabled, false)           \
    X(BOOL, processMemoryScan, true)                     \
    X(INT32, processMemoryScanAction, 0)                 \
    X(BOOL, syncSensorSection, false)                    \
    X(BOOL, asyncSensorSection, false)                   \
    X(BOOL, nonCriticalThreatDetection, false)           \
    X(BOOL, nonCriticalAggressiveDetection, false)       \
    X(INT32, detectionLevel, -1)                         \
    X(INT32, preventionLevel, -1)                        \
    X(INT32, mlDetectionLevel, -1)                       \
    X(INT32, mlPreventionLevel, -1)                      \
    X(INT32, bmDetectionLevel, -1)                       \
    X(INT32, bmPreventionLevel, -1)                      \
    X(INT32, amsiDetectionLevel, -1)                     \
    X(INT32, amsiPreventionLevel, -1)                    \
    X(INT32, pmsDetectionLevel, -1)                      \
    X(INT32, pmsPreventionLevel, -1)

// One scan configuration, found by the base's id. The levels default to -1 (no level given).
class CAmConfig : public KvaCore::CIdNameObject {
public:
    // A fresh object is not all zeros. processMemoryScan starts true,
    // scanCustomActionForAmsiScriptScan starts at 1 and the ten detection and prevention levels
    // start at -1; the other rows start at 0 or false. Code that tests a level must therefore
    // compare with -1, since 0 is not the mark for a missing level.
    CAmConfig();
    // The override compiles only because the base destructor is virtual, so deleting a
    // configuration through a base pointer also runs this one.
    ~CAmConfig() override;
    // The tag differs from the class name. The class can be renamed freely, but the string is what
    // documents carry, and changing it would stop existing ones from matching.
    XELD_OM_ELEMENT("AntiMalware")
    XELD_OM_ATTRIBUTES(CAmConfig_ATTRIBUTES)
};

// Holds the configurations of a guest under one element. The item type given to XELD_OM_LIST is
// CAmConfig, so an "AntiMalwares" element is a sequence of "AntiMalware" elements, each told apart
// by the id from its base class and not by its position.
class CAmConfigs : public KvaCore::XMLObjectList {
public:
    // The base can be named without KvaCore:: because a class's own name is visible inside the
    // classes derived from it. The body is empty, as the list adds no attributes or child members
    // of its own to register.
    CAmConfigs() : XMLObjectList(true, false) {}
    XELD_OM_LIST(CAmConfig, "AntiMalwares")
};

// The text that stands for a scan configuration's effect on verdicts in the scan cache's per-VM
// settings: toString(false) of a copy whose id, name, list references, actions and cpuUsage are
// marked absent, so that only the attributes that change a verdict (and were present) count.
wxString ScanCacheText(const CAmConfig &config);

}  // namespace KvaPluginAm
