// The node lists of a scan result (detections, errors, archive members), member texts, the values
// a result starts the pass with, and the timing record. Nodes and their texts belong to the result;
// a list stops growing at its module count option or when memory runs out, leaving it unchanged.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "data_type_table.h"
#include "scanctrl_options.h"
#include "scanctrl_scan.h"
#include "xeld_log.h"

namespace {

// Links node at the tail and counts it. It never writes node->next, so the node must arrive with
// next null, as calloc leaves it. The module count limit is the caller's to check before the call.
template <typename Node>
void Append(Node *node, Node *&head, Node *&tail, int32_t &count) {
    if (tail) tail->next = node;
    else head = node;
    tail = node;
    count++;
}

// Copies text into a heap text; false only when there was a text and it could not be copied.
bool CopyText(const char *text, char **out) {
    *out = text ? strdup(text) : nullptr;
    return text == nullptr || *out != nullptr;
}

constexpr size_t kExtensionNeedle = 64;  // ";ext;" is searched for within 63 bytes

// Whether an extension list (";doc;dot;") holds the extension, compared in lower case.
bool ListHolds(const char *list, const char *extension) {
    if (list == nullptr) return false;
    char needle[kExtensionNeedle];
    size_t n = 0;
    needle[n++] = ';';
    // Only the extension is lowered, so list entries must already be in lower case to match.
    for (const char *c = extension; *c && n < sizeof needle - 1; c++) needle[n++] = (char)tolower((unsigned char)*c);
    // The closing ';' makes the match exact: "DOC" becomes ";doc;", which is not found in
    // ";docx;". An extension of 62 or more characters leaves no room for it, so its first 62
    // characters then match as the beginning of an entry.
    if (n < sizeof needle - 1) needle[n++] = ';';
    needle[n] = '\0';
    return strstr(list, needle) != nullptr;
}

// 1 when the extension does not suit the data type of row: for a row that takes any extension
// ('*'), the rows claiming the extension decide in table order, the first of the same type ending
// the search with 0.
int32_t Mismatch(const dt_row &row, const char *extension, int32_t type, int32_t subtype) {
    // A row without a list gives 1 for every extension, since ListHolds finds nothing in a null
    // list.
    if (row.exts == nullptr || row.exts[0] != '*') return ListHolds(row.exts, extension) ? 0 : 1;
    // Stays 0 when no row claims the extension, so an unknown extension is no mismatch. A claimant
    // of another type sets 1, but the search goes on because a later row may still fit.
    int32_t mismatch = 0;
    for (int32_t i = 0; i < g_ulNumOfDtTable; i++) {
        const dt_row &claimant = DataTypeTable[i];
        if (!ListHolds(claimant.claimed_exts, extension)) continue;
        if (dt_row_fits(&claimant, type, subtype)) return 0;
        mismatch = 1;
    }
    return mismatch;
}

}  // namespace

void sctrl_scan_result_start_values(xeld_scan_result *result, uint32_t request_option) {
    if (result == nullptr) return;
    result->option = request_option | XELD_SCAN_OPT_RECORD_DATA_TYPE;
    result->detection_aggressiveness = -100;
    result->prevention_level = 1;
    result->detection_level = 0;
}

// Returns 0 when the node was added and -1 otherwise. The SHA-1 and both times are taken from
// result as they stand now, so they must be set before the call.
int sctrl_scan_add_virus_info(xeld_scan_result *result, const char *member_text, const char *name,
                              int32_t kind, int32_t major_type) {
    if (result == nullptr || result->nr_virus_info >= sctrl_virus_info_count) return -1;
    xeld_scan_virus_info *node = static_cast<xeld_scan_virus_info *>(calloc(1, sizeof *node));
    if (node == nullptr) return -1;
    // Whichever copy fails, detected_sha1 is still null, so only the member text and the node need
    // freeing.
    if (!CopyText(member_text, &node->name_in_archive) || !CopyText(result->current_sha1, &node->detected_sha1)) {
        free(node->name_in_archive);
        free(node);
        return -1;
    }
    snprintf(node->name, sizeof node->name, "%s", name ? name : "");
    node->virus_type = (uint32_t)kind;
    node->major_type = (uint32_t)major_type;
    node->creation_time_ns = result->creation_time_ns;
    node->modification_time_ns = result->modification_time_ns;
    Append(node, result->virus_info_head, result->virus_info_tail, result->nr_virus_info);
    return 0;
}

xeld_scan_error_info *sctrl_scan_add_error_info(xeld_scan_result *result, const char *text, int32_t code) {
    if (result == nullptr || result->nr_error_info >= sctrl_error_info_count) return nullptr;
    xeld_scan_error_info *node = static_cast<xeld_scan_error_info *>(calloc(1, sizeof *node));
    if (node == nullptr) return nullptr;
    if (!CopyText(text, &node->message)) {
        free(node);
        return nullptr;
    }
    node->error_code = code;
    Append(node, result->error_info_head, result->error_info_tail, result->nr_error_info);
    return node;
}

