// Scan contexts of the content inspection: one stream being scanned, with its buffer, state words,
// deferred results, an owned child and owned forks. A context's buffer keeps a 64-byte look-back
// area before `data`; every buffer pointer is re-derived when the buffer grows, so a caller holds
// offsets, never pointers, across anything that may grow it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bt_text.h"
#include "xeld_log.h"

struct scan_ctx;

// A scanner: a resumable state machine over hist (look-back start) .. cursor .. cursor + len.
// > 0 a detection id (the scan stops); 0 more data wanted (bytes from *next on are kept);
// < 0 call again from *next (-2 to -10 also ask for a forked reading). A scanner may be called
// with len 0 on the last feed of a sub-stream, to pass the end on to a child it holds.
typedef int (*scan_fn)(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                       const uint8_t **next, int encoding);
// A feed: decodes input into the context at `fill` (room up to `end`), advances `fill`, sets
// *produced to the bytes written and returns the input bytes consumed. Bit 0 of final: no more
// input comes for this sub-stream; bit 1 (character references): drop TAB, LF and CR.
typedef size_t (*scan_feed_fn)(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                               int encoding, unsigned final);

struct scan_fork;

struct scan_ctx {
    uint64_t flags;
    uint32_t state;
    uint32_t substate;
    uint32_t tag;
    int32_t element;
    int32_t found;      // deferred result, reported at the end of the file (0 none)
    int32_t found_alt;  // second deferred result, looked at after found
    int32_t sniffed;    // encoding the sniffer gave this stream, -1 while unknown
    uint8_t depth;
    uint8_t kind;    // 0 root or plain child, 1 sniffed-encoding fork, others by the fork scanner
    uint16_t count;  // root only: live contexts of the tree, the root included
    uint8_t fork_failed;  // root only: a fork that could not be made was logged
    uint8_t side;         // a fork of the fork scanner, or made under one: never takes the reserve
    // A reading whose findings its forking reading may yet drop (an open quote's or comment's), or
    // one made under it: what it holds gives way to readings that count (scan_new_ctx).
    uint8_t voidable;
    uint8_t offered;      // a step offered its conditional forks a meeting point, not yet fed
    uint8_t cond_uncut;   // a conditional fork's step needed bytes past its meeting offset
    // What cut its readings short, in it and the contexts under it (the root's: the file's): forks
    // the full tree could not make, bytes passed over without their scanner (scan_count_cut).
    uint32_t forks_refused;
    uint64_t unscanned;
    // Of those, the cuts of its open quote's or open comment's readings, made or gone: void with
    // their results where the quote or comment ends (scan_void_cuts).
    uint32_t void_refused;
    uint64_t void_unscanned;
    uint64_t total;  // bytes fed into this context (root: bytes read from the file)
    uint32_t size;   // bytes of buf
    uint8_t *buf;    // owned; the first 64 bytes are the look-back area
    uint8_t *data;   // buf + 64
    uint8_t *end;    // buf + size
    uint8_t *hist;   // start of the look-back bytes kept from the previous pass
    uint8_t *fill;   // end of the buffered data
    scan_ctx *root;
    scan_ctx *parent;
    scan_ctx *child;     // owned
    scan_fork *forks;    // owned, doubly linked
    uint32_t unfed;      // bytes before the cursor its forks are still to be given (within one pass)
    // Its only fork, whose feed at a fork point was put off (may_owe): it is still owed the
    // first owed_unfed of the unfed bytes, to be fed before any fork made since gets a byte.
    scan_fork *owed;
    uint32_t owed_unfed;
    // A conditional fork (kinds 4 and 5): the forking reading's stream offset where the fork's stream
    // starts, and the offset in the fork's own stream of the latest point where the forking reading
    // stood in text after a conditional construct ended, where the two may read alike again (0
    // none; SCAN_REJOINED while the fork stands there reading alike), with that reading's element
    // there.
    uint64_t cond_from;
    uint64_t cond_end;
    int32_t cond_element;
    // A fork of a kind the IE reading beside its forking reading makes too: 1 + that IE reading's
    // bytes when it was made, where the IE reading's twin of it would start (0 none).
    uint64_t twin_at;
    uint8_t *capture;    // owned, NUL-terminated, at most SCAN_CAPTURE_MAX bytes
    uint32_t capture_len;
    const char *name;  // the file name given to scan_file (not owned)
    // Root only: freed 128-byte contexts and fork nodes kept for the tree's next forks and children
    // (a quote or a comment makes and ends one each); contexts linked through `spare`, nodes
    // through `next`. Freed with the root.
    scan_ctx *spare;
    scan_fork *spare_forks;
};

// One alternative reading of a context's stream.
struct scan_fork {
    scan_ctx *ctx;  // owned
    scan_feed_fn feed;
    scan_fn scan;
    scan_fork *prev;
    scan_fork *next;
    uint32_t backup;  // the binary-stream scanner's bytes still to give again
};

// Flag bits the frame and the feeds own; every other bit belongs to the scanners.
constexpr uint64_t SCAN_FLAG_HEX_REF = 1ull << 32;       // a &#x reference continues across chunks
constexpr uint64_t SCAN_FLAG_DEC_REF = 1ull << 33;       // a &# reference continues across chunks
constexpr uint64_t SCAN_FLAG_UTF7_SHIFTED = 1ull << 34;  // a UTF-7 shifted sequence is open
constexpr uint64_t SCAN_FLAG_IE_READING = 1ull << 35;
constexpr uint64_t SCAN_FLAG_IGNORED_BLOCK = 1ull << 37;
constexpr uint64_t SCAN_FLAG_FINISHED = 1ull << 56;  // stuck (scan_buf) or a finished fork
constexpr uint64_t SCAN_FLAG_EOF = 1ull << 57;       // end of input: the scanners' `final`
constexpr uint64_t SCAN_FLAG_CAPTURE = 1ull << 59;   // feeds also append to the parent's capture
constexpr uint64_t SCAN_FLAG_XSLT_FOUND = 1ull << 60;
// Copied from the parent into every new child and fork.
constexpr uint64_t SCAN_FLAGS_INHERITED = SCAN_FLAG_IE_READING | SCAN_FLAG_IGNORED_BLOCK;

