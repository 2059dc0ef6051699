// The attribute-value scanner of the active-content inspection: one attribute value judged in the
// mode its caller sets as the context's state before the first feed: the name of an xsl:element,
// the name of an xsl:attribute, or a meta charset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

// Modes (the context's state); any other state takes the value without judging it.
enum : uint32_t {
    SCAN_ATTR_VALUE_XSL_ELEM = 1,
    SCAN_ATTR_VALUE_XSL_ATTR = 2,
    SCAN_ATTR_VALUE_META_CHARSET = 3,
};

// What an xsl:attribute's name makes of its content, for the caller to read after the scan.
constexpr uint64_t SCAN_ATTR_VALUE_SRCDOC = 1ull << 9;  // "srcdoc": the content is HTML
constexpr uint64_t SCAN_ATTR_VALUE_URI = 1ull << 10;    // a URL attribute: the content is a URI

// scan_fn: xsl:element names 1 to 4, 38, 39; xsl:attribute names 10 (event handler), 35, 36, 40.
// A meta charset naming UTF-7 sets SCAN_HTML_UTF7_CHARSET in the parent.
int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor,
                                           size_t len, const uint8_t **next, int encoding);
