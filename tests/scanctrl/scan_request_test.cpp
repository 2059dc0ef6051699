// Scan requests through the loaded module: the answer forms by event id, the dispatch action and
// what reaches the agent bridge's place, the real-time event filter, the size limit with its
// command-line exception, targets that are no regular file, and the requests refused before any scan.
#include "scan_request_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace module_test;

namespace {

TEST_F(ScanRequestTest, DetectionIsAnsweredAndReportedCleanIsNot) {
    Configure();
    const std::string clean = File("clean.txt", "nothing to see");
    Reply r = Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(clean));
    EXPECT_EQ(0, r.status);
    ASSERT_TRUE(r.has_dispatch);
    EXPECT_EQ(1, r.data.engine_scanned);
    EXPECT_NE(2, r.data.scan_status);
    EXPECT_EQ(1, r.action);

    const std::string bad = File("bad.com", Infected());
    r = Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(bad));
    ASSERT_TRUE(r.has_dispatch);
    EXPECT_EQ(2, r.data.scan_status);
    EXPECT_EQ(1, r.data.engine_scanned);
    EXPECT_EQ(0, r.data.cpu_limit);
    const std::vector<Reported> got = WaitReported(1);
    ASSERT_EQ(1u, got.size());  // the clean file went nowhere
    EXPECT_EQ(bad, got[0].path);
    EXPECT_EQ((uint32_t)XELD_MODULE_ID_ODS, got[0].source);
    EXPECT_EQ(XELD_EVENT_FLAG_DROPPABLE | XELD_EVENT_FLAG_SINGLE_THREAD, got[0].flags);
    EXPECT_EQ(2, got[0].status);
    EXPECT_TRUE(Logged(LOG_INFO, "[SCAN/ABC] SKARV Pattern Version: "));
}

// The dispatch action of a detection follows the configured actions and how the first one went.
TEST_F(ScanRequestTest, DetectionDispatchAction) {
    Load();
    ASSERT_EQ(0, SendGlobal(Global()));
    const struct {
        uint8_t first, second;
        int32_t action;
    } rows[] = {
        {0, 25, 3},   // deny access
        {2, 25, 1},   // quarantine fails (no quarantine folder here), the second action passes
        {2, 0, 3},    // quarantine fails, then deny access
        {25, 25, 1},  // pass
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << (int)row.first << "/" << (int)row.second);
        xeld_vm_config *vm = Vm(kVm);
        xeld_am_config *c = vm->am_config[0];
        c->active_action_enable = 0;  // the configured actions, not the pattern's own
        c->action_1st = row.first;
        c->action_2nd = row.second;
        memset(c->first_action_by_type, row.first, sizeof c->first_action_by_type);
        memset(c->second_action_by_type, row.second, sizeof c->second_action_by_type);
        ASSERT_EQ(0, SendVm(vm));
        Reply r = Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(File("bad.com", Infected())));
        EXPECT_EQ(2, r.data.scan_status);
        EXPECT_EQ(row.action, r.action);
    }
    EXPECT_EQ(4u, WaitReported(4).size());
}

// The other answer forms: the result attached to the event, or the status alone.
TEST_F(ScanRequestTest, AnswerForms) {
    Configure();
    Reply r = Scan(XELD_EVENT_COMMON_SCAN_GET_RESULT, Request(File("a.com", Infected())), false);
    EXPECT_TRUE(r.attached);
    EXPECT_EQ(2, r.attached_status);
    EXPECT_EQ(0, r.attached_send);  // this form decides nothing

    r = Scan(XELD_EVENT_SCANENGINE_SCAN_GET_RESULT, Request(File("b.com", Infected())), false);
    EXPECT_TRUE(r.attached);
    EXPECT_EQ(1, r.attached_send);

    r = Scan(XELD_EVENT_COMMON_SCAN_STATUS_ONLY, Request(File("c.com", Infected())), false);
    EXPECT_FALSE(r.attached);

    // A dispatcher request without its dispatch result reports even a clean file.
    const std::string clean = File("clean.txt", "clean");
    Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(clean), false);
    EXPECT_TRUE(Logged(LOG_ERR, "Invalid EventDispatchResult, file=" + clean));
    const std::vector<Reported> got = WaitReported(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(clean, got[0].path);
    Barrier(1);
}

