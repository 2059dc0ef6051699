// The scan control module's queries through the loaded module: configuration id and copy, scan
// filter, clone into the sender's slot, versions, the scanned-files statistics file and metrics.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "module_fixture.h"
#include "sk_file_plugin.h"
#include "xeld_dispatch.h"
#include "xeld_dispatch_metrics.h"
#include "xeld_scan.h"

using namespace module_test;

namespace {

// What one delivery left: receive_event's status, its reply block and the event's result.
struct Answer {
    // Call always overwrites this. The -1 is also a status the module can give, as the suspicious
    // event at the end of ConfigurationQueries shows.
    int status = -1;
    std::string reply;  // bytes of the receive_event reply block
    // Set only when the handler put a new object on the event. It stays null when the preset was
    // left in place, even if its contents were filled in.
    void *result = nullptr;
    // Null means the result is plain heap memory, which Free then passes to free().
    xeld_release_func release = nullptr;
};

// Fixture for queries against a configured module. A test calls Configure first, then Call for
// each query, and hands any Answer with a result to Free. A filled-in preset stays with the test
// and never goes through Free.
class QueriesTest : public ModuleTest {
protected:
    // Fixes the values the tests look for later: 321 is the pattern version expected by Versions,
    // and 7 is the configuration id expected by ConfigurationQueries.
    void Configure() {
        xeld_test::WritePatternFile(".", "rabq.", 321, "");
        Load();
        ASSERT_EQ(0, SendGlobal(Global()));
        ASSERT_EQ(0, SendVm(Vm(kVm, 1, 7)));
    }

    // Delivers an event whose payload stays the test's; the event's result is handed back with its
    // release, for the caller to read and free.
    static Answer Call(uint32_t id, const void *payload, uint64_t size, void *preset = nullptr, uint64_t preset_size = 0) {
        xeld_event *e = EventTo(XELD_MODULE_ID_SCANCTRL, id, const_cast<void *>(payload), size, XELD_MODULE_ID_CMD_HANDLER);
        e->result = preset;
        e->result_size = preset_size;
        void *out = nullptr;
        uint64_t out_size = 0;
        Answer a;
        a.status = ModuleMgr::GetInstance()->HandleEvent(e, &out, &out_size);
        // The reply is copied out before the block is freed. With no block the string stays empty,
        // which Int reports as a wrong size.
        if (out) a.reply.assign(static_cast<const char *>(out), out_size);
        free(out);
        // A handler can answer in two ways: fill the caller's preset in place, or replace the
        // pointer with an object of its own. Only the second passes ownership to the Answer.
        if (e->result != preset) {
            a.result = e->result;
            a.release = e->result_release;
        }
        // Both pointers are cleared before the release, so that the event cannot free a payload
        // the test owns or a result the Answer has just taken over.
        e->payload = nullptr;
        e->result = nullptr;
        xeld_event_release(e);
        return a;
    }
    static void Free(Answer &a) {
        // The event's own release goes first because a result may hold nested memory. Clearing the
        // pointer afterwards makes a second Free harmless.
        if (a.result) (a.release ? a.release : free)(a.result);
        a.result = nullptr;
    }
    static xeld_scan_query Query(const char *vm, int32_t profile) {
        xeld_scan_query q = {};
        snprintf(q.vm_id, sizeof q.vm_id, "%s", vm);
        q.profile = profile;
        return q;
    }
    // Reads the reply as one 32-bit number. A reply of another size fails the test and yields 0,
    // which is neither of the values 7 and -2 that the callers compare with.
    static int32_t Int(const Answer &a) {
        int32_t v = 0;
        EXPECT_EQ(sizeof v, a.reply.size());
        if (a.reply.size() == sizeof v) memcpy(&v, a.reply.data(), sizeof v);
        return v;
    }

