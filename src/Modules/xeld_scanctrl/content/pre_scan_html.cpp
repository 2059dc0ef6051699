// Character-reference feeds: references decoded, long numeric references read on across chunks,
// and CSS comments removed from the decoded text. Both may grow the receiving buffer, so they keep
// offsets into it, never pointers, across a write.
#include <string.h>

#include "bt_builtins.h"
#include "pre_scan.h"

namespace {

// The decoder waits for a numeric reference cut by the end of a chunk only this far; a longer
// one (padded with zeros, say) is read on with strip_invalid_encoding instead of being buffered.
constexpr size_t kReferenceWindow = 13;

// The code point at fill; the room is grown first when short, since a chunk that closes a
// reference can be shorter than the up to 4 bytes it writes. Dropped only when growing fails.
void put_code_point(scan_ctx *ctx, uint32_t value, int encoding) {
    uint8_t bytes[4];
    size_t n = bt_put_value(bytes, sizeof bytes, value, encoding);
    if (scan_make_room(ctx, n) != 0) return;
    memcpy(ctx->fill, bytes, n);
    ctx->fill += n;
}

void log_continue(const scan_ctx *ctx) { SCAN_LOG(ctx, "continue stripping invalid encoding ..."); }

bool reference_open(const scan_ctx *ctx) { return ctx->flags & (SCAN_FLAG_HEX_REF | SCAN_FLAG_DEC_REF); }

// Room for the held-back slash in front of the new output: one unit beyond fill.
bool insert_slash(scan_ctx *ctx, size_t r0, size_t *r1, int encoding) {
    size_t unit = bt_unit_size(encoding);
    if ((size_t)(ctx->end - ctx->fill) < unit && scan_make_room(ctx, unit) != 0) return false;
    memmove(ctx->buf + r0 + unit, ctx->buf + r0, *r1 - r0);
    bt_put_unit(ctx->buf + r0, '/', encoding);
    *r1 += unit;
    ctx->fill += unit;
    return true;
}

}  // namespace

size_t strip_invalid_encoding(scan_ctx *ctx, const uint8_t *in, size_t len, int encoding, bool hex,
                              bool drop_ws) {
    size_t whole = bt_whole_units(len, encoding);
    uint32_t value = ctx->substate;
    size_t n = bt_decode_number(in, whole, &value, encoding, hex);
    SCAN_LOG(ctx, "bt_decode_number(%ld,%d,%d) = 0x%x,%d", (long)len, encoding, (int)hex, value, (int)n);
    ctx->substate = value;
    if (n == whole) return len;
    size_t pos = n;
    if (bt_char_equal(in + pos, ';', encoding)) pos += bt_unit_size(encoding);
    if (!(drop_ws && (value == '\t' || value == '\r' || value == '\n'))) put_code_point(ctx, value, encoding);
    ctx->substate = 0;
    ctx->flags &= ~(SCAN_FLAG_HEX_REF | SCAN_FLAG_DEC_REF);
    return pos;
}

size_t pre_scan_html_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                            int encoding, unsigned final) {
    const size_t start = ctx->fill - ctx->buf;
    const bool drop_ws = final & BT_HTML_DROP_WS;
    size_t pos = 0;
    if (reference_open(ctx)) {
        pos = strip_invalid_encoding(ctx, in, in_len, encoding, ctx->flags & SCAN_FLAG_HEX_REF, drop_ws);
        if (pos == in_len && reference_open(ctx)) log_continue(ctx);
    }
    size_t out = ctx->end - ctx->fill;
    pos += bt_html_decode(in + pos, in_len - pos, ctx->fill, &out, encoding,
                          final & (BT_DECODE_FINAL | BT_HTML_DROP_WS));
    ctx->fill += out;
    if (in_len - pos > kReferenceWindow) {
        int type = bt_html_decode_get_type(in + pos, in_len - pos, encoding);
        if (type == BT_REF_HEX || type == BT_REF_DEC) {
            bool hex = type == BT_REF_HEX;
            ctx->flags |= hex ? SCAN_FLAG_HEX_REF : SCAN_FLAG_DEC_REF;
            pos += (hex ? 3 : 2) * bt_unit_size(encoding);
            pos += strip_invalid_encoding(ctx, in + pos, in_len - pos, encoding, hex, drop_ws);
            if (pos == in_len) log_continue(ctx);
        }
    }
    // The growth of fill, also when a continued reference closed within this chunk.
    *produced = (ctx->fill - ctx->buf) - start;
    SCAN_LOG(ctx, "bt_html_decode(%d,%x) done: in[%d/%d],out[%d]{%.*s}", encoding, final, (int)pos,
             (int)in_len, (int)*produced, (int)*produced, (const char *)ctx->buf + start);
    return pos;
}

