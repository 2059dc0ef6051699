// The forked readings beside the HTML reading and the server-script reading, over real files at
// every read unit: what each fork finds or defers, the IE fork's back-up deep in a file, and a
// tree filled by conditional comments that must not stop the main reading.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bt_test_text.h"
#include "pre_scan.h"
#include "scan_active.h"
#include "scan_html.h"
#include "scan_test_util.h"
#include "xeld_log_capture.h"

using bt_test::Widen;
using scan_test::kReadUnits;
using scan_test::ScanBytes;

namespace {

class ScanForks : public scan_test::ScanTest {};

struct Doc {
    std::string text;
    int expected;
};

void RunDocs(const std::vector<Doc> &docs, scan_fn scan, std::vector<int> encodings = {0, 1, 2}) {
    for (int e : encodings)
        for (int32_t unit : kReadUnits)
            for (const Doc &doc : docs)
                EXPECT_EQ(ScanBytes(Widen(doc.text, e), 0, e, scan, unit), doc.expected)
                    << "'" << doc.text << "' encoding " << e << " read unit " << unit;
}

TEST_F(ScanForks, ServerScript) {
    RunDocs(
        {
            {"<p>x</p><% x = 1 %>", 5},
            {"<%-- c --%> x %>", 5},  // after a server comment the block goes on
            {"<%-- %> --%>", 0},
            {"text <?php echo 1; ?>", 6},
            {"text <?PHP", 6},
            {"<% x <?php", 6},
            {"<% \"<?php\" %>", 6},
            {"<% \"%>\" ", 0},          // a string hides the end
            {"<% ' %>\n", 0},           // so does a one-line comment
            {"<% ' %>\n%>", 5},
            {"<% // %>\n%>", 5},
            {"<% /* %> */ %>", 5},
            {"<% rem %>\n", 0},
            {"<% remark %>", 0},        // no word-boundary test after "rem"
            {"<% \\%> ", 0},             // an escaped "%"
            {"<% \x01 %>", 0},          // a control byte: this was no script
            {"<% x = 1", 0},
            {"<p>x</p>", 0},
        },
        scan_asp_buf_for_active_content);
    RunDocs({{"<% \x80 %>", 0}}, scan_asp_buf_for_active_content, {0});
}

TEST_F(ScanForks, ForksFindOrDefer) {
    RunDocs(
        {
            {"<%= x %><p>", 5},                        // the first "<" forks the server-script reading
            {"<?php echo 1; ?><p>", 6},
            {"<!-- a > <script>", 1},                  // the open comment, never closed
            {"<!-- a > <script> -->", 0},
            {"<!-- a > <img src=x onerror=y> -->", 0},
            {"<a title='x > <script>", 1},             // the open quote, never closed
            {"<a title='x > <script> y'>", 0},
            {"<!-- x --!><script>", 1},
            {"<noscript><p></noscript><p>", 0},
            {"<title><!-- </title><script> --></title>", 1},  // the first end tag ends the title
        },
        scan_bin_buf_for_active_content);
    // UTF-7 is read in 8-bit documents only.
    RunDocs({{"<meta charset=\"utf-7\"><p>+ADw-script+AD4-", 1}, {"<meta charset=\"utf-8\"><p>+ADw-script+AD4-", 0}},
            scan_bin_buf_for_active_content, {0});
}

TEST_F(ScanForks, IeForkBacksUpToTheTag) {
    const std::string filler(20000, 'x');
    RunDocs(
        {
            // The IE reading drops the NUL and reads the name again from the tag's "<" (state 1).
            {"<p>" + filler + std::string("<scr\0ipt>", 10), 1},
            {"<p>" + filler + "<img\vonerror=x>", 10},
            {"<p>" + filler + "<img src=x\vonerror=x>", 10},
            {"<p>" + filler + "<img\vsrc=x>", 0},
        },
        scan_bin_buf_for_active_content);
}

// Conditional comments nested without an end: in the IE reading each one's content is read by a
// fork of its own, which at the next one stands in a comment as its forking reading does; it hands
// its fork up and ends, so that the tree does not fill however deep they nest. The value longer
// than the root's buffer gets its scanner, and the script after it is found.
TEST_F(ScanForks, NestedConditionalCommentsDoNotFillTheTree) {
    std::string nested;
    for (int i = 0; i < 70; ++i) nested += "<!--[if IE]>";
    const std::string value = "<a href=\"/" + std::string(5000, 'v') + "\">x</a>";
    for (const std::string &tail : {"--!><p title='x'>x</p>" + value + "<script>", std::string("<script>")}) {
        for (int32_t unit : kReadUnits) {
            LogCapture log;
            EXPECT_EQ(ScanBytes(nested + tail, 0, 0, scan_bin_buf_for_active_content, unit), 1) << unit;
            EXPECT_FALSE(log.Contains("failed - ctx(")) << unit;
            EXPECT_EQ(log.Count(LOG_WARNING, "/scanned: "), 0u) << unit;
        }
    }
}

// A fork the full tree refuses is logged once for the file at severity 4, and the main reading goes
// on. An IE reading whose hidden conditional fork is refused reads the comment's content as
// markup itself, as IE does: the script in it is found (it was read by no one).
TEST_F(ScanForks, AFullTreeRefusesForksAloud) {
    const struct {
        uint64_t flags;  // the reading's
        std::string text;
        int expected;
    } rows[] = {
        {SCAN_HTML_IE_READING, "<!--[if IE]><script>alert(1)</script><![endif]-->", 1},
        {SCAN_HTML_IE_READING, "<!--[if IE]><p>x</p><![endif]--><img src=x onerror=alert(1)>", 10},
        {SCAN_HTML_IE_READING, "<!--[if IE]><p>x</p><![endif]-->", 0},
        {0, "<a title='x > <p>x</p>'> <script>", 1},  // the main reading, its quote fork refused
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        LogCapture log;
        scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
        root->name = "page.html";
        root->flags |= row.flags;
        while (scan_fork *fork = scan_new_fork(root, SCAN_SIDE_READING, pre_scan_copy, scan_test::Record))
            scan_push_fork(root, fork);
        memcpy(root->fill, row.text.data(), row.text.size());
        root->fill += row.text.size();
        root->total += row.text.size();
        root->flags |= SCAN_FLAG_EOF;
        int r = scan_buf(root, scan_bin_buf_for_active_content, 0);
        if (r <= 0) r = scan_eval_ctx(root);
        EXPECT_EQ(r, row.expected);
        EXPECT_EQ(root->forks_refused > 0, true);
        EXPECT_EQ(log.Count("failed - ctx("), 1u);
        scan_free_ctx(root);
        scan_test::g_calls.clear();
    }
}


// Latin-1 French text of n bytes.
std::string French(size_t n) {
    const std::string line = "Voil\xe0 o\xf9 na\xee" "t l'\xe9t\xe9, \xe0 c\xf4t\xe9 du ch\xe2teau; \xe7" "a d\xe9\xe7oit. ";
    std::string s;
    while (s.size() < n) s += line;
    return s.substr(0, n);
}

// n CJK characters (U+4E2D) as UTF-16LE units / as UTF-7 (modified base64 of their UTF-16BE units).
std::string CjkUtf16(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\x2d\x4e";
    return s;
}
std::string CjkUtf7(size_t n) {
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string be;
    for (size_t i = 0; i < n; ++i) be += "\x4e\x2d";
    std::string out = "+";
    uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : be) {
        bits = bits << 8 | c;
        held += 8;
        while (held >= 6) out += kB64[(bits >> (held -= 6)) & 63];
    }
    if (held) out += kB64[(bits << (6 - held)) & 63];
    return out + "-";
}

