// What the HTML reading's state steps share (internal to scan_html*.cpp): the step record with the
// reading it is in, the bit sets, the keyword ids and states, and the end-of-tag and attribute
// rules. A step returns the scanner's answer; moving the cursor is always its last act.
#pragma once

#include "scan_html.h"
#include "scan_step.h"

namespace scan_html {

enum : uint32_t {
    kData = 0,
    kTagName = 1,
    kElem = 2,
    kAttrName = 3,
    kAttrSpaceEqual = 4,
    kAttrEqualSpace = 5,
    kAttrValue = 6,
    kMlComment = 7,
    kSlComment = 8,
    kPcdata = 9,
    kExcludingCondReveal = 10,
};

// Keyword ids of the HTML groups.
enum : int {
    kIdScript = 1,
    kIdApplet = 2,
    kIdObject = 3,
    kIdEmbed = 4,
    kIdEvent = 10,
    kIdXmlStylesheet = 11,
    kIdComment = 12,
    kIdCondComment = 13,
    kIdCondReveal = 14,
    kIdCondEnd = 15,
    kIdIframe = 16,
    kIdSrcdoc = 17,
    kIdUriAttr = 18,
    kIdXslElement = 26,
    kIdXslAttribute = 27,
    kIdName = 28,
    kIdTitle = 29,
    kIdStyle = 30,
    kIdTextarea = 31,
    kIdNoframes = 32,
    kIdNoscript = 33,
    kIdMeta = 34,
    kIdContent = 35,
    kIdCharset = 36,
    kIdStyleAttr = 40,
    kIdEndIframe = 43,
    kIdEndNoframes = 44,
    kIdEndNoscript = 45,
    kIdCommentEnd = 46,
    kIdEndXslAttribute = 47,
    kIdXslValueOf = 48,
    kIdXslText = 49,
};

// Classes of bt_chars_html_chars.
constexpr unsigned kGt = 0x1;
constexpr unsigned kBlank = 0x2;
constexpr unsigned kSquote = 0x4;
constexpr unsigned kDquote = 0x8;
constexpr unsigned kEquals = 0x10;
constexpr unsigned kSlash = 0x20;
constexpr unsigned kNulVt = 0x40;
constexpr unsigned kNul = 0x80;
constexpr unsigned kLt = 0x100;
constexpr unsigned kBquote = 0x200;

// The backquote bit belongs with the two other quote bits: kept past its value, it made the next
// unquoted value of the IE reading run to a backquote that never comes, hiding the rest.
constexpr uint64_t kAttributeBits = SCAN_HTML_SQUOTE | SCAN_HTML_DQUOTE | SCAN_HTML_BQUOTE |
                                    SCAN_HTML_VALUE_HTML | SCAN_HTML_VALUE_URI | SCAN_HTML_VALUE_XSL_NAME |
                                    SCAN_HTML_VALUE_META | SCAN_HTML_VALUE_CSS | SCAN_HTML_VALUE_CHARSET |
                                    SCAN_HTML_CAPTURE_STYLESHEET;
constexpr uint64_t kTagBits = (0x1ffull) | SCAN_HTML_META | SCAN_HTML_VALUE_META | SCAN_HTML_VALUE_CSS |
                              SCAN_HTML_STYLE | SCAN_HTML_BQUOTE | SCAN_HTML_VALUE_CHARSET |
                              SCAN_HTML_CAPTURE_STYLESHEET;
// A reading with none of these reads text outside tags (state 0 aside).
constexpr uint64_t kInsideBits = kTagBits | SCAN_HTML_XSL_SRCDOC | SCAN_HTML_XSL_URI | SCAN_HTML_XSL_CONTENT |
                                 SCAN_HTML_RAW_TEXT | SCAN_HTML_COND_REVEAL | SCAN_HTML_RAW_COMMENT;
// A value with one of these needs a child scanner.
constexpr uint64_t kValueBits = SCAN_HTML_VALUE_HTML | SCAN_HTML_VALUE_URI | SCAN_HTML_VALUE_XSL_NAME |
                                SCAN_HTML_VALUE_META | SCAN_HTML_VALUE_CSS | SCAN_HTML_VALUE_CHARSET;

// One call of the HTML reading, with the reading it is in.
struct html_step : scan_step {
    const uint8_t *hist;  // look-back start: the only bytes before the cursor that may be read
    bool ie;              // the IE reading: NUL and VT are blanks
    bool ie_forked;       // an IE reading exists beside this one: the standard reading goes on

