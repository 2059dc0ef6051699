// The plain feeds: copy, NUL-dropping copy, and the percent, base64 and UTF-7 decoders. None of
// them writes beyond the room, which scan_next_buf makes as large as the chunk; a decoder whose
// output outgrows its input stops at the room's end, and scan_next_buf feeds a final chunk's rest.
#include <string.h>

#include "pre_scan.h"

namespace {

size_t room_of(const scan_ctx *ctx) { return ctx->end - ctx->fill; }

using codec_fn = size_t (*)(const void *, size_t, void *, size_t *, int, unsigned);

// One decoder call into the room; fill is advanced past its output.
size_t decode(scan_ctx *ctx, codec_fn codec, const uint8_t *in, size_t in_len, size_t *produced, int encoding,
              unsigned flags) {
    size_t out = room_of(ctx);
    size_t consumed = codec(in, in_len, ctx->fill, &out, encoding, flags);
    ctx->fill += out;
    *produced = out;
    return consumed;
}

}  // namespace

size_t pre_scan_copy(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced, int encoding,
                     unsigned final) {
    (void)encoding;
    (void)final;
    size_t n = in_len < room_of(ctx) ? in_len : room_of(ctx);
    if (n) memcpy(ctx->fill, in, n);  // a call without input may pass none
    ctx->fill += n;
    *produced = n;
    return n;
}

size_t pre_scan_skip_null(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                          int encoding, unsigned final) {
    (void)final;
    size_t unit = bt_unit_size(encoding);
    size_t n = bt_whole_units(in_len < room_of(ctx) ? in_len : room_of(ctx), encoding);
    uint8_t *w = ctx->fill;
    if (unit == 1) {
        // Runs between NULs move whole.
        for (const uint8_t *p = in, *end = in + n; p < end;) {
            const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, end - p));
            const size_t run = (nul ? nul : end) - p;
            memcpy(w, p, run);
            w += run;
            p += run + (nul ? 1 : 0);
        }
        *produced = w - ctx->fill;
        ctx->fill = w;
        return n;
    }
    for (size_t i = 0; i < n; i += unit) {
        if (bt_unit_value(in + i, encoding) == 0) continue;
        bt_copy_unit(w, in + i, unit);
        w += unit;
    }
    *produced = w - ctx->fill;
    ctx->fill = w;
    return n;
}

size_t pre_scan_url_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                           int encoding, unsigned final) {
    size_t consumed = decode(ctx, bt_url_decode, in, in_len, produced, encoding, final & BT_DECODE_FINAL);
    SCAN_LOG(ctx, "bt_url_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}", encoding, final, (int)consumed,
             (int)in_len, (int)*produced, (int)*produced, (const char *)ctx->fill - *produced);
    return consumed;
}

// The base64 decoder's other flag bits stop it at chosen characters, which no feed asks for.
size_t pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                              int encoding, unsigned final) {
    unsigned state = (final & BT_DECODE_FINAL) | (ctx->flags & SCAN_FLAG_BASE64_ENDED ? BT_BASE64_ENDED : 0);
    size_t out = room_of(ctx);
    size_t consumed = bt_base64_decode(in, in_len, ctx->fill, &out, encoding, &state);
    if (state & BT_BASE64_ENDED) ctx->flags |= SCAN_FLAG_BASE64_ENDED;
    ctx->fill += out;
    *produced = out;
    SCAN_LOG(ctx, "bt_base64_decode(%d,%x) = in[%d/%d][%d]{%.*s}", encoding, final, (int)consumed,
             (int)in_len, (int)*produced, (int)*produced, (const char *)ctx->fill - *produced);
    return consumed;
}

size_t pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                            int encoding, unsigned final) {
    unsigned state = (final & BT_UTF7_FINAL) | (ctx->flags & SCAN_FLAG_UTF7_SHIFTED ? BT_UTF7_SHIFTED : 0);
    size_t out = room_of(ctx);
    size_t consumed = bt_utf7_decode(in, in_len, ctx->fill, &out, encoding, &state);
    if (state & BT_UTF7_SHIFTED)
        ctx->flags |= SCAN_FLAG_UTF7_SHIFTED;
    else
        ctx->flags &= ~SCAN_FLAG_UTF7_SHIFTED;
    SCAN_LOG(ctx, "bt_utf7_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}", encoding, final, (int)consumed,
             (int)in_len, (int)out, (int)out, (const char *)ctx->fill);
    ctx->fill += out;
    *produced = out;
    return consumed;
}
