// The value scanners on their own: a URI, style text, an attribute value in each of its modes and
// a meta content value, each fed into a child of a root in chunks of every size and in the three
// encodings, as the HTML reading feeds them, with the value's end marked on the last feed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bt_test_text.h"
#include "pre_scan.h"
#include "scan_attr_value.h"
#include "scan_css.h"
#include "scan_html.h"
#include "scan_meta.h"
#include "scan_test_util.h"
#include "scan_uri.h"
#include "xeld_log_capture.h"

using bt_test::Widen;
using scan_test::FeedChunks;
using scan_test::kReadUnits;

namespace {

class ScanValue : public scan_test::ScanTest {};

struct FreeCtx {
    void operator()(scan_ctx *ctx) const { scan_free_ctx(ctx); }
};

// One value fed to a scanner in a fresh child of a fresh root: the result, and the flags the
// child and the root (its parent) were left with.
struct Fed {
    int result;
    uint64_t flags;
    uint64_t parent_flags;
};

Fed FeedValue(scan_fn scan, scan_feed_fn feed, unsigned feed_bits, const std::string &ascii, int encoding,
              size_t chunk, uint64_t flags = 0, uint32_t state = 0) {
    std::unique_ptr<scan_ctx, FreeCtx> root(scan_new_ctx(nullptr, 4096, 0));
    scan_ctx *child = scan_new_child(root.get());
    EXPECT_NE(child, nullptr);
    if (!child) return {-1000, 0, 0};
    child->flags |= flags;
    child->state = state;
    int result = FeedChunks(child, feed, scan, Widen(ascii, encoding), chunk, encoding, encoding, feed_bits,
                            false, true);
    // -1 (called again at the end of the value) reports nothing, as 0 does.
    return {result == -1 ? 0 : result, child->flags, root->flags};
}

// Every encoding and chunk size.
template <typename Check>
void EachWay(Check check) {
    for (int e : bt_test::kEncodings)
        for (int32_t chunk : kReadUnits) check(e, (size_t)chunk);
}

const std::string kLeScript = "%3C%00s%00c%00r%00i%00p%00t%00%3E%00";  // "<script>" in UTF-16LE
const std::string kBeScript = "%00%3C%00s%00c%00r%00i%00p%00t%00%3E";  // and in UTF-16BE

TEST_F(ScanValue, UriSchemesAndDataPayloads) {
    struct Row {
        std::string uri;
        uint64_t flags;
        int expected;
    };
    const Row rows[] = {
        {"JavaScript:alert(1)", 0, 21},
        {"  vbscript:x", 0, 22},
        {"\x01\t`javascript:x", 0, 21},  // control characters, white space and backquotes lead
        {"https://x/", SCAN_URI_HTTP, 20},
        {"http://x/", SCAN_URI_HTTP, 20},
        {"https://x/", 0, 0},
        {"http://x/?javascript:alert(1)", 0, 0},  // wherever the chunks cut it, the rest is not a start
        {"mailto:x@y javascript:x", 0, 0},
        {"java", 0, 0},  // an undecided scheme at the value's end
        {"data:text/html;base64,PHNjcmlwdD4=", 0, 1},
        {"data: text/html ; foo=bar ;base64 , PHNjcmlwdD4=", 0, 1},
        {"data:text/html;charset=utf-8;base64,PHNjcmlwdD4=", 0, 1},
        {"data:text/html,%3Cp%3E%3Cimg src=x onerror=y%3E", 0, 10},
        {"data:text/html,%3C!DOCTYPE html%3E%3Cscript%3E", 0, 1},  // a child reading without forks
        {"data:text/plain,hello", 0, 0},
        // The payload is read in the charset's encoding, by the sniffer when none is named, or as
        // 8-bit text when the caller says so.
        {"data:text/html;charset=utf-16be," + kBeScript, 0, 1},
        {"data:text/html;charset=utf-16be," + kLeScript, 0, 0},
        {"data:text/html;charset=utf-16," + kLeScript, 0, 1},
        {"data:text/html;charset=UTF-16LE," + kLeScript, 0, 1},
        {"data:text/html;charset=utf-16," + kBeScript, 0, 0},
        {"data:text/html;charset = utf-16be;x=y," + kBeScript, 0, 1},
        {"data:text/html,%FF%FE" + kLeScript, 0, 1},
        {"data:text/html,%FF%FE" + kLeScript, SCAN_URI_8BIT, 0},
    };
    for (const Row &row : rows)
        EachWay([&](int e, size_t chunk) {
            EXPECT_EQ(FeedValue(scan_uri_buf_for_active_content, pre_scan_copy, 0, row.uri, e, chunk, row.flags).result,
                      row.expected)
                << row.uri << " encoding " << e << " chunk " << chunk;
        });
}

TEST_F(ScanValue, CssExpressionsAndUrls) {
    struct Row {
        std::string css;
        int expected;
    };
    const Row rows[] = {
        {"width: expression(alert(1))", 42},
        {"WIDTH: EXPRESSION(alert(1))", 42},
        {"background:url(\"javascript:x\")", 21},  // the u of background is tried first
        {"background:url( 'javascript:x' )", 21},
        {"background:url(javascript:x)", 21},
        {"a{background:url(x.png)} b{background:url(vbscript:y)}", 22},
        {"background:url(http://x/a.png)", 0},     // never the http bit in a style sheet
        {"background:url('x\")expression(1)')", 0},  // a single-quoted value ends at its single quote
        {"/* expression( */ p{}", 0},               // comments are gone before the scanner
        {"expressio", 0},
        {"color:red", 0},
    };
    for (const Row &row : rows)
        EachWay([&](int e, size_t chunk) {
            EXPECT_EQ(FeedValue(scan_css_buf_for_active_content, pre_scan_css, BT_HTML_DROP_WS, row.css, e, chunk)
                          .result,
                      row.expected)
                << row.css << " encoding " << e << " chunk " << chunk;
        });
}

TEST_F(ScanValue, AttributeValueModes) {
    struct Row {
        uint32_t mode;
        std::string value;
        int expected;
        uint64_t bits;         // expected set in the context (srcdoc, URI)
        bool parent_utf7;      // the parent told of a UTF-7 charset
    };
    const Row rows[] = {
        {SCAN_ATTR_VALUE_XSL_ELEM, "script", 1, 0, false},
        {SCAN_ATTR_VALUE_XSL_ELEM, "Applet", 2, 0, false},
        {SCAN_ATTR_VALUE_XSL_ELEM, "object", 3, 0, false},
        {SCAN_ATTR_VALUE_XSL_ELEM, "embed", 4, 0, false},
        {SCAN_ATTR_VALUE_XSL_ELEM, "%", 38, 0, false},
        {SCAN_ATTR_VALUE_XSL_ELEM, "?php", 39, 0, false},
        {SCAN_ATTR_VALUE_XSL_ELEM, "div", 0, 0, false},
        {SCAN_ATTR_VALUE_XSL_ELEM, "scrip", 0, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "onclick", 10, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "OnLoad", 10, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "onclickx", 0, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "onclick2", 0, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "name", 0, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "title", 0, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "content", 35, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "charset", 36, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "style", 40, 0, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "href", 0, SCAN_ATTR_VALUE_URI, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "srcdoc", 0, SCAN_ATTR_VALUE_SRCDOC, false},
        {SCAN_ATTR_VALUE_XSL_ATTR, "hrefs", 0, 0, false},
        {SCAN_ATTR_VALUE_META_CHARSET, "UTF-7", 0, 0, true},
        {SCAN_ATTR_VALUE_META_CHARSET, "utf-8", 0, 0, false},
        {SCAN_ATTR_VALUE_META_CHARSET, "x-utf-7", 0, 0, false},  // only at the value's start
    };
    for (const Row &row : rows)
        EachWay([&](int e, size_t chunk) {
            Fed fed = FeedValue(scan_attr_value_buf_for_active_content, pre_scan_copy, 0, row.value, e, chunk, 0,
                                row.mode);
            EXPECT_EQ(fed.result, row.expected) << row.value << " encoding " << e << " chunk " << chunk;
            EXPECT_EQ(fed.flags & (SCAN_ATTR_VALUE_SRCDOC | SCAN_ATTR_VALUE_URI), row.bits) << row.value;
            EXPECT_EQ((fed.parent_flags & SCAN_HTML_UTF7_CHARSET) != 0, row.parent_utf7) << row.value;
        });
}

TEST_F(ScanValue, MetaContentItems) {
    struct Row {
        std::string content;
        int expected;
        bool parent_utf7;
    };
    const Row rows[] = {
        {"0; url=javascript:alert(1)", 21, false},
        {"javascript:alert(1)", 21, false},
        {"0;URL = 'JavaScript:x'", 21, false},
        {"0; URL='data:text/html;base64,PHNjcmlwdD4='", 1, false},
        {"0; url=\"data:text/html,%3Cscript%3E\"; x", 1, false},
        {"0; url=data:text/html,%3Cscript%3E", 1, false},  // unquoted: complete with the value's end
        {"0; url='data:text/html,hello'; url=javascript:x", 21, false},
        {"0; url=http://x/", 0, false},
        {"0; url=https://x/?javascript:x", 0, false},
        {"0; url=vbscript:x", 0, false},  // the scheme is tried only at d and j
        {"text/html; charset=utf-7", 0, true},
        {"text/html; CHARSET = \"UTF-7\"", 0, true},
        {"text/html; charset=utf-8", 0, false},
        {"text/html; url=utf-7", 0, false},
        {"name=value", 0, false},
    };
    for (const Row &row : rows)
        EachWay([&](int e, size_t chunk) {
            Fed fed = FeedValue(scan_meta_content_buf_for_active_content, pre_scan_html_decode, BT_HTML_DROP_WS,
                                row.content, e, chunk);
            EXPECT_EQ(fed.result, row.expected) << row.content << " encoding " << e << " chunk " << chunk;
            EXPECT_EQ((fed.parent_flags & SCAN_HTML_UTF7_CHARSET) != 0, row.parent_utf7) << row.content;
        });
}

// Each step logs at severity 5 only, with the texts the scanners are known by.
TEST_F(ScanValue, StepsLogAtSeverityFive) {
    const std::string uri = "data:text/html;charset=utf-16," + kLeScript;
    {
        LogCapture log;
        EXPECT_EQ(FeedValue(scan_uri_buf_for_active_content, pre_scan_copy, 0, uri, 0, 4032).result, 1);
        EXPECT_EQ(log.Count(5, "bt_gstrs_match(bt_gstrs_uri_scheme_tags[0],1) = 19,0@0/"), 1u);
        EXPECT_EQ(log.Count(5, "bt_str_match(bt_str_uri_chraset[0]) = 0,1@15/"), 1u);
        EXPECT_EQ(log.Count(5, "bt_gstrs_match(bt_gstrs_uri_charset_tags[0],1) = 24,0@23/"), 1u);
        const std::string child = "scan_next_buf(scan_html_buf_for_active_content,36) ";
        EXPECT_EQ(log.Count(5, child + "doing: @30/66"), 1u);
        EXPECT_EQ(log.Count(5, child + "done: 1(36/36)@30/66"), 1u);
        for (int severity : {0, 1, 2, 3, 4, 6, 7}) EXPECT_EQ(log.Count(severity, ""), 0u) << severity;
    }
    LogCapture quiet(0x1f);
    EXPECT_EQ(FeedValue(scan_uri_buf_for_active_content, pre_scan_copy, 0, uri, 0, 4032).result, 1);
    EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
