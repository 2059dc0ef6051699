// The agent's commands through the real request dispatcher: every command function's event
// (receiver, source, payload bytes) and reply on the real command socket, with recorder modules
// in the outside modules' places behind the stand-in dispatcher; the VM status answer, the
// ready-state gate after the agent's stop, and the wx messages muted for a request's own thread.
#include <tinyxml2.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include <functional>
#include <map>
#include <mutex>

#include "bridge_fixture.h"
#include "xeld_event_ctx.h"
#include "xeld_log_internal.h"   // xeld_log_get_uuid: the sender thread's log uuid
#include "xeld_scan.h"

namespace {

const uint64_t kUnknown = UINT64_MAX;   // a result size its receiver did not know
const char kVm[] = "vm-1";
const char kLocal[] = "0000-0000-0000";
const uint32_t kBridge = XELD_MODULE_ID_CMD_HANDLER;
const uint32_t kCore = XELD_MODULE_ID_MAIN;

// Takes the length from the caller and not from a terminator, so embedded and trailing NULs stay
// part of the comparison.
std::string Bytes(const void *data, size_t n) { return std::string((const char *)data, n); }
// A string payload as the receivers get it, its NUL included: "q1" stands for three bytes.
std::string Text(const std::string &text) { return text + '\0'; }
// The word in the machine's own byte order, as the records in memory hold it.
std::string U32(uint32_t value) { return Bytes(&value, sizeof value); }

// Zeroed first, so the rest of the name field and any field not set here are zero. The tests
// compare whole records, so the bridge has to leave those bytes zero as well. Copying one byte
// less than the field holds keeps the name terminated.
std::string StartRecord(const char *vm, uint32_t type, uint32_t kind) {
    xeld_amscan_start record = {};
    strncpy(record.vm_id, vm, sizeof record.vm_id - 1);
    record.scan_type = type;
    record.scan_kind = kind;
    return Bytes(&record, sizeof record);
}

// The kind is fixed at 2 here, the same value the scheduled and manual start records carry in the
// table below.
std::string CancelRecord(const char *vm) {
    xeld_amscan_cancel record = {};
    strncpy(record.vm_id, vm, sizeof record.vm_id - 1);
    record.scan_kind = 2;
    return Bytes(&record, sizeof record);
}

// The recommendation record up to its text pointer, then the text it points to.
std::string RcRecord(const char *vm, int32_t timeout, const std::string &request) {
    xeld_rcscan_request record = {};
    strncpy(record.vm_id, vm, sizeof record.vm_id - 1);
    record.timeout_s = timeout;
    // The last member is a pointer whose value differs from run to run, so the comparison stops in
    // front of it and continues with the text itself. Receive builds what it saw in the same way.
    return Bytes(&record, offsetof(xeld_rcscan_request, request)) + request;
}

// size bytes 'r' .. with the u32 word at byte at.
std::string Record(size_t size, size_t at, uint32_t word) {
    std::string record(size, 'r');
    // The fill is overwritten with the letters a to z in a cycle, so a reply cut at the wrong
    // place or taken from the wrong offset does not compare equal. Record(64, 56, 60) holds the
    // number 60 in bytes 56 to 59.
    for (size_t i = 0; i < size; i++) record[i] = (char)('a' + i % 26);
    memcpy(&record[at], &word, sizeof word);
    return record;
}

std::string SapRecord(const xeld_sap_status &status) { return Bytes(&status, sizeof status); }

// How a recorder answers, as the system's receivers do: nothing, a 32-bit status, or a block of
// bytes with the size it announces (kUnknown: -1), handed back through the out-parameters or,
// with own_release, set on the event with a release of its own.
struct Answer {
    // kNothing leaves the result untouched, which is not the same as a status of 0: several
    // commands answer -1 for the first and 0 for the second.
    enum { kNothing, kStatus, kBlock } kind = kNothing;
    int32_t status = 0;
    std::string bytes;
    // The size told to the bridge. It may differ from the length of bytes on purpose, to test
    // sizes that are too short or unknown.
    uint64_t size = 0;
    bool own_release = false;
};

Answer Nothing() { return Answer(); }
Answer Status(int32_t status) {
    Answer a;
    a.kind = Answer::kStatus;
    a.status = status;
    return a;
}
// Lets the announced size differ from the real one: Block(Text("abc"), 2) hands over four bytes
// but speaks of two.
Answer Block(const std::string &bytes, uint64_t size) {
    Answer a;
    a.kind = Answer::kBlock;
    a.bytes = bytes;
    a.size = size;
    return a;
}
Answer Block(const std::string &bytes) { return Block(bytes, bytes.size()); }
// The same block as Block makes, but set on the event with CountedRelease, so the test can see
// when and how often it is given back.
Answer OwnBlock(const std::string &bytes) {
    Answer a = Block(bytes);
    a.own_release = true;
    return a;
}

// Atomic because the release may run on a thread that serves requests while the test reads the
// count from its own.
std::atomic<int> g_released{0};
void CountedRelease(void *data) {
    g_released++;
    free(data);
}

// What a recorder saw of one event, read inside its delivery.
struct Seen {
    // Copies, not pointers, since neither the payload nor the sending thread's state can be relied
    // on once the delivery has returned.
    uint32_t module;
    uint32_t event;
    uint32_t src;
    std::string payload;   // payload_size bytes; of the recommendation record, its text followed
    std::string uuid;      // the sending thread's log uuid
    bool muted;            // the sending thread's wx messages muted
};

// "name=value;" for each attribute of the reply document's root.
std::string RootAttributes(const std::string &xml) {
    tinyxml2::XMLDocument doc;
    // An unreadable reply gives a text that equals no expected list, so the comparison fails and
    // shows the raw reply.
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS || !doc.RootElement()) return "unreadable: " + xml;
    std::string list = std::string(doc.RootElement()->Name()) + ":";
    // The attributes are listed in document order, so the comparison also fixes the order in which
    // the bridge writes them.
    for (const tinyxml2::XMLAttribute *a = doc.RootElement()->FirstAttribute(); a; a = a->Next())
        list += std::string(a->Name()) + "=" + a->Value() + ";";
    return list;
}

}  // namespace

