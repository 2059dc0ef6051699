// Single patterns and keyword groups: compile errors, the compiled layout, and the match outcomes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bt_str.h"
#include "bt_test_text.h"

using bt_test::Widen;

namespace {

// A pattern compiled for the test and freed with it.
struct Pattern {
    explicit Pattern(const std::string &text, unsigned flags = 0) {
        rc = bt_str_init(&p, text.data(), text.size(), flags);
    }
    ~Pattern() { bt_str_fini(&p); }
    bt_str_t p;
    int rc;
};

struct Group {
    Group(const std::vector<bt_tag_t> &rows, unsigned flags) {
        rc = bt_gstrs_init(&g, rows.data(), rows.size(), flags);
    }
    ~Group() { bt_gstrs_fini(&g); }
    // Match result and the matched id (0 none, -1 row left at the sentinel).
    std::pair<int, int> Match(const std::string &text, int final) const {
        static const bt_str_t sentinel = {};
        const bt_str_t *row = &sentinel;
        int r = bt_gstrs_match(&g, text.data(), text.size(), final, &row);
        return {r, row == &sentinel ? -1 : row ? row->id : 0};
    }
    bt_gstrs_t g;
    int rc;
};

bt_tag_t Tag(const char *text, uint16_t id) { return {text, (uint8_t)strlen(text), id}; }

TEST(BtStrInit, RefusesEmptyAndOverlongPatternsAndLeavesThemEmpty) {
    struct Case {
        std::string text;
        unsigned flags;
        int expect;
    };
    const Case cases[] = {
        {std::string(255, 'a'), 0, 0},
        {std::string(256, 'a'), 0, -22},
        {std::string(127, 'a'), BT_STR_UTF16LE, 0},  // 254 encoded bytes
        {std::string(128, 'a'), BT_STR_UTF16BE, -22},
        {std::string(255, 'a'), BT_STR_CASELESS | BT_STR_UTF16LE, -22},
        {"", 0, -22},
    };
    for (const Case &c : cases) {
        Pattern pattern(c.text, c.flags);
        EXPECT_EQ(pattern.rc, c.expect) << c.text.size() << " flags " << c.flags;
        if (c.expect == 0) continue;
        EXPECT_EQ(pattern.p.bytes, nullptr);
        EXPECT_EQ(pattern.p.size, 0);
        // An empty pattern matches nowhere, even where an empty compare would succeed.
        int matched = 7;
        EXPECT_EQ(bt_str_match(&pattern.p, "aaaa", 4, &matched), 1);
        matched = 7;
        EXPECT_EQ(bt_str_search(&pattern.p, "aaaa", 4, 0, &matched), 4u);
        EXPECT_EQ(matched, 7);
    }
}

TEST(BtStrInit, CaselessPatternsStoreLowerCaseAndAFoldMaskAtLetters) {
    Pattern le("A-z", BT_STR_CASELESS | BT_STR_UTF16LE);
    ASSERT_EQ(le.rc, 0);
    ASSERT_EQ(le.p.size, 6);
    EXPECT_EQ(std::string((char *)le.p.bytes, 6), std::string("a\0-\0z\0", 6));
    EXPECT_EQ(std::string((char *)le.p.fold, 6), std::string("\x20\0\0\0\x20\0", 6));

    Pattern be("A-z", BT_STR_CASELESS | BT_STR_UTF16BE);
    ASSERT_EQ(be.rc, 0);
    EXPECT_EQ(std::string((char *)be.p.fold, 6), std::string("\0\x20\0\0\0\x20", 6));

    Pattern plain("A-z");
    EXPECT_EQ(plain.p.fold, nullptr);
    EXPECT_EQ(std::string((char *)plain.p.bytes, 3), "A-z");
}

TEST(BtStrMatch, ComparesCaselessOnlyAtLettersAndReportsShortDataAsUndecided) {
    struct Case {
        std::string pattern;
        unsigned flags;
        std::string input;
        int expect_result, expect_matched;
    };
    const Case cases[] = {
        {"</script", BT_STR_CASELESS, "</SCRIPT>", 0, 1},
        {"</script", BT_STR_CASELESS, "</ScRiPt", 0, 1},
        {"</script", BT_STR_CASELESS, "</scripx", 1, 0},
        {"</script", BT_STR_CASELESS, "</scr", 0, 0},
        {"GIF89a", 0, "gif89a", 1, 0},
        {"GIF89a", 0, "GIF89a!", 0, 1},
        {"@[", BT_STR_CASELESS, "`{", 1, 0},  // 0x40|0x20 is 0x60: only letters fold
        {"a-z", BT_STR_CASELESS, "A-Z", 0, 1},
        {"a-z", BT_STR_CASELESS, "A\x0dZ", 1, 0},
    };
    for (const Case &c : cases) {
        Pattern pattern(c.pattern, c.flags);
        ASSERT_EQ(pattern.rc, 0);
        // Read at an odd address too: the 4-byte loads must not depend on alignment.
        std::string shifted = "x" + c.input;
        for (const char *input : {(const char *)c.input.data(), (const char *)shifted.data() + 1}) {
            int matched = 7;
            EXPECT_EQ(bt_str_match(&pattern.p, input, c.input.size(), &matched), c.expect_result)
                << c.pattern << " / " << c.input;
            EXPECT_EQ(matched, c.expect_matched) << c.pattern << " / " << c.input;
        }
    }
}

TEST(BtStrSearch, FindsTheFirstCandidateThatDoesNotDiffer) {
    Pattern script("</script", BT_STR_CASELESS);
    Pattern charset("charset", BT_STR_CASELESS);
    struct Case {
        const bt_str_t *pattern;
        std::string text;
        size_t expect;
        int expect_matched;  // 7: left unchanged
    };
    const Case cases[] = {
        {&script.p, "abc</x", 3, 0},  // fewer bytes than the pattern remain
        {&script.p, "abc", 3, 7},
        {&script.p, "xx</SCRIPT>", 2, 1},
        {&script.p, "a</b</script", 4, 1},
        {&script.p, "", 0, 7},
        {&charset.p, "x; CHARSET=", 3, 1},  // a caseless first letter is found in either case
        {&charset.p, "cc Charset", 3, 1},
    };
    for (const Case &c : cases) {
        int matched = 7;
        EXPECT_EQ(bt_str_search(c.pattern, c.text.data(), c.text.size(), 0, &matched), c.expect) << c.text;
        EXPECT_EQ(matched, c.expect_matched) << c.text;
    }
}

TEST(BtStrSearch, Utf16TextMatchesOnlyThePatternOfItsByteOrder) {
    Pattern le("</script", BT_STR_CASELESS | BT_STR_UTF16LE);
    Pattern be("</script", BT_STR_CASELESS | BT_STR_UTF16BE);
    const std::string text_le = Widen("ab</SCRIPT>", 1), text_be = Widen("ab</SCRIPT>", 2);
    int matched = 7;
    EXPECT_EQ(bt_str_search(&le.p, text_le.data(), text_le.size(), 1, &matched), 4u);
    EXPECT_EQ(matched, 1);
    matched = 7;
    EXPECT_EQ(bt_str_search(&be.p, text_be.data(), text_be.size(), 2, &matched), 4u);
    EXPECT_EQ(matched, 1);

    matched = 7;
    EXPECT_EQ(bt_str_search(&le.p, text_be.data(), text_be.size(), 1, &matched), text_be.size());
    EXPECT_EQ(matched, 7);
    EXPECT_EQ(bt_str_search(&be.p, text_le.data(), text_le.size(), 2, &matched), text_le.size());
    EXPECT_EQ(matched, 7);
    EXPECT_EQ(bt_str_match(&le.p, text_be.data() + 4, text_be.size() - 4, &matched), 1);

    // A '<' byte with a non-zero high byte (U+013C) or off a unit boundary is no candidate.
    const std::string tricky = std::string("<\x01", 2) + "x" + Widen("</script", 1);
    EXPECT_EQ(bt_str_search(&le.p, tricky.data(), tricky.size(), 1, &matched), tricky.size() & ~size_t(1));
    const std::string aligned = std::string("<\x01", 2) + Widen("</script", 1);
    EXPECT_EQ(bt_str_search(&le.p, aligned.data(), aligned.size(), 1, &matched), 2u);
}

TEST(BtGstrsInit, RefusesNoRowsAndFailsWholeOnABadRow) {
    bt_gstrs_t g;
    memset(&g, 0xA5, sizeof g);
    EXPECT_EQ(bt_gstrs_init(&g, nullptr, 0, 0), -22);
    EXPECT_EQ(g.count, 0u);
    EXPECT_EQ(g.items, nullptr);

    const std::string long_text(128, 'x');  // fits encoding 0, not UTF-16
    std::vector<bt_tag_t> rows = {Tag("ab", 1), {long_text.c_str(), 128, 2}};
    Group ok(rows, BT_STR_CASELESS);
    EXPECT_EQ(ok.rc, 0);
    Group bad(rows, BT_STR_CASELESS | BT_STR_UTF16LE);
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.g.count, 0u);
    EXPECT_EQ(bad.g.items, nullptr);
    EXPECT_EQ(bad.Match(Widen("ab", 1), 1).first, 1);
    EXPECT_EQ(bad.Match("", 0).first, 1);  // an empty group matches nothing, even on no data
}

