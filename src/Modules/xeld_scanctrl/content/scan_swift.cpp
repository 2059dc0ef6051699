// The SWIFT checks. The MT940 check judges the data of one call alone; the message scanner keeps
// its state, block bits and brace depth in its context. A "not matched" answer leaves the cursor
// at the offending character, so that a later call over more data answers the same.
#include "bt_builtins.h"
#include "scan_step.h"
#include "scan_text_type.h"

namespace {

// MT940 field tags (ids 55 to 63) and the field bit each brings; ":86:" opens free text.
constexpr unsigned kMt940Bits[] = {0x1, 0x2, 0x2, 0x4, 0x8, 0x8, 0x10, 0x10, 0};
constexpr uint16_t kMt940FirstId = 55;
constexpr uint16_t kMt940FreeText = 63;
constexpr unsigned kMt940AllFields = 0x1F;

// Message scanner states, blocks and characters.
enum { kHeading = 0, kBlockOpen = 1, kBlock4Close = 2, kBlockClose = 3, kTrailing = 4 };
constexpr uint64_t kBlock1 = 0x1, kBlock2 = 0x2, kBlock3 = 0x4, kBlock4 = 0x8, kBlock5 = 0x10;
constexpr uint64_t kBlocks = kBlock1 | kBlock2 | kBlock3 | kBlock4 | kBlock5;
constexpr uint16_t kOpener1 = 50;
constexpr int kSoh = 0x01, kEtx = 0x03;

// State 0: blanks, then SOH.
int scan_swift_heading(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next, int e) {
    const size_t whole = bt_whole_units(len, e);
    const size_t blank = bt_chars_skip(&bt_chars_swift_chars, 0x1, cursor, len, e);
    *next = cursor + blank;
    if (blank >= whole) {
        SCAN_LOG(ctx, "bt_chars_skip(0x%x,%d) = not end @%jd/%jd", 0x1, e, SCAN_AT(ctx, *next));
        return 0;
    }
    const int c = bt_unit_char(*next, e);
    SCAN_LOG(ctx, "bt_get_char(%d) = %x @%jd/%jd", e, (unsigned)bt_unit_value(*next, e), SCAN_AT(ctx, *next));
    if (c != kSoh) return 0;
    *next += bt_unit_size(e);
    ctx->state = kBlockOpen;
    return -1;
}

// The line end that must follow "{4:": its bytes, 0 when there is none, -1 when the data ends
// before it is known.
long block4_line_end(const uint8_t *p, size_t rest, int e) {
    const size_t unit = bt_unit_size(e);
    if (rest < unit) return -1;
    const int c = bt_unit_char(p, e);
    if (c == '\n') return (long)unit;
    if (c != '\r') return 0;
    if (rest < 2 * unit) return -1;
    return bt_unit_char(p + unit, e) == '\n' ? (long)(2 * unit) : 0;
}

// State 1: the opener of the next block, in order.
int scan_swift_block_open(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len,
                          const uint8_t **next, int e) {
    *next = cursor;
    const bt_str_t *row = nullptr;
    const int rc = bt_gstrs_match(&bt_gstrs_swift_tags[e], cursor, len, scan_final(ctx), &row);
    SCAN_LOG(ctx, "bt_gstrs_match(bt_gstrs_swift_tags[%d],%x) = %d,%d@%jd/%jd", e, scan_final(ctx), rc,
             row ? (int)row->id : 0, SCAN_AT(ctx, cursor));
    if (rc != 0 || !row) return 0;
    const uint64_t seen = ctx->flags & kBlocks;
    const uint8_t *after = cursor + row->size;
    switch (row->id - kOpener1 + 1) {
    case 1:
        if (seen != 0) return 0;
        ctx->flags |= kBlock1;
        break;
    case 2:
        if (seen != kBlock1) return 0;
        ctx->flags |= kBlock2;
        break;
    case 3:
        if (seen != (kBlock1 | kBlock2)) return 0;
        ctx->flags |= kBlock3;
        break;
    case 4: {
        if ((seen & (kBlock1 | kBlock2)) != (kBlock1 | kBlock2) || (seen & (kBlock4 | kBlock5))) return 0;
        const long line_end = block4_line_end(after, bt_whole_units(len, e) - row->size, e);
        if (line_end <= 0) return 0;  // none, or not in the buffer yet: the opener is read again
        *next = after + line_end;
        ctx->flags |= kBlock4;
        ctx->state = kBlock4Close;
        return -1;
    }
    case 5:
        if ((seen & (kBlock1 | kBlock2 | kBlock4)) != (kBlock1 | kBlock2 | kBlock4) || (seen & kBlock5)) return 0;
        ctx->flags |= kBlock5;
        break;
    default:
        return 0;
    }
    *next = after;
    ctx->state = kBlockClose;
    return -1;
}

// States 2 and 3: the brace that closes the block, nested pairs counted in substate; a block
// other than 4 must close on its line.
int scan_swift_block_close(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len,
                           const uint8_t **next, int e) {
    const size_t unit = bt_unit_size(e);
    const size_t whole = bt_whole_units(len, e);
    const unsigned bits = ctx->state == kBlock4Close ? 0x4 : 0x4 | 0x2;
    const size_t at = bt_chars_find(&bt_chars_swift_chars, bits, cursor, len, e);
    if (at >= whole) {
        SCAN_LOG(ctx, "bt_chars_find(0x%x,%d) = not found @%jd/%jd", bits, e, SCAN_AT(ctx, cursor + at));
        *next = cursor + whole;
        return 0;
    }
    const uint8_t *p = cursor + at;
    const int c = bt_unit_char(p, e);
    SCAN_LOG(ctx, "bt_chars_find(0x%x,%d) = %x @%jd/%jd", bits, e, (unsigned)c, SCAN_AT(ctx, p));
    *next = p;
    if (c == '\n') return 0;
    if (c == '{') {
        ctx->substate++;
        *next = p + unit;
        return -1;
    }
    if (ctx->substate > 0) {
        ctx->substate--;
        *next = p + unit;
        return -1;
    }
    const uint8_t *after = p + unit;
    uint32_t state = kBlockOpen;
    if (ctx->flags & (kBlock4 | kBlock5)) {
        if (after + unit <= cursor + whole) {
            if (bt_unit_char(after, e) != '{') state = kTrailing;
        } else if (!scan_final(ctx)) {
            // What follows decides between the next block and the trailer: the brace is read
            // again with more data, wherever the reads cut the message.
            return 0;
        }
    }
    ctx->state = state;
    *next = after;
    return -1;
}

// State 4: ETX ends the message.
int scan_swift_trailing(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len,
                        const uint8_t **next, int e) {
    *next = cursor;
    if (len < bt_unit_size(e)) return 0;
    SCAN_LOG(ctx, "bt_get_char(%d) = %x @%jd/%jd", e, (unsigned)bt_unit_value(cursor, e), SCAN_AT(ctx, cursor));
    return bt_unit_char(cursor, e) == kEtx ? SWIFT_MATCHED : 0;
}

}  // namespace

