// The metrics report as the bridge builds and writes it: the whole tree of a default report,
// the counter and text setters, a report filled at a few places and read back, run-time names,
// the list's items and many reports built and destroyed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "metrics_event.h"
#include "objmodel_util.h"

using namespace KvaPluginAm;

namespace {

// Checks how a metrics report is built, filled and written, and what comes back when its text is
// read. Most tests write a report through WriteReport, which also parses the text with tinyxml2,
// and then compare element names, counts and attribute lists with expected values, so the writer
// is judged by a second XML library and not only by its own reader. CountElements,
// CollectAttributes and Find walk that parsed tree, whose nodes live as long as the Parsed object
// returned by WriteReport. The name lists at the top give the expected children in document order,
// and their positions are also the indexes used into the report's operations arrays. Setter tests
// skip the tree and look at the attributes of one object at a time.
const std::vector<std::string> kFileOperations = {
    "fileCreated", "fileTryOpen", "fileOpened", "fileModified", "fileTryDelete", "fileDeleted",
    "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned", "fileTryRename", "fileRenamed"};
const std::vector<std::string> kProcessOperations = {
    "procCommon", "procCreatePre", "procCreatePost", "procClonePre", "procClonePost",
    "procTerminatePre", "procTerminatePost", "procMmapPre", "procMmapPost", "procModifyPre",
    "procModifyMemPre", "procModifyRegsPre", "procModifyProcPre"};
const std::vector<std::string> kNetworkOperations = {"netDnsQueryPre", "netConnectPre",
                                                     "netListenPost", "netAcceptPost"};
const std::vector<std::string> kComponents = {"Am", "Ac", "Im", "Sensor", "BmEngine", "MetaInv",
                                              "Wenlo", "Nimsa"};

// Counts the element itself and, by recursion, every element below it. Text, comments and
// declarations are not elements and do not count, so a leaf gives 1.
size_t CountElements(const tinyxml2::XMLElement &element) {
    size_t n = 1;
    for (const tinyxml2::XMLElement *e = element.FirstChildElement(); e; e = e->NextSiblingElement())
        n += CountElements(*e);
    return n;
}

// Every attribute of the document as "path@name=value", the path of element names from the root.
void CollectAttributes(const tinyxml2::XMLElement &element, const std::string &parent,
                       std::vector<std::string> &out) {
    // The root has an empty parent, so its path is its bare name and no path starts with a slash.
    // A nested one becomes, for instance, MetricsEvent/AC.
    const std::string path = parent.empty() ? element.Name() : parent + "/" + element.Name();
    for (const tinyxml2::XMLAttribute *a = element.FirstAttribute(); a; a = a->Next())
        out.push_back(path + "@" + a->Name() + "=" + a->Value());
    // An element's own attributes are pushed before its children are visited, so the list is in
    // document order. Expected lists must follow that order, not the order in which a test set the
    // values.
    for (const tinyxml2::XMLElement *e = element.FirstChildElement(); e; e = e->NextSiblingElement())
        CollectAttributes(*e, path, out);
}

// The element at a path of names below the root, each step the first child of that name.
const tinyxml2::XMLElement *Find(const tinyxml2::XMLDocument &doc, const std::string &path) {
    // The first name of the path stands for the root and is skipped without being compared. A path
    // with no slash returns the root itself, and an empty document gives null.
    const tinyxml2::XMLElement *e = doc.RootElement();
    size_t start = path.find('/');
    // Stops at the first step that finds no child, so a path that does not exist yields null and
    // not the nearest ancestor. Callers must test the result before using it.
    while (e != nullptr && start != std::string::npos) {
        const size_t end = path.find('/', start + 1);
        // For MetricsEvent/AM/skarv, start is 12 and end is 15, which cuts out AM. In the next
        // round end is npos, the length becomes huge and substr clamps it to the rest, skarv.
        // Start then takes npos and the loop ends.
        e = e->FirstChildElement(path.substr(start + 1, end - start - 1).c_str());
        start = end;
    }
    return e;
}

// Keeps the written text together with its parsed tree. An XMLDocument cannot be copied and it
// owns its nodes, so the pair is handed around by unique_ptr, and element pointers taken from doc
// die with it.
struct Parsed {
    std::string text;
    tinyxml2::XMLDocument doc;
};

// The report written as the bridge answers the metrics request, then parsed.
std::unique_ptr<Parsed> WriteReport(const CMetricsEvent &report) {
    auto parsed = std::make_unique<Parsed>();
    parsed->text = WriteXml(report, true);
    // An ASSERT cannot be used here because it returns void and this function returns a value.
    // After a parse error the caller still gets an object, which is why the tests check
    // RootElement for null first. The message shows only the first 200 bytes of what may be a very
    // long text.
    EXPECT_EQ(tinyxml2::XML_SUCCESS, parsed->doc.Parse(parsed->text.data(), parsed->text.size()))
        << parsed->text.substr(0, 200);
    return parsed;
}

// Runs one class through the life of a run-time name: empty when constructed, given, cleared by
// null, and cleared by bad text. GetElementName and ElementName must agree while a valid name is
// set, and the class name in the trace tells which instantiation failed.
template <class Item>
void ExpectRunTimeName(const char *className) {
    SCOPED_TRACE(className);
    Item item;
    EXPECT_TRUE(item.GetElementName().empty());
    EXPECT_TRUE(item.ElementName().empty());
    item.initElementName("n\xc3\xa4me");
    EXPECT_EQ("n\xc3\xa4me", Utf8Of(item.GetElementName()));
    EXPECT_EQ("n\xc3\xa4me", Utf8Of(item.ElementName()));
    item.initElementName(nullptr);
    EXPECT_TRUE(item.GetElementName().empty());
    // A valid name goes in first so that the next call has something to clear. The byte 0xff
    // cannot occur in UTF-8, and it must leave the name empty, not leave the earlier x standing.
    item.initElementName("x");
    item.initElementName("\xff");
    EXPECT_TRUE(item.GetElementName().empty());
}

}  // namespace