TEST(BtGstrsInit, SortsPrefixesFirstAndBucketsByTheByteAfterTheCommonPrefix) {
    Group g({Tag("<!--[if", 13), Tag("<!---!>", 12), Tag("<!--!>", 12), Tag("<!--", 12), Tag("<![if", 14)},
            BT_STR_CASELESS);
    ASSERT_EQ(g.rc, 0);
    std::vector<std::string> order;
    for (uint32_t i = 0; i < g.g.count; ++i) order.emplace_back((char *)g.g.items[i].bytes, g.g.items[i].size);
    EXPECT_EQ(order, (std::vector<std::string>{"<!--", "<!--!>", "<!---!>", "<!--[if", "<![if"}));
    EXPECT_EQ(g.g.prefix_len, 2u);
    EXPECT_EQ(std::string((char *)g.g.prefix, 2), "<!");
    EXPECT_EQ(g.g.shortest, 4u);
    EXPECT_EQ(g.g.longest, 7u);
    EXPECT_EQ(g.g.bucket[(uint8_t)'-'], 1);
    EXPECT_EQ(g.g.items[0].last, 3);
    EXPECT_EQ(g.g.bucket[(uint8_t)'['], 5);
    EXPECT_EQ(g.g.items[4].last, 4);

    // The prefix stops one byte short of the shortest keyword, and at 32 bytes.
    Group capped({Tag("<!--", 1), Tag("<!--x", 2)}, 0);
    EXPECT_EQ(capped.g.prefix_len, 3u);
    const std::string a40(40, 'a'), a40b = a40 + "b";
    Group long_prefix({{a40.c_str(), 40, 1}, {a40b.c_str(), 41, 2}}, 0);
    EXPECT_EQ(long_prefix.g.prefix_len, 32u);
    EXPECT_EQ(long_prefix.Match(a40b, 0), std::make_pair(0, 2));
    Group no_prefix({Tag("ab", 1), Tag("b", 2)}, 0);
    EXPECT_EQ(no_prefix.g.prefix_len, 0u);

    // Caseless groups share each lower-case letter's bucket with its capital.
    Group caseless({Tag("Sub", 1), Tag("if", 2)}, BT_STR_CASELESS);
    EXPECT_EQ(caseless.g.bucket[(uint8_t)'S'], caseless.g.bucket[(uint8_t)'s']);
    EXPECT_EQ(caseless.g.bucket[(uint8_t)'I'], caseless.g.bucket[(uint8_t)'i']);
    EXPECT_EQ(caseless.Match("SUB", 1), std::make_pair(0, 1));
    EXPECT_EQ(caseless.Match("If", 1), std::make_pair(0, 2));
}

