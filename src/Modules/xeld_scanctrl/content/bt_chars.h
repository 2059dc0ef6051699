// Character classes: 256 class masks indexed by byte value. A UTF-16 unit belongs to a class only
// when its high byte is 0 and its low byte does; offsets and distances are in bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"

// A character c belongs to class bits M when (mask[c] & M) != 0.
struct bt_chars_t {
    uint16_t mask[256];
};
static_assert(sizeof(bt_chars_t) == 512, "a class table is 256 16-bit masks");

// The 8-bit search of bt_chars_find (want true) and bt_chars_skip (want false), inline for the
// scanners' steps: offset of the first byte whose membership equals want, or len. Every byte is a
// character, so the table alone decides; a find passes over eight bytes at a time while none of
// them is in the class.
inline size_t bt_chars_scan8(const bt_chars_t *table, unsigned bits, const uint8_t *p, size_t len, bool want) {
    const uint16_t *mask = table->mask;
    size_t i = 0;
    if (want) {
        for (; i + 8 <= len; i += 8) {
            const unsigned any = mask[p[i]] | mask[p[i + 1]] | mask[p[i + 2]] | mask[p[i + 3]] | mask[p[i + 4]] |
                                 mask[p[i + 5]] | mask[p[i + 6]] | mask[p[i + 7]];
            if (any & bits) break;
        }
    }
    while (i < len && ((mask[p[i]] & bits) != 0) != want) ++i;
    return i;
}

// Clears all 256 masks.
void bt_chars_init(bt_chars_t *table);
// ORs bits into the mask of each of the n bytes of chars (a NUL among them counts).
void bt_chars_add(bt_chars_t *table, const void *chars, size_t n, unsigned bits);

// Offset of the first character in the class, or len rounded down to whole units when none is.
size_t bt_chars_find(const bt_chars_t *table, unsigned bits, const void *buf, size_t len, int encoding);
// Bytes of the leading run of characters in the class (0 when the first is not in it).
size_t bt_chars_skip(const bt_chars_t *table, unsigned bits, const void *buf, size_t len, int encoding);
// Distance from pos back to the start of the nearest preceding character NOT in the class; pos plus
// one unit when every character before pos is in the class.
size_t bt_chars_rskip(const bt_chars_t *table, unsigned bits, const void *buf, size_t pos, int encoding);
// Distance from pos back to the start of the nearest preceding character IN the class; pos plus one
// unit when none is.
size_t bt_chars_rfind(const bt_chars_t *table, unsigned bits, const void *buf, size_t pos, int encoding);
