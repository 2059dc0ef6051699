// The CSS scanner: expressions, and url() values handed to a URI child that ends with the value.
// Every step names its state. The child never gets the http bit: a style sheet's http URIs are
// not reported.
#include "pre_scan.h"
#include "scan_css.h"
#include "scan_step.h"
#include "scan_uri.h"

namespace {

enum : uint32_t { kData = 0, kUrl = 1, kUrlContent = 2 };

// Classes of bt_chars_css_chars.
constexpr unsigned kKeyStart = 0x1;
constexpr unsigned kWhite = 0x2;
constexpr unsigned kSquote = 0x4;
constexpr unsigned kDquote = 0x8;
constexpr unsigned kParen = 0x10;

enum : int { kIdUrl = 41, kIdExpression = 42 };

// State 0: the next "u" or "e" that may start "url(" or "expression(". One that starts neither
// is text like the rest: the search goes on past it in the same step, as the next step would (letters are most of a sheet's bytes, and a step per one cost more than the
// search).
int scan_css_data(scan_step &s) {
    for (size_t from = 0;;) {
        const size_t at = s.find(&bt_chars_css_chars, kKeyStart, from);
        SCAN_LOG_FIND(s, kKeyStart, at);
        s.move(at);
        if (at == s.len) return 0;
        scan_keyword k = scan_match_group(s, bt_gstrs_css_tags, at);
        SCAN_LOG_GROUP(s, "bt_gstrs_css_tags", k, at);
        if (k.undecided()) return 0;
        if (k.matched() && k.id() == kIdExpression) return kIdExpression;
        if (k.matched()) {
            s.ctx->state = kUrl;
            s.move(at + k.size());
            return -1;
        }
        s.move(at + s.unit);
        if (at + s.unit >= s.len) return -1;
        from = at + s.unit;
    }
}

// State 1: white space and an opening quote of a url value, then a fresh URI child.
int scan_css_url(scan_step &s) {
    size_t at = s.skip(&bt_chars_css_chars, kWhite);
    SCAN_LOG_SKIP(s, kWhite, at);
    s.move(at);
    if (at == s.len) return 0;
    const int c = s.at(at);
    if (c == '"' || c == '\'') {
        s.ctx->flags |= c == '"' ? SCAN_CSS_DQUOTE : SCAN_CSS_SQUOTE;
        at += s.unit;
    }
    scan_new_child(s.ctx);
    return s.go(at, kUrlContent);
}

// State 2: the url value up to its closing quote (or ")" or white space unquoted).
int scan_css_url_content(scan_step &s) {
    scan_ctx *ctx = s.ctx;
    const unsigned bits = ctx->flags & SCAN_CSS_DQUOTE   ? kDquote
                          : ctx->flags & SCAN_CSS_SQUOTE ? kSquote
                                                         : kParen | kWhite;
    const size_t end = s.find(&bt_chars_css_chars, bits);
    SCAN_LOG_FIND(s, bits, end);
    const bool found = end < s.len;
    if (found && ctx->child) ctx->child->flags |= SCAN_FLAG_EOF;
    int result = 0;
    SCAN_LOG_CHILD_DOING(ctx, "scan_uri_buf_for_active_content", end, s.p);
    // Percent decoding writes 8-bit text, which the child reads as such whatever the sheet's
    // encoding (read as UTF-16, a url() of a UTF-16 document could never match).
    size_t used = scan_next_child_buf(ctx, pre_scan_url_decode, scan_uri_buf_for_active_content, s.p, end, s.e,
                                      BT_ENC_UTF8, found ? BT_DECODE_FINAL : 0, &result);
    SCAN_LOG_CHILD_DONE(ctx, "scan_uri_buf_for_active_content", end, result, used, s.p);
    if (result > 0) return result;
    if (!found) {
        s.move(used);
        return 0;
    }
    ctx->flags &= ~(SCAN_CSS_DQUOTE | SCAN_CSS_SQUOTE);
    return s.go(end, kData);
}

}  // namespace

int scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding) {
    (void)hist;
    static int (*const steps[])(scan_step &) = {scan_css_data, scan_css_url, scan_css_url_content};
    scan_step s(ctx, cursor, len, next, encoding);
    return scan_dispatch(steps, s);
}
