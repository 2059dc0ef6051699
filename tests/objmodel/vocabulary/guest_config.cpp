// Vocabulary rows of the per-guest configuration root, its lists and items.
#include "guest_config.h"
#include "vocabulary.h"

using namespace xeld_vocab;
using namespace KvaPluginAm;

namespace {

// Tables the expected shape of the per-guest configuration: the root, its assignment and
// cache-policy elements, and the file, extension and directory lists. The root's row names its
// children in document order, so moving one there means a different expected document.
// ScanCachePolicyAssignment is a plain element with attributes, whereas AntiMalwareAssignments is
// a list of items. No attribute here is a key or has a default other than zero, false or empty.
// ScanDirectoryList has "items" twice because the class registers one of its own after the
// inherited one; dropping the second would no longer match the registration.
const VocabClass kGuestConfig[] = {
    {XELD_VOCAB_CLASS(CAmVmConfig), "AmSecurityConfig",
     {{"tenantId", Int32},
      {"asyncFeedbackEnabled", Bool},
      {"xdrWaveFieldsEnabledLevel", Int32},
      {"processChainInfoSizeThresholdInKb", Int32},
      {"queryDomainAccountEnabled", Bool},
      {"slowSpywareCleanEnabled", Bool},
      {"slowSpywareCleanTimeoutDenyEnabled", Bool}},
     {"Schedules", "AntiMalwareAssignments", "AntiMalwares", "ScanFileLists", "ScanFileExtLists",
      "ScanDirectoryLists", "ScanCachePolicyAssignment", "ScanCachePolicys", "OrveRuleSetting",
      "TorvaneSetting", "BehaviorMonitoringSetting", "FileHashSetting", "QuillonScanSetting",
      "KernelExclusionHiddenSetting", "SensorDataSetting", "AppControl", "ProtectionLoss",
      "AMCertExclusion", "AmsiExclusion", "ProcessMemoryScanSetting", "UMHSetting",
      "HyperSensitiveModeSetting"}},
    {XELD_VOCAB_CLASS(CAmAssignments), "AntiMalwareAssignments", {}, {}, "AntiMalwareAssignment"},
    {XELD_VOCAB_CLASS(CAmAssignment), "AntiMalwareAssignment",
     {{"antiMalwareId", Int32},
      {"antiMalwareType", Int32},
      {"antiMalwareRealTimePriority", Int32},
      {"antiMalwareRealTimeScheduleId", Int32}}},
    {XELD_VOCAB_CLASS(CAmScanCachePolicyAssignment), "ScanCachePolicyAssignment",
     {{"id", Int32},
      {"name", String},
      {"amScheduled", Int32},
      {"amOnDemand", Int32},
      {"im", Int32},
      {"amRealTime", Int32}}},
    {XELD_VOCAB_CLASS(CAmScanCachePolicys), "ScanCachePolicys", {}, {}, "ScanCachePolicy"},
    {XELD_VOCAB_CLASS(CAmScanCachePolicy), "ScanCachePolicy",
     {{"id", Int32},
      {"name", String},
      {"useUSN", Bool},
      {"expiryTimeSecs", Int32},
      {"includes", String},
      {"excludes", String}}},
    {XELD_VOCAB_CLASS(CAmScanFileLists), "ScanFileLists", {}, {}, "ScanFileList"},
    {XELD_VOCAB_CLASS(CAmScanFileExtLists), "ScanFileExtLists", {}, {}, "ScanFileExtList"},
    {XELD_VOCAB_CLASS(CAmScanDirectoryLists), "ScanDirectoryLists", {}, {}, "ScanDirectoryList"},
    {XELD_VOCAB_CLASS(CAmScanFileList), "ScanFileList",
     {{"id", Int32},
      {"name", String},
      {"items", String}}},
    {XELD_VOCAB_CLASS(CAmScanFileExtList), "ScanFileExtList",
     {{"id", Int32},
      {"name", String},
      {"items", String}}},
    {XELD_VOCAB_CLASS(CAmScanDirectoryList), "ScanDirectoryList",
     {{"id", Int32},
      {"name", String},
      {"items", String},
      {"items", String}}},
};

// Runs during static initialisation, before main, so the rows are in AllClasses() by the time main
// starts.
XELD_VOCABULARY_FAMILY(kGuestConfig);

}  // namespace
