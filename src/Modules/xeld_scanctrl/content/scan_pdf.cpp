// The PDF scanner: a JavaScript action key and the value after it. One state function per state,
// so that each step's log line carries its state's name.
#include "bt_builtins.h"
#include "bt_decode.h"
#include "scan_pdf_gifar.h"

namespace {

enum { kData = 0, kJsSpace = 1, kJsData = 2 };

bool is_pdf_white(int c) { return c >= 0 && (bt_chars_pdf_chars.mask[c] & 0x1); }

// State 0: the next slash, and the key there.
int scan_pdf_data(scan_ctx *ctx, const uint8_t *cursor, size_t len, const uint8_t **next, int encoding) {
    const size_t unit = bt_unit_size(encoding);
    size_t at = bt_char_find(cursor, len, '/', encoding);
    if (at < bt_whole_units(len, encoding))
        SCAN_LOG(ctx, "bt_char_find('/',%d) = found @%jd/%jd", encoding, SCAN_AT(ctx, cursor + at));
    else
        SCAN_LOG(ctx, "bt_char_find('/',%d) = not found @%jd/%jd", encoding, SCAN_AT(ctx, cursor + at));
    cursor += at;
    len -= at;
    *next = cursor;
    const bt_str_t *row = nullptr;
    int rc = bt_gstrs_match(&bt_gstrs_pdf_js, cursor, len, 1, &row);
    SCAN_LOG(ctx, "bt_str_match(bt_gstrs_pdf_js[%d]) = %d,%d@%jd/%jd", encoding, rc, row ? (int)row->id : 0,
             SCAN_AT(ctx, cursor));
    if (rc == 0 && !row) return 0;  // shorter than any key, or cut inside one
    if (rc != 0) {
        *next = cursor + unit;
        return -1;
    }
    if (row->size + unit > len) return 0;  // the key reaches the end: what follows decides
    int c = bt_unit_char(cursor + row->size, encoding);
    if (is_pdf_white(c) || c == '(' || c == '<') {
        *next = cursor + row->size;
        ctx->state = kJsSpace;
    } else {
        *next = cursor + unit;
    }
    return -1;
}

// State 1: white space after the key.
int scan_pdf_js_space(scan_ctx *ctx, const uint8_t *cursor, size_t len, const uint8_t **next, int encoding) {
    size_t white = bt_chars_skip(&bt_chars_pdf_chars, 0x1, cursor, len, encoding);
    *next = cursor + white;
    if (white == bt_whole_units(len, encoding)) {
        SCAN_LOG(ctx, "bt_chars_skip(0x%x,%d) = not found @%jd/%jd", 0x1, encoding, SCAN_AT(ctx, *next));
        return 0;
    }
    ctx->state = kJsData;
    return -1;
}

// State 2: the value. A form that carries no script goes back to state 0 at the cursor, so that
// a key that follows is still found.
int scan_pdf_js_data(scan_ctx *ctx, const uint8_t *cursor, size_t len, const uint8_t **next, int encoding) {
    const size_t unit = bt_unit_size(encoding);
    *next = cursor;
    if (len < unit) return 0;
    int c = bt_unit_char(cursor, encoding);
    SCAN_LOG(ctx, "bt_get_char(%d) = %x @%jd/%jd", encoding, (unsigned)bt_unit_value(cursor, encoding),
             SCAN_AT(ctx, cursor));
    if (c == '(' || (c >= '0' && c <= '9')) return 1;
    if (c == '<') {
        if (len < 2 * unit) return 0;
        if (bt_hex_digit(cursor + unit, encoding, 1) >= 0) return 1;
    } else if (c == '/') {
        int matched = 0;
        int rc = bt_str_match(&bt_str_pdf_script, cursor, len, &matched);
        SCAN_LOG(ctx, "bt_str_match(bt_str_pdf_script[%d]) = %d,%d@%jd/%jd", encoding, rc, matched,
                 SCAN_AT(ctx, cursor));
        if (rc == 0) return matched ? 1 : 0;
    }
    ctx->state = kData;
    return -1;
}

}  // namespace

int scan_pdf(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
             int encoding) {
    (void)hist;
    switch (ctx->state) {
    case kData:
        return scan_pdf_data(ctx, cursor, len, next, encoding);
    case kJsSpace:
        return scan_pdf_js_space(ctx, cursor, len, next, encoding);
    case kJsData:
        return scan_pdf_js_data(ctx, cursor, len, next, encoding);
    default:
        *next = cursor + len;
        return 0;
    }
}
