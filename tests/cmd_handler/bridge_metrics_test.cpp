// Request code 22 on the real command socket: recorders registered with the stand-in dispatcher
// for the metrics query write distinct values into their sections of the record, and each value
// must come out in its own attribute of the report while nothing unfilled appears. The bridge's
// own figures (times, process, event pools, command threads) come without any answering module.
#include <tinyxml2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "bridge_fixture.h"
#include "xeld_dispatch_metrics.h"
#include "xeld_event_ctx.h"
#include "xeld_event_ids.h"
#include "xeld_process.h"
#include "xeld_test_util.h"

// The event context, with the pools of its thread-pool mode, is made once per process.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace {

// Every attribute of the document as "Element/Path@name" -> value.
typedef std::map<std::string, std::string> Attributes;

// Walks the tree depth first, extending the path by one element name per level. The root gets no
// leading slash, so an attribute of its child IM is stored as "MetricsEvent/IM@evtPostClose".
// Siblings of the same name share a path: a repeated attribute overwrites the earlier value, and
// CountAt then sees it once.
void Collect(const tinyxml2::XMLElement &element, const std::string &parent, Attributes &all) {
    const std::string path = parent.empty() ? element.Name() : parent + "/" + element.Name();
    for (const tinyxml2::XMLAttribute *a = element.FirstAttribute(); a; a = a->Next())
        all[path + "@" + a->Name()] = a->Value();
    for (const tinyxml2::XMLElement *e = element.FirstChildElement(); e; e = e->NextSiblingElement())
        Collect(*e, path, all);
}

// The attributes of one element (not of its children).
size_t CountAt(const Attributes &all, const std::string &path) {
    size_t n = 0;
    // The "@" belongs to the compared prefix, so "MetricsEvent" matches "MetricsEvent@name" but
    // neither "MetricsEvent/IM@name" nor an element whose name merely starts the same. An element
    // that is missing and one without attributes both give 0.
    for (const auto &entry : all)
        if (entry.first.compare(0, path.size() + 1, path + "@") == 0) n++;
    return n;
}

// Element paths without a trailing separator; the tests append "@attribute" or "/Child" to form a
// key of Attributes.
const std::string kSync = "MetricsEvent/Platform/EventProvider/Sync";
const std::string kAsync = "MetricsEvent/Platform/EventProvider/Async";
const std::string kPools = "MetricsEvent/Platform/ThreadPoolEvent";
const std::string kProcess = "MetricsEvent/Platform/ProcessStatus";
const std::string kRt = "MetricsEvent/AM/scanConfiguration/realtimeScan";

// Four consecutive values, so that two swapped fields show up as a wrong number. Starting at 100,
// the report must give count 100, totalTimeInUs 101, otherNsCount 102 and otherNsTotalTimeInUs
// 103.
void Quadruple(xeld_metrics_item_perf &q, int64_t first) {
    q = {first, first + 1, first + 2, first + 3};
}

