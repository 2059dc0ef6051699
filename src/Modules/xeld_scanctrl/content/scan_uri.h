// The URI scanner of the active-content inspection: a script scheme at the start of a URI (an
// attribute value, a CSS url(), a refresh URL) is reported, and a data: URI's payload is decoded
// into a child and read as HTML. Only the scheme decides: once it is known to be harmless, the
// rest of the URI is passed over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

constexpr uint64_t SCAN_URI_BASE64 = 1ull << 0;   // the data: payload is base64
constexpr uint64_t SCAN_URI_8BIT = 1ull << 1;     // (set by the caller) the payload is 8-bit, not sniffed
constexpr uint64_t SCAN_URI_UTF16LE = 1ull << 2;  // charset UTF-16 little-endian
constexpr uint64_t SCAN_URI_UTF16BE = 1ull << 3;  // charset UTF-16 big-endian
constexpr uint64_t SCAN_URI_HTTP = 1ull << 47;    // (set by the caller) http and https count as found

// scan_fn: 21 "javascript:", 22 "vbscript:", 20 http(s) with SCAN_URI_HTTP, or what the HTML
// reading of a data: payload reports.
int scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding);
