// The inspection's entry points over scan_file: which scanner each runs, and the start-up and
// shutdown of the tables all of them read.
#include "sapscan.h"

#include <string.h>

#include "bt_builtins.h"
#include "bt_decode.h"
#include "plugin_io.h"
#include "scan_active.h"
#include "scan_pdf_gifar.h"
#include "scan_stream.h"
#include "scan_xslt.h"
#include "xeld_log.h"

// A failed xslt_init is only logged: the decoder and pattern tables are still built and the result
// is 0 either way, so the return value does not reveal the failure.
int sapscan_scan_init(void) {
    int rc = xslt_init();
    if (rc != 0)
        XELD_LOG(LOG_WARNING, "xslt_init() failed: %d", rc);
    else
        XELD_LOG(LOG_WARNING, "xslt_init() done");
    // The decoders' tables, then every class table, pattern and group.
    (void)bt_builtins_init();
    return 0;
}

void sapscan_scan_fini(void) {
    // Teardown runs in the reverse order of sapscan_scan_init.
    bt_builtins_fini();  // groups and patterns, then the decoders' tables
    xslt_fini();
}

int sapscan_scan_text(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                      scan_read_failure *failure) {
    return scan_file(plug_in, name, limit, encoding, scan_bin_buf_for_active_content, failure);
}

// Runs the same scanner with the same arguments as sapscan_scan_text, so a change to that scanner
// affects both.
int sapscan_scan_bin(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                     scan_read_failure *failure) {
    return scan_file(plug_in, name, limit, encoding, scan_bin_buf_for_active_content, failure);
}

int sapscan_scan_gifar(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                       scan_read_failure *failure) {
    return scan_file(plug_in, name, limit, encoding, scan_gifar, failure);
}

int sapscan_scan_gifar_jar(SKIOPlugIn *plug_in, const char *name, int encoding, scan_read_failure *failure) {
    return scan_file(plug_in, name, 6, encoding, scan_gifar_jar, failure);  // the GIF signature's size
}

int sapscan_scan_pdf(SKIOPlugIn *plug_in, const char *name, size_t limit, int encoding,
                     scan_read_failure *failure) {
    return scan_file(plug_in, name, limit, encoding, scan_pdf, failure);
}

// UTF-8 is stored first, so every early return leaves a usable encoding behind.
int sapscan_get_encoding(SKIOPlugIn *plug_in, int *encoding) {
    *encoding = BT_ENC_UTF8;
    uint8_t head[128];
    if (!plugin_seek(plug_in, 0, 0, 0)) return 0;
    const int64_t got = plugin_read(plug_in, head, sizeof head);
    // Covers an empty file as well as a failed read, and must precede the cast, which would turn a
    // negative count into a huge size.
    if (got <= 0) return 0;
    const size_t n = (size_t)got;
    struct Mark {
        uint8_t bytes[3];
        size_t size;
        int encoding;
    };
    // The two-byte marks leave bytes[2] zero; size keeps that filler out of the comparison.
    static const Mark kMarks[] = {
        {{0xEF, 0xBB, 0xBF}, 3, BT_ENC_UTF8},
        {{0xFF, 0xFE}, 2, BT_ENC_UTF16LE},
        {{0xFE, 0xFF}, 2, BT_ENC_UTF16BE},
    };
    // The length test keeps memcmp off bytes the read never filled: a two-byte file EF BB skips
    // the first row and matches neither other. FF FE 41 00 matches the second row, so
    // BT_ENC_UTF16LE is both stored and returned.
    for (const Mark &m : kMarks)
        if (n >= m.size && memcmp(head, m.bytes, m.size) == 0) return *encoding = m.encoding;
    const int sniffed = bt_sniff_encoding(head, n, 1);
    // A guess changes only *encoding; the result stays 0, which lets the caller tell it from a
    // mark.
    if (sniffed > 0) *encoding = sniffed;
    return 0;
}