// What each module writes into the record, as the real ones write their sections.
void Fill(uint32_t module, xeld_metrics_collection &r) {
    // Byte view of the same record, needed to write at an offset inside a word that no member
    // assignment reaches.
    unsigned char *bytes = (unsigned char *)&r;
    switch (module) {
    case XELD_MODULE_ID_IM:
        // The other numbers of this section stay untouched on purpose: evtPostRename, for one,
        // must still be reported, as "0".
        r.im.evtPostClose = 41;
        r.im.scanFailedDirs = 55;
        // A pointer field, not an array. Left null, its attribute is omitted altogether, which is
        // why IM has 16 attributes here and 15 when no module answers.
        r.im.imengine = strdup("im-engine");
        break;
    case XELD_MODULE_ID_SCANCTRL:
        // The report has to stop at the end of the field: exactly 32 characters are expected, and
        // a read that looked for a NUL would run on into the fields behind it.
        memset(r.metaInv.engineVersion, 'e', sizeof r.metaInv.engineVersion);   // full, no NUL
        r.metaInv.numOfCacheQuery = 61;
        strcpy(r.metaInv.processTableVersion, "ptv-72");
        r.metaInv.numOfWaitInHashCalculation = 88;
        r.ods.mtOdsEnabled = 1;
        r.ods.numOfQueuedTask = 320;
        r.quillonFileScanEnabled = 1;
        r.scanEnabled = 1;
        // The same bound as for engineVersion, on a longer field: 169 characters must come out.
        memset(r.scanSchedule, '1', sizeof r.scanSchedule);   // full, no NUL
        strcpy(r.rabqVer, "1.2.3");
        memset(r.lodqLocalVer, 'l', sizeof r.lodqLocalVer);
        r.telemetry.topNScannedFiles = strdup("top-files");
        r.skarvEngine.scanFlag = 18712;
        // This flag is expected as the number "1", whereas mtOdsEnabled and scanEnabled, also set
        // to 1, are expected as "true".
        r.skarvEngine.telemetryEnable = 1;
        r.skarvEngine.metrics = strdup("skarv-metrics");
        break;
    case XELD_MODULE_ID_SENSOR:
        r.sensor.metricsReport = strdup("sensor-report");
        r.providerSync.fileEvents.total = {90, 91, 92, 93};
        Quadruple(r.providerSync.fileEvents.fileCreated.MetaInv, 100);
        Quadruple(r.providerSync.fileEvents.fileCreated.BmEngine, 200);
        // The total of an event lands on the event's own element (fileCreated@count is 300), while
        // the figures of MetaInv and BmEngine land on child elements below it.
        Quadruple(r.providerSync.fileEvents.fileCreated.total, 300);
        Quadruple(r.providerSync.networkEvents.netAcceptPost.Nimsa, 400);
        // The async half has the same layout as the sync half, so it gets other numbers; a section
        // read from the wrong half would show 90 in place of 1146.
        r.providerAsync.fileEvents.total = {1146, 1147, 1148, 1149};
        Quadruple(r.providerAsync.processEvents.procModifyProcPre.Am, 500);
        break;
    case XELD_MODULE_ID_AC:
        r.ac.inventoryBuildStatus = 2202;
        // A word that no attribute may carry. The test looks for the value 2205 in the whole
        // report, so the number must stay unique among the filled values.
        r.ac.reserved = 2205;
        // Filled although the report does not read it: the attribute must be absent even with a
        // value other than zero in the record.
        r.ac.evtFilePreCreateHandled = 2243;
        r.ac.evtFilePostClose = 2244;
        r.ac.engFlushDbBufferError = 2291;
        // Must come out as "false" despite the 0xff written into the following byte. A reader that
        // took the whole word would find it nonzero and report "true". Keep the byte write after
        // this assignment, so that the assignment cannot clear it.
        r.ac.acScanSuccess = 0;
        bytes[XELD_METRICS_WORD(2292) + 1] = 0xff;   // beyond the byte that is read
        r.ac.acScanFailedDirs = 2294;
        break;
    }
}

}  // namespace

// Each case starts the bridge once, with recorders through StartWithModules or without them
// through StartBridge, and then calls Report for every snapshot it needs. Pool settings have to be
// assigned before the start, because the event context takes them over when it is made.
class MetricsTest : public RequestTest {
protected:
    // Recorders in the places of the modules that answer the query.
    void StartWithModules() {
        // The recorders have to be registered before StartBridge, which boots the module manager
        // with the modules added so far.
        for (uint32_t id : {XELD_MODULE_ID_SCANCTRL, XELD_MODULE_ID_AC, XELD_MODULE_ID_IM, XELD_MODULE_ID_SENSOR})
            AddRecorderAt(id, "119010");
        // Called for the events the recorders receive; all but the metrics query are answered with
        // 0 and left alone. For the query, the module id selects the section to fill, and
        // result->data is the record itself, so Fill writes straight into what the bridge will
        // report.
        recorder_set_hook([](uint32_t module, xeld_event *e, void **, uint64_t *) {
            if (e->event_id != XELD_EVENT_DISPATCHER_GET_METRICS) return 0;
            EventDispatchResult *result = (EventDispatchResult *)e->result;
            EXPECT_TRUE(IsValidEventDispatchResult(result, XELD_DISPATCH_RESULT_TYPE_METRICS));
            EXPECT_EQ(XELD_MODULE_ID_CMD_HANDLER, e->src);
            Fill(module, *(xeld_metrics_collection *)result->data);
            return 0;
        });
        StartBridge();
    }

