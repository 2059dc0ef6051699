// Fuzz target of the HTML reading with its value scanners. Byte 0 picks the encoding and the
// reading (forks taken as made, the standard reading beside every fork, the IE reading), byte 1
// the read unit; the rest is the file, read from a memory file through the file access plug-in.
// The root's scanner checks that the cursor stays within what it was given. Every log line is
// formatted (and dropped).
#include <climits>

#include "scan_fuzz_util.h"
#include "scan_html.h"
#include "scanctrl_options.h"

using scan_fuzz::check;

namespace {

uint64_t g_reading;  // bits the root reads with

int root(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
         int encoding) {
    check(hist <= cursor);
    ctx->flags |= g_reading;
    int rc = scan_html_child_buf_for_active_content(ctx, hist, cursor, len, next, encoding);
    check(*next >= cursor && *next <= cursor + len);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    scan_fuzz::init_once();
    if (size < 2) return 0;
    const int encoding = (data[0] & 3) % 3;
    const uint64_t readings[] = {0, SCAN_HTML_FORKS, (SCAN_HTML_FORKS & ~SCAN_HTML_FORK_IE) | SCAN_HTML_IE_READING};
    g_reading = readings[(data[0] >> 2) % 3];
    sctrl_debug_read_unit = data[1] == 0 ? INT32_MAX : data[1];

    int result = scan_fuzz::scan_memory_file(data + 2, size - 2, 0, encoding, root);
    check(result < 64);
    return 0;
}
