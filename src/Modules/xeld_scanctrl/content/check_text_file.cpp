// The text-file classifier: one pass over the first 4096 bytes after the mark that rejects
// control bytes, ORs in the tags it meets at each "<" and counts separators per line; then the
// closing root tag at the very end of the file and the separated-values verdict.
#include <string.h>

#include <algorithm>

#include "bt_builtins.h"
#include "match_tags.h"
#include "plugin_io.h"
#include "scan_step.h"
#include "scan_text_type.h"
#include "xeld_log.h"

namespace {

constexpr size_t kSample = 4096;
constexpr size_t kRootTagMax = 64;
constexpr size_t kTailMax = 128;

bool is_alnum(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_leading_blank(unsigned c) { return c == '\t' || c == ' ' || c == '\n' || c == '\r' || c == '\f'; }
bool is_control(unsigned c) { return (c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F); }
bool is_surrogate(unsigned c) { return c >= 0xD800 && c <= 0xDFFF; }

// Tabs, semicolons and commas: counted on a line, and the count every line is expected to have
// (0 once a line differed).
struct Separators {
    uint32_t count[3] = {};
    void Add(unsigned c) { count[c == '\t' ? 0 : c == ';' ? 1 : 2]++; }
};

struct LineCounter {
    Separators line, expected;
    bool quoted = false;
    bool disqualified = false;
    uint32_t chars = 0;  // characters on the current line
    int number = 0;      // complete lines counted

    // The current line against the expected counts.
    void Compare() {
        for (int k = 0; k < 3; k++)
            if (expected.count[k] != line.count[k]) expected.count[k] = 0;
    }
    bool Any() const { return expected.count[0] || expected.count[1] || expected.count[2]; }

    // A line end outside quotes, while the counts still agree.
    void EndLine() {
        if (number == 0) expected = line;
        else Compare();
        if (!Any()) disqualified = true;
        number++;
        line = Separators();
        quoted = false;
        chars = 0;
    }
};

// The closing tag at the end of the file names the remembered root tag: "</root>" and blanks.
bool check_root_tag(SKIOPlugIn *plugin, int encoding, int64_t size, size_t skip, const uint8_t *root_tag,
                    size_t root_len) {
    const size_t unit = bt_unit_size(encoding);
    const size_t n = (size_t)std::min<int64_t>((int64_t)kTailMax, size);
    if (!plugin_seek(plugin, -(int64_t)n, 2, size - (int64_t)n)) return false;
    uint8_t tail[kTailMax];
    int64_t got = plugin_read_full(plugin, tail, n);
    if (got < 0) return false;
    // In UTF-16 the tail's units start where the file's units do (a file of odd size would
    // otherwise be read one byte off).
    const size_t from = unit == 2 && ((size - (int64_t)n - (int64_t)skip) & 1) ? 1 : 0;
    if ((size_t)got <= from) return false;
    const uint8_t *t = tail + from;
    const size_t len = bt_whole_units((size_t)got - from, encoding);
    const size_t back = bt_chars_rskip(&bt_chars_html_chars, 0x2, t, len, encoding);
    if (back > len) return false;  // all blank
    const size_t gt = len - back;
    if (gt == 0 || bt_unit_char(t + gt, encoding) != '>') return false;
    const size_t to_lt = bt_chars_rfind(&bt_chars_html_chars, 0x100, t, gt, encoding);
    if (to_lt > gt) return false;
    const size_t lt = gt - to_lt;
    if (bt_unit_char(t + lt + unit, encoding) != '/') return false;
    const size_t name = lt + 2 * unit;
    const size_t name_len = gt > name ? gt - name : 0;
    return memcmp(t + name, root_tag, std::min(name_len, root_len)) == 0;
}

// Whether the sample is text read in encoding e: no control, and in UTF-16 surrogates only in
// pairs. The unit that is not is logged.
bool is_text(const uint8_t *buf, size_t filled, int e, size_t skip, int encoding, int sniffed, int64_t size) {
    const size_t unit = bt_unit_size(e);
    bool pending_surrogate = false;
    for (size_t i = 0; i + unit <= filled; i += unit) {
        const unsigned c = bt_unit_value(buf + i, e);
        const long offset = (long)(skip + i);
        if (pending_surrogate && !is_surrogate(c)) {
            XELD_LOG(LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02X@%ld/%d", encoding, sniffed, c, offset,
                     (int)size);
            return false;
        }
        if (!pending_surrogate && is_control(c)) {
            XELD_LOG(LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02x@%ld/%d", encoding, sniffed, c, offset,
                     (int)size);
            return false;
        }
        pending_surrogate = !pending_surrogate && unit == 2 && is_surrogate(c);
    }
    return true;
}

}  // namespace

int check_text_file(SKIOPlugIn *plugin, size_t skip, int encoding, int sniffed, int *lines) {
    const int e = scan_encoding(encoding);
    const size_t unit = bt_unit_size(e);
    if (lines) *lines = 0;
    XELD_LOG(LOG_NOTICE, "check_text_file(%d,%d) doing: ...", encoding, sniffed);
    // The 64-bit size where the record has it: the 32-bit word wraps past 4 GiB, and the tail
    // check below would take a file of 4 GiB + 100 bytes for one of 100.
    int64_t size = 0;
    int rc;
    if (plugin && SK_IOPLUGIN_HAS(plugin, cf_GetSizeEx)) {
        rc = plugin->cf_GetSizeEx(plugin->cf_Handle, &size);
    } else {
        int32_t size32 = 0;
        rc = plugin && plugin->cf_GetSize ? plugin->cf_GetSize(plugin->cf_Handle, &size32) : -22;
        size = (uint32_t)size32;  // the head's size word is 32 bits
    }
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ioplugin->cf_GetSize() failed: %d", rc);
        return 0;
    }
    if (!plugin_seek(plugin, (int64_t)skip, 0, (int64_t)skip)) return 0;