size_t pre_scan_css(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced, int encoding,
                    unsigned final) {
    const size_t unit = bt_unit_size(encoding);
    const bool last = final & BT_DECODE_FINAL;
    uint64_t &f = ctx->flags;
    // A raw-text sheet comes a few bytes at a time, mostly with nothing to decode: 8-bit text
    // without "&" or a line break (which the reference pass may drop) is its own decoding; with
    // nothing carried either and no slash outside strings, it is the output as it is, its quotes
    // only opening and closing strings as the loop below reads them. One pass tells both.
    constexpr uint64_t kCarried = SCAN_FLAG_CSS_SLASH_HELD | SCAN_FLAG_CSS_STAR_HELD | SCAN_FLAG_CSS_COMMENT;
    constexpr unsigned kDecoded = 0x40;
    const uint16_t *mask = bt_chars_css_chars.mask;
    bool plain = false;
    if (unit == 1 && !reference_open(ctx)) {
        uint64_t g = f;
        size_t at = 0;
        for (;;) {
            const unsigned stops = g & SCAN_FLAG_CSS_DQUOTE ? 0x8 : g & SCAN_FLAG_CSS_SQUOTE ? 0x4 : 0x2C;
            at += bt_chars_scan8(&bt_chars_css_chars, kDecoded | stops, in + at, in_len - at, true);
            if (at >= in_len || (mask[in[at]] & kDecoded) || in[at] == '/') break;
            g ^= in[at] == '"' ? SCAN_FLAG_CSS_DQUOTE : SCAN_FLAG_CSS_SQUOTE;
            ++at;
        }
        plain = at >= in_len ||
                (!(mask[in[at]] & kDecoded) &&
                 bt_chars_scan8(&bt_chars_css_chars, kDecoded, in + at, in_len - at, true) == in_len - at);
        if (at >= in_len && !(f & kCarried) && in_len <= (size_t)(ctx->end - ctx->fill)) {
            f = g;
            if (in_len) memcpy(ctx->fill, in, in_len);
            ctx->fill += in_len;
            *produced = in_len;
            return in_len;
        }
    }
    if ((f & SCAN_FLAG_CSS_SLASH_HELD) && (size_t)(ctx->end - ctx->fill) < 2 * unit)
        scan_make_room(ctx, (ctx->end - ctx->fill) + unit);
    const size_t r0 = ctx->fill - ctx->buf;
    size_t consumed;
    if (plain && in_len <= (size_t)(ctx->end - ctx->fill)) {
        if (in_len) memcpy(ctx->fill, in, in_len);
        ctx->fill += in_len;
        consumed = in_len;
    } else {
        size_t decoded;
        consumed = pre_scan_html_decode(ctx, in, in_len, &decoded, encoding, final);
    }
    size_t r1 = ctx->fill - ctx->buf;
    size_t p = r0, w = r0;

    // Carried state. An empty range decides nothing: a held character waits for the next one.
    if ((f & SCAN_FLAG_CSS_SLASH_HELD) && (r1 > r0 || last)) {
        f &= ~SCAN_FLAG_CSS_SLASH_HELD;
        if (r1 > r0 && bt_char_equal(ctx->buf + r0, '*', encoding)) {
            f |= SCAN_FLAG_CSS_COMMENT;
            p += unit;
        } else if (insert_slash(ctx, r0, &r1, encoding)) {
            p = w = r0 + unit;
        }
    }
    if ((f & SCAN_FLAG_CSS_STAR_HELD) && (r1 > p || last)) {
        f &= ~SCAN_FLAG_CSS_STAR_HELD;
        if (r1 > p && bt_char_equal(ctx->buf + p, '/', encoding)) {
            f &= ~SCAN_FLAG_CSS_COMMENT;
            p += unit;
        }
    }

    uint8_t *b = ctx->buf;  // no growth from here on
    auto is = [&](size_t at, int c) { return bt_char_equal(b + at, c, encoding); };
    // Until the first comment the text stands where it is: nothing moves.
    auto keep = [&](size_t n) {
        if (w != p) memmove(b + w, b + p, n);
        w += n;
        p += n;
    };
    while (p < r1) {
        if (f & SCAN_FLAG_CSS_COMMENT) {
            size_t q = p;
            if (unit == 1) {
                const void *star = memchr(b + p, '*', r1 - p);
                q = star ? static_cast<const uint8_t *>(star) - b : r1;
            }
            while (q < r1 && !is(q, '*')) q += unit;
            if (q >= r1) {
                p = r1;
            } else if (q + unit >= r1) {
                f |= SCAN_FLAG_CSS_STAR_HELD;
                p = r1;
            } else if (is(q + unit, '/')) {
                f &= ~SCAN_FLAG_CSS_COMMENT;
                p = q + 2 * unit;
            } else {
                p = q + unit;
            }
            continue;
        }
        unsigned bits = f & SCAN_FLAG_CSS_DQUOTE ? 0x8 : f & SCAN_FLAG_CSS_SQUOTE ? 0x4 : 0x2C;
        keep(unit == 1 ? bt_chars_scan8(&bt_chars_css_chars, bits, b + p, r1 - p, true)
                       : bt_chars_find(&bt_chars_css_chars, bits, b + p, r1 - p, encoding));
        if (p >= r1) break;
        if (is(p, '"') || is(p, '\'')) {
            f ^= is(p, '"') ? SCAN_FLAG_CSS_DQUOTE : SCAN_FLAG_CSS_SQUOTE;
            keep(unit);
        } else if (p + unit >= r1) {
            if (last) {
                keep(unit);
            } else {
                f |= SCAN_FLAG_CSS_SLASH_HELD;
                p = r1;
            }
        } else if (is(p + unit, '*')) {
            f |= SCAN_FLAG_CSS_COMMENT;
            p += 2 * unit;
        } else {
            keep(unit);
        }
    }
    ctx->fill = b + w;
    *produced = w - r0;
    XELD_LOG(LOG_NOTICE, "[%d:%d][%d]:pre_scan_css(%d,%x) = in[%d/%d],out[%d]{%.*s}", (int)ctx->kind,
             (int)ctx->depth, (int)ctx->state, encoding, final, (int)consumed, (int)in_len, (int)*produced,
             (int)*produced, (const char *)b + r0);
    return consumed;
}