    // A real-time scan of path that the statistics count (event 1 an open, 2 a close).
    void RealtimeScan(const std::string &path, uint16_t event_type) {
        xeld_scan_request *q = xeld_event_new_scan_request();
        memcpy(q->uuid, kVm, sizeof kVm);
        q->profile = XELD_SCAN_PROFILE_REALTIME;
        q->event_type = event_type;
        q->path = strdup(path.c_str());
        // Agrees with the four bytes that StatisticsFileAndMetrics writes to each file and with
        // the Size = 4 lines it expects.
        q->size = 4;
        q->ioplugin = sk_file_plugin_open(path.c_str(), nullptr);
        xeld_event *e = EventTo(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_COMMON_SCAN_STATUS_ONLY, q, sizeof *q,
                                XELD_MODULE_ID_RTSCAN);
        // Unlike in Call, the event owns this payload: releasing the event also frees the request,
        // so q must not be used after that.
        e->payload_release = xeld_event_free_scan_request;
        void *out = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(0, ModuleMgr::GetInstance()->HandleEvent(e, &out, &n));
        xeld_event_release(e);
    }
};

TEST_F(QueriesTest, ConfigurationQueries) {
    Configure();
    const struct {
        const char *vm;
        int32_t profile;
        bool found;
    } rows[] = {{kVm, XELD_SCAN_PROFILE_MANUAL, true}, {kVm, XELD_SCAN_PROFILE_REALTIME, true},
                {"1111-1111-1111", XELD_SCAN_PROFILE_MANUAL, false}, {kVm, 9, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.vm << "/" << row.profile);
        const xeld_scan_query q = Query(row.vm, row.profile);
        Answer id = Call(XELD_EVENT_SCANENGINE_QUERY_VM_CONFIG, &q, sizeof q);
        EXPECT_EQ(0, id.status);
        // The status is 0 whether or not a configuration exists. The answer is in the reply: the
        // id 7, or -2 when the VM or the profile is unknown.
        EXPECT_EQ(row.found ? 7 : -2, Int(id));

        Answer dup = Call(XELD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, &q, sizeof q);
        // Here the status itself tells a miss: 254, with no result object.
        EXPECT_EQ(row.found ? 0 : 254, dup.status);
        ASSERT_EQ(row.found, dup.result != nullptr);
        if (row.found) {
            // The copy must come with the release made for its type, since Free relies on it.
            EXPECT_EQ((void *)xeld_event_free_am_config, (void *)dup.release);
            EXPECT_EQ(7, static_cast<xeld_am_config *>(dup.result)->config_id);
        }
        Free(dup);

        Answer filter = Call(XELD_EVENT_COMMON_START_ODS, &q, sizeof q);
        // The filter query succeeds even when nothing matches, so only the presence of a result
        // separates the rows.
        EXPECT_EQ(0, filter.status);
        EXPECT_EQ(row.found, filter.result != nullptr);
        Free(filter);
    }
    // A payload shorter than the query record finds nothing.
    const xeld_scan_query q = Query(kVm, XELD_SCAN_PROFILE_MANUAL);
    // The record itself is complete and names a known VM. Only the stated size of 20 is too short,
    // so the miss comes from the size check and not from the contents.
    EXPECT_EQ(-2, Int(Call(XELD_EVENT_SCANENGINE_QUERY_VM_CONFIG, &q, 20)));
    EXPECT_EQ(254, Call(XELD_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, nullptr, 0).status);
    EXPECT_EQ(0, Call(XELD_EVENT_COMMON_STOP_ODS, nullptr, 0).status);
    EXPECT_EQ(0, Call(XELD_EVENT_SCANENGINE_QUERY_VM, nullptr, 0).status);
    EXPECT_EQ(0, Call(XELD_EVENT_DISPATCHER_QUERY_VM, nullptr, 0).status);
    EXPECT_EQ(-1, Call(XELD_EVENT_SCANENGINE_SUSPICIOUS_EVENT, nullptr, 0).status);
}

// The clone writes the handle into the sender's slot and nowhere else; the id may be a short text.
TEST_F(QueriesTest, CloneIntoTheSendersSlot) {
    Configure();
    const struct {
        const char *vm;
        int status;
    } rows[] = {{kVm, 0}, {"1111-1111-1111", 14}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.vm);
        char *text = strdup(row.vm);  // exactly its length, as the metadata inventory sends it
        // Starts at zero so that any other value afterwards must be a handle written by the
        // module.
        int64_t slot = 0;
        // The size counts the terminator: "1111-1111-1111" is sent as 15 bytes, less than a query
        // record, so this event must accept a bare id.
        Answer a = Call(XELD_EVENT_SCANENGINE_CLONE_SKC, text, strlen(text) + 1, &slot, sizeof slot);
        EXPECT_EQ(row.status, a.status);
        EXPECT_EQ(nullptr, a.result);  // the slot stays the event's result
        EXPECT_EQ(row.status == 0, slot != 0);
        if (slot != 0) Function<int (*)(int64_t)>("SKQuit")(slot);  // the engine the module links
        free(text);
    }
}

