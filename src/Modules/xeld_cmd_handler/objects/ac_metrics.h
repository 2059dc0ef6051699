// Agent object model: the application-control metrics "AC" of the metrics report and their
// list. On the event-record base, so eventId (the report's only key attribute) and recordTime
// stand first; the engine counters come in pairs, each operation followed by its errors.
#pragma once

#include "am_event.h"

namespace KvaPluginAm {

// acScanSuccess is a bool here, where the integrity-monitoring scanSuccess is a counter.
#define CAcMetricsEvent_ATTRIBUTES(X)                  \
    X(INT32, inventoryBuildStatus, 0)                  \
    X(INT64, inventoryScanTimeStart, 0)                \
    X(INT64, inventoryScanTimeEnd, 0)                  \
    X(INT64, inventoryDriveVisited, 0)                 \
    X(INT64, inventoryAdsVisited, 0)                   \
    X(INT64, inventoryCloudFileVisited, 0)             \
    X(INT64, inventoryFolderVisited, 0)                \
    X(INT64, inventoryItemsVisited, 0)                 \
    X(INT64, inventoryItemsInventoried, 0)             \
    X(INT64, inventoryBytesInventoried, 0)             \
    X(INT64, inventoryAborted, 0)                      \
    X(INT64, inventoryHashError, 0)                    \
    X(INT64, inventoryStoreItemError, 0)               \
    X(INT64, importCount, 0)                           \
    X(INT64, importSuccess, 0)                         \
    X(INT64, importFail, 0)                            \
    X(INT64, inventoryReportSent, 0)                   \
    X(INT64, inventoryReportError, 0)                  \
    X(INT64, eventReportSent, 0)                       \
    X(INT64, eventReportError, 0)                      \
    X(INT64, eventReportDedup, 0)                      \
    X(INT64, eventReportDropped, 0)                    \
    X(INT64, eventReportInQueue, 0)                    \
    X(INT64, evtPreCreateProcess, 0)                   \
    X(INT64, evtPreCreateProcessEx, 0)                 \
    X(INT64, evtPreCreateProcessHandled, 0)            \
    X(INT64, evtPreMmapProcess, 0)                     \
    X(INT64, evtPreMmapProcessHandled, 0)              \
    X(INT64, evtPreCreateProcessWithCmdLine, 0)        \
    X(INT64, acProcessAllowCache, 0)                   \
    X(INT64, acProcessAllowBuilding, 0)                \
    X(INT64, acProcessAllowImportingRuleset, 0)        \
    X(INT64, acProcessAllow, 0)                        \
    X(INT64, acProcessBlock, 0)                        \
    X(INT64, acProcessBlockUnrecognized, 0)            \
    X(INT64, acProcessAllowUnrecognizedDetectOnly, 0)  \
    X(INT64, acProcessErrorHash, 0)                    \
    X(INT64, acProcessErrorSid, 0)                     \
    X(INT64, acProcessErrorFileInfo, 0)                \
    X(INT64, acProcessErrorLongPath, 0)                \
    X(INT64, acProcessHashCount, 0)                    \
    X(INT64, evtFilePreCreate, 0)                      \
    X(INT64, evtFilePreCreateHandled, 0)               \
    X(INT64, evtFilePostClose, 0)                      \
    X(INT64, evtFilePostChmod, 0)                      \
    X(INT64, evtFileRename, 0)                         \
    X(INT64, evtFileCloudFileIgnore, 0)                \
    X(INT64, evtFileRemoteFileIgnore, 0)               \
    X(INT64, evtFileCloudFileExecution, 0)             \
    X(INT64, evtFileRemoteFileExecution, 0)            \
    X(INT64, evtFileNotInterestedFile, 0)              \
    X(INT64, acFileAllowCache, 0)                      \
    X(INT64, acFileAllowBuilding, 0)                   \
    X(INT64, acFileAllowImportingRuleset, 0)           \
    X(INT64, acFileAllow, 0)                           \
    X(INT64, acFileBlock, 0)                           \
    X(INT64, acFileUnrecognizedLockdown, 0)            \
    X(INT64, acFileUnrecognizedDetectOnly, 0)          \
    X(INT64, acFileDrift, 0)                           \
    X(INT64, acFileErrorHash, 0)                       \
    X(INT64, acFileProcessImgPath, 0)                  \
    X(INT64, acFileErrorFileInfo, 0)                   \
    X(INT64, acFileHashCount, 0)                       \
    X(INT64, evtFilePreCreateFromContainer, 0)         \
    X(INT64, evtFilePostCloseFromContainer, 0)         \
    X(INT64, evtFilePostChmodFromContainer, 0)         \
    X(INT64, evtFilePostRenameFromContainer, 0)        \
    X(INT64, evtPreCreateProcessFromContainer, 0)      \
    X(INT64, evtPreMmapProcessFromContainer, 0)        \
    X(INT64, ctrlInterpreterMatched, 0)                \
    X(INT64, ctrlMsiInstallationMatched, 0)            \
    X(INT64, ctrlNotInFixedDriveForWL, 0)              \
    X(INT64, ctrlDropFileEvtReportQueueFull, 0)        \
    X(INT64, ctrlDropProcessEvtReportQueueFull, 0)     \
    X(STRING, acengine, "")                            \
    X(INT64, engStart, 0)                              \
    X(INT64, engStartError, 0)                         \
    X(INT64, engStop, 0)                               \
    X(INT64, engStopError, 0)                          \
    X(INT64, engStoreItem, 0)                          \
    X(INT64, engStoreItemError, 0)                     \
    X(INT64, engAppCtl, 0)                             \
    X(INT64, engAppCtlError, 0)                        \
    X(INT64, engGetInventory, 0)                       \
    X(INT64, engGetInventoryError, 0)                  \
    X(INT64, engSetRuleset, 0)                         \
    X(INT64, engSetRulesetError, 0)                    \
    X(INT64, engGetMetrics, 0)                         \
    X(INT64, engGetMetricsError, 0)                    \
    X(INT64, engSetConfig, 0)                          \
    X(INT64, engSetConfigError, 0)                     \
    X(INT64, engPurgeDb, 0)                            \
    X(INT64, engPurgeDbError, 0)                       \
    X(INT64, engFlushDbBuffer, 0)                      \
    X(INT64, engFlushDbBufferError, 0)                 \
    X(BOOL, acScanSuccess, false)                      \
    X(INT64, acScanRetries, 0)                         \
    X(INT64, acScanFailedDirs, 0)

// The attributes are counters of type INT64 except for three: inventoryBuildStatus is an INT32,
// acengine a text and acScanSuccess a BOOL. Code that fills them must keep to these types. The X
// list sets both the members and the order of registration, so a new engine operation needs two
// adjacent lines, the operation and then its error counter, to keep the pairs whole.
class CAcMetricsEvent : public CAmObject {
public:
    // The CAmObject constructor runs before this one's body, as C++ requires of a base. That is
    // why eventId and recordTime are registered ahead of the whole list above without appearing in
    // it.
    CAcMetricsEvent();
    // Being an override, it shows that the base destructor is virtual, so a metrics object can be
    // deleted through a CAmObject pointer.
    ~CAcMetricsEvent() override;
    // The element name is fixed at compile time and is independent of the class name: renaming the
    // class leaves the document as it is, while changing this text changes what readers of the
    // report find. Apart from acengine, the attributes have no setter. They are stored directly
    // and then marked present: after importCount = 5 comes SetAttributeNull(&importCount, false),
    // since a plain store changes only the member.
    XELD_OM_ELEMENT("AC")
    XELD_OM_ATTRIBUTES(CAcMetricsEvent_ATTRIBUTES)

    void SetACEngine(const char *text) { SetUtf8Text(*this, acengine, text); }
};

// Application-control metrics are kept as a list of records, each with its own eventId. The
// anti-malware metrics are built differently: CAmMetricsEvent is one object with embedded children
// and derives directly from XMLObject, so it has no such key.
class CAcMetricsEvents : public KvaCore::XMLObjectList {
public:
    // Passes the same two flags as the event lists; the objects derived directly from XMLObject
    // pass false and true instead.
    CAcMetricsEvents() : XMLObjectList(false, false) {}
    // Ties the list to its item class and to the element that encloses the items, so the items
    // keep the name "AC" inside "AcMetricsEvents".
    XELD_OM_LIST(CAcMetricsEvent, "AcMetricsEvents")
};

}  // namespace KvaPluginAm
