// Agent object model: the behaviour-monitoring record "AntiMalwareBrakkEvent" and the
// application-detection record "AntiMalwareAdcEvent", which is the same record with a list of
// item rows as its only child. The record owns that list by value; the list owns its items.
#pragma once

#include "am_event.h"

namespace KvaPluginAm {

// Unlike the anti-malware record: one scanAction and one scanResultAction, user and group ids
// as text, objProcessPid before objCommandLine.
#define CSqlBrakkEvent_ATTRIBUTES(X)                 \
    X(INT32, amConfigId, 0)                          \
    X(STRING, malwareName, "")                       \
    X(STRING, infectedFilePath, "")                  \
    X(INT32, scanType, 0)                            \
    X(INT32, scanAction, 0)                          \
    X(INT32, scanResultAction, 0)                    \
    X(INT32, errorCode, 0)                           \
    X(INT64, engineType, 0)                          \
    X(STRING, engineVersion, "")                     \
    X(STRING, patternVersion, "")                    \
    X(STRING, target, "")                            \
    X(INT32, targetType, 0)                          \
    X(STRING, sectionId, "")                         \
    X(STRING, policyId, "")                          \
    X(STRING, userSid, "")                           \
    X(STRING, fileSHA1, "")                          \
    X(STRING, fileMD5, "")                           \
    X(STRING, fileSHA256, "")                        \
    X(STRING, processName, "")                       \
    X(STRING, commandLine, "")                       \
    X(STRING, userName, "")                          \
    X(STRING, groupName, "")                         \
    X(STRING, groupId, "")                           \
    X(STRING, cve, "")                               \
    X(STRING, mitre, "")                             \
    X(STRING, processChainInfo, "")                  \
    X(STRING, targetFileBaseName, "")                \
    X(INT64, targetFileSize, 0)                      \
    X(INT32, targetFileTrueType, -1)                 \
    X(INT32, targetFileSubTrueType, -1)              \
    X(STRING, targetFileSignerInfoList, "")          \
    X(INT64, modificationTime, 0)                    \
    X(INT32, objProcessPid, 0)                       \
    X(STRING, objCommandLine, "")                    \
    X(INT32, objProcessIntegrityLevel, -1)           \
    X(STRING, objProcessUserName, "")                \
    X(STRING, objProcessUserDomain, "")              \
    X(INT64, objProcessLaunchTime, 0)                \
    X(STRING, operation, "")                         \
    X(BOOL, remoteAccess, false)                     \
    X(INT64, detectionTime, 0)                       \
    X(STRING, targetSHA1, "")                        \
    X(STRING, targetMD5, "")                         \
    X(STRING, targetSHA256, "")                      \
    X(INT32, virusMajorType, -1)                     \
    X(STRING, detectionAggressivenessLevel, "")      \
    X(STRING, eventGuid, "")                         \
    X(STRING, extraInfo, "")

// One behaviour-monitoring detection. The setters are this class's own, apart from those of
// the same names in CSqlAmEvent.
class CSqlBrakkEvent : public CAmObject {
public:
    CSqlBrakkEvent();
    ~CSqlBrakkEvent() override;
    XELD_OM_ELEMENT("AntiMalwareBrakkEvent")
    XELD_OM_ATTRIBUTES(CSqlBrakkEvent_ATTRIBUTES)

