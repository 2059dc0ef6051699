// The built-in class tables, patterns and keyword groups as compiled at start-up.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "bt_builtins.h"
#include "bt_decode.h"
#include "bt_test_text.h"

using bt_test::kEncodings;
using bt_test::Widen;

namespace {

// Compiles the built-ins before each test and releases them after it, so a row pointer taken in
// one test must not be kept for the next. The ASSERT in SetUp is fatal, so a failed init skips the
// test body.
class BtBuiltins : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(bt_builtins_init(), 0); }
    void TearDown() override { bt_builtins_fini(); }
};

// ASCII only and independent of the locale: 'a' (0x61) becomes 'A' (0x41), while NULs, digits,
// punctuation and bytes from 0x80 up pass through unchanged, so binary keywords keep their length
// and non-letters.
std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 0x20);
    return s;
}

// Gives the stored form of a keyword in the caseless groups, whose rows come back in lower case
// whatever the case of the input.
std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c + 0x20);
    return s;
}

// Match result and the matched keyword (as stored) or "-" for row none, "=" for unchanged.
std::pair<int, std::string> Match(const bt_gstrs_t &g, const std::string &text, int final) {
    // Its address marks a row pointer that the matcher has not written; the contents are not
    // looked at.
    static const bt_str_t sentinel = {};
    const bt_str_t *row = &sentinel;
    int r = bt_gstrs_match(&g, text.data(), text.size(), final, &row);
    // The untouched pointer is tested before null because the two are different outcomes with the
    // same result 0: in the URI scheme group, "javas" sets the row to null while more input may
    // come, but leaves it alone when final is 1.
    if (row == &sentinel) return {r, "="};
    if (!row) return {r, "-"};
    // Built with the explicit size, as UTF-16 rows and some binary keywords contain NUL bytes.
    return {r, std::string((const char *)row->bytes, row->size)};
}

TEST_F(BtBuiltins, SixteenKeywordTablesOf285RowsEachCompiledWhole) {
    ASSERT_EQ(bt_builtin_group_count, 16u);
    size_t rows = 0;
    for (size_t i = 0; i < bt_builtin_group_count; ++i) {
        const bt_builtin_group &t = bt_builtin_groups[i];
        rows += t.count;
        for (size_t e = 0; e < t.ngroups; ++e) {
            // A compiled group holds as many rows as its source table; a smaller count would mean
            // that a row was lost on the way.
            EXPECT_EQ(t.groups[e].count, t.count) << t.name << " " << e;
            // A lone group has no flags. In a set of three, 0x8 is common to all, and the UTF-16
            // groups add one bit for their byte order: 0x8 for index 0, 0x18 for index 1
            // (little-endian), 0x28 for index 2 (big-endian).
            unsigned flags = t.ngroups == 1 ? 0 : 0x8 | (e == 1 ? 0x10 : e == 2 ? 0x20 : 0);
            EXPECT_EQ(t.groups[e].flags, flags) << t.name << " " << e;
        }
    }
    EXPECT_EQ(rows, 285u);
    // Compares addresses, so this pins the order of the first two tables as well as their
    // presence.
    EXPECT_EQ(bt_builtin_groups[0].groups, &bt_gstrs_file_type_tags);
    EXPECT_EQ(bt_builtin_groups[1].groups, &bt_gstrs_pdf_js);
}

