// Agent object model: the event-record base "AmObject" and the anti-malware detection record
// "AntiMalwareEvent" with its list. eventId is the record's key, the only attribute registered
// with the key flag; every record of the family starts with eventId and recordTime.
#pragma once

#include "object_model.h"

namespace KvaPluginAm {

// INT64_KEY is what gives eventId the key flag. The attribute lists of the derived records use the
// plain kinds only, so each record has this one key; another INT64_KEY entry in a derived list
// would break that.
#define CAmObject_ATTRIBUTES(X)  \
    X(INT64_KEY, eventId, 0)     \
    X(INT64, recordTime, 0)

// recordTime (like the other times of the records) is in milliseconds since the epoch.
class CAmObject : public KvaCore::XMLObject {
public:
    // The flags for XMLObject are passed once, in this class's XELD_OM_DEFINE_CLASS line. The
    // derived records name only CAmObject as their base and so get the same flags.
    CAmObject();
    // As an override of a virtual destructor it lets a record be deleted through a pointer to
    // either base class.
    ~CAmObject() override;
    XELD_OM_ELEMENT("AmObject")
    XELD_OM_ATTRIBUTES(CAmObject_ATTRIBUTES)
};

// Registration order is the documents', not the names' grouping: errorCode stands before the
// quarantine pair and scanAction1/2 after it.
#define CSqlAmEvent_ATTRIBUTES(X)                    \
    X(INT32, amConfigId, 0)                          \
    X(STRING, uuid, "")                              \
    X(STRING, malwareName, "")                       \
    X(STRING, infectedFilePath, "")                  \
    X(STRING, infectedFileInCompressedFile, "")      \
    X(STRING, containerId, "")                       \
    X(INT32, scanType, 0)                            \
    X(INT32, scanResultAction1, 0)                   \
    X(INT32, scanResultAction2, 0)                   \
    X(INT32, errorCode, 0)                           \
    X(STRING, quarantineFileId, "")                  \
    X(INT64, quarantineFileSizeBytes, 0)             \
    X(INT32, scanAction1, 0)                         \
    X(INT32, scanAction2, 0)                         \
    X(INT32, virusMajorType, -1)                     \
    X(INT64, engineType, 0)                          \
    X(STRING, engineVersion, "")                     \
    X(STRING, patternVersion, "")                    \
    X(INT32, orveDetectionLevel, 0)                  \
    X(STRING, fileSHA1, "")                          \
    X(INT32, quarantineType, 0)                      \
    X(INT64, creationTime, 0)                        \
    X(INT64, modificationTime, 0)                    \
    X(STRING, detectedSHA1, "")                      \
    X(STRING, userSid, "")                           \
    X(STRING, fileMD5, "")                           \
    X(STRING, fileSHA256, "")                        \
    X(STRING, filterCRC, "")                         \
    X(INT32, detectionConfidence, 0)                 \
    X(STRING, relevantDetectionNames, "")            \
    X(INT32, processPid, 0)                          \
    X(STRING, processImagePath, "")                  \
    X(STRING, processChainInfo, "")                  \
    X(STRING, infectedFileBaseName, "")              \
    X(INT64, infectedFileSize, 0)                    \
    X(INT32, infectedFileTrueType, -1)               \
    X(INT32, infectedFileSubTrueType, -1)            \
    X(STRING, infectedFileSignerInfoList, "")        \
    X(INT32, objProcessPid, 0)                       \
    X(STRING, objCommandLine, "")                    \
    X(INT32, objProcessIntegrityLevel, -1)           \
    X(STRING, objProcessUserName, "")                \
    X(STRING, objProcessUserDomain, "")              \
    X(INT64, objProcessLaunchTime, 0)                \
    X(STRING, operation, "")                         \
    X(BOOL, remoteAccess, false)                     \
    X(INT64, detectionTime, 0)                       \
    X(STRING, detectionAggressivenessLevel, "")      \
    X(STRING, eventGuid, "")                         \
    X(STRING, extraInfo, "")

// One detection of a scan. Attributes without a setter are filled by a direct store followed
// by SetAttributeNull(&member, false).
class CSqlAmEvent : public CAmObject {
public:
    // Four numbers start at -1 and not at 0: virusMajorType, infectedFileTrueType,
    // infectedFileSubTrueType and objProcessIntegrityLevel. A stored 0 in them can thus be told
    // from a value that was never filled in. The other numbers start at 0, where only the present
    // mark makes that difference.
    CSqlAmEvent();
    ~CSqlAmEvent() override;
    XELD_OM_ELEMENT("AntiMalwareEvent")
    XELD_OM_ATTRIBUTES(CSqlAmEvent_ATTRIBUTES)

    void SetInfectedFilePath(const wxString &value) { SetText(*this, infectedFilePath, value); }
    // The wxString setters take text that is already decoded. Bytes in the locale's encoding go
    // through TextFromLocale first; the const char setters below would read them as UTF-8.
    void SetDetectedSHA1(const wxString &value) { SetText(*this, detectedSHA1, value); }
    // This setter and those after it expect NUL-terminated UTF-8. A fixed-size record field that
    // is filled to its end has no terminator: a char[4] holding "abcd" must first go through
    // FieldText, whose 5-byte copy adds one.
    void SetMalwareName(const char *text) { SetUtf8Text(*this, malwareName, text); }
    void SetContainerId(const char *text) { SetUtf8Text(*this, containerId, text); }
    void SetQuarantineFileId(const char *text) { SetUtf8Text(*this, quarantineFileId, text); }
    // Sets the text only. engineType is a separate INT64 without a setter, so it has to be stored
    // and marked present on its own.
    void SetEngineVersion(const char *text) { SetUtf8Text(*this, engineVersion, text); }
    void SetPatternVersion(const char *text) { SetUtf8Text(*this, patternVersion, text); }
    void SetFileMD5(const char *text) { SetUtf8Text(*this, fileMD5, text); }
    void SetFileSHA1(const char *text) { SetUtf8Text(*this, fileSHA1, text); }
    void SetFileSHA256(const char *text) { SetUtf8Text(*this, fileSHA256, text); }
    // This level is a text, while orveDetectionLevel is an INT32 without a setter; the two are
    // filled in different ways.
    void SetDetectionAggressivenessLevel(const char *text) {
        SetUtf8Text(*this, detectionAggressivenessLevel, text);
    }
    // Only the path and the chain have setters among the process attributes. processPid needs the
    // direct store and the SetAttributeNull call.
    void SetProcessImagePath(const char *text) { SetUtf8Text(*this, processImagePath, text); }
    void SetProcessChainInfo(const char *text) { SetUtf8Text(*this, processChainInfo, text); }
    void SetInfectedFileBaseName(const char *text) { SetUtf8Text(*this, infectedFileBaseName, text); }
};

// Collects CSqlAmEvent records under one enclosing element, in the same form as the other record
// lists.
class CSqlAmEvents : public KvaCore::XMLObjectList {
public:
    CSqlAmEvents() : XMLObjectList(false, false) {}
    XELD_OM_LIST(CSqlAmEvent, "AntiMalwareEvents")
};

}  // namespace KvaPluginAm
