// The server-script reading: page text, "<%" blocks with their strings and comments, server
// comments "<%--" ... "--%>", and "<?php" anywhere. Whole state in the context's `state`; a control
// or non-ASCII byte inside a block means it was no script, back to page text.
#include <assert.h>

#include "bt_builtins.h"
#include "scan_active.h"
#include "scan_step.h"

namespace {

enum { kData = 0, kScript = 1, kSlComment = 2, kSlashComment = 3, kAspComment = 4, kDquote = 5 };
enum { kIdAspOpen = 5, kIdPhp = 6, kIdAspComment = 37 };

// Classes of bt_chars_asp_chars by state.
constexpr unsigned kScriptChars = 0x43, kSlChars = 0x104, kSlashChars = 0x108, kAspCommentChars = 0x110,
                   kDquoteChars = 0x160;

// Finds the state's class from the cursor; none: all consumed (false, *rc 0).
bool find(scan_step &s, unsigned bits, size_t &at) {
    at = s.find(&bt_chars_asp_chars, bits);
    SCAN_LOG_FIND(s, bits, at);
    if (at < s.len) return true;
    s.move(s.len);
    return false;
}
// Past one unit, same state.
int skip(scan_step &s, size_t at) { return s.go(at + s.unit, s.ctx->state); }
// A backslash and the character after it, which must be buffered.
int escape(scan_step &s, size_t at) {
    if (!s.has(at + s.unit)) {
        s.move(at);
        return 0;
    }
    return s.go(at + 2 * s.unit, s.ctx->state);
}
// A pattern at "at": past it into state on a match, skip on none, wait while undecided.
int pattern(scan_step &s, const bt_str_t *patterns, const char *name, size_t at, uint32_t state) {
    scan_keyword k = scan_match_pattern(s, patterns, at);
    SCAN_LOG(s.ctx, "bt_str_match(%s[%d]) = %d,%d@%jd/%jd", name, s.e, k.rc, (int)k.matched(),
             SCAN_AT(s.ctx, s.p + at));
    if (k.undecided()) {
        s.move(at);
        return 0;
    }
    return k.matched() ? s.go(at + k.size(), state) : skip(s, at);
}

int scan_asp_data(scan_step &s) {
    size_t at = bt_char_find(s.p, s.len, '<', s.e);
    if (at >= s.len) {
        SCAN_LOG(s.ctx, "bt_char_find('<',%d) = not found @%jd/%jd", s.e, SCAN_AT(s.ctx, s.p + at));
        s.move(s.len);
        return 0;
    }
    scan_keyword k = scan_match_group(s, bt_gstrs_asp_tags, at);
    SCAN_LOG_GROUP(s, "bt_gstrs_asp_tags", k, at);
    if (k.undecided()) {
        s.move(at);
        return 0;
    }
    switch (k.matched() ? k.id() : 0) {
    case kIdAspOpen: return s.go(at + k.size(), kScript);
    case kIdAspComment: return s.go(at + k.size(), kAspComment);
    case kIdPhp: s.move(at); return kIdPhp;
    default: return skip(s, at);
    }
}

int scan_asp_script(scan_step &s) {
    size_t at;
    if (!find(s, kScriptChars, at)) return 0;
    const size_t u = s.unit;
    switch (s.at(at)) {
    case '"': return s.go(at + u, kDquote);
    case '\'': return s.go(at + u, kSlComment);
    case '\\': return escape(s, at);
    case '%':
    case '/': {
        if (!s.has(at + u)) {
            s.move(at);
            return 0;
        }
        const int c = s.at(at), n = s.at(at + u);
        if (c == '%' && n == '>') {
            s.move(at + 2 * u);
            return kIdAspOpen;
        }
        if (c == '/' && n == '/') return s.go(at + 2 * u, kSlComment);
        if (c == '/' && n == '*') return s.go(at + 2 * u, kSlashComment);
        return skip(s, at);
    }
    case '<': {
        scan_keyword k = scan_match_group(s, bt_gstrs_asp_tags, at);
        SCAN_LOG_GROUP(s, "bt_gstrs_asp_tags", k, at);
        if (k.undecided()) {
            s.move(at);
            return 0;
        }
        if (k.matched() && k.id() == kIdPhp) {
            s.move(at);
            return kIdPhp;
        }
        if (k.matched() && k.id() == kIdAspComment) return s.go(at + k.size(), kAspComment);
        return skip(s, at);
    }
    case 'R':
    case 'r': return pattern(s, bt_str_asp_rem, "bt_str_asp_rem", at, kSlComment);
    default: return s.go(at + u, kData);  // a control or 8-bit byte: this is no script
    }
}

int scan_asp_sl_comment(scan_step &s) {
    size_t at;
    if (!find(s, kSlChars, at)) return 0;
    if (s.at(at) == '\\') return escape(s, at);
    return s.go(at + s.unit, kScript);
}

int scan_asp_ml_comment_slash_comment(scan_step &s) {
    size_t at;
    if (!find(s, kSlashChars, at)) return 0;
    if (s.at(at) == '\\') return escape(s, at);
    if (!s.has(at + s.unit)) {
        s.move(at);
        return 0;
    }
    return s.at(at + s.unit) == '/' ? s.go(at + 2 * s.unit, kScript) : skip(s, at);
}

int scan_asp_ml_comment_asp_comment(scan_step &s) {
    size_t at;
    if (!find(s, kAspCommentChars, at)) return 0;
    if (s.at(at) == '\\') return escape(s, at);
    return pattern(s, bt_str_asp_comment_end, "bt_str_asp_comment_end", at, kScript);
}

int scan_asp_double_quote(scan_step &s) {
    size_t at;
    if (!find(s, kDquoteChars, at)) return 0;
    switch (s.at(at)) {
    case '\\': return escape(s, at);
    case '"': return s.go(at + s.unit, kScript);
    default: {
        scan_keyword k = scan_match_pattern(s, bt_str_asp_php, at);
        SCAN_LOG(s.ctx, "bt_str_match(bt_str_asp_php[%d]) = %d,%d@%jd/%jd", s.e, k.rc, (int)k.matched(),
                 SCAN_AT(s.ctx, s.p + at));
        if (k.undecided()) {
            s.move(at);
            return 0;
        }
        if (!k.matched()) return skip(s, at);
        s.move(at);
        return kIdPhp;
    }
    }
}

}  // namespace

int scan_asp_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding) {
    (void)hist;
    static int (*const steps[])(scan_step &) = {
        scan_asp_data,                      // kData
        scan_asp_script,                    // kScript
        scan_asp_sl_comment,                // kSlComment
        scan_asp_ml_comment_slash_comment,  // kSlashComment
        scan_asp_ml_comment_asp_comment,    // kAspComment
        scan_asp_double_quote,              // kDquote
    };
    // Every step of this reading that goes on has moved, so its steps chain.
    for ([[maybe_unused]] const uint8_t *start = cursor;;) {
        scan_step s(ctx, cursor, len, next, encoding);
        const int rc = scan_dispatch(steps, s);
        assert(rc != -1 || *next > cursor || cursor == start);
        if (!scan_may_chain(rc, cursor, *next, len)) return rc;
        SCAN_LOG_CHAINED(ctx, rc, *next);
        len -= *next - cursor;
        cursor = *next;
    }
}