    uint8_t buf[kSample];
    size_t filled = 0;
    while (filled < sizeof buf) {
        int64_t got = plugin_read(plugin, buf + filled, sizeof buf - filled);
        if (got < 0) return 0;
        filled += (size_t)got;
        if ((size_t)got < unit || skip + filled > kSample - 1) break;
    }
    // Empty when the first read brings nothing and there was no mark before it; not by the size word,
    // which wraps to 0 at every 4 GiB: a text file of such a size was taken for empty, so no text.
    if (filled == 0 && skip == 0) return 0;

    // Text that the sniffer took for UTF-16 but no mark said so is judged as UTF-16: read unit by
    // unit in 8 bits, its characters' bytes would be taken for controls.
    const bool sniffed_utf16 = (sniffed == BT_ENC_UTF16LE || sniffed == BT_ENC_UTF16BE) && sniffed != e;
    if (!is_text(buf, filled, sniffed_utf16 ? sniffed : e, skip, encoding, sniffed, size)) return 0;

    unsigned result = 0;
    LineCounter counter;
    bool leading = true;  // every character so far was TAB, space, LF, CR or FF
    const uint8_t *root_tag = nullptr;
    size_t root_len = 0;
    for (size_t i = 0; i + unit <= filled; i += unit) {
        const unsigned c = bt_unit_value(buf + i, e);
        const long offset = (long)(skip + i);
        if (leading && !is_leading_blank(c) && c != '<') leading = false;
        switch (c) {
        case '\t':
        case ';':
        case ',':
            if (!counter.quoted && !counter.disqualified) counter.line.Add(c);
            break;
        case '"':
            if (!counter.disqualified) counter.quoted = !counter.quoted;
            break;
        case '<': {
            int id = match_tags(!leading, buf, i, filled, e);
            // Text that the sniffer took for UTF-16 is read here unit by unit in encoding 0.
            if (id == 0 && sniffed == BT_ENC_UTF16LE && sniffed != e && offset % 2 == 0)
                id = match_tags(!leading, buf, i, filled, BT_ENC_UTF16LE);
            else if (id == 0 && sniffed == BT_ENC_UTF16BE && sniffed != e && offset % 2 == 1 && i >= 1)
                id = match_tags(!leading, buf, i - 1, filled, BT_ENC_UTF16BE);
            result |= (unsigned)id;
            leading = false;
            if (!(result & TT_TAG_BITS) && !root_tag && i + 2 * unit <= filled &&
                is_alnum(bt_unit_char(buf + i + unit, e))) {
                root_tag = buf + i + unit;
                root_len = std::min(kRootTagMax, filled - (i + unit));
            }
            break;
        }
        case '\r':
        case '\n':
            if (c == '\r' && i + 2 * unit <= filled && bt_unit_value(buf + i + unit, e) == '\n') i += unit;
            if (!counter.quoted && !counter.disqualified) {
                counter.EndLine();
                continue;
            }
            break;
        default:
            break;
        }
        counter.chars++;
    }

    if (root_tag && !(result & TT_TAG_BITS) && check_root_tag(plugin, e, size, skip, root_tag, root_len))
        result |= TT_XML;
    if (!(result & TT_TAG_BITS) && !counter.disqualified && counter.number > 0) {
        // A line that the sample cuts is no line; the unterminated last line of the file is.
        const bool cut = size > (int64_t)(skip + filled) && skip + filled > kSample - 1;
        if (!cut && counter.chars > 0) counter.Compare();
        if (counter.Any()) result |= TT_CSV;
    }
    if (lines) *lines = counter.number;
    result |= TT_TEXT;
    XELD_LOG(LOG_NOTICE, "check_text_file(%d,%d) done: %d", encoding, sniffed, (int)result);
    return (int)result;
}