TEST(MetricsReport, DefaultReportCarriesTheWholeTreeAndOnlyThePlatformName) {
    auto report = std::make_unique<CMetricsEvent>();
    const auto parsed = WriteReport(*report);
    const tinyxml2::XMLDocument &doc = parsed->doc;
    ASSERT_NE(nullptr, doc.RootElement());
    // EventProvider accounts for 531 elements and the rest of the tree for 31: the root, its 6
    // children, 7 below AM, IM's siblings having none, and 17 more below Platform, where
    // EventProvider is left out of the count. Adding or removing an embedded child changes this
    // number here and in the other tests that use it.
    EXPECT_EQ(562u, CountElements(*doc.RootElement()));
    const tinyxml2::XMLElement *provider = Find(doc, "MetricsEvent/Platform/EventProvider");
    ASSERT_NE(nullptr, provider);
    // EventProvider itself, 2 paths, 6 categories, 58 operations and 58 x 8 = 464 components make
    // 1 + 2 + 6 + 58 + 464 = 531.
    EXPECT_EQ(531u, CountElements(*provider));

    // One element of the expected tree and the names of its direct children. An empty list is a
    // claim too: the element must exist and have no child elements.
    struct Shape {
        std::string path;
        std::vector<std::string> children;
    };
    std::vector<Shape> shapes = {
        {"MetricsEvent", {"IM", "Sensor", "AC", "AM", "Platform", "MetaInv"}},
        {"MetricsEvent/IM", {}},
        {"MetricsEvent/Sensor", {}},
        {"MetricsEvent/AC", {}},
        {"MetricsEvent/MetaInv", {}},
        {"MetricsEvent/AM", {"scanConfiguration", "skarv"}},
        {"MetricsEvent/AM/scanConfiguration", {"realtimeScan", "patternVersion"}},
        {"MetricsEvent/AM/scanConfiguration/realtimeScan", {"behaviorMonitor", "machineLearning"}},
        {"MetricsEvent/AM/skarv", {"skarvEngine"}},
        {"MetricsEvent/Platform",
         {"AM", "Telemetry", "EventProvider", "ProcessStatus", "ThreadPoolEvent", "IPCStatus",
          "RealTimeHook", "Bm", "Config"}},
        {"MetricsEvent/Platform/AM", {"OdsScan"}},
        {"MetricsEvent/Platform/EventProvider", {"Sync", "Async"}},
        {"MetricsEvent/Platform/ThreadPoolEvent",
         {"syncThreadPool", "asyncThreadPool", "singleThreadPool", "syncProcessThreadPool",
          "syncFileThreadPool", "asyncCommonThreadPool"}},
        {"MetricsEvent/Platform/Config", {"Container", "KernelExclusion"}},
    };
    // Sync and Async hold the same categories and operations, so their four shapes each are
    // generated from the shared name lists. A difference between the two paths would have to be
    // spelled out here.
    for (const char *path : {"Sync", "Async"}) {
        const std::string at = std::string("MetricsEvent/Platform/EventProvider/") + path;
        shapes.push_back({at, {"FileEvents", "ProcessEvents", "NetworkEvents"}});
        shapes.push_back({at + "/FileEvents", kFileOperations});
        shapes.push_back({at + "/ProcessEvents", kProcessOperations});
        shapes.push_back({at + "/NetworkEvents", kNetworkOperations});
    }
    for (const Shape &shape : shapes) {
        const tinyxml2::XMLElement *e = Find(doc, shape.path);
        // The pointer is dereferenced on the next line, so a path that is not found ends the test
        // and names itself.
        ASSERT_NE(nullptr, e) << shape.path;
        // Vectors compare element by element, so a child out of order fails just like one that is
        // absent or extra.
        EXPECT_EQ(shape.children, ChildNames(*e)) << shape.path;
    }

    // Every operation of both paths holds the eight components, each an empty item.
    size_t operations = 0;
    // The table above stops at the operations; these loops go one level deeper and visit each
    // operation's components.
    for (const tinyxml2::XMLElement *path = provider->FirstChildElement(); path;
         path = path->NextSiblingElement()) {
        for (const tinyxml2::XMLElement *category = path->FirstChildElement(); category;
             category = category->NextSiblingElement()) {
            for (const tinyxml2::XMLElement *op = category->FirstChildElement(); op;
                 op = op->NextSiblingElement(), operations++) {
                EXPECT_EQ(kComponents, ChildNames(*op)) << path->Name() << "/" << op->Name();
                // An item that gained a child element would fail here. Its attributes are covered
                // by the check over the whole document further down.
                for (const tinyxml2::XMLElement *c = op->FirstChildElement(); c; c = c->NextSiblingElement())
                    EXPECT_EQ(nullptr, c->FirstChildElement()) << op->Name() << "/" << c->Name();
            }
        }
    }
    // Each path has 12 file, 13 process and 4 network operations, 29 in all, and there are two
    // paths. The count also proves that the loops above really ran, since over an empty tree they
    // would pass without checking anything.
    EXPECT_EQ(58u, operations);

    std::vector<std::string> attributes;
    CollectAttributes(*doc.RootElement(), "", attributes);
    // One entry for the whole document means that no counter of the 562 elements is written until
    // something sets it, while the platform name is present from construction.
    EXPECT_EQ(std::vector<std::string>{"MetricsEvent/Platform@name=Solaris"}, attributes);
}

