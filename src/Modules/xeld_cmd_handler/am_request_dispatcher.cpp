// The request dispatcher: one table gives each request code its command, how the request body
// reaches it and how its reply is formed. A buffer reply is read only inside the record the
// receiver handed back; its length word is capped at the record's size.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include <wx/mstream.h>

#include "am_command_events.h"
#include "am_commands.h"
#include "cmd_handler_globals.h"
#include "metrics_event.h"
#include "status_request.h"
#include "wx_log_switch.h"
#include "xeld_log.h"

namespace {

// How the body reaches the command.
enum class Body {
    kNone,
    kBytes,    // address and length as received
    kCopied,   // as kBytes; the command sends a copy on, so it costs twice its size while it runs
    kText,     // a NUL-terminated copy: the text ends at the body's end or its first NUL
    kUtf8,     // decoded as UTF-8 (invalid: empty)
    kXml,      // in a memory input stream, for the commands that parse XML
    kInt32,    // the first four bytes in host order, after the line of the row's label
};

// How the reply is formed once the command returned.
enum class Reply {
    kNone,
    kTextAlways,      // the command's text, whatever the result
    kTextOnSuccess,   // the command's text, on 0
    kXml,             // the answer object as XML on 0 (writer flag clear)
    kXmlFlagged,      // the answer object as XML on 0 (writer flag set)
    kBufferText,      // the answered text, its terminating NUL counted
    kBufferWord,      // the answered record, its length the u32 at the row's offset
    kBufferAnswered,  // the answered bytes and their length, when both are not 0
};

// What one request hands its command and what the command leaves for the reply.
struct Call {
    const char *vm = "";
    const void *body = nullptr;
    uint32_t len = 0;
    const char *text = nullptr;                         // Body::kText
    wxString utf8;                                      // Body::kUtf8
    std::unique_ptr<wxMemoryInputStream> xml;           // Body::kXml
    int32_t number = 0;                                 // Body::kInt32
    wxString reply_text;                                // Reply::kText*
    std::unique_ptr<KvaCore::XMLObject> answer;         // Reply::kXml*
    ResultBlock buffer;                                 // Reply::kBuffer*