// A mistyped row, a bad sort or a bucket fault makes some keyword miss its own text here.
TEST_F(BtBuiltins, EveryKeywordMatchesItsOwnTextWithItsId) {
    for (size_t i = 0; i < bt_builtin_group_count; ++i) {
        const bt_builtin_group &t = bt_builtin_groups[i];
        for (size_t e = 0; e < t.ngroups; ++e) {
            for (size_t r = 0; r < t.count; ++r) {
                // Takes the length from the row, since a keyword may have a NUL inside and would
                // be cut short as a C string.
                const std::string text(t.rows[r].text, t.rows[r].len);
                std::vector<std::string> inputs = {text};
                // Only sets of three are caseless; a lone group is case-sensitive and would
                // rightly reject the changed text.
                if (t.ngroups == 3) inputs.push_back(Upper(text));
                for (const std::string &input : inputs) {
                    // The group's index in its set is also the encoding number: 0 for 8-bit, 1 for
                    // UTF-16LE, 2 for UTF-16BE.
                    const std::string encoded = Widen(input, (int)e);
                    const bt_str_t *row = nullptr;
                    // Final is 1 because the input ends with the keyword: one that is also the
                    // start of a longer keyword would otherwise stay undecided, with result 0 and
                    // a null row.
                    ASSERT_EQ(bt_gstrs_match(&t.groups[e], encoded.data(), encoded.size(), 1, &row), 0)
                        << t.name << "[" << e << "] " << input;
                    ASSERT_NE(row, nullptr) << t.name << "[" << e << "] " << input;
                    EXPECT_EQ(row->id, t.rows[r].id) << t.name << "[" << e << "] " << input;
                    // Sizes count bytes, not characters, so a 7-letter keyword gives 14 in UTF-16.
                    // The check also catches a shorter keyword winning over the full one.
                    EXPECT_EQ(row->size, encoded.size()) << t.name << "[" << e << "] " << input;
                }
            }
        }
    }
}

TEST_F(BtBuiltins, ScriptTagAndUriSchemeGroupsInEachEncoding) {
    struct Case {
        const bt_gstrs_t *groups;  // the array of three
        std::string input;
        // 1 says that no more input follows, so a keyword that could still grow into a longer one
        // is settled at once.
        int final;
        // 1 means that no keyword can match; 0 covers both a match and an undecided input, which
        // only the row tells apart.
        int expect_result;
        std::string expect_row;  // "-" none, "=" unchanged
    };
    const bt_gstrs_t *script = bt_gstrs_html_script_tags, *scheme = bt_gstrs_uri_scheme_tags;
    const Case cases[] = {
        {script, "<!--[if IE]>", 0, 0, "<!--[if"},
        {script, "<!-- x", 0, 0, "<!--"},
        {script, "<!--", 0, 0, "-"},
        {script, "<!--", 1, 0, "<!--"},
        {script, "<SCRIPT", 0, 0, "<script"},
        {script, "<stylo", 0, 1, "="},
        {script, "<!---!> ", 0, 0, "<!---!>"},
        {script, "<xsl:attribute ", 0, 0, "<xsl:attribute"},
        {script, "</xsl:Attribute>", 0, 0, "</xsl:attribute"},
        {script, "<", 0, 0, "="},
        {scheme, "https://x", 0, 0, "https://"},
        {scheme, "HTTP://x", 0, 0, "http://"},
        {scheme, "javas", 0, 0, "-"},
        {scheme, "javas", 1, 0, "="},
        {scheme, "data", 0, 0, "="},  // shorter than the shortest keyword
        {scheme, "data", 1, 0, "="},
        {scheme, "xyz:alert", 0, 1, "="},
        {scheme, "xyz:", 1, 0, "="},  // shorter than "data:": undecided, even with final
        {scheme, "JavaScript:alert(1)", 1, 0, "javascript:"},
    };
    for (int e : kEncodings) {
        for (const Case &c : cases) {
            auto got = Match(c.groups[e], Widen(c.input, e), c.final);
            // The markers "-" and "=" are one character long and must stay as Match returns them;
            // anything longer is a keyword and is widened to the bytes stored in that encoding's
            // group.
            std::string expect_row = c.expect_row.size() > 1 ? Widen(c.expect_row, e) : c.expect_row;
            EXPECT_EQ(got, std::make_pair(c.expect_result, expect_row)) << c.input << " encoding " << e;
        }
    }
}

