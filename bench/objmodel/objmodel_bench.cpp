// Object-model writers beside XML of the same content made directly, each aim a slowdown.
// An anti-malware record is built, filled (texts through the setters, the rest stored and
// marked) and written once per detection on the bridge's single-thread pool, so its cost bounds
// the detections reported per second; the baseline prints the same 52 attributes with one
// snprintf. Aim: within 5x. A metrics report (562 elements) is built, 50 counters filled and
// written once per metrics request; the baseline builds and prints a tinyxml2 document of the
// same elements and attributes. Aim: within 3x.
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>
#include <wx/mstream.h>

#include "am_event.h"
#include "bench_util.h"
#include "metrics_event.h"

using namespace KvaPluginAm;

namespace {

// Runs the system and the baseline in turns and keeps the fastest run of each, the one a loaded
// machine disturbed least, then prints the slowdown against the aim.
void CompareFastest(const char *systemName, const std::function<void(uint64_t)> &system,
                    const char *baselineName, const std::function<void(uint64_t)> &baseline,
                    uint64_t ops, double aim) {
    const std::vector<bench::Result> best = bench::Fastest(5, {
        [&] { return bench::Measure(systemName, ops, system); },
        [&] { return bench::Measure(baselineName, ops, baseline); },
    });
    bench::PrintSlowdown(best[0], best[1], aim);
}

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
    const uint64_t kRecords = 30000;
    const Detection detection;
    printf("== anti-malware event record, 52 attributes ==\n");
    CompareFastest(
        "object model: build, fill, ToXML",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) bench::Keep(WriteRecord(detection, i));
        },
        "snprintf of the same element",
        [&](uint64_t n) {
            char buf[4096];
            for (uint64_t i = 0; i < n; i++) bench::Keep(PrintRecord(detection, i, buf, sizeof buf));
        },
        kRecords, 5.0);
}

// --- metrics report ---------------------------------------------------------------------------

// 50 counters over the tree: the root's times, the process, four pools, eight operations and
// one component of each.
void FillReport(CMetricsEvent &report, long long n) {
    SetValue(report, report.startTimeInUs, 1700000000000000LL);
    SetValue(report, report.currentTimeInUs, 1700000000000000LL + n);
    CPlatformSpecifiedProcessStatusMetricsEvent &process = report.platform.processStatus;
    SetValue(process, process.pid, 4242);
    SetValue(process, process.ppid, 4241);
    SetValue(process, process.virtualMemSizeInKb, 812000);
    SetValue(process, process.virtualMemMaxSizeInKb, 900000);
    SetValue(process, process.physicalMemSizeInKb, 64000);
    SetValue(process, process.physicalMemMaxSizeInKb, 70000);
    SetValue(process, process.heapMemLimitSizeInKb, 2097152);
    SetValue(process, process.outOfMemRestartCount, 1);
    for (int i = CPlatformSpecifiedThreadPoolEvent::SingleThreadPool;
         i <= CPlatformSpecifiedThreadPoolEvent::AsyncCommonThreadPool; i++) {
        CPlatformSpecifiedThreadPoolObject &pool = report.platform.threadPoolEvent.pools[i];
        SetValue(pool, pool.minAllowedThreads, 8);
        SetValue(pool, pool.maxAllowedThreads, 8);
    }
    CProviderLinuxSyncMetrics &sync = report.platform.eventProvider.sync;
    for (int i = 0; i < 8; i++) {
        CProviderLinuxPluginMetricsEvent &op = i < 4 ? sync.fileEvents.operations[i] : sync.processEvents.operations[i];
        op.SetMetrics(1000 + i, 250000 + n);
        op.components[i].SetMetrics(10 + i, 2500 + n);
    }
}

size_t WriteReport(long long n) {
    auto report = std::make_unique<CMetricsEvent>();
    FillReport(*report, n);
    wxMemoryOutputStream out;
    report->ToXML(out, 0, true);
    return out.GetLength();
}

// The report's elements and attributes as plain data, taken once from a written report, so that
// the baseline builds the same document without the object model.
struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, long long>> numbers;
    std::vector<Node> children;
};

Node Describe(const tinyxml2::XMLElement &element) {
    Node node{element.Name(), {}, {}, {}};
    for (const tinyxml2::XMLAttribute *a = element.FirstAttribute(); a; a = a->Next()) {
        char *end = nullptr;
        const long long number = strtoll(a->Value(), &end, 10);
        if (*a->Value() != '\0' && *end == '\0')
            node.numbers.emplace_back(a->Name(), number);
        else
            node.texts.emplace_back(a->Name(), a->Value());
    }
    for (const tinyxml2::XMLElement *e = element.FirstChildElement(); e; e = e->NextSiblingElement())
        node.children.push_back(Describe(*e));
    return node;
}

tinyxml2::XMLElement *Build(tinyxml2::XMLDocument &doc, const Node &node, long long n) {
    tinyxml2::XMLElement *element = doc.NewElement(node.name.c_str());
    for (const auto &a : node.numbers)
        element->SetAttribute(a.first.c_str(), static_cast<int64_t>(a.second + (a.first == "currentTimeInUs" ? n : 0)));
    for (const auto &a : node.texts)
        element->SetAttribute(a.first.c_str(), a.second.c_str());
    for (const Node &child : node.children)
        element->InsertEndChild(Build(doc, child, n));
    return element;
}

size_t PrintDocument(const Node &root, long long n) {
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration());
    doc.InsertEndChild(Build(doc, root, n));
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return static_cast<size_t>(printer.CStrSize());
}

void BenchMetricsReport() {
    const uint64_t kReports = 100;
    printf("== metrics report, 562 elements, 50 counters ==\n");
    Node root;
    {
        auto report = std::make_unique<CMetricsEvent>();
        FillReport(*report, 0);
        wxMemoryOutputStream out;
        report->ToXML(out, 0, true);
        std::string text(out.GetLength(), '\0');
        out.CopyTo(&text[0], text.size());
        tinyxml2::XMLDocument doc;
        doc.Parse(text.data(), text.size());
        root = Describe(*doc.RootElement());
    }
    CompareFastest(
        "object model: build, fill, ToXML",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) bench::Keep(WriteReport((long long)i));
        },
        "tinyxml2: build and print",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) bench::Keep(PrintDocument(root, (long long)i));
        },
        kReports, 3.0);
}

}  // namespace

int main() {
    BenchEventRecord();
    BenchMetricsReport();
    return 0;
}
