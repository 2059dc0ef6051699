// Encoders and plain number readers that complete the codec set; nothing in the scan path calls
// them. Like the decoders they stop where the output room ends and report what they consumed.
#include <stdio.h>
#include <string.h>

#include "bt_decode.h"
#include "bt_codec_io.h"

namespace {

// Base64 digits in value order, so a 6-bit value indexes its character directly; bt_base64_encode
// and bt_utf7_encode share it.
const char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the ASCII text as units of encoding when it fits whole; returns the bytes written or 0.
size_t put_ascii(uint8_t *out, size_t room, const char *text, size_t n, int encoding) {
    // All or nothing: a text that does not fit writes no unit and returns 0, which the callers
    // take as the signal to stop. No name or group is ever left half written.
    size_t unit = bt_unit_size(encoding);
    if (n * unit > room) return 0;
    for (size_t i = 0; i < n; ++i) bt_put_unit(out + i * unit, (uint8_t)text[i], encoding);
    return n * unit;
}

// Characters UTF-7 writes as themselves.
bool utf7_direct(uint32_t cp) {
    // "+" is left out because it opens a shifted sequence; bt_utf7_encode handles it apart.
    return (cp >= 0x20 && cp <= 0x7E && cp != '+') || cp == '\t' || cp == '\n' || cp == '\r';
}

// A code point above 0xFFFF takes a surrogate pair.
size_t utf16_units(uint32_t cp) { return cp > 0xFFFF ? 2 : 1; }

// Characters of the base64 text of k 16-bit units, without padding.
size_t utf7_chars(size_t units) { return (units * 16 + 5) / 6; }

// T sets the width in which the value accumulates and wraps. Reading ends at n digits or the first
// non-digit; with no digit at all the result is 0 and *end is p.
template <typename T>
uint64_t read_digits(const char *p, size_t n, const char **end, unsigned base) {
    T value = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        char c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = (unsigned)(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = (unsigned)(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = (unsigned)(c - 'A' + 10);
        else
            break;
        value = (T)(value * base + d);
    }
    if (end) *end = p + i;
    return value;
}

}  // namespace

size_t bt_html_encode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned flags) {
    const auto [p, o, enc, unit, len, room] = bt_codec_io(in, in_len, out, *out_len, encoding, false, false);
    size_t pos = 0, w = 0;
    while (pos < len) {
        uint32_t cp;
        size_t n = bt_get_value(p + pos, len - pos, &cp, enc);
        // The table holds id + 1, so 0 means no name: "&" gives 1 and bt_ref_names[0], "&amp;".
        // The range test keeps larger code points from indexing past its 256 entries.
        int id = cp < 256 ? bt_ref_ids[cp] : 0;
        // The longest text, "&#4294967295;", needs 14 bytes with its NUL.
        char number[16];
        const char *text = nullptr;
        if (id)
            text = bt_ref_names[id - 1];
        else if (flags & BT_HTML_ENCODE_HEX)
            snprintf(number, sizeof number, "&#x%x;", (unsigned)cp), text = number;
        else if (flags & BT_HTML_ENCODE_DEC)
            snprintf(number, sizeof number, "&#%u;", (unsigned)cp), text = number;
        size_t k;
        if (text) {
            k = put_ascii(o + w, room - w, text, strlen(text), enc);
        } else {
            k = n <= room - w ? n : 0;
            if (k) memcpy(o + w, p + pos, n);
        }
        // Out of room: pos still stands at this character, so the caller can feed it again.
        if (k == 0) break;
        w += k;
        pos += n;
    }
    *out_len = w;
    return pos;
}

size_t bt_base64_encode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                        unsigned flags) {
    const auto [p, o, enc, unit, len, room] = bt_codec_io(in, in_len, out, *out_len, encoding, true, false);
    size_t pos = 0, w = 0;
    while (pos < len) {
        size_t take = len - pos < 3 ? len - pos : 3;
        // One or two bytes left over stay unconsumed, since padding may only come at the end of
        // the stream.
        if (take < 3 && !(flags & BT_DECODE_FINAL)) break;
        uint32_t bits = (uint32_t)p[pos] << 16;
        if (take > 1) bits |= (uint32_t)p[pos + 1] << 8;
        if (take > 2) bits |= p[pos + 2];
        char group[4];
        for (int i = 0; i < 4; ++i)
            group[i] = i <= (int)take ? kBase64Chars[(bits >> (18 - 6 * i)) & 0x3F] : '=';
        size_t k = put_ascii(o + w, room - w, group, 4, enc);
        if (k == 0) break;
        w += k;
        pos += take;
    }
    *out_len = w;
    return pos;
}

