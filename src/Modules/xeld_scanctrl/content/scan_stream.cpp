// Scanner passes over a context's buffer and the feeding of sub-streams into child and fork
// contexts. A pass never reads before `hist`: the look-back it keeps is the only history a
// scanner has, and the unread tail always restarts at `data`.
#include <stdlib.h>
#include <string.h>

#include "bt_decode.h"
#include "pre_scan.h"
#include "scan_stream.h"

namespace {

// Calls in a row that return < 0 without moving the cursor before a pass counts as stuck: more
// than any scanner has states to pass through at one position, so a scanner that circles between
// states on crafted input cannot hold a scan thread for good.
constexpr int kStallLimit = 32;

// Inline with the mask test first: every step of every reading is one call.
inline int call_scanner(scan_ctx *ctx, scan_fn scan, const uint8_t **cursor, int encoding) {
    if (!XELD_LOG_ENABLED(LOG_NOTICE)) return scan(ctx, ctx->hist, *cursor, ctx->fill - *cursor, cursor, encoding);
    SCAN_LOG(ctx, "active_content_text_buf(%ld,%ld) doing: state=%d,mask=%jx @%jd/%jd",
             (long)(*cursor - ctx->data), (long)(ctx->fill - ctx->data), (int)ctx->state,
             (uintmax_t)ctx->flags, SCAN_AT(ctx, *cursor));
    int rc = scan(ctx, ctx->hist, *cursor, ctx->fill - *cursor, cursor, encoding);
    SCAN_LOG(ctx, "active_content_text_buf(%ld,%ld) done: rc=%d,state=%d,mask=%jx @%jd/%jd",
             (long)(*cursor - ctx->data), (long)(ctx->fill - ctx->data), rc, (int)ctx->state,
             (uintmax_t)ctx->flags, SCAN_AT(ctx, *cursor));
    return rc;
}

// The pass of a feed. On the last feed an empty buffer still gets one call with no bytes, so that
// a scanner holding a child passes the end on to it.
int scan_pass(scan_ctx *ctx, scan_fn scan, int encoding, bool last) {
    if (last && ctx->data >= ctx->fill) {
        const uint8_t *cursor = ctx->data;
        return call_scanner(ctx, scan, &cursor, encoding);
    }
    return scan_buf(ctx, scan, encoding);
}

void capture_append(scan_ctx *ctx, const uint8_t *bytes, size_t n) {
    if (ctx->capture_len + n > SCAN_CAPTURE_MAX) return;
    if (!ctx->capture) {
        ctx->capture = static_cast<uint8_t *>(malloc(SCAN_CAPTURE_MAX + 1));
        if (!ctx->capture) return;
    }
    memcpy(ctx->capture + ctx->capture_len, bytes, n);
    ctx->capture_len += (uint32_t)n;
    ctx->capture[ctx->capture_len] = 0;
}

// Feeds bytes of ctx's stream to its kind-1 fork; the fork's stream ends with ctx's.
void feed_fork(scan_fork *fork, const uint8_t *bytes, size_t n, int encoding, bool last, int *result) {
    if (last) fork->ctx->flags |= SCAN_FLAG_EOF;
    scan_next_buf(fork->ctx, fork->feed, fork->scan, bytes, n, encoding, encoding,
                  last ? BT_DECODE_FINAL : 0, result);
}

}  // namespace

int scan_buf(scan_ctx *ctx, scan_fn scan, int encoding) {
    if (ctx->data >= ctx->fill) return 0;
    uint32_t state = ctx->state;
    uint64_t flags = ctx->flags;
    const uint8_t *cursor = ctx->data;
    int stalls = 0;
    int rc;
    for (;;) {
        const uint8_t *before = cursor;
        rc = call_scanner(ctx, scan, &cursor, encoding);
        if (rc > 0) return rc;
        if (cursor > ctx->fill) cursor = ctx->fill;
        if (rc == 0 || cursor == ctx->fill) break;
        stalls = cursor == before ? stalls + 1 : 0;
        if ((cursor == before && ctx->state == state && ctx->flags == flags) || stalls >= kStallLimit) {
            XELD_LOG(LOG_ERR, "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd",
                     (int)ctx->kind, (int)ctx->depth, (int)ctx->state, (uintmax_t)ctx->flags,
                     SCAN_AT(ctx, cursor));
            ctx->flags |= SCAN_FLAG_FINISHED;
            return rc;
        }
        state = ctx->state;
        flags = ctx->flags;
    }
    // The look-back ends at data; both moves may overlap their sources.
    size_t keep = (size_t)(cursor - ctx->hist);
    if (keep > SCAN_LOOKBACK) keep = SCAN_LOOKBACK;
    // A whole look-back, the common case, as a copy of fixed size the compiler does inline.
    if (keep == SCAN_LOOKBACK)
        memmove(ctx->data - SCAN_LOOKBACK, cursor - SCAN_LOOKBACK, SCAN_LOOKBACK);
    else
        memmove(ctx->data - keep, cursor - keep, keep);
    size_t unread = (size_t)(ctx->fill - cursor);
    if (unread) memmove(ctx->data, cursor, unread);
    ctx->hist = ctx->data - keep;
    ctx->fill = ctx->data + unread;
    return rc;
}

