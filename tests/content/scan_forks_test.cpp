// The forked readings beside the HTML reading and the server-script reading, over real files at
// every read unit: what each fork finds or defers, the IE fork's back-up deep in a file, and a
// tree filled by conditional comments that must not stop the main reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_test_text.h"
#include "scan_active.h"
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

// Each conditional comment gives every IE reading a conditional-hidden fork that forks again; the
// tree fills, and the forks that cannot be made must not stall the main reading.
TEST_F(ScanForks, AFullTreeDoesNotStopTheMainReading) {
    std::string cond;
    for (int i = 0; i < 10; ++i) cond += "<!--[if IE]>x<![endif]-->";
    for (int32_t unit : kReadUnits) {
        LogCapture log;
        EXPECT_EQ(ScanBytes(cond + "<!-- c --><p>x</p><script>", 0, 0, scan_bin_buf_for_active_content, unit), 1)
            << unit;
        EXPECT_EQ(log.Count("failed - ctx("), 1u) << unit;
    }
}

}  // namespace
