// Object-model writers beside hand-made XML of the same content. An anti-malware record is built,
// filled (texts through the setters, the rest stored and marked) and written once per
// detection on the bridge's single-thread pool, so its cost bounds the detections reported per
// second; the baseline prints the same 52 attributes with one snprintf. Aim: within 5x.
#include <stdio.h>

#include <string>

#include <wx/mstream.h>

#include "am_event.h"
#include "bench_util.h"

using namespace KvaPluginAm;

namespace {

// One detection as the bridge receives it: texts as UTF-8, numbers as they are.
struct Detection {
    long long eventId = 0, recordTime = 1700000000123LL;
    int amConfigId = 7;
    const char *uuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    const char *malwareName = "Eicar_test_file";
    const char *infectedFilePath = "/srv/share/incoming/2024/eicar.com";
    const char *infectedFileInCompressedFile = "";
    const char *containerId = "c0ffee00";
    int scanType = 2, scanResultAction1 = 2, scanResultAction2 = 255, errorCode = 0;
    const char *quarantineFileId = "q-0000017";
    long long quarantineFileSizeBytes = 68;
    int scanAction1 = 2, scanAction2 = 4, virusMajorType = 0;
    long long engineType = 1;
    const char *engineVersion = "12.500.1008";
    const char *patternVersion = "19.231.00";
    int orveDetectionLevel = 3;
    const char *fileSHA1 = "3395856ce81f2b7382dee72602f798b642f14140";
    int quarantineType = 1;
    long long creationTime = 1600000000000LL, modificationTime = 1650000000000LL;
    const char *detectedSHA1 = "3395856ce81f2b7382dee72602f798b642f14140";
    const char *userSid = "1000";
    const char *fileMD5 = "44d88612fea8a8f36de82e1278abb02f";
    const char *fileSHA256 = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
    const char *filterCRC = "0x1a2b3c4d";
    int detectionConfidence = 100;
    const char *relevantDetectionNames = "Eicar_test_file";
    int processPid = 812;
    const char *processImagePath = "/usr/bin/cp";
    const char *processChainInfo = "[{pid:1,path:/sbin/init},{pid:812,path:/usr/bin/cp}]";
    const char *infectedFileBaseName = "eicar.com";
    long long infectedFileSize = 68;
    int infectedFileTrueType = 7, infectedFileSubTrueType = 0;
    const char *infectedFileSignerInfoList = "";
    int objProcessPid = 0;
    const char *objCommandLine = "";
    int objProcessIntegrityLevel = -1;
    const char *objProcessUserName = "", *objProcessUserDomain = "";
    long long objProcessLaunchTime = 0;
    const char *operation = "write";
    bool remoteAccess = false;
    long long detectionTime = 1700000000100LL;
    const char *detectionAggressivenessLevel = "high";
    const char *eventGuid = "9a1f3e70-0000-4000-8000-000000000001";
    const char *extraInfo = "";
};

// Texts without a setter are stored as the bridge stores them: decoded, then marked.
void StoreText(CSqlAmEvent &event, wxString &member, const char *text) {
    SetUtf8Text(event, member, text);
}

size_t WriteRecord(const Detection &d, uint64_t n) {
    CSqlAmEvent event;
    SetValue(event, event.eventId, d.eventId + (long long)n);
    SetValue(event, event.recordTime, d.recordTime);
    SetValue(event, event.amConfigId, d.amConfigId);
    StoreText(event, event.uuid, d.uuid);
    event.SetMalwareName(d.malwareName);
    event.SetInfectedFilePath(wxString::FromUTF8(d.infectedFilePath));
    StoreText(event, event.infectedFileInCompressedFile, d.infectedFileInCompressedFile);
    event.SetContainerId(d.containerId);
    SetValue(event, event.scanType, d.scanType);
    SetValue(event, event.scanResultAction1, d.scanResultAction1);
    SetValue(event, event.scanResultAction2, d.scanResultAction2);
    SetValue(event, event.errorCode, d.errorCode);
    event.SetQuarantineFileId(d.quarantineFileId);
    SetValue(event, event.quarantineFileSizeBytes, d.quarantineFileSizeBytes);
    SetValue(event, event.scanAction1, d.scanAction1);
    SetValue(event, event.scanAction2, d.scanAction2);
    SetValue(event, event.virusMajorType, d.virusMajorType);
    SetValue(event, event.engineType, d.engineType);
    event.SetEngineVersion(d.engineVersion);
    event.SetPatternVersion(d.patternVersion);
    SetValue(event, event.orveDetectionLevel, d.orveDetectionLevel);
    event.SetFileSHA1(d.fileSHA1);
    SetValue(event, event.quarantineType, d.quarantineType);
    SetValue(event, event.creationTime, d.creationTime);
    SetValue(event, event.modificationTime, d.modificationTime);
    event.SetDetectedSHA1(wxString::FromUTF8(d.detectedSHA1));
    StoreText(event, event.userSid, d.userSid);
    event.SetFileMD5(d.fileMD5);
    event.SetFileSHA256(d.fileSHA256);
    StoreText(event, event.filterCRC, d.filterCRC);
    SetValue(event, event.detectionConfidence, d.detectionConfidence);
    StoreText(event, event.relevantDetectionNames, d.relevantDetectionNames);
    SetValue(event, event.processPid, d.processPid);
    event.SetProcessImagePath(d.processImagePath);
    event.SetProcessChainInfo(d.processChainInfo);
    event.SetInfectedFileBaseName(d.infectedFileBaseName);
    SetValue(event, event.infectedFileSize, d.infectedFileSize);
    SetValue(event, event.infectedFileTrueType, d.infectedFileTrueType);
    SetValue(event, event.infectedFileSubTrueType, d.infectedFileSubTrueType);
    StoreText(event, event.infectedFileSignerInfoList, d.infectedFileSignerInfoList);
    SetValue(event, event.objProcessPid, d.objProcessPid);
    StoreText(event, event.objCommandLine, d.objCommandLine);
    SetValue(event, event.objProcessIntegrityLevel, d.objProcessIntegrityLevel);
    StoreText(event, event.objProcessUserName, d.objProcessUserName);
    StoreText(event, event.objProcessUserDomain, d.objProcessUserDomain);
    SetValue(event, event.objProcessLaunchTime, d.objProcessLaunchTime);
    StoreText(event, event.operation, d.operation);
    SetValue(event, event.remoteAccess, d.remoteAccess);
    SetValue(event, event.detectionTime, d.detectionTime);
    event.SetDetectionAggressivenessLevel(d.detectionAggressivenessLevel);
    StoreText(event, event.eventGuid, d.eventGuid);
    StoreText(event, event.extraInfo, d.extraInfo);

    wxMemoryOutputStream out;
    event.ToXML(out, 0, false);
    return out.GetLength();
}

// The same element printed directly: one declaration, one start tag with the 52 attributes.
size_t PrintRecord(const Detection &d, uint64_t n, char *buf, size_t size) {
    int len = snprintf(
        buf, size,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AntiMalwareEvent eventId=\"%lld\" "
        "recordTime=\"%lld\" amConfigId=\"%d\" uuid=\"%s\" malwareName=\"%s\" "
        "infectedFilePath=\"%s\" infectedFileInCompressedFile=\"%s\" containerId=\"%s\" "
        "scanType=\"%d\" scanResultAction1=\"%d\" scanResultAction2=\"%d\" errorCode=\"%d\" "
        "quarantineFileId=\"%s\" quarantineFileSizeBytes=\"%lld\" scanAction1=\"%d\" "
        "scanAction2=\"%d\" virusMajorType=\"%d\" engineType=\"%lld\" engineVersion=\"%s\" "
        "patternVersion=\"%s\" orveDetectionLevel=\"%d\" fileSHA1=\"%s\" quarantineType=\"%d\" "
        "creationTime=\"%lld\" modificationTime=\"%lld\" detectedSHA1=\"%s\" userSid=\"%s\" "
        "fileMD5=\"%s\" fileSHA256=\"%s\" filterCRC=\"%s\" detectionConfidence=\"%d\" "
        "relevantDetectionNames=\"%s\" processPid=\"%d\" processImagePath=\"%s\" "
        "processChainInfo=\"%s\" infectedFileBaseName=\"%s\" infectedFileSize=\"%lld\" "
        "infectedFileTrueType=\"%d\" infectedFileSubTrueType=\"%d\" "
        "infectedFileSignerInfoList=\"%s\" objProcessPid=\"%d\" objCommandLine=\"%s\" "
        "objProcessIntegrityLevel=\"%d\" objProcessUserName=\"%s\" objProcessUserDomain=\"%s\" "
        "objProcessLaunchTime=\"%lld\" operation=\"%s\" remoteAccess=\"%s\" detectionTime=\"%lld\" "
        "detectionAggressivenessLevel=\"%s\" eventGuid=\"%s\" extraInfo=\"%s\"/>\n",
        d.eventId + (long long)n, d.recordTime, d.amConfigId, d.uuid, d.malwareName,
        d.infectedFilePath, d.infectedFileInCompressedFile, d.containerId, d.scanType,
        d.scanResultAction1, d.scanResultAction2, d.errorCode, d.quarantineFileId,
        d.quarantineFileSizeBytes, d.scanAction1, d.scanAction2, d.virusMajorType, d.engineType,
        d.engineVersion, d.patternVersion, d.orveDetectionLevel, d.fileSHA1, d.quarantineType,
        d.creationTime, d.modificationTime, d.detectedSHA1, d.userSid, d.fileMD5, d.fileSHA256,
        d.filterCRC, d.detectionConfidence, d.relevantDetectionNames, d.processPid,
        d.processImagePath, d.processChainInfo, d.infectedFileBaseName, d.infectedFileSize,
        d.infectedFileTrueType, d.infectedFileSubTrueType, d.infectedFileSignerInfoList,
        d.objProcessPid, d.objCommandLine, d.objProcessIntegrityLevel, d.objProcessUserName,
        d.objProcessUserDomain, d.objProcessLaunchTime, d.operation,
        d.remoteAccess ? "true" : "false", d.detectionTime, d.detectionAggressivenessLevel,
        d.eventGuid, d.extraInfo);
    return len > 0 ? (size_t)len : 0;
}

void BenchEventRecord() {
    const uint64_t kRecords = 100000;
    const Detection detection;
    printf("== anti-malware event record, 52 attributes ==\n");
    bench::Result written = bench::Measure("object model: build, fill, ToXML", kRecords, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) bench::Keep(WriteRecord(detection, i));
    });
    bench::Result printed = bench::Measure("snprintf of the same element", kRecords, [&](uint64_t n) {
        char buf[4096];
        for (uint64_t i = 0; i < n; i++) bench::Keep(PrintRecord(detection, i, buf, sizeof buf));
    });
    bench::PrintSlowdown(written, printed, 5.0);
}

}  // namespace

int main() {
    BenchEventRecord();
    return 0;
}
