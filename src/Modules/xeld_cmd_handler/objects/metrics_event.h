// Agent object model: the metrics report "MetricsEvent", its list, and the root's leaf records
// "IM", "Sensor" and "MetaInv". A report is one tree of 562 elements held by value (about
// 100 KB): the bridge makes one per request on the heap, and the base forbids copying it. Every
// element is written, with only the attributes a filler marked present, and "Platform"'s name.
#pragma once

#include "ac_metrics.h"
#include "am_metrics.h"
#include "platform_metrics.h"

namespace KvaPluginAm {

#define CIMMetricsEvent_ATTRIBUTES(X) \
    X(INT64, evtPostClose, 0)         \
    X(INT64, evtPostRename, 0)        \
    X(INT64, evtPostDelete, 0)        \
    X(INT64, evtPostCHOWN, 0)         \
    X(INT64, evtPostCHMOD, 0)         \
    X(INT64, evtQFullDropped, 0)      \
    X(INT64, evtDedupDropped, 0)      \
    X(INT64, filterExtension, 0)      \
    X(INT64, filterFolder, 0)         \
    X(INT64, filterExclusion, 0)      \
    X(INT64, ctrlSendReport, 0)       \
    X(INT64, ctrlSendReportError, 0)  \
    X(INT64, scanSuccess, 0)          \
    X(INT64, scanRetries, 0)          \
    X(INT64, scanFailedDirs, 0)       \
    X(STRING, imengine, "")

// Integrity-monitoring counters.
class CIMMetricsEvent : public KvaCore::XMLObject {
public:
    CIMMetricsEvent();
    ~CIMMetricsEvent() override;
    XELD_OM_ELEMENT("IM")
    XELD_OM_ATTRIBUTES(CIMMetricsEvent_ATTRIBUTES)

    void SetIMEngine(const char *text) { SetUtf8Text(*this, imengine, text); }
};

#define CSensorMetricsEvent_ATTRIBUTES(X) X(STRING, metricsReport, "")

// The sensor component's metrics report as text.
class CSensorMetricsEvent : public KvaCore::XMLObject {
public:
    CSensorMetricsEvent();
    ~CSensorMetricsEvent() override;
    XELD_OM_ELEMENT("Sensor")
    XELD_OM_ATTRIBUTES(CSensorMetricsEvent_ATTRIBUTES)

    void SetMetricsReport(const char *text) { SetUtf8Text(*this, metricsReport, text); }
};

#define CMetaInvMetricsEvent_ATTRIBUTES(X)         \
    X(STRING, engineVersion, "")                   \
    X(INT64, numOfCacheQuery, 0)                   \
    X(INT64, numOfCacheMiss, 0)                    \
    X(INT64, numOfCacheHit, 0)                     \
    X(INT64, numOfCachePartialHit, 0)              \
    X(INT64, numOfCacheOutOfDate, 0)               \
    X(INT64, numOfCacheNodeWipeOut, 0)             \
    X(INT64, numOfFileTypeCacheHit, 0)             \
    X(INT64, numOfFileTypeCacheMiss, 0)            \
    X(INT64, numOfFileTypeCacheOutOfDate, 0)       \
    X(INT64, numOfFileTypeCacheNodeWipeOut, 0)     \
    X(INT64, numOfFileTypeHelpFuncCalled, 0)       \
    X(STRING, processTableVersion, "")             \
    X(INT64, numOfProcessClone, 0)                 \
    X(INT64, numOfProcessCreate, 0)                \
    X(INT64, numOfProcessNode, 0)                  \
    X(INT64, numOfProcessQuery, 0)                 \
    X(INT64, numOfProcessQueryMiss, 0)             \
    X(INT64, numOfProcessMemError, 0)              \
    X(INT64, numOfProcessTerminateNotRecv, 0)      \
    X(INT64, numOfProcessTerminateNotFound, 0)     \
    X(INT64, numOfProcessEventBypass, 0)           \
    X(INT64, numOfProcessActive, 0)                \
    X(INT64, numOfProcessInfoTableRebuild, 0)      \
    X(INT64, numOfHelpFuncCalled, 0)               \
    X(INT64, numOfWaitInHashCalculation, 0)

// Metadata-inventory counters.
class CMetaInvMetricsEvent : public KvaCore::XMLObject {
public:
    CMetaInvMetricsEvent();
    ~CMetaInvMetricsEvent() override;
    XELD_OM_ELEMENT("MetaInv")
    XELD_OM_ATTRIBUTES(CMetaInvMetricsEvent_ATTRIBUTES)

    void SetEngineVersion(const char *text) { SetUtf8Text(*this, engineVersion, text); }
    void SetProcessTableVersion(const char *text) { SetUtf8Text(*this, processTableVersion, text); }
};

#define CMetricsEvent_ATTRIBUTES(X) \
    X(INT64, KvspState, 0)          \
    X(INT64, startTimeInUs, 0)      \
    X(INT64, currentTimeInUs, 0)

// The root. Members in construction order; the document has "MetaInv" last.
class CMetricsEvent : public KvaCore::XMLObject {
public:
    CMetricsEvent();
    ~CMetricsEvent() override;
    XELD_OM_ELEMENT("MetricsEvent")

    CIMMetricsEvent im;
    CMetaInvMetricsEvent metaInv;
    CSensorMetricsEvent sensor;
    CAcMetricsEvent ac;
    CAmMetricsEvent am;
    CPlatformSpecifiedMetricsEvent platform;
    // Times in microseconds: the daemon's start and the report's.
    XELD_OM_ATTRIBUTES(CMetricsEvent_ATTRIBUTES)
};

class CMetricsEvents : public KvaCore::XMLObjectList {
public:
    CMetricsEvents() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CMetricsEvent, "MetricsEvents")
};

}  // namespace KvaPluginAm