// The little-endian text starts with '<' and a NUL: the big-endian group wants the NUL first and
// the 8-bit group wants '/' second, so both answer 1. The closing '>' lies past the keyword: 18
// bytes go in, and the matched row has 16.
TEST_F(BtBuiltins, Utf16TextMatchesOnlyTheGroupOfItsByteOrder) {
    const std::string le = Widen("</SCRIPT>", 1), be = Widen("</SCRIPT>", 2);
    EXPECT_EQ(Match(bt_gstrs_html_pcdata_end_tags[1], le, 0).second, Widen("</script", 1));
    EXPECT_EQ(Match(bt_gstrs_html_pcdata_end_tags[2], le, 0).first, 1);
    EXPECT_EQ(Match(bt_gstrs_html_pcdata_end_tags[0], le, 0).first, 1);
    EXPECT_EQ(Match(bt_gstrs_html_pcdata_end_tags[2], be, 0).second, Widen("</script", 2));
    EXPECT_EQ(Match(bt_gstrs_html_pcdata_end_tags[1], be, 0).first, 1);
}

TEST_F(BtBuiltins, RowsGivenAsBytesAndTheDoctypeKeyword) {
    const std::string doctype = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML";
    ASSERT_EQ(doctype.size(), 40u);
    EXPECT_EQ(Match(bt_gstrs_html_file_tags[0], doctype + " 1.0", 1).second, Lower(doctype));
    EXPECT_EQ(Match(bt_gstrs_html_file_leading_tags[2], Widen(doctype, 2), 1).second, Widen(Lower(doctype), 2));
    struct Case {
        std::string input;
        int id;
    };
    // The first text is split after its NUL because the escape would otherwise take in the digit 2
    // as octal; it and the third carry explicit lengths to keep the bytes after the NUL.
    const Case cases[] = {
        {std::string("CAR\0" "2.00", 8), 1}, {"CAR 2.01", 1}, {std::string("P\x02\0x", 4), 2},
        {"\xEF\xBB\xBF<", 4},                 {"\xFF\xFE<", 5}, {"\xFE\xFF\0", 6},
        {"iTut", 3},
    };
    for (const Case &c : cases) {
        const bt_str_t *row = nullptr;
        EXPECT_EQ(bt_gstrs_match(&bt_gstrs_file_type_tags, c.input.data(), c.input.size(), 1, &row), 0)
            << bt_test::Hex(c.input);
        ASSERT_NE(row, nullptr) << bt_test::Hex(c.input);
        EXPECT_EQ(row->id, c.id) << bt_test::Hex(c.input);
    }
    // The file-type and PDF groups are case-sensitive.
    EXPECT_EQ(Match(bt_gstrs_file_type_tags, "itut", 1).first, 1);
    EXPECT_EQ(Match(bt_gstrs_pdf_js, "/js ", 1).first, 1);
    // In a PDF name #4a stands for J and #53 for S, so this is /JS with both letters escaped; the
    // '(' after it is not part of the row.
    EXPECT_EQ(Match(bt_gstrs_pdf_js, "/#4a#53(", 1).second, "/#4a#53");
}

TEST_F(BtBuiltins, SinglePatternsMatchTheirTextInEachEncoding) {
    struct Case {
        const bt_str_t *patterns;
        size_t n;  // 1: encoding 0, case-sensitive; 3: caseless, one per encoding
        std::string text;
    };
    const Case cases[] = {
        {&bt_str_pkzip, 1, "PK\x03\x04"},
        {&bt_str_pdf_script, 1, "/SCRIPT"},
        {&bt_str_gif_89, 1, "GIF89a"},
        {&bt_str_gif_87, 1, "GIF87a"},
        {bt_str_html_comment_end, 3, "-->"},
        {bt_str_html_comment_excl_end, 3, "--!>"},
        {bt_str_html_style_end, 3, "</style"},
        {bt_str_html_cond_reveal_end, 3, "<![endif]>"},
        {bt_str_uri_charset, 3, "charset"},
        {bt_str_uri_base64, 3, "base64"},
        {bt_str_meta_content_url, 3, "url"},
        {bt_str_meta_content_charset, 3, "charset"},
        {bt_str_meta_content_utf7, 3, "utf-7"},
        {bt_str_js_var, 3, "var"},
        {bt_str_js_function, 3, "function"},
        {bt_str_vbs_dim, 3, "dim"},
        {bt_str_vbs_end, 3, "end"},
        {bt_str_asp_rem, 3, "rem"},
        {bt_str_asp_comment, 3, "<%--"},
        {bt_str_asp_comment_end, 3, "--%>"},
        {bt_str_asp_php, 3, "<?php"},
    };
    for (const Case &c : cases) {
        for (size_t e = 0; e < c.n; ++e) {
            const bt_str_t &p = c.patterns[e];
            const std::string text = Widen(c.text, (int)e), upper = Widen(Upper(c.text), (int)e);
            EXPECT_EQ(std::string((const char *)p.bytes, p.size), text) << c.text << " " << e;
            int matched = 0;
            // Upper-casing must break a case-sensitive pattern only if it changes it: "GIF89a"
            // becomes "GIF89A" and fails with 1, but "/SCRIPT" stays the same and still gives 0.
            EXPECT_EQ(bt_str_match(&p, upper.data(), upper.size(), &matched), c.n == 1 && upper != text ? 1 : 0)
                << c.text << " " << e;
            EXPECT_EQ(bt_str_match(&p, text.data(), text.size(), &matched), 0) << c.text << " " << e;
            EXPECT_EQ(matched, 1) << c.text << " " << e;
        }
    }
}