    html_step(scan_ctx *ctx_, const uint8_t *hist_, const uint8_t *cursor, size_t len_, const uint8_t **next_,
              int encoding)
        : scan_step(ctx_, cursor, len_, next_, encoding),
          hist(hist_),
          ie(ctx_->flags & SCAN_HTML_IE_READING),
          ie_forked(ctx_->flags & SCAN_HTML_FORK_IE) {}

    bool finished_fork = false;  // the step marked a fork finished (finish_fork)

    // On to the next step from where this one moved the cursor, with the reading's bits as they are now.
    void advance() {
        len -= *next - p;
        p = *next;
        ie = ctx->flags & SCAN_HTML_IE_READING;
        ie_forked = ctx->flags & SCAN_HTML_FORK_IE;
    }

    bool nul_vt(size_t off) const { return at(off) == 0 || at(off) == '\v'; }
    // Blanks of this reading: with the IE reading NUL and VT too.
    unsigned blanks() const { return ie ? kBlank | kNulVt : kBlank; }
    // Bytes from the look-back start to off.
    size_t behind(size_t off) const { return (size_t)(p + off - hist); }
    bool top_level() const { return ctx->depth == 0 || (ie && ctx->depth == 1); }
};

// Whether the next step of a reading (the context's state, the bytes from p) is sure to have moved
// when it goes on (-1): every state's step is but for the few that may only change state where they
// stand. The fork scanner chains steps only into those that move.
inline bool step_moves(const scan_ctx *ctx, const uint8_t *p, size_t len, int e) {
    switch (ctx->state) {
    case kAttrSpaceEqual:  // a non-blank starts the next attribute where it stands
    case kSlComment:       // a ">" at the cursor is read again as text
        return false;
    case kAttrEqualSpace: {  // an unquoted value starts where it stands; a quote is passed over
        if (len < bt_unit_size(e)) return false;
        const int c = bt_unit_char(p, e);
        return c == '"' || c == '\'';
    }
    default:
        return true;
    }
}

// ">" at off ends the tag: raw text follows a raw-text tag, xsl:attribute content the xsl:attribute.
int end_of_tag(html_step &s, size_t off);
// The attribute is over at off: back to state 2 with the attribute bits clear and no child.
int attribute_cleanup(html_step &s, size_t off);
// Marks the first fork of that kind finished, when there is one, and tells the step so; without
// one, drops the kind's mark. The quote or comment ends: its readings' cuts are void (void_cuts).
void finish_fork(html_step &s, uint8_t kind);
// Where ctx's quote or comment ends, its open quote's or open comment's readings (kind), whose
// results are dropped there, cut nothing short either: the forks the tree refused them and the
// bytes they passed over no longer count. Made or not, fed or not, such a reading leaves nothing.
void void_cuts(scan_ctx *ctx, uint8_t kind);
// An IE reading stands at end in text outside tags, right after a conditional construct ended (a
// comment, "<![endif]-->", a "<![endif]>" tag): its conditional forks may meet it there.
void offer_meeting(scan_ctx *ctx, const uint8_t *end);
// After a step of a conditional fork that ended at next: whether it stands where its forking
// reading offered to meet it, reading alike. It then waits for its own forks there (see
// scan_bin_buf_for_active_content).
bool rejoined(scan_ctx *ctx, const uint8_t *next);

// Whether a conditional fork of the reading may still fork in its turn: the fork scanner then
// feeds and compares it after every step of the reading (scan_forks.cpp).
bool compared_stepwise(const scan_ctx *ctx);

// The reading's steps from the cursor, for the fork scanner: with last given, after a step that went
// on, moved and left input (scan_may_chain), the next is taken in the same call when it moves too
// (step_moves) and the step finished no fork, which the fork scanner must destroy before the next
// step. *last is where the last step taken started: the steps before it went on and moved, and all
// they leave to the fork scanner is the bytes they consumed. Without last, one step.
int scan_html_steps(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
                    int encoding, const uint8_t **last);

int scan_html_tag_name(html_step &s);
int scan_html_elem(html_step &s);
int scan_html_attr_name(html_step &s);
int scan_html_attr_space_equal(html_step &s);
int scan_html_attr_equal_space(html_step &s);
int scan_html_attr_value(html_step &s);

}  // namespace scan_html
