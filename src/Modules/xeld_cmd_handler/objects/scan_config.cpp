// Agent object model: the scan configuration (76 attributes after the base's id and name) and
// its scan-cache text.
#include "scan_config.h"

namespace KvaPluginAm {

// Defines the configuration class and derives its cache text by blanking members in a local copy,
// which leaves the caller's configuration as it was.
XELD_OM_DEFINE_CLASS(CAmConfig, KvaCore::CIdNameObject, true)

wxString ScanCacheText(const CAmConfig &config) {
    CAmConfig copy;
    copy.CopyFrom(config);
    // The addresses point into copy, because SetAttributeNull identifies an attribute by its
    // member's address. Configurations that differ only in cpuUsage, 10 against 50, thus give the
    // same text; any attribute not listed still counts.
    const void *const leftOut[] = {
        &copy.id,
        &copy.name,
        &copy.scanFileExtList,
        &copy.scanNetworkDirectory,
        &copy.scanFilesActivity,
        &copy.scanDirList,
        &copy.excludedScanDirList,
        &copy.excludedScanFileList,
        &copy.excludedScanFileExtList,
        &copy.excludedScanProcessFileList,
        &copy.scanAction,
        &copy.scanCustomAction1,
        &copy.scanCustomAction2,
        &copy.unScannableFileAction,
        &copy.scanCustomActionForVirus,
        &copy.scanCustomActionForTrojan,
        &copy.scanCustomActionForPacker,
        &copy.scanCustomActionForSpyware,
        &copy.scanCustomActionForGeneric,
        &copy.scanCustomActionForCookie,
        &copy.scanCustomActionForOtherThreat,
        &copy.cpuUsage,
    };
    for (const void *member : leftOut)
        copy.SetAttributeNull(member, true);
    return copy.toString(false);
}

}  // namespace KvaPluginAm
