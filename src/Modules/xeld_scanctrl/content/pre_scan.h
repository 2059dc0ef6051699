// Feeds (scan_feed_fn) that decode a sub-stream into a child or fork context's buffer. Each writes
// at `fill` within the room, advances `fill`, sets *produced and returns the input consumed; what
// must survive a chunk boundary lives in the receiving context's flags and substate, so a new
// child starts clean.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_decode.h"
#include "scan_ctx.h"

// Carry bits of pre_scan_css and pre_scan_base64_decode (the character-reference and UTF-7 ones
// are in scan_ctx.h).
constexpr uint64_t SCAN_FLAG_CSS_SLASH_HELD = 1ull << 48;  // a slash ended the last chunk, held back
constexpr uint64_t SCAN_FLAG_CSS_STAR_HELD = 1ull << 49;   // an asterisk ended the last chunk in a comment
constexpr uint64_t SCAN_FLAG_CSS_COMMENT = 1ull << 50;
constexpr uint64_t SCAN_FLAG_CSS_DQUOTE = 1ull << 51;
constexpr uint64_t SCAN_FLAG_CSS_SQUOTE = 1ull << 52;
constexpr uint64_t SCAN_FLAG_BASE64_ENDED = 1ull << 53;  // an invalid character ended the stream's decoding

// The plain feed: copies min(in_len, room) bytes.
size_t pre_scan_copy(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced, int encoding,
                     unsigned final);
// Copies without NUL characters (zero bytes, or zero units at unit boundaries in UTF-16); the
// input looked at is limited to the room, and the dropped NULs count as consumed.
size_t pre_scan_skip_null(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                          int encoding, unsigned final);
// Percent-escapes (output in encoding 0), base64, UTF-7.
size_t pre_scan_url_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                           int encoding, unsigned final);
size_t pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                              int encoding, unsigned final);
size_t pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                            int encoding, unsigned final);
// Character references; final bit 1 (BT_HTML_DROP_WS) drops TAB, LF and CR. A numeric reference
// longer than the decoder's window is read on across chunks without buffering it.
size_t pre_scan_html_decode(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced,
                            int encoding, unsigned final);
// Continues an open numeric reference (SCAN_FLAG_HEX_REF / SCAN_FLAG_DEC_REF, value so far in
// substate): returns len while every unit is a digit; else consumes one semicolon, writes the
// code point at fill (growing the buffer when the room is short) and closes the reference.
size_t strip_invalid_encoding(scan_ctx *ctx, const uint8_t *in, size_t len, int encoding, bool hex,
                              bool drop_ws);
// Character references, then CSS comments removed outside strings.
size_t pre_scan_css(scan_ctx *ctx, const uint8_t *in, size_t in_len, size_t *produced, int encoding,
                    unsigned final);
