// Request code 5 on the real command socket: the agent's JSON becomes the synchronous scan
// module's request record (a recorder in its place answers scripted replies as a receiver does)
// and every outcome comes back as the JSON report. The request record is freed exactly once on
// every path, which AddressSanitizer checks.
#include <functional>
#include <mutex>
#include <vector>

#include "bridge_fixture.h"
#include "xeld_event_ids.h"
#include "xeld_log_internal.h"   // xeld_log_get_uuid: the sender thread's log uuid
#include "xeld_scan.h"

namespace {

// The id sent with the request, which the bridge's log lines quote. The log uuid the module sees
// in its delivery is XELD_LOCAL_VM_ID, so the two are checked apart.
const char kVm[] = "vm-1";
// The tail of a report without results. It closes the outer object, so what stands before it must
// open the object and end in a comma, as in {"errorCode":255, followed by this text.
const char kNoReport[] = "\"numOfFileScanned\":0,\"numOfFileInfected\":0,\"infectedFiles\":[]}";

// What the module saw of the request record, read inside its delivery.
struct SeenRequest {
    // These are copies, because the record they come from is freed once the request is over, while
    // the test compares them after the report has arrived.
    std::string batch;   // "(null)" when not set
    std::string trace;
    int action;
    int scan_large_file;
    std::vector<std::string> files;
    std::string uuid;
};

// One infected file of a scripted reply. The rows fill it by position: {"/a", "V1", 3, 25, "q1",
// 2} is path, virus, major type 3, action 25, quarantine id, error 2. A null text stays null in
// the record, which is how the tests reach the bridge's handling of unset fields.
struct Node {
    const char *path, *virus;
    int32_t major, action;
    const char *quarantine;
    int32_t error;
};

// How the module answers: not at all, or a reply record (its size as given) naming the request
// it was sent, handed back on the event with its own release or through the out-parameters.
struct ScanReply {
    // When false, the request is still noted as seen but no result is set, so the report says 255.
    bool answer = true;
    int32_t status = 0;
    bool with_response = true;
    uint32_t scanned = 0, infected = 0;
    std::vector<Node> nodes;
    // The size announced for the reply, not the size allocated: the record itself is built whole
    // whatever stands here.
    uint64_t size = sizeof(xeld_convert_ods_sync_result);
    bool on_event = true;
};

// Gives the record heap copies of its own, since its release frees them and the rows hold string
// literals. The null check is needed because strdup must not be given null.
char *Dup(const char *text) { return text ? strdup(text) : nullptr; }

// Builds the reply on the heap and hands it to the caller. Ownership then passes to the bridge
// along with the event or the out-parameters, so nothing here or in Receive frees it.
xeld_convert_ods_sync_result *MakeResult(const ScanReply &reply, xeld_ods_sync_request *request) {
    xeld_convert_ods_sync_result *result = xeld_event_new_convert_ods_sync_result();
    result->status = reply.status;
    // The reply points at the very record that was delivered, not at a copy. The bridge must
    // therefore not free that record a second time through the event.
    result->request = request;
    if (!reply.with_response) return result;
    result->response = xeld_event_new_ods_sync_response();
    result->response->num_scanned = reply.scanned;
    result->response->num_infected = reply.infected;
    // Points at the link to fill next, which keeps the nodes in list order without a special case
    // for the first. With two nodes, the first goes into infected_files, tail moves to its next,
    // and the second goes there.
    xeld_ods_sync_infected_file **tail = &result->response->infected_files;
    for (const Node &n : reply.nodes) {
        xeld_ods_sync_infected_file *file = xeld_event_new_ods_sync_infected_file();
        file->path = Dup(n.path);
        file->virus_name = Dup(n.virus);
        file->virus_major_type = n.major;
        file->action = n.action;
        file->quarantine_id = Dup(n.quarantine);
        file->error_code = n.error;
        *tail = file;
        tail = &file->next;
    }
    return result;
}

// batch_key is the whole member with its trailing comma, such as "batchID":"b1", or empty to leave
// the key out. rest goes in after the path list and would have to begin with a comma.
std::string ScanBody(const std::string &batch_key, const std::string &rest) {
    return "{" + batch_key + "\"traceID\":\"t1\",\"action\":1,\"fileLists\":[\"/a\",\"/b\"]" + rest + "}";
}

}  // namespace