// The outside modules are recorders; 0x232000 also answers the dispatcher events the commands
// send, in the place of whichever module registers for them.
class CommandTest : public RequestTest {
protected:
    // Recorders and hook are in place before the bridge starts, so that no event of a command can
    // miss its receiver. The on-demand scan recorder is given event ids on top of its own, because
    // the dispatcher events reach whoever registers for them.
    void SetUp() override {
        RequestTest::SetUp();
        AddRecorderAt(XELD_MODULE_ID_ODS, "119009:11900b:119011");
        for (uint32_t id : {XELD_MODULE_ID_RTSCAN, XELD_MODULE_ID_SELF_PROTECTION, XELD_MODULE_ID_SCANCTRL,
                            XELD_MODULE_ID_AC, XELD_MODULE_ID_RCSCAN, XELD_MODULE_ID_SAPSCAN, XELD_MODULE_ID_SENSOR,
                            XELD_MODULE_ID_IM, XELD_MODULE_ID_HANG_TEST})
            AddRecorderAt(id);
        recorder_set_hook([this](uint32_t module, xeld_event *e, void **result, uint64_t *size) {
            return Receive(module, e, result, size);
        });
        StartBridge();
    }

    // Stands behind every recorder: it notes what arrived, lets the current test act on the event
    // and then answers as AnswerAt has set for that module. It runs during the delivery, so the
    // log uuid and the mute state it reads are those of the sending thread.
    int Receive(uint32_t module, xeld_event *e, void **result, uint64_t *result_size) {
        Seen seen = {module, e->event_id, e->src, "", "", xeld_log_wx_muted() != 0};
        // An event without a payload is noted as an empty string, which is what the table expects
        // for commands that send no body.
        if (e->payload) seen.payload = Bytes(e->payload, e->payload_size);
        // This record holds a pointer to its text, so the plain copy is replaced by the bytes
        // before the pointer followed by the text, the form RcRecord makes.
        if (e->event_id == XELD_EVENT_RCSCAN_REQUEST && e->payload_size == sizeof(xeld_rcscan_request)) {
            const xeld_rcscan_request *record = (const xeld_rcscan_request *)e->payload;
            seen.payload = Bytes(record, offsetof(xeld_rcscan_request, request)) + record->request;
        }
        const char *uuid = xeld_log_get_uuid();
        seen.uuid = uuid ? uuid : "";
        Answer answer;
        std::function<void(xeld_event *)> act;
        {
            // The lock covers just the note and the copies of answer and action. The action runs
            // after it is given up, because it may wait at a gate while the test thread calls in
            // here.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
            answer = answers_[module];
            act = act_;
        }
        // Runs even when no answer is set: the VM status commands get their data by writing into
        // the event's existing result, not through an answer.
        if (act) act(e);
        if (answer.kind == Answer::kNothing) return 0;
        // A status becomes its four bytes, so that from here on both kinds of answer are handled
        // as a block.
        const std::string bytes = answer.kind == Answer::kStatus ? U32((uint32_t)answer.status) : answer.bytes;
        // At least one byte is asked for, so an empty answer does not depend on what malloc(0)
        // returns.
        void *block = malloc(bytes.size() ? bytes.size() : 1);
        memcpy(block, bytes.data(), bytes.size());
        // A status always announces four bytes; a block announces what the test chose, true or
        // not.
        const uint64_t size = answer.kind == Answer::kStatus ? sizeof(int32_t) : answer.size;
        // The two ways differ in who names the release: set on the event, the block brings
        // CountedRelease along; through the out-parameters it is handed back without one.
        if (answer.own_release) {
            e->result = block;
            e->result_size = size;
            e->result_release = CountedRelease;
        } else {
            *result = block;
            *result_size = size;
        }
        return 0;
    }

    // Drops the earlier answers first, so a module that is not named answers nothing. A row with
    // module 0 thereby silences every recorder.
    void AnswerAt(uint32_t module, const Answer &answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.clear();
        answers_[module] = answer;
    }
    // Runs on each event before the answer (a dispatch result is written there).
    void ActOnEvents(std::function<void(xeld_event *)> act) {
        std::lock_guard<std::mutex> lock(mutex_);
        act_ = std::move(act);
    }
    // Empties the list while returning it, so the next check sees the events of its own request
    // alone.
    std::vector<Seen> TakeSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Seen> seen;
        seen.swap(seen_);
        return seen;
    }

    // Guards the three members below: a delivery uses them on the thread that handles the request,
    // while the test thread sets and reads them.
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::map<uint32_t, Answer> answers_;
    std::function<void(xeld_event *)> act_;
};

