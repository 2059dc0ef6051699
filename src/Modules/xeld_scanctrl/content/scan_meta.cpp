// The meta content scanner: items of a refresh or content-type value. A data: URL is handed whole
// (from its "data:") to a URI child, so that the URI scanner reads the scheme itself. Every step
// names its state.
#include "pre_scan.h"
#include "scan_html.h"
#include "scan_meta.h"
#include "scan_step.h"
#include "scan_uri.h"

namespace {

enum : uint32_t { kContent = 0, kKeyword = 1, kKeywordSpace = 2, kEqualSpace = 3, kUri = 4 };

// Classes of bt_chars_meta_content_chars.
constexpr unsigned kBlank = 0x1;
constexpr unsigned kSeparator = 0x2;

enum : int { kIdData = 19 };

// Skips blanks; false when nothing else is buffered (the blanks are consumed).
bool skip_blanks(scan_step &s, size_t *at) {
    *at = s.skip(&bt_chars_meta_content_chars, kBlank);
    SCAN_LOG_SKIP(s, kBlank, *at);
    s.move(*at);
    return *at < s.len;
}

bool scheme_start(int c) { return c == 'd' || c == 'D' || c == 'j' || c == 'J'; }

// What a scheme matched at a "d" or "j" does: "data:" goes to a fresh URI child from its start,
// another scheme is the result.
int on_scheme(scan_step &s, size_t at, const scan_keyword &k) {
    if (k.undecided()) return 0;
    if (!k.matched()) return s.go(at + s.unit, kKeyword);
    if (k.id() != kIdData) return k.id();
    scan_new_child(s.ctx);
    return s.go(at, kUri);
}

// What "url" or "charset" matched at at does: past it with its bit to state 2.
int on_keyword(scan_step &s, size_t at, const scan_keyword &k, uint64_t bit) {
    if (k.undecided()) return 0;
    if (!k.matched()) return s.go(at + s.unit, kKeyword);
    s.ctx->flags |= bit;
    return s.go(at + k.size(), kKeywordSpace);
}

// State 0: the start of an item.
int scan_meta_content(scan_step &s) {
    size_t at;
    if (!skip_blanks(s, &at)) return 0;
    const int c = s.at(at);
    if (scheme_start(c)) {
        scan_keyword k = scan_match_group(s, bt_gstrs_uri_scheme_tags, at);
        SCAN_LOG_GROUP(s, "bt_gstrs_uri_scheme_tags", k, at);
        return on_scheme(s, at, k);
    }
    if (c == 'u' || c == 'U') {
        scan_keyword k = scan_match_pattern(s, bt_str_meta_content_url, at);
        SCAN_LOG_PATTERN(s, "bt_str_meta_content_url", k, at);
        return on_keyword(s, at, k, SCAN_META_URL);
    }
    if (c == 'c' || c == 'C') {
        scan_keyword k = scan_match_pattern(s, bt_str_meta_content_charset, at);
        SCAN_LOG_PATTERN(s, "bt_str_meta_content_charset", k, at);
        return on_keyword(s, at, k, SCAN_META_CHARSET);
    }
    return s.go(at + s.unit, kKeyword);
}

// State 1: the rest of an item, up to ";" or ",".
int scan_meta_content_keyword(scan_step &s) {
    const size_t at = s.find(&bt_chars_meta_content_chars, kSeparator);
    SCAN_LOG_FIND(s, kSeparator, at);
    if (at == s.len) {
        s.move(at);
        return 0;
    }
    s.ctx->flags &= ~(SCAN_META_URL | SCAN_META_CHARSET);
    return s.go(at + s.unit, kContent);
}

// State 2: blanks after "url" or "charset", then its "=".
int scan_meta_content_keyword_space(scan_step &s) {
    size_t at;
    if (!skip_blanks(s, &at)) return 0;
    return s.go(at + s.unit, s.at(at) == '=' ? kEqualSpace : kKeyword);
}

// State 3: blanks and quotes after "=", then the url's scheme or the charset's name.
int scan_meta_content_equal_space(scan_step &s) {
    size_t at;
    if (!skip_blanks(s, &at)) return 0;
    scan_ctx *ctx = s.ctx;
    const int c = s.at(at);
    if (c == '\'' || c == '"') {
        ctx->flags |= c == '\'' ? SCAN_META_SQUOTE : SCAN_META_DQUOTE;
        s.move(at + s.unit);
        return -1;
    }
    if (scheme_start(c) && (ctx->flags & SCAN_META_URL)) {
        scan_keyword k = scan_match_group(s, bt_gstrs_uri_scheme_tags, at);
        SCAN_LOG_GROUP(s, "bt_gstrs_uri_scheme_tags", k, at);
        return on_scheme(s, at, k);
    }
    if ((c == 'u' || c == 'U') && (ctx->flags & SCAN_META_CHARSET)) {
        scan_keyword k = scan_match_pattern(s, bt_str_meta_content_utf7, at);
        SCAN_LOG_PATTERN(s, "\"bt_str_meta_content_utf7\"", k, at);
        if (k.undecided()) return 0;
        if (!k.matched()) return s.go(at + s.unit, kKeyword);
        if (ctx->parent) ctx->parent->flags |= SCAN_HTML_UTF7_CHARSET;
        return s.go(at + k.size(), kKeyword);
    }
    if (!scheme_start(c) && !(c == 'u' || c == 'U')) ctx->flags &= ~(SCAN_META_URL | SCAN_META_CHARSET);
    return s.go(at + s.unit, kKeyword);
}

// State 4: the data: URL, up to its closing quote, handed to the URI child. Unquoted, it runs to
// the end of the value: with the value's end it is complete too (else a payload that needs its end
// to be read, such as a short UTF-16 text for the sniffer, was never read).
int scan_meta_content_uri(scan_step &s) {
    scan_ctx *ctx = s.ctx;
    const uint64_t f = ctx->flags;
    const int quote = f & SCAN_META_SQUOTE ? '\'' : f & SCAN_META_DQUOTE ? '"' : 0;
    const size_t end = quote ? bt_char_find(s.p, s.len, quote, s.e) : s.len;
    const bool final = (quote && end < s.len) || (f & SCAN_FLAG_EOF);
    if (final && ctx->child) ctx->child->flags |= SCAN_FLAG_EOF;
    int result = 0;
    SCAN_LOG_CHILD_DOING(ctx, "scan_uri_buf_for_active_content", end, s.p);
    size_t used = scan_next_child_buf(ctx, pre_scan_copy, scan_uri_buf_for_active_content, s.p, end, s.e, s.e,
                                      final ? BT_DECODE_FINAL : 0, &result);
    SCAN_LOG_CHILD_DONE(ctx, "scan_uri_buf_for_active_content", end, result, used, s.p);
    s.move(used);
    if (result > 0) return result;
    if (!final) return 0;
    ctx->state = kKeyword;
    return -1;
}

}  // namespace

int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor,
                                             size_t len, const uint8_t **next, int encoding) {
    (void)hist;
    static int (*const steps[])(scan_step &) = {
        scan_meta_content,                // kContent
        scan_meta_content_keyword,        // kKeyword
        scan_meta_content_keyword_space,  // kKeywordSpace
        scan_meta_content_equal_space,    // kEqualSpace
        scan_meta_content_uri,            // kUri
    };
    scan_step s(ctx, cursor, len, next, encoding);
    return scan_dispatch(steps, s);
}
