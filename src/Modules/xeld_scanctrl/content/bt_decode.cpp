// Stream decoders: HTML character references, base64, percent-escapes and UTF-7. Each stops before
// a construct that the end of the chunk cuts (unless final), so that the caller can feed it again
// with more data; none allocates, and every write is bounded by the room passed in.
#include "bt_decode.h"

#include <string.h>

#include <algorithm>

#include "bt_codec_io.h"
#include "bt_str.h"

const char bt_ref_chars[20] = {'&', '<', '>', '"', '\'', '=', '(', ')', '!', '?',
                               '%', '\t', '\n', ':', '/', ';', ',', '+', '*', '#'};
const char *const bt_ref_names[20] = {
    "&amp;",   "&lt;",    "&gt;",   "&quot;", "&apos;",    "&equals;", "&lpar;",
    "&rpar;",  "&excl;",  "&quest;", "&percnt;", "&Tab;", "&NewLine;", "&colon;",
    "&sol;",   "&semi;",  "&comma;", "&plus;", "&ast;",  "&num;",
};
uint8_t bt_ref_ids[256];

namespace {

#define BT_TAG(text, id) {text, (uint8_t)(sizeof(text) - 1), id}
// Reference names are case-sensitive: "&AMP" is a name, "&Amp" is not.
const bt_tag_t kRefNames[] = {
    BT_TAG("&amp", 0),     BT_TAG("&AMP", 0),    BT_TAG("&lt", 1),      BT_TAG("&LT", 1),
    BT_TAG("&gt", 2),      BT_TAG("&GT", 2),     BT_TAG("&quot", 3),    BT_TAG("&QUOT", 3),
    BT_TAG("&apos", 4),    BT_TAG("&equals", 5), BT_TAG("&lpar", 6),    BT_TAG("&rpar", 7),
    BT_TAG("&excl", 8),    BT_TAG("&quest", 9),  BT_TAG("&percnt", 10), BT_TAG("&Tab", 11),
    BT_TAG("&NewLine", 12), BT_TAG("&colon", 13), BT_TAG("&sol", 14),   BT_TAG("&semi", 15),
    BT_TAG("&comma", 16),  BT_TAG("&plus", 17),  BT_TAG("&ast", 18),    BT_TAG("&midast", 18),
    BT_TAG("&num", 19),    BT_TAG("&#x", BT_REF_HEX), BT_TAG("&#", BT_REF_DEC),
};
#undef BT_TAG

const unsigned kRefGroupFlags[3] = {0, BT_STR_UTF16LE, BT_STR_UTF16BE};

bt_gstrs_t g_ref_groups[3];
bool g_built = false;

bool is_line_white(uint32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Whether any of the eight bytes of x is b: the zero-byte test may misplace a hit above a true
// one, never invent one, so the yes or no is exact.
bool has_byte(uint64_t x, uint8_t b) {
    const uint64_t v = x ^ (0x0101010101010101ull * b);
    return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

// The end of the 8-bit run from pos before stop: the first "&", or TAB, LF or CR when dropped.
// Eight bytes at a time pass while none of them is one.
size_t run_end(const uint8_t *p, size_t pos, size_t stop, bool drop_white) {
    if (!drop_white) {
        const void *amp = memchr(p + pos, '&', stop - pos);
        return amp ? static_cast<const uint8_t *>(amp) - p : stop;
    }
    for (; pos + 8 <= stop; pos += 8) {
        uint64_t x;
        memcpy(&x, p + pos, 8);
        if (has_byte(x, '&') || has_byte(x, '\t') || has_byte(x, '\n') || has_byte(x, '\r')) break;
    }
    while (pos < stop && p[pos] != '&' && !is_line_white(p[pos])) ++pos;
    return pos;
}

// Space, TAB and LF to CR.
bool is_base64_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int base64_value(int c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int bt_decode_init(void) {
    if (g_built) return 0;
    g_built = true;
    memset(bt_ref_ids, 0, sizeof bt_ref_ids);
    for (int id = 0; id < BT_REF_CHARS; ++id) bt_ref_ids[(uint8_t)bt_ref_chars[id]] = (uint8_t)(id + 1);
    int first_error = 0;
    for (int e = 0; e < 3; ++e) {
        int rc = bt_gstrs_init(&g_ref_groups[e], kRefNames, sizeof kRefNames / sizeof kRefNames[0],
                               kRefGroupFlags[e]);
        if (first_error == 0) first_error = rc;
    }
    return first_error;
}

void bt_decode_fini(void) {
    if (!g_built) return;
    for (bt_gstrs_t &group : g_ref_groups) bt_gstrs_fini(&group);
    g_built = false;
}

int bt_hex_digit(const void *p, int encoding, int hex) {
    int c = bt_unit_char(p, encoding);
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t bt_decode_number(const void *in, size_t in_len, uint32_t *value, int encoding, int hex) {
    const uint8_t *p = static_cast<const uint8_t *>(in);
    size_t unit = bt_unit_size(encoding);
    in_len = bt_whole_units(in_len, encoding);
    uint32_t base = hex ? 16 : 10;
    size_t pos = 0;
    for (; pos < in_len; pos += unit) {
        int digit = bt_hex_digit(p + pos, encoding, hex);
        if (digit < 0) break;
        *value = *value * base + (uint32_t)digit;
    }
    return pos;
}

size_t bt_decode_hex(const void *in, size_t in_len, uint32_t *value, int encoding) {
    return bt_decode_number(in, in_len, value, encoding, 1);
}

size_t bt_decode_dec(const void *in, size_t in_len, uint32_t *value, int encoding) {
    return bt_decode_number(in, in_len, value, encoding, 0);
}

size_t bt_decode_pct(const void *p, uint32_t *value, int encoding) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    size_t unit = bt_unit_size(encoding);
    int high = bt_hex_digit(b + unit, encoding, 1);
    int low = high < 0 ? -1 : bt_hex_digit(b + 2 * unit, encoding, 1);
    if (bt_unit_char(b, encoding) != '%' || low < 0) {
        *value = '%';
        return unit;
    }
    *value = (uint32_t)(high << 4 | low);
    return 3 * unit;
}

int bt_html_decode_get_type(const void *p, size_t len, int encoding) {
    int e = bt_codec_encoding(encoding);
    if (bt_whole_units(len, e) < bt_unit_size(e) || bt_unit_char(p, e) != '&') return -1;
    const bt_str_t *row = nullptr;
    if (bt_gstrs_match(&g_ref_groups[e], p, len, 1, &row) == 0 && row) return row->id;
    return -1;
}

size_t bt_html_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned flags) {
    const auto [p, o, e, unit, len, room] = bt_codec_io(in, in_len, out, *out_len, encoding, false, false);
    int final = flags & BT_DECODE_FINAL;
    bool drop_white = flags & BT_HTML_DROP_WS;
    size_t pos = 0, w = 0;
    while (pos < len) {
        if (unit == 1) {
            // 8-bit text: the run up to the next "&" (or TAB, LF, CR that are dropped) moves whole.
            const size_t stop = room - w < len - pos ? pos + (room - w) : len;
            const size_t run = run_end(p, pos, stop, drop_white);
            if (run > pos) {
                memcpy(o + w, p + pos, run - pos);
                w += run - pos;
                pos = run;
                continue;
            }
        }
        int c = bt_unit_char(p + pos, e);
        if (c != '&') {
            if (drop_white && c >= 0 && is_line_white((uint32_t)c)) {
                pos += unit;
                continue;
            }
            if (w + unit > room) break;
            bt_copy_unit(o + w, p + pos, unit);
            pos += unit;
            w += unit;
            continue;
        }
        const bt_str_t *row = nullptr;
        int r = bt_gstrs_match(&g_ref_groups[e], p + pos, len - pos, final, &row);
        uint32_t value;
        size_t after;
        if (r == 0 && row) {
            after = pos + row->size;
            if (row->id < BT_REF_CHARS) {
                value = (uint8_t)bt_ref_chars[row->id];
            } else {
                value = 0;
                after += bt_decode_number(p + after, len - after, &value, e, row->id == BT_REF_HEX);
            }
            // The name or its digits reach the end: more may belong to it.
            if (after == len && !final) break;
            if (after < len && bt_unit_char(p + after, e) == ';') after += unit;
        } else if (r == 0 && !final) {
            break;
        } else {
            value = '&';
            after = pos + unit;
        }
        if (drop_white && is_line_white(value)) {
            pos = after;
            continue;
        }
        size_t n = bt_put_value(o + w, room - w, value, e);
        if (n == 0) break;
        w += n;
        pos = after;
    }
    *out_len = w;
    return pos;
}

// What an invalid character ends is the stream's decoding, not the chunk's: kept in the state word,
// or the next chunk was decoded afresh and the result hung on where the reads cut the stream.
size_t bt_base64_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                        unsigned *state) {
    const auto [p, o, e, unit, len, room] = bt_codec_io(in, in_len, out, *out_len, encoding, false, true);
    const unsigned flags = *state;
    bool final = flags & BT_DECODE_FINAL;
    size_t pos = 0, w = 0;
    if (flags & BT_BASE64_ENDED) {
        *out_len = 0;
        return len;
    }
    for (;;) {
        // One group of 4 characters from pos; pos moves only past whole groups.
        size_t scan = pos;
        int n = 0, pad = 0;
        uint32_t bits = 0;
        while (n < 4) {
            if (scan >= len) {
                // A cut group waits unless final; white space alone after the last group is taken.
                if (n == 0 || final) pos = len;
                goto done;
            }
            int c = bt_unit_char(p + scan, e);
            size_t step = unit;
            if (c == '%') {
                if (flags & BT_BASE64_STOP_PERCENT) {
                    pos = scan;  // the group the stop cuts is dropped
                    goto done;
                }
                if (scan + 3 * unit > len) {
                    if (final) goto ended;
                    goto done;
                }
                uint32_t v;
                step = bt_decode_pct(p + scan, &v, e);
                if (step == unit) goto ended;
                c = (int)v;
            }
            if (is_base64_space(c)) {
                if (flags & BT_BASE64_STOP_WHITE) {
                    pos = scan;
                    goto done;
                }
                scan += step;
                continue;
            }
            int v = c == '=' ? 0 : base64_value(c);
            if (v < 0 || (c == '=' && n < 2) || (c != '=' && pad > 0)) goto ended;  // the rest is dropped
            if (c == '=') ++pad;
            bits = bits << 6 | (uint32_t)v;
            ++n;
            scan += step;
        }
        size_t bytes = 3 - (size_t)pad;
        if (w + bytes > room) goto done;
        const uint8_t group[3] = {(uint8_t)(bits >> 16), (uint8_t)(bits >> 8), (uint8_t)bits};
        memcpy(o + w, group, bytes);
        w += bytes;
        pos = scan;
    }
ended:
    *state |= BT_BASE64_ENDED;
    pos = len;
done:
    *out_len = w;
    return pos;
}

size_t bt_url_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                     unsigned flags) {
    const auto [p, o, e, unit, len, room] = bt_codec_io(in, in_len, out, *out_len, encoding, false, true);
    bool final = flags & BT_DECODE_FINAL;
    size_t pos = 0, w = 0;
    while (pos < len) {
        if (bt_unit_char(p + pos, e) == '%') {
            if (pos + 3 * unit > len) break;  // also when final
            if (w >= room) break;
            uint32_t v;
            pos += bt_decode_pct(p + pos, &v, e);
            o[w++] = (uint8_t)v;
            continue;
        }
        // A character cut by the end of the chunk is read whole from the next one.
        if (!final && bt_value_cut(p + pos, len - pos, e)) break;
        uint32_t cp;
        size_t n = bt_get_value(p + pos, len - pos, &cp, e);
        size_t k = bt_put_value(o + w, room - w, cp, BT_ENC_UTF8);
        if (k == 0) break;
        w += k;
        pos += n;
    }
    *out_len = w;
    return pos;
}

namespace {

// Writes the 16-bit units held by n base64 characters (bits, 6 per character) as code points:
// 1 unit for 1 to 5 characters, 2 for 6 or 7, 3 for 8; leftover bits are dropped. Returns the
// bytes written to buf (room for 3 units of 4 bytes), 0 for n = 0.
size_t utf7_units(uint64_t bits, int n, uint8_t *buf, int encoding) {
    if (n == 0) return 0;
    int total = 6 * n;
    int units = std::max(1, total / 16);
    size_t w = 0;
    for (int i = 0; i < units; ++i) {
        int shift = total - 16 * (i + 1);
        uint32_t u = (uint32_t)(shift >= 0 ? bits >> shift : bits << -shift) & 0xFFFF;
        w += bt_put_value(buf + w, 12 - w, u, encoding);
    }
    return w;
}

}  // namespace

size_t bt_utf7_decode(const void *in, size_t in_len, void *out, size_t *out_len, int encoding,
                      unsigned *state) {
    const auto [p, o, e, unit, len, room] = bt_codec_io(in, in_len, out, *out_len, encoding, false, false);
    bool final = *state & BT_UTF7_FINAL;
    bool shifted = *state & BT_UTF7_SHIFTED;
    size_t pos = 0, w = 0;
    while (pos < len) {
        if (!shifted) {
            if (bt_unit_char(p + pos, e) != '+') {
                if (w + unit > room) break;
                bt_copy_unit(o + w, p + pos, unit);
                w += unit;
                pos += unit;
                continue;
            }
            bool last = pos + unit == len;
            if (last && !final) break;  // "+-" or a sequence may follow
            if (last || bt_unit_char(p + pos + unit, e) == '-') {
                if (w + unit > room) break;
                bt_put_unit(o + w, '+', e);
                w += unit;
                pos += last ? unit : 2 * unit;
                continue;
            }
            shifted = true;
            pos += unit;
            continue;
        }
        // Inside a shifted sequence: one group of up to 8 base64 characters.
        size_t scan = pos;
        int n = 0;
        uint64_t bits = 0;
        while (n < 8 && scan < len) {
            int v = base64_value(bt_unit_char(p + scan, e));
            if (v < 0) break;
            bits = bits << 6 | (uint64_t)v;
            ++n;
            scan += unit;
        }
        bool cut = n < 8 && scan == len;
        if (cut && !final) break;
        uint8_t units[12];
        size_t k = utf7_units(bits, n, units, e);
        if (w + k > room) break;
        if (k) memcpy(o + w, units, k);  // no output room may mean no buffer
        w += k;
        pos = scan;
        if (n == 8 || cut) continue;
        // Any other character ends the sequence; a hyphen is taken with it.
        shifted = false;
        if (bt_unit_char(p + pos, e) == '-') pos += unit;
    }
    *state = (*state & ~(unsigned)BT_UTF7_SHIFTED) | (shifted ? BT_UTF7_SHIFTED : 0);
    *out_len = w;
    return pos;
}