// Gives each argument its own value, so that two arguments stored in each other's place change the
// expected text. Attributes whose setter was not called must not appear at all.
TEST(MetricsReport, CounterSettersStoreInArgumentOrderAndMarkWhatTheyStore) {
    auto report = std::make_unique<CMetricsEvent>();
    // Index 4 is procClonePost, the fifth name in kProcessOperations. The element name checked
    // below ties the array index to that name.
    CProviderLinuxPluginMetricsEvent &operation =
        report->platform.eventProvider.async.processEvents.operations[4];
    operation.SetMetrics(3, 40);
    // The two setters fill separate pairs of attributes: the second call adds its pair and leaves
    // count and totalTimeInUs as they were.
    operation.SetOtherNsMetrics(1, 7);
    EXPECT_EQ("count=3;totalTimeInUs=40;otherNsCount=1;otherNsTotalTimeInUs=7;",
              WrittenRootAttributes(operation));
    EXPECT_EQ("procClonePost", Utf8Of(operation.GetElementName()));

    CMetricsLinuxItemPerf &component = operation.components[CProviderLinuxPluginMetricsEvent::MetaInv];
    EXPECT_EQ("MetaInv", Utf8Of(component.GetElementName()));
    // Only this pair is set, so count and totalTimeInUs stay out of the text. The time is above
    // the 32-bit range, and the count of -1 shows that negative values are stored as given.
    component.SetOtherNsMetrics(-1, 9000000000LL);
    EXPECT_EQ("otherNsCount=-1;otherNsTotalTimeInUs=9000000000;", WrittenRootAttributes(component));

    CProviderLinuxNetMetricsEvent &category = report->platform.eventProvider.sync.networkEvents;
    // The calls are made in the opposite order to the other objects, yet totalCount is written
    // first: the text follows registration order, not call order. The category also uses
    // totalCount where an operation uses count.
    category.SetOtherNsMetrics(2, 22);
    category.SetMetrics(11, 111);
    EXPECT_EQ("totalCount=11;totalTimeInUs=111;otherNsTotalCount=2;otherNsTotalTimeInUs=22;",
              WrittenRootAttributes(category));

    // An item built on its own has no parent to name it, so the test does so before writing.
    CMetricsCacheItemPerf cache;
    cache.initElementName("scanCache");
    // The hit rate is an argument like the others and is stored as given. With 3 hits in 4 checks
    // the text still says 6, so nothing is calculated from the other counters.
    cache.SetMetrics(1, 2, 3, 4, 5, 6);
    EXPECT_EQ("count=1;totalSizeInBytes=2;numOfCacheHit=3;numOfCacheCheck=4;"
              "numOfCacheDroppedItem=5;cacheHitRate=6;",
              WrittenRootAttributes(cache));

    CMetricsFilteringItemPerf filtering;
    filtering.initElementName("filtering");
    // Nine arguments in a row invite mix-ups; the values 1 to 9 match their positions, so the
    // expected text shows at once which two were exchanged.
    filtering.SetMetrics(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ("activeFilteringCount=1;totalFilteredCount=2;processActTotalFilteredCount=3;"
              "fileActTotalFilteredCount=4;registryActTotalFilteredCount=5;"
              "connectionActTotalFilteredCount=6;dnsQueryActTotalFilteredCount=7;"
              "portlistenActTotalFilteredCount=8;userAccountActTotalFilteredCount=9;",
              WrittenRootAttributes(filtering));

    CScanCommonMetrics scan;
    scan.initElementName("onDemandScan");
    scan.SetMetrics(5, 1200);
    EXPECT_EQ(5, scan.totalFileScanCount);
    EXPECT_EQ(1200, scan.totalFileScanTimeInUs);
    EXPECT_EQ("totalFileScanCount=5;totalFileScanTimeInUs=1200;", WrittenRootAttributes(scan));
}

TEST(MetricsReport, TextSettersFollowTheRuleAndAreWritten) {
    // One row per text setter: the attribute it fills, the embedded object that carries it, and
    // the call. Both functions take the report as an argument, so a row can be applied to a new
    // report each time.
    struct Setter {
        const char *attribute;
        std::function<KvaCore::XMLObject &(CMetricsEvent &)> owner;
        std::function<void(CMetricsEvent &, const char *)> set;
    };
    // The written return type of the owner lambdas matters: without it they would return a copy of
    // the member, which cannot bind to the reference that the function type asks for.
    const Setter setters[] = {
        {"imengine", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.im; },
         [](CMetricsEvent &r, const char *t) { r.im.SetIMEngine(t); }},
        {"metricsReport", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.sensor; },
         [](CMetricsEvent &r, const char *t) { r.sensor.SetMetricsReport(t); }},
        {"engineVersion", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.metaInv; },
         [](CMetricsEvent &r, const char *t) { r.metaInv.SetEngineVersion(t); }},
        {"processTableVersion", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.metaInv; },
         [](CMetricsEvent &r, const char *t) { r.metaInv.SetProcessTableVersion(t); }},
        {"acengine", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.ac; },
         [](CMetricsEvent &r, const char *t) { r.ac.SetACEngine(t); }},
        {"scanSchedule",
         [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.am.scanConfiguration.realtimeScan; },
         [](CMetricsEvent &r, const char *t) { r.am.scanConfiguration.realtimeScan.SetScanSchedule(t); }},
        {"rabqVer",
         [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.am.scanConfiguration.patternVersion; },
         [](CMetricsEvent &r, const char *t) { r.am.scanConfiguration.patternVersion.SetRabqVer(t); }},
        {"lodqLocalVer",
         [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.am.scanConfiguration.patternVersion; },
         [](CMetricsEvent &r, const char *t) { r.am.scanConfiguration.patternVersion.SetLodqLocalVer(t); }},
        {"metrics", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.am.skarv.skarvEngine; },
         [](CMetricsEvent &r, const char *t) { r.am.skarv.skarvEngine.SetMetrics(t); }},
        {"telemetry", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.am.skarv.skarvEngine; },
         [](CMetricsEvent &r, const char *t) { r.am.skarv.skarvEngine.SetTelemetry(t); }},
        {"topNScannedFiles", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.platform.telemetry; },
         [](CMetricsEvent &r, const char *t) { r.platform.telemetry.SetTopNScannedFiles(t); }},
        {"topNBusyProcess", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.platform.telemetry; },
         [](CMetricsEvent &r, const char *t) { r.platform.telemetry.SetTopNBusyProcess(t); }},
        {"topNDirPath", [](CMetricsEvent &r) -> KvaCore::XMLObject & { return r.platform.telemetry; },
         [](CMetricsEvent &r, const char *t) { r.platform.telemetry.SetTopNDirPath(t); }},
    };
    // What goes in and what must be stored. Null and bytes that are not UTF-8 both give the empty
    // string as a whole; for v1. followed by a lone lead byte, not even the good part is kept.
    const struct {
        const char *name;
        const char *bytes;
        const char *stored;
    } texts[] = {
        {"NULL", nullptr, ""},
        {"lone 0xff", "\xff", ""},
        {"truncated sequence", "v1.\xc3", ""},
        {"valid", "v1.0 \xc3\xa9t\xc3\xa9", "v1.0 \xc3\xa9t\xc3\xa9"},
    };
    for (const Setter &s : setters) {
        for (const auto &t : texts) {
            SCOPED_TRACE(std::string(s.attribute) + ", " + t.name);
            // Several setters share an owner, three of them on telemetry. On a report used twice,
            // the attributes of an earlier row would still be written and spoil the comparison.
            auto fresh = std::make_unique<CMetricsEvent>();
            // Storing a value first shows that bad input replaces it. For NULL the expected text
            // is the attribute with nothing after the equals sign, so the attribute counts as
            // present though its value is empty.
            s.set(*fresh, "previous");
            s.set(*fresh, t.bytes);
            EXPECT_EQ(std::string(s.attribute) + "=" + t.stored + ";", WrittenRootAttributes(s.owner(*fresh)));
        }
    }
}