    void SetMalwareName(const char *text) { SetUtf8Text(*this, malwareName, text); }
    void SetInfectedFilePath(const char *text) { SetUtf8Text(*this, infectedFilePath, text); }
    void SetEngineVersion(const char *text) { SetUtf8Text(*this, engineVersion, text); }
    void SetPatternVersion(const char *text) { SetUtf8Text(*this, patternVersion, text); }
    void SetTarget(const char *text) { SetUtf8Text(*this, target, text); }
    void SetSectionId(const char *text) { SetUtf8Text(*this, sectionId, text); }
    void SetPolicyId(const char *text) { SetUtf8Text(*this, policyId, text); }
    void SetUserSid(const char *text) { SetUtf8Text(*this, userSid, text); }
    void SetFileSHA1(const char *text) { SetUtf8Text(*this, fileSHA1, text); }
    void SetFileMD5(const char *text) { SetUtf8Text(*this, fileMD5, text); }
    void SetFileSHA256(const char *text) { SetUtf8Text(*this, fileSHA256, text); }
    void SetProcessName(const char *text) { SetUtf8Text(*this, processName, text); }
    void SetCommandLine(const char *text) { SetUtf8Text(*this, commandLine, text); }
    void SetUserName(const char *text) { SetUtf8Text(*this, userName, text); }
    void SetGroupName(const char *text) { SetUtf8Text(*this, groupName, text); }
    void SetGroupID(const char *text) { SetUtf8Text(*this, groupId, text); }
    void SetCVE(const char *text) { SetUtf8Text(*this, cve, text); }
    void SetMITRE(const char *text) { SetUtf8Text(*this, mitre, text); }
    void SetProcessChainInfo(const char *text) { SetUtf8Text(*this, processChainInfo, text); }
    void SetTargetFileBaseName(const char *text) { SetUtf8Text(*this, targetFileBaseName, text); }
    void SetObjCommandLine(const char *text) { SetUtf8Text(*this, objCommandLine, text); }
    void SetObjProcessUserName(const char *text) { SetUtf8Text(*this, objProcessUserName, text); }
    void SetTargetSHA1(const char *text) { SetUtf8Text(*this, targetSHA1, text); }
    void SetTargetMD5(const char *text) { SetUtf8Text(*this, targetMD5, text); }
    void SetTargetSHA256(const char *text) { SetUtf8Text(*this, targetSHA256, text); }
    void SetDetectionAggressivenessLevel(const char *text) {
        SetUtf8Text(*this, detectionAggressivenessLevel, text);
    }
};

class CSqlBrakkEvents : public KvaCore::XMLObjectList {
public:
    CSqlBrakkEvents() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CSqlBrakkEvent, "AntiMalwareBrakkEvents")
};

#define CSqlAdcEventItem_ATTRIBUTES(X) \
    X(INT64_KEY, itemId, 0)            \
    X(INT64, eventId, 0)               \
    X(STRING, attackingProgram, "")    \
    X(STRING, target, "")              \
    X(INT32, restoreResult, 0)         \
    X(INT32, needRebootRestore, 0)     \
    X(STRING, fileSHA1, "")            \
    X(STRING, fileMD5, "")             \
    X(STRING, fileSHA256, "")

// One entry of an application-detection report. itemId is its own key; eventId repeats the
// eventId of the record that holds it. Not an AmObject.
class CSqlAdcEventItem : public KvaCore::XMLObject {
public:
    CSqlAdcEventItem();
    ~CSqlAdcEventItem() override;
    XELD_OM_ELEMENT("AntiMalwareAdcEventItem")
    XELD_OM_ATTRIBUTES(CSqlAdcEventItem_ATTRIBUTES)
};

class CSqlAdcEventItems : public KvaCore::XMLObjectList {
public:
    CSqlAdcEventItems() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CSqlAdcEventItem, "AntiMalwareAdcEventItems")
};

// An application-detection report: the behaviour record's 50 attributes and the item list.
// The bridge adds items with items.AddChild(new CSqlAdcEventItem); they go with the record.
class CSqlAdcEvent : public CSqlBrakkEvent {
public:
    CSqlAdcEvent();
    ~CSqlAdcEvent() override;
    XELD_OM_ELEMENT("AntiMalwareAdcEvent")

    // Gives every item the record's id and marks it present; itemIds and the record's own
    // eventId stay as they are.
    void UpdateItemsEventId(long long id);

    CSqlAdcEventItems items;
};

class CSqlAdcEvents : public KvaCore::XMLObjectList {
public:
    CSqlAdcEvents() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CSqlAdcEvent, "AntiMalwareAdcEvents")
};

}  // namespace KvaPluginAm
