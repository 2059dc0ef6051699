// Filter compiler, the two small matchers of type definitions: byte-pattern expressions compiled
// and run over texts, and Horspool search against std::search.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kvc.h"

namespace {

// The case tables are built once for the whole suite, before its first test. One test reads
// trlower directly, so a test that folds case belongs to this fixture and not to a bare TEST.
class KvcMatchers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvc_build_case_tables(); }
};

// The tests below pin the layout: word 0 the optional positions, 1 and 2 the start and end of a
// run of them, 3 to 258 one mask per byte value, 259 the repeating positions, 260 and 261 the
// first and last position of an alternative, 262 the anchor.
struct Table {
    uint32_t w[KVX_BPREG_TABLE_WORDS];
};

// Index of the byte that ends the first match of expression in text, from state 0; -1 none.
int first_match(const std::string &expression, const std::string &text) {
    Table t;
    // EXPECT rather than ASSERT, because the function returns a value. The expression must not be
    // empty: compiling one writes nothing, and t starts out uninitialised.
    EXPECT_EQ(0, bpreg_compile(expression.c_str(), 0, t.w)) << expression;
    uint32_t state = 0;
    return bpreg_scan(t.w, &state, reinterpret_cast<const uint8_t *>(text.data()), int(text.size()));
}

TEST_F(KvcMatchers, ExpressionsFindTheirTexts) {
    struct Case {
        const char *expression;
        std::string text;
        int at; // index of the byte that ends the match, -1 none
    };
    // "ab?c" fails on "abbc" because after one b only c may follow. A reversed range such as [c-a]
    // compiles but holds none of a, b, c. The text "a\x01" "c" is split so that the hex escape
    // does not take in the c. A complemented class also holds bytes above 127, hence the 0xff row.
    const Case cases[] = {
        {"ab?c", "ac", 1},
        {"ab?c", "abc", 2},
        {"ab?c", "abbc", -1},
        {"ab*c", "ac", 1},
        {"ab*c", "xxabbbc", 6},
        {"ab+c", "ac", -1},
        {"ab+c", "abc", 2},
        {"ab+c", "abbbc", 4},
        // Anchored: the state dies on the first byte, reported there.
        {"^GET", " GET /", 0},
        {"^GET", "GET /", 2},
        {"[a-c]\\d", "a1", 1},
        {"[a-c]\\d", "zzc9", 3},
        {"[a-c]\\d", "d1", -1},
        {"[^a-c]", "abc", -1},
        {"[^a-c]", "abd", 2},
        {"[^a-c]", "\xff", 0},
        {"[c-a]", "abc", -1},
        {"abc|xyz", "..xyz", 4},
        {"abc|xyz", "abc", 2},
        {"a\\.c", "a\x01" "c", 2},
        {"a\\Dc", "a1c", -1},
        {"a\\Dc", "a-c", 2},
        {"\\s\\w\\p", "\tZ!", 2},
        {"\\s\\w\\p", " Z0", -1},
        {"[\\d_]x", "_x", 1},
        {"a\\|b", "a|b", 2},
        {"[[\\]]", "]", 0},
        {"\\x41\\x42", "zAB", 2},
        {"\\x41\\x42", "ab", -1},
        {"\\C", "q", 0},
        {"x\\cy", "xqy", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.at, first_match(c.expression, c.text)) << c.expression << " on \"" << c.text << "\"";
}

TEST_F(KvcMatchers, FaultyExpressionsAreRefused) {
    // Each position takes one bit of a 32-bit mask, so 32 letters just fit and a 33rd is refused,
    // also when it stands in another alternative.
    const std::string positions32(32, 'a');
    // A 256th token is one too many, even with few positions.
    const std::string tokens255 = "a" + std::string(253, '?') + "b";
    // 1 + 254 + 1 = 256 tokens, although just a and b take up a position.
    const std::string tokens256 = "a" + std::string(254, '?') + "b";
    struct Case {
        std::string expression;
        int rc;
    };
    // A quantifier may end neither the expression nor an alternative. An unclosed class returns
    // the complement of where it opens: in "ab[cd" that is 2, so ~2 = -3. Opened at 0 it gives ~0
    // = -1, the same value as the other refusals, so a caller cannot tell those apart.
    const Case cases[] = {
        {"x?", -1},
        {"ab*", -1},
        {"a+", -1},
        {positions32, 0},
        {positions32 + "a", -1},
        {positions32 + "|b", -1},
        {tokens255, 0},
        {tokens256, -1},
        {"\\x4g", -1},
        {"\\x4", -1},
        {"\\q", -1},
        {"ab\\", -1},
        {"|ab", -1},
        {"a?|b", -1},
        {"^a|b", -1},
        {"[a|b]", -1},
        {"[a?]", -1},
        {"[-a]", -1},
        {"[a-]", -1},
        {"[\\d-z]", -1},
        {"[^a^]", -1},
        // A class without its "]": the complement of its position.
        {"[abc", ~0},
        {"ab[cd", ~2},
        {"ab[c-", ~2},
    };
    for (const Case &c : cases) {
        Table t;
        EXPECT_EQ(c.rc, bpreg_compile(c.expression.c_str(), 0, t.w)) << c.expression;
    }
}

TEST_F(KvcMatchers, TablesHoldTheMasksOfTheExpression) {
    Table t;
    // Bit k of a mask stands for position k: a is 1, b is 2, c is 4.
    ASSERT_EQ(0, bpreg_compile("ab?c", 0, t.w));
    EXPECT_EQ(2u, t.w[0]);                    // b optional
    EXPECT_EQ(1u, t.w[1]);                    // the run after a
    EXPECT_EQ(2u, t.w[2]);                    // ends at b
    EXPECT_EQ(1u, t.w[3 + 'a']);
    EXPECT_EQ(4u, t.w[3 + 'c']);
    EXPECT_EQ(0u, t.w[259]);
    EXPECT_EQ(1u, t.w[260]);
    EXPECT_EQ(4u, t.w[261]);
    EXPECT_EQ(0u, t.w[262]);

    // Two optional positions in a row are one run.
    ASSERT_EQ(0, bpreg_compile("ab?c*d", 0, t.w));
    // b and c are bits 1 and 2, together 6. The run is entered after a (1) and ends at c (4), and
    // c alone repeats.
    EXPECT_EQ(6u, t.w[0]);
    EXPECT_EQ(1u, t.w[1]);
    EXPECT_EQ(4u, t.w[2]);
    EXPECT_EQ(4u, t.w[259]);

    // Positions count on through the alternatives: a, b, c are bits 0 to 2 and x, y, z bits 3 to
    // 5. So the starts are 1 and 8, the ends 4 and 32.
    ASSERT_EQ(0, bpreg_compile("abc|xyz", 0, t.w));
    EXPECT_EQ(1u | 8u, t.w[260]);
    EXPECT_EQ(4u | 32u, t.w[261]);

    // The anchor takes no position of its own, so G is still bit 0.
    ASSERT_EQ(0, bpreg_compile("^GET", 0, t.w));
    EXPECT_EQ(1u << 31, t.w[262]);
    EXPECT_EQ(1u, t.w[3 + 'G']);

    // A leading quantifier has no position before it: bit 31, a run that starts at bit 30.
    ASSERT_EQ(0, bpreg_compile("?a", 0, t.w));
    EXPECT_EQ(1u << 31, t.w[0]);
    EXPECT_EQ(1u << 30, t.w[1]);
    EXPECT_EQ(1u << 31, t.w[2]);

    // An empty expression leaves the table as it was.
    memset(t.w, 0xab, sizeof t.w);
    ASSERT_EQ(0, bpreg_compile("", 0, t.w));
    for (uint32_t w : t.w)
        ASSERT_EQ(0xababababu, w);
}

// The caller owns the state and must start it at 0 and pass it on unchanged, so that a match may
// span two buffers. The index returned counts from the start of the current buffer: c is byte 0 of
// the second one.
TEST_F(KvcMatchers, ScanStateCarriesAcrossCalls) {
    Table t;
    ASSERT_EQ(0, bpreg_compile("abc", 0, t.w));
    uint32_t state = 0;
    EXPECT_EQ(-1, bpreg_scan(t.w, &state, reinterpret_cast<const uint8_t *>("xab"), 3));
    // After x, a, b the second position is reached, which is bit 1.
    EXPECT_EQ(2u, state);
    EXPECT_EQ(0, bpreg_scan(t.w, &state, reinterpret_cast<const uint8_t *>("c"), 1));
    EXPECT_EQ(4u, state & 4u);
}

TEST_F(KvcMatchers, ClassesHoldTheirBytes) {
    struct Case {
        int letter;
        int members;
        std::vector<int> in, out;
    };
    // The counts follow from the sets: a is 26 + 26, w is those plus 10 digits without the
    // underscore, D is 256 - 10. Unlike isspace, s leaves out bytes 11 and 12.
    const Case cases[] = {
        {'a', 52, {'A', 'z'}, {'0', '@', '['}},
        {'d', 10, {'0', '9'}, {'a', '/'}},
        {'w', 62, {'A', '5', 'q'}, {'_', ' '}},
        {'s', 4, {9, 10, 13, 32}, {11, 12}},
        {'p', 32, {'!', '~', '_'}, {' ', 127, 'a'}},
        {'.', 256, {0, 255}, {}},
        {'c', 0, {}, {0, 'c'}},
        {'C', 256, {0, 'c'}, {}},
        {'D', 246, {'a', 255}, {'0'}},
    };
    for (const Case &c : cases) {
        uint8_t set[256] = {};
        // fillspecial has two outputs, either of which may be null: a byte set that gets a 1 per
        // member, or a compiled table that gets the position's bit.
        fillspecial(nullptr, 0, c.letter, set);
        EXPECT_EQ(c.members, std::count(set, set + 256, 1)) << char(c.letter);
        for (int b : c.in)
            EXPECT_EQ(1, set[b]) << char(c.letter) << " " << b;
        for (int b : c.out)
            EXPECT_EQ(0, set[b]) << char(c.letter) << " " << b;

        // Zeroed first, because bytes outside the class must be seen to stay 0. With position 7 a
        // member's word becomes 1 << 7 = 128.
        Table t = {};
        fillspecial(t.w, 7, c.letter, nullptr);
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(set[b] ? 1u << 7 : 0u, t.w[3 + b]) << char(c.letter) << " " << b;
    }
}

// Keeps a prepared pattern together with its table. The pattern must be its own copy, because
// hp_prep lowers it in place when case is ignored.
struct Search {
    uint32_t w[KVX_STRING_SEARCH_WORDS] = {};
    std::string pattern;
    Search(const std::string &p, bool ignore_case) : pattern(p) {
        hp_prep(reinterpret_cast<uint8_t *>(&pattern[0]), int(pattern.size()), w, ignore_case);
        // hp_scan takes no case argument; the flag travels in this word of the table.
        w[258] = ignore_case;
    }
    // Returns the index just behind the match, not that of its last byte as bpreg_scan does, and
    // -1 for none.
    int scan(const std::string &text, int start) const {
        return hp_scan(w, reinterpret_cast<const uint8_t *>(pattern.data()),
                       reinterpret_cast<const uint8_t *>(text.data()), int(text.size()), start);
    }
};

TEST_F(KvcMatchers, HorspoolShiftsAndCaselessSearch) {
    Search mixed("MiXeD", true);
    EXPECT_EQ("mixed", mixed.pattern);
    // Word 256 holds the pattern's length. A letter's shift is its distance from the last byte: in
    // "mixed" m is 4 away and e 1, entered for both cases.
    EXPECT_EQ(5u, mixed.w[256]);
    EXPECT_EQ(1u, mixed.w[size_t('e')]);
    EXPECT_EQ(1u, mixed.w[size_t('E')]);
    EXPECT_EQ(4u, mixed.w[size_t('m')]);
    EXPECT_EQ(4u, mixed.w[size_t('M')]);
    EXPECT_EQ(5u, mixed.w[size_t('d')]); // the last byte keeps the full shift
    // MIXED covers bytes 3 to 7, so the result is 8. A start of 4 is already past its first byte.
    EXPECT_EQ(8, mixed.scan("XX MIXED YY", 0));
    EXPECT_EQ(-1, mixed.scan("XX MIXED YY", 4));
    EXPECT_EQ(-1, Search("MiXeD", false).scan("XX MIXED YY", 0));

    // Patterns of 0 and 1 bytes; a text shorter than the pattern.
    Search empty("", false);
    EXPECT_EQ(0u, empty.w[256]);
    // An empty pattern matches where the search starts, even at the end of the text: 3 + 0 = 3.
    EXPECT_EQ(3, empty.scan("abc", 3));
    Search one("a", false);
    EXPECT_EQ(1u, one.w[size_t('a')]);
    EXPECT_EQ(3, one.scan("xya", 0));
    EXPECT_EQ(-1, Search("abcd", false).scan("abc", 0));
    EXPECT_EQ(-1, Search("abcd", false).scan("", 0));
}

TEST_F(KvcMatchers, HorspoolAgreesWithStdSearch) {
    // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 random(38);
    auto text_of = [&random](size_t n, const char *alphabet) {
        std::string s;
        size_t k = strlen(alphabet);
        for (size_t i = 0; i < n; ++i)
            s += alphabet[random() % k];
        return s;
    };
    // The casts matter: a plain char may be negative and would index before the table.
    auto fold = [](char a, char b) { return trlower[uint8_t(a)] == trlower[uint8_t(b)]; };
    for (int round = 0; round < 3000; ++round) {
        bool ignore_case = round % 2;
        // At least one byte, because for an empty pattern found at the end of the text std::search
        // returns end(), which is read below as no match. Few letters make hits and near misses
        // frequent.
        std::string pattern = text_of(1 + random() % 6, "abAB");
        std::string text = text_of(random() % 40, "abABc"); // some shorter than the pattern
        // The start may equal the text's size, which leaves nothing to search.
        int start = text.empty() ? 0 : int(random() % (text.size() + 1));
        auto from = text.begin() + start;
        auto found = ignore_case ? std::search(from, text.end(), pattern.begin(), pattern.end(), fold)
                                 : std::search(from, text.end(), pattern.begin(), pattern.end());
        // Turned into hp_scan's convention: a 2-byte pattern found at 3 gives 5.
        int expected = found == text.end() ? -1 : int(found - text.begin() + pattern.size());
        Search s(pattern, ignore_case);
        ASSERT_EQ(expected, s.scan(text, start)) << pattern << " in " << text << " from " << start;
    }
}

} // namespace