// Values whose decoding is longer than they are (8-bit text and UTF-16 decoded to UTF-8, UTF-7)
// are read to their end: the script after the text is found as in a page without it, at every
// read unit, and the same page without the script is clean.
TEST_F(ScanForks, ValuesWhoseDecodingGrowsAreReadWhole) {
    const std::string e9(19, '\xe9'), e9_40(40, '\xe9');
    const struct {
        const char *what;
        std::string active, clean;
        int encoding;
    } rows[] = {
        {"19 bytes 0xE9 in a data: URL", "<a href=\"data:text/html," + e9 + "<script>alert(1)</script>\">x</a>",
         "<a href=\"data:text/html," + e9 + "<b>alert(1)</b>\">x</a>", 0},
        {"100 bytes of French", "<a href=\"data:text/html," + French(100) + "<script>alert(1)</script>\">x</a>",
         "<a href=\"data:text/html," + French(100) + "<b>alert(1)</b>\">x</a>", 0},
        {"4000 bytes of French", "<a href=\"data:text/html," + French(4000) + "<script>alert(1)</script>\">x</a>",
         "<a href=\"data:text/html," + French(4000) + "<b>alert(1)</b>\">x</a>", 0},
        {"an onerror after 40 bytes 0xE9", "<a href=\"data:text/html," + e9_40 + "<img src=x onerror=alert(1)>\">x</a>",
         "<a href=\"data:text/html," + e9_40 + "<img src=x>\">x</a>", 0},
        {"a meta refresh to such a URL",
         "<meta http-equiv=\"refresh\" content=\"0;url=data:text/html," + e9_40 + "<script>alert(1)</script>\">",
         "<meta http-equiv=\"refresh\" content=\"0;url=data:text/html," + e9_40 + "<b>alert(1)</b>\">", 0},
        {"400 CJK characters in a UTF-16 page",
         Widen("<a href=\"data:text/html,", 1) + CjkUtf16(400) + Widen("<script>alert(1)</script>\">x</a>", 1),
         Widen("<a href=\"data:text/html,", 1) + CjkUtf16(400) + Widen("<b>alert(1)</b>\">x</a>", 1), 1},
        // A value the end of the file ends, read by the main reading and by the IE fork a NUL makes.
        {"a value the file's end ends", "<a href=\"data:<!," + e9 + "<script>", "<a href=\"data:<!," + e9 + "<b>", 0},
        {"such a value with a NUL", std::string("<a href=\"data\0:<!,", 19) + e9 + "<script>",
         std::string("<a href=\"data\0:<!,", 19) + e9 + "<b>", 0},
        {"100 CJK characters in UTF-7", "<meta charset=\"utf-7\"><p>" + CjkUtf7(100) + "+ADw-script+AD4-",
         "<meta charset=\"utf-7\"><p>" + CjkUtf7(100) + "+ADw-b+AD4-", 0},
        {"1000 CJK characters in UTF-7", "<meta charset=\"utf-7\"><p>" + CjkUtf7(1000) + "+ADw-script+AD4-",
         "<meta charset=\"utf-7\"><p>" + CjkUtf7(1000) + "+ADw-b+AD4-", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const int whole = ScanBytes(row.active, 0, row.encoding, scan_bin_buf_for_active_content, 4032);
        EXPECT_GT(whole, 0);
        for (int32_t unit : kReadUnits) {
            EXPECT_EQ(ScanBytes(row.active, 0, row.encoding, scan_bin_buf_for_active_content, unit), whole) << unit;
            EXPECT_EQ(ScanBytes(row.clean, 0, row.encoding, scan_bin_buf_for_active_content, unit), 0) << unit;
        }
    }
}

// Comment shapes before a tail, each repeated as often as it says.
struct CondShape {
    const char *shape;
    std::vector<int> counts;
};

// The log masks of the tables: production's (step lines off) and every line formatted. A
// reading's steps are the same at both, and so is every verdict.
constexpr int kMasks[] = {0x1f, 0xff};
// The read units of the tables: a byte at a time, odd sizes, a read one byte short of the root's
// buffer, whole reads.
constexpr int32_t kTableUnits[] = {1, 7, 33, 4031, INT32_MAX};

// After the comments a page gets, through the HTML route at each log mask and read unit, the
// verdict that the tail gets alone, the clean tail stays clean, and no fork is refused (the
// object is not unscannable either).
void ExpectCommentsHideNothing(const std::vector<CondShape> &shapes) {
    const std::string value(5000, 'v');
    const struct {
        std::string active, clean;
    } tails[] = {
        {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
         "<meta http-equiv=\"refresh\" content=\"0;url=/next.html\">"},
        {"<a href=\"javascript:alert(1)\">x</a>", "<a href=\"/next.html\">x</a>"},
        {"<p style=\"width:expression(alert(1))\">x</p>", "<p style=\"width:10px\">x</p>"},
        {"<iframe src=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\"></iframe>",
         "<iframe src=\"data:text/html;base64,PHA+eDwvcD4=\"></iframe>"},
        // A value longer than the root's buffer, that needs a scanner of its own.
        {"<a href=\"/" + value + "\">x</a><script>alert(1)</script>", "<a href=\"/" + value + "\">x</a><p>x</p>"},
    };
    const scan_test::RouteVerdict found{12, 0}, clean{0, 0};
    for (int mask : kMasks)
        for (int32_t unit : kTableUnits)
            for (const auto &tail : tails) {
                ASSERT_EQ(scan_test::ScanRoute(tail.active, unit), found) << tail.active.substr(0, 40);
                for (const CondShape &c : shapes)
                    for (int comments : c.counts) {
                        std::string blocks;
                        for (int i = 0; i < comments; ++i) blocks += c.shape;
                        const std::string where = std::to_string(comments) + " x " + c.shape + " mask " +
                                                  std::to_string(mask) + " read unit " + std::to_string(unit);
                        LogCapture log(mask);  // at 0x1f the severity-4 lines alone
                        EXPECT_EQ(scan_test::ScanRoute(blocks + tail.active, unit), found)
                            << where << ": " << tail.active.substr(0, 40);
                        EXPECT_FALSE(log.Contains("forked readings not made")) << where;
                        EXPECT_FALSE(log.Contains("passed over unscanned")) << where;
                        EXPECT_EQ(scan_test::ScanRoute(blocks + tail.clean, unit), clean)
                            << where << ": " << tail.clean.substr(0, 40);
                    }
            }
}

// Conditional comments, however many, hide nothing. Each shape of them is read by a fork that must
// end where it reads as its forking reading again. 70 is more comments than the tree has contexts
// (64), which is what "many" means to it; more only makes the byte-at-a-time reads slower.
TEST_F(ScanForks, ConditionalCommentsHideNothing) {
    ExpectCommentsHideNothing({
        {"<!--[if IE]><link rel=\"stylesheet\" href=\"ie.css\"><![endif]-->\n", {6, 20, 70}},
        {"<!--[if !IE]><!--><p class='x'>x</p><!--<![endif]-->\n", {6, 20, 70}},
        {"<![if !IE]><p class='x'>x</p><![endif]>\n", {6, 20, 70}},
        {"<!--[if IE]><a title=\"-->\">x</a><![endif]-->\n", {6, 20, 70}},
    });
}

// Hidden content that opens raw text: the fork stays in it and never meets its reading again, and
// is one reading with the forks made at the later comments (a few dozen of them filled the tree).
// Revealed content that opens an ignored block: the standard and the IE reading each fork the
// block's reading, which are one reading (side by side, they filled the tree at small reads).
TEST_F(ScanForks, ConditionalCommentsOpeningRawTextHideNothing) {
    ExpectCommentsHideNothing({
        {"<!--[if IE]><style><![endif]-->", {62}},
        {"<!--[if IE]><title><![endif]-->", {62}},
        {"<!--[if IE]><textarea><![endif]-->", {62}},
        {"<!--[if IE]><noscript><![endif]-->", {62}},
        {"<!--[if IE]><iframe><![endif]-->", {62}},
        {"<![if !IE]><title><![endif]>", {62}},
        {"<![if !IE]><style><![endif]>", {20, 62}},
        {"<![if !IE]><textarea><![endif]>", {20, 62}},
        {"<![if !IE]><noscript><![endif]>", {6, 14, 20, 62}},
        {"<![if !IE]><noframes><![endif]>", {14, 20, 62}},
        {"<![if !IE]><iframe><![endif]>", {14, 20, 62}},
    });
}

// Conditional comments that open raw text with comment ends and quotes inside it: the forks stand
// in raw text and are compared where their reading stands, at every log mask and read unit (some
// read units filled the tree, and the page's end went unread).
TEST_F(ScanForks, ConditionalCommentsAroundRawTextGetOneVerdict) {
    const char *const pages[] = {
        "<!><t e='<!--[if><noframes><</noframes><![if--><!--[if><noscript>--><!--[if<![endif]><a "
        "href=\"data:,<script>",
        "<!--[if><iframe><!--[if><style>--><iframe>\"<!--[if><style>--><i onerror=alert(1)>",
    };
    for (const char *page : pages)
        for (int mask : kMasks)
            for (int32_t unit : kTableUnits) {
                LogCapture log(mask);
                EXPECT_EQ(scan_test::ScanRoute(page, unit), (scan_test::RouteVerdict{12, 0}))
                    << page << " mask " << mask << " read unit " << unit;
                EXPECT_FALSE(log.Contains("forked readings not made")) << page << " read unit " << unit;
            }
}

// A page with active content and its harmless twin.
struct TwinPages {
    std::string active, clean;
};

// Each page through the HTML route at each log mask and read unit: the active one found, its twin
// clean, neither unscannable.
void ExpectFoundAndCleanTwins(const std::vector<TwinPages> &rows) {
    for (const auto &row : rows)
        for (int mask : kMasks)
            for (int32_t unit : kTableUnits) {
                LogCapture log(mask);
                EXPECT_EQ(scan_test::ScanRoute(row.active, unit), (scan_test::RouteVerdict{12, 0}))
                    << row.active << " mask " << mask << " read unit " << unit;
                EXPECT_EQ(scan_test::ScanRoute(row.clean, unit), (scan_test::RouteVerdict{0, 0}))
                    << row.clean << " mask " << mask << " read unit " << unit;
            }
}

// The IE reading's backquoted value goes on past the double quote that ends the standard reading's
// value: the IE reading's open-quote fork reads on there, and finds what follows the quote (found
// by the read-unit fuzz target: finished at small reads as the twin of the standard reading's,
// it was missed at read units below 8). The same pages without the script are clean.
TEST_F(ScanForks, AnIEReadingsOpenQuoteOutlivesTheStandardReadingsQuote) {
    ExpectFoundAndCleanTwins({
        {"<ma =`h=\"rresh\"<script>", "<ma =`h=\"rresh\"<b>"},
        {"<p title=`a=\"b\" <img src=x onerror=alert(1)>", "<p title=`a=\"b\" <img src=x title=y>"},
    });
}

// Markup soup from the read-unit fuzz target, clean, with no fork refused and nothing passed over,
// at every log mask and read unit. The first three: the standard reading's open quote or comment
// forks after the IE reading's twin of it, which a long step of the standard reading (a quote's
// whole value) then fed ahead before the two were compared: it forked at the comments after it for
// readings the standard reading's fork made too, and at whole reads the tree filled. The last two:
// at small reads the open quotes' readings (one per reading in the value) read its "<![if" before
// the quote ends and fork there, where at whole reads they end unfed. The forks they could not
// make then count no more than their findings, which the quote's end drops (the first); and what
// they hold gives way to a reading that counts, the value's data: payload in a conditional
// comment's reading (the second, which else passed that payload over at read unit 7). The last:
// the IE reading makes its twin of the standard reading's ignored block a feed later (its "<"
// needs the next byte), and at whole reads the standard reading's fork had read the rest and
// forked for the readings of the unclosed value by then; they are now compared where the twin is
// made, as at small reads (the tree filled at whole reads and read unit 4031).
TEST_F(ScanForks, SoupPagesOfTheFuzzTargetFillNoTree) {
    using namespace std::string_literals;
    const std::string pages[] = {
        "<![if><a e='<![endif]><!--[if><![if><noscript><!--[if></noscript><!--[if><![if--><!--[if><!--[if><![if",
        "<noscript><</noscript><!--[if><![if><!--<![endif]><iframe>--><![if><!--[if><noframes>--><a "
        "href=\"data:,<![if><![if",
        "<noscript><</noscript><!--[if><![if><!--<![endif]><iframe/--><![if><!--[if><![if><title>--><a "
        "href=\"data:,</title><!--><![if><!--[if",
        "<!--[if><noscript><</noscript><!--[if><![if><!--<![endif]><iframe>--><![if><!--[if><noframes>--><a "
        "href=\"data:,<![if\"",
        "<noscript><!--[if></noscript>\0<![if><!--<![endif]><iframe>--><![if><!--[if><![if href=\"data:,<![if\""s,
        "<![if IE]><iframe <![endif]><i</iframe<!--[if><![if IE]><!--[if !IE]><![endif]><noscript><</noscript "
        "href=\"data:,<!--[if>",
    };
    for (const std::string &page : pages)
        for (int mask : kMasks)
            for (int32_t unit : kTableUnits) {
                const std::string where = bt_test::Hex(page) + " mask " + std::to_string(mask) + " read unit " +
                                          std::to_string(unit);
                LogCapture log(mask);
                EXPECT_EQ(scan_test::ScanRoute(page, unit), (scan_test::RouteVerdict{0, 0})) << where;
                EXPECT_FALSE(log.Contains("forked readings not made")) << where;
                EXPECT_FALSE(log.Contains("passed over unscanned")) << where;
            }
}

// 80 downlevel-hidden and downlevel-revealed comments in turn, which filled the tree and hid the
// meta refresh behind them: read whole, with no fork refused, at every log mask and read unit.
TEST_F(ScanForks, MixedConditionalCommentsFillNoTree) {
    std::string mixed;
    for (int i = 0; i < 40; ++i) mixed += "<!--[if IE]><p>x<![endif]--><![if !IE]><p>y<![endif]>";
    const std::string refresh = "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">";
    for (int mask : kMasks)
        for (int32_t unit : kTableUnits) {
            LogCapture log(mask);
            EXPECT_EQ(scan_test::ScanRoute(mixed + refresh, unit), (scan_test::RouteVerdict{12, 0})) << unit;
            EXPECT_EQ(log.Count("forked readings not made"), 0u) << unit;
        }
}

// A conditional fork in a value its comment's end leaves open, while its reading waits at the end of
// the file on a cut "<": the fork gets the end of its input and reads the value to its end (a
// reference the end cuts), at every log mask and read unit; the same pages without the script are
// clean.
TEST_F(ScanForks, AConditionalForkGetsTheEndWhereItsReadingWaits) {
    ExpectFoundAndCleanTwins({
        {"<!--[if IE]><iframe srcdoc=\"<![endif]-->&lt;script&gt<", "<!--[if IE]><iframe srcdoc=\"<![endif]-->&lt;b&gt<"},
        {"<!--[if IE]><iframe srcdoc=\"-->&lt;script&gt</", "<!--[if IE]><iframe srcdoc=\"-->&lt;b&gt</"},
        {"<!--[if IE]><p style=\"<![endif]-->x:expression&#40<", "<!--[if IE]><p style=\"<![endif]-->x:color&#40<"},
    });
}

// A conditional fork whose forking reading stands inside a value where the construct ends reads on:
// IE runs these scripts, which only the fork sees.
TEST_F(ScanForks, AConditionalForkReadsOnWhereItsReadingDiffers) {
    RunDocs(
        {
            {"<!--[if IE]><a title=\"--><b title='\"> <![endif]--> <script> '>", 1},
            {"<![if !IE]><a title='<![endif]><script>'>", 1},
        },
        scan_bin_buf_for_active_content);
}

std::string TagSoup(std::mt19937 &gen, size_t size);

// The verdict never depends on where reads cut: each page of the read-unit fuzz target's seeds
// (what it found among them) and the generated markup gets the same result at every read unit.
TEST_F(ScanForks, TheVerdictDoesNotDependOnTheReadUnit) {
    std::vector<std::string> docs;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(XELD_SOURCE_DIR) +
                                                                 "/tests/content/read_unit_seeds")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GT(bytes.size(), 3u) << entry.path();
        docs.push_back(bytes.substr(3));  // the fuzz target's three leading bytes pick its mode
    }
    std::mt19937 gen(68);
    for (int i = 0; i < 60; ++i) docs.push_back(TagSoup(gen, 100 + gen() % 600));
    for (const std::string &doc : docs)
        for (int e : {0, 1}) {
            const int whole = ScanBytes(doc, 0, e, scan_bin_buf_for_active_content, 4032);
            for (int32_t unit : {1, 2, 3, 7, 18, 98})
                EXPECT_EQ(ScanBytes(doc, 0, e, scan_bin_buf_for_active_content, unit), whole)
                    << "encoding " << e << " unit " << unit << ": " << bt_test::Hex(doc.substr(0, 200));
        }
}

