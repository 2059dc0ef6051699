// The checks that the data-type refinement runs on the start of a file, over real files through
// the file access plug-in: the HTML-file tag matcher, the text-file classifier, the two SWIFT
// checks and the script-text classifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_test_text.h"
#include "match_tags.h"
#include "scan_test_util.h"
#include "scan_text_type.h"
#include "xeld_log_capture.h"
#include "xeld_scan_fixtures.h"

using bt_test::Widen;
using scan_test::kReadUnits;
using scan_test::ScanBytes;

namespace {

// Most tests here are tables: a row holds the bytes and the expected answer, and a loop runs one
// check over the rows. Classify writes the bytes to a file and hands the open plug-in straight to
// check_text_file, while ScanBytes drives a scanner through scan_file at a chosen read unit. Only
// match_tags is called on a buffer in memory. The built-in tables and the read unit are global
// state, so the tests rely on the fixture to load the tables before the body and to reset both
// afterwards.
class TextType : public scan_test::ScanTest {};

// The return value of check_text_file and the line count it stores through its last argument. A
// count of -1 means that none was stored.
struct Classified {
    int bits;
    int lines;
};

// check_text_file over bytes written to a file, through a plug-in made with options.
Classified Classify(const std::string &bytes, size_t skip, int encoding, int sniffed,
                    const sk_file_plugin_options *options = nullptr) {
    // Must outlive the check below, since its destructor releases the plug-in and then removes the
    // folder with the file.
    scan_test::PluginFile file(bytes, options);
    // No row expects -1000, so a plug-in that did not open fails the caller's comparison too and
    // cannot pass for "not text", which is 0.
    if (!file.plugin()) return {-1000, -1};
    // The count starts at -1, so that a call which returns without storing one differs from a call
    // that counted 0 lines.
    Classified c{0, -1};
    c.bits = check_text_file(file.plugin(), skip, encoding, sniffed, &c.lines);
    return c;
}

// A tag's name must be followed by a delimiter: "<html>" gives 2, but "<html5" and "<html" at the
// end of the data give 0. The first argument changes the set of tags as well: "<p>" gives 0 with 1
// and 2 with 0, and "<script>" gives 6 with 1 but 2 with 0.
TEST_F(TextType, TagsCountOnlyWithADelimiterAfterThem) {
    const struct {
        const char *text;
        int anywhere;
        int id;
    } cases[] = {
        {"<html>", 1, 2},   {"<html ", 1, 2},       {"<HTML\t", 0, 2}, {"<html5", 1, 0},
        {"<html:x", 1, 0},  {"<html", 1, 0},        {"<svg:x", 0, 16}, {"<script>", 1, 6},
        {"<script>", 0, 2}, {"<p>", 1, 0},          {"<p>", 0, 2},     {"<?xml ", 1, 8},
        {"<br/>", 0, 2},    {"<a href=x>", 1, 2},   {"<a>", 1, 0},     {"<HTA:APPLICATION ", 1, 256},
    };
    for (int encoding : bt_test::kEncodings) {
        for (const auto &c : cases) {
            // The end passed below is in bytes, so it has to come from the widened text and not
            // from the row's own string.
            const std::string text = Widen(c.text, encoding);
            EXPECT_EQ(c.id, match_tags(c.anywhere, bt_test::Bytes(text), 0, text.size(), encoding))
                << c.text << " anywhere " << c.anywhere << " encoding " << encoding;
        }
    }
    // The end bounds the following character, wherever the buffer goes on.
    const std::string text = "x<html>";
    // The '<' is at offset 1 and the '>' at offset 6. With end 7 the '>' is in range and delimits
    // the name; with end 6 the name runs into the end and gives 0, although the '>' is still in
    // the buffer.
    EXPECT_EQ(2, match_tags(1, bt_test::Bytes(text), 1, 7, 0));
    EXPECT_EQ(0, match_tags(1, bt_test::Bytes(text), 1, 6, 0));
}

// The expected bits combine 0x1 for text with the ids match_tags gives: "<script>" is 6 there, so
// the late script gives 0x7, and xml (8) then svg (16) give 0x19. 0x8 also stands for a root tag
// closed at the end, and 0x80 for lines that agree in their separators.
TEST_F(TextType, ClassifiesTheFirstBytes) {
    // Two semicolons on each of three finished lines, which gives 0x81 and a count of 3.
    const std::string csv3 = "a;b;c\n1;2;3\nx;y;z\n";
    const std::string long_tail = std::string(10, 'x') + "\n";
    struct Case {
        const char *what;
        std::string bytes;
        int bits, lines;
    };
    // The line count stops at the line that settles the question: 1 when the first line has no
    // separator, 2 when the second of three differs. An unfinished last line is compared but not
    // counted, so "a,b\nc,d" gives 0x81 with 1 line, and "a,b\nc" loses the 0x80. The control
    // byte's literal is split before "def" because a hex escape would take those letters as
    // further digits.
    const Case cases[] = {
        {"a control byte", "abc\x07" "def", 0, -1},
        {"NUL, DEL and high bytes are text", BT_BYTES("ab\0\0cd\x7f\xe9\xff"), 0x1, 0},
        {"a control byte after the sample", std::string(4096, 'a') + "\x01", 0x1, 0},
        {"html holding body", "<html><body>hello</body></html>\n", 0x3, 1},
        {"body after prose", "Some prose first.\n<html><body>hi</body></html>", 0x3, 1},
        {"a leading-only tag after prose is a root tag", "prose <p>text</p>", 0x9, 0},
        {"a late script", "prose\n<script>x()</script>\n", 0x7, 1},
        {"xml then svg", "<?xml version=\"1.0\"?>\n<svg width=\"1\"></svg>\n", 0x19, 1},
        {"an xsl style sheet", "<xsl:stylesheet version=\"1.0\">", 0x21, 0},
        {"an xhtml doctype", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\">", 0x41, 0},
        {"an html application", "  <HTA:APPLICATION id=\"x\">", 0x101, 0},
        {"a root closed at the end, blanks after", "<doc>\n  <item>1</item>\n</doc>\n \t\r\n", 0x9, 1},
        {"a root closed by another name", "<doc>\n  <item>1</item>\n</other>\n", 0x1, 1},
        {"a root tag not closed at the end", "<doc>\n  <item>1</item>\n</doc> tail", 0x1, 1},
        {"three lines of semicolons", csv3, 0x81, 3},
        {"one line differs", "a;b;c\n1;2\nx;y;z\n", 0x1, 2},
        {"a quoted semicolon is not counted", "a;b;c\n\"1;0\";2;3\nx;y;z\n", 0x81, 3},
        {"CR LF is one line end", "a,b\r\nc,d\r\n", 0x81, 2},
        {"an unfinished last line counts", "a,b\nc,d", 0x81, 1},
        {"an unfinished last line that differs", "a,b\nc", 0x1, 1},
        {"no separator on the first line", "one\ntwo\n", 0x1, 1},
        {"tabs", "a\tb\nc\td\n", 0x81, 2},
        {"tabs on one line, commas on the next", "a\tb\nc,d\n", 0x1, 2},
        // The sample ends inside a line of another count: that line is not judged.
        {"a line cut by the sample", std::string("a,b\n") + std::string(5000, 'x'), 0x81, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Classified got = Classify(c.bytes, 0, 0, 0);
        EXPECT_EQ(c.bits, got.bits);
        // A row with -1 leaves the count unchecked.
        if (c.lines >= 0) {
            EXPECT_EQ(c.lines, got.lines);
        }
    }
}

// The skip of 2 steps over the byte order mark. Rows without a mark pass encoding 0 and differ
// only in the sniffed value, which shows what that answer alone changes: the same little-endian
// page gives 0x3 with it and 0x1 without.
TEST_F(TextType, ReadsUtf16UnitsAndSniffedUtf16) {
    const std::string page = "<html><body>x</body></html>";
    const std::string le = Widen(page, 1), be = Widen(page, 2);
    const std::u16string cjk = u"<html><body>" + xeld_test::CjkLine() + u"</body></html>";
    const std::string cjk_le = xeld_test::Utf16(cjk, true), cjk_be = xeld_test::Utf16(cjk, false);
    struct Case {
        const char *what;
        std::string bytes;
        size_t skip;
        int encoding, sniffed, bits;
    };
    // In little-endian text the bytes 3C 01 are the unit 0x013C, so a search for the byte '<'
    // alone would wrongly match there. 3D D8 00 DE is the pair D83D DE00 and passes as text, while
    // D83D followed by 'z' gives 0. In big-endian text the '<' is the second byte of its unit,
    // hence the match from the byte before.
    const Case cases[] = {
        {"UTF-16LE with a mark", "\xFF\xFE" + le, 2, 1, 1, 0x3},
        {"UTF-16BE with a mark", "\xFE\xFF" + be, 2, 2, 2, 0x3},
        {"a '<' is only the unit 3C 00", "\xFF\xFE" + BT_BYTES("<\x01h\0t\0m\0l\0>\0"), 2, 1, 1, 0x1},
        {"a surrogate pair", "\xFF\xFE" + BT_BYTES("a\0\x3D\xD8\x00\xDE") + le, 2, 1, 1, 0x3},
        {"a lone surrogate", "\xFF\xFE" + BT_BYTES("a\0\x3D\xD8z\0"), 2, 1, 1, 0},
        {"unmarked LE read as bytes, matched as sniffed", le, 0, 0, 1, 0x3},
        {"unmarked BE read as bytes, matched from the byte before", be, 0, 0, 2, 0x3},
        {"unmarked LE without the sniffer's answer", le, 0, 0, 0, 0x1},
        // Without a mark, the sniffed UTF-16 judges controls and surrogates: CJK characters hold
        // bytes that are controls one by one.
        {"unmarked LE in CJK, judged as sniffed", cjk_le, 0, 0, 1, 0x3},
        {"unmarked BE in CJK, judged as sniffed", cjk_be, 0, 0, 2, 0x3},
        {"unmarked LE in CJK without the sniffer's answer", cjk_le, 0, 0, 0, 0},
        {"unmarked LE, a control unit as sniffed", xeld_test::Utf16(u"<html>\u0007</html>", true), 0, 0, 1, 0},
        {"unmarked LE, a lone surrogate as sniffed", xeld_test::Utf16(u"<html>\xd83dz</html>", true), 0, 0, 1, 0},
        {"unmarked BE, a control unit as sniffed", xeld_test::Utf16(u"<html>\u0001</html>", false), 0, 0, 2, 0},
        {"a mark's encoding judges, whatever was sniffed", "\xFF\xFE" + BT_BYTES("<\0h\0\x01\0"), 2, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.bits, Classify(c.bytes, c.skip, c.encoding, c.sniffed).bits);
    }
}

// A failure before the sample is read gives 0, that is, not text. A later one, while the end of
// the file is checked for the closing root tag, costs only 0x8, so 0x9 becomes 0x1.
TEST_F(TextType, FailuresOfTheFileGiveNotText) {
    const std::string xml = "<doc>\n<item/>\n</doc>\n";
    struct Case {
        const char *what;
        std::string bytes;
        sk_file_plugin_options options;
        int bits;
        const char *line;
    };
    // In the options, the first value is an operation left out of the plug-in, the second the one
    // that fails, the third its error, and the fourth how many calls succeed before that. SEEK
    // with 1 thus fails at the second seek, and READ with 2 at the third read. In the last row,
    // 0x1b@2/3 is the byte, its offset and the size of the data.
    const Case cases[] = {
        // The 64-bit size where the record has it, else the head's 32-bit one.
        {"get-size fails", xml, {0, SK_FILE_OP_GET_SIZE_EX, -5, 0, 0}, 0, "ioplugin->cf_GetSize() failed: -5"},
        {"get-size fails, no 64-bit size", xml, {SK_FILE_OP_GET_SIZE_EX, SK_FILE_OP_GET_SIZE, -5, 0, 0}, 0,
         "ioplugin->cf_GetSize() failed: -5"},
        {"the 32-bit size fails unused", xml, {0, SK_FILE_OP_GET_SIZE, -5, 0, 0}, 0x9, "check_text_file(0,0) done: 9"},
        {"the first seek fails", xml, {0, SK_FILE_OP_SEEK, -5, 0, 0}, 0, "ioplugin->cf_Seek() = 0 failed: -5"},
        {"the read fails", xml, {0, SK_FILE_OP_READ, -5, 0, 0}, 0, "ioplugin->cf_Read() failed: -5"},
        {"an empty file", "", {}, 0, "check_text_file(0,0) doing: ..."},
        // The root tag's seek from the end fails: only that step is skipped.
        {"the seek from the end fails", xml, {0, SK_FILE_OP_SEEK, -5, 1, 0}, 0x1, "ioplugin->cf_Seek() = 0 failed: -5"},
        {"the read of the end fails", xml, {0, SK_FILE_OP_READ, -5, 2, 0}, 0x1, "ioplugin->cf_Read() failed: -5"},
        {"no failure", xml, {}, 0x9, "check_text_file(0,0) done: 9"},
        {"a control byte is named", "ab\x1b", {}, 0, "check_text_file(0,0) found: 0x1b@2/3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Created before the call and anew for each row, so that a line logged for one row cannot
        // satisfy the next.
        LogCapture log;
        EXPECT_EQ(c.bits, Classify(c.bytes, 0, 0, 0, &c.options).bits);
        EXPECT_TRUE(log.Contains(c.line));
    }
}

// The MT940 check judges the data of one call: whole reads, as the refinement runs it.
TEST_F(TextType, Mt940StatementNeedsItsFiveFields) {
    // The :28C: line is in neither head nor rest, so that the rows can add it, move it to the
    // front or leave it out.
    const std::string head = ":20:REF1\n:25:12345678\n";
    // The last line starts with a letter and is accepted because it continues the free text of
    // :86:. The row with "letters" puts such a line after :28C:, where it gives 0.
    const std::string rest = ":60F:C201231EUR100,00\n:61:2012311231C10,00NTRF\n:62F:C201231EUR110,00\n"
                             ":86:payment of\nfree text line\n";
    // The encoding defaults to 0, so only the UTF-16 row names one; it must agree with the
    // encoding given to Widen.
    struct Case {
        const char *what;
        std::string bytes;
        int expected;
        int encoding = 0;
    };
    const Case cases[] = {
        {"all five fields", head + ":28C:1/1\n" + rest, 512},
        {"in any order, account as 25A", ":28C:1/1\n:25A:ACC\n:20:R\n" + rest, 512},
        {"without the statement number", head + rest, 0},
        {"a line starting with a letter outside free text", head + ":28C:1/1\nletters\n" + rest, 0},
        {"an empty line", head + ":28C:1/1\n\n" + rest, 0},
        {"a tag with nothing after it on its line", ":20:\n" + head + ":28C:1/1\n" + rest, 0},
        {"the last line unfinished", head + ":28C:1/1\n" + rest + ":86:more", 512},
        {"UTF-16", Widen(head + ":28C:1/1\n" + rest, 1), 512, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A scanner may end without an answer on a negative result; max folds that into 0, the
        // value the rows use for no match.
        EXPECT_EQ(c.expected, std::max(0, ScanBytes(c.bytes, 4096, c.encoding, scan_text_buf_for_swift_mt940,
                                                     INT32_MAX)));
    }
    LogCapture log;
    // The result is dropped, as only the log matters here: 6c is the 'l' of "letters", the byte
    // that was refused at the beginning of a line.
    ScanBytes(head + "letters\n", 4096, 0, scan_text_buf_for_swift_mt940, INT32_MAX);
    EXPECT_TRUE(log.Contains("BOL fail:6c"));
}

TEST_F(TextType, SwiftMessageFrameInOrder) {
    const std::string b1 = "{1:F01BANKDEFFAXXX0000000000}", b2 = "{2:I940BANKDEFFXXXXN}";
    // Both blocks hold braces of their own, {x} in the text of block 4 and the two fields in block
    // 5, so an inner closing brace must not be taken for the end of the block.
    const std::string b4 = "{4:\r\n:20:REF\r\n:25:ACC{x}\r\n-}", b5 = "{5:{CHK:1234}{MAC:0}}";
    struct Case {
        const char *what;
        std::string bytes;
        int expected;
    };
    // The accepted order is optional blanks, SOH (0x01), the blocks in rising order with nothing
    // between them, then ETX (0x03). Blocks 3 and 5 may be missing, but block 5 needs block 4
    // before it. Each failing row breaks one of these rules or a rule on line ends.
    const Case cases[] = {
        {"blocks 1, 2, 4", "\x01" + b1 + b2 + b4 + "\x03", 512},
        {"blanks before SOH, blocks 1 to 5", "  \t\x01" + b1 + b2 + "{3:{108:REF}}" + b4 + b5 + "\x03", 512},
        {"block 4 after LF alone", "\x01" + b1 + b2 + "{4:\n:20:X\n-}\x03", 512},
        {"block 4 not followed by a line end", "\x01" + b1 + b2 + "{4::20:X\r\n-}\x03", 0},
        {"block 2 before block 1", "\x01" + b2 + b1 + b4 + "\x03", 0},
        {"a blank between blocks", "\x01" + b1 + " " + b2 + b4 + "\x03", 0},
        {"block 1 across a line end", "\x01{1:F01\nBANK}" + b2 + b4 + "\x03", 0},
        {"block 5 without block 4", "\x01" + b1 + b2 + b5 + "\x03", 0},
        {"no ETX", "\x01" + b1 + b2 + b4 + "x", 0},
        {"the file ends after block 4", "\x01" + b1 + b2 + b4, 0},
        {"no SOH", b1 + b2 + b4 + "\x03", 0},
    };
    // At unit 1 each byte arrives in a read of its own, so the position in the frame has to
    // survive from one call to the next.
    for (int32_t unit : kReadUnits) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " read unit " + std::to_string(unit));
            EXPECT_EQ(c.expected, std::max(0, ScanBytes(c.bytes, 4096, 0, scan_swift_buf_for_message, unit)));
        }
    }
    // Reads of 3 bytes cut through the 2-byte units of the big-endian text.
    EXPECT_EQ(512, ScanBytes(Widen("\x01" + b1 + b2 + b4 + "\x03", 2), 4096, 2, scan_swift_buf_for_message, 3));
}

// One keyword is not enough: 64 needs var and a function that opens its body, in either order, and
// 128 needs dim with an "end sub", an "end if" or a function line.
TEST_F(TextType, ScriptTextByPairsOfKeywords) {
    struct Case {
        const char *what;
        std::string text;
        int expected;  // 0 for no answer
    };
    // Var must be in lower case, whereas dim, sub and end match in either case. Keywords count
    // only as whole words, which rules out covar, redim and dimension. "end sub" also needs
    // something after it: with a line end it gives 128, at the very end of the file 0.
    const Case cases[] = {
        {"var and a function that opens its body", "var total = 0;\nfunction add(a, b) {\n  return a + b;\n}\n", 64},
        {"function first, var after", "function f(){ }\nvar x = 1;\n", 64},
        {"anonymous function", "var f = function (x) {\n};\n", 64},
        {"name then blank before the list", "var a;\nfunction  g\t(x)\n{\n", 64},
        {"a function line alone", "function add(a, b) {\n", 0},
        {"a capitalised Var does not count", "Var x\nfunction add(a, b) {\n", 0},
        {"a var inside a word does not count", "covar x\nfunction add(a, b) {\n", 0},
        {"dim and an end sub line", "Dim x\nSub Main()\nEnd Sub\n", 128},
        {"dim and a function line", "dim x\nFunction Twice(n)\n  Twice = n * 2\n", 128},
        {"end if", "dim a\nif a then\nend if\n", 128},
        {"redim does not set dim", "redim x\nend sub\n", 0},
        {"a word beginning with dim", "dimension x\nend sub\n", 0},
        {"end followed by another word", "dim x\nend function\n", 0},
        {"end sub at the end of the file", "dim x\nend sub", 0},
        {"plain prose", "Tell the friend to end the day with dim light.", 0},
    };
    // The odd units 1, 3 and 7 split keywords and, in the wide encodings, single characters too;
    // the answer must not depend on where the cuts fall.
    for (int32_t unit : kReadUnits) {
        for (int encoding : bt_test::kEncodings) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.what) + " encoding " + std::to_string(encoding) + " read unit " +
                             std::to_string(unit));
                const int got = ScanBytes(Widen(c.text, encoding), 4096, encoding, scan_script_buf_for_type, unit);
                EXPECT_EQ(c.expected, std::max(0, got));
            }
        }
    }
    LogCapture log;
    // The var here has a blank on each side, and 0x20 is that blank in both expected log lines.
    ScanBytes("x var y\n", 4096, 0, scan_script_buf_for_type, INT32_MAX);
    EXPECT_TRUE(log.Contains("Checking function(): prev_pbrk=0x20"));
    EXPECT_TRUE(log.Contains("Checking function(): next_pbrk=0x20"));
}

}  // namespace
