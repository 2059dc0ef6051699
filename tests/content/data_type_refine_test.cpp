// The data-type refinement over real files through the file access plug-in: each row gives the
// engine's pair, the file's extension and content, and the pair the refinement must make of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bt_test_text.h"
#include "sapscan_check_dtype.h"
#include "scan_test_util.h"
#include "xeld_log_capture.h"
#include "xeld_scan_fixtures.h"

using bt_test::Widen;

namespace {

class DataTypeRefine : public scan_test::ScanTest {};

struct Pair {
    int32_t type, subtype;
    bool operator==(const Pair &other) const { return type == other.type && subtype == other.subtype; }
};
std::ostream &operator<<(std::ostream &out, const Pair &p) { return out << "(" << p.type << ", " << p.subtype << ")"; }

Pair Refine(const std::string &bytes, const char *extension, Pair pair, int32_t read_unit = INT32_MAX,
            const sk_file_plugin_options *options = nullptr) {
    scan_test::PluginFile file(bytes, options);
    if (!file.plugin()) return {-1000, -1000};
    sctrl_debug_read_unit = read_unit;
    EXPECT_EQ(0, sapscan_check_dtype(file.plugin(), extension, &pair.type, &pair.subtype));
    sctrl_debug_read_unit = INT32_MAX;
    return pair;
}

const std::string kJs = "var total = 0;\nfunction add(a, b) {\n  return a + b;\n}\n";
const std::string kVbs = "Dim x\nSub Main()\n  x = 1\nEnd Sub\n";
const std::string kHtml = "<html><body><p>hi</p></body></html>\n";
const std::string kNotText = "MZ\x07\x01 binary";
const std::string kSwiftMessage =
    "\x01{1:F01BANKDEFFAXXX0000000000}{2:I940BANKDEFFXXXXN}{4:\r\n:20:REF\r\n:25:ACC\r\n-}\x03";
// An MT940 statement as written by tools that end the file with SUB: not text, but SWIFT.
const std::string kMt940 = ":20:REF\n:25:ACC\n:28C:1/1\n:60F:C201231EUR1,00\n:62F:C201231EUR2,00\n:86:x\n\x1a";

struct Case {
    const char *what;
    std::string bytes;
    const char *extension;
    Pair in, out;
};

TEST_F(DataTypeRefine, PairsFromSignatureContentAndExtension) {
    const Case cases[] = {
        // Signatures decide whatever the engine said and whatever the name.
        {"iTut", "iTut and more", "js", {28, -1}, {-1, 8}},
        {"CAR 2.00", "CAR 2.00 archive", nullptr, {4003, -1}, {-1, 4}},
        {"CAR, NUL, 2.01", BT_BYTES("CAR\0" "2.01 archive"), "txt", {117, -1}, {-1, 4}},
        {"50 02 00", BT_BYTES("\x50\x02\x00rest"), nullptr, {-2, -1}, {-1, 7}},
        // Script names are taken without a look at the content.
        {"js typed text", kNotText, "js", {28, -1}, {-1, 1}},
        {"js with a dot and in capitals", kNotText, ".JS", {18, -1}, {-1, 1}},
        {"es", kHtml, "es", {28, -1}, {-1, 2}},
        // Scripts in text.
        {"JavaScript in a txt file", kJs, "txt", {28, -1}, {-1, 1}},
        {"VBScript in plain text", kVbs, nullptr, {18, -1}, {-1, 14}},
        {"JavaScript in UTF-16LE with a mark", "\xFF\xFE" + Widen(kJs, 1), "txt", {28, -1}, {-1, 1}},
        // Markup.
        {"xml with a UTF-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<doc/>\n", nullptr, {28, -1}, {-1, 10}},
        {"svg is tested before xml", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<svg/>\n", nullptr, {28, -1}, {-1, 12}},
        {"xsl", "<xsl:stylesheet version=\"1.0\"/>", nullptr, {18, -1}, {-1, 13}},
        {"xhtml", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\">", nullptr, {28, 1}, {-1, 15}},
        {"hta", "<HTA:APPLICATION id=\"a\"/>", "hta", {5, -1}, {-1, 17}},
        {"html typed plain text", kHtml, nullptr, {18, -1}, {28, 1}},
        {"html typed unknown", kHtml, nullptr, {-2, -1}, {28, 1}},
        {"html in UTF-16LE with a mark", "\xFF\xFE" + Widen(kHtml, 1), nullptr, {28, -1}, {28, 1}},
        {"html in unmarked UTF-16BE", Widen(kHtml, 2), nullptr, {28, -1}, {28, 1}},
        {"CJK html in unmarked UTF-16LE", xeld_test::Utf16(u"<html>" + xeld_test::CjkLine(), true), nullptr,
         {28, 1}, {28, 1}},
        {"CJK html in unmarked UTF-16BE", xeld_test::Utf16(u"<html>" + xeld_test::CjkLine(), false), nullptr,
         {28, -1}, {28, 1}},
        {"a root closed at the end", "<doc>\n<item/>\n</doc>\n", nullptr, {28, -1}, {-1, 10}},
        // Separated values.
        {"two lines of two fields", "a,b\nc,d\n", nullptr, {18, -1}, {-1, 16}},
        {"one such line", "a,b\n", nullptr, {18, -1}, {28, -1}},
        {"one such line named csv", "a,b\n", "CSV", {18, -1}, {-1, 16}},
        // Other text.
        {"html typed text without tags stays", "just words\n", nullptr, {28, 1}, {28, 1}},
        {"a COM program that is text", "just words\n", "com", {5, -1}, {28, -1}},
        // Not text.
        {"not text typed COM", kNotText, "exe", {5, -1}, {-1, 11}},
        {"not text typed COM named com", kNotText, "com", {5, -1}, {5, -1}},
        {"not text typed text", kNotText, nullptr, {28, -1}, {-1, 11}},
        {"not text typed unknown", kNotText, nullptr, {117, -1}, {117, -1}},
        {"not text claimed csv", kNotText, nullptr, {-1, 16}, {-1, 11}},
        // SWIFT files are text whatever their control bytes.
        {"a SWIFT message", kSwiftMessage, "txt", {117, -1}, {28, -1}},
        {"a SWIFT message typed unknown", kSwiftMessage, "TXT", {-2, -1}, {28, -1}},
        {"a SWIFT message not named txt", kSwiftMessage, "dat", {117, -1}, {117, -1}},
        {"an MT940 statement", kMt940, "txt", {5, -1}, {28, -1}},
        {"an MT940 statement typed unknown", kMt940, "txt", {117, -1}, {28, -1}},
        // The system's own names.
        {"alf text", "some words\n", "alf", {18, -1}, {-1, 5}},
        {"otf text", "some words\n", "otf", {28, -1}, {-1, 6}},
        {"sap text", "some words\n", "sap", {28, -1}, {-1, 9}},
        {"sapc csv", "a,b\nc,d\n", "sapc", {18, -1}, {-1, 9}},
        {"html named sap stays html", kHtml, "sap", {28, 1}, {28, 1}},
        {"alf that is not text", kNotText, "alf", {18, -1}, {-1, 11}},
        {"xap", "PK\x03\x04", "xap", {4003, -1}, {4003, 3}},
        {"xap of another type", "PK\x03\x04", "xap", {4002, -1}, {4002, -1}},
        // Types the refinement does not read.
        {"jpeg stays", kHtml, "txt", {4002, -1}, {4002, -1}},
        {"an empty file typed text", "", nullptr, {28, -1}, {-1, 11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.out, Refine(c.bytes, c.extension, c.in));
    }
}

// Text in any charset an engine types as text stays HTML where it holds a tag; the engine's plain
// text type 29 is none that the refinement reads.
TEST_F(DataTypeRefine, TextInEveryCharsetKeepsItsPair) {
    for (const auto &c : xeld_test::CharsetLines()) {
        SCOPED_TRACE(c.charset);
        EXPECT_EQ((Pair{28, 1}), Refine("<html>" + c.line, nullptr, {28, 1}));
        EXPECT_EQ((Pair{29, 0}), Refine("Words first. " + c.line, "txt", {29, 0}));
        EXPECT_EQ((Pair{29, 0}), Refine("Words first. " + c.line + "<script>x()</script>", nullptr, {29, 0}));
    }
}

// The script check and the SWIFT message check read through the stream driver: the same pair
// wherever the reads cut the file.
TEST_F(DataTypeRefine, ScriptAndMessageChecksAtEveryReadUnit) {
    const Case cases[] = {
        {"JavaScript", kJs, "txt", {28, -1}, {-1, 1}},
        {"VBScript", kVbs, nullptr, {18, -1}, {-1, 14}},
        {"a SWIFT message", kSwiftMessage, "txt", {117, -1}, {28, -1}},
        {"JavaScript far into the file", std::string(3000, ' ') + kJs, nullptr, {18, -1}, {-1, 1}},
        {"JavaScript beyond what the reads bring", std::string(9000, ' ') + kJs, nullptr, {18, -1}, {28, -1}},
    };
    for (int32_t unit : scan_test::kReadUnits) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " read unit " + std::to_string(unit));
            EXPECT_EQ(c.out, Refine(c.bytes, c.extension, c.in, unit));
        }
    }
}

