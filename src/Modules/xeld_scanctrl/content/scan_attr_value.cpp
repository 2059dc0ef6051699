// The attribute-value scanner: the mode is the state its caller set; every mode judges the start
// of the value and then goes to state 0, which takes the rest without looking. Every step names
// its state.
#include "scan_attr_value.h"
#include "scan_html.h"
#include "scan_step.h"

namespace {

enum : int { kIdSrcdoc = 17, kIdUriAttr = 18, kIdName = 28 };

// State 1: an xsl:element's name: script, applet, object, embed, "%" or "?php" at its start.
int scan_attr_value_xsl_elem(scan_step &s) {
    scan_keyword k = scan_match_group(s, bt_gstrs_html_xsl_script_tags, 0);
    SCAN_LOG_GROUP(s, "bt_gstrs_html_xsl_script_tags", k, 0);
    if (k.matched()) return k.id();
    if (k.undecided()) return 0;
    return s.go(0, 0);
}

// State 2: an xsl:attribute's name: an event handler, content, charset or style is reported;
// srcdoc and the URL attributes say what the content is.
int scan_attr_value_xsl_attr(scan_step &s) {
    if (s.len == 0) return 0;
    const int c = s.at(0);
    scan_keyword k;
    if (c == 'o' || c == 'O') {
        k = scan_match_group(s, bt_gstrs_html_event_tags, 0);
        SCAN_LOG_GROUP(s, "bt_gstrs_html_event_tags", k, 0);
    } else {
        k = scan_match_group(s, bt_gstrs_html_attr_tags, 0);
        SCAN_LOG_GROUP(s, "bt_gstrs_html_attr_tags", k, 0);
    }
    if (k.undecided()) return 0;
    if (!k.matched()) return s.go(s.unit, 0);
    const size_t after = k.size();
    if (s.has(after)) {
        const int d = s.at(after);
        // Only the start of a longer name.
        if ((d >= '0' && d <= '9') || bt_char_is_letter(s.p + after, s.e)) return s.go(0, 0);
    } else if (!scan_final(s.ctx)) {
        return 0;
    }
    switch (k.id()) {
    case kIdName:
        return s.go(0, 0);
    case kIdSrcdoc:
        s.ctx->flags |= SCAN_ATTR_VALUE_SRCDOC;
        s.move(after);
        return -1;
    case kIdUriAttr:
        s.ctx->flags |= SCAN_ATTR_VALUE_URI;
        s.move(after);
        return -1;
    default:
        return k.id();
    }
}

// State 3: a meta charset naming UTF-7 tells the HTML context.
int scan_attr_value_meta_charset(scan_step &s) {
    scan_keyword k = scan_match_pattern(s, bt_str_meta_content_utf7, 0);
    SCAN_LOG_PATTERN(s, "\"bt_str_meta_content_utf7\"", k, 0);
    if (k.undecided()) return 0;
    if (k.matched() && s.ctx->parent) s.ctx->parent->flags |= SCAN_HTML_UTF7_CHARSET;
    return s.go(k.matched() ? k.size() : s.unit, 0);
}

}  // namespace

int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor,
                                           size_t len, const uint8_t **next, int encoding) {
    (void)hist;
    // By mode; state 0 takes the rest of the value unread.
    static int (*const steps[])(scan_step &) = {
        nullptr,
        scan_attr_value_xsl_elem,      // SCAN_ATTR_VALUE_XSL_ELEM
        scan_attr_value_xsl_attr,      // SCAN_ATTR_VALUE_XSL_ATTR
        scan_attr_value_meta_charset,  // SCAN_ATTR_VALUE_META_CHARSET
    };
    scan_step s(ctx, cursor, len, next, encoding);
    return scan_dispatch(steps, s);
}
