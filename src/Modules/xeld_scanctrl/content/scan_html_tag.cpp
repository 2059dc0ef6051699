// The HTML reading inside a tag: its name, attribute names and values, and the child scanner a
// value goes to. A value's child is started when its value begins (state 5) and lives until the
// attribute or the tag ends; every step names its state, so its log lines carry that name.
#include "pre_scan.h"
#include "scan_attr_value.h"
#include "scan_css.h"
#include "scan_html_step.h"
#include "scan_meta.h"
#include "scan_uri.h"

namespace scan_html {

namespace {

// Delimiters after an attribute or event keyword, in every reading: blank, "/", "=", ">", NUL, VT.
constexpr unsigned kAttrDelimiters = kBlank | kSlash | kEquals | kGt | kNulVt;

// Whether the attribute keyword k at off is followed by a delimiter: 1 yes, -1 no, 0 the keyword
// reaches the end of the buffer.
int delimited(const html_step &s, size_t off, const scan_keyword &k) {
    size_t after = off + k.size();
    if (!s.has(after)) return 0;
    int c = s.at(after);
    return c >= 0 && (bt_chars_html_chars.mask[c] & kAttrDelimiters) ? 1 : -1;
}

void start_value_child(scan_ctx *ctx) {
    if (ctx->flags & kValueBits) scan_new_child(ctx);
}

// Where a value goes, by the first row whose flags are all set.
struct value_route {
    uint64_t need;
    const char *name;  // the child scanner, for the log
    scan_fn scan;
    scan_feed_fn feed;
    unsigned final;           // the feed's final without the value's end (bit 1: drop TAB, LF, CR)
    uint32_t child_state;     // the attribute-value scanner's mode
    uint64_t done_clears;     // cleared once the child has gone back to state 0
    bool copy_xsl_bits;       // the child's srcdoc and URI bits are copied back
    bool stylesheet_uri;      // the URI of a style-sheet instruction
};

const value_route kValueRoutes[] = {
    {SCAN_HTML_VALUE_HTML, "scan_html_buf_for_active_content", scan_html_child_buf_for_active_content,
     pre_scan_html_decode, 0, 0, 0, false, false},
    {SCAN_HTML_VALUE_URI, "scan_uri_buf_for_active_content", scan_uri_buf_for_active_content,
     pre_scan_html_decode, BT_HTML_DROP_WS, 0, 0, false, true},
    {SCAN_HTML_VALUE_META, "scan_meta_content_buf_for_active_content", scan_meta_content_buf_for_active_content,
     pre_scan_html_decode, BT_HTML_DROP_WS, 0, 0, false, false},
    {SCAN_HTML_VALUE_CSS, "scan_css_buf_for_active_content", scan_css_buf_for_active_content, pre_scan_css,
     BT_HTML_DROP_WS, 0, 0, false, false},
    {SCAN_HTML_XSL_ELEMENT | SCAN_HTML_VALUE_XSL_NAME, "scan_attr_value_buf_for_active_content",
     scan_attr_value_buf_for_active_content, pre_scan_html_decode, 0, SCAN_ATTR_VALUE_XSL_ELEM,
     SCAN_HTML_VALUE_XSL_NAME, false, false},
    {SCAN_HTML_XSL_ATTRIBUTE | SCAN_HTML_VALUE_XSL_NAME, "scan_attr_value_buf_for_active_content",
     scan_attr_value_buf_for_active_content, pre_scan_html_decode, 0, SCAN_ATTR_VALUE_XSL_ATTR,
     SCAN_HTML_VALUE_XSL_NAME, true, false},
    {SCAN_HTML_VALUE_CHARSET, "scan_attr_value_buf_for_active_content", scan_attr_value_buf_for_active_content,
     pre_scan_html_decode, 0, SCAN_ATTR_VALUE_META_CHARSET, SCAN_HTML_VALUE_CHARSET, false, false},
};

const value_route *route_of(uint64_t flags) {
    for (const value_route &route : kValueRoutes)
        if ((flags & route.need) == route.need) return &route;
    return nullptr;
}

// The attribute bits an attribute keyword sets.
uint64_t attribute_bits(const scan_ctx *ctx, int id) {
    const uint64_t f = ctx->flags;
    switch (id) {
    case kIdSrcdoc:
        return f & SCAN_HTML_IFRAME ? SCAN_HTML_VALUE_HTML : 0;
    case kIdUriAttr:
        return SCAN_HTML_VALUE_URI |
               ((f & SCAN_HTML_XML_STYLESHEET) && ctx->capture_len == 0 ? SCAN_HTML_CAPTURE_STYLESHEET : 0);
    case kIdName:
        return f & (SCAN_HTML_XSL_ELEMENT | SCAN_HTML_XSL_ATTRIBUTE) ? SCAN_HTML_VALUE_XSL_NAME : 0;
    case kIdContent:
        return SCAN_HTML_VALUE_META;
    case kIdCharset:
        return f & SCAN_HTML_META ? SCAN_HTML_VALUE_CHARSET : 0;
    case kIdStyleAttr:
        return SCAN_HTML_VALUE_CSS;
    default:
        return 0;
    }
}

// Whether the ">" at off ends a "<![endif]>" tag (the look-back permitting).
bool ends_cond_reveal(const html_step &s, size_t off) {
    const size_t before = 9 * s.unit;
    if (s.behind(off) < before) return false;
    int matched = 0;
    bt_str_match(&bt_str_html_cond_reveal_end[s.e], s.p + off - before, before + s.unit, &matched);
    return matched;
}

}  // namespace

int end_of_tag(html_step &s, size_t off) {
    scan_ctx *ctx = s.ctx;
    const uint64_t f = ctx->flags;
    ctx->flags &= ~kTagBits;
    if (f & SCAN_HTML_STYLE) {
        ctx->state = kPcdata;
        scan_new_child(ctx);  // the style sheet's CSS
    } else if (f & SCAN_HTML_RAW_TEXT) {
        ctx->state = kPcdata;
        scan_free_child(ctx);
    } else {
        ctx->state = kData;
        if (f & SCAN_HTML_XSL_ATTRIBUTE) {
            ctx->flags |= SCAN_HTML_XSL_CONTENT;
            scan_new_child(ctx);  // the xsl:attribute's content
        } else {
            scan_free_child(ctx);
            if (s.ie && ctx->forks && ends_cond_reveal(s, off)) offer_meeting(ctx, s.p + off + s.unit);
        }
    }
    s.move(off + s.unit);
    return -1;
}

int attribute_cleanup(html_step &s, size_t off) {
    s.ctx->state = kElem;
    s.ctx->flags &= ~kAttributeBits;
    scan_free_child(s.ctx);
    s.move(off);
    return -1;
}

void finish_fork(html_step &s, uint8_t kind) {
    void_cuts(s.ctx, kind);
    if (scan_fork *fork = scan_find_fork(s.ctx, kind)) {
        fork->ctx->flags |= SCAN_FLAG_FINISHED;
        s.finished_fork = true;
    } else {
        // Marked without a fork of its own: the IE reading's reads it, or the tree had no room.
        s.ctx->flags &= ~scan_html_fork_bit(-(int)kind);
    }
}

// State 1: the tag's name up to ">", a blank, "/", NUL or VT.
int scan_html_tag_name(html_step &s) {
    const unsigned bits = kGt | kBlank | kSlash | kNulVt;
    size_t at = s.find(&bt_chars_html_chars, bits);
    SCAN_LOG_FIND(s, bits, at);
    if (at == s.len) {
        s.move(at);
        return 0;
    }
    if (s.at(at) == '>') return end_of_tag(s, at);
    if (s.nul_vt(at) && !s.ie) {
        if (!s.ie_forked) {
            s.move(at);
            return SCAN_FORK_IE;
        }
        s.move(at + s.unit);
        return -1;
    }
    return s.go(at + s.unit, kElem);
}

// State 2: before an attribute; event handlers are reported by their name.
int scan_html_elem(html_step &s) {
    const unsigned bits = s.ie ? kBlank | kSlash | kNulVt : kBlank | kSlash;
    size_t at = s.skip(&bt_chars_html_chars, bits);
    SCAN_LOG_SKIP(s, bits, at);
    s.move(at);
    if (at == s.len) return 0;
    scan_ctx *ctx = s.ctx;
    const int c = s.at(at);
    if (c == '=') {
        if (s.ie) {
            ctx->state = kAttrEqualSpace;
        } else if (!s.ie_forked) {
            return SCAN_FORK_IE;
        } else {
            ctx->state = kAttrName;
        }
        s.move(at + s.unit);
        return -1;
    }
    if (c == '>') return end_of_tag(s, at);
    if (c == 'o' || c == 'O') {
        scan_keyword k = scan_match_group(s, bt_gstrs_html_event_tags, at);
        SCAN_LOG_GROUP(s, "bt_gstrs_html_event_tags", k, at);
        if (k.undecided()) return 0;
        int d = k.matched() ? delimited(s, at, k) : -1;
        if (d == 0) return 0;
        ctx->state = kAttrName;
        if (d > 0) {
            s.move(at + k.size());
            return kIdEvent;
        }
        s.move(at + s.unit);
        return -1;
    }
    if (s.nul_vt(at) && !s.ie && !s.ie_forked) return SCAN_FORK_IE;
    scan_keyword k = scan_match_group(s, bt_gstrs_html_attr_tags, at);
    SCAN_LOG_GROUP(s, "bt_gstrs_html_attr_tags", k, at);
    if (k.undecided()) return 0;
    int d = k.matched() ? delimited(s, at, k) : -1;
    if (d == 0) return 0;
    ctx->state = kAttrName;
    if (d > 0) {
        ctx->flags |= attribute_bits(ctx, k.id());
        s.move(at + k.size());
    } else {
        s.move(at + s.unit);
    }
    return -1;
}

// State 3: the rest of an attribute name.
int scan_html_attr_name(html_step &s) {
    const unsigned bits = kGt | kBlank | kEquals | kSlash | kNulVt;
    size_t at = s.find(&bt_chars_html_chars, bits);
    SCAN_LOG_FIND(s, bits, at);
    if (at == s.len) {
        s.move(at);
        return 0;
    }
    const int c = s.at(at);
    if (c == '=') {
        s.ctx->state = kAttrEqualSpace;
    } else if (c == '>') {
        return end_of_tag(s, at);
    } else if (c == '/') {
        return attribute_cleanup(s, at + s.unit);
    } else if (s.nul_vt(at) && !s.ie) {
        if (!s.ie_forked) {
            s.move(at);
            return SCAN_FORK_IE;
        }
    } else {
        s.ctx->state = kAttrSpaceEqual;
    }
    s.move(at + s.unit);
    return -1;
}

// State 4: blanks after an attribute name; anything but "=" starts the next attribute.
int scan_html_attr_space_equal(html_step &s) {
    size_t at = s.skip(&bt_chars_html_chars, s.blanks());
    SCAN_LOG_SKIP(s, s.blanks(), at);
    s.move(at);
    if (at == s.len) return 0;
    const int c = s.at(at);
    if (c == '=') {
        return s.go(at + s.unit, kAttrEqualSpace);
    }
    if (c == '>') return end_of_tag(s, at);
    if (c == '/') return attribute_cleanup(s, at + s.unit);
    if (s.nul_vt(at) && !s.ie && !s.ie_forked) return SCAN_FORK_IE;
    return attribute_cleanup(s, at);
}

// State 5: blanks after "=", and how the value opens.
int scan_html_attr_equal_space(html_step &s) {
    size_t at = s.skip(&bt_chars_html_chars, s.blanks());
    SCAN_LOG_SKIP(s, s.blanks(), at);
    s.move(at);
    if (at == s.len) return 0;
    scan_ctx *ctx = s.ctx;
    const int c = s.at(at);
    const int quoted = ctx->flags & SCAN_HTML_FORK_OPEN_QUOTE ? -1 : SCAN_FORK_OPEN_QUOTE;
    if (c == '"' || c == '\'') {
        ctx->flags |= c == '"' ? SCAN_HTML_DQUOTE : SCAN_HTML_SQUOTE;
        ctx->state = kAttrValue;
        start_value_child(ctx);
        s.move(at + s.unit);
        return quoted;
    }
    if (c == '`') {
        if (s.ie) {
            ctx->flags |= SCAN_HTML_BQUOTE;
            ctx->state = kAttrValue;
            start_value_child(ctx);
            s.move(at + s.unit);
            return quoted;
        }
        if (!s.ie_forked) return SCAN_FORK_IE;
        // The standard reading: the backquote begins an unquoted value.
        ctx->state = kAttrValue;
        start_value_child(ctx);
        return -1;
    }
    if (c == '>') return end_of_tag(s, at);
    if (s.nul_vt(at) && !s.ie && !s.ie_forked) return SCAN_FORK_IE;
    ctx->state = kAttrValue;
    start_value_child(ctx);
    return -1;
}

// State 6: the value up to its terminator, handed to the child its attribute asks for.
int scan_html_attr_value(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const uint64_t f = ctx->flags;
    const unsigned nul = s.ie_forked ? 0 : kNul;
    unsigned bits;
    if (f & SCAN_HTML_SQUOTE)
        bits = kSquote | nul;
    else if (f & SCAN_HTML_DQUOTE)
        bits = kDquote | nul;
    else if (f & SCAN_HTML_BQUOTE)
        bits = kBquote | nul;
    else if (s.ie)
        bits = kGt | kBlank | kNulVt;
    else
        bits = kGt | kBlank | (s.ie_forked ? 0 : kNulVt);
    const size_t o = s.find(&bt_chars_html_chars, bits);
    SCAN_LOG_FIND(s, bits, o);
    // A NUL or VT forks the IE reading there, and the value's bytes before it go to the child
    // first: the fork point is then the NUL itself at every read size (it was where the step
    // began, which the reads decide, and with it how far back the fork could read the value again).
    const bool nul_fork = o < s.len && s.nul_vt(o) && !s.ie && !s.ie_forked;
    if (nul_fork && o == 0) return SCAN_FORK_IE;
    const bool final = o < s.len && !nul_fork;
    if (final) {
        if (f & SCAN_HTML_FORK_OPEN_QUOTE) finish_fork(s, 10);
        ctx->found_alt = 0;
    }

    // The end of the file ends a value no terminator closes: its child reads it to its end, as it
    // did when small reads had left it nothing held back.
    const bool ends = final || ((f & SCAN_FLAG_EOF) && !nul_fork);
    size_t used = o;
    if (const value_route *route = route_of(f)) {
        scan_ctx *child = ctx->child;
        if (child) {
            if (ends) child->flags |= SCAN_FLAG_EOF;
            if (route->stylesheet_uri && (f & SCAN_HTML_XML_STYLESHEET)) child->flags |= SCAN_URI_HTTP;
            if (route->stylesheet_uri && (f & SCAN_HTML_CAPTURE_STYLESHEET)) child->flags |= SCAN_FLAG_CAPTURE;
            // The mode stays as set while the row applies: a child back in state 0 clears the row.
            if (route->child_state) child->state = route->child_state;
        }
        int result = 0;
        SCAN_LOG_CHILD_DOING(ctx, route->name, o, s.p);
        used = scan_next_child_buf(ctx, route->feed, route->scan, s.p, o, s.e, s.e,
                                   route->final | (ends ? BT_DECODE_FINAL : 0), &result);
        SCAN_LOG_CHILD_DONE(ctx, route->name, o, result, used, s.p);
        if (child) {
            if (route->copy_xsl_bits)
                ctx->flags = (ctx->flags & ~(SCAN_HTML_XSL_SRCDOC | SCAN_HTML_XSL_URI)) |
                             (child->flags & (SCAN_ATTR_VALUE_SRCDOC | SCAN_ATTR_VALUE_URI));
            if (route->done_clears && child->state == 0) ctx->flags &= ~route->done_clears;
        }
        if (result > 0) return result;
    }
    if (!final && used < o) {
        s.move(used);
        return 0;
    }
    if (nul_fork) return s.go(o, kAttrValue);
    if (!final) {
        s.move(s.len);
        return 0;
    }
    if (s.at(o) == '>') return end_of_tag(s, o);
    return attribute_cleanup(s, o + s.unit);
}

}  // namespace scan_html