    // Sends a new request with each call, so two calls give two independent snapshots, and log
    // lines written per request add up. If the reply does not parse, the failure is recorded with
    // the body as its message.
    Attributes Report() {
        const xeld_agent::Reply reply = Request(22);
        EXPECT_EQ(0, reply.hdr.result);
        tinyxml2::XMLDocument doc;
        Attributes all;
        EXPECT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(reply.body.data(), reply.body.size())) << reply.body;
        // Without a root element the map stays empty, and the lookups that follow fail on their
        // own instead of following a null pointer.
        if (doc.RootElement()) Collect(*doc.RootElement(), "", all);
        return all;
    }

    // A missing key is recorded as a failure and gives -1, so the test goes on and reports its
    // other checks too. Text that is no number reads as 0 through atoll: use this for numeric
    // attributes, not for "true" or "false".
    static long long Number(const Attributes &all, const std::string &key) {
        auto found = all.find(key);
        EXPECT_NE(all.end(), found) << key;
        return found == all.end() ? -1 : atoll(found->second.c_str());
    }
};

TEST_F(MetricsTest, EachSectionLandsInItsAttributes) {
    StartWithModules();
    const Attributes all = Report();
    // Besides the filled values, the table holds fields no module wrote, expected as "0" or
    // "false". Numbers and flags are thus reported even when zero, while null texts are left out.
    const struct {
        std::string key, value;
    } present[] = {
        {"MetricsEvent/IM@evtPostClose", "41"},
        {"MetricsEvent/IM@evtPostRename", "0"},
        {"MetricsEvent/IM@scanFailedDirs", "55"},
        {"MetricsEvent/IM@imengine", "im-engine"},
        {"MetricsEvent/MetaInv@engineVersion", std::string(32, 'e')},
        {"MetricsEvent/MetaInv@numOfCacheQuery", "61"},
        {"MetricsEvent/MetaInv@processTableVersion", "ptv-72"},
        {"MetricsEvent/MetaInv@numOfWaitInHashCalculation", "88"},
        {"MetricsEvent/Sensor@metricsReport", "sensor-report"},
        {kSync + "/FileEvents@totalCount", "90"},
        {kSync + "/FileEvents@totalTimeInUs", "91"},
        {kSync + "/FileEvents@otherNsTotalCount", "92"},
        {kSync + "/FileEvents@otherNsTotalTimeInUs", "93"},
        {kSync + "/FileEvents/fileCreated/MetaInv@count", "100"},
        {kSync + "/FileEvents/fileCreated/MetaInv@totalTimeInUs", "101"},
        {kSync + "/FileEvents/fileCreated/MetaInv@otherNsCount", "102"},
        {kSync + "/FileEvents/fileCreated/MetaInv@otherNsTotalTimeInUs", "103"},
        {kSync + "/FileEvents/fileCreated/BmEngine@count", "200"},
        {kSync + "/FileEvents/fileCreated/BmEngine@otherNsTotalTimeInUs", "203"},
        {kSync + "/FileEvents/fileCreated@count", "300"},
        {kSync + "/FileEvents/fileCreated@otherNsTotalTimeInUs", "303"},
        {kSync + "/FileEvents/fileCreated/Am@count", "0"},
        {kSync + "/NetworkEvents/netAcceptPost/Nimsa@count", "400"},
        {kAsync + "/FileEvents@totalCount", "1146"},
        {kAsync + "/ProcessEvents/procModifyProcPre/Am@count", "500"},
        {kAsync + "/ProcessEvents/procModifyProcPre/Am@otherNsTotalTimeInUs", "503"},
        {"MetricsEvent/AC@inventoryBuildStatus", "2202"},
        {"MetricsEvent/AC@inventoryDriveVisited", "0"},
        {"MetricsEvent/AC@evtFilePostClose", "2244"},
        {"MetricsEvent/AC@engFlushDbBufferError", "2291"},
        {"MetricsEvent/AC@acScanSuccess", "false"},
        {"MetricsEvent/AC@acScanFailedDirs", "2294"},
        {"MetricsEvent@KvspState", "0"},
        {kRt + "/machineLearning@quillonFileScanEnabled", "true"},
        {kRt + "/behaviorMonitor@pellamEnabled", "false"},
        {kRt + "@scanEnabled", "true"},
        {kRt + "@scanSchedule", std::string(169, '1')},
        {"MetricsEvent/AM/scanConfiguration/patternVersion@rabqVer", "1.2.3"},
        {"MetricsEvent/AM/scanConfiguration/patternVersion@lodqLocalVer", std::string(32, 'l')},
        {"MetricsEvent/Platform/Telemetry@topNScannedFiles", "top-files"},
        {"MetricsEvent/Platform/AM/OdsScan@mtOdsEnabled", "true"},
        {"MetricsEvent/Platform/AM/OdsScan@numOfQueuedTask", "320"},
        {"MetricsEvent/Platform/AM/OdsScan@numOfBypassScan", "0"},
        {"MetricsEvent/AM/skarv/skarvEngine@scanFlag", "18712"},
        {"MetricsEvent/AM/skarv/skarvEngine@telemetryEnable", "1"},
        {"MetricsEvent/AM/skarv/skarvEngine@metrics", "skarv-metrics"},
        {"MetricsEvent/Platform@name", "Solaris"},
    };
    for (const auto &p : present) {
        // Looked up with find, so that a missing attribute is reported by its key and the
        // remaining rows are still checked.
        auto found = all.find(p.key);
        if (found == all.end())
            ADD_FAILURE() << p.key << " missing";
        else
            EXPECT_EQ(p.value, found->second) << p.key;
    }
    // Not filled: the words that are not read, the NULL texts, and what the record does not hold.
    const std::string absent[] = {
        "MetricsEvent/AC@evtFilePreCreateHandled", "MetricsEvent/AC@eventId", "MetricsEvent/AC@recordTime",
        "MetricsEvent/AC@acengine", "MetricsEvent/AC@evtPreCreateProcessEx", "MetricsEvent/AC@acProcessHashCount",
        "MetricsEvent/AC@ctrlDropFileEvtReportQueueFull", "MetricsEvent/Platform/Telemetry@topNBusyProcess",
        "MetricsEvent/Platform/Telemetry@topNDirPath", "MetricsEvent/AM/skarv/skarvEngine@telemetry",
        "MetricsEvent/AM/skarv/skarvEngine@psmetric", "MetricsEvent/AM/scanConfiguration/patternVersion@sevqVer",
        kProcess + "@fdLeaksRestartCount", kProcess + "@cpuLabel",
    };
    for (const std::string &key : absent) EXPECT_EQ(0u, all.count(key)) << key;
    // Searched by value and not by key, since the reserved word could turn up under any attribute
    // name.
    for (const auto &entry : all) EXPECT_NE("2205", entry.second) << entry.first;
    // Exact counts catch attributes that neither list names. The 3 of the root are KvspState,
    // startTimeInUs and currentTimeInUs; the 4 of fileCreated are its own totals, without those of
    // its children. When the report gains or loses an attribute, these numbers change with it.
    const struct {
        std::string path;
        size_t count;
    } counts[] = {
        {"MetricsEvent", 3},
        {"MetricsEvent/IM", 16},
        {"MetricsEvent/MetaInv", 26},
        {"MetricsEvent/AC", 91},   // 100 less the nine above
        {"MetricsEvent/Platform", 1},
        {"MetricsEvent/Platform/RealTimeHook", 0},
        {"MetricsEvent/Platform/Bm", 0},
        {"MetricsEvent/Platform/Config/Container", 0},
        {"MetricsEvent/Platform/Config/KernelExclusion", 0},
        {kSync + "/FileEvents/fileCreated/Wenlo", 4},
        {kSync + "/FileEvents/fileCreated", 4},
    };
    for (const auto &c : counts) EXPECT_EQ(c.count, CountAt(all, c.path)) << c.path;
    // Exactly one line, because this test makes one report. The error checked next belongs to the
    // opposite case, a record without sensor text.
    EXPECT_EQ(1u, LogCount(LOG_INFO, "sensor_metrics_data: sensor-report"));
    EXPECT_EQ(0u, LogCount(LOG_ERR, "No Sensor Metrics"));
}

