// VM scan status events and the quarantine, health-check and server notices sent to the loaded
// bridge, the agent texts the stand-in receives for them, and the status of application-control and integrity-monitoring scans forwarded to the
// recorders at those modules' ids.
#include <atomic>

#include "event_channel_fixture.h"
#include "recorder.h"
#include "xeld_feedback.h"

namespace {

// Counts the runs of ReleaseStatus. The tests set it to 0 before a send and expect 1 after it, so
// a leaked record and one released twice both show.
std::atomic<int> released{0};

// Frees the path copy before the record that holds its pointer. A record without a path has NULL
// there, which free accepts.
void ReleaseStatus(void *data) {
    xeld_scan_vm_status *s = (xeld_scan_vm_status *)data;
    free(s->dir_path);
    free(s);
    released++;
}

// The part of a status record that the cases vary, in an order that fits a one-line initialiser.
// c[0] to c[4] become the record's c1 to c5.
struct Status {
    uint32_t event_id;
    int32_t profile, kind, reason, rc, alive;
    uint32_t c[5];
    const char *dir_path;
};

// Builds the record on the heap because it is given away with the send: the receiver ends its life
// through ReleaseStatus. calloc leaves the fields not set here at zero, and the path is duplicated
// so that ReleaseStatus can free it even though the cases use literals.
xeld_scan_vm_status *NewStatus(const Status &from) {
    auto *s = (xeld_scan_vm_status *)calloc(1, sizeof(xeld_scan_vm_status));
    strcpy(s->vm_id, "vm-scan");
    s->profile = from.profile;
    s->request_kind = from.kind;
    s->reason = from.reason;
    s->rc = from.rc;
    s->task_alive = from.alive;
    s->c1 = from.c[0];
    s->c2 = from.c[1];
    s->c3 = from.c[2];
    s->c4 = from.c[3];
    s->c5 = from.c[4];
    s->dir_path = from.dir_path ? strdup(from.dir_path) : nullptr;
    return s;
}

const uint32_t kStarted = XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED;
const uint32_t kStopped = XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED;

}  // namespace

class AgentEventTest : public EventChannelTest {
protected:
    // As the on-demand scan side would, synchronously: the bridge is done with it on return.
    static void SendStatus(uint32_t event_id, void *payload, uint64_t size, xeld_release_func release) {
        // The source is the on-demand scan module for the notices and reports of the later tests
        // too, not just for scan status.
        SendToBridge(event_id, payload, size, release, XELD_MODULE_ID_ODS);
    }

    // Sends a marker: when it is the first event the agent receives, nothing sent before it did.
    void ExpectOnlyAMarker() {
        auto agentSysEvent = BRIDGE_SENDER(kvam_agentSysEvent);
        // The marker goes through the bridge's own function, and a result above 0 is required
        // before waiting for it; otherwise a marker that was never sent would look like a slow
        // agent.
        ASSERT_GT(agentSysEvent("marker"), 0);
        const std::vector<xeld_agent::Event> events = WaitEvents(1);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ("marker", events[0].body);
    }

    // Puts recorders at the two ids to which scans of profile 6 and 7 are forwarded, so that those
    // records have a receiver whose view the test can check.
    void AddModules() override {
        AddRecorderAt(XELD_MODULE_ID_AC);
        AddRecorderAt(XELD_MODULE_ID_IM);
    }
};