// strchr also finds the terminating NUL of the set, so without the test for 0 byte 0 would count
// as a member of every set.
bool In(const char *set, int c) { return c != 0 && strchr(set, c) != nullptr; }
bool Alnum(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The member lists of every class, written as predicates.
unsigned ExpectedMask(const bt_chars_t *table, int c) {
    const char *white = "\t\n\v\f\r ";
    // Unlike white, this leaves out the vertical tab, which the HTML table puts in class 0x40
    // instead.
    const char *blanks = "\t\n\f\r ";
    // Classes overlap, so the bits add up: in the HTML table byte 0 belongs to 0x40 and 0x80 and
    // must have the mask 0xC0.
    unsigned m = 0;
    if (table == &bt_chars_html_chars) {
        m |= c == '>' ? 0x1 : 0;
        m |= In(blanks, c) ? 0x2 : 0;
        m |= c == '\'' ? 0x4 : 0;
        m |= c == '"' ? 0x8 : 0;
        m |= c == '=' ? 0x10 : 0;
        m |= c == '/' ? 0x20 : 0;
        m |= c == 0 || c == '\v' ? 0x40 : 0;
        m |= c == 0 ? 0x80 : 0;
        m |= c == '<' ? 0x100 : 0;
        m |= c == '`' ? 0x200 : 0;
    } else if (table == &bt_chars_uri_chars) {
        m |= In("jJ", c) ? 0x1 : 0;
        m |= In("dD", c) ? 0x2 : 0;
        m |= In(white, c) ? 0x4 : 0;
        m |= In(",;", c) ? 0x8 : 0;
        // Overlaps the white-space class: a space gets 0x4 and 0x10, so 0x14, while a backquote
        // gets 0x10 alone.
        m |= (c >= 0x01 && c <= 0x20) || c == '`' ? 0x10 : 0;
    } else if (table == &bt_chars_meta_content_chars) {
        m |= In(white, c) ? 0x1 : 0;
        m |= In(";,", c) ? 0x2 : 0;
    } else if (table == &bt_chars_js_chars) {
        // Lists 'v' but not 'V': 'v' has the mask 0x3, 'V' only 0x2 from the next class.
        m |= In("defvDEF", c) ? 0x1 : 0;
        m |= Alnum(c) || c == '_' || c == '$' ? 0x2 : 0;
        m |= In(" \t\f\v", c) ? 0x4 : 0;
        m |= In("\r\n", c) ? 0x8 : 0;
        m |= In("(){", c) ? 0x10 : 0;
    } else if (table == &bt_chars_asp_chars) {
        // Vertical tab and form feed are members, tab, line feed and carriage return are not, and
        // neither is byte 0. The upper range works because c is an int from 0 to 255, not a signed
        // char.
        m |= (c >= 0x01 && c <= 0x1F && !In("\t\n\r", c)) || c >= 0x7F ? 0x1 : 0;
        // Several members have a class of their own below as well: '"' ends up as 0x22, '%' as
        // 0x82 and the backslash as 0x102, which no longer fits in 8 bits.
        m |= In("\"%'/<Rr\\", c) ? 0x2 : 0;
        m |= c == '\n' ? 0x4 : 0;
        m |= c == '*' ? 0x8 : 0;
        m |= c == '-' ? 0x10 : 0;
        m |= c == '"' ? 0x20 : 0;
        m |= c == '<' ? 0x40 : 0;
        m |= c == '%' ? 0x80 : 0;
        m |= c == '\\' ? 0x100 : 0;
    } else if (table == &bt_chars_css_chars) {
        m |= In("uUeE", c) ? 0x1 : 0;
        m |= In(blanks, c) ? 0x2 : 0;
        m |= c == '\'' ? 0x4 : 0;
        m |= c == '"' ? 0x8 : 0;
        m |= c == ')' ? 0x10 : 0;
        m |= c == '/' ? 0x20 : 0;
        // Tab, line feed and carriage return are blanks too and get 0x42; form feed is a blank
        // only and keeps 0x2.
        m |= In("&\t\n\r", c) ? 0x40 : 0;
    } else if (table == &bt_chars_pdf_chars) {
        m |= In(white, c) ? 0x1 : 0;
    } else if (table == &bt_chars_swift_chars) {
        m |= In("\t ", c) ? 0x1 : 0;
        m |= c == '\n' ? 0x2 : 0;
        m |= In("{}", c) ? 0x4 : 0;
    }
    return m;
}

TEST_F(BtBuiltins, ClassTablesHoldExactlyTheirMembers) {
    const std::pair<const char *, const bt_chars_t *> tables[] = {
        {"html", &bt_chars_html_chars}, {"uri", &bt_chars_uri_chars}, {"meta", &bt_chars_meta_content_chars},
        {"js", &bt_chars_js_chars},     {"asp", &bt_chars_asp_chars}, {"css", &bt_chars_css_chars},
        {"pdf", &bt_chars_pdf_chars},   {"swift", &bt_chars_swift_chars},
    };
    for (const auto &[name, table] : tables)
        for (int c = 0; c < 256; ++c) EXPECT_EQ(table->mask[c], ExpectedMask(table, c)) << name << " byte " << c;
}

// Does without the fixture, since it must control each init and fini itself.
TEST(BtBuiltinsLifecycle, ASecondInitChangesNothingAndFiniAllowsAFreshStart) {
    ASSERT_EQ(bt_builtins_init(), 0);
    // Keeps the addresses from the first init; finding them unchanged shows that the second one
    // did not build the tables again.
    const bt_str_t *items = bt_gstrs_html_event_tags[1].items;
    const uint8_t *bytes = bt_str_gif_89.bytes;
    EXPECT_EQ(bt_builtins_init(), 0);
    EXPECT_EQ(bt_gstrs_html_event_tags[1].items, items);
    EXPECT_EQ(bt_str_gif_89.bytes, bytes);
    EXPECT_EQ(bt_html_decode_get_type("&lt;", 4, 0), 1);

    // One fini undoes both inits, so the calls are not counted. The entity decoder depends on the
    // same start-up: its answer for the same text goes from 1 to -1.
    bt_builtins_fini();
    EXPECT_EQ(bt_gstrs_html_event_tags[1].count, 0u);
    EXPECT_EQ(bt_str_gif_89.bytes, nullptr);
    EXPECT_EQ(bt_html_decode_get_type("&lt;", 4, 0), -1);
    // A released group is empty and answers "no match", so matching against it after fini is
    // defined.
    EXPECT_EQ(Match(bt_gstrs_html_event_tags[0], "onclick", 1).first, 1);

    ASSERT_EQ(bt_builtins_init(), 0);
    EXPECT_EQ(Match(bt_gstrs_html_event_tags[0], "onClick", 1).second, "onclick");
    bt_builtins_fini();
}

}  // namespace
