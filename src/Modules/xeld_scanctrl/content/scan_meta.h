// The meta content scanner of the active-content inspection: the content value of a refresh or
// content-type meta element, a list of items (keyword, "=", value) split by ";" or ",". A script
// URL is reported, a data: URL goes to a URI child, and a UTF-7 charset is told to the HTML context
// (the parent) with SCAN_HTML_UTF7_CHARSET.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

constexpr uint64_t SCAN_META_SQUOTE = 1ull << 0;   // the URL is in single quotes
constexpr uint64_t SCAN_META_DQUOTE = 1ull << 1;   // in double quotes
constexpr uint64_t SCAN_META_URL = 1ull << 2;      // the item is "url"
constexpr uint64_t SCAN_META_CHARSET = 1ull << 3;  // the item is "charset"

// scan_fn: 21 for "javascript:", or the URI child's result for a data: URL.
int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor,
                                             size_t len, const uint8_t **next, int encoding);