TEST(MetricsReport, FilledReportIsWrittenWithItsValuesOnlyAndReadsBack) {
    auto report = std::make_unique<CMetricsEvent>();
    SetValue(*report, report->startTimeInUs, 1700000000000000LL);
    SetValue(*report, report->currentTimeInUs, 1700000060000000LL);
    // Index 3 is procClonePre. The operation and one of its components get different times, 3400
    // and 900, so that a value written on the wrong level shows.
    CProviderLinuxPluginMetricsEvent &clone = report->platform.eventProvider.sync.processEvents.operations[3];
    clone.SetMetrics(12, 3400);
    clone.components[CProviderLinuxPluginMetricsEvent::BmEngine].SetMetrics(12, 900);
    CPlatformSpecifiedThreadPoolObject &single =
        report->platform.threadPoolEvent.pools[CPlatformSpecifiedThreadPoolEvent::SingleThreadPool];
    // The owner is passed with the member because presence is kept by the object that registered
    // the member, here the pool and not the report.
    SetValue(single, single.minAllowedThreads, 1);
    SetValue(single, single.maxAllowedThreads, 1);
    SetValue(single, single.totalDequeueCount, 5000000000LL);
    CPlatformSpecifiedProcessStatusMetricsEvent &process = report->platform.processStatus;
    SetValue(process, process.pid, 4242);
    // A zero that was set must be written. Were absence decided by comparing with zero, threads
    // would vanish from the expected list below.
    SetValue(process, process.threads, 0);
    SetValue(process, process.heapMemLimitSizeInKb, 2097152);
    // The text holds angle brackets, quotes and backslashes. Written into an attribute it has to
    // be escaped, and the parsed value must be this exact string again.
    report->platform.telemetry.SetTopNBusyProcess(
        "[{\"path\":\"/usr/bin/a<b>\",\"count\":3},{\"path\":\"/opt/\\\"q\\\"\",\"count\":1}]");
    SetValue(report->ac, report->ac.acScanSuccess, true);

    const auto parsed = WriteReport(*report);
    ASSERT_NE(nullptr, parsed->doc.RootElement());
    // Filling a report adds attributes and no elements, so the number equals that of a default
    // report.
    EXPECT_EQ(562u, CountElements(*parsed->doc.RootElement()));
    std::vector<std::string> attributes;
    CollectAttributes(*parsed->doc.RootElement(), "", attributes);
    // Entries come in document order, so AC stands third although it was set last, and the
    // platform name appears though nobody set it here. The extra parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::string>{
                  "MetricsEvent@startTimeInUs=1700000000000000",
                  "MetricsEvent@currentTimeInUs=1700000060000000",
                  "MetricsEvent/AC@acScanSuccess=true",
                  "MetricsEvent/Platform@name=Solaris",
                  "MetricsEvent/Platform/Telemetry@topNBusyProcess="
                  "[{\"path\":\"/usr/bin/a<b>\",\"count\":3},{\"path\":\"/opt/\\\"q\\\"\",\"count\":1}]",
                  "MetricsEvent/Platform/EventProvider/Sync/ProcessEvents/procClonePre@count=12",
                  "MetricsEvent/Platform/EventProvider/Sync/ProcessEvents/procClonePre@totalTimeInUs=3400",
                  "MetricsEvent/Platform/EventProvider/Sync/ProcessEvents/procClonePre/BmEngine@count=12",
                  "MetricsEvent/Platform/EventProvider/Sync/ProcessEvents/procClonePre/BmEngine@totalTimeInUs=900",
                  "MetricsEvent/Platform/ProcessStatus@pid=4242",
                  "MetricsEvent/Platform/ProcessStatus@threads=0",
                  "MetricsEvent/Platform/ProcessStatus@heapMemLimitSizeInKb=2097152",
                  "MetricsEvent/Platform/ThreadPoolEvent/singleThreadPool@minAllowedThreads=1",
                  "MetricsEvent/Platform/ThreadPoolEvent/singleThreadPool@maxAllowedThreads=1",
                  "MetricsEvent/Platform/ThreadPoolEvent/singleThreadPool@totalDequeueCount=5000000000",
              }),
              attributes);

    // The object model's own reader must agree as well: first value by value, then by writing the
    // second report and comparing it with the first text byte for byte.
    auto again = std::make_unique<CMetricsEvent>();
    ASSERT_EQ(0, ReadXml(*again, parsed->text));
    EXPECT_EQ("", FirstDifference(*report, *again));
    EXPECT_EQ(parsed->text, WriteXml(*again, true));
}