// Requests answered before or instead of a scan; none reaches the bridge.
TEST_F(ScanRequestTest, RefusedAndSkipped) {
    Load();
    EXPECT_EQ(3, Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, Request(File("x.com", Infected()))).status);
    ASSERT_EQ(0, SendGlobal(Global()));
    xeld_vm_config *vm = Vm(kVm);
    vm->am_config[0]->scan_mode = 1;  // real-time opens only
    ASSERT_EQ(0, SendVm(vm));

    EXPECT_EQ(12, Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, nullptr).status);
    EXPECT_TRUE(Logged(LOG_ERR, "[SCAN] Couldn't load scan request."));

    xeld_scan_request *async = Request(File("async.com", Infected()));
    async->option = XELD_SCAN_OPT_ASYNC_FILE_EVENT;
    Reply r = Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, async);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.action);  // untouched

    xeld_scan_request *unknown = Request(File("unknown.com", Infected()));
    memcpy(unknown->uuid, "1111-1111-1111", 15);
    r = Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, unknown);
    EXPECT_EQ(12, r.status);
    EXPECT_EQ(2, r.action);
    EXPECT_EQ(0, r.data.scan_status);

    const struct {
        uint16_t event_type;
        int status;
        int32_t scan_status;
        int32_t action;
    } realtime[] = {
        {2, 0, 14, 2},   // a close, not scanned by this configuration
        {3, 0, 2, 3},    // a dirty open is scanned whatever the mode says
    };
    for (const auto &row : realtime) {
        xeld_scan_request *q = Request(File("rt.com", Infected()), XELD_SCAN_PROFILE_REALTIME);
        q->event_type = row.event_type;
        r = Scan(XELD_EVENT_DISPATCHER_SCAN_FILE, q);
        EXPECT_EQ(row.status, r.status) << row.event_type;
        EXPECT_EQ(row.scan_status, r.data.scan_status) << row.event_type;
        if (row.scan_status != 2) {
            EXPECT_EQ(row.action, r.action) << row.event_type;
        }
    }
    EXPECT_EQ(1u, WaitReported(1).size());  // only the dirty open
    Barrier(1);
}

// The size limit, with the request's size standing for the file's.
TEST_F(ScanRequestTest, SizeLimit) {
    struct Row {
        int32_t max_mb;
        int32_t config_id;
        uint8_t large;
        uint64_t size;
        bool scanned;
    };
    const Row rows[] = {
        {1, 7, 0, 1048576, true},     // exactly the limit
        {1, 7, 0, 1048577, false},    // one byte over
        {1, -2, 1, 1048577, true},    // the command-line tool's large-file scan
        {1, -2, 0, 1048577, false},
        {0, 7, 0, 2147483647, true},  // no limit set: 2 GiB - 1
        {0, 7, 0, 2147483648ull, false},
        {2048, 7, 0, 2147483648ull, false},
    };
    Configure();
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.max_mb << " MiB, config " << row.config_id << ", size " << row.size);
        xeld_global_config *g = Global();
        g->max_file_scan_size_mb = row.max_mb;
        ASSERT_EQ(0, SendGlobal(g));
        ASSERT_EQ(0, SendVm(Vm(kVm, 1, row.config_id)));
        xeld_scan_request *q = Request(File("s.txt", "small"));
        q->size = row.size;
        q->scan_large_file = row.large;
        xeld_scan_result *attached = nullptr;
        xeld_event *e = EventTo(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_COMMON_SCAN_GET_RESULT, q, sizeof *q,
                                XELD_MODULE_ID_RTSCAN);
        e->payload_release = xeld_event_free_scan_request;
        void *out = nullptr;
        uint64_t out_size = 0;
        EXPECT_EQ(0, ModuleMgr::GetInstance()->HandleEvent(e, &out, &out_size));
        attached = static_cast<xeld_scan_result *>(e->result);
        ASSERT_NE(nullptr, attached);
        EXPECT_EQ(row.scanned ? 1 : 0, attached->engine_scanned);
        if (!row.scanned) {
            EXPECT_EQ(8, attached->status);
            EXPECT_EQ(1, attached->error_flag);
            ASSERT_NE(nullptr, attached->error_info_head);
            EXPECT_EQ(-89, attached->error_info_head->error_code);
        }
        xeld_event_release(e);
    }
}

// Targets a sender may name that are no regular file, or a regular file far too large: each is
// answered at once as not scanned, and none blocks the delivering thread (a FIFO nobody writes).
TEST_F(ScanRequestTest, TargetsThatAreNoRegularFileOrTooLargeAreNotScanned) {
    Configure();
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string link = dir_.path() + "/fifo-link";
    ASSERT_EQ(0, symlink(fifo.c_str(), link.c_str()));
    const std::string sparse = File("sparse.com", Infected());
    ASSERT_EQ(0, truncate(sparse.c_str(), 1ll << 40));  // 1 TiB, nearly all holes
    const struct {
        std::string path;
        uint64_t stated_size;  // 0: the sender leaves the size to the scan
        int rc;
        int32_t status;
    } rows[] = {
        {fifo, 0, 0, 8},
        {fifo, 100, 14, 3},  // a size the sender states: the engine fails to open it
        {link, 0, 0, 8},
        {dir_.path(), 0, 0, 8},
        {sparse, 0, 0, 8},
        {sparse, 1ull << 40, 0, 8},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path + ", stated size " + std::to_string(row.stated_size));
        xeld_scan_request *q = Request(row.path);
        q->size = row.stated_size;
        xeld_event *e = EventTo(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_COMMON_SCAN_GET_RESULT, q, sizeof *q,
                                XELD_MODULE_ID_RTSCAN);
        e->payload_release = xeld_event_free_scan_request;
        void *out = nullptr;
        uint64_t out_size = 0;
        EXPECT_EQ(row.rc, ModuleMgr::GetInstance()->HandleEvent(e, &out, &out_size));
        free(out);
        const xeld_scan_result *r = static_cast<const xeld_scan_result *>(e->result);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(row.status, r->status);
        if (row.status == 8) {
            EXPECT_EQ(0, r->engine_scanned);
            ASSERT_NE(nullptr, r->error_info_head);
            EXPECT_EQ(-89, r->error_info_head->error_code);
        }
        xeld_event_release(e);
    }
}

}  // namespace