    // An empty answer object of the row's class, which the call then owns.
    template <class T>
    T &Answer() {
        T *object = new T;
        answer.reset(object);
        return *object;
    }
};

struct RequestRow {
    int32_t code;
    uint32_t max_body;    // the largest body the server reads for it
    Body body;
    Reply reply;
    uint32_t word_at;     // Reply::kBufferWord: the length word's offset
    const char *label;    // Body::kInt32: the name in the request's line
    int32_t (*run)(Call &call);
};

// The largest body of each code, refused before allocation above it, so that a header cannot have
// more allocated than its command can use.
// Codes that take no body: a small one is read and dropped rather than refused.
const uint32_t kNoBody = 4u << 10;
// Past the exact record sizes: a number (codes 20, 41) or the inventory request (code 24) the
// command reads from the front of a body of up to 4 KiB, so a longer record of a later agent is
// taken, not refused.
const uint32_t kRecordFrontBody = 4u << 10;
const uint32_t kEntryNameBody = 1024;         // a quarantined entry's name, within its 1,024-byte path
const uint32_t kPathBody = 4u << 10;          // an output path, PATH_MAX
// Past what the commands say, the project's own bounds: the recommendation scan's request is
// decoded into wide text, so it stays at 1 MiB; a notification is short (the store keeps
// kMaxNotificationLen of one at most); a push is kilobytes and parsing one costs several times its
// size; the opaque records handed on to other modules (rule sets, baselines, inventories) get the
// push's bound.
const uint32_t kScanRequestBody = 1u << 20;
const uint32_t kPushBody = kMaxConfigLen;
const uint32_t kRecordBody = kMaxConfigLen;
// A body decoded into wide text costs about nine times its bytes while the command runs.
const uint32_t kWideTextCost = 9;
// The synchronous scan's request read as it came: its JSON tree (up to 40 times a list of short
// items: a one-digit number or an empty text is a node of 80 bytes), the record's slot array (4x)
// and the body itself, measured at 45x; the request takes what the bodies' budget allows at that
// cost (1,398,101 bytes).
const uint32_t kSyncScanCost = 48;
const uint32_t kSyncScanBody = (uint32_t)(kBodyBudget / kSyncScanCost);

using KvaPluginAm::CAmStatus;
using KvaPluginAm::CKvvaStatus;
using KvaPluginAm::CMetricsEvent;

const RequestRow kRequests[] = {
    {1, kPushBody, Body::kBytes, Reply::kTextAlways, 0, nullptr,
     [](Call &c) { return am_store_global_config(c.body, c.len, c.reply_text); }},
    {2, kPushBody, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return am_store_vm_config(c.vm, c.body, c.len); }},
    {3, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return am_scan_enqueue_scheduled(c.vm); }},
    {4, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return am_scan_enqueue_manual(c.vm); }},
    {5, kSyncScanBody, Body::kBytes, Reply::kTextAlways, 0, nullptr,
     [](Call &c) { return am_scan_sync_manual(c.vm, (const char *)c.body, c.len, c.reply_text); }},
    {6, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return am_scan_cancel(c.vm); }},
    {7, kNoBody, Body::kNone, Reply::kXml, 0, nullptr,
     [](Call &c) { return am_scan_get_status(c.vm, c.Answer<CAmStatus>()); }},
    {8, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &) { return am_update_engine(); }},
    {9, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &) { return am_update_pattern(); }},
    {10, kNoBody, Body::kNone, Reply::kXml, 0, nullptr,
     [](Call &c) { return am_get_kvva_status(c.Answer<CKvvaStatus>()); }},
    {11, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return am_delete_vm(c.vm); }},
    {12, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return am_stop_vm(c.vm); }},
    {13, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return am_vmotion_save(c.vm); }},
    {14, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return am_vmotion_restore(c.vm); }},
    {15, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return im_scan_enqueue_baseline(c.vm); }},
    {16, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &c) { return im_scan_enqueue_incremental(c.vm); }},
    {17, kEntryNameBody, Body::kText, Reply::kNone, 0, nullptr,
     [](Call &c) { return am_quarantine_file_restore(c.vm, c.text); }},
    {18, kScanRequestBody, Body::kUtf8, Reply::kTextAlways, 0, nullptr,
     [](Call &c) { return am_recommendation_scan(c.vm, timeoutEpsecScanRequest.load(), c.utf8, c.reply_text); }},
    {19, kMaxNotificationLen, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return am_notify(c.vm, c.body, c.len); }},
    {20, kRecordFrontBody, Body::kInt32, Reply::kNone, 0, "SAPSCAN_ABILITY",
     [](Call &c) { return am_set_sapscan_ability(c.number); }},
    {22, kNoBody, Body::kNone, Reply::kXmlFlagged, 0, nullptr,
     [](Call &c) { return am_get_metrics(c.Answer<CMetricsEvent>()); }},
    {23, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &) { return am_rts_schedule_check(); }},
    {24, kRecordFrontBody, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return ac_build_inventory(c.vm, c.body, c.len); }},
    {25, kRecordBody, Body::kCopied, Reply::kBufferText, 0, nullptr,
     [](Call &c) { return ac_get_inventory(c.vm, c.body, c.len, c.buffer); }},
    {26, kRecordBody, Body::kCopied, Reply::kNone, 0, nullptr,
     [](Call &c) { return ac_set_rulesets(c.vm, c.body, c.len); }},
    {27, kRecordBody, Body::kCopied, Reply::kNone, 0, nullptr,
     [](Call &c) { return ac_set_config(c.vm, c.body, c.len); }},
    {28, kRecordBody, Body::kBytes, Reply::kBufferWord, 56, nullptr,
     [](Call &c) { return ac_get_status(c.vm, c.body, c.len, c.buffer); }},
    {29, kNoBody, Body::kNone, Reply::kBufferAnswered, 0, nullptr,
     [](Call &c) { return ac_get_metrics(c.vm, c.buffer); }},
    {30, kRecordBody, Body::kBytes, Reply::kBufferWord, 8, nullptr,
     [](Call &c) { return ac_check_running_process_status(c.vm, c.body, c.len, c.buffer); }},
    {31, kRecordBody, Body::kCopied, Reply::kTextAlways, 0, nullptr,
     [](Call &c) { return am_get_sensor_indicator(c.reply_text, c.body, c.len); }},
    {32, kRecordBody, Body::kCopied, Reply::kTextAlways, 0, nullptr,
     [](Call &c) { return am_get_sensor_activity(c.reply_text, c.body, c.len); }},
    {33, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &) { return am_stop_process(); }},
    {34, kRecordBody, Body::kCopied, Reply::kNone, 0, nullptr,
     [](Call &c) { return rtim_set_config(c.vm, c.body, c.len); }},
    {35, kRecordBody, Body::kCopied, Reply::kNone, 0, nullptr,
     [](Call &c) { return sensor_set_xdr_config(c.vm, c.body, c.len); }},
    {36, kPathBody, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return am_get_rts_topn_scanned_files(c.body, c.len); }},
    {37, kPathBody, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return am_get_rts_topn_busy_process(c.body, c.len); }},
    {38, kPathBody, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return am_get_rts_topn_dir_path(c.body, c.len); }},
    {39, kNoBody, Body::kNone, Reply::kNone, 0, nullptr, [](Call &) { return am_ipc_hang_test(); }},
    {40, kRecordBody, Body::kBytes, Reply::kTextAlways, 0, nullptr,
     [](Call &c) { return sensor_handle_command(c.reply_text, c.body, c.len); }},
    {41, kRecordFrontBody, Body::kInt32, Reply::kNone, 0, "SELF_PROTECTION",
     [](Call &c) { return am_set_self_protection(c.number); }},
    {42, kRecordBody, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return im_build_baseline(c.vm, c.body, c.len); }},
    {43, kRecordBody, Body::kBytes, Reply::kNone, 0, nullptr,
     [](Call &c) { return im_scan_for_changes(c.vm, c.body, c.len); }},
    {44, kRecordBody, Body::kCopied, Reply::kNone, 0, nullptr,
     [](Call &c) { return im_set_ruleset(c.vm, c.body, c.len); }},
    {45, kRecordBody, Body::kBytes, Reply::kBufferWord, 52, nullptr,
     [](Call &c) { return im_get_status(c.vm, c.body, c.len, c.buffer); }},
    {46, kRecordBody, Body::kCopied, Reply::kNone, 0, nullptr,
     [](Call &c) { return im_migrate_baseline(c.vm, c.body, c.len); }},
    {47, kRecordBody, Body::kBytes, Reply::kBufferText, 0, nullptr,
     [](Call &c) { return im_get_baseline(c.vm, c.body, c.len, c.buffer); }},
    {48, kNoBody, Body::kNone, Reply::kTextOnSuccess, 0, nullptr, [](Call &c) { return sap_get_status(c.reply_text); }},
    {49, kEntryNameBody, Body::kText, Reply::kNone, 0, nullptr,
     [](Call &c) { return am_quarantine_file_delete(c.vm, c.text); }},
};