TEST(MetricsReport, RunTimeNamesAreEmptyUntilGivenAndNullEmptiesThem) {
    ExpectRunTimeName<CMetricsItemPerf>("CMetricsItemPerf");
    ExpectRunTimeName<CMetricsLinuxItemPerf>("CMetricsLinuxItemPerf");
    ExpectRunTimeName<CProviderLinuxPluginMetricsEvent>("CProviderLinuxPluginMetricsEvent");
    ExpectRunTimeName<CMetricsCacheItemPerf>("CMetricsCacheItemPerf");
    ExpectRunTimeName<CMetricsFilteringItemPerf>("CMetricsFilteringItemPerf");
    ExpectRunTimeName<CScanCommonMetrics>("CScanCommonMetrics");
    ExpectRunTimeName<CPlatformSpecifiedThreadPoolObject>("CPlatformSpecifiedThreadPoolObject");

    // An unnamed item inside a parent is left out of the document; the rest is written.
    CPlatformSpecifiedThreadPoolEvent pools;
    // The parent has already named its pools, and null takes this one's name away again.
    pools.pools[CPlatformSpecifiedThreadPoolEvent::SyncFileThreadPool].initElementName(nullptr);
    // Must exist before the write, since it is there to catch the line logged while the unnamed
    // pool is skipped.
    WxLogCapture log;
    tinyxml2::XMLDocument doc;
    const std::string written = WriteXml(pools);
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(written.data(), written.size())) << written;
    // Five of the six pools remain and keep their order; the single log line checked below belongs
    // to the one left out.
    EXPECT_EQ((std::vector<std::string>{"syncThreadPool", "asyncThreadPool", "singleThreadPool",
                                        "syncProcessThreadPool", "asyncCommonThreadPool"}),
              ChildNames(*doc.RootElement()));
    EXPECT_EQ(1u, log.lines.size()) << log.All();
}

