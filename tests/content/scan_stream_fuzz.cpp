// Fuzz target of the stream frame and the whole-file scanners. Byte 0 picks the scanner and the
// encoding, byte 1 the read unit, byte 2 the limit, byte 3 the sub-stream's feed, sniffing and
// chunk size; the rest is the file, read from a memory file through the file access plug-in. The
// sub-stream route relays the file into a child through a feed, so that the feeds, the sniffed
// forks and the buffer growth see the same bytes. Every log line is formatted (and dropped).
#include <climits>

#include "pre_scan.h"
#include "scan_fuzz_util.h"
#include "scan_pdf_gifar.h"
#include "scanctrl_options.h"

using scan_fuzz::check;

namespace {

const scan_feed_fn kFeeds[] = {pre_scan_copy,          pre_scan_skip_null,   pre_scan_url_decode,
                               pre_scan_base64_decode, pre_scan_utf7_decode, pre_scan_html_decode,
                               pre_scan_css};
const scan_fn kInner[] = {scan_pdf, scan_gifar};

struct Relay {
    scan_feed_fn feed;
    scan_fn inner;
    int sniff;  // -1 or the encoding
    size_t chunk;
    unsigned drop_ws;
};
Relay g_relay;

// A root scanner that hands its bytes to a child in chunks, the way a scanner feeds a sub-stream.
int relay(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next, int encoding) {
    if (!ctx->child && !scan_new_child(ctx)) {
        *next = cursor + len;
        return 0;
    }
    size_t n = len < g_relay.chunk ? len : g_relay.chunk;
    bool last = (ctx->flags & SCAN_FLAG_EOF) && n == len;
    if (last) ctx->child->flags |= SCAN_FLAG_EOF;
    int result = 0;
    size_t used = scan_next_buf(ctx->child, g_relay.feed, g_relay.inner, cursor, n, encoding, g_relay.sniff,
                                g_relay.drop_ws | (last ? 1u : 0u), &result);
    check(used <= n);
    if (result > 0) return result;
    *next = cursor + used;
    return used == n && n < len ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    scan_fuzz::init_once();
    if (size < 4) return 0;
    const int route = data[0] % 4;
    const int encoding = (data[0] >> 2) % 3;
    const size_t limit = data[2] < 128 ? 0 : (size_t)(data[2] - 128) * 33;
    g_relay = {kFeeds[data[3] % 7], kInner[(data[3] >> 3) & 1], (data[3] & 0x10) ? -1 : encoding,
               (size_t)((data[3] >> 5) + 1) * 6, (data[3] & 0x80) ? (unsigned)BT_HTML_DROP_WS : 0};
    sctrl_debug_read_unit = data[1] == 0 ? INT32_MAX : data[1];
    const scan_fn scanners[] = {scan_pdf, scan_gifar, scan_gifar_jar, relay};
    int result = scan_fuzz::scan_memory_file(data + 4, size - 4, route == 2 ? 6 : limit, encoding, scanners[route]);
    check(result <= 1);
    return 0;
}
