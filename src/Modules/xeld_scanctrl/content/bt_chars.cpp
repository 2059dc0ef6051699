// Character-class searches forwards and backwards over a buffer, one unit at a time.
#include "bt_chars.h"

#include <string.h>

namespace {

bool in_class(const bt_chars_t *table, unsigned bits, const uint8_t *p, int encoding) {
    int c = bt_unit_char(p, encoding);
    return c >= 0 && (table->mask[c] & bits) != 0;
}

// Offset of the first unit whose membership equals want, or len (whole units) when none.
size_t scan_forward(const bt_chars_t *table, unsigned bits, const void *buf, size_t len, int encoding,
                    bool want) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t unit = bt_unit_size(encoding);
    len = bt_whole_units(len, encoding);
    size_t i = 0;
    if (unit == 1) return bt_chars_scan8(table, bits, p, len, want);
    while (i < len && in_class(table, bits, p + i, encoding) != want) i += unit;
    return i;
}

// Distance from pos back to the nearest unit whose membership equals want; pos + unit when none.
size_t scan_backward(const bt_chars_t *table, unsigned bits, const void *buf, size_t pos, int encoding,
                     bool want) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t unit = bt_unit_size(encoding);
    pos = bt_whole_units(pos, encoding);
    for (size_t k = pos; k >= unit; k -= unit) {
        if (in_class(table, bits, p + k - unit, encoding) == want) return pos - (k - unit);
    }
    return pos + unit;
}

}  // namespace

void bt_chars_init(bt_chars_t *table) { memset(table, 0, sizeof *table); }

void bt_chars_add(bt_chars_t *table, const void *chars, size_t n, unsigned bits) {
    const uint8_t *p = static_cast<const uint8_t *>(chars);
    for (size_t i = 0; i < n; ++i) table->mask[p[i]] |= (uint16_t)bits;
}

size_t bt_chars_find(const bt_chars_t *table, unsigned bits, const void *buf, size_t len, int encoding) {
    return scan_forward(table, bits, buf, len, encoding, true);
}

size_t bt_chars_skip(const bt_chars_t *table, unsigned bits, const void *buf, size_t len, int encoding) {
    return scan_forward(table, bits, buf, len, encoding, false);
}

size_t bt_chars_rskip(const bt_chars_t *table, unsigned bits, const void *buf, size_t pos, int encoding) {
    return scan_backward(table, bits, buf, pos, encoding, false);
}

size_t bt_chars_rfind(const bt_chars_t *table, unsigned bits, const void *buf, size_t pos, int encoding) {
    return scan_backward(table, bits, buf, pos, encoding, true);
}
