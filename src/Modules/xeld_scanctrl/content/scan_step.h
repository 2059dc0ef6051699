// What the text scanners share within one state step: the input seen from the cursor in whole
// units, keyword matches with their three answers, and the step's log lines. The log lines are
// macros, so that each line names the state function that made the step.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_builtins.h"
#include "scan_ctx.h"
#include "scan_stream.h"

// The encoding number as the scanners use it: 1 and 2 stay, anything else reads as 0.
inline int scan_encoding(int encoding) {
    return encoding == BT_ENC_UTF16LE || encoding == BT_ENC_UTF16BE ? encoding : BT_ENC_UTF8;
}

// The `final` of every keyword match: the context's end-of-input bit.
inline int scan_final(const scan_ctx *ctx) { return (ctx->flags & SCAN_FLAG_EOF) ? 1 : 0; }

// One call of a scanner: the bytes from the cursor (len in whole units) and where it moves to.
// Offsets are in bytes from the cursor; *next starts at the cursor.
struct scan_step {
    scan_ctx *ctx;
    const uint8_t *p;
    size_t len;
    const uint8_t **next;
    int e;
    size_t unit;

    scan_step(scan_ctx *ctx_, const uint8_t *cursor, size_t len_, const uint8_t **next_, int encoding)
        : ctx(ctx_), p(cursor), next(next_), e(scan_encoding(encoding)), unit(bt_unit_size(e)) {
        len = bt_whole_units(len_, e);
        *next = cursor;
    }
    // The character of the unit at off (-1 for a unit that is no 8-bit character); off < len.
    int at(size_t off) const { return bt_unit_char(p + off, e); }
    bool has(size_t off) const { return off + unit <= len; }
    void move(size_t off) { *next = p + off; }
    // To off in state: progress, call again.
    int go(size_t off, uint32_t state) {
        ctx->state = state;
        move(off);
        return -1;
    }
    size_t find(const bt_chars_t *table, unsigned bits, size_t from = 0) const {
        return from + (unit == 1 ? bt_chars_scan8(table, bits, p + from, len - from, true)
                                 : bt_chars_find(table, bits, p + from, len - from, e));
    }
    // The first unit that is the character c (memchr in 8-bit text), for a class of one character.
    size_t find_char(int c, size_t from = 0) const { return from + bt_char_find(p + from, len - from, c, e); }
    size_t skip(const bt_chars_t *table, unsigned bits, size_t from = 0) const {
        return from + (unit == 1 ? bt_chars_scan8(table, bits, p + from, len - from, false)
                                 : bt_chars_skip(table, bits, p + from, len - from, e));
    }
};

// A scanner's dispatch: the step of the context's state (a table indexed by state); a state
// without one takes the whole buffer and asks for more.
template <typename Step, size_t N>
int scan_dispatch(int (*const (&steps)[N])(Step &), Step &s) {
    if (s.ctx->state < N && steps[s.ctx->state]) return steps[s.ctx->state](s);
    s.move(s.len);
    return 0;
}

// The answer of a keyword group or a pattern matched at a position.
struct scan_keyword {
    int rc = 1;                     // 0 matched or undecided, 1 no keyword here
    const bt_str_t *row = nullptr;  // the keyword matched
    bool matched() const { return rc == 0 && row; }
    bool undecided() const { return rc == 0 && !row; }
    int id() const { return row ? row->id : 0; }
    size_t size() const { return row ? row->size : 0; }
};

// The encoding's group of an array of three, matched at off with the end-of-input bit as final.
inline scan_keyword scan_match_group(const scan_step &s, const bt_gstrs_t *groups, size_t off) {
    scan_keyword k;
    if (bt_gstrs_none_at(&groups[s.e], s.p + off, s.len - off)) return k;
    k.rc = bt_gstrs_match(&groups[s.e], s.p + off, s.len - off, scan_final(s.ctx), &k.row);
    // Undecided with final leaves the row as it was: none.
    return k;
}

// The encoding's pattern of an array of three, matched at off.
inline scan_keyword scan_match_pattern(const scan_step &s, const bt_str_t *patterns, size_t off) {
    scan_keyword k;
    int matched = 0;
    k.rc = bt_str_match(&patterns[s.e], s.p + off, s.len - off, &matched);
    if (matched) k.row = &patterns[s.e];
    return k;
}

// Log lines of a step (kind, depth; encoding and the answer; stream offset, bytes fed so far).
#define SCAN_LOG_GROUP(s, name, k, off)                                                            \
    SCAN_LOG((s).ctx, "bt_gstrs_match(" name "[%d],%x) = %d,%d@%jd/%jd", (s).e, scan_final((s).ctx), \
             (k).id(), (k).rc, SCAN_AT((s).ctx, (s).p + (off)))
#define SCAN_LOG_PATTERN(s, name, k, off)                                                                   \
    SCAN_LOG((s).ctx, "bt_str_match(" name "[%d]) = %d,%d@%jd/%jd", (s).e, (k).rc, (int)(k).matched(), \
             SCAN_AT((s).ctx, (s).p + (off)))
#define SCAN_LOG_CHARS(s, what, none, bits, off)                                                           \
    do {                                                                                                   \
        if (!XELD_LOG_ENABLED(LOG_NOTICE)) break; /* a step pays the mask test alone */                    \
        if ((off) < (s).len)                                                                               \
            SCAN_LOG((s).ctx, what "(0x%x,%d) = %x @%jd/%jd", (unsigned)(bits), (s).e,                     \
                     bt_unit_value((s).p + (off), (s).e), SCAN_AT((s).ctx, (s).p + (off)));                \
        else                                                                                               \
            SCAN_LOG((s).ctx, what "(0x%x,%d) = " none " @%jd/%jd", (unsigned)(bits), (s).e,               \
                     SCAN_AT((s).ctx, (s).p + (off)));                                                     \
    } while (0)
#define SCAN_LOG_FIND(s, bits, off) SCAN_LOG_CHARS(s, "bt_chars_find", "not found", bits, off)
#define SCAN_LOG_SKIP(s, bits, off) SCAN_LOG_CHARS(s, "bt_chars_skip", "not end", bits, off)

// A child call's lines: the scanner's name and the bytes handed over, then its result and the
// bytes it consumed.
#define SCAN_LOG_CHILD_DOING(ctx, name, n, p) \
    SCAN_LOG(ctx, "scan_next_buf(%s,%d) doing: @%jd/%jd", name, (int)(n), SCAN_AT(ctx, p))
#define SCAN_LOG_CHILD_DONE(ctx, name, n, result, used, p)                                         \
    SCAN_LOG(ctx, "scan_next_buf(%s,%d) done: %d(%d/%d)@%jd/%jd", name, (int)(n), (int)(result), \
             (int)(used), (int)(n), SCAN_AT(ctx, p))
