// Agent object model: the application-control record "ApplicationControlEvent" and the
// integrity-monitoring record "IntegrityMonitoringEvent", with their lists. Part of the agent's
// vocabulary only: nothing in the daemon fills them, and neither has setters.
#pragma once

#include "am_event.h"

namespace KvaPluginAm {

// isAuthorized is an int32, and every user and group id is text.
#define CSqlAcEvent_ATTRIBUTES(X)          \
    X(STRING, operationType, "")           \
    X(INT32, source, 0)                    \
    X(INT32, blockReason, 0)               \
    X(STRING, ruleset, "")                 \
    X(INT32, processId, 0)                 \
    X(INT64, fileSize, 0)                  \
    X(INT64, lastModificationTime, 0)      \
    X(INT64, createdTime, 0)               \
    X(INT32, isAuthorized, 0)              \
    X(STRING, md5, "")                     \
    X(STRING, sha1, "")                    \
    X(STRING, sha256, "")                  \
    X(STRING, filePath, "")                \
    X(STRING, processName, "")             \
    X(STRING, procUser, "")                \
    X(STRING, procGroup, "")               \
    X(STRING, procUid, "")                 \
    X(STRING, procGid, "")                 \
    X(STRING, uid, "")                     \
    X(STRING, gid, "")                     \
    X(STRING, user, "")                    \
    X(STRING, group, "")                   \
    X(STRING, fileVersion, "")             \
    X(STRING, productName, "")             \
    X(STRING, companyName, "")             \
    X(STRING, fileDescription, "")         \
    X(STRING, fileSignerInfo, "")          \
    X(STRING, processSignerInfo, "")

// The X list above feeds the member declarations, and its order is the registration order, so a
// new attribute is one line put where the document needs it. eventId and recordTime come from
// CAmObject and must not be listed again.
class CSqlAcEvent : public CAmObject {
public:
    CSqlAcEvent();
    // XELD_OM_DEFINE_CLASS in the source file supplies the constructor and destructor declared
    // here, so a new record class needs its line there too.
    ~CSqlAcEvent() override;
    XELD_OM_ELEMENT("ApplicationControlEvent")
    XELD_OM_ATTRIBUTES(CSqlAcEvent_ATTRIBUTES)
};

// Holds CSqlAcEvent records under an element of its own; it adds no attributes to theirs.
class CSqlAcEvents : public KvaCore::XMLObjectList {
public:
    CSqlAcEvents() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CSqlAcEvent, "ApplicationControlEvents")
};

// The process is given only as text here, with no numeric id beside it as in the
// application-control record.
#define CSqlImEvent_ATTRIBUTES(X) \
    X(STRING, operationType, "")  \
    X(STRING, filePath, "")       \
    X(STRING, user, "")           \
    X(STRING, process, "")        \
    X(STRING, oldFilePath, "")

// Shares the CAmObject base with the other records, so it too is keyed by eventId.
class CSqlImEvent : public CAmObject {
public:
    CSqlImEvent();
    ~CSqlImEvent() override;
    XELD_OM_ELEMENT("IntegrityMonitoringEvent")
    XELD_OM_ATTRIBUTES(CSqlImEvent_ATTRIBUTES)
};

// The list counterpart for CSqlImEvent, built with the same two flags as the application-control
// list.
class CSqlImEvents : public KvaCore::XMLObjectList {
public:
    CSqlImEvents() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CSqlImEvent, "IntegrityMonitoringEvents")
};

}  // namespace KvaPluginAm