int scan_text_buf_for_swift_mt940(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                  const uint8_t **next, int encoding) {
    (void)hist;
    const int e = scan_encoding(encoding);
    const size_t unit = bt_unit_size(e);
    const size_t min_rest = unit == 1 ? 4 : 7;
    const uint8_t *const start = cursor, *const end = cursor + len;
    unsigned fields = 0;
    bool free_text = false;  // after ":86:" a line may be free text
    while ((size_t)(end - cursor) >= min_rest) {
        const uint8_t *line = cursor;
        const bt_str_t *row = nullptr;
        const int rc = bt_gstrs_match(&bt_gstrs_swift_mt940_tags[e], cursor, end - cursor, scan_final(ctx), &row);
        XELD_LOG(LOG_DEBUG, "[%d:%d]:bt_gstrs_match(bt_gstrs_swift_mt940_tags[%d],%x) = %d,%d@%jd/%jd",
                 (int)ctx->kind, (int)ctx->depth, e, scan_final(ctx), rc, row ? (int)row->id : 0,
                 SCAN_AT(ctx, cursor));
        if (rc == 0 && row) {
            cursor += row->size;
            fields |= kMt940Bits[row->id - kMt940FirstId];
            free_text = row->id == kMt940FreeText;
        } else if (!free_text) {
            // A line with a tag that is not in the table still starts with a colon.
            if (bt_unit_char(cursor, e) != ':') {
                SCAN_LOG(ctx, "BOL fail:%x", (unsigned)bt_unit_value(cursor, e));
                *next = cursor;
                return 0;
            }
            cursor += unit;
        }
        const size_t rest = bt_whole_units(end - cursor, e);
        const size_t lf = bt_char_find(cursor, rest, '\n', e);
        if (lf < rest && lf == 0) {  // nothing after the tag on its line
            *next = cursor;
            return 0;
        }
        if (lf >= rest && line == start) {  // the first line is not complete yet
            *next = start;
            return 0;
        }
        cursor = lf < rest ? cursor + lf + unit : end;
    }
    *next = end;
    if (fields != kMt940AllFields) return 0;
    SCAN_LOG(ctx, "done: matched");
    return SWIFT_MATCHED;
}

int scan_swift_buf_for_message(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                               const uint8_t **next, int encoding) {
    // The steps by state: 2 and 3 both close a block.
    static const scan_fn steps[] = {scan_swift_heading, scan_swift_block_open, scan_swift_block_close,
                                    scan_swift_block_close, scan_swift_trailing};
    if (ctx->state < sizeof steps / sizeof steps[0])
        return steps[ctx->state](ctx, hist, cursor, len, next, scan_encoding(encoding));
    *next = cursor + len;
    return 0;
}