// The record's 32-bit size word wraps to 0 at every 4 GiB: a text file of such a size (sparse here,
// after a line of text) is text, not empty.
TEST_F(DataTypeRefine, ATextFileOfWhole4GiBStaysText) {
    for (uint64_t gib : {4, 8}) {
        scan_test::PluginFile file("just words\n");
        ASSERT_EQ(truncate(file.path().c_str(), (off_t)(gib << 30)), 0);
        Pair pair{28, -1};
        EXPECT_EQ(0, sapscan_check_dtype(file.plugin(), nullptr, &pair.type, &pair.subtype));
        EXPECT_EQ((Pair{28, -1}), pair) << gib << " GiB";
    }
}

TEST_F(DataTypeRefine, FailuresOfTheFileKeepTheEnginePairForTheExtensionStep) {
    struct FailCase {
        const char *what;
        sk_file_plugin_options options;
        const char *extension;
        Pair in, out;
        const char *line;
        Pair done;  // the pair before the extension step
    };
    const FailCase cases[] = {
        {"seek fails", {0, SK_FILE_OP_SEEK, -5, 0, 0}, "alf", {28, -1}, {-1, 5},
         "ioplugin->cf_Seek() = 0 failed: -5", {28, -1}},
        {"read fails", {0, SK_FILE_OP_READ, -5, 0, 0}, "js", {18, -1}, {-1, 1},
         "ioplugin->cf_Read() failed: -5", {18, -1}},
        {"read fails, no extension", {0, SK_FILE_OP_READ, -5, 0, 0}, nullptr, {28, -1}, {28, -1},
         "ioplugin->cf_Read() failed: -5", {28, -1}},
        // The text-file classifier cannot read: the file counts as not text.
        {"get-size fails", {0, SK_FILE_OP_GET_SIZE_EX, -5, 0, 0}, "txt", {28, -1}, {-1, 11},
         "ioplugin->cf_GetSize() failed: -5", {-1, 11}},
        {"get-size fails, no 64-bit size", {SK_FILE_OP_GET_SIZE_EX, SK_FILE_OP_GET_SIZE, -5, 0, 0}, "txt",
         {28, -1}, {-1, 11}, "ioplugin->cf_GetSize() failed: -5", {-1, 11}},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(c.out, Refine(kJs, c.extension, c.in, INT32_MAX, &c.options));
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_TRUE(log.Contains("check_dtype() done: dt_type(" + std::to_string(c.done.type) + "," +
                                 std::to_string(c.done.subtype) + ")"));
    }
}

TEST_F(DataTypeRefine, StepsAreLoggedInOrder) {
    LogCapture log;
    EXPECT_EQ((Pair{28, -1}), Refine(kSwiftMessage, "txt", {117, -1}));
    const std::vector<std::string> steps = {
        "bt_gstrs_match(bt_gstrs_file_type_tags,1,",
        "[SCAN] re-classify(0,0) doing: skd_type(117.-1)",
        "check_text_file(0,0) found: 0x01@0/",
        "[SCAN] re-classify(0) done: skd_type(117.-1) matched =0",
        "[SCAN] re-classify file (encoding=0) doing: skd_type(117.-1)",
        "[SCAN] re-classify file done: skd_type(28.-1)",
        "check_dtype() done: dt_type(28,-1)",
    };
    const std::vector<std::string> lines = log.lines();
    size_t at = 0;
    for (const std::string &step : steps) {
        while (at < lines.size() && lines[at].find(step) == std::string::npos) at++;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << step;
    }
    EXPECT_FALSE(log.Contains("SWIFT MT940"));  // the message matched: no statement check
}

}  // namespace
