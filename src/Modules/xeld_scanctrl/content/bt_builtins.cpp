// The built-in class tables, patterns and keyword groups, transcribed row by row, and the one
// start-up step that fills and compiles them all. Each table below is walked by bt_builtins_init;
// nothing else writes these globals.
#include "bt_builtins.h"

#include "bt_decode.h"

// Holds the shared byte-class tables, patterns and keyword groups as globals, and the constant
// tables that describe them. Data flows one way at start-up: class rows OR bits into the class
// tables, pattern rows become single or per-encoding patterns, and keyword tables become groups
// through bt_builtin_groups. The teardown walks the same pattern and group tables, so a row added
// there is both built and freed without further code. One unlocked flag ties the two calls
// together, so build and teardown must not overlap each other or a scan that uses the globals.
bt_chars_t bt_chars_html_chars;
bt_chars_t bt_chars_uri_chars;
bt_chars_t bt_chars_meta_content_chars;
bt_chars_t bt_chars_js_chars;
bt_chars_t bt_chars_asp_chars;
bt_chars_t bt_chars_css_chars;
bt_chars_t bt_chars_pdf_chars;
bt_chars_t bt_chars_swift_chars;

bt_str_t bt_str_pkzip;
bt_str_t bt_str_pdf_script;
bt_str_t bt_str_gif_89;
bt_str_t bt_str_gif_87;

// The index follows kCaselessFlags: 0 is the text without a UTF-16 flag, 1 is UTF-16LE and 2 is
// UTF-16BE.
bt_str_t bt_str_html_comment_end[3];
bt_str_t bt_str_html_comment_excl_end[3];
bt_str_t bt_str_html_style_end[3];
bt_str_t bt_str_html_cond_reveal_end[3];
bt_str_t bt_str_uri_charset[3];
bt_str_t bt_str_uri_base64[3];
bt_str_t bt_str_meta_content_url[3];
bt_str_t bt_str_meta_content_charset[3];
bt_str_t bt_str_meta_content_utf7[3];
bt_str_t bt_str_js_var[3];
bt_str_t bt_str_js_function[3];
bt_str_t bt_str_vbs_dim[3];
bt_str_t bt_str_vbs_end[3];
bt_str_t bt_str_asp_rem[3];
bt_str_t bt_str_asp_comment[3];
bt_str_t bt_str_asp_comment_end[3];
bt_str_t bt_str_asp_php[3];

bt_gstrs_t bt_gstrs_file_type_tags;
bt_gstrs_t bt_gstrs_pdf_js;

bt_gstrs_t bt_gstrs_html_script_tags[3];
bt_gstrs_t bt_gstrs_html_xsl_script_tags[3];
bt_gstrs_t bt_gstrs_html_event_tags[3];
bt_gstrs_t bt_gstrs_html_attr_tags[3];
bt_gstrs_t bt_gstrs_html_pcdata_end_tags[3];
bt_gstrs_t bt_gstrs_html_file_tags[3];
bt_gstrs_t bt_gstrs_html_file_leading_tags[3];
bt_gstrs_t bt_gstrs_vbs_tags[3];
bt_gstrs_t bt_gstrs_uri_scheme_tags[3];
bt_gstrs_t bt_gstrs_uri_charset_tags[3];
bt_gstrs_t bt_gstrs_asp_tags[3];
bt_gstrs_t bt_gstrs_css_tags[3];
bt_gstrs_t bt_gstrs_swift_tags[3];
bt_gstrs_t bt_gstrs_swift_mt940_tags[3];

