// Code points in the three encodings. Invalid UTF-8 is never rejected: each bad byte stands for
// itself as 0xDC00 + byte, so every input reads as some text and nothing is lost.
#include "bt_text.h"

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that lead byte b starts and the bounds of its second byte; 0 when b
// starts none.
struct Utf8Lead {
    size_t len;
    uint8_t second_min, second_max;
};

// The narrowed second-byte bounds keep out overlong forms and values past the top: E0 needs at
// least A0 (0x800 and up), F0 at least 90 (0x10000 and up), F4 at most 8F (0x10FFFF). C0 and C1
// start nothing, as they could only spell values below 0x80.
Utf8Lead utf8_lead(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Bytes after the lead that are valid for its sequence, at most the sequence's own length.
size_t utf8_valid_tail(const uint8_t *p, size_t len, const Utf8Lead &lead) {
    // The lead itself is counted, so a complete sequence gives lead.len, while E2 82 41 gives 2.
    size_t n = 1;
    while (n < lead.len && n < len) {
        uint8_t b = p[n];
        bool ok = n == 1 ? b >= lead.second_min && b <= lead.second_max : is_continuation(b);
        if (!ok) break;
        ++n;
    }
    return n;
}

bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

size_t bt_get_value(const void *buf, size_t len, uint32_t *cp, int encoding) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    len = bt_whole_units(len, encoding);
    *cp = 0;
    if (len == 0) return 0;
    if (bt_unit_size(encoding) == 2) {
        unsigned u = bt_unit_value(p, encoding);
        // The length test guards the read of the second unit; a high surrogate at the end falls
        // through and is returned alone. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (is_high_surrogate(u) && len >= 4) {
            unsigned low = bt_unit_value(p + 2, encoding);
            if (is_low_surrogate(low)) {
                *cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                return 4;
            }
        }
        *cp = u;
        return 2;
    }
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    Utf8Lead lead = utf8_lead(b);
    // Only one byte is taken on failure, so the next call retries at the following byte: E2 82 41
    // reads as 0xDCE2, 0xDC82, 0x41.
    if (lead.len == 0 || utf8_valid_tail(p, len, lead) < lead.len) {
        *cp = 0xDC00 + b;
        return 1;
    }
    // The mask keeps the lead's payload bits, 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC goes 0x2,
    // 0x82, 0x20AC.
    uint32_t v = b & (0xFF >> (lead.len + 1));
    for (size_t i = 1; i < lead.len; ++i) v = v << 6 | (p[i] & 0x3F);
    *cp = v;
    return lead.len;
}

bool bt_value_cut(const void *buf, size_t len, int encoding) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    len = bt_whole_units(len, encoding);
    if (len == 0) return false;
    if (bt_unit_size(encoding) == 2) return len < 4 && is_high_surrogate(bt_unit_value(p, encoding));
    Utf8Lead lead = utf8_lead(p[0]);
    // E2 82 alone is cut, but E2 41 is not, since no further data could complete it.
    return lead.len > len && utf8_valid_tail(p, len, lead) == len;
}

size_t bt_put_value(void *buf, size_t room, uint32_t cp, int encoding) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    if (cp > kMaxCodePoint) cp = kMaxCodePoint;
    if (bt_unit_size(encoding) == 2) {
        if (cp <= 0xFFFF) {
            if (room < 2) return 0;
            bt_put_unit(p, cp, encoding);
            return 2;
        }
        if (room < 4) return 0;
        // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition:
        // 0x1F600 gives 0x7D + 0xD7C0 = 0xD83D, then 0xDE00.
        bt_put_unit(p, (cp >> 10) + 0xD7C0, encoding);
        bt_put_unit(p + 2, (cp & 0x3FF) | 0xDC00, encoding);
        return 4;
    }
    size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (room < n) return 0;
    if (n == 1) {
        p[0] = (uint8_t)cp;
        return 1;
    }
    static const uint8_t lead_marks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Filled from the last byte back, so that cp is left with just the lead's bits.
    for (size_t i = n - 1; i > 0; --i) {
        p[i] = (uint8_t)(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    p[0] = (uint8_t)(lead_marks[n] | cp);
    return n;
}

size_t bt_convert(const void *src, size_t src_len, int src_encoding, void *dst, size_t *dst_len,
                  int dst_encoding) {
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    src_len = bt_whole_units(src_len, src_encoding);
    size_t room = bt_whole_units(*dst_len, dst_encoding);
    size_t unit = bt_unit_size(dst_encoding);
    size_t consumed = 0, written = 0;
    while (consumed < src_len && written + unit <= room) {
        uint32_t cp;
        size_t n = bt_get_value(in + consumed, src_len - consumed, &cp, src_encoding);
        if (n == 0) break;
        // Truncation to 8 bits turns 0xDC00 + byte back into that byte, so 0xDCE2 is written as
        // E2.
        bt_put_unit(out + written, cp, dst_encoding);
        consumed += n;
        written += unit;
    }
    *dst_len = written;
    // A result below src_len can mean that dst filled up, which bt_str_init uses to refuse too
    // long a pattern.
    return consumed;
}
