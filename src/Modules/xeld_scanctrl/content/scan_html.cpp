// The HTML reading outside tags: text with its tag keywords, comments, raw text, the skip to a
// conditional comment's end, and the dispatch on the context's state. Everything between calls is
// in the context; the only bytes read before the cursor are the look-back from `hist` on, to see a
// comment's end at a ">".
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "pre_scan.h"
#include "scan_css.h"
#include "scan_html_step.h"
#include "scan_uri.h"
#include "scan_xslt.h"

using namespace scan_html;

static_assert(SCAN_HTML_XSL_SRCDOC == (1ull << 9) && SCAN_HTML_XSL_URI == (1ull << 10),
              "the attribute-value scanner's srcdoc and URI bits are copied into the same bits");

namespace {

// Delimiters after a tag keyword: blank, "/", ">"; in the IE reading NUL and VT too.
bool tag_delimiter(const html_step &s, int c) {
    unsigned bits = kBlank | kSlash | kGt | (s.ie ? kNulVt : 0);
    return c >= 0 && (bt_chars_html_chars.mask[c] & bits);
}

bool is_ignored_block(int id) { return id == kIdIframe || id == kIdNoframes || id == kIdNoscript; }

// The element that an end-tag keyword closes.
int opened_by(int end_id) {
    switch (end_id) {
    case kIdEndIframe:
        return kIdIframe;
    case kIdEndNoframes:
        return kIdNoframes;
    default:
        return kIdNoscript;
    }
}

// The XSLT step: the captured style-sheet reference ("#": the document itself) is handed to the
// transformation hook, whose output a fresh child reads. 1 when that found active content.
int scan_html_xslt(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const char *name = ctx->root->name;
    if (!name || !ctx->capture || ctx->capture_len == 0) return 0;
    char *reference;
    if (s.e == BT_ENC_UTF8) {
        reference = strndup((const char *)ctx->capture, ctx->capture_len);
    } else {
        size_t n = ctx->capture_len / 2;
        reference = static_cast<char *>(malloc(n + 1));
        if (reference) {
            bt_convert(ctx->capture, ctx->capture_len, s.e, reference, &n, BT_ENC_UTF8);
            reference[n] = 0;
        }
    }
    if (!reference) return 0;
    const char *stylesheet = strcmp(reference, "#") == 0 ? name : reference;
    scan_ctx *child = scan_new_child(ctx);
    int found = 0;
    if (child) {
        xslt_record record{child, s.e};
        int rc = xslt_transform(name, stylesheet, &record, scan_html_xslt_result, scan_html_xslt_result_final);
        found = rc == 0 && (child->flags & SCAN_FLAG_XSLT_FOUND);
        SCAN_LOG(ctx, "xslt_transform(%s) = %d,%d @%jd/%jd", stylesheet, rc, found, SCAN_AT(ctx, s.p));
        scan_free_child(ctx);
    }
    free(reference);
    if (!found) return 0;
    ctx->flags &= ~(SCAN_HTML_XSL_SRCDOC | SCAN_HTML_XSL_URI | SCAN_HTML_XSL_CONTENT);
    return kIdScript;
}

// What a tag keyword at lt does (k matched, delimited where it must be).
int tag_action(html_step &s, size_t lt, const scan_keyword &k) {
    scan_ctx *ctx = s.ctx;
    const int id = k.id();
    const size_t past = lt + k.size();
    auto enter_elem = [&](uint64_t bits) {
        ctx->flags |= bits;
        return s.go(past, kElem);
    };
    switch (id) {
    case kIdScript:
        ctx->tag = kIdScript;
        if (ctx->element == 0) return kIdScript;  // the cursor stays at "<"
        return enter_elem(SCAN_HTML_RAW_TEXT);
    case kIdApplet:
    case kIdObject:
    case kIdEmbed:
        if (ctx->element == 0) return id;
        return s.go(past, kTagName);
    case kIdXmlStylesheet:
        return enter_elem(SCAN_HTML_XML_STYLESHEET);
    case kIdComment:
        if (ctx->kind == 6) return s.go(lt + s.unit, kSlComment);
        if (!(ctx->flags & SCAN_HTML_FORK_OPEN_COMMENT) && s.top_level()) return SCAN_FORK_OPEN_COMMENT;
        return s.go(past, kMlComment);
    case kIdCondComment:
        if (s.ie) {
            s.go(past, kMlComment);
            return SCAN_FORK_COND_HIDDEN;
        }
        if (!s.ie_forked) return SCAN_FORK_IE;
        return s.go(past, kMlComment);
    case kIdCondReveal:
        if (s.ie) {
            s.go(past, kTagName);
            return SCAN_FORK_COND_REVEAL;
        }
        if (!s.ie_forked) return SCAN_FORK_IE;
        return s.go(past, kSlComment);
    case kIdCondEnd:
        s.go(past, kData);
        if (s.ie && ctx->forks) offer_meeting(ctx, s.p + past);
        return -1;
    case kIdIframe:
    case kIdNoframes:
    case kIdNoscript:
        if (ctx->flags & SCAN_HTML_IGNORED_BLOCK) {
            if (ctx->element == 0) ctx->element = id;
            return enter_elem(0);
        }
        ctx->tag = (uint32_t)id;
        return enter_elem(SCAN_HTML_RAW_TEXT | (id == kIdIframe ? SCAN_HTML_IFRAME : 0));
    case kIdXslElement:
        return enter_elem(SCAN_HTML_XSL_ELEMENT);
    case kIdXslAttribute:
        return enter_elem(SCAN_HTML_XSL_ATTRIBUTE);
    case kIdTitle:
    case kIdTextarea:
        ctx->tag = (uint32_t)id;
        return enter_elem(SCAN_HTML_RAW_TEXT);
    case kIdStyle:
        ctx->tag = kIdStyle;
        return enter_elem(SCAN_HTML_RAW_TEXT | SCAN_HTML_STYLE);
    case kIdMeta:
        return enter_elem(SCAN_HTML_META);
    case kIdEndIframe:
    case kIdEndNoframes:
    case kIdEndNoscript:
        if (ctx->element == opened_by(id)) ctx->element = 0;
        return enter_elem(0);
    case kIdXslValueOf:
    case kIdXslText:
        return s.go(past, kTagName);
    default:
        return s.go(past, kElem);
    }
}

// What the character after a "<" at lt that is no tag keyword does.
int after_lt(html_step &s, size_t lt) {
    const size_t next = lt + s.unit;
    if (!s.has(next)) return 0;
    const int c = s.at(next);
    const bool letter = bt_char_is_letter(s.p + next, s.e);
    if (s.ie) return s.go(next, letter || c == '/' || c == '!' || c == '?' ? kTagName : kData);
    if (letter) return s.go(next, kTagName);
    if (c == 0) return s.ie_forked ? s.go(next, kData) : SCAN_FORK_IE;
    if (c == '/') {
        const size_t after = next + s.unit;
        if (!s.has(after)) return 0;
        if (bt_char_is_letter(s.p + after, s.e)) return s.go(next, kTagName);
        return s.ie_forked ? s.go(next, kSlComment) : SCAN_FORK_IE;
    }
    if (c == '!' || c == '?') return s.ie_forked ? s.go(next, kSlComment) : SCAN_FORK_IE;
    return s.go(next, kData);
}

// State 0: text up to the next "<", and what that "<" opens.
int scan_html_data(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const uint64_t f = ctx->flags;
    if ((f & SCAN_HTML_UTF7_CHARSET) && !(f & (SCAN_HTML_UTF7_READING | SCAN_HTML_FORK_UTF7)) && s.top_level())
        return SCAN_FORK_UTF7;

    const size_t lt = s.find_char('<');  // kLt's class is "<" alone
    SCAN_LOG_FIND(s, kLt, lt);
    const bool found = lt < s.len;
    size_t used = lt;
    // An xsl:attribute's content before the "<" (all of the input without one) goes to its child,
    // as HTML for a srcdoc, else as a URI. Without a child nothing runs: the text is passed over
    // rather than held, since a root that holds its buffer full reads no further. (Its bits outlive
    // the content's child until the next "<", so no child here is no failure.)
    if ((f & SCAN_HTML_XSL_CONTENT) && (f & (SCAN_HTML_XSL_SRCDOC | SCAN_HTML_XSL_URI)) && (ctx->child || lt)) {
        const bool html = f & SCAN_HTML_XSL_SRCDOC;
        const char *name = html ? "scan_html_buf_for_active_content" : "scan_uri_buf_for_active_content";
        if (ctx->child && found) ctx->child->flags |= SCAN_FLAG_EOF;
        int result = 0;
        SCAN_LOG_CHILD_DOING(ctx, name, lt, s.p);
        size_t n = scan_next_buf(ctx->child, pre_scan_html_decode,
                                 html ? scan_html_child_buf_for_active_content : scan_uri_buf_for_active_content,
                                 s.p, lt, s.e, s.e, (html ? 0 : BT_HTML_DROP_WS) | (found ? BT_DECODE_FINAL : 0),
                                 &result);
        SCAN_LOG_CHILD_DONE(ctx, name, lt, result, n, s.p);
        if (result > 0) return result;
        if (ctx->child) used = n;
    }
    if (!found) {
        s.move(used);
        return 0;
    }

    s.move(lt);
    scan_free_child(ctx);
    if (ctx->depth == 0 && !(f & SCAN_HTML_FORK_SERVER_SCRIPT)) return SCAN_FORK_SERVER_SCRIPT;

    scan_keyword k = scan_match_group(s, bt_gstrs_html_script_tags, lt);
    SCAN_LOG_GROUP(s, "bt_gstrs_html_script_tags", k, lt);
    if (k.undecided()) return 0;
    if (k.matched() && (k.id() < kIdComment || k.id() > kIdCondEnd)) {
        const size_t after = lt + k.size();
        if (!s.has(after)) return 0;
        const int c = s.at(after);
        if (!tag_delimiter(s, c)) {
            if (s.nul_vt(after) && !s.ie && !s.ie_forked) return SCAN_FORK_IE;
            k = scan_keyword();
        }
    }
    if (k.matched() && k.id() == kIdEndXslAttribute) {
        return s.go(lt + k.size(), kTagName);
    }
    if (ctx->flags & (SCAN_HTML_XSL_SRCDOC | SCAN_HTML_XSL_URI | SCAN_HTML_XSL_CONTENT)) {
        if (int result = scan_html_xslt(s)) return result;
    }
    ctx->flags &= ~(SCAN_HTML_XSL_SRCDOC | SCAN_HTML_XSL_URI | SCAN_HTML_XSL_CONTENT);
    return k.matched() ? tag_action(s, lt, k) : after_lt(s, lt);
}

// State 7: a comment opened by "<!--", up to "-->" (or "--!>" where that ends it).
int scan_html_ml_comment(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const unsigned bits = kGt | (s.ie || s.ie_forked ? 0 : kNul);
    const size_t at = s.find(&bt_chars_html_chars, bits);
    SCAN_LOG_FIND(s, bits, at);
    if (at == s.len) {
        s.move(at);
        return 0;
    }
    if (s.at(at) == 0) {
        s.move(at);
        return SCAN_FORK_IE;
    }
    const size_t u = s.unit;
    if (s.behind(at) >= 3 * u) {
        const uint8_t *gt = s.p + at;
        int matched = 0;
        bt_str_match(&bt_str_html_comment_excl_end[s.e], gt - 3 * u, 4 * u, &matched);
        SCAN_LOG(ctx, "bt_str_match(bt_str_html_comment_excl_end[%d]) = %d @%jd/%jd", s.e, matched,
                 SCAN_AT(ctx, gt));
        if (matched) {
            if (!s.ie) {
                if (!s.ie_forked) {
                    s.move(at);
                    return SCAN_FORK_IE;
                }
                ctx->state = kData;
            }
            s.move(at + u);
            return -1;
        }
        bt_str_match(&bt_str_html_comment_end[s.e], gt - 2 * u, 3 * u, &matched);
        SCAN_LOG(ctx, "bt_str_match(bt_str_html_comment_end[%d]) = %d @%jd/%jd", s.e, matched, SCAN_AT(ctx, gt));
        if (matched) {
            if (ctx->flags & SCAN_HTML_FORK_OPEN_COMMENT) finish_fork(s, 6);
            ctx->state = kData;
            ctx->found = 0;
            if (s.ie && ctx->forks) offer_meeting(ctx, gt + u);
        }
    }
    s.move(at + u);
    return -1;
}

// State 8: a bogus comment up to the next ">", which is read again as text.
int scan_html_sl_comment(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const size_t at = s.find_char('>');  // kGt's class is ">" alone
    SCAN_LOG_FIND(s, kGt, at);
    s.move(at);
    if (at == s.len) return 0;
    if (ctx->flags & SCAN_HTML_COND_REVEAL) {
        ctx->flags &= ~SCAN_HTML_COND_REVEAL;
        ctx->state = kExcludingCondReveal;
    } else {
        ctx->state = kData;
    }
    return -1;
}

struct pcdata_hit {
    int r;     // 0 more data, < 0 a request, > 0 the keyword id met (46: a "-->")
    size_t t;  // bytes it covers
};

// The search step of raw text: the next "<" (and ">" in a comment, NUL where IE differs).
pcdata_hit find_pcdata_tag(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const uint64_t f = ctx->flags;
    const unsigned bits = kLt | (f & SCAN_HTML_RAW_COMMENT ? kGt : 0) | (s.ie || s.ie_forked ? 0 : kNul);
    // A "<" that opens no keyword, or a ">" that ends no comment, is text like the rest: the search
    // goes on past it in the same step (a style sheet's text then reaches its child in one chunk,
    // not one per "<"), as the next step would. Not while a conditional fork is compared with this
    // reading after each step: the step ends there, where the fork may stand as this reading does.
    for (size_t from = 0;;) {
        // kLt's class is "<" alone.
        const size_t at = bits == kLt ? s.find_char('<', from) : s.find(&bt_chars_html_chars, bits, from);
        SCAN_LOG_FIND(s, bits, at);
        if (at == s.len) return {0, s.len};
        const int c = s.at(at);
        if (c == '<') {
            scan_keyword k = scan_match_group(s, bt_gstrs_html_pcdata_end_tags, at);
            SCAN_LOG_GROUP(s, "bt_gstrs_html_pcdata_end_tags", k, at);
            if (k.undecided()) return {0, at};
            if (k.matched() && (uint32_t)k.id() == ctx->tag) {
                if ((f & SCAN_HTML_RAW_COMMENT) && !(f & SCAN_HTML_FORK_RAW_COMMENT) && ctx->kind != 8)
                    return {SCAN_FORK_RAW_COMMENT, at};
                return {k.id(), at + k.size()};
            }
            if (is_ignored_block((int)ctx->tag) && !(f & (SCAN_HTML_IGNORED_BLOCK | SCAN_HTML_FORK_IGNORED_BLOCK)))
                return {SCAN_FORK_IGNORED_BLOCK, at};
            if (k.matched()) return {k.id(), at + k.size()};
            if (at + s.unit >= s.len || compared_stepwise(ctx)) return {-1, at + s.unit};
            from = at + s.unit;
            continue;
        }
        if (c == '>') {
            int matched = 0;
            if (s.behind(at) >= 2 * s.unit)
                bt_str_match(&bt_str_html_comment_end[s.e], s.p + at - 2 * s.unit, 3 * s.unit, &matched);
            if (matched) return {(int)kIdCommentEnd, at + s.unit};
            if (at + s.unit >= s.len || compared_stepwise(ctx)) return {-1, at + s.unit};
            from = at + s.unit;
            continue;
        }
        return {SCAN_FORK_IE, at};
    }
}

// State 9: raw text up to its end tag; a style element's text goes to its CSS child.
int scan_html_pcdata(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const pcdata_hit hit = find_pcdata_tag(s);
    if (ctx->tag == kIdStyle) {
        // The sheet ends at its end tag, or at the end of the file when none closes it (as a value,
        // scan_html_attr_value); not at any other stop of the search ("<", a comment marker, a
        // fork point), which told the child its input had ended where a read happened to stop.
        const bool ends = (hit.r > 0 && (uint32_t)hit.r == ctx->tag) || (ctx->flags & SCAN_FLAG_EOF);
        if (ends && ctx->child) ctx->child->flags |= SCAN_FLAG_EOF;
        int result = 0;
        SCAN_LOG_CHILD_DOING(ctx, "scan_css_buf_for_active_content", hit.t, s.p);
        size_t used = scan_next_child_buf(ctx, pre_scan_css, scan_css_buf_for_active_content, s.p, hit.t, s.e,
                                          s.e, BT_HTML_DROP_WS | (ends ? BT_DECODE_FINAL : 0), &result);
        SCAN_LOG_CHILD_DONE(ctx, "scan_css_buf_for_active_content", hit.t, result, used, s.p);
        if (result > 0) return result;
        if (used < hit.t && hit.r == 0) {
            s.move(used);
            return 0;
        }
    }
    if (hit.r < 0) {
        s.move(hit.t);
        return hit.r;
    }
    if (hit.r > 0 && (uint32_t)hit.r == ctx->tag) {
        s.move(hit.t);
        if (ctx->kind == 8 && (ctx->flags & SCAN_HTML_RAW_COMMENT)) return -1;  // the end tag is commented out
        ctx->tag = 0;
        ctx->state = kElem;
        ctx->flags &= ~(SCAN_HTML_RAW_TEXT | SCAN_HTML_RAW_COMMENT);
        return -1;
    }
    if (hit.r == kIdComment || hit.r == kIdCommentEnd) {
        s.move(hit.t);
        if (hit.r == kIdComment)
            ctx->flags |= SCAN_HTML_RAW_COMMENT;
        else
            ctx->flags &= ~SCAN_HTML_RAW_COMMENT;
        return -1;
    }
    if (hit.t == 0) return 0;
    s.move(hit.t);
    return -1;
}

// State 10: text skipped up to "<![endif]>".
int scan_html_excluding_cond_reveal(html_step &s) {
    scan_ctx *ctx = s.ctx;
    const bt_str_t *end = &bt_str_html_cond_reveal_end[s.e];
    int matched = 0;
    const size_t at = bt_str_search(end, s.p, s.len, s.e, &matched);
    SCAN_LOG(ctx, "bt_str_search(bt_str_html_cond_reveal_end[%d]) = %d @%jd/%jd", s.e, matched,
             SCAN_AT(ctx, s.p + at));
    if (at == s.len || !matched) {
        s.move(at);
        return 0;
    }
    // A conditional-reveal fork is finished here when its forking reading, after the same bytes,
    // stands in text too: the point that reading offers when it ends the "<![endif]>" tag
    // (rejoined, after the step). Its state when the fork is fed says nothing: forks are fed in
    // batches and by then it has read on; a fork kept for that forked again at every later
    // conditional comment, so that a handful of them filled the tree.
    ctx->state = kData;
    ctx->tag = 0;
    ctx->flags &= ~SCAN_HTML_RAW_TEXT;
    s.move(at + end->size);
    return -1;
}

int (*const kSteps[])(html_step &) = {
    scan_html_data,                   // kData
    scan_html_tag_name,               // kTagName
    scan_html_elem,                   // kElem
    scan_html_attr_name,              // kAttrName
    scan_html_attr_space_equal,       // kAttrSpaceEqual
    scan_html_attr_equal_space,       // kAttrEqualSpace
    scan_html_attr_value,             // kAttrValue
    scan_html_ml_comment,             // kMlComment
    scan_html_sl_comment,             // kSlComment
    scan_html_pcdata,                 // kPcdata
    scan_html_excluding_cond_reveal,  // kExcludingCondReveal
};

}  // namespace

int scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                     const uint8_t **next, int encoding) {
    html_step s(ctx, hist, cursor, len, next, encoding);
    return scan_dispatch(kSteps, s);
}

int scan_html::scan_html_steps(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                               const uint8_t **next, int encoding, const uint8_t **last) {
    html_step s(ctx, hist, cursor, len, next, encoding);
    for (;;) {
        const int r = scan_dispatch(kSteps, s);
        if (ctx->cond_end && (r == 0 || r == -1) && rejoined(ctx, *next)) {
            if (last) *last = s.p;
            return r;
        }
        assert(r != -1 || *next > s.p || s.p == cursor);  // a chained step moved
        if (!last || s.finished_fork || ctx->offered || !scan_may_chain(r, s.p, *next, s.len) ||
            !step_moves(ctx, *next, s.len - (*next - s.p), s.e)) {
            if (last) *last = s.p;
            return r;
        }
        SCAN_LOG_CHAINED(ctx, r, *next);
        s.advance();
    }
}

int scan_html_child_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor,
                                           size_t len, const uint8_t **next, int encoding) {
    int rc = scan_html_buf_for_active_content(ctx, hist, cursor, len, next, encoding);
    if (!scan_html_is_fork_request(rc)) return rc;
    // A fork that cannot be made: the reading goes on as if it existed.
    ctx->flags |= scan_html_fork_bit(rc);
    SCAN_LOG(ctx, "no fork in a child reading: %d @%jd/%jd", rc, SCAN_AT(ctx, *next));
    return -1;
}