// Sends the cases one after another over the same connection and finds each result by its position
// in the growing event list. Every case is followed by a marker, so a case that should send
// nothing is proved by the marker's arrival and not by waiting for a time-out.
TEST_F(AgentEventTest, StatusEventsBecomeAgentTexts) {
    Listen();
    struct Case {
        Status status;
        int32_t code;       // 0: nothing reaches the agent
        const char *text;   // body of a code-1 event
    };
    // The first text field is the event number: a stop gives 9002 for reason 0, 9006 for reason 1
    // with rc 0, 9007 for reason 1 with another rc, 9008 for reason 2 and 9003 for reason 9. Kind
    // 3 adds 200, as in 9001 and 9201. The counters are not in field order: 10, 20, 30, 40, 50
    // come out as 10|30|20|40|50, so c3 stands before c2. The second field follows the profile:
    // with kind 1, profile 2 gives 1, profile 3 gives 2 and profile 4 gives 0.
    const Case cases[] = {
        {{kStopped, 2, 1, 0, 0, 0, {10, 20, 30, 40, 50}, nullptr}, 1, "9002|1|10|30|20|40|50"},
        {{kStopped, 2, 1, 1, 0, 0, {10, 20, 30, 40, 50}, nullptr}, 1, "9006|1|10|30|20|40"},
        {{kStopped, 2, 1, 1, 5, 1, {10, 20, 30, 40, 50}, nullptr}, 1, "9007|1|cancelling vm scan failed(rc=5,task_alive=1)"},
        {{kStopped, 3, 1, 2, -3, 0, {7, 0, 0, 0, 0}, nullptr}, 1, "9008|2|7|starting vm scan failed(rc=-3,task_alive=0)"},
        {{kStopped, 2, 1, 9, 4, 1, {1, 2, 3, 4, 5}, nullptr}, 1,
         "9003|1|1|3|2|4|vm scan terminated(reason=9,rc=4,task_alive=1)"},
        {{kStarted, 5, 3, 0, 0, 0, {}, nullptr}, 1, "9201|1|0"},
        {{kStarted, 4, 1, 0, 0, 0, {}, nullptr}, 1, "9001|0|0"},
        {{XELD_EVENT_CMD_HANDLER_SCAN_VM_PAUSED, 3, 1, 0, 0, 0, {}, nullptr}, 1, "9004|2|vm scan paused"},
        {{XELD_EVENT_CMD_HANDLER_SCAN_VM_RESUMED, 2, 3, 0, 0, 0, {}, nullptr}, 1, "9205|0|vm scan resumed"},
        {{XELD_EVENT_CMD_HANDLER_SCAN_VM_STALLED, 2, 1, 0, 0, 0, {}, nullptr}, 1, "9009|1|vm scan stalled"},
        {{XELD_EVENT_CMD_HANDLER_SCAN_DIR_DEPTH_EXCEEDED, 2, 1, 0, 0, 0, {}, "/deep/dir"}, 1,
         "9019|1|/deep/dir|A directory was not scanned because the directory depth exceeded the maximum directory "
         "depth limit."},
        {{XELD_EVENT_CMD_HANDLER_SCAN_DIR_DEPTH_EXCEEDED, 2, 1, 0, 0, 0, {}, nullptr}, 1,
         "9019|1||A directory was not scanned because the directory depth exceeded the maximum directory depth "
         "limit."},
        // The integrity completion: code 4 without body, before the profile test.
        {{kStopped, 5, 3, 0, 0, 0, {1, 2, 3, 4, 5}, nullptr}, 4, ""},
        {{kStopped, 6, 3, 0, 0, 0, {1, 2, 3, 4, 5}, nullptr}, 4, ""},
        {{kStopped, 2, 4, 0, 0, 0, {1, 2, 3, 4, 5}, nullptr}, 0, nullptr},   // kind 4: ignored
    };
    for (const Case &c : cases) {
        // The list keeps the events of earlier cases, so its present length is the index at which
        // this case's event must appear.
        const size_t before = WaitEvents(0).size();
        released = 0;
        SendStatus(c.status.event_id, NewStatus(c.status), sizeof(xeld_scan_vm_status), ReleaseStatus);
        // The record must be released exactly once by the time the send returns, also for the
        // ignored kind, which produces no event at all.
        EXPECT_EQ(1, released.load()) << std::hex << c.status.event_id;
        // A marker after each case: what the case sent arrives before it.
        auto agentSysEvent = BRIDGE_SENDER(kvam_agentSysEvent);
        ASSERT_TRUE(agentSysEvent);
        ASSERT_GT(agentSysEvent("marker"), 0);
        // Two new events for a case with a text or code of its own, one for an ignored case. With
        // 4 events before and code 1 the list must reach 6: index 4 is the case's event and index
        // 5 the marker.
        const size_t expected = before + (c.code ? 2 : 1);
        std::vector<xeld_agent::Event> events = WaitEvents(expected);
        ASSERT_EQ(expected, events.size()) << (c.text ? c.text : "none");
        // For an ignored case the count has already shown that just the marker came, and there is
        // no event of its own to compare.
        if (!c.code) continue;
        const xeld_agent::Event &e = events[before];
        EXPECT_EQ(c.code, e.hdr.code) << c.text;
        EXPECT_EQ(c.text, e.body);
        EXPECT_EQ("vm-scan", VmIdOf(e.hdr)) << c.text;
        EXPECT_EQ("am", e.channel);
    }
    // Both log lines belong to a single case of the table, the first and the sixth, so a count of
    // 1 also shows that the line is not written twice.
    EXPECT_EQ(1u, LogCount(LOG_INFO, "convert_agent_event = '9002|1|10|30|20|40|50'"));
    EXPECT_EQ(1u, LogCount(LOG_CRIT, "kvam_agentEvent (vm-scan, 9201|1|0), profile_type:5, scan_type:3, reason:0 "
                                     "type:0x132001"));
}