namespace {

// Scans what one feed call produced; false when an undecided sniffer leaves the bytes waiting.
void scan_fed(scan_ctx *ctx, scan_fn scan, int sniff, size_t produced, bool last, int *result) {
    if (sniff == -1 && ctx->sniffed == -1) {
        // Asked with final on the last feed only: an undecided stream that ends is still scanned.
        int sniffed = bt_sniff_encoding(ctx->data, ctx->fill - ctx->data, last);
        if (sniffed == -1) return;
        ctx->sniffed = sniffed;
        if (sniffed == BT_ENC_UTF16LE || sniffed == BT_ENC_UTF16BE) {
            scan_fork *fork = scan_new_fork(ctx, 0, pre_scan_copy, scan);
            if (fork) {
                fork->ctx->kind = 1;
                SCAN_LOG(ctx, "Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd", (int)fork->ctx->kind,
                         (int)fork->ctx->depth, SCAN_AT(ctx, ctx->data));
                scan_push_fork(ctx, fork);
                feed_fork(fork, ctx->data, ctx->fill - ctx->data, sniffed, last, result);
            }
        }
        if (*result <= 0) *result = scan_pass(ctx, scan, BT_ENC_UTF8, last);
        return;
    }
    if (ctx->sniffed > 0) {
        scan_fork *fork = scan_find_fork(ctx, 1);
        if (fork) feed_fork(fork, ctx->fill - produced, produced, ctx->sniffed, last, result);
    }
    // The fed bytes are read in the encoding asked for, not always in the input's: a decoder
    // writes bytes, so a data: payload declared UTF-16 in an 8-bit document is UTF-16.
    if (*result <= 0) *result = scan_pass(ctx, scan, sniff == -1 ? BT_ENC_UTF8 : sniff, last);
}

}  // namespace

// A final chunk is fed whole: a decoder whose output outgrows its input (8-bit text or UTF-16 as
// UTF-8, UTF-7) stops where the room ends, and the rest of a last chunk would never come again.
// Its rounds before the last are scanned as more to come, without the end-of-input bit, so that
// nothing is judged as cut short that the next round continues.
// Past "nothing unread, nothing to do": a fork's back-up was never handed over at the end of the
// file, and a fork fed last in a pass that did not end the input never had its end.
int scan_last_pass(scan_ctx *ctx, scan_fn scan, int encoding) {
    if (ctx->data < ctx->fill) return scan_buf(ctx, scan, encoding);
    for (const scan_fork *fork = ctx->forks; fork; fork = fork->next) {
        const uint64_t f = fork->ctx->flags;
        if (!(f & SCAN_FLAG_FINISHED) && (fork->backup || !(f & SCAN_FLAG_EOF))) {
            const uint8_t *cursor = ctx->data;
            return call_scanner(ctx, scan, &cursor, encoding);
        }
    }
    return 0;
}

size_t scan_next_buf(scan_ctx *ctx, scan_feed_fn feed, scan_fn scan, const uint8_t *in, size_t in_len,
                     int encoding, int sniff, unsigned final, int *result) {
    if (!ctx) {
        XELD_LOG(LOG_NOTICE, "[NULL]:invalid context");
        return 0;
    }
    in_len = bt_whole_units(in_len, encoding);
    // The input's last chunk: the feed says so, or the stream's end has reached the context (a
    // fork's feed at the end of the file).
    const bool ending = (final & BT_DECODE_FINAL) || (ctx->flags & SCAN_FLAG_EOF);
    size_t done = 0;
    for (;;) {
        const size_t rest = in_len - done;
        // Most chunks fit the room as it is: the call only when they do not.
        if ((size_t)(ctx->end - ctx->fill) < rest && scan_make_room(ctx, rest) != 0) {
            scan_count_cut(ctx, 0, rest);  // the chunk is dropped
            return in_len;
        }
        size_t produced = 0;
        const size_t consumed = feed(ctx, in + done, rest, &produced, encoding, final);
        done += consumed;
        const bool more = ending && consumed > 0 && done < in_len;
        const uint64_t eof = more ? ctx->flags & SCAN_FLAG_EOF : 0;
        ctx->flags &= ~eof;
        // The last feed goes on without output: the stream's end must still reach the scanner.
        const bool last = !more && ending;
        if (produced != 0 || last) {
            ctx->total += produced;
            if ((ctx->flags & SCAN_FLAG_CAPTURE) && ctx->parent && produced)
                capture_append(ctx->parent, ctx->fill - produced, produced);
            scan_fed(ctx, scan, sniff, produced, last, result);
        }
        ctx->flags |= eof;
        if (*result > 0) return in_len;
        if (!more) return done;
    }
}

// Held instead, a value the child could not be made for stayed in the buffer until its end came:
// one longer than the root's buffer filled it, and the file's reading ended there.
size_t scan_next_child_buf(scan_ctx *ctx, scan_feed_fn feed, scan_fn scan, const uint8_t *in, size_t in_len,
                           int encoding, int sniff, unsigned final, int *result) {
    if (ctx->child) return scan_next_buf(ctx->child, feed, scan, in, in_len, encoding, sniff, final, result);
    scan_next_buf(nullptr, feed, scan, in, in_len, encoding, sniff, final, result);  // its log line
    in_len = bt_whole_units(in_len, encoding);
    scan_count_cut(ctx, 0, in_len);
    return in_len;
}
