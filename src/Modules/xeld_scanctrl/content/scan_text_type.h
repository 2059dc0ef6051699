// The checks that the data-type refinement runs on the start of a file: the text-file classifier
// (reads the file access plug-in itself), the two SWIFT payment checks and the script-text
// classifier (scanners for scan_file). They keep no state outside their call or context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"
#include "sk_ioplugin.h"

// check_text_file result bits: 0 is not text (or not readable); any other result has TT_TEXT.
enum : unsigned {
    TT_TEXT = 0x1,
    TT_HTML = 0x2,         // an HTML element tag
    TT_SCRIPT_LATE = 0x4,  // a script element after other content
    TT_XML = 0x8,          // "<?xml", or the closing root tag at the end of the file
    TT_SVG = 0x10,
    TT_XSL = 0x20,
    TT_XHTML = 0x40,
    TT_CSV = 0x80,  // the same count of tabs, semicolons or commas on every line
    TT_HTA = 0x100,
    TT_TAG_BITS = TT_HTML | TT_SCRIPT_LATE | TT_XML | TT_SVG | TT_XSL | TT_XHTML | TT_HTA,
};

// Classifies the first 4096 bytes after skip (a byte-order mark) read in encoding; sniffed is
// the sniffer's guess (-1 none), tried at a "<" where encoding finds no tag. *lines (may be
// none) takes the complete lines counted for the separated-values test.
int check_text_file(SKIOPlugIn *plugin, size_t skip, int encoding, int sniffed, int *lines);

// Result of the SWIFT checks on a match.
constexpr int SWIFT_MATCHED = 512;

// A SWIFT MT940 statement as field-tag lines, judged on the data of one call alone: 512 when
// the five mandatory fields are all there, else 0.
int scan_text_buf_for_swift_mt940(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                  const uint8_t **next, int encoding);
// A SWIFT FIN message frame, SOH, blocks 1 to 5 in order, ETX: 512, else 0; -1 to go on.
int scan_swift_buf_for_message(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                               const uint8_t **next, int encoding);

// Results of the script-text classifier.
constexpr int SCRIPT_TYPE_JS = 64;    // "var" and a function definition that opens its body
constexpr int SCRIPT_TYPE_VBS = 128;  // "dim" and a block end or a function line
// Tells JavaScript from VBScript text by pairs of keywords: 64, 128, 0 for more data, -1 to go on.
int scan_script_buf_for_type(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                             const uint8_t **next, int encoding);