size_t bt_utf7_encode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned) {
    const auto [p, o, enc, unit, len, room] = bt_codec_io(in, in_len, out, *out_len, encoding, false, false);
    size_t pos = 0, w = 0;
    while (pos < len) {
        uint32_t cp;
        size_t n = bt_get_value(p + pos, len - pos, &cp, enc);
        // A "+" that starts here becomes "+-"; one met inside a shifted run below is encoded with
        // the run.
        if (cp == '+' || utf7_direct(cp)) {
            size_t k;
            if (cp == '+') {
                k = put_ascii(o + w, room - w, "+-", 2, enc);
            } else {
                k = room - w >= unit ? unit : 0;
                if (k) bt_put_unit(o + w, cp, enc);
            }
            if (k == 0) break;
            w += k;
            pos += n;
            continue;
        }
        // The longest run of shifted characters whose "+...-" fits the room.
        size_t end = pos, fit_end = pos, units = 0, fit_units = 0;
        while (end < len) {
            uint32_t c;
            size_t m = bt_get_value(p + end, len - end, &c, enc);
            if (utf7_direct(c)) break;
            units += utf16_units(c > 0x10FFFF ? 0x10FFFF : c);
            end += m;
            // The 2 counts the opening "+" and closing "-". One UTF-16 unit needs 3 + 2
            // characters, two need 6 + 2.
            if ((utf7_chars(units) + 2) * unit > room - w) break;
            fit_end = end;
            fit_units = units;
        }
        // Not even the first character fits, so it stays unconsumed.
        if (fit_units == 0) break;
        bt_put_unit(o + w, '+', enc);
        w += unit;
        uint32_t bits = 0;
        int nbits = 0;
        for (size_t q = pos; q < fit_end;) {
            uint32_t c;
            q += bt_get_value(p + q, fit_end - q, &c, enc);
            if (c > 0x10FFFF) c = 0x10FFFF;
            unsigned pair[2] = {c, 0};
            size_t count = 1;
            // For 0x1F600 the pair is 0xD83D, 0xDE00.
            if (c > 0xFFFF) pair[0] = (c >> 10) + 0xD7C0, pair[1] = (c & 0x3FF) | 0xDC00, count = 2;
            for (size_t i = 0; i < count; ++i) {
                bits = bits << 16 | pair[i];
                nbits += 16;
                // At most 4 bits remain after this loop, so with the next 16 bits the total stays
                // within 32.
                while (nbits >= 6) {
                    nbits -= 6;
                    bt_put_unit(o + w, (uint8_t)kBase64Chars[(bits >> nbits) & 0x3F], enc);
                    w += unit;
                }
                bits &= (1u << nbits) - 1;
            }
        }
        // Leftover bits are filled with zeros on the right: 0x00E9 leaves 1001, which becomes
        // 100100, and the run reads "+AOk-".
        if (nbits > 0) {
            bt_put_unit(o + w, (uint8_t)kBase64Chars[(bits << (6 - nbits)) & 0x3F], enc);
            w += unit;
        }
        bt_put_unit(o + w, '-', enc);
        w += unit;
        pos = fit_end;
    }
    *out_len = w;
    return pos;
}

uint64_t bt_dec(const char *p, size_t n, const char **end) {
    // Nine decimal digits, at most 999999999, fit 32 bits; ten may not.
    return n < 10 ? read_digits<uint32_t>(p, n, end, 10) : read_digits<uint64_t>(p, n, end, 10);
}

uint64_t bt_hex(const char *p, size_t n, const char **end) {
    // Eight hexadecimal digits fill 32 bits exactly.
    return n < 9 ? read_digits<uint32_t>(p, n, end, 16) : read_digits<uint64_t>(p, n, end, 16);
}