// Profiles 6 and 7 take the other way through the bridge: the record is passed on to a module and
// no text is made for the agent. The hook notes who received it, and the marker at the end shows
// that the agent got nothing.
TEST_F(AgentEventTest, ApplicationControlAndIntegrityScansGoToTheirModules) {
    Listen();
    std::mutex lock;
    std::vector<std::pair<uint32_t, int32_t>> seen;   // module, profile of the record it received
    // The payload is read inside the delivery because the record has been released when the send
    // returns. The hook holds references to this test's locals, so it has to be removed before
    // they go out of scope.
    recorder_set_hook([&](uint32_t module, xeld_event *e, void **, uint64_t *) {
        std::lock_guard<std::mutex> hold(lock);
        // The forwarded event carries the bridge as its source, not the scan module that sent the
        // original.
        EXPECT_EQ(XELD_MODULE_ID_CMD_HANDLER, e->src);
        EXPECT_EQ(sizeof(xeld_scan_vm_status), e->payload_size);
        seen.emplace_back(module, ((const xeld_scan_vm_status *)e->payload)->profile);
        return 0;
    });
    // One record per profile, sent in the order that the expected list uses: 6 must reach the
    // application-control id and 7 the integrity id.
    for (int32_t profile : {6, 7}) {
        released = 0;
        SendStatus(kStarted, NewStatus({kStarted, profile, 1, 0, 0, 0, {}, nullptr}), sizeof(xeld_scan_vm_status),
                   ReleaseStatus);
        EXPECT_EQ(1, released.load()) << profile;
    }
    // Taken out before the list is read, so that no later event adds to it.
    recorder_set_hook(nullptr);
    const std::vector<std::pair<uint32_t, int32_t>> expected = {{XELD_MODULE_ID_AC, 6}, {XELD_MODULE_ID_IM, 7}};
    EXPECT_EQ(expected, seen);
    ExpectOnlyAMarker();
}

