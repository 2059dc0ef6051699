// The active-content stream scanner that the inspection entry points run over a whole file: the
// HTML reading beside its forked readings (IE, open comment or quote, raw-text comment, ignored
// block, UTF-7, server script), each fed exactly the bytes the main reading consumed.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

// Marks a conditional-hidden reading (set on its fork; nothing reads it yet).
constexpr uint64_t SCAN_HTML_COND_HIDDEN = 1ull << 17;

// scan_fn: > 0 what the main reading or a fork found; else the HTML reading's result of this call
// (0, -1 or a fork request, which scan_buf takes as -1). Kinds 6 and 10 defer their results into
// the forking context's found / found_alt.
int scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding);

// scan_fn of the server-script reading: 5 a closed ASP block ("<%" ... "%>"), 6 a PHP opener,
// 0 more data, -1 call again.
int scan_asp_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                    const uint8_t **next, int encoding);
