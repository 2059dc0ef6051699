// The tag matcher of the text-type check. The groups are case-insensitive, so "<HTML" counts.
#include "match_tags.h"

#include "bt_builtins.h"
#include "scan_step.h"
#include "xeld_log.h"

namespace {

// Compares ASCII ranges directly, so the locale has no say and c may be any int; isalnum is
// undefined for values beyond unsigned char other than EOF.
bool is_alnum(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

int match_tags(int anywhere, const uint8_t *data, size_t pos, size_t end, int encoding) {
    const int e = scan_encoding(encoding);
    if (!data || pos > end) return 0;
    const size_t len = bt_whole_units(end - pos, e);
    const bt_str_t *row = nullptr;
    int rc = bt_gstrs_match(anywhere ? &bt_gstrs_html_file_tags[e] : &bt_gstrs_html_file_leading_tags[e], data + pos,
                            len, 1, &row);
    // A non-zero id implies that row is set, which the size test below relies on before it reads
    // row->size.
    const int id = rc == 0 && row ? (int)row->id : 0;
    if (anywhere)
        XELD_LOG(LOG_NOTICE, "bt_gstrs_match(bt_gstrs_html_file_tags[%d],1) = %d,%d@%ld/%ld", e, id, rc, (long)pos,
                 (long)end);
    else
        XELD_LOG(LOG_NOTICE, "bt_gstrs_match(bt_gstrs_html_file_leading_tags[%d],1) = %d,%d@%ld/%ld", e, id, rc,
                 (long)pos, (long)end);
    // Sizes are in bytes: in a one-byte encoding a 5-byte keyword needs len of at least 6, so one
    // that ends the buffer yields 0.
    if (id == 0 || row->size + bt_unit_size(e) > len) return 0;
    const int c = bt_unit_char(data + pos + row->size, e);
    if (is_alnum(c) || (id == 2 && c == ':')) return 0;
    return id;
}