namespace {

// A literal's length counts the NUL bytes inside it.
#define BT_TAG(text, id) {text, (uint8_t)(sizeof(text) - 1), id}

// Keyword tables: keyword and id, in order.
const bt_tag_t utf8_swift_mt940_tags[] = {
    BT_TAG(":20:", 55), BT_TAG(":25:", 56), BT_TAG(":25A:", 57), BT_TAG(":28C:", 58),
    BT_TAG(":60A:", 59), BT_TAG(":60F:", 60), BT_TAG(":62A:", 61), BT_TAG(":62F:", 62),
    BT_TAG(":86:", 63),
};
// Ids 50 to 54 stop just before the 55 to 63 of the table above, so the two SWIFT tables never
// share an id.
const bt_tag_t utf8_swift_tags[] = {
    BT_TAG("{1:", 50), BT_TAG("{2:", 51), BT_TAG("{3:", 52), BT_TAG("{4:", 53), BT_TAG("{5:", 54),
};
// This group is compiled with flags 0 and so is case-sensitive, which is why the hex digits are
// listed in both cases. PDF names may write a character as # and two hex digits: J has three
// spellings (J, #4a, #4A) and S two (S, #53), and 3 x 2 gives the six rows.
const bt_tag_t utf8_pdf_js_tags[] = {
    BT_TAG("/JS", 7), BT_TAG("/#4aS", 7), BT_TAG("/#4AS", 7), BT_TAG("/J#53", 7),
    BT_TAG("/#4a#53", 7), BT_TAG("/#4A#53", 7),
};
const bt_tag_t utf8_css_tags[] = {
    BT_TAG("url(", 41), BT_TAG("expression(", 42),
};
// Ids have a meaning only within their own group: 1 here stands for four rows, while 1 in
// utf8_html_script_tags is the script tag. Rows with a NUL inside depend on the length taken by
// BT_TAG; strlen would cut the eight-byte second row to three bytes.
const bt_tag_t utf8_file_type_tags[] = {
    BT_TAG("CAR 2.00", 1), BT_TAG("\x43\x41\x52\x00\x32\x2E\x30\x30", 1), BT_TAG("CAR 2.01", 1),
    BT_TAG("\x43\x41\x52\x00\x32\x2E\x30\x31", 1), BT_TAG("\x50\x02\x00", 2), BT_TAG("iTut", 3),
    BT_TAG("\xEF\xBB\xBF", 4), BT_TAG("\xFF\xFE", 5), BT_TAG("\xFE\xFF", 6),
};
// The ids equal those of the matching openers in utf8_html_script_tags, for example 16 for both
// "<iframe" here closed and there opened, and 12 for the comment start. The same closing text has
// another id in that table ("</iframe" is 43), so an id must be read with the group that reported
// it.
const bt_tag_t utf8_html_pcdata_end_tags[] = {
    BT_TAG("</iframe", 16), BT_TAG("</noframes", 32), BT_TAG("</noscript", 33),
    BT_TAG("</script", 1), BT_TAG("</style", 30), BT_TAG("</textarea", 31), BT_TAG("</title", 29),
    BT_TAG("<!--", 12),
};
// A plain "utf-16" shares id 24 with "utf-16le", so no byte order given is reported as
// little-endian; only "utf-16be" gives 25.
const bt_tag_t utf8_uri_charset_tags[] = {
    BT_TAG("utf-8", 23), BT_TAG("utf-16", 24), BT_TAG("utf-16le", 24), BT_TAG("utf-16be", 25),
};
const bt_tag_t utf8_uri_scheme_tags[] = {
    BT_TAG("data:", 19), BT_TAG("http://", 20), BT_TAG("https://", 20), BT_TAG("javascript:", 21),
    BT_TAG("vbscript:", 22),
};
// Id 18 is the common case. The names with an id of their own are content (35), name (28), srcdoc
// (17), style (40) and charset (36); giving one of them 18 would make it indistinguishable from
// the rest.
const bt_tag_t utf8_html_attr_tags[] = {
    BT_TAG("action", 18), BT_TAG("background", 18), BT_TAG("cite", 18), BT_TAG("classid", 18),
    BT_TAG("codebase", 18), BT_TAG("content", 35), BT_TAG("data", 18), BT_TAG("dynsrc", 18),
    BT_TAG("formaction", 18), BT_TAG("href", 18), BT_TAG("icon", 18), BT_TAG("longdesc", 18),
    BT_TAG("lowsrc", 18), BT_TAG("manifest", 18), BT_TAG("name", 28), BT_TAG("profile", 18),
    BT_TAG("poster", 18), BT_TAG("src", 18), BT_TAG("srcdoc", 17), BT_TAG("usemap", 18),
    BT_TAG("style", 40), BT_TAG("charset", 36),
};
// Every row reports 10, so the id tells that an event attribute was found but not which one. The
// names are listed in full instead of as an "on" prefix, so a new event name needs its own row.
const bt_tag_t utf8_html_event_tags[] = {
    BT_TAG("onabort", 10), BT_TAG("onactivate", 10), BT_TAG("onafterprint", 10),
    BT_TAG("onafterupdate", 10), BT_TAG("onbeforeactivate", 10), BT_TAG("onbeforecopy", 10),
    BT_TAG("onbeforecut", 10), BT_TAG("onbeforedeactivate", 10), BT_TAG("onbeforeeditfocus", 10),
    BT_TAG("onbeforepaste", 10), BT_TAG("onbeforeprint", 10), BT_TAG("onbeforeunload", 10),
    BT_TAG("onbeforeupdate", 10), BT_TAG("onbegin", 10), BT_TAG("onblur", 10),
    BT_TAG("onbounce", 10), BT_TAG("oncanplay", 10), BT_TAG("oncanplaythrough", 10),
    BT_TAG("oncellchange", 10), BT_TAG("onchange", 10), BT_TAG("onclick", 10),
    BT_TAG("oncontextmenu", 10), BT_TAG("oncontrolselect", 10), BT_TAG("oncopy", 10),
    BT_TAG("oncut", 10), BT_TAG("ondataavailable", 10), BT_TAG("ondatasetchanged", 10),
    BT_TAG("ondatasetcomplete", 10), BT_TAG("ondblclick", 10), BT_TAG("ondeactivate", 10),
    BT_TAG("ondrag", 10), BT_TAG("ondragdrop", 10), BT_TAG("ondragend", 10),
    BT_TAG("ondragenter", 10), BT_TAG("ondragleave", 10), BT_TAG("ondragover", 10),
    BT_TAG("ondragstart", 10), BT_TAG("ondrop", 10), BT_TAG("ondurationchange", 10),
    BT_TAG("onemptied", 10), BT_TAG("onend", 10), BT_TAG("onended", 10), BT_TAG("onerror", 10),
    BT_TAG("onerrorupdate", 10), BT_TAG("onfilterchange", 10), BT_TAG("onfinish", 10),
    BT_TAG("onfocus", 10), BT_TAG("onfocusin", 10), BT_TAG("onfocusout", 10),
    BT_TAG("onhashchange", 10), BT_TAG("onhelp", 10), BT_TAG("oninput", 10),
    BT_TAG("oninvalid", 10), BT_TAG("onkeydown", 10), BT_TAG("onkeypress", 10),
    BT_TAG("onkeyup", 10), BT_TAG("onlayoutcomplete", 10), BT_TAG("onload", 10),
    BT_TAG("onloadeddata", 10), BT_TAG("onloadedmetadata", 10), BT_TAG("onloadstart", 10),
    BT_TAG("onlosecapture", 10), BT_TAG("onmediacomplete", 10), BT_TAG("onmediaerror", 10),
    BT_TAG("onmessage", 10), BT_TAG("onmousedown", 10), BT_TAG("onmouseenter", 10),
    BT_TAG("onmouseleave", 10), BT_TAG("onmousemove", 10), BT_TAG("onmouseout", 10),
    BT_TAG("onmouseover", 10), BT_TAG("onmouseup", 10), BT_TAG("onmousewheel", 10),
    BT_TAG("onmove", 10), BT_TAG("onmoveend", 10), BT_TAG("onmovestart", 10),
    BT_TAG("onoffline", 10), BT_TAG("ononline", 10), BT_TAG("onopen", 10),
    BT_TAG("onoutofsync", 10), BT_TAG("onpagehide", 10), BT_TAG("onpageshow", 10),
    BT_TAG("onpaste", 10), BT_TAG("onpause", 10), BT_TAG("onplay", 10), BT_TAG("onplaying", 10),
    BT_TAG("onpopstate", 10), BT_TAG("onprogress", 10), BT_TAG("onpropertychange", 10),
    BT_TAG("onratechange", 10), BT_TAG("onreadystatechange", 10), BT_TAG("onrepeat", 10),
    BT_TAG("onreset", 10), BT_TAG("onresize", 10), BT_TAG("onresizeend", 10),
    BT_TAG("onresizestart", 10), BT_TAG("onresume", 10), BT_TAG("onreverse", 10),
    BT_TAG("onrowsdelete", 10), BT_TAG("onrowexit", 10), BT_TAG("onrowsinserted", 10),
    BT_TAG("onrowenter", 10), BT_TAG("onscroll", 10), BT_TAG("onsearch", 10),
    BT_TAG("onseeked", 10), BT_TAG("onseeking", 10), BT_TAG("onselect", 10),
    BT_TAG("onselectionchange", 10), BT_TAG("onselectstart", 10), BT_TAG("onshow", 10),
    BT_TAG("onstalled", 10), BT_TAG("onstart", 10), BT_TAG("onstop", 10), BT_TAG("onstorage", 10),
    BT_TAG("onsubmit", 10), BT_TAG("onsuspend", 10), BT_TAG("onsyncrestored", 10),
    BT_TAG("ontimeupdate", 10), BT_TAG("ontoggle", 10), BT_TAG("ontouchcancel", 10),
    BT_TAG("ontouchend", 10), BT_TAG("ontouchmove", 10), BT_TAG("ontouchstart", 10),
    BT_TAG("ontrackchange", 10), BT_TAG("onundo", 10), BT_TAG("onunload", 10),
    BT_TAG("onurlflip", 10), BT_TAG("onvolumechange", 10), BT_TAG("onwaiting", 10),
    BT_TAG("onwheel", 10),
};
// The first four ids are those of the same tags in utf8_html_script_tags, but the text has no
// leading "<". The last two differ from the "<%" (5) and "<?php" (6) of utf8_asp_tags.
const bt_tag_t utf8_html_xsl_script_tags[] = {
    BT_TAG("script", 1), BT_TAG("applet", 2), BT_TAG("object", 3), BT_TAG("embed", 4),
    BT_TAG("%", 38), BT_TAG("?php", 39),
};
// "<%" is also the start of "<%--", so both rows fit the same input position; their ids, 5 and 37,
// keep the two apart.
const bt_tag_t utf8_asp_tags[] = {
    BT_TAG("<%", 5), BT_TAG("<%--", 37), BT_TAG("<?php", 6),
};
// The three spellings of a comment start share id 12. "<!--" is also a prefix of "<!--[if", which
// has its own id 13, so input can fit more than one row at the same place.
const bt_tag_t utf8_html_script_tags[] = {
    BT_TAG("<script", 1), BT_TAG("<applet", 2), BT_TAG("<object", 3), BT_TAG("<embed", 4),
    BT_TAG("<?xml-stylesheet", 11), BT_TAG("<!--", 12), BT_TAG("<!--!>", 12), BT_TAG("<!---!>", 12),
    BT_TAG("<!--[if", 13), BT_TAG("<![if", 14), BT_TAG("<![endif]-->", 15), BT_TAG("<iframe", 16),
    BT_TAG("<xsl:element", 26), BT_TAG("<xsl:attribute", 27), BT_TAG("</xsl:attribute", 47),
    BT_TAG("<xsl:value-of", 48), BT_TAG("<xsl:text", 49), BT_TAG("<noframes", 32),
    BT_TAG("<noscript", 33), BT_TAG("<style", 30), BT_TAG("<textarea", 31), BT_TAG("<title", 29),
    BT_TAG("<meta", 34), BT_TAG("</iframe", 43), BT_TAG("</noframes", 44), BT_TAG("</noscript", 45),
};
const bt_tag_t utf8_vbs_tags[] = {
    BT_TAG("sub", 128), BT_TAG("if", 128),
};
// The ids of this table and the next are single bits or sums of them, not running numbers: 2, 8,
// 16, 32, 64 and 256. The last needs an id wider than eight bits.
const bt_tag_t utf8_html_file_leading_tags[] = {
    BT_TAG("<a", 2), BT_TAG("<abbr", 2), BT_TAG("<acronym", 2), BT_TAG("<address", 2),
    BT_TAG("<applet", 2), BT_TAG("<area", 2), BT_TAG("<b", 2), BT_TAG("<base", 2),
    BT_TAG("<bdo", 2), BT_TAG("<big", 2), BT_TAG("<blockquote", 2), BT_TAG("<body", 2),
    BT_TAG("<br", 2), BT_TAG("<button", 2), BT_TAG("<div", 2), BT_TAG("<font", 2), BT_TAG("<h1", 2),
    BT_TAG("<head", 2), BT_TAG("<html", 2), BT_TAG("<iframe", 2), BT_TAG("<img", 2),
    BT_TAG("<meta", 2), BT_TAG("<p", 2), BT_TAG("<param", 2), BT_TAG("<pre", 2),
    BT_TAG("<script", 2), BT_TAG("<style", 2), BT_TAG("<table", 2), BT_TAG("<title", 2),
    BT_TAG("<?xml", 8), BT_TAG("<svg", 16), BT_TAG("<xsl:stylesheet", 32),
    BT_TAG("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 64), BT_TAG("<HTA:APPLICATION", 256),
};
// "<script" has 6, which is 2 + 4, while the leading table gives it plain 2; no other row of the
// two tables carries bit 4.
const bt_tag_t utf8_html_file_tags[] = {
    BT_TAG("<a href", 2), BT_TAG("<body", 2), BT_TAG("<head", 2), BT_TAG("<html", 2),
    BT_TAG("<img", 2), BT_TAG("<pre", 2), BT_TAG("<script", 6), BT_TAG("<table", 2),
    BT_TAG("<title", 2), BT_TAG("<?xml", 8), BT_TAG("<svg", 16), BT_TAG("<xsl:stylesheet", 32),
    BT_TAG("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML", 64), BT_TAG("<HTA:APPLICATION", 256),
};

#undef BT_TAG

// Flags of the three encodings' members of an array of three.
const unsigned kCaselessFlags[3] = {
    BT_STR_CASELESS,
    BT_STR_CASELESS | BT_STR_UTF16LE,
    BT_STR_CASELESS | BT_STR_UTF16BE,
};

// One class row: bits ORed into the listed bytes and into the bytes lo to hi (when lo <= hi).
struct ClassRow {
    bt_chars_t *table;
    unsigned bits;
    const char *chars;
    // The length is explicit because a list may hold NUL: "\0\v" has n = 2, where strlen would
    // give 0.
    size_t n;
    // Both ends are included. The pair 1, 0 marks a row without a range.
    uint8_t lo, hi;
};
// Sets lo = 1 and hi = 0, so the range loop in bt_builtins_init runs zero times for a list row.
#define BT_CLASS(table, bits, chars) {&table, bits, chars, sizeof(chars) - 1, 1, 0}
// The empty list with n = 0 leaves the range as the row's only source of bytes.
#define BT_CLASS_RANGE(table, bits, lo, hi) {&table, bits, "", 0, lo, hi}

// Rows for one table add up, so a byte can be in several classes. In the html table NUL gets 0x40
// and 0x80, together 0xC0, while the vertical tab gets only 0x40. In the uri table TAB gets 0x4
// from the list and 0x10 from the range, together 0x14. Bits are numbered per table: 0x1 means
// different bytes in each.
const ClassRow kClassRows[] = {
    BT_CLASS(bt_chars_html_chars, 0x1, ">"),
    BT_CLASS(bt_chars_html_chars, 0x2, "\t\n\f\r "),
    BT_CLASS(bt_chars_html_chars, 0x4, "'"),
    BT_CLASS(bt_chars_html_chars, 0x8, "\""),
    BT_CLASS(bt_chars_html_chars, 0x10, "="),
    BT_CLASS(bt_chars_html_chars, 0x20, "/"),
    BT_CLASS(bt_chars_html_chars, 0x40, "\0\v"),
    BT_CLASS(bt_chars_html_chars, 0x80, "\0"),
    BT_CLASS(bt_chars_html_chars, 0x100, "<"),
    BT_CLASS(bt_chars_html_chars, 0x200, "`"),

    BT_CLASS(bt_chars_uri_chars, 0x1, "jJ"),
    BT_CLASS(bt_chars_uri_chars, 0x2, "dD"),
    BT_CLASS(bt_chars_uri_chars, 0x4, "\t\n\v\f\r "),
    BT_CLASS(bt_chars_uri_chars, 0x8, ",;"),
    BT_CLASS_RANGE(bt_chars_uri_chars, 0x10, 0x01, 0x20),
    BT_CLASS(bt_chars_uri_chars, 0x10, "`"),

    BT_CLASS(bt_chars_meta_content_chars, 0x1, "\t\n\v\f\r "),
    BT_CLASS(bt_chars_meta_content_chars, 0x2, ";,"),

    BT_CLASS(bt_chars_js_chars, 0x1, "defvDEF"),
    BT_CLASS(bt_chars_js_chars, 0x2, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$"),
    BT_CLASS(bt_chars_js_chars, 0x4, " \t\f\v"),
    BT_CLASS(bt_chars_js_chars, 0x8, "\r\n"),
    BT_CLASS(bt_chars_js_chars, 0x10, "(){"),

    BT_CLASS_RANGE(bt_chars_asp_chars, 0x1, 0x01, 0x08),  // 0x01-0x1F but TAB, LF and CR
    BT_CLASS_RANGE(bt_chars_asp_chars, 0x1, 0x0B, 0x0C),
    BT_CLASS_RANGE(bt_chars_asp_chars, 0x1, 0x0E, 0x1F),
    BT_CLASS_RANGE(bt_chars_asp_chars, 0x1, 0x7F, 0xFF),
    BT_CLASS(bt_chars_asp_chars, 0x2, "\"%'/<Rr\\"),
    BT_CLASS(bt_chars_asp_chars, 0x4, "\n"),
    BT_CLASS(bt_chars_asp_chars, 0x8, "*"),
    BT_CLASS(bt_chars_asp_chars, 0x10, "-"),
    BT_CLASS(bt_chars_asp_chars, 0x20, "\""),
    BT_CLASS(bt_chars_asp_chars, 0x40, "<"),
    BT_CLASS(bt_chars_asp_chars, 0x80, "%"),
    BT_CLASS(bt_chars_asp_chars, 0x100, "\\"),

    BT_CLASS(bt_chars_css_chars, 0x1, "uUeE"),
    BT_CLASS(bt_chars_css_chars, 0x2, "\t\n\f\r "),
    BT_CLASS(bt_chars_css_chars, 0x4, "'"),
    BT_CLASS(bt_chars_css_chars, 0x8, "\""),
    BT_CLASS(bt_chars_css_chars, 0x10, ")"),
    BT_CLASS(bt_chars_css_chars, 0x20, "/"),
    BT_CLASS(bt_chars_css_chars, 0x40, "&\t\n\r"),

    BT_CLASS(bt_chars_pdf_chars, 0x1, "\t\n\v\f\r "),

    BT_CLASS(bt_chars_swift_chars, 0x1, "\t "),
    BT_CLASS(bt_chars_swift_chars, 0x2, "\n"),
    BT_CLASS(bt_chars_swift_chars, 0x4, "{}"),
};
#undef BT_CLASS
#undef BT_CLASS_RANGE

// A table named in kClassRows must also be listed here, or bits would be added to it without
// bt_chars_init having run.
bt_chars_t *const kClassTables[] = {
    &bt_chars_html_chars, &bt_chars_uri_chars, &bt_chars_meta_content_chars, &bt_chars_js_chars,
    &bt_chars_asp_chars,  &bt_chars_css_chars, &bt_chars_pdf_chars,          &bt_chars_swift_chars,
};

// One single pattern, or an array of three (one per encoding, caseless).
struct PatternRow {
    const char *text;
    size_t len;
    bt_str_t *patterns;
    // Is 1 or 3, and 3 also selects the caseless flags in bt_builtins_init.
    size_t npatterns;
};
// Taking the address here, and not in BT_PATTERNS, makes the compiler reject a mix-up: an array of
// three does not fit this macro, nor a single pattern the other one.
#define BT_PATTERN(text, target) {text, sizeof(text) - 1, &target, 1}
#define BT_PATTERNS(text, target) {text, sizeof(text) - 1, target, 3}

// The 4 single rows and 17 rows of three give 4 + 51 = 55 compiled patterns. "charset" is listed
// twice because each of its two targets is compiled separately.
const PatternRow kPatternRows[] = {
    BT_PATTERN("PK\x03\x04", bt_str_pkzip),
    BT_PATTERN("/SCRIPT", bt_str_pdf_script),
    BT_PATTERN("GIF89a", bt_str_gif_89),
    BT_PATTERN("GIF87a", bt_str_gif_87),
    BT_PATTERNS("-->", bt_str_html_comment_end),
    BT_PATTERNS("--!>", bt_str_html_comment_excl_end),
    BT_PATTERNS("</style", bt_str_html_style_end),
    BT_PATTERNS("<![endif]>", bt_str_html_cond_reveal_end),
    BT_PATTERNS("charset", bt_str_uri_charset),
    BT_PATTERNS("base64", bt_str_uri_base64),
    BT_PATTERNS("url", bt_str_meta_content_url),
    BT_PATTERNS("charset", bt_str_meta_content_charset),
    BT_PATTERNS("utf-7", bt_str_meta_content_utf7),
    BT_PATTERNS("var", bt_str_js_var),
    BT_PATTERNS("function", bt_str_js_function),
    BT_PATTERNS("dim", bt_str_vbs_dim),
    BT_PATTERNS("end", bt_str_vbs_end),
    BT_PATTERNS("rem", bt_str_asp_rem),
    BT_PATTERNS("<%--", bt_str_asp_comment),
    BT_PATTERNS("--%>", bt_str_asp_comment_end),
    BT_PATTERNS("<?php", bt_str_asp_php),
};
#undef BT_PATTERN
#undef BT_PATTERNS

// True from the start of a build until the teardown ends. A plain bool without a lock, so the
// callers must keep init and fini apart.
bool g_built = false;

// Later errors are dropped: results 0, 5, 7 leave 5 in *first.
void keep_first_error(int *first, int rc) {
    if (*first == 0 && rc != 0) *first = rc;
}

}  // namespace

// The table argument must be the array itself, since its name is turned into text and its row
// count comes from sizeof. The number n is written by hand and must equal the number of groups
// behind target; nothing checks it.
#define BT_GROUP(table, target, n) {#table, table, sizeof(table) / sizeof(table[0]), target, n}

// The const array is visible to other files only because the included header declares it extern; a
// const at namespace scope is otherwise local to its file. The 2 single and 14 triple rows make 2
// + 42 = 44 groups.
const bt_builtin_group bt_builtin_groups[] = {
    BT_GROUP(utf8_file_type_tags, &bt_gstrs_file_type_tags, 1),
    BT_GROUP(utf8_pdf_js_tags, &bt_gstrs_pdf_js, 1),
    BT_GROUP(utf8_html_script_tags, bt_gstrs_html_script_tags, 3),
    BT_GROUP(utf8_html_xsl_script_tags, bt_gstrs_html_xsl_script_tags, 3),
    BT_GROUP(utf8_html_event_tags, bt_gstrs_html_event_tags, 3),
    BT_GROUP(utf8_html_attr_tags, bt_gstrs_html_attr_tags, 3),
    BT_GROUP(utf8_html_pcdata_end_tags, bt_gstrs_html_pcdata_end_tags, 3),
    BT_GROUP(utf8_html_file_tags, bt_gstrs_html_file_tags, 3),
    BT_GROUP(utf8_html_file_leading_tags, bt_gstrs_html_file_leading_tags, 3),
    BT_GROUP(utf8_vbs_tags, bt_gstrs_vbs_tags, 3),
    BT_GROUP(utf8_uri_scheme_tags, bt_gstrs_uri_scheme_tags, 3),
    BT_GROUP(utf8_uri_charset_tags, bt_gstrs_uri_charset_tags, 3),
    BT_GROUP(utf8_asp_tags, bt_gstrs_asp_tags, 3),
    BT_GROUP(utf8_css_tags, bt_gstrs_css_tags, 3),
    BT_GROUP(utf8_swift_tags, bt_gstrs_swift_tags, 3),
    BT_GROUP(utf8_swift_mt940_tags, bt_gstrs_swift_mt940_tags, 3),
};
#undef BT_GROUP
// Other files see the array without a bound and cannot apply sizeof to it, so they need this
// count.
const size_t bt_builtin_group_count = sizeof(bt_builtin_groups) / sizeof(bt_builtin_groups[0]);

// Goes on after an error, so one bad row does not keep the others from being built. Only the call
// that does the building can report an error; a repeat call returns 0.
int bt_builtins_init(void) {
    if (g_built) return 0;
    // Set before the work and whatever its outcome, so that bt_builtins_fini also frees a build
    // that ended with an error.
    g_built = true;
    int first_error = bt_decode_init();

    // All tables are set up before the first row, because the rows only add bits.
    for (bt_chars_t *table : kClassTables) bt_chars_init(table);
    for (const ClassRow &row : kClassRows) {
        bt_chars_add(row.table, row.chars, row.n, row.bits);
        // The counter is wider than a byte on purpose: the asp row 0x7F to 0xFF ends when c
        // reaches 0x100, whereas a uint8_t would wrap to 0 and never exceed hi.
        for (unsigned c = row.lo; c <= row.hi; ++c) {
            uint8_t byte = (uint8_t)c;
            bt_chars_add(row.table, &byte, 1, row.bits);
        }
    }

    for (const PatternRow &row : kPatternRows) {
        for (size_t e = 0; e < row.npatterns; ++e) {
            // For three patterns e is the encoding number and picks the flags, so e = 1 compiles
            // the UTF-16LE form. A single pattern gets 0 and stays case-sensitive.
            unsigned flags = row.npatterns == 3 ? kCaselessFlags[e] : 0;
            keep_first_error(&first_error, bt_str_init(&row.patterns[e], row.text, row.len, flags));
        }
    }

    for (size_t i = 0; i < bt_builtin_group_count; ++i) {
        const bt_builtin_group &group = bt_builtin_groups[i];
        for (size_t e = 0; e < group.ngroups; ++e) {
            // The same rule as for patterns: the file type and PDF groups get flags 0, the others
            // one caseless group per encoding.
            unsigned flags = group.ngroups == 3 ? kCaselessFlags[e] : 0;
            keep_first_error(&first_error, bt_gstrs_init(&group.groups[e], group.rows, group.count, flags));
        }
    }
    return first_error;
}

// No scan may still be using the patterns or groups when this runs. The class tables are left as
// they are; the next build sets them up again.
void bt_builtins_fini(void) {
    // Makes a call before any build, or a second call in a row, do nothing.
    if (!g_built) return;
    // Walks every row, including any whose compile failed, as no record is kept of which ones
    // succeeded.
    for (const PatternRow &row : kPatternRows)
        for (size_t e = 0; e < row.npatterns; ++e) bt_str_fini(&row.patterns[e]);
    for (size_t i = 0; i < bt_builtin_group_count; ++i) {
        const bt_builtin_group &group = bt_builtin_groups[i];
        for (size_t e = 0; e < group.ngroups; ++e) bt_gstrs_fini(&group.groups[e]);
    }
    // Released last, the reverse of the build, which starts with bt_decode_init.
    bt_decode_fini();
    // Lets a later bt_builtins_init build everything anew.
    g_built = false;
}