// A tree's words: the context's and, in list order, each fork's, recursively.
void Words(const scan_ctx *ctx, std::ostringstream &out) {
    out << '[' << (int)ctx->kind << ':' << ctx->state << ',' << std::hex << ctx->flags << std::dec << ','
        << ctx->tag << ',' << ctx->element << ',' << ctx->found << ',' << ctx->found_alt << ',' << ctx->total
        << ',' << (ctx->fill - ctx->data) << ',' << (ctx->data - ctx->hist) << ',' << ctx->unfed;
    if (ctx->child) out << " child " << ctx->child->state << ',' << ctx->child->total;
    for (const scan_fork *fork = ctx->forks; fork; fork = fork->next) {
        out << " backup " << fork->backup;
        Words(fork->ctx, out);
    }
    out << ']';
}

// The bytes read unit by unit into a root, as scan_file reads a file, with the pass after each read
// and the last pass marked end of input: each pass's result with the whole tree after it.
std::vector<std::string> Trace(const std::string &bytes, int e, size_t unit, scan_fn scan) {
    std::vector<std::string> passes;
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    size_t at = 0;
    int r = 0;
    for (bool last = false; !last && r <= 0;) {
        const size_t n = std::min({unit, bytes.size() - at, (size_t)(root->end - root->fill)});
        memcpy(root->fill, bytes.data() + at, n);
        root->fill += n;
        root->total += n;
        at += n;
        last = at == bytes.size();
        if (last) root->flags |= SCAN_FLAG_EOF;
        r = scan_buf(root, scan, e);
        std::ostringstream out;
        out << r << ' ';
        // A finding ends the scan, and then only it counts: the main reading may have gone a few
        // steps further by the time a fork's finding is reported.
        if (r <= 0) Words(root, out);
        passes.push_back(out.str());
    }
    passes.push_back("deferred " + std::to_string(scan_eval_ctx(root)));
    scan_free_ctx(root);
    return passes;
}