const RequestRow *FindRequest(int32_t code) {
    for (const RequestRow &row : kRequests)
        if (row.code == code) return &row;
    return nullptr;
}

// Prepares the body for the row's command; false when the command must not run.
bool PassBody(const RequestRow &row, Call &call, std::unique_ptr<char[]> &text_copy) {
    switch (row.body) {
    case Body::kNone:
    case Body::kBytes:
    case Body::kCopied:
        return true;
    case Body::kText:
        text_copy.reset(new (std::nothrow) char[(size_t)call.len + 1]());
        if (!text_copy) return false;
        if (call.len) memcpy(text_copy.get(), call.body, call.len);
        call.text = text_copy.get();
        return true;
    case Body::kUtf8:
        if (call.body) call.utf8 = wxString::FromUTF8((const char *)call.body, call.len);
        return true;
    case Body::kXml:
        call.xml.reset(new wxMemoryInputStream(call.body, call.len));
        return true;
    case Body::kInt32: {
        // Fewer than four bytes hold no number: the line shows 0 and the command does not run.
        const bool whole = call.body && call.len >= sizeof(int32_t);
        if (whole) memcpy(&call.number, call.body, sizeof call.number);
        XELD_LOG(LOG_ERR, "[AMCMDIPC] do_rq(%s) -- set enable to (valid:%p), (enable:%d)", row.label, call.body,
                 whole ? call.number : 0);
        return whole;
    }
    }
    return false;
}

void WriteText(wxOutputStream &stream, const wxString &text) {
    if (text.empty()) return;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    stream.Write(utf8.data(), utf8.length());
}