TEST(BtGstrsMatch, LongestFullMatchWinsAndShortDataIsUndecided) {
    Group g({Tag("ab", 1), Tag("abcd", 2), Tag("abce", 3), Tag("xyz", 4)}, 0);
    ASSERT_EQ(g.rc, 0);
    struct Case {
        std::string input;
        int final;
        int expect_result, expect_id;  // id 0: row none, -1: row unchanged
    };
    const Case cases[] = {
        {"abcd", 0, 0, 2},
        {"abce!", 0, 0, 3},
        {"abc", 0, 0, 0},   // a longer keyword may still match
        {"abc", 1, 0, 1},   // final keeps the longest full match
        {"abx", 0, 0, 1},
        {"xy", 0, 0, 0},
        {"xy", 1, 0, -1},   // undecided, nothing matched in full
        {"a", 1, 0, -1},    // shorter than the shortest keyword
        {"q", 0, 0, -1},
        {"qq", 0, 1, -1},
        {"ax", 0, 1, -1},
        {"xyq", 0, 1, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(g.Match(c.input, c.final), std::make_pair(c.expect_result, c.expect_id))
            << c.input << " final " << c.final;
}

// The inline test the scanners ask before a match: where it tells a miss, the match misses, and
// it tells one at the byte after the bucket's as well (a group of keywords with no common prefix).
TEST(BtGstrsNoneAt, TellsAMissOnlyWhereTheMatchMissesByTheBucketOrTheByteAfter) {
    struct Case {
        std::vector<bt_tag_t> rows;
        unsigned flags;
        int encoding;  // of the inputs
    };
    const Case cases[] = {
        {{Tag("url(", 41), Tag("expression(", 42)}, BT_STR_CASELESS, 0},
        {{Tag("url(", 41), Tag("expression(", 42)}, BT_STR_CASELESS | BT_STR_UTF16LE, 1},
        {{Tag("url(", 41), Tag("expression(", 42)}, BT_STR_CASELESS | BT_STR_UTF16BE, 2},
        {{Tag("</style", 30), Tag("</script", 1), Tag("<!--", 12)}, BT_STR_CASELESS, 0},
        {{Tag("ab", 1), Tag("b", 2)}, 0, 0},  // an item ends at the bucket's byte: no look past it
        {{Tag("Ab", 1), Tag("xY", 2)}, 0, 0},
    };
    const std::string alphabet("uUrRlLeExX(<!/-sStTyab\0", 23);
    for (const Case &c : cases) {
        Group g(c.rows, c.flags);
        ASSERT_EQ(g.rc, 0);
        int misses = 0;
        std::string text;
        // Every text of up to 4 characters of the alphabet, followed by a few more.
        std::vector<size_t> digits;
        for (size_t n = 1; n <= 4; ++n) {
            digits.assign(n, 0);
            for (;;) {
                text.clear();
                for (size_t d : digits) text += alphabet[d];
                const std::string input = Widen(text + "(((((((((((", c.encoding);
                if (bt_gstrs_none_at(&g.g, input.data(), input.size())) {
                    ++misses;
                    EXPECT_EQ(g.Match(input, 0).first, 1) << text;
                    EXPECT_EQ(g.Match(input, 1).first, 1) << text;
                }
                size_t i = 0;
                while (i < n && ++digits[i] == alphabet.size()) digits[i++] = 0;
                if (i == n) break;
            }
        }
        EXPECT_GT(misses, 0);
    }
    Group css({Tag("url(", 41), Tag("expression(", 42)}, BT_STR_CASELESS);
    for (const char *text : {"eaaa", "ulrl(", "e x(", "uu((("}) EXPECT_TRUE(bt_gstrs_none_at(&css.g, text, strlen(text))) << text;
    // Short data is undecided, never a miss; nor is a keyword's start in any case.
    for (const char *text : {"ea", "uRL(", "EXpr", "url(", "exPRESSION("})
        EXPECT_FALSE(bt_gstrs_none_at(&css.g, text, strlen(text))) << text;
}

}  // namespace
