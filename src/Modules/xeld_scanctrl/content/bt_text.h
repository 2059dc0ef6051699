// Text toolkit of the content inspection: encoding numbers, units and code points.
// A UTF-16 unit is always read in its encoding's byte order; as a character test it is the byte c
// only when its high byte is 0. Lengths in UTF-16 are taken rounded down to whole units.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Encoding numbers: 0 8-bit text read as UTF-8, 1 UTF-16 little-endian, 2 UTF-16 big-endian.
// Any other number is read as 0.
enum {
    BT_ENC_UTF8 = 0,
    BT_ENC_UTF16LE = 1,
    BT_ENC_UTF16BE = 2,
};

// Bytes of one unit: 1 in encoding 0, 2 in encodings 1 and 2.
inline size_t bt_unit_size(int encoding) {
    return encoding == BT_ENC_UTF16LE || encoding == BT_ENC_UTF16BE ? 2 : 1;
}

// len rounded down to whole units.
inline size_t bt_whole_units(size_t len, int encoding) {
    return bt_unit_size(encoding) == 2 ? len & ~(size_t)1 : len;
}

// The value of the unit at p (a byte, or a 16-bit unit in its byte order); p holds a whole unit.
inline unsigned bt_unit_value(const void *p, int encoding) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    if (encoding == BT_ENC_UTF16LE) return b[0] | (unsigned)b[1] << 8;
    if (encoding == BT_ENC_UTF16BE) return (unsigned)b[0] << 8 | b[1];
    return b[0];
}

// The character of the unit at p as a character test sees it: the byte, or the low byte of a
// unit whose high byte is 0; -1 for any other unit. p holds a whole unit.
inline int bt_unit_char(const void *p, int encoding) {
    unsigned v = bt_unit_value(p, encoding);
    return v <= 0xff ? (int)v : -1;
}

// Writes one unit of the value v (truncated to the unit's width) at p.
inline void bt_put_unit(void *p, unsigned v, int encoding) {
    uint8_t *b = static_cast<uint8_t *>(p);
    if (encoding == BT_ENC_UTF16LE) {
        b[0] = (uint8_t)v;
        b[1] = (uint8_t)(v >> 8);
    } else if (encoding == BT_ENC_UTF16BE) {
        b[0] = (uint8_t)(v >> 8);
        b[1] = (uint8_t)v;
    } else {
        b[0] = (uint8_t)v;
    }
}

// Copies the unit at from (1 or 2 bytes) to to. Fixed-size moves: a memcpy of a variable unit is a
// call for every character the codecs pass through.
inline void bt_copy_unit(void *to, const void *from, size_t unit) {
    uint8_t *t = static_cast<uint8_t *>(to);
    const uint8_t *f = static_cast<const uint8_t *>(from);
    t[0] = f[0];
    if (unit == 2) t[1] = f[1];
}

// Reads the code point at buf: returns its bytes (0 when len holds no whole unit; *cp is then 0).
// Encoding 0 decodes UTF-8; a byte that starts no valid sequence, or a sequence cut short by the end
// of the buffer or by a byte that is no continuation byte, is 1 byte of code point 0xDC00 + byte.
// UTF-16 joins a high and a low surrogate into one code point of 4 bytes; any other unit, lone
// surrogates included, is 2 bytes of its own value.
size_t bt_get_value(const void *buf, size_t len, uint32_t *cp, int encoding);

// True when the bytes at buf begin a well-formed sequence that the end of len cuts short (a UTF-8
// sequence missing only continuation bytes, a high surrogate as the last whole unit): a stream
// decoder waits for more data there instead of taking bt_get_value's one-unit answer.
bool bt_value_cut(const void *buf, size_t len, int encoding);

// Writes one code point (above 0x10FFFF written as 0x10FFFF): UTF-8 of 1 to 4 bytes, or one unit or
// a surrogate pair. Returns the bytes written, 0 when room is too small.
size_t bt_put_value(void *buf, size_t room, uint32_t cp, int encoding);

// Reads code points from src and writes each as ONE destination unit truncated to its width (no
// UTF-8 or surrogate encoding), until either side is exhausted. Sets *dst_len (capacity on entry)
// to the bytes written and returns the bytes of src consumed.
size_t bt_convert(const void *src, size_t src_len, int src_encoding, void *dst, size_t *dst_len,
                  int dst_encoding);