// The reply buffer of a buffer row as a malloc'ed block of exactly its length, taken over when it
// can be and copied when the block needs its own release, lacks a NUL within its size, or is
// longer than the reply. False when there is no block or it is too short for its length word.
bool FormBuffer(const RequestRow &row, ResultBlock &block, void **buffer, uint32_t *length) {
    *buffer = nullptr;
    *length = 0;
    if (row.reply == Reply::kBufferAnswered) {
        if (!block.data || block.size == 0) return true;   // nothing to send
        if (block.size > UINT32_MAX) return false;
        *buffer = block.data;
        *length = (uint32_t)block.size;
        block = ResultBlock();
        return true;
    }
    if (!block.data) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] do_rq(%d) -- no reply record came back", row.code);
        return false;
    }
    const bool known = block.size != kUnknownResultSize;
    uint64_t n;       // reply bytes that come from the block
    uint64_t total;   // reply length
    if (row.reply == Reply::kBufferText) {
        n = known ? strnlen((const char *)block.data, block.size) : strlen((const char *)block.data);
        total = n + 1;
    } else {
        if (known && block.size < (uint64_t)row.word_at + sizeof(uint32_t)) {
            XELD_LOG(LOG_ERR, "[AMCMDIPC] do_rq(%d) -- reply record of %ju bytes ends before its length at byte %u",
                     row.code, (uintmax_t)block.size, row.word_at);
            return false;
        }
        uint32_t word;
        memcpy(&word, (const char *)block.data + row.word_at, sizeof word);
        n = total = known && word > block.size ? block.size : word;
    }
    if (total > UINT32_MAX) return false;
    const bool whole = !block.release && (!known || n < block.size || row.reply == Reply::kBufferWord);
    if (whole) {
        *buffer = block.data;
        block = ResultBlock();
    } else {
        char *copy = (char *)malloc(total ? total : 1);
        if (!copy) return false;
        memcpy(copy, block.data, n);
        if (total > n) copy[n] = '\0';
        *buffer = copy;
    }
    *length = (uint32_t)total;
    return true;
}

}  // namespace

cmd_body_limit do_rq_body_limit(int32_t code) {
    const RequestRow *row = FindRequest(code);
    // An unknown code is answered -1 by do_rq; a small body is read first, as for a code without one.
    if (!row) return {kNoBody, 1};
    if (code == 5) return {row->max_body, kSyncScanCost};
    const bool copied = row->body == Body::kText || row->body == Body::kCopied;
    return {row->max_body, row->body == Body::kUtf8 ? kWideTextCost : copied ? 2u : 1u};
}

int32_t do_rq(const KvAmRqHdr *hdr, const void *body, uint32_t len, wxOutputStream &text, void **reply,
              uint32_t *reply_len) {
    WxLogOff quiet;
    const RequestRow *row = FindRequest(hdr->code);
    if (!row) {
        XELD_LOG(LOG_ERR, "[AMCMDIPC] unexpected type code %d", hdr->code);
        return -1;
    }
    Call call;
    call.vm = hdr->vm_id;
    call.body = body;
    call.len = body ? len : 0;
    std::unique_ptr<char[]> text_copy;
    if (!PassBody(*row, call, text_copy)) return -1;

    int32_t rc = row->run(call);

    switch (row->reply) {
    case Reply::kNone:
        break;
    case Reply::kTextAlways:
        WriteText(text, call.reply_text);
        break;
    case Reply::kTextOnSuccess:
        if (rc == 0) WriteText(text, call.reply_text);
        break;
    case Reply::kXml:
    case Reply::kXmlFlagged:
        if (rc == 0 && call.answer) call.answer->ToXML(text, 0, row->reply == Reply::kXmlFlagged);
        break;
    case Reply::kBufferText:
    case Reply::kBufferWord:
    case Reply::kBufferAnswered: {
        if (rc != 0) break;
        void *buffer;
        uint32_t length;
        if (!FormBuffer(*row, call.buffer, &buffer, &length)) {
            rc = -1;
            break;
        }
        if (reply && reply_len) {
            *reply = buffer;
            *reply_len = length;
        } else {
            free(buffer);
        }
        break;
    }
    }
    release_block(call.buffer);
    return rc;
}