// Runs one request per row over the socket and compares both directions: what the bridge sent to
// the receiver and what it made of the receiver's answer. At most one event is allowed per row, so
// a command that also woke another module would fail here.
TEST_F(CommandTest, EachCodeSendsItsEventAndFormsItsReply) {
    // The last value is one above 2^53 and has no exact double. A JSON writer that goes through
    // double would print 9007199254740992.
    xeld_sap_status sap = {1, 2, 3, 4, 5, (1ull << 53) + 1};
    const std::string sap_json = "{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":3,\"sessionLastTime\":4,"
                                 "\"scanTotal\":5,\"scanLastTime\":9007199254740993}";
    const std::string fits(996, 'x');   // "../guests/vm-1/quarantined/" and 996 bytes: 1023 and its NUL
    // Missing answers are treated differently per command: a scan start without a status gives 0,
    // an inventory build gives -1. Replies with a length word are cut by it but never beyond the
    // block: 60 in a 64-byte record returns 60 bytes, 100 returns the 64 that exist. A size the
    // receiver did not know is settled by the first NUL for texts, such as "ok" from "ok\0junk",
    // and is an error for the metrics, which have no end mark.
    const struct {
        const char *name;
        int32_t code;
        std::string vm, body;
        uint32_t module;   // answers, and is the one receiver; 0: nothing may be sent
        Answer answer;
        // The source matters as much as the event: some commands are sent in the name of the
        // daemon core and others in that of the bridge, and the receiver sees the difference.
        uint32_t event, src;
        std::string payload;
        // -1 stands for a request that was refused or whose needed answer did not come. Where the
        // receiver's status counts, it is passed on unchanged, as with 7 for the manual scan;
        // other commands return 0 whatever the status was.
        int32_t result;
        std::string reply;
        const char *uuid;   // the log uuid the receiver saw; NULL: not looked at
    } rows[] = {
        {"scheduled scan without a status", 3, kVm, "", XELD_MODULE_ID_ODS, Nothing(), XELD_EVENT_AMSCAN_START,
         kBridge, StartRecord(kVm, 3, 2), 0, "", kVm},
        {"manual scan fails with its status", 4, kVm, "", XELD_MODULE_ID_ODS, Status(7), XELD_EVENT_AMSCAN_START,
         kBridge, StartRecord(kVm, 2, 2), 7, "", kVm},
        {"integrity baseline", 15, kVm, "", XELD_MODULE_ID_ODS, Status(0), XELD_EVENT_AMSCAN_START, kBridge,
         StartRecord(kVm, 4, 3), 0, "", kVm},
        {"integrity changes", 16, kVm, "", XELD_MODULE_ID_ODS, Status(0), XELD_EVENT_AMSCAN_START, kBridge,
         StartRecord(kVm, 5, 3), 0, "", kVm},
        {"cancel without a reply", 6, kVm, "", XELD_MODULE_ID_ODS, Nothing(), XELD_EVENT_AMSCAN_STOP, kBridge,
         CancelRecord(kVm), 0, "", kVm},
        {"cancel answered 5", 6, kVm, "", XELD_MODULE_ID_ODS, Status(5), XELD_EVENT_AMSCAN_STOP, kBridge,
         CancelRecord(kVm), 5, "", nullptr},
        {"stop VM: its answer is not read", 12, kVm, "", XELD_MODULE_ID_ODS, Status(9), XELD_EVENT_COMMON_STOP_VM,
         kCore, Text(kVm), 0, "", kVm},
        {"vmotion save through the dispatcher", 13, kVm, "", XELD_MODULE_ID_ODS, Nothing(),
         XELD_EVENT_DISPATCHER_VMOTION_SAVE, kCore, Text(kVm), 0, "", kVm},
        {"vmotion restore", 14, kVm, "", XELD_MODULE_ID_RTSCAN, Nothing(), XELD_EVENT_COMMON_VMOTION_RESTORE, kCore,
         Text(kVm), 0, "", kVm},
        {"restore passes the name up to its NUL", 17, kVm, std::string("q1.qtn\0tail", 11), XELD_MODULE_ID_SCANCTRL,
         Nothing(), XELD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, kCore, Text("q1.qtn"), 0, "", kVm},
        {"restore fails with its status", 17, kVm, "q1", XELD_MODULE_ID_SCANCTRL, Status(3),
         XELD_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, kCore, Text("q1"), 3, "", nullptr},
        {"delete names the VM's quarantine", 49, kVm, "q1", XELD_MODULE_ID_SCANCTRL, Nothing(),
         XELD_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, kCore, Text("../guests/vm-1/quarantined/q1"), 0, "", kVm},
        {"delete of the longest name that fits", 49, kVm, fits, XELD_MODULE_ID_SCANCTRL, Status(2),
         XELD_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, kCore, Text("../guests/vm-1/quarantined/" + fits), 2, "",
         nullptr},
        {"restore refuses a name with a slash", 17, kVm, "../secret", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"restore refuses ..", 17, kVm, "..", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"restore refuses an empty name", 17, kVm, "", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"restore refuses a name that ends at once", 17, kVm, std::string("\0q1", 3), 0, Nothing(), 0, 0, "", -1, "",
         nullptr},
        {"delete refuses .", 49, kVm, ".", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"delete refuses a name with a slash", 49, kVm, "a/b", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"delete refuses the VM id ..", 49, "..", "q1", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"delete refuses a VM id with a slash", 49, "a/b", "q1", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"delete refuses an empty VM id", 49, "", "q1", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"delete refuses a path one byte too long", 49, kVm, fits + "x", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"recommendation scan with the time-out and the text", 18, kVm, "scan me", XELD_MODULE_ID_RCSCAN,
         Block("verdict"), XELD_EVENT_RCSCAN_REQUEST, kCore, RcRecord(kVm, 570, "scan me"), 0, "verdict", kVm},
        {"recommendation reply of unknown size ends at its NUL", 18, kVm, "r", XELD_MODULE_ID_RCSCAN,
         Block(std::string("ok\0junk", 7), kUnknown), XELD_EVENT_RCSCAN_REQUEST, kCore, RcRecord(kVm, 570, "r"), 0,
         "ok", nullptr},
        {"recommendation reply that is no UTF-8", 18, kVm, "r", XELD_MODULE_ID_RCSCAN, Block("\xff\xfe"),
         XELD_EVENT_RCSCAN_REQUEST, kCore, RcRecord(kVm, 570, "r"), 0, "", nullptr},
        {"recommendation request that is no UTF-8", 18, kVm, "\xff", XELD_MODULE_ID_RCSCAN, Nothing(),
         XELD_EVENT_RCSCAN_REQUEST, kCore, RcRecord(kVm, 570, ""), 0, "", nullptr},
        {"notification: nothing sent", 19, kVm, "note", 0, Nothing(), 0, 0, "", 0, "", nullptr},
        {"SAP ability: the send result", 20, "", std::string("\1\0\0\0", 4), XELD_MODULE_ID_SAPSCAN, Status(5),
         XELD_EVENT_SAPSCAN_SET_ABILITY, kBridge, U32(1), 0, "", nullptr},
        {"SAP ability from the front of a 4 KiB record", 20, "", U32(1) + std::string(4092, 'x'),
         XELD_MODULE_ID_SAPSCAN, Status(5), XELD_EVENT_SAPSCAN_SET_ABILITY, kBridge, U32(1), 0, "", nullptr},
        {"SAP ability from three bytes", 20, "", std::string("\1\0\0", 3), 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"self-protection without a body", 41, "", "", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"self-protection off", 41, "", U32(0), XELD_MODULE_ID_SELF_PROTECTION, Nothing(),
         XELD_EVENT_SELF_PROTECTION_SET_ENABLE, kBridge, U32(0), 0, "", nullptr},
        {"self-protection from the front of a 4 KiB record", 41, "", U32(1) + std::string(4092, 'x'),
         XELD_MODULE_ID_SELF_PROTECTION, Nothing(), XELD_EVENT_SELF_PROTECTION_SET_ENABLE, kBridge, U32(1), 0, "",
         nullptr},
        {"schedule check through the dispatcher", 23, "", "", XELD_MODULE_ID_ODS, Status(4),
         XELD_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, kBridge, "", 0, "", nullptr},
        {"inventory build takes its 1540 bytes", 24, kVm, std::string(1540, 'i'), XELD_MODULE_ID_AC, Status(4),
         XELD_EVENT_AC_BUILD_INVENTORY, kBridge, std::string(1540, 'i'), 4, "", kLocal},
        {"inventory build without a status", 24, kVm, std::string(1540, 'i'), XELD_MODULE_ID_AC, Nothing(),
         XELD_EVENT_AC_BUILD_INVENTORY, kBridge, std::string(1540, 'i'), -1, "", kLocal},
        {"inventory build takes the first 1540 bytes of 4 KiB", 24, kVm,
         std::string(1540, 'i') + std::string(4096 - 1540, 'x'), XELD_MODULE_ID_AC, Status(4),
         XELD_EVENT_AC_BUILD_INVENTORY, kBridge, std::string(1540, 'i'), 4, "", kLocal},
        {"inventory build refuses a shorter body", 24, kVm, std::string(1539, 'i'), 0, Nothing(), 0, 0, "", -1, "",
         nullptr},
        {"inventory text with its NUL", 25, kVm, "q", XELD_MODULE_ID_AC, Block(Text("abc")),
         XELD_EVENT_AC_GET_INVENTORY, kBridge, "q", 0, Text("abc"), kLocal},
        {"inventory text of a short size", 25, kVm, "q", XELD_MODULE_ID_AC, Block(Text("abc"), 2),
         XELD_EVENT_AC_GET_INVENTORY, kBridge, "q", 0, Text("ab"), nullptr},
        {"inventory text of unknown size", 25, kVm, "q", XELD_MODULE_ID_AC, Block(Text("abc"), kUnknown),
         XELD_EVENT_AC_GET_INVENTORY, kBridge, "q", 0, Text("abc"), nullptr},
        {"inventory without an answer", 25, kVm, "q", XELD_MODULE_ID_AC, Nothing(), XELD_EVENT_AC_GET_INVENTORY,
         kBridge, "q", -1, "", nullptr},
        {"rulesets", 26, kVm, "rules", XELD_MODULE_ID_AC, Status(0), XELD_EVENT_AC_SET_RULESETS, kBridge, "rules", 0,
         "", kLocal},
        {"configuration answered 2", 27, kVm, "cfg", XELD_MODULE_ID_AC, Status(2), XELD_EVENT_AC_SET_CONFIG, kBridge,
         "cfg", 2, "", nullptr},
        {"status record by its length word", 28, kVm, "s", XELD_MODULE_ID_AC, Block(Record(64, 56, 60)),
         XELD_EVENT_AC_GET_STATUS, kBridge, "s", 0, Record(64, 56, 60).substr(0, 60), kLocal},
        {"status length word capped at the record", 28, kVm, "s", XELD_MODULE_ID_AC, Block(Record(64, 56, 100)),
         XELD_EVENT_AC_GET_STATUS, kBridge, "s", 0, Record(64, 56, 100), nullptr},
        {"status record too short for its length word", 28, kVm, "s", XELD_MODULE_ID_AC,
         Block(std::string(59, 'r')), XELD_EVENT_AC_GET_STATUS, kBridge, "s", -1, "", nullptr},
        {"status without an answer", 28, kVm, "s", XELD_MODULE_ID_AC, Nothing(), XELD_EVENT_AC_GET_STATUS, kBridge,
         "s", -1, "", nullptr},
        {"metrics as answered", 29, kVm, "", XELD_MODULE_ID_AC, Block("metrics"), XELD_EVENT_AC_GET_METRICS, kBridge,
         "", 0, "metrics", kLocal},
        {"metrics without an answer", 29, kVm, "", XELD_MODULE_ID_AC, Nothing(), XELD_EVENT_AC_GET_METRICS, kBridge,
         "", 0, "", nullptr},
        {"metrics of unknown size", 29, kVm, "", XELD_MODULE_ID_AC, Block("metrics", kUnknown),
         XELD_EVENT_AC_GET_METRICS, kBridge, "", -1, "", nullptr},
        {"process check by the word at byte 8", 30, kVm, "p", XELD_MODULE_ID_AC, Block(Record(16, 8, 12)),
         XELD_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS, kBridge, "p", 0, Record(16, 8, 12).substr(0, 12), kLocal},
        {"process check of unknown size: the word as given", 30, kVm, "p", XELD_MODULE_ID_AC,
         Block(Record(16, 8, 12), kUnknown), XELD_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS, kBridge, "p", 0,
         Record(16, 8, 12).substr(0, 12), nullptr},
        {"process check too short", 30, kVm, "p", XELD_MODULE_ID_AC, Block("1234567"),
         XELD_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS, kBridge, "p", -1, "", nullptr},
        {"sensor indicator", 31, "", "ind", XELD_MODULE_ID_SENSOR, Block("text"),
         XELD_EVENT_HOLB_GET_SENSOR_INDICATOR, kBridge, "ind", 0, "text", nullptr},
        {"sensor indicator without an answer", 31, "", "ind", XELD_MODULE_ID_SENSOR, Nothing(),
         XELD_EVENT_HOLB_GET_SENSOR_INDICATOR, kBridge, "ind", 0, "", nullptr},
        {"sensor activity ends at a NUL within its size", 32, "", "act", XELD_MODULE_ID_SENSOR,
         Block(std::string("a\0b", 3)), XELD_EVENT_HOLB_GET_SENSOR_ACTIVITY, kBridge, "act", 0, "a", nullptr},
        {"rtim refuses an empty body", 34, kVm, "", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"rtim configuration", 34, kVm, "cfg", XELD_MODULE_ID_IM, Status(0), XELD_EVENT_IM_SET_RTIM_CONFIG, kBridge,
         "cfg", 0, "", kVm},
        {"rtim without a status", 34, kVm, "cfg", XELD_MODULE_ID_IM, Nothing(), XELD_EVENT_IM_SET_RTIM_CONFIG,
         kBridge, "cfg", -1, "", nullptr},
        {"XDR configuration: delivered is done", 35, kVm, "x", XELD_MODULE_ID_SENSOR, Status(6),
         XELD_EVENT_HOLB_SET_XDR_CONFIG, kBridge, "x", 0, "", kVm},
        {"top-N scanned files", 36, "", "/tmp/top", XELD_MODULE_ID_SCANCTRL, Nothing(),
         XELD_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, kBridge, Text("/tmp/top"), 0, "", nullptr},
        {"top-N busy processes", 37, "", "/tmp/p", XELD_MODULE_ID_SELF_PROTECTION, Status(3),
         XELD_EVENT_SELF_PROTECTION_GET_TOPN_BUSY_PROCESS, kBridge, Text("/tmp/p"), 0, "", nullptr},
        {"top-N directories", 38, "", "/tmp/d", XELD_MODULE_ID_SELF_PROTECTION, Nothing(),
         XELD_EVENT_SELF_PROTECTION_GET_TOPN_DIR_PATH, kBridge, Text("/tmp/d"), 0, "", nullptr},
        {"top-N without a path", 36, "", "", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"hang test from the core", 39, "", "", XELD_MODULE_ID_HANG_TEST, Nothing(), XELD_EVENT_HANG_TEST_IPC, kCore,
         "", 0, "", nullptr},
        {"sensor command without a body", 40, "", "", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"sensor command lends its body", 40, "", "cmd", XELD_MODULE_ID_SENSOR, Block("done"),
         XELD_EVENT_HOLB_HANDLE_COMMAND, kBridge, "cmd", 0, "done", nullptr},
        {"integrity baseline build sends no body", 42, kVm, "ignored", XELD_MODULE_ID_IM, Status(0),
         XELD_EVENT_IM_BUILD_BASELINE, kBridge, "", 0, "", kVm},
        {"integrity baseline build without a status", 42, kVm, "", XELD_MODULE_ID_IM, Nothing(),
         XELD_EVENT_IM_BUILD_BASELINE, kBridge, "", -1, "", nullptr},
        {"integrity scan for changes", 43, kVm, "", XELD_MODULE_ID_IM, Status(1), XELD_EVENT_IM_SCAN_FOR_CHANGES,
         kBridge, "", 1, "", nullptr},
        {"integrity ruleset", 44, kVm, "rs", XELD_MODULE_ID_IM, Status(0), XELD_EVENT_IM_SET_RULESET, kBridge, "rs", 0,
         "", nullptr},
        {"integrity status by the word at byte 52", 45, kVm, "b", XELD_MODULE_ID_IM, Block(Record(60, 52, 56)),
         XELD_EVENT_IM_GET_STATUS, kBridge, "b", 0, Record(60, 52, 56).substr(0, 56), kVm},
        {"integrity status too short", 45, kVm, "b", XELD_MODULE_ID_IM, Block(std::string(55, 'r')),
         XELD_EVENT_IM_GET_STATUS, kBridge, "b", -1, "", nullptr},
        {"integrity migration", 46, kVm, "m", XELD_MODULE_ID_IM, Status(0), XELD_EVENT_IM_MIGRATE_BASELINE, kBridge,
         "m", 0, "", nullptr},
        {"integrity baseline text", 47, kVm, "b", XELD_MODULE_ID_IM, Block(Text("base")), XELD_EVENT_IM_GET_BASELINE,
         kBridge, "b", 0, Text("base"), nullptr},
        {"integrity baseline text without a NUL gets one", 47, kVm, "b", XELD_MODULE_ID_IM, Block("base"),
         XELD_EVENT_IM_GET_BASELINE, kBridge, "b", 0, Text("base"), nullptr},
        {"integrity baseline without an answer", 47, kVm, "b", XELD_MODULE_ID_IM, Nothing(),
         XELD_EVENT_IM_GET_BASELINE, kBridge, "b", -1, "", nullptr},
        {"SAP status as JSON, exact beyond 2^53", 48, "", "", XELD_MODULE_ID_SAPSCAN, Block(SapRecord(sap)),
         XELD_EVENT_SAPSCAN_GET_STATUS, kBridge, "", 0, sap_json, nullptr},
        {"SAP status too short", 48, "", "", XELD_MODULE_ID_SAPSCAN, Block(SapRecord(sap).substr(0, 40)),
         XELD_EVENT_SAPSCAN_GET_STATUS, kBridge, "", -1, "", nullptr},
        {"SAP status without an answer", 48, "", "", XELD_MODULE_ID_SAPSCAN, Nothing(), XELD_EVENT_SAPSCAN_GET_STATUS,
         kBridge, "", -1, "", nullptr},
        {"code 0 is unknown", 0, kVm, "", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"code 21 is unknown", 21, kVm, "", 0, Nothing(), 0, 0, "", -1, "", nullptr},
        {"code 50 is unknown", 50, kVm, "x", 0, Nothing(), 0, 0, "", -1, "", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The answer has to be set before the request, since the receiver answers while the
        // request is still running.
        AnswerAt(row.module, row.answer);
        const xeld_agent::Reply reply = Request(row.code, row.vm, row.body);
        EXPECT_EQ(row.result, reply.hdr.result);
        EXPECT_EQ(row.reply, reply.body);
        // Taken for every row, also those that expect nothing, so that an unexpected event is not
        // carried over and blamed on a later row.
        const std::vector<Seen> seen = TakeSeen();
        // Refused and unknown requests must be stopped before anything is sent, so no recorder may
        // have seen an event.
        if (row.module == 0) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        // An assertion, not an expectation, because the lines below read the first element.
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(row.module, seen[0].module);
        EXPECT_EQ(row.event, seen[0].event) << std::hex << seen[0].event;
        EXPECT_EQ(row.src, seen[0].src) << std::hex << seen[0].src;
        EXPECT_EQ(row.payload, seen[0].payload);
        // The receiver runs on the thread that serves the request, so this shows the wx messages
        // muted for the whole of the command's work.
        EXPECT_TRUE(seen[0].muted);
        if (row.uuid) {
            EXPECT_EQ(row.uuid, seen[0].uuid);
        }
    }
    // One line each for the codes 0, 21 and 50; the counts from here on add up over the whole
    // table.
    EXPECT_EQ(3u, LogCount(LOG_ERR, "[AMCMDIPC] unexpected type code"));
    // The self-protection request without a body is logged with a nil pointer and enable 0, and it
    // sends nothing.
    EXPECT_EQ(1u, LogCount(LOG_ERR, "[AMCMDIPC] do_rq(SELF_PROTECTION) -- set enable to (valid:(nil)), (enable:0)"));
    // The four-byte SAP body and the two 4 KiB records; the three-byte body shows 0.
    EXPECT_EQ(3u, LogCount(LOG_ERR, "(enable:1)"));
    // Four refused names on restore ("../secret", "..", the empty one and the one starting with a
    // NUL), and on delete two names and three VM ids.
    EXPECT_EQ(9u, LogCount(LOG_ERR, "is not a plain name"));
    // The path prefix for vm-1 has 27 bytes. With 996 more and the NUL it fills 1024 exactly; the
    // row with 997 needs 1025 and is refused.
    EXPECT_EQ(1u, LogCount(LOG_ERR, "does not fit 1024 bytes"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "ac_build_inventory() refused: the request holds 1539 bytes"));
    // A failing status is also logged, once for the manual scan answered 7 and below for the
    // cancel answered 5.
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "cmd_handler - start_am_scan(manual) failed: 7"));
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "cmd_handler - stop_am_scan() failed: 5"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Invalid parameter: outputPath=(null), outputPathLen=0"));
    EXPECT_EQ(1u, LogCount(LOG_ERR, "Empty request"));
}

