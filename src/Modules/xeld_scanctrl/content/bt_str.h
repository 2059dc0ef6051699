// Compiled patterns and keyword groups, matched at the start of a caller's buffer without copying.
// A match never fails on short data: it answers "undecided" so that the caller waits for more.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"

// Compile flags of bt_str_init and bt_gstrs_init.
enum {
    BT_STR_CASELESS = 0x8,  // ASCII letters A-Z match a-z; every other byte only itself
    BT_STR_UTF16LE = 0x10,  // encode for encoding 1
    BT_STR_UTF16BE = 0x20,  // encode for encoding 2 (neither: encoding 0)
};

// The encoding number a pattern compiled with flags is stored in.
inline int bt_str_flags_encoding(unsigned flags) {
    return flags & BT_STR_UTF16LE ? 1 : flags & BT_STR_UTF16BE ? 2 : 0;
}

// One compiled pattern.
struct bt_str_t {
    uint8_t *fold;   // size bytes, 0x20 at each ASCII letter (caseless patterns only), else none
    uint8_t *bytes;  // the pattern in its encoding, letters lower-cased when caseless (owned)
    uint8_t size;    // bytes of the pattern
    uint8_t last;    // in a group, for the first pattern of a bucket: index of its last pattern
    uint16_t id;     // the keyword's id (0 for single patterns)
};

// One row of a keyword table: UTF-8 keyword text (may hold NUL bytes), its length and its id.
struct bt_tag_t {
    const char *text;
    uint8_t len;
    uint16_t id;
};

// One keyword group.
struct bt_gstrs_t {
    uint32_t flags;           // compile flags
    uint8_t bucket[256];      // 1 + index of the first item with byte b after the prefix; 0 none
    uint8_t follow[256];      // 1 where an item may have byte b one past the bucket's byte
    uint8_t prefix[32];       // bytes every item starts with
    uint8_t prefix_fold[32];  // fold mask of prefix (caseless groups)
    uint32_t prefix_len;      // 0 to 32, always less than shortest
    uint32_t longest, shortest;
    uint32_t count;
    bt_str_t *items;  // count items sorted byte-wise (owned)
};

// Compiles a pattern of len bytes of UTF-8 text in the encoding that flags choose. Returns 0, -12
// when memory runs out, -22 for an empty or unconvertible text or more than 255 encoded bytes; on
// failure p is left empty, and an empty pattern never matches.
int bt_str_init(bt_str_t *p, const void *text, size_t len, unsigned flags);
// Compares the pattern with the start of buf: 0 with *matched 0 when len is shorter than the
// pattern (undecided), 1 with *matched 0 on a difference, 0 with *matched 1 on equality.
int bt_str_match(const bt_str_t *p, const void *buf, size_t len, int *matched);
// Offset of the first candidate: a unit holding the pattern's first character where bt_str_match
// reports no difference; *matched 1 for a full match, 0 when the data ends inside the pattern.
// Without a candidate: len rounded down to whole units, *matched unchanged.
size_t bt_str_search(const bt_str_t *p, const void *buf, size_t len, int encoding, int *matched);
// Frees both arrays and clears p.
void bt_str_fini(bt_str_t *p);

// Compiles count rows with flags (every row's id copied). Returns 0; -22 when count is 0 or above
// 255; -1 when a row does not compile. On failure g is left empty, and an empty group matches
// nothing.
int bt_gstrs_init(bt_gstrs_t *g, const bt_tag_t *rows, size_t count, unsigned flags);
// Matches the group at the start of buf. Callers set *row to none first.
//  1: no keyword matches here (*row untouched).
//  0 with *row set: that keyword matched, the longest of several.
//  0 with *row none (final 0) or unchanged (final non-zero): undecided, the data ends inside a
//    keyword; also, with *row unchanged, whenever len is shorter than the shortest keyword.
int bt_gstrs_match(const bt_gstrs_t *g, const void *buf, size_t len, int final, const bt_str_t **row);
// True when bt_gstrs_match surely returns 1 because no item has the byte after the common prefix
// (and len reaches the shortest item, so the byte is there): inline, for the scanners' steps, where
// most "<" and attribute names start no keyword.
inline bool bt_gstrs_none_at(const bt_gstrs_t *g, const void *buf, size_t len) {
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    if (!g->count || bt_whole_units(len, bt_str_flags_encoding(g->flags)) < g->shortest) return false;
    if (g->bucket[in[g->prefix_len]] == 0) return true;
    // The byte after, where every item reaches it (a group without a common prefix, such as the
    // style sheet's, has a bucket for each letter the search stops at).
    return g->shortest > g->prefix_len + 1 && g->follow[in[g->prefix_len + 1]] == 0;
}
// Byte-wise order of the encoded patterns, a pattern that is a prefix of another first.
int bt_gstrs_compare(const bt_str_t *a, const bt_str_t *b);
// Frees each pattern's arrays and the item array; count becomes 0.
void bt_gstrs_clear(bt_gstrs_t *g);
// bt_gstrs_clear, then zeroes g.
void bt_gstrs_fini(bt_gstrs_t *g);