TEST_F(AgentEventTest, QuarantineHealthAndServerNoticesBecomeAgentTexts) {
    Listen();
    struct Case {
        uint32_t event_id;
        void *record;
        uint64_t size;
        const char *vm;   // NULL: a global event
        const char *text;
    };
    // The text shows the used space in whole mebibytes, rounded down: 3072 KiB gives 3, 1023 gives
    // 0, and 5 << 40 gives 5368709120, which needs more than 32 bits. Scope 0 selects 9011 with
    // the appliance wording, scope 1 selects 9010 with the VM wording.
    auto quarantine = [](int32_t scope, uint64_t used_kb) {
        auto *r = (xeld_qtn_full_t *)calloc(1, sizeof(xeld_qtn_full_t));
        strcpy(r->uuid, "vm-q");
        r->scope = scope;
        r->used_kb = used_kb;
        r->max_space_mb = 100;
        r->file_size = 5000;
        return r;
    };
    // State 1 becomes 9303 and state 0 becomes 9302. A NULL message leaves the part after the bar
    // empty.
    auto health = [](int32_t state, const char *message) {
        auto *r = (xeld_hc_cat_common *)calloc(1, sizeof(xeld_hc_cat_common));
        r->state = state;
        r->message = (char *)message;   // static: released with the record alone
        return r;
    };
    // State 1 becomes 9013 with a fixed text, while 0 and also 2 become 9012 with the reason. NULL
    // strings count as empty, which is why the last case expects two blanks before the full stop.
    auto pelk = [](int32_t state, const char *server, const char *reason) {
        auto *r = (xeld_pelk_connection *)calloc(1, sizeof(xeld_pelk_connection));
        r->state = state;
        r->server = (char *)server;
        r->reason = (char *)reason;
        return r;
    };
    // Some sizes are 0 although a record is present: such a record is still accepted. A size that
    // is given but too small is refused, as the next test shows. The records are built with the
    // table and given away one by one in the loop.
    const Case cases[] = {
        {XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, quarantine(0, 3072), 0, "vm-q",
         "9011|3|100|5000|appliance quarantine limit"},
        {XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, quarantine(0, 1023), sizeof(xeld_qtn_full_t), "vm-q",
         "9011|0|100|5000|appliance quarantine limit"},
        {XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, quarantine(1, 5ull << 40), 0, "vm-q",
         "9010|5368709120|100|5000|vm quarantine limit"},
        {XELD_EVENT_CMD_HANDLER_HC_CAT_COMMON, health(1, "all good"), 16, nullptr, "9303|all good"},
        {XELD_EVENT_CMD_HANDLER_HC_CAT_COMMON, health(0, nullptr), 16, nullptr, "9302|"},
        {XELD_EVENT_CMD_HANDLER_PELK_CONNECTION, pelk(1, "srv:443", nullptr), 24, nullptr,
         "9013|srv:443|Velt Server Connected"},
        {XELD_EVENT_CMD_HANDLER_PELK_CONNECTION, pelk(0, "srv:443", "timed out"), 24, nullptr,
         "9012|srv:443|Error message is timed out ."},
        {XELD_EVENT_CMD_HANDLER_PELK_CONNECTION, pelk(2, nullptr, nullptr), 0, nullptr, "9012||Error message is  ."},
    };
    for (const Case &c : cases) {
        const size_t before = WaitEvents(0).size();
        // No release function is passed: each record is a single heap block, and the strings it
        // points to are literals that must not be freed.
        SendStatus(c.event_id, c.record, c.size, nullptr);
        const std::vector<xeld_agent::Event> events = WaitEvents(before + 1);
        ASSERT_EQ(before + 1, events.size()) << c.text;
        const xeld_agent::Event &e = events[before];
        EXPECT_EQ(1, e.hdr.code) << c.text;
        EXPECT_EQ(c.text, e.body);
        // A notice about one VM carries that VM's id with the global flag clear. Health and server
        // notices have an all-zero id with the flag set, so the agent can tell the two apart by
        // the header alone.
        if (c.vm) {
            EXPECT_EQ(c.vm, VmIdOf(e.hdr));
            EXPECT_EQ(0u, e.hdr.flags & KVAM_RQ_FLAG_IS_GLOBAL) << c.text;
        } else {
            EXPECT_TRUE(VmIdIsZero(e.hdr)) << c.text;
            EXPECT_NE(0u, e.hdr.flags & KVAM_RQ_FLAG_IS_GLOBAL) << c.text;
        }
    }
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "kvam_agentSysEvent(9303|all good)"));
}

// Each size is below the size the log line names, such as 79 for an 80-byte record, so a handler
// that reads the record before testing the size would run past the block.
TEST_F(AgentEventTest, NoticesWithShortRecordsAreRefused) {
    Listen();
    const struct {
        uint32_t event_id;
        uint64_t size;
        const char *line;
    } cases[] = {
        {XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, 79, "handle_qtn_full_event: event 0x13200A without its 80-byte record"},
        {XELD_EVENT_CMD_HANDLER_HC_CAT_COMMON, 8,
         "handle_hc_cat_common_event: event 0x13200B without its 16-byte record"},
        {XELD_EVENT_CMD_HANDLER_PELK_CONNECTION, 16,
         "handle_pelk_connection_event: event 0x13200C without its 24-byte record"},
        {XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED, 96, "handle_agent_event: event 0x132004 without its 104-byte record"},
    };
    for (const auto &c : cases) {
        // The block is exactly as large as the size announced. The second send has neither record
        // nor size, and both must end in the same log line, hence the count of 2.
        SendStatus(c.event_id, calloc(1, c.size), c.size, nullptr);
        SendStatus(c.event_id, nullptr, 0, nullptr);
        EXPECT_EQ(2u, LogCount(LOG_ERR, c.line));
    }
    // The refused notices must not leave even an empty event behind for the agent.
    ExpectOnlyAMarker();
}