// Lent replies with a release of their own are copied; the release frees the receiver's block once.
TEST_F(CommandTest, RepliesWithTheirOwnReleaseAreCopiedAndReleasedOnce) {
    // Codes whose replies are cut by a length word stand beside codes that return text. Record(60,
    // 52, 8) has a word smaller than its own offset and still gives exactly 8 bytes. The text
    // without a NUL must gain one in the copy.
    const struct {
        int32_t code;
        std::string record, reply;
    } rows[] = {
        {28, Record(64, 56, 60), Record(64, 56, 60).substr(0, 60)},
        {30, Record(16, 8, 16), Record(16, 8, 16)},
        {45, Record(60, 52, 8), Record(60, 52, 8).substr(0, 8)},
        {47, "no NUL", Text("no NUL")},
        {25, Text("abc"), Text("abc")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.code);
        // Codes up to 30 in this table belong to application control, 45 and 47 to integrity
        // monitoring.
        const uint32_t module = row.code <= 30 ? XELD_MODULE_ID_AC : XELD_MODULE_ID_IM;
        AnswerAt(module, OwnBlock(row.record));
        // The counter runs on through all rows, so each row compares with its own starting value.
        const int before = g_released.load();
        const xeld_agent::Reply reply = Request(row.code, kVm, "b");
        EXPECT_EQ(0, reply.hdr.result);
        EXPECT_EQ(row.reply, reply.body);
        // Checked after the reply has arrived: by then the receiver's block must be gone exactly
        // once, and the reply read above must not have depended on it.
        EXPECT_EQ(before + 1, g_released.load());
        // The events themselves are covered by the table test; they are dropped here so the list
        // does not grow.
        TakeSeen();
    }
}