TEST_F(QueriesTest, Versions) {
    Configure();
    Answer engine = Call(XELD_EVENT_SCANENGINE_GET_ENGINE_VER, nullptr, 0);
    EXPECT_EQ(0, engine.status);
    ASSERT_NE(nullptr, engine.result);
    EXPECT_STREQ("SKARV", static_cast<xeld_engine_version *>(engine.result)->name);
    Free(engine);

    Answer patterns = Call(XELD_EVENT_SCANENGINE_GET_PATTERNS_VER, nullptr, 0);
    ASSERT_NE(nullptr, patterns.result);
    bool rabq = false;
    // Walks the whole list, so the position of the Rabq entry does not matter.
    for (auto *v = static_cast<xeld_patterns_version *>(patterns.result); v; v = v->next)
        rabq |= strcmp(v->name, "SKARV Rabq Pattern") == 0 && v->minor == 321;
    EXPECT_TRUE(rabq);
    Free(patterns);
}

TEST_F(QueriesTest, StatisticsFileAndMetrics) {
    Configure();
    const std::string a = dir_.path() + "/a.txt", b = dir_.path() + "/b.txt";
    xeld_test::WriteFile(a, "aaaa");
    xeld_test::WriteFile(b, "bbbb");
    // Two scans of a and one of b give the files different counts, which makes their order in the
    // report certain.
    RealtimeScan(a, 1);
    RealtimeScan(a, 2);
    RealtimeScan(b, 1);

    const std::string out = dir_.path() + "/topn.txt";
    // The payload is the path of the file the module is to write, terminator included.
    EXPECT_EQ(0, Call(XELD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, out.c_str(), out.size() + 1).status);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // Durations differ run to run: compare every line but those.
    std::string masked;
    std::istringstream lines(text.str());
    // A line such as " LastScanDuration(us) = 153" becomes " LastScanDuration(us) = *". getline
    // drops the line break, so it is added again to keep the layout comparable.
    for (std::string line; std::getline(lines, line);)
        masked += (line.rfind(" LastScanDuration(us) = ", 0) == 0 ? std::string(" LastScanDuration(us) = *") : line) + "\n";
    // File a comes first with Count 2, the sum of one open and one close. File b has a single open
    // and no close.
    EXPECT_EQ("Top 10 Scanned File [1]:\n Name                 = " + a +
                  "\n Count                = 2\n LastScanDuration(us) = *\n Size                 = 4\n"
                  " OpenCount            = 1\n CloseCount           = 1\n"
                  "Top 10 Scanned File [2]:\n Name                 = " + b +
                  "\n Count                = 1\n LastScanDuration(us) = *\n Size                 = 4\n"
                  " OpenCount            = 1\n CloseCount           = 0\n",
              masked);

    // Metrics need a dispatch record supplied by the caller. Without one the query answers 15 and
    // logs the error checked next.
    EXPECT_EQ(15, Call(XELD_EVENT_DISPATCHER_GET_METRICS, nullptr, 0).status);
    EXPECT_TRUE(Logged(LOG_ERR, "Invalide dispatch result pointer"));
    EventDispatchResult *dispatch = EventDispatchResultCreate(XELD_DISPATCH_RESULT_TYPE_METRICS);
    // The record is the preset and is filled in place, so it remains the test's to free.
    EXPECT_EQ(0, Call(XELD_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, dispatch, sizeof *dispatch).status);
    const xeld_metrics_collection *m = static_cast<const xeld_metrics_collection *>(dispatch->data);
    EXPECT_STREQ("132101", m->rabqVer);
    ASSERT_NE(nullptr, m->telemetry.topNScannedFiles);
    EXPECT_NE(nullptr, strstr(m->telemetry.topNScannedFiles, a.c_str()));
    // Must come last: m and the text it points to are reached through the record.
    EventDispatchResultFree(dispatch);
}

}  // namespace