// Reports whose payload is passed on byte for byte differ in channel and code alone. The inventory
// report is the exception: it is turned into a text, or into an empty body, under the code that
// the record itself carries.
TEST_F(AgentEventTest, PassThroughReportsKeepTheirBytesUnderTheirOwnCodes) {
    Listen();
    // Distinct values in the three fields expose their order in the text: 1, 2, 3 come out as
    // 2|1|3. With code 11 the same values give an empty body.
    auto inventory = [](uint32_t code) {
        auto *r = (xeld_ac_inv_report_t *)calloc(1, sizeof(xeld_ac_inv_report_t));
        r->code = code;
        r->first = 1;
        r->second = 2;
        r->third = 3;
        return r;
    };
    // The NUL in the middle shows that the size counts: handling the payload as text would shorten
    // it to "raw".
    const std::string bytes("raw\0bytes", 9);
    const struct {
        uint32_t event_id;
        void *payload;
        uint64_t size;
        const char *channel;
        int32_t code;
        bool global;
        std::string body;
    } cases[] = {
        {XELD_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, nullptr, 0, "ac", 7, false, bytes},
        {XELD_EVENT_CMD_HANDLER_RTIM_REPORT, nullptr, 0, "am", 15, false, bytes},
        {XELD_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, nullptr, 0, "am", 18, false, bytes},
        {XELD_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, nullptr, 0, "am", 19, false, bytes},
        {XELD_EVENT_CMD_HANDLER_IM_EVENT_FQ, nullptr, 0, "am", 20, false, bytes},
        {XELD_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, nullptr, 0, "am", 21, false, bytes},
        {XELD_EVENT_CMD_HANDLER_AC_INV_REPORT, inventory(12), 32, "am", 12, true, "2|1|3"},
        {XELD_EVENT_CMD_HANDLER_AC_INV_REPORT, inventory(11), 0, "am", 11, true, ""},
    };
    for (const auto &c : cases) {
        void *payload = c.payload;
        uint64_t size = c.size;
        // A row without a payload gets a fresh heap copy of the common bytes, since every payload
        // is given away with its send and cannot be shared between rows.
        if (!payload) {
            payload = malloc(bytes.size());
            memcpy(payload, bytes.data(), bytes.size());
            size = bytes.size();
        }
        const size_t before = WaitEvents(0).size();
        SendStatus(c.event_id, payload, size, nullptr);
        const std::vector<xeld_agent::Event> events = WaitEvents(before + 1);
        ASSERT_EQ(before + 1, events.size()) << c.code;
        const xeld_agent::Event &e = events[before];
        EXPECT_EQ(c.channel, e.channel) << c.code;
        EXPECT_EQ(c.code, e.hdr.code);
        EXPECT_EQ(c.body, e.body) << c.code;
        if (c.global) {
            EXPECT_TRUE(VmIdIsZero(e.hdr)) << c.code;
            EXPECT_NE(0u, e.hdr.flags & KVAM_RQ_FLAG_IS_GLOBAL) << c.code;
        } else {
            // "0" and zero bytes after it.
            EXPECT_EQ('0', e.hdr.vm_id[0]) << c.code;
            for (size_t i = 1; i < sizeof e.hdr.vm_id; i++) EXPECT_EQ(0, e.hdr.vm_id[i]) << c.code << " " << i;
            EXPECT_EQ(0u, e.hdr.flags & KVAM_RQ_FLAG_IS_GLOBAL) << c.code;
        }
    }
    // The 5 in brackets is the length of the text after it, 2|1|3.
    EXPECT_EQ(1u, WxLines("calling kvam_ac_inv_report with code(12) and (5)2|1|3"));
}

// The feedback record is turned into JSON and arrives under code 22 with a fixed id in place of a
// VM's name.
TEST_F(AgentEventTest, SuspiciousFeedbackGoesAsItsJson) {
    Listen();
    auto *record = (xeld_feedback_metadata *)calloc(1, sizeof(xeld_feedback_metadata));
    // The strings are duplicated because the release function passed below frees the record's
    // members as well as the record.
    record->event_guid = strdup("guid-1");
    record->target = strdup("/bin/x");
    SendStatus(XELD_EVENT_CMD_HANDLER_SUSPICIOUS, record, sizeof *record, xeld_event_free_feedback_metadata);
    const std::vector<xeld_agent::Event> events = WaitEvents(1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(22, events[0].hdr.code);
    EXPECT_EQ("0000-0000-0000", VmIdOf(events[0].hdr));
    // Each conversion draws its own log GUID: the record's own members are compared.
    for (const char *member : {"\"eventType\":\"SuspiciousLogEvent\"", "\"eventGUID\":\"guid-1\"",
                               "\"target\":\"/bin/x\""})
        EXPECT_NE(std::string::npos, events[0].body.find(member)) << member;
    EXPECT_EQ('{', events[0].body.front());
}
