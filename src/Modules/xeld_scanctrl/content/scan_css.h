// The CSS scanner of the active-content inspection: style-sheet text (comments already removed by
// its feed) is searched for expressions and for url() values, which a URI child judges.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

constexpr uint64_t SCAN_CSS_DQUOTE = 1ull << 0;  // the url value opened with a double quote
constexpr uint64_t SCAN_CSS_SQUOTE = 1ull << 1;  // with a single quote

// scan_fn: 42 for "expression(", or the URI child's result for a url() value.
int scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding);