// Puts a recorder in the scan module's place. A request sent by Report reaches Receive through the
// hook; Receive notes what it saw and answers as the last Reply call told it. The test then
// compares the report text and takes the noted requests with TakeSeen.
class SyncScanTest : public RequestTest {
protected:
    void StartWithModule() {
        // The recorder and its hook are in place before the bridge starts, so no request can
        // arrive ahead of them.
        AddRecorderAt(XELD_MODULE_ID_ODS_SYNC);
        recorder_set_hook([this](uint32_t, xeld_event *e, void **result, uint64_t *size) {
            return Receive(e, result, size);
        });
        StartBridge();
    }

    int Receive(xeld_event *e, void **out, uint64_t *out_size) {
        // Other events that reach the recorder are left unanswered and are not noted, so the
        // counts of seen requests stay exact.
        if (e->event_id != XELD_EVENT_AMSCAN_MS_SYNC) return 0;
        xeld_ods_sync_request *request = (xeld_ods_sync_request *)e->payload;
        SeenRequest seen = {request->batch_id ? request->batch_id : "(null)", request->trace_id, request->action,
                            request->scan_large_file, {}, xeld_log_get_uuid() ? xeld_log_get_uuid() : ""};
        for (int i = 0; i < request->n_files; i++) seen.files.push_back(request->files[i]);
        ScanReply reply;
        {
            // The script is copied under the lock, and the reply is then built from the copy, so a
            // later Reply call cannot change it halfway.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
            reply = reply_;
        }
        // The event must own the request record and carry the function that frees it whole. On the
        // paths without a usable reply this release is what frees the record.
        EXPECT_EQ(sizeof *request, e->payload_size);
        EXPECT_EQ((xeld_release_func)xeld_event_free_ods_sync_request, e->payload_release);
        if (!reply.answer) return 0;
        xeld_convert_ods_sync_result *result = MakeResult(reply, request);
        // A reply on the event brings its own release function. The out-parameters have room for a
        // pointer and a size but none for a release, so there the bridge has to know how to free
        // the record.
        if (reply.on_event) {
            e->result = result;
            e->result_size = reply.size;
            e->result_release = xeld_event_free_convert_ods_sync_result;
        } else {
            *out = result;
            *out_size = reply.size;
        }
        return 0;
    }

    // The script stays in force for all later requests until it is replaced.
    void Reply(const ScanReply &reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = reply;
    }
    // Swapping empties the list, so in a loop over rows each call returns what came in since the
    // previous one.
    std::vector<SeenRequest> TakeSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SeenRequest> seen;
        seen.swap(seen_);
        return seen;
    }

    // The report of one request; the command always answers 0.
    std::string Report(const std::string &body) {
        const xeld_agent::Reply reply = RequestTest::Request(5, kVm, body);
        EXPECT_EQ(0, reply.hdr.result);
        return reply.body;
    }

    // Guards reply_ and seen_, which the test body and the delivery both use.
    std::mutex mutex_;
    ScanReply reply_;
    std::vector<SeenRequest> seen_;
};

// Requests the bridge cannot convert never reach the module; the report shows what the record
// held when the conversion stopped.
TEST_F(SyncScanTest, RequestsThatCannotBeConvertedGive254) {
    // The module is started although no request should reach it: without it a converted request
    // would give 251, and the empty list of seen requests would prove nothing.
    StartWithModule();
    // One byte more than the longest path that is accepted, 1023 bytes in the next test.
    const std::string long_path(1024, 'p');
    // The ids in a report tell how far the conversion came. A missing or mistyped key leaves both
    // unset, even when batchID and traceID were fine, as in the row without an action; a bad path
    // is met after the ids were stored, so they are reported. The last row shows that the UTF-8
    // check covers the whole body, also past a NUL where the JSON ends. Its text needs an explicit
    // length, or the string would stop at the NUL.
    const struct {
        const char *name;
        std::string body, report;
    } rows[] = {
        {"not JSON", "scan /a", "{\"errorCode\":254,\"traceID\":\"\"," + std::string(kNoReport)},
        {"no batchID", ScanBody("", ""), "{\"errorCode\":254,\"traceID\":\"\"," + std::string(kNoReport)},
        {"a batchID that is no text", ScanBody("\"batchID\":7,", ""),
         "{\"errorCode\":254,\"traceID\":\"\"," + std::string(kNoReport)},
        {"no traceID", "{\"batchID\":\"b1\",\"action\":1,\"fileLists\":[]}",
         "{\"errorCode\":254,\"traceID\":\"\"," + std::string(kNoReport)},
        {"no action", "{\"batchID\":\"b1\",\"traceID\":\"t1\",\"fileLists\":[]}",
         "{\"errorCode\":254,\"traceID\":\"\"," + std::string(kNoReport)},
        {"fileLists a text", "{\"batchID\":\"b1\",\"traceID\":\"t1\",\"action\":1,\"fileLists\":\"/a\"}",
         "{\"errorCode\":254,\"traceID\":\"\"," + std::string(kNoReport)},
        {"a path of 1024 bytes", "{\"batchID\":\"b1\",\"traceID\":\"t1\",\"action\":1,\"fileLists\":[\"/a\",\"" +
                                     long_path + "\",\"/c\"]}",
         "{\"errorCode\":254,\"batchID\":\"b1\",\"traceID\":\"t1\"," + std::string(kNoReport)},
        {"a path that is no text", "{\"batchID\":\"b1\",\"traceID\":\"t1\",\"action\":1,\"fileLists\":[\"/a\",3]}",
         "{\"errorCode\":254,\"batchID\":\"b1\",\"traceID\":\"t1\"," + std::string(kNoReport)},
        {"a body that is no UTF-8", "{\"batchID\":\"\xff\"}", "{\"errorCode\":254,\"traceID\":\"\"," +
                                                                 std::string(kNoReport)},
        {"no UTF-8 past a NUL", ScanBody("\"batchID\":\"b1\",", "") + std::string("\0\xff", 2),
         "{\"errorCode\":254,\"traceID\":\"\"," + std::string(kNoReport)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.report, Report(row.body));
    }
    EXPECT_TRUE(TakeSeen().empty());
    // The log is counted over the whole test, so ten rows must give ten lines of each kind. A new
    // row raises both expectations by itself.
    EXPECT_EQ(sizeof rows / sizeof rows[0], LogCount(LOG_CRIT, "convert_ods_sync_request() failed"));
    EXPECT_EQ(sizeof rows / sizeof rows[0],
              LogCount(LOG_NOTICE, "cmd_handler - start_am_scan_sync(0000-0000-0000)  failed: 254"));
}