// With nobody answering the query, the bridge's own figures are still there.
TEST_F(MetricsTest, WithoutAnsweringModulesTheBridgesOwnFiguresRemain) {
    StartBridge();
    // Taken before the request and converted from nanoseconds to microseconds, the unit of the
    // report, so currentTimeInUs cannot be smaller.
    const long long before = (long long)(XELDTimeGetTimeStampNS() / 1000);
    const Attributes all = Report();
    EXPECT_EQ((long long)xeld_started_time_us, Number(all, "MetricsEvent@startTimeInUs"));
    EXPECT_LE(before, Number(all, "MetricsEvent@currentTimeInUs"));
    EXPECT_EQ(getpid(), Number(all, kProcess + "@pid"));
    EXPECT_EQ(getppid(), Number(all, kProcess + "@ppid"));
    EXPECT_EQ(xeld_mem_limit / 1024, Number(all, kProcess + "@heapMemLimitSizeInKb"));
    EXPECT_EQ(0, Number(all, kProcess + "@outOfMemRestartCount"));
    EXPECT_EQ(15u, CountAt(all, kProcess));   // all but the descriptor leaks and the CPU label
    EXPECT_EQ(1, Number(all, "MetricsEvent/Platform/IPCStatus@numOfActiveCmdThreads"));   // this request's
    EXPECT_EQ(0, Number(all, "MetricsEvent/Platform/IPCStatus@numOfActiveCmdThreadsOverTimeout"));
    EXPECT_EQ(4u, CountAt(all, kPools));
    EXPECT_EQ("0", all.at("MetricsEvent/IM@evtPostClose"));
    EXPECT_EQ(15u, CountAt(all, "MetricsEvent/IM"));   // no engine text
    EXPECT_EQ(0u, CountAt(all, "MetricsEvent/Sensor"));
    EXPECT_EQ(0u, CountAt(all, "MetricsEvent/Platform/Telemetry"));
    // The version is an array inside the record, so when unfilled it is an empty attribute and not
    // a missing one, unlike the pointer text of IM.
    EXPECT_EQ("", all.at("MetricsEvent/MetaInv@engineVersion"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "No Sensor Metrics"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Get restart reason count failed"));   // no daemon-state record here
    // The trailing comma and blank make the match cover the whole limit, not just the first digits
    // of a longer number.
    EXPECT_EQ(1u, LogCount(LOG_DEBUG, "[XELD_PROC_STATUS] 0, 0, 0, " + std::to_string(xeld_mem_limit / 1024) + ", "));
}

// Mode 1: the two elastic pools and the single one; the fixed pools of mode 2 stay empty.
TEST_F(MetricsTest, ModeOnePools) {
    xeld_thread_pool_mode = 1;
    StartBridge();
    xeld_ctx *ctx = get_xeld_ctx();
    // Stops the test if the context was already made in another mode; the pool handles read below
    // would then be the wrong ones.
    ASSERT_EQ(1, ctx->mode);
    const Attributes all = Report();
    EXPECT_EQ(1, Number(all, kPools + "@mode"));
    EXPECT_EQ(xeld_max_event, Number(all, kPools + "@maxConcurrentEventCount"));
    EXPECT_EQ(0, Number(all, kPools + "@dropEventCount"));
    // Each row ties an element of the report to the live pool and to its slot in the context's
    // statistics, so the report is compared with the objects themselves as well as with the fixed
    // limits.
    const struct {
        const char *pool;
        int min, max;
        GThreadPool *handle;
        int stat;
    } pools[] = {
        {"syncThreadPool", 8, 64, ctx->sync_tp, XELD_POOL_STAT_SYNC},
        {"asyncThreadPool", 8, 32, ctx->async_tp, XELD_POOL_STAT_ASYNC},
        {"singleThreadPool", 1, 1, ctx->single_tp, XELD_POOL_STAT_SINGLE},
    };
    for (const auto &p : pools) {
        const std::string path = kPools + "/" + p.pool;
        EXPECT_EQ(p.min, Number(all, path + "@minAllowedThreads")) << p.pool;
        EXPECT_EQ(p.max, Number(all, path + "@maxAllowedThreads")) << p.pool;
        // currentThreads is the thread limit now set on the GLib pool, not the number of threads
        // running.
        EXPECT_EQ(g_thread_pool_get_max_threads(p.handle), Number(all, path + "@currentThreads")) << p.pool;
        EXPECT_LE(0, Number(all, path + "@unprocessedDataCount")) << p.pool;
        // Counted while the request ran; the figure of that moment, never more than now.
        EXPECT_GE((long long)__atomic_load_n(&ctx->stats[p.stat].dequeue_count, __ATOMIC_RELAXED),
                  Number(all, path + "@totalDequeueCount"))
            << p.pool;
        // Five of the six attributes are read above; the count also covers the sixth.
        EXPECT_EQ(6u, CountAt(all, path)) << p.pool;
    }
    for (const char *pool : {"syncProcessThreadPool", "syncFileThreadPool", "asyncCommonThreadPool"})
        EXPECT_EQ(0u, CountAt(all, kPools + "/" + pool)) << pool;
}

// Mode 2 (set before the event context is made): the three fixed pools at their counts.
TEST_F(MetricsTest, ModeTwoPools) {
    xeld_thread_pool_mode = 2;
    // Three different counts, so that a report which mixes up two pools fails.
    xeld_sync_process_tp_cnt = 3;
    xeld_sync_file_tp_cnt = 4;
    xeld_async_common_tp_cnt = 5;
    StartBridge();
    xeld_ctx *ctx = get_xeld_ctx();
    ASSERT_EQ(2, ctx->mode);
    const Attributes all = Report();
    EXPECT_EQ(2, Number(all, kPools + "@mode"));
    const struct {
        const char *pool;
        int count;
        GThreadPool *handle;
    } pools[] = {
        {"syncProcessThreadPool", 3, ctx->sync_process_tp},
        {"syncFileThreadPool", 4, ctx->sync_file_tp},
        {"asyncCommonThreadPool", 5, ctx->async_common_tp},
        {"singleThreadPool", 1, ctx->single_tp},
    };
    for (const auto &p : pools) {
        const std::string path = kPools + "/" + p.pool;
        // A fixed pool has the same minimum and maximum, both the configured count. The single
        // pool has 1 in this mode as well.
        EXPECT_EQ(p.count, Number(all, path + "@minAllowedThreads")) << p.pool;
        EXPECT_EQ(p.count, Number(all, path + "@maxAllowedThreads")) << p.pool;
        EXPECT_EQ(g_thread_pool_get_max_threads(p.handle), Number(all, path + "@currentThreads")) << p.pool;
        EXPECT_EQ(6u, CountAt(all, path)) << p.pool;
    }
    for (const char *pool : {"syncThreadPool", "asyncThreadPool"})
        EXPECT_EQ(0u, CountAt(all, kPools + "/" + pool)) << pool;
}

// The worker's sizes are real, and the two maxima never fall, also with requests at once.
TEST_F(MetricsTest, MemoryMaximaNeverFall) {
    StartBridge();
    const Attributes first = Report();
    const long long virtual_kb = Number(first, kProcess + "@virtualMemSizeInKb");
    const long long physical_kb = Number(first, kProcess + "@physicalMemSizeInKb");
    EXPECT_LT(0, virtual_kb);
    EXPECT_LT(0, physical_kb);
    EXPECT_LE(physical_kb, virtual_kb);
    // Equality holds only for the first report of the process, when no earlier sample can have
    // raised the maximum. Do not send another request 22 before this one.
    EXPECT_EQ(virtual_kb, Number(first, kProcess + "@virtualMemMaxSizeInKb"));
    EXPECT_EQ(physical_kb, Number(first, kProcess + "@physicalMemMaxSizeInKb"));

    // The resident size grows by a touched block and falls once it is returned; the maxima stay.
    const size_t block_size = 64u << 20;
    void *block = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, block);
    // Writing to the pages makes them resident; the mapping alone would raise only the virtual
    // size.
    memset(block, 1, block_size);
    const Attributes grown = Report();
    // Released between the two reports: the second one measures with the block in memory, the last
    // one without it, when a maximum that merely followed the current size would drop.
    munmap(block, block_size);
    const long long grown_max = Number(grown, kProcess + "@physicalMemMaxSizeInKb");
    // The block is 64 MiB, or 65536 KiB, and half of it, 32768 KiB, must show. From a first size
    // of 20000 KiB the maximum must reach at least 52768; the other half leaves room for pages
    // given back in the meantime.
    EXPECT_LE(physical_kb + (long long)(block_size >> 10) / 2, grown_max);
    std::thread others[2];
    // Direct calls the dispatcher on these threads, past the socket, while the report below goes
    // through the server, so up to three requests can update the maxima at the same time.
    for (std::thread &t : others) t = std::thread([] { EXPECT_EQ(0, Direct(22)); });
    const Attributes last = Report();
    // Joined after the report so that the requests can overlap, and before the array goes out of
    // scope, because destroying a joinable std::thread ends the process.
    for (std::thread &t : others) t.join();
    EXPECT_LE(grown_max, Number(last, kProcess + "@physicalMemMaxSizeInKb"));
    // Both figures come from the same report: a request must raise the maximum to its own sample
    // before it writes the two.
    EXPECT_LE(Number(last, kProcess + "@physicalMemSizeInKb"), Number(last, kProcess + "@physicalMemMaxSizeInKb"));
    EXPECT_LE(Number(grown, kProcess + "@virtualMemMaxSizeInKb"), Number(last, kProcess + "@virtualMemMaxSizeInKb"));
}