constexpr size_t SCAN_LOOKBACK = 64;
constexpr size_t SCAN_MAX_CONTEXTS = 64;  // per tree
constexpr size_t SCAN_CHILD_SIZE = 128;   // buffer of a new child or fork
constexpr size_t SCAN_CAPTURE_MAX = 4095;
constexpr uint64_t SCAN_REJOINED = UINT64_MAX;  // cond_end: the fork stands where it met its forking reading

// scan_new_ctx's inherit bits: take the parent's state words and a copy of its child; a reading
// beside the main one (a fork of the fork scanner), which like everything made under it leaves
// the reserve alone.
constexpr unsigned SCAN_INHERIT_STATE = 0x1;
constexpr unsigned SCAN_SIDE_READING = 0x2;
// Contexts only the main reading's line (the root and the children under it) may take: the
// deepest chain its scanners make for one value is 4 below the root (the value's scanner, its
// URI, a data: payload read as HTML and that payload's sniffed UTF-16 fork), e.g. a style
// attribute's url(data:...) or a meta refresh's data: URL.
constexpr size_t SCAN_MAIN_RESERVE = 4;

// A context with a buffer of size bytes (at least 65), or none. With a parent: none when its tree
// already holds 64 contexts (60 for a side reading) and, for a parent that is no voidable
// reading, no voidable reading holds contexts under it to give up (it is then finished and
// counts as cut short, scan_count_cut, unless already finished); the new context takes the
// parent's element and inherited bits, and with SCAN_INHERIT_STATE all its state words and a
// 128-byte child copying the parent's child's words. Any failure frees what was made.
scan_ctx *scan_new_ctx(scan_ctx *parent, size_t size, unsigned inherit);
// Frees the context with its child, forks, buffer and capture; none does nothing. A 128-byte
// context of a tree goes to its root's spares instead, for scan_new_ctx to hand out again.
void scan_free_ctx(scan_ctx *ctx);
// A fork node whose context is scan_new_ctx(ctx, 128, inherit); none on failure. Not linked.
scan_fork *scan_new_fork(scan_ctx *ctx, unsigned inherit, scan_feed_fn feed, scan_fn scan);
// Frees the fork's context, then the node; the caller has unlinked it.
void scan_free_fork(scan_fork *fork);
// Links fork at the head of ctx's forks / takes it out of the list.
void scan_push_fork(scan_ctx *ctx, scan_fork *fork);
void scan_unlink_fork(scan_ctx *ctx, scan_fork *fork);
// The first fork in list order whose context has that kind, or none.
scan_fork *scan_find_fork(const scan_ctx *ctx, uint8_t kind);
// Replaces ctx's child by a fresh 128-byte one (none when it cannot be made) / frees it.
scan_ctx *scan_new_child(scan_ctx *ctx);
inline void scan_free_child(scan_ctx *ctx) {
    if (!ctx->child) return;  // the common case: every "<" of text frees a child that is none
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
}

// Counts a cut in ctx and in every context above it, up to the root.
inline void scan_count_cut(scan_ctx *ctx, uint32_t refused, uint64_t unscanned) {
    for (scan_ctx *c = ctx; c; c = c->parent) {
        c->forks_refused += refused;
        c->unscanned += unscanned;
    }
}

// Grows the buffer by n bytes keeping the offsets of hist and fill. 0, or -12 with the buffer
// unchanged.
int scan_increase_buf(scan_ctx *ctx, size_t n);
// Makes the room from fill to end at least want bytes, growing by the difference and logging
// it. 0, or -12 (logged) with the buffer unchanged.
int scan_make_room(scan_ctx *ctx, size_t want);

// Stream offset of a position p inside the buffered data.
inline intmax_t scan_offset(const scan_ctx *ctx, const uint8_t *p) {
    return (intmax_t)ctx->total - (intmax_t)(ctx->fill - p);
}

// Character tests of the scanners: the unit at p is the ASCII character c / an ASCII letter.
inline bool bt_char_equal(const void *p, int c, int encoding) { return bt_unit_char(p, encoding) == c; }
inline bool bt_char_is_letter(const void *p, int encoding) {
    int c = bt_unit_char(p, encoding);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Offset of the first unit that is c, or len rounded down to whole units when none is. 8-bit text
// is memchr's, inline: the scanners call it at every step of their text states; UTF-16 goes unit
// by unit (bt_char_find_units).
size_t bt_char_find_units(const void *buf, size_t len, int c, int encoding);
inline size_t bt_char_find(const void *buf, size_t len, int c, int encoding) {
    if (bt_unit_size(encoding) != 1) return bt_char_find_units(buf, len, c, encoding);
    const void *hit = memchr(buf, c, len);
    return hit ? static_cast<const uint8_t *>(hit) - static_cast<const uint8_t *>(buf) : len;
}

// A scanner's step line at severity 5, naming the context as "[kind:depth]:"; SCAN_AT gives the
// "@%jd/%jd" arguments (stream offset of p, bytes fed so far).
#define SCAN_LOG(ctx, fmt, ...) \
    XELD_LOG(LOG_NOTICE, "[%d:%d]:" fmt, (int)(ctx)->kind, (int)(ctx)->depth, ##__VA_ARGS__)
#define SCAN_AT(ctx, p) scan_offset(ctx, p), (intmax_t)(ctx)->total