// The record the module receives: ids, the action mapping, the large-file flag and the paths.
TEST_F(SyncScanTest, TheRequestRecordCarriesTheConvertedFields) {
    StartWithModule();
    // Longer than the 47 characters the record keeps, so the cut shows.
    const std::string trace(60, 't');
    const std::string longest(1023, 'p');
    // The largest request the bodies' budget takes at its cost: short paths to its last bytes.
    const size_t kLargest = 1398101;
    std::string largest = "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[";
    std::vector<std::string> paths;
    // An entry takes at most 11 bytes here, a comma, two quotes, "/f" and up to six digits, so a
    // margin of 16 leaves room for the closing bracket and brace.
    while (largest.size() + 16 < kLargest) {
        paths.push_back("/f" + std::to_string(paths.size()));
        largest += (paths.size() > 1 ? ",\"" : "\"") + paths.back() + "\"";
    }
    largest += "]";
    // Spaces are legal between JSON tokens, so they fill the body up to exactly kLargest bytes
    // once the brace is added. The margin above ensures that this grows the text and does not cut
    // it.
    largest.resize(kLargest - 1, ' ');
    largest += "}";
    // The agent's actions 1 to 5 become 25, 4, 2, 3 and 0 in the record. Any other value gives
    // 255, and so does the text "1", which is not read as a number. An unknown action does not
    // stop the request: it still reaches the module.
    const struct {
        const char *name;
        std::string body;
        SeenRequest seen;
    } rows[] = {
        {"pass, two paths, no large-file key", ScanBody("\"batchID\":\"b1\",", ""),
         {"b1", "t1", 25, 0, {"/a", "/b"}, XELD_LOCAL_VM_ID}},
        {"delete, large files", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":2,\"scanLargeFile\":1,"
                                "\"fileLists\":[\"/x\"]}",
         {"b", "t", 4, 1, {"/x"}, XELD_LOCAL_VM_ID}},
        {"quarantine, trace cut to 47, no paths", "{\"batchID\":\"b\",\"traceID\":\"" + trace +
                                                      "\",\"action\":3,\"fileLists\":[]}",
         {"b", trace.substr(0, 47), 2, 0, {}, XELD_LOCAL_VM_ID}},
        {"clean, the longest path", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":4,\"fileLists\":[\"" + longest +
                                        "\"]}",
         {"b", "t", 3, 0, {longest}, XELD_LOCAL_VM_ID}},
        {"deny", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":5,\"fileLists\":[]}",
         {"b", "t", 0, 0, {}, XELD_LOCAL_VM_ID}},
        {"unknown action", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":6,\"fileLists\":[]}",
         {"b", "t", 255, 0, {}, XELD_LOCAL_VM_ID}},
        {"an action that is no number", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":\"1\",\"fileLists\":[]}",
         {"b", "t", 255, 0, {}, XELD_LOCAL_VM_ID}},
        {"the request ends at a NUL", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[\"/n\"]}" +
                                          std::string("\0,junk", 6),
         {"b", "t", 25, 0, {"/n"}, XELD_LOCAL_VM_ID}},
        {"the largest request", largest, {"b", "t", 25, 0, paths, XELD_LOCAL_VM_ID}},
    };
    ScanReply reply;
    // These rows look at the record alone, so the reply carries no file list.
    reply.with_response = false;
    Reply(reply);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Report(row.body);
        const std::vector<SeenRequest> seen = TakeSeen();
        // An assertion that ends the test, because seen[0] is read below.
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(row.seen.batch, seen[0].batch);
        EXPECT_EQ(row.seen.trace, seen[0].trace);
        EXPECT_EQ(row.seen.action, seen[0].action);
        EXPECT_EQ(row.seen.scan_large_file, seen[0].scan_large_file);
        EXPECT_EQ(row.seen.files, seen[0].files);
        EXPECT_EQ(row.seen.uuid, seen[0].uuid);
    }
    // The first body is 66 bytes long and no other row has that length, so exactly one line can
    // match.
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "am_scan_sync_manual('vm-1') with request " +
                                           std::to_string(rows[0].body.size()) + " bytes"));
}

