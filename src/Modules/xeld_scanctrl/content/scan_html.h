// The HTML reading of the active-content inspection: a resumable scanner over HTML, XHTML, XML,
// XSL and SVG text that stops at the first construct that can run code. All it knows between
// calls is in its context (state, tag, element and the flag bits below), so a construct may be
// cut anywhere by the reads; where browsers read markup differently it asks for a forked reading
// (a negative code) instead of guessing, and never moves its cursor back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scan_ctx.h"

// Flag bits of the HTML reading (the frame's own are in scan_ctx.h).
constexpr uint64_t SCAN_HTML_SQUOTE = 1ull << 0;              // value in single quotes
constexpr uint64_t SCAN_HTML_DQUOTE = 1ull << 1;              // value in double quotes
constexpr uint64_t SCAN_HTML_IFRAME = 1ull << 2;              // the tag is an iframe
constexpr uint64_t SCAN_HTML_XML_STYLESHEET = 1ull << 3;      // the tag is "<?xml-stylesheet"
constexpr uint64_t SCAN_HTML_VALUE_HTML = 1ull << 4;          // value read as HTML (srcdoc)
constexpr uint64_t SCAN_HTML_VALUE_URI = 1ull << 5;           // value read as a URI
constexpr uint64_t SCAN_HTML_XSL_ELEMENT = 1ull << 6;         // the tag is xsl:element
constexpr uint64_t SCAN_HTML_XSL_ATTRIBUTE = 1ull << 7;       // the tag is xsl:attribute
constexpr uint64_t SCAN_HTML_VALUE_XSL_NAME = 1ull << 8;      // value names the xsl element/attribute
constexpr uint64_t SCAN_HTML_XSL_SRCDOC = 1ull << 9;          // the xsl:attribute built is a srcdoc
constexpr uint64_t SCAN_HTML_XSL_URI = 1ull << 10;            // the xsl:attribute built is a URI
constexpr uint64_t SCAN_HTML_XSL_CONTENT = 1ull << 11;        // inside an xsl:attribute's content
constexpr uint64_t SCAN_HTML_RAW_TEXT = 1ull << 12;           // the tag opens raw text
constexpr uint64_t SCAN_HTML_META = 1ull << 13;               // the tag is meta
constexpr uint64_t SCAN_HTML_VALUE_META = 1ull << 14;         // value read as meta content
constexpr uint64_t SCAN_HTML_VALUE_CSS = 1ull << 15;          // value read as CSS (style attribute)
constexpr uint64_t SCAN_HTML_STYLE = 1ull << 16;              // the tag is a style element
constexpr uint64_t SCAN_HTML_COND_REVEAL = 1ull << 18;        // after the next bogus comment, skip to "<![endif]>"
constexpr uint64_t SCAN_HTML_UTF7_CHARSET = 1ull << 19;       // a UTF-7 charset was declared
constexpr uint64_t SCAN_HTML_RAW_COMMENT = 1ull << 20;        // inside "<!--" within raw text
constexpr uint64_t SCAN_HTML_BQUOTE = 1ull << 21;             // value in backquotes
constexpr uint64_t SCAN_HTML_VALUE_CHARSET = 1ull << 22;      // value read as a meta charset
constexpr uint64_t SCAN_HTML_IE_READING = SCAN_FLAG_IE_READING;        // 35: NUL and VT are blanks
constexpr uint64_t SCAN_HTML_UTF7_READING = 1ull << 36;
constexpr uint64_t SCAN_HTML_IGNORED_BLOCK = SCAN_FLAG_IGNORED_BLOCK;  // 37
constexpr uint64_t SCAN_HTML_CAPTURE_STYLESHEET = 1ull << 38;  // collect the style-sheet reference
// A forked reading of that kind exists (set and cleared by the fork scanner).
constexpr uint64_t SCAN_HTML_FORK_SERVER_SCRIPT = 1ull << 40;
constexpr uint64_t SCAN_HTML_FORK_IE = 1ull << 41;
constexpr uint64_t SCAN_HTML_FORK_OPEN_COMMENT = 1ull << 42;
constexpr uint64_t SCAN_HTML_FORK_UTF7 = 1ull << 43;
constexpr uint64_t SCAN_HTML_FORK_RAW_COMMENT = 1ull << 44;
constexpr uint64_t SCAN_HTML_FORK_IGNORED_BLOCK = 1ull << 45;
constexpr uint64_t SCAN_HTML_FORK_OPEN_QUOTE = 1ull << 46;
constexpr uint64_t SCAN_HTML_FORKS = 0x7full << 40;

// Fork requests: the main reading has already moved to where it goes on.
enum {
    SCAN_FORK_SERVER_SCRIPT = -2,
    SCAN_FORK_IE = -3,
    SCAN_FORK_COND_HIDDEN = -4,
    SCAN_FORK_COND_REVEAL = -5,
    SCAN_FORK_OPEN_COMMENT = -6,
    SCAN_FORK_UTF7 = -7,
    SCAN_FORK_RAW_COMMENT = -8,
    SCAN_FORK_IGNORED_BLOCK = -9,
    SCAN_FORK_OPEN_QUOTE = -10,
};

inline bool scan_html_is_fork_request(int rc) { return rc <= SCAN_FORK_SERVER_SCRIPT && rc >= SCAN_FORK_OPEN_QUOTE; }
// The bit that a fork of the request's kind marks in the forking context: bits 40 to 46, none for
// the conditional-comment requests (-4, -5) and for anything that is no fork request. Inline: the
// fork scanner asks at every fork it makes, ends or compares.
inline uint64_t scan_html_fork_bit(int code) {
    constexpr uint64_t kForkBits[] = {
        SCAN_HTML_FORK_SERVER_SCRIPT,  // -2
        SCAN_HTML_FORK_IE,             // -3
        0,                             // -4 conditional hidden
        0,                             // -5 conditional reveal
        SCAN_HTML_FORK_OPEN_COMMENT,   // -6
        SCAN_HTML_FORK_UTF7,           // -7
        SCAN_HTML_FORK_RAW_COMMENT,    // -8
        SCAN_HTML_FORK_IGNORED_BLOCK,  // -9
        SCAN_HTML_FORK_OPEN_QUOTE,     // -10
    };
    return scan_html_is_fork_request(code) ? kForkBits[SCAN_FORK_SERVER_SCRIPT - code] : 0;
}

// The scanner (scan_fn): > 0 the id of the construct found (1 script, 2 applet, 3 object, 4 embed,
// 10 event handler, or a value scanner's id), 0 more data, -1 call again, -2 to -10 a fork request.
int scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                     const uint8_t **next, int encoding);

// The HTML reading of a child (srcdoc, xsl:attribute content, a data: payload, an XSLT result). A
// child has no forks: a request is taken as a fork that cannot be made, its bit is set and the
// reading goes on, so that markup that would have forked still reads through (instead of asking
// again and being cut off as stuck).
int scan_html_child_buf_for_active_content(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor,
                                           size_t len, const uint8_t **next, int encoding);