// The time-out is read for each request and not fixed at start: a value stored while the bridge
// runs appears in the record of the next scan.
TEST_F(CommandTest, RecommendationScanPassesTheConfiguredTimeOut) {
    // Reaches the variable inside the loaded bridge by its symbol name, so renaming it there
    // breaks this test at run time and not at build time.
    std::atomic<int32_t> *timeout = BridgeSymbol<std::atomic<int32_t>>("timeoutEpsecScanRequest");
    ASSERT_NE(nullptr, timeout);
    // The default, which the recommendation rows of the table test also expect in their records.
    EXPECT_EQ(570, timeout->load());
    timeout->store(30);
    const xeld_agent::Reply reply = Request(18, kVm, "req");
    EXPECT_EQ(0, reply.hdr.result);
    const std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(RcRecord(kVm, 30, "req"), seen[0].payload);
    EXPECT_EQ(1u, LogCount(LOG_DEBUG, "EPSEC scan request timeout is : 30 seconds"));
}

// The status record is filled by modules during the query and then written as attributes. Scan
// type 2 becomes 1, type 1 becomes 0, and the integrity types 5 and 4 become 1 and 0. Statuses
// above 5, such as 6, 9 or 0xffffffff, are reported as 4. The offline reason is mapped through
// values of its own: 3 gives 8, 10 gives 15, and 11, which lies beyond them, gives 1 like reason
// 1.
TEST_F(CommandTest, VmStatusAnswerMapsWhatTheScanModulesSet) {
    const struct {
        const char *name;
        std::function<void(xeld_dispatch_vm_status &)> answer;   // empty: the modules set nothing
        const char *attributes;
    } rows[] = {
        {"the bridge's defaults", nullptr,
         "AmStatus:scanStatus=4;scanType=2;flag=false;imScanStatus=4;imScanType=0;rcScanStatus=5;"
         "sapAdapterOutOfDate=false;driverOfflineReason=0;driverFallback=false;"},
        {"a manual scan running, the integrity scan's type 5",
         [](xeld_dispatch_vm_status &s) {
             s.am_scan_type = 2;
             s.am_scan_status = 1;
             s.im_scan_type = 5;
             s.im_scan_status = 0;
             s.rc_scan_status = 2;
         },
         "AmStatus:scanStatus=1;scanType=1;flag=false;imScanStatus=0;imScanType=1;rcScanStatus=2;"
         "sapAdapterOutOfDate=false;driverOfflineReason=0;driverFallback=false;"},
        {"statuses beyond 5 and other scan types",
         [](xeld_dispatch_vm_status &s) {
             s.am_scan_type = 1;
             s.am_scan_status = 6;
             s.im_scan_type = 4;
             s.im_scan_status = 0xffffffff;
             s.rc_scan_status = 9;
         },
         "AmStatus:scanStatus=4;scanType=0;flag=false;imScanStatus=4;imScanType=0;rcScanStatus=4;"
         "sapAdapterOutOfDate=false;driverOfflineReason=0;driverFallback=false;"},
        {"driver offline 3, the flags set",
         [](xeld_dispatch_vm_status &s) {
             s.driver_offline_reason = 3;
             s.status_flag = 7;
             s.sap_adapter_out_of_date = 1;
             s.driver_fallback = 2;
         },
         "AmStatus:scanStatus=4;scanType=2;flag=true;imScanStatus=4;imScanType=0;rcScanStatus=5;"
         "sapAdapterOutOfDate=true;driverOfflineReason=8;driverFallback=true;"},
        {"driver offline 1", [](xeld_dispatch_vm_status &s) { s.driver_offline_reason = 1; },
         "AmStatus:scanStatus=4;scanType=2;flag=false;imScanStatus=4;imScanType=0;rcScanStatus=5;"
         "sapAdapterOutOfDate=false;driverOfflineReason=1;driverFallback=false;"},
        {"driver offline 10", [](xeld_dispatch_vm_status &s) { s.driver_offline_reason = 10; },
         "AmStatus:scanStatus=4;scanType=2;flag=false;imScanStatus=4;imScanType=0;rcScanStatus=5;"
         "sapAdapterOutOfDate=false;driverOfflineReason=15;driverFallback=false;"},
        {"driver offline 11", [](xeld_dispatch_vm_status &s) { s.driver_offline_reason = 11; },
         "AmStatus:scanStatus=4;scanType=2;flag=false;imScanStatus=4;imScanType=0;rcScanStatus=5;"
         "sapAdapterOutOfDate=false;driverOfflineReason=1;driverFallback=false;"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The action keeps a reference to the loop's row, so it must be replaced before the next
        // request; the next round and the code after the loop do that.
        ActOnEvents([&row](xeld_event *e) {
            // An empty function is skipped, since calling one throws. The request then shows the
            // values the bridge put there itself.
            if (e->event_id != XELD_EVENT_DISPATCHER_QUERY_VM || !row.answer) return;
            // The event's result already points to a dispatch result whose data is the status
            // record, so the modules write in place and return nothing.
            row.answer(*(xeld_dispatch_vm_status *)((EventDispatchResult *)e->result)->data);
        });
        const xeld_agent::Reply reply = Request(7, kVm);
        EXPECT_EQ(0, reply.hdr.result);
        EXPECT_EQ(row.attributes, RootAttributes(reply.body));
        const std::vector<Seen> seen = TakeSeen();
        // One query is enough for every attribute; its payload is the VM's name with the NUL.
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(XELD_EVENT_DISPATCHER_QUERY_VM, seen[0].event);
        EXPECT_EQ(kBridge, seen[0].src);
        EXPECT_EQ(Text(kVm), seen[0].payload);
    }

    // A result that is no longer a VM status: the command fails and writes no XML.
    ActOnEvents([](xeld_event *e) {
        // Changing the type alone leaves the data as it was, so this shows that the command tests
        // the type before it reads the record.
        if (e->event_id == XELD_EVENT_DISPATCHER_QUERY_VM) ((EventDispatchResult *)e->result)->type = 6;
    });
    const xeld_agent::Reply failed = Request(7, kVm);
    EXPECT_EQ(-1, failed.hdr.result);
    EXPECT_EQ(0u, failed.hdr.data_len);
}

// The answer comes from the state of the modules and is formed in the bridge itself, so no
// recorder may receive an event for it.
TEST_F(CommandTest, KvvaStatusTellsWhetherEveryModuleIsStarted) {
    const xeld_agent::Reply reply = Request(10);
    EXPECT_EQ(0, reply.hdr.result);
    EXPECT_EQ("KvvaStatus:kvamModulesReady=true;", RootAttributes(reply.body));
    EXPECT_TRUE(TakeSeen().empty());
}

// The command does not reload anything on its own. It leaves an event for the daemon core that
// names the module, and its reply does not wait for the reload.
TEST_F(CommandTest, EngineUpdateAsksTheDaemonCoreToReloadScanControl) {
    EXPECT_EQ(0, Request(8).hdr.result);
    // The event is addressed to the core and not to a module, so it is taken from the core's queue
    // and not found in the recorders' list.
    xeld_event *e = PopCoreEvent();
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(XELD_EVENT_MAIN_RELOAD_MODULE, e->event_id);
    EXPECT_EQ(kCore, e->src);
    // The size must be right before the payload is compared, as the comparison reads as many bytes
    // as the event announces.
    ASSERT_EQ(sizeof(uint32_t), e->payload_size);
    EXPECT_EQ(U32(XELD_MODULE_ID_SCANCTRL), Bytes(e->payload, e->payload_size));
    // The popped event belongs to the test, which has to release it.
    xeld_event_release(e);
    EXPECT_EQ(1u, LogCount(LOG_NOTICE, "cmd_handler - am_update_engine() done"));
}

// After the agent's stop request every command is refused before it does anything, the stop
// request itself included, and the server ends.
TEST_F(CommandTest, AfterTheStopRequestEveryCommandIsRefused) {
    // The stop itself still succeeds and gets its reply; the state it sets applies to the requests
    // that follow.
    const xeld_agent::Reply reply = Request(33);
    EXPECT_EQ(0, reply.hdr.result);
    xeld_event *e = PopCoreEvent();
    ASSERT_NE(nullptr, e);
    // The bridge asks the daemon core to exit and does not end the process itself.
    EXPECT_EQ(XELD_EVENT_MAIN_EXIT, e->event_id);
    xeld_event_release(e);
    EXPECT_EQ(1u, LogCount(LOG_CRIT, "[CmdHandler] Stop IPC channel, XELD is going to shutdown"));
    EXPECT_TRUE(client_.WaitClosed(5000));   // the server's loop saw the same flag

    // The codes for which a refusal is expected, 33 included. Unknown codes such as 21 are left
    // out, since the later check counts one warning for every code in this list.
    const int32_t codes[] = {3,  4,  6,  7,  8,  10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 27, 28,
                             29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
    // Called directly, because the server has closed the connection and would not take another
    // request.
    for (int32_t code : codes) EXPECT_EQ(-1, Direct(code, kVm, "abcd")) << code;
    // The count equals the length of the list, so a command that skips the gate or warns twice is
    // noticed.
    EXPECT_EQ(sizeof codes / sizeof codes[0], LogCount(LOG_WARNING, "since XELD is not at ready state"));
    EXPECT_EQ(1u, LogCount(LOG_WARNING, "cmd_handler - Ingore am_scan_enqueue_manual() since XELD is not at ready "
                                        "state"));
    EXPECT_TRUE(TakeSeen().empty());
    // A second exit event would mean that the repeated stop request got through. With a wait of 0
    // the queue is just looked at.
    EXPECT_EQ(nullptr, PopCoreEvent(0));
}

// wx knows no main thread here, as in the daemon: a request mutes the wx messages of its own
// thread and leaves wx's process-wide switch, which every thread would share, alone.
TEST_F(CommandTest, ARequestMutesTheWxMessagesOfItsOwnThreadOnly) {
    ASSERT_TRUE(wxLog::IsEnabled());
    // -1 stands for "the hook never ran", which differs from both states it can report.
    std::atomic<int> muted{-1}, wx_on{-1};
    // Looks at both switches from inside the request and then holds the request there, so the test
    // thread can compare its own state at the same moment.
    ActOnEvents([&](xeld_event *e) {
        if (e->event_id != XELD_EVENT_AMSCAN_START) return;
        muted = xeld_log_wx_muted();
        wx_on = wxLog::IsEnabled() ? 1 : 0;
        probe_note(XELD_MODULE_ID_ODS, "enter", 0);
        probe_gate_wait("held");
    });
    // On a thread of its own, since the request stays blocked at the gate until this thread opens
    // it.
    std::thread request([] { Direct(3, kVm); });
    // Returns when the request is known to be inside the delivery; a look at the mute state before
    // that would prove nothing.
    ASSERT_TRUE(probe_wait(XELD_MODULE_ID_ODS, "enter", 1));
    EXPECT_EQ(0, xeld_log_wx_muted());   // this thread, while the other one's request runs
    // Must come before the join, which would otherwise wait for a request that is itself waiting
    // for the gate.
    probe_gate_open("held");
    request.join();
    EXPECT_EQ(1, muted.load());
    EXPECT_EQ(1, wx_on.load());

    // On the calling thread: muted inside, as before afterwards.
    muted = -1;
    // The same hook now runs on this thread, where nobody else could open the gate, so it relies
    // on the gate having been opened above.
    EXPECT_EQ(0, Direct(3, kVm));
    EXPECT_EQ(1, muted.load());
    // The request has to undo the muting on its way out, or this thread would stay silent for wx
    // from then on.
    EXPECT_EQ(0, xeld_log_wx_muted());
    EXPECT_TRUE(wxLog::IsEnabled());
}

// Without the outside modules loaded nothing answers: scans and the quarantine count that as 0,
// the generic sender and the record replies as -1.
TEST_F(RequestTest, CommandsToModulesThatAreNotLoaded) {
    // Uses the base fixture, which adds no recorders, so the bridge starts without any of the
    // receivers that CommandTest provides.
    StartBridge();
    // The bodies are valid on purpose: with 1540 bytes the inventory build passes its size check,
    // so its -1 comes from the missing receiver and not from a refusal. Metrics and the sensor
    // indicator count a missing answer as 0 with an empty reply.
    const struct {
        int32_t code;
        std::string body;
        int32_t result;
    } rows[] = {
        {3, "", 0}, {6, "", 0}, {12, "", 0}, {17, "q1", 0}, {49, "q1", 0}, {18, "r", 0},
        {24, std::string(1540, 'i'), -1}, {42, "", -1}, {25, "q", -1}, {28, "s", -1}, {47, "b", -1},
        {29, "", 0}, {31, "x", 0}, {48, "", -1},
    };
    for (const auto &row : rows) {
        const xeld_agent::Reply reply = Request(row.code, kVm, row.body);
        EXPECT_EQ(row.result, reply.hdr.result) << row.code;
        // Whatever the result is, no reply data may be made up when nobody answered.
        EXPECT_EQ(0u, reply.hdr.data_len) << row.code;
    }
    // A lower bound and not an exact count: each of the rows must leave at least one such warning
    // on average, and further ones do no harm.
    EXPECT_LE(sizeof rows / sizeof rows[0], LogCount(LOG_WARNING, "is not found, skipped"));
}