// The module's reply becomes the report: its status, counts and nodes in list order with the
// agent's action codes, the quarantine file name and error 2 reported as 0.
TEST_F(SyncScanTest, TheReplyBecomesTheReport) {
    StartWithModule();
    ScanReply reply;
    reply.status = 0;
    reply.scanned = 9;
    reply.infected = 2;
    // Seven nodes against an infected count of 2 show that the count is passed on and not taken
    // from the list. The record's actions 25, 5, 0, 2, 3 and 4 are reported as 1, 6, 1, 3, 4 and
    // 2, and the unknown 9 as 0. This is not the request mapping reversed: deny is sent as 0, yet
    // 0 comes back as 1. Null texts become empty ones, and ".qtn" is added only to a quarantine id
    // that is not empty.
    reply.nodes = std::vector<Node>{
        {"/a", "V1", 3, 25, "q1", 2},  {"/b", nullptr, -1, 5, nullptr, 7}, {"/c", "V3", 0, 0, "", 0},
        {"/d", "V4", 0, 2, "q4", 0},   {"/e", "V5", 0, 3, nullptr, 0},     {"/f", "V6", 0, 4, nullptr, 0},
        {nullptr, "V7", 0, 9, nullptr, 0},
    };
    Reply(reply);
    // Ends inside the open path string, so each use continues with the path and its closing quote.
    // The last node has a null path and closes the quote at once.
    const std::string node = "{\"eventType\":\"am\",\"event\":{\"path\":\"";
    EXPECT_EQ("{\"errorCode\":0,\"batchID\":\"b1\",\"traceID\":\"t1\",\"numOfFileScanned\":9,\"numOfFileInfected\":2,"
              "\"infectedFiles\":[" +
                  node + "/a\",\"virusName\":\"V1\",\"virusMajorType\":3,\"action\":1,\"quarantineID\":\"q1.qtn\","
                         "\"errorCode\":0}}," +
                  node + "/b\",\"virusName\":\"\",\"virusMajorType\":-1,\"action\":6,\"quarantineID\":\"\","
                         "\"errorCode\":7}}," +
                  node + "/c\",\"virusName\":\"V3\",\"virusMajorType\":0,\"action\":1,\"quarantineID\":\"\","
                         "\"errorCode\":0}}," +
                  node + "/d\",\"virusName\":\"V4\",\"virusMajorType\":0,\"action\":3,\"quarantineID\":\"q4.qtn\","
                         "\"errorCode\":0}}," +
                  node + "/e\",\"virusName\":\"V5\",\"virusMajorType\":0,\"action\":4,\"quarantineID\":\"\","
                         "\"errorCode\":0}}," +
                  node + "/f\",\"virusName\":\"V6\",\"virusMajorType\":0,\"action\":2,\"quarantineID\":\"\","
                         "\"errorCode\":0}}," +
                  node + "\",\"virusName\":\"V7\",\"virusMajorType\":0,\"action\":0,\"quarantineID\":\"\","
                         "\"errorCode\":0}}]}",
              Report(ScanBody("\"batchID\":\"b1\",", "")));
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "cmd_handler - start_am_scan_sync(0000-0000-0000)  done"));
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "am_scan_sync_manual('vm-1') end with response"));
}

