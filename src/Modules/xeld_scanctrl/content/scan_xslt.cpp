// The XSLT hooks without an engine behind them (no transformation runs, no result is fed back),
// and the callbacks that would read a result as HTML.
#include "scan_xslt.h"

#include "pre_scan.h"
#include "scan_html.h"
#include "scan_stream.h"

namespace {

// Feeds transformed text piece by piece to the HTML scanner through the record's context, then
// once more without data to end it. The two callbacks share only that context: once
// SCAN_FLAG_XSLT_FOUND is set in its flags, neither scans again.
constexpr size_t kResultChunk = 4032;

}  // namespace

int xslt_init(void) { return 0; }

int xslt_transform(const char *stylesheet_name, const char *stylesheet_text, xslt_record *record,
                   xslt_result_fn result, xslt_result_final_fn final) {
    (void)stylesheet_name;
    (void)stylesheet_text;
    (void)record;
    (void)result;
    (void)final;
    return 0;
}

void xslt_fini(void) {}

size_t scan_html_xslt_result(const char *text, size_t len, xslt_record *record) {
    scan_ctx *ctx = record->ctx;
    if (!ctx || (ctx->flags & SCAN_FLAG_XSLT_FOUND)) return len;
    XELD_LOG(LOG_NOTICE, "scan_html_xslt_result(): [%d]: %.*s", (int)len, (int)len, text);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    // The position advances by what was used, not by what was offered: 10000 bytes go in as 4032,
    // 4032 and 1936 if each chunk is used whole.
    for (size_t at = 0; at < len;) {
        size_t n = len - at < kResultChunk ? len - at : kResultChunk;
        int result = 0;
        XELD_LOG(LOG_NOTICE, "scan_next_buf(%d): doing @%jd/%jd", (int)n, SCAN_AT(ctx, ctx->fill));
        size_t used = scan_next_buf(ctx, pre_scan_copy, scan_html_child_buf_for_active_content, p + at, n,
                                    record->encoding, record->encoding, 0, &result);
        XELD_LOG(LOG_NOTICE, "scan_next_buf() = %d: done @%jd/%jd", (int)used, SCAN_AT(ctx, ctx->fill));
        if (result > 0) {
            ctx->flags |= SCAN_FLAG_XSLT_FOUND;
            break;
        }
        // Without progress the same bytes would be offered forever.
        if (used == 0) break;
        at += used;
    }
    // The full length is returned even after an early stop, so a detection shows only in the
    // context's flags.
    return len;
}

void scan_html_xslt_result_final(xslt_record *record) {
    scan_ctx *ctx = record->ctx;
    if (!ctx || (ctx->flags & SCAN_FLAG_XSLT_FOUND)) return;
    // Set before the empty read, so that the scan it starts already sees the end of data.
    ctx->flags |= SCAN_FLAG_EOF;
    int result = 0;
    scan_next_buf(ctx, pre_scan_copy, scan_html_child_buf_for_active_content, nullptr, 0, record->encoding,
                  record->encoding, BT_DECODE_FINAL, &result);
    XELD_LOG(LOG_NOTICE, "scan_next_buf() final: %d", result);
    if (result > 0) ctx->flags |= SCAN_FLAG_XSLT_FOUND;
}
