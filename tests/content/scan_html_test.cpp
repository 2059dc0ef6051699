// The HTML reading over real files at every read unit and in the three encodings: a table of small
// documents with what each must report, the fork requests the reading makes, and the callbacks
// through which an XSLT result would be read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bt_test_text.h"
#include "scan_active.h"
#include "scan_html.h"
#include "scan_test_util.h"
#include "scan_xslt.h"
#include "xeld_log_capture.h"

using bt_test::Widen;
using scan_test::kReadUnits;
using scan_test::ScanBytes;

namespace {

class ScanHtml : public scan_test::ScanTest {};

// The whole reading, forks included, and the IE reading as a root of its own.
int MainReading(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
                int encoding) {
    return scan_bin_buf_for_active_content(ctx, hist, cursor, len, next, encoding);
}
int IeReading(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
              int encoding) {
    ctx->flags |= SCAN_HTML_IE_READING;
    return scan_bin_buf_for_active_content(ctx, hist, cursor, len, next, encoding);
}

// The root's fork requests, and the stream offset of the cursor with a detection.
std::vector<int> g_requests;
intmax_t g_found_at = -1;
bool g_ie = false;
int Requests(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next,
             int encoding) {
    if (g_ie) ctx->flags |= SCAN_HTML_IE_READING;
    int rc = scan_bin_buf_for_active_content(ctx, hist, cursor, len, next, encoding);
    if (rc > 0) g_found_at = scan_offset(ctx, *next);
    if (scan_html_is_fork_request(rc)) g_requests.push_back(rc);
    return rc;
}

struct Doc {
    std::string text;
    int expected;
};

void RunDocs(const std::vector<Doc> &docs, scan_fn scan) {
    for (int e : bt_test::kEncodings)
        for (int32_t unit : kReadUnits)
            for (const Doc &doc : docs)
                EXPECT_EQ(ScanBytes(Widen(doc.text, e), 0, e, scan, unit), doc.expected)
                    << "'" << doc.text << "' encoding " << e << " read unit " << unit;
}

const std::string kUtf16Script = "%3C%00s%00c%00r%00i%00p%00t%00%3E%00";  // "<script>", little-endian

TEST_F(ScanHtml, ElementsAndEventHandlers) {
    RunDocs(
        {
            {"<p>text</p><script>alert(1)</script>", 1},
            {"<SCRIPT>alert(1)</SCRIPT>", 1},
            {"<script type=text/javascript>", 1},
            {"<applet code=x>", 2},
            {"<object data=x>", 3},
            {"<embed src=x>", 4},
            {"<img src=x onerror=alert(1)>", 10},
            {"<img src=x\tONERROR = alert(1)>", 10},
            {"<a title='x > y' onclick=go()>", 10},  // a quoted ">" does not end the tag
            {"<img src=x onerrorx=alert(1)>", 0},      // only a name that begins like a handler
            {"<img src=x data-onerror=alert(1)>", 0},
            {"<scriptx>", 0},
            {"< script>", 0},
            {"<p>a</p><scri", 0},   // the keyword cut by the end of the input
            {"<img src=x onerror", 0},
            {"<script\v>", 1},      // the IE fork takes the VT for a blank
            {"<p>x</p><script", 0}, // no delimiter after the keyword before the end
        },
        MainReading);
}

TEST_F(ScanHtml, CommentsRawTextAndIgnoredBlocks) {
    RunDocs(
        {
            {"<!-- <script>alert(1)</script> -->", 0},
            {"<!-- x --><script>", 1},
            {"<!-- x --!><script>", 1},   // ends the comment in the standard reading beside an IE one
            {"<!---->x<script>", 1},
            {"<!--> <script>", 1},        // an empty comment: its "-->" ends in the look-back
            {"<noscript><script>alert(1)</script></noscript>", 0},
            {"<noscript><p></noscript><script>", 1},
            {"<textarea><script>alert(1)</script></textarea>", 0},
            {"<textarea><script></textarea><script>", 1},
            {"<title><img src=x onerror=alert(1)></title>", 0},
            {"<title><!-- </title> --></title><script>", 1},
            {"<iframe><script>alert(1)</script></iframe>", 0},
            {"<style>a{color:red}</style><script>", 1},
            {"<!x><script>", 1},
            {"</ x><script>", 1},
            {"<?php x ?><script>", 6},  // the server-script fork
            {"<!--[if IE]><script>alert(1)</script><![endif]-->", 1},  // IE shows it
            {"<![if !IE]><script>alert(1)</script><![endif]>", 1},
            {"<![endif]--><script>", 1},
        },
        MainReading);
}

TEST_F(ScanHtml, AttributeValuesGoToTheirScanners) {
    RunDocs(
        {
            {"<a href='javascript:alert(1)'>x</a>", 21},
            {"<a href=\"  JaVaScRiPt:alert(1)\">", 21},
            {"<a href=javascript:alert(1)>", 21},
            {"<a href=\"&#106;avascript:alert(1)\">", 21},
            {"<a href=\"jav&#x09;ascript:alert(1)\">", 21},   // TAB, LF and CR are dropped in URIs
            {"<a href=\"http://x/?javascript:alert(1)\">", 0},  // a harmless scheme stays harmless
            {"<a title=\"javascript:alert(1)\">", 0},
            {"<a href=\"http://x/\">", 0},
            {"<?xml-stylesheet type=\"text/xsl\" href=\"http://evil/x.xsl\"?>", 20},
            {"<p style=\"width: expression(alert(1))\">", 42},
            {"<p style=\"background:url(&quot;javascript:x&quot;)\">", 21},
            {"<style>body{background:url(\"javascript:x\")}</style>", 21},
            {"<style>body{background:url(http://x/a.png)}</style><p>", 0},
            {"<style>/* expression( */ p{}</style><p>", 0},
            {"<meta http-equiv=\"refresh\" content=\"0; url=java\nscript:alert(1)\">", 21},
            {"<meta http-equiv=\"refresh\" content=\"0; url=http://x/\">", 0},
            {"<meta charset=\"utf-7\"><p>x</p>", 0},
        },
        MainReading);
}

TEST_F(ScanHtml, NestedHtmlIsReadAsHtml) {
    RunDocs(
        {
            {"<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>", 1},
            {"<iframe srcdoc=\"&lt;img src=x onerror=alert(1)&gt;\"></iframe>", 10},
            {"<p srcdoc=\"&lt;script&gt;\">", 0},  // srcdoc means HTML on an iframe only
            {"<iframe srcdoc=\"&lt;iframe srcdoc=&quot;&amp;lt;script&amp;gt;&quot;&gt;\">", 1},
            // A nested reading has no forks: what would fork reads on instead of stopping there.
            {"<iframe srcdoc=\"&lt;!DOCTYPE html&gt;&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>", 1},
            {"<iframe srcdoc=\"&lt;!-- x --&gt;&lt;a href='x'&gt;&lt;script&gt;\"></iframe>", 1},
            {"<xsl:attribute name=\"onclick\">alert(1)</xsl:attribute>", 10},
            {"<xsl:attribute name=\"style\">color:red</xsl:attribute>", 40},
            {"<xsl:attribute name=\"title\">javascript:alert(1)</xsl:attribute>", 0},
            {"<xsl:attribute name=\"srcdoc\">&lt;script&gt;alert(1)&lt;/script&gt;</xsl:attribute>", 1},
            {"<xsl:attribute name=\"href\">javascript:alert(1)</xsl:attribute>", 21},
            {"<xsl:element name=\"script\">alert(1)</xsl:element>", 1},
            {"<xsl:element name=\"div\">x</xsl:element>", 0},
            {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", 1},
            {"<a href=\"data:text/html;base64,PCFET0NUWVBFIGh0bWw+PHNjcmlwdD4=\">x</a>", 1},
            {"<a href=\"data:text/html,%3C!DOCTYPE html%3E%3Cscript%3E\">x</a>", 1},
            {"<a href=\"data:text/html,%FF%FE" + kUtf16Script + "\">x</a>", 1},
            {"<a href=\"data:text/html;charset=utf-16," + kUtf16Script + "\">x</a>", 1},
            {"<meta http-equiv=\"refresh\" content=\"0;url=data:text/html,%FF%FE" + kUtf16Script + "\">", 1},
            {"<a href=\"data:text/html,%3Cp%3Ehello\">x</a>", 0},
        },
        MainReading);
}

// The IE reading: NUL and VT are blanks, "<!", "<?" and "</" open tag names, and a value may be in
// backquotes.
TEST_F(ScanHtml, IeReading) {
    RunDocs(
        {
            {"<script\v>", 1},
            {BT_BYTES("<img src=x\0onerror=alert(1)>"), 10},
            {"<img\vonerror=alert(1)>", 10},
            {"<a x=`y` z=1><img src=x onerror=alert(1)>", 10},  // the backquote ends with its value
            {"<!-- x --!><script> -->", 0},                      // "--!>" does not end a comment here
        },
        IeReading);
    // The same NUL in the standard reading is part of the value.
    RunDocs({{BT_BYTES("<img src=x\0onerror=alert(1)>"), 0}, {"<a x=`y` onclick=z>", 10}}, MainReading);
}

TEST_F(ScanHtml, Utf16UnitsAreWholeUnits) {
    // 3C 00 is "<" in little-endian; 3C 01 is another character.
    const std::string script = Widen("script>", 1);
    for (int32_t unit : kReadUnits) {
        EXPECT_EQ(ScanBytes(std::string("\x3C\x00", 2) + script, 0, 1, MainReading, unit), 1) << unit;
        EXPECT_EQ(ScanBytes(std::string("\x3C\x01", 2) + script, 0, 1, MainReading, unit), 0) << unit;
        EXPECT_EQ(ScanBytes(std::string("\x00\x3C", 2) + script, 0, 1, MainReading, unit), 0) << unit;
    }
}

TEST_F(ScanHtml, ForkRequests) {
    // Found by a fork: where the root's cursor is then depends on the reads.
    constexpr intmax_t kByAFork = -2;
    struct Row {
        std::string text;
        bool ie;
        std::vector<int> requests;
        int expected;
        intmax_t found_at;
    };
    const Row rows[] = {
        {"<p>a</p><script>", false, {-2}, 1, 8},
        {"<a href='x'>", false, {-2, -10}, 0, -1},
        {"<a href=\"x\"><b title=\"y\">", false, {-2, -10, -10}, 0, -1},
        {"<!-- x -->", false, {-2, -6}, 0, -1},
        {"<!-- x --!><script>", false, {-2, -6, -3}, 1, 11},  // "--!>" ends it beside an IE reading
        {"<script\v>", false, {-2, -3}, 1, kByAFork},
        {"<!x>", false, {-2, -3}, 0, -1},
        {"<p>x</p><!--[if IE]>x<![endif]-->", false, {-2, -3}, 0, -1},
        {"<noscript><p>x</p></noscript>", false, {-2, -9}, 0, -1},
        {"<title><!-- </title> --></title>", false, {-2, -8}, 0, -1},
        {"<meta charset='utf-7'><p>", false, {-2, -10, -7}, 0, -1},
        {"<meta content=\"text/html; charset=utf-7\"><p>", false, {-2, -10, -7}, 0, -1},
        {"<!--[if IE]>x<![endif]-->", true, {-2, -4}, 0, -1},
        {"<![if IE]>x<![endif]>", true, {-2, -5}, 0, -1},
        {"<a x=`y`>", true, {-2, -10}, 0, -1},
    };
    for (int32_t unit : kReadUnits) {
        for (const Row &row : rows) {
            g_requests.clear();
            g_found_at = -1;
            g_ie = row.ie;
            EXPECT_EQ(ScanBytes(row.text, 0, 0, Requests, unit), row.expected) << row.text << " " << unit;
            EXPECT_EQ(g_requests, row.requests) << row.text << " " << unit;
            if (row.found_at != kByAFork) {
                EXPECT_EQ(g_found_at, row.found_at) << row.text << " " << unit;
            }
        }
    }
    g_ie = false;
}

// The XSLT step hands the captured style-sheet reference ("#": the document itself) to the hook,
// which does nothing: the reading goes on.
TEST_F(ScanHtml, XsltStepCallsTheHookWithTheReference) {
    const std::string content = "<xsl:attribute name=\"href\">x</xsl:attribute><p>x</p><script>";
    for (int32_t unit : {1, 4032}) {
        LogCapture log;
        EXPECT_EQ(ScanBytes("<?xml-stylesheet href=\"style.xsl\"?>" + content, 0, 0, MainReading, unit), 1);
        EXPECT_TRUE(log.Contains("xslt_transform(style.xsl) = 0,0")) << unit;
    }
    LogCapture log;
    EXPECT_EQ(ScanBytes(Widen("<?xml-stylesheet href=\"#\"?>" + content, 1), 0, 1, MainReading, 7), 1);
    EXPECT_TRUE(log.Contains("/scanned) = 0,0"));
}

TEST_F(ScanHtml, XsltResultIsReadAsHtml) {
    struct FreeCtx {
        void operator()(scan_ctx *ctx) const { scan_free_ctx(ctx); }
    };
    std::unique_ptr<scan_ctx, FreeCtx> root(scan_new_ctx(nullptr, 4096, 0));
    struct Row {
        std::vector<std::string> pieces;
        bool found;
    };
    const Row rows[] = {
        {{"<p>x</p><scr", "ipt>"}, true},
        {{"<!DOCTYPE html><script>"}, true},
        {{std::string(5000, 'a') + "<img src=x onerror=y>"}, true},  // more than one chunk
        {{"<p>x</p>", "<b>"}, false},
    };
    for (const Row &row : rows) {
        xslt_record record{scan_new_child(root.get()), 0};
        for (const std::string &piece : row.pieces)
            EXPECT_EQ(scan_html_xslt_result(piece.data(), piece.size(), &record), piece.size());
        scan_html_xslt_result_final(&record);
        EXPECT_EQ((record.ctx->flags & SCAN_FLAG_XSLT_FOUND) != 0, row.found) << row.pieces[0];
        // The end is passed on unless the result was found before it.
        EXPECT_EQ((record.ctx->flags & SCAN_FLAG_EOF) != 0, !row.found) << row.pieces[0];
    }
    // Once found, more text is taken unread.
    xslt_record record{scan_new_child(root.get()), 0};
    scan_html_xslt_result("<script>", 8, &record);
    ASSERT_TRUE(record.ctx->flags & SCAN_FLAG_XSLT_FOUND);
    uint64_t total = record.ctx->total;
    EXPECT_EQ(scan_html_xslt_result("<p>", 3, &record), 3u);
    EXPECT_EQ(record.ctx->total, total);
}

}  // namespace
