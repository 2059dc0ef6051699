// The URI scanner: the scheme, a data: URI's attributes (base64, charset) and its payload, which a
// child reads as HTML after base64 or percent decoding. Every step names its state.
#include "pre_scan.h"
#include "scan_html.h"
#include "scan_step.h"
#include "scan_uri.h"

namespace {

enum : uint32_t {
    kKeyword = 0,
    kDataMimeType = 1,
    kDataAttr = 2,
    kDataAttrSpace = 3,
    kDataAttrCharsetSpace = 4,
    kDataAttrCharsetValue = 5,
    kDataContent = 6,
    kDataPayload = 7,
    // Past a harmless scheme. A URI that stayed in state 0 had its later chunks taken for a new
    // start, so "http://x/?javascript:" was found or not depending on where the reads cut it.
    kHarmless = 8,
};

// Classes of bt_chars_uri_chars.
constexpr unsigned kWhite = 0x4;
constexpr unsigned kSeparator = 0x8;
constexpr unsigned kLeading = 0x10;

enum : int { kIdData = 19, kIdHttp = 20, kIdUtf8 = 23, kIdUtf16 = 24, kIdUtf16be = 25 };

// Skips white space; false when nothing else is buffered (the white space is consumed).
bool skip_white(scan_step &s, size_t *at) {
    *at = s.skip(&bt_chars_uri_chars, kWhite);
    SCAN_LOG_SKIP(s, kWhite, *at);
    s.move(*at);
    return *at < s.len;
}

// State 0: the scheme, after leading control characters, white space and backquotes.
int scan_uri_keyword(scan_step &s) {
    const unsigned bits = kWhite | kLeading;
    const size_t at = s.skip(&bt_chars_uri_chars, bits);
    SCAN_LOG_SKIP(s, bits, at);
    s.move(at);
    if (at == s.len) return 0;
    scan_keyword k = scan_match_group(s, bt_gstrs_uri_scheme_tags, at);
    SCAN_LOG_GROUP(s, "bt_gstrs_uri_scheme_tags", k, at);
    if (k.undecided()) return 0;
    if (k.matched()) {
        if (k.id() == kIdData) return s.go(at + k.size(), kDataMimeType);
        if (k.id() != kIdHttp || (s.ctx->flags & SCAN_URI_HTTP)) return k.id();
    }
    return s.go(s.len, kHarmless);
}

// State 1: white space before the MIME type.
int scan_uri_data_mime_type(scan_step &s) {
    size_t at;
    if (!skip_white(s, &at)) return 0;
    return s.go(at, kDataAttr);
}

// State 2: up to the "," that starts the payload or the ";" of the next attribute.
int scan_uri_data_attr(scan_step &s) {
    const size_t at = s.find(&bt_chars_uri_chars, kSeparator);
    SCAN_LOG_FIND(s, kSeparator, at);
    if (at == s.len) {
        s.move(at);
        return 0;
    }
    return s.go(at + s.unit, s.at(at) == ',' ? kDataContent : kDataAttrSpace);
}

// State 3: an attribute: "base64", "charset" or another one.
int scan_uri_data_attr_space(scan_step &s) {
    size_t at;
    if (!skip_white(s, &at)) return 0;
    const int c = s.at(at);
    if (c == ',') return s.go(at + s.unit, kDataContent);
    if (c == ';') return s.go(at + s.unit, kDataAttrSpace);
    scan_keyword base64 = scan_match_pattern(s, bt_str_uri_base64, at);
    SCAN_LOG_PATTERN(s, "bt_str_uri_base64", base64, at);
    if (base64.matched()) {
        s.ctx->flags |= SCAN_URI_BASE64;
        return s.go(at + base64.size(), kDataAttr);
    }
    scan_keyword charset = scan_match_pattern(s, bt_str_uri_charset, at);
    SCAN_LOG_PATTERN(s, "bt_str_uri_chraset", charset, at);
    if (charset.matched()) return s.go(at + charset.size(), kDataAttrCharsetSpace);
    if (base64.undecided() || charset.undecided()) return 0;
    return s.go(at + s.unit, kDataAttr);
}

// State 4: after "charset", before its "=".
int scan_uri_data_attr_charset_space(scan_step &s) {
    size_t at;
    if (!skip_white(s, &at)) return 0;
    switch (s.at(at)) {
    case '=':
        return s.go(at + s.unit, kDataAttrCharsetValue);
    case ',':
        return s.go(at + s.unit, kDataContent);
    default:
        return s.go(at + s.unit, kDataAttrSpace);
    }
}

// State 5: the charset's name.
int scan_uri_data_attr_charset_value(scan_step &s) {
    size_t at;
    if (!skip_white(s, &at)) return 0;
    const int c = s.at(at);
    if (c == ',') return s.go(at + s.unit, kDataContent);
    if (c == ';') return s.go(at + s.unit, kDataAttrSpace);
    scan_keyword k = scan_match_group(s, bt_gstrs_uri_charset_tags, at);
    SCAN_LOG_GROUP(s, "bt_gstrs_uri_charset_tags", k, at);
    if (k.undecided()) return 0;
    if (!k.matched()) return s.go(at + s.unit, kDataAttrSpace);
    if (k.id() == kIdUtf16) s.ctx->flags |= SCAN_URI_UTF16LE;
    if (k.id() == kIdUtf16be) s.ctx->flags |= SCAN_URI_UTF16BE;
    return s.go(at + k.size(), kDataAttrSpace);
}

// State 6: white space before the payload, then a fresh child for it.
int scan_uri_data_content(scan_step &s) {
    size_t at;
    if (!skip_white(s, &at)) return 0;
    scan_new_child(s.ctx);
    return s.go(at, kDataPayload);
}

// State 7: the payload, decoded into the child and read as HTML there. The decoders write bytes,
// so the payload is read in the encoding its charset names (UTF-16 by either byte order), as
// 8-bit text when told so, and otherwise in the encoding the sniffer finds.
int scan_uri_data_payload(scan_step &s) {
    scan_ctx *ctx = s.ctx;
    const uint64_t f = ctx->flags;
    const bool eof = f & SCAN_FLAG_EOF;
    if (ctx->child) ctx->child->flags |= f & SCAN_FLAG_EOF;
    const int sniff = f & SCAN_URI_UTF16LE   ? BT_ENC_UTF16LE
                      : f & SCAN_URI_UTF16BE ? BT_ENC_UTF16BE
                      : f & SCAN_URI_8BIT    ? BT_ENC_UTF8
                                             : -1;
    int result = 0;
    SCAN_LOG_CHILD_DOING(ctx, "scan_html_buf_for_active_content", s.len, s.p);
    size_t used = scan_next_child_buf(ctx, f & SCAN_URI_BASE64 ? pre_scan_base64_decode : pre_scan_url_decode,
                                      scan_html_child_buf_for_active_content, s.p, s.len, s.e, sniff,
                                      eof ? BT_DECODE_FINAL : 0, &result);
    SCAN_LOG_CHILD_DONE(ctx, "scan_html_buf_for_active_content", s.len, result, used, s.p);
    s.move(used);
    // A call again would only feed the same bytes once more: the child's own passes are over.
    return result > 0 ? result : 0;
}

}  // namespace

int scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding) {
    (void)hist;
    // By state; past a harmless scheme (state 8) the rest is taken unread.
    static int (*const steps[])(scan_step &) = {
        scan_uri_keyword,
        scan_uri_data_mime_type,
        scan_uri_data_attr,
        scan_uri_data_attr_space,
        scan_uri_data_attr_charset_space,
        scan_uri_data_attr_charset_value,
        scan_uri_data_content,
        scan_uri_data_payload,
    };
    scan_step s(ctx, cursor, len, next, encoding);
    return scan_dispatch(steps, s);
}