std::string ReadSeed(const std::string &name) {
    std::ifstream in(std::string(XELD_SOURCE_DIR) + "/tests/content/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Markup pieces that open and end every construct the readings know, glued at random.
std::string TagSoup(std::mt19937 &gen, size_t size) {
    static const char *const kPieces[] = {
        "<", ">", "=", "\"", "'", "`", " ", "\t", "/", "!", "?", "-", "--", "-->", "--!>", "<!--", "<!--[if IE]>",
        "<![endif]-->", "<![endif]>", "<!", "<?", "<%", "%>", "<%--", "--%>", "php", "script", "a", "p", "on",
        "onload", "style", "href", "src", "srcdoc", "iframe", "</iframe", "title", "</title", "noscript",
        "</noscript", "meta", "charset", "utf-7", "content", "xsl:attribute", "name", "color:red",
        "expression(", "javascript:", "data:text/html,", "x", "\x80", "\v", "&#60;", nullptr /* a NUL */};
    std::string s;
    while (s.size() < size) {
        const size_t i = gen() % (sizeof kPieces / sizeof *kPieces);
        s += kPieces[i] ? std::string(kPieces[i]) : std::string(1, '\0');
    }
    return s;
}

// A reading takes several steps in one call and a fork point may leave the feed of the one fork
// there for later, whether step lines are written or not: with them on and off the passes are the
// same, results and every context's words (forks and what they were fed).
TEST_F(ScanForks, StepLinesChangeNothing) {
    std::vector<std::string> docs;
    for (const char *seed : {"html_seeds/data_uri", "html_seeds/ie_reading", "html_seeds/meta_comments",
                             "html_seeds/script", "html_seeds/srcdoc_style", "html_seeds/utf16_ie", "html_seeds/xsl",
                             "active_seeds/cond_comments", "active_seeds/html", "active_seeds/server_script",
                             "active_seeds/utf7", "scan_seeds/css_stream", "scan_seeds/html_refs_stream"}) {
        const std::string bytes = ReadSeed(seed);
        ASSERT_GT(bytes.size(), 2u) << seed;
        docs.push_back(bytes.substr(2));  // the fuzz targets' two leading bytes pick their mode
    }
    std::mt19937 gen(53);
    for (int i = 0; i < 40; ++i) docs.push_back(TagSoup(gen, 200 + gen() % 1500));
    std::string random(6000, '\0');
    for (char &c : random) c = (char)gen();
    docs.push_back(random);
    const scan_fn readings[] = {scan_bin_buf_for_active_content, scan_asp_buf_for_active_content};
    for (scan_fn scan : readings)
        for (int e : {0, 1, 2})
            for (size_t unit : {1, 7, 4032})
                for (const std::string &doc : docs) {
                    const std::string bytes = Widen(doc, e);
                    std::vector<std::string> stepped;
                    {
                        LogCapture lines;  // every step line formatted
                        stepped = Trace(bytes, e, unit, scan);
                    }
                    ASSERT_EQ(Trace(bytes, e, unit, scan), stepped)
                        << "encoding " << e << " unit " << unit << ": " << bt_test::Hex(doc.substr(0, 200));
                }
}

}  // namespace