xeld_scan_object_info *sctrl_scan_add_object_info(xeld_scan_result *result, const char *member,
                                                  const char *extension, int32_t type, int32_t subtype,
                                                  int32_t *mismatch) {
    // Cleared before anything can fail, so the caller reads 0 when no node is added.
    if (mismatch) *mismatch = 0;
    if (result == nullptr || result->nr_object_info >= sctrl_object_info_count) return nullptr;
    const dt_row *row = FindDataTypeRow(type, subtype);
    // A type without a row borrows the MIME type of the table's first row; with an empty table the
    // text stays null.
    const char *mime = row ? row->mime_type : g_ulNumOfDtTable > 0 ? DataTypeTable[0].mime_type : nullptr;

    xeld_scan_object_info *node = static_cast<xeld_scan_object_info *>(calloc(1, sizeof *node));
    if (node == nullptr) return nullptr;
    bool copied = true;
    if (member != nullptr) {
        // Two parentheses and the terminator: "a.txt" needs 5 + 3 = 8 bytes for "(a.txt)".
        size_t size = strlen(member) + 3;
        node->name = static_cast<char *>(malloc(size));
        if (node->name) snprintf(node->name, size, "(%s)", member);
        copied = node->name != nullptr;
    }
    // The extension is copied last, so a failure anywhere in this chain leaves it null and the
    // cleanup below need not free it.
    copied = copied && CopyText(mime, &node->mime_type) && CopyText(extension, &node->extension);
    if (!copied) {
        free(node->name);
        free(node->mime_type);
        free(node);
        return nullptr;
    }
    node->data_type = type;
    node->data_subtype = subtype;
    // Judged only against a row that was really found, not the borrowed first one, so an unknown
    // type keeps 0.
    if (mismatch && extension && row) *mismatch = Mismatch(*row, extension, type, subtype);
    Append(node, result->object_info_head, result->object_info_tail, result->nr_object_info);
    return node;
}

// Writes the nested member path into buffer, which must hold SCTRL_MEMBER_TEXT_SIZE bytes. At
// layer 3, with chain names "a.zip" and "b.zip" at 1 and 2 and the file "c.txt", the text is
// "(a.zip(b.zip(c.txt)))", or "(c.txt)" for the own name only. Without a member layer it returns
// null and leaves buffer empty.
const char *sctrl_format_member_path(const SKPFCB *pfcb, char *buffer, int own_name_only) {
    buffer[0] = '\0';
    if (pfcb == nullptr || pfcb->pf_Layer <= 0) return nullptr;
    size_t used = 0;
    auto add = [&](const char *a, const char *b) {
        if (used >= SCTRL_MEMBER_TEXT_SIZE - 1) return;
        int n = snprintf(buffer + used, SCTRL_MEMBER_TEXT_SIZE - used, "%s%s", a, b ? b : "");
        // snprintf returns the length it wanted, not what it wrote, so used is capped at the last
        // byte. Once there, later pieces are skipped, and a cut path may lack its closing
        // parentheses.
        used = n < 0 ? used : std::min<size_t>(used + (size_t)n, SCTRL_MEMBER_TEXT_SIZE - 1);
    };
    // Keeps the chain index inside pf_ChainName; deeper levels are left out of the text.
    int32_t layer = pfcb->pf_Layer < SK_MAX_CHAIN ? pfcb->pf_Layer : SK_MAX_CHAIN - 1;
    if (own_name_only) {
        add("(", pfcb->pf_FileName);
        add(")", nullptr);
        return buffer;
    }
    for (int32_t i = 1; i < layer; i++) add("(", pfcb->pf_ChainName[i]);
    add("(", pfcb->pf_FileName);
    add(")", nullptr);
    for (int32_t i = 1; i < layer; i++) add(")", nullptr);
    return buffer;
}

std::string sctrl_target_prefix(const xeld_scan_result *result) {
    return std::string(result && result->path ? result->path : "") + ": ";
}

// g_timer_new starts the timer at once, so timing begins here. The caller gets a complete record
// or null, and releases it with am_time_info_delete.
struct am_time_info *am_time_info_new(void) {
    am_time_info *record = g_try_new0(am_time_info, 1);
    if (record == nullptr) {
        XELD_LOG(LOG_ERR, "g_new0() fail.");
        return nullptr;
    }
    record->timer = g_timer_new();
    if (record->timer == nullptr) {
        XELD_LOG(LOG_ERR, "g_timer_new() fail.");
        g_free(record);
        return nullptr;
    }
    return record;
}

void am_time_info_show(int32_t id, const struct am_time_info *record, const char *path) {
    if (record == nullptr) {
        XELD_LOG(LOG_ERR, "am_time_info_show(): time info is NULL, path=%s", path ? path : "");
        return;
    }
    // Prints the stored figures without reading the timer, so they must be filled in beforehand.
    XELD_LOG(LOG_NOTICE, "[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", id, record->engine_phase,
             record->action_phase, record->total, path ? path : "");
}

void am_time_info_delete(struct am_time_info *record) {
    if (record == nullptr) return;
    // The timer is a separate allocation that g_free on the record would not release.
    if (record->timer) g_timer_destroy(record->timer);
    g_free(record);
}