// Replies of every shape, each freed once: the module's status passes through, a missing or short
// reply is 255 without the request (the event had it), a reply handed back without its own
// release is still freed whole, and a report that is no UTF-8 gives an empty body.
TEST_F(SyncScanTest, StatusesOfTheReply) {
    StartWithModule();
    ScanReply module_status;
    module_status.status = 3;
    module_status.with_response = false;
    ScanReply none;
    none.answer = false;
    // A short record is another record: it names no request and holds nothing of its own.
    ScanReply short_reply;
    // One byte short is enough for the reply to be refused.
    short_reply.size = sizeof(xeld_convert_ods_sync_result) - 1;
    short_reply.with_response = false;
    short_reply.on_event = false;
    // Has a node with texts of its own, so a bridge that freed just the outer record would leak
    // them.
    ScanReply through_out;
    through_out.on_event = false;
    through_out.scanned = 1;
    through_out.nodes = std::vector<Node>{{"/a", "V", 0, 25, "q", 0}};
    ScanReply unknown_size;
    // Accepted like a full record: the size is a lower bound, not an exact match.
    unknown_size.size = UINT64_MAX;
    ScanReply not_utf8;
    // The bytes ff and fe cannot occur in UTF-8. The command still answers 0, so the empty body is
    // the agent's one sign of this failure.
    not_utf8.nodes = std::vector<Node>{{"/a", "\xff\xfe", 0, 25, nullptr, 0}};
    const std::string ids = "\"batchID\":\"b1\",\"traceID\":\"t1\",";
    const struct {
        const char *name;
        ScanReply reply;
        std::string report;
    } rows[] = {
        {"the module's status without a response", module_status, "{\"errorCode\":3," + ids + kNoReport},
        {"no reply", none, std::string("{\"errorCode\":255,") + kNoReport},
        {"a reply shorter than its record", short_reply, std::string("{\"errorCode\":255,") + kNoReport},
        {"through the out-parameters", through_out,
         "{\"errorCode\":0," + ids +
             "\"numOfFileScanned\":1,\"numOfFileInfected\":0,\"infectedFiles\":[{\"eventType\":\"am\",\"event\":"
             "{\"path\":\"/a\",\"virusName\":\"V\",\"virusMajorType\":0,\"action\":1,\"quarantineID\":\"q.qtn\","
             "\"errorCode\":0}}]}"},
        {"a size the module did not know", unknown_size, "{\"errorCode\":0," + ids + kNoReport},
        {"a virus name that is no UTF-8", not_utf8, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Reply(row.reply);
        EXPECT_EQ(row.report, Report(ScanBody("\"batchID\":\"b1\",", "")));
        // One delivery per row, also where the reply was missing or refused: the bridge does not
        // send the request again.
        EXPECT_EQ(1u, TakeSeen().size());
    }
    // Two rows count here, the one without a reply and the one with the short reply.
    EXPECT_EQ(2u, LogCount(LOG_CRIT, "convert_ods_sync_result is NULL"));
    EXPECT_EQ(2u, LogCount(LOG_NOTICE, "cmd_handler - start_am_scan_sync(0000-0000-0000)  failed: 255"));
}

// Without the synchronous scan module nothing is sent; the report keeps the request's ids.
TEST_F(SyncScanTest, ModuleNotStartedGives251) {
    // The bridge is started without the recorder. That the ids are in the report shows that the
    // conversion came before the missing module was noticed.
    StartBridge();
    EXPECT_EQ("{\"errorCode\":251,\"batchID\":\"b1\",\"traceID\":\"t1\"," + std::string(kNoReport),
              Report(ScanBody("\"batchID\":\"b1\",", "")));
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "cmd_handler - start_am_scan_sync(0000-0000-0000)  failed: 251"));
}

// After the stop flag the request is neither converted nor sent, and the command still answers 0.
TEST_F(SyncScanTest, AfterTheStopFlagTheReportSays247) {
    StartWithModule();
    // Must come before the scan request: from here on code 5 is refused although the module is
    // started.
    EXPECT_EQ(0, Direct(33));
    std::string text;
    EXPECT_EQ(0, Direct(5, kVm, ScanBody("\"batchID\":\"b1\",", ""), &text));
    // The report has no ids, not even the empty traceID that a failed conversion gives.
    EXPECT_EQ("{\"errorCode\":247," + std::string(kNoReport), text);
    EXPECT_TRUE(TakeSeen().empty());
    // The byte count is that of the report handed back, not of the request, so it is taken from
    // text after the call.
    EXPECT_EQ(1u, LogCount(LOG_WARNING, "am_scan_sync_manual('vm-1') return with response " +
                                            std::to_string(text.size()) + " bytes cause kv_am is going to shutdown"));
}