TEST(MetricsReport, ListItemsAreWholeDefaultReports) {
    auto report = std::make_unique<CMetricsEvent>();
    const std::string defaultReport = WriteXml(*report, true);

    CMetricsEvents list;
    // The new item is not yet in the list, so the caller owns it and the unique_ptr destroys it at
    // the end of the test.
    std::unique_ptr<KvaCore::XMLObject> item(list.CreateListElement());
    ASSERT_NE(nullptr, dynamic_cast<CMetricsEvent *>(item.get()));
    EXPECT_EQ(defaultReport, WriteXml(*item, true));

    // Two reports in one document: each item reads its own values.
    const std::string body = defaultReport.substr(defaultReport.find('\n') + 1);
    // A sparse report, with one attribute and one child. An XML declaration may stand only at the
    // start of a document, which is why the first report was cut after its first line end before
    // being nested in the list.
    const std::string second = "<MetricsEvent KvspState=\"3\"><Platform name=\"Other\"/></MetricsEvent>";
    ASSERT_EQ(0, ReadXml(list, "<MetricsEvents>" + body + second + "</MetricsEvents>"));
    ASSERT_EQ(2u, list.Children().size());
    auto &first = *static_cast<CMetricsEvent *>(list.Children()[0]);
    auto &other = *static_cast<CMetricsEvent *>(list.Children()[1]);
    // Neither item may take over values from its neighbour: the first still equals a default
    // report, while the second has its own state and platform name.
    EXPECT_EQ("", FirstDifference(*report, first));
    EXPECT_EQ(3, other.KvspState);
    EXPECT_EQ(wxString("Other"), other.platform.name);
    const auto written = WriteReport(other);
    ASSERT_NE(nullptr, written->doc.RootElement());
    // Children that the document did not mention are still members of the item, so writing it
    // gives the full tree again.
    EXPECT_EQ(562u, CountElements(*written->doc.RootElement()));
}

TEST(MetricsReport, ManyReportsAreBuiltFilledWrittenAndDestroyed) {
    for (int i = 0; i < 100; i++) {
        auto report = std::make_unique<CMetricsEvent>();
        // Both indexes follow i, so round 13 fills operation 1 and component 5. The pairs repeat
        // after 24 rounds, the least common multiple of 12 and 8. Each report is destroyed at the
        // end of its round.
        report->platform.eventProvider.async.fileEvents.operations[i % 12].components[i % 8].SetMetrics(i, i);
        report->am.skarv.skarvEngine.SetTelemetry("{\"n\":1}");
        EXPECT_FALSE(WriteXml(*report, true).empty());
    }
}
