// The points where an XSLT transformation engine would be attached to the content inspection, and
// the callbacks through which the HTML reading takes a result. No engine is built in: the hooks do
// nothing and never call back, so a style sheet is not applied.
#pragma once

#include <stddef.h>

#include "scan_ctx.h"

// What a transformation result is fed into: the context and the encoding to scan it in.
struct xslt_record {
    scan_ctx *ctx;
    int encoding;
};

// A piece of the transformation's output; returns the bytes taken. Then once at its end.
typedef size_t (*xslt_result_fn)(const char *text, size_t len, xslt_record *record);
typedef void (*xslt_result_final_fn)(xslt_record *record);

// 0 when the engine is ready.
int xslt_init(void);
// Transforms with the named style sheet, handing the output to result and then final. 0 when the
// transformation ran (here: always, without calling either).
int xslt_transform(const char *stylesheet_name, const char *stylesheet_text, xslt_record *record,
                   xslt_result_fn result, xslt_result_final_fn final);
void xslt_fini(void);

// The HTML reading's callbacks: the result's text is read as HTML in the record's context, in
// chunks of at most 4032 bytes; a detection sets SCAN_FLAG_XSLT_FOUND there, after which the rest
// is taken unread. The final callback passes the result's end.
size_t scan_html_xslt_result(const char *text, size_t len, xslt_record *record);
void scan_html_xslt_result_final(xslt_record *record);
