// Filter compiler, the pattern-set automata built on rule sets put straight into the compile state:
// the tables of small known sets word by word, the counter slots, the limits, and random sets
// written, read back and walked against a naive search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kvc_pattern_walker.h"
#include "kvc_rule_sets.h"

using kvc_test::PatternWalker;
using kvc_test::RuleSets;
using testing::HasSubstr;

namespace {

constexpr uint32_t kSameLength = 1u << 18, kLast = 1u << 20;

// (end, code) of every match the walker finds.
std::vector<std::pair<size_t, uint32_t>> walk(const kvx_pattern_set &set, const std::string &text) {
    std::vector<std::pair<size_t, uint32_t>> found;
    PatternWalker(set).walk(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                            [&found](size_t end, const kvx_rule &rule) { found.push_back({end, rule.code}); });
    return found;
}

// The rules of a tag, each with its index as its code.
void add_all(RuleSets &sets, int tag, const std::vector<std::string> &patterns) {
    for (const std::string &p : patterns) {
        uint32_t index = uint32_t(sets.state()->tags[tag].rules.count);
        sets.add(tag, p).code = index;
    }
}

struct Output {
    std::string out, err;
};

Output build(RuleSets &sets) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sets.build();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TEST(KvcAutomata, HeSheHisHersGiveTheClassicAutomaton) {
    RuleSets sets;
    add_all(sets, 0, {"he", "she", "his", "hers"});
    Output o = build(sets);
    EXPECT_EQ("total 10; simple tr: 1 totbranch=0\n", o.out);
    EXPECT_EQ("tag 0: rules=4 pattern chars=12; orig states=10, total states=10; compressed states=10 "
              "firstoneway=9; firstmatching=9 total accepting=1; rulesize=5\n",
              o.err);

    // States in creation order, the dense ones first: h 1, he 2, s 3, sh 4, she 5, hi 6, his 7,
    // her 8; hers is the one sparse state, 9.
    const kvx_pattern_set &e = sets.entry(0);
    EXPECT_EQ(10u, e.state_count);
    EXPECT_EQ(10u, e.branch_states);
    EXPECT_EQ(9u, e.dense_count);
    EXPECT_EQ(9u, e.first_oneway);
    EXPECT_EQ(9u, e.first_matching);
    EXPECT_EQ(5u, e.match_slots);
    EXPECT_EQ(0u, e.extra_slots);
    EXPECT_EQ(0u, e.counter_max);
    const uint32_t *row_h = e.dense + 1 * 256, *row_her = e.dense + 8 * 256;
    EXPECT_EQ(2u * 4 + 1, row_h[size_t('e')]);       // he, matching
    EXPECT_EQ(row_h[size_t('e')], row_h[size_t('E')]);
    EXPECT_EQ(6u * 4, row_h[size_t('i')]);           // hi
    EXPECT_EQ(3u * 4, row_h[size_t('s')]);           // completed through the root: s
    EXPECT_EQ(1u * 4, row_h[size_t('h')]);           // h again
    EXPECT_EQ(0u, row_h[size_t('x')]);               // the root
    EXPECT_EQ(9u * 4 + 2 + 1, row_her[size_t('s')]); // hers: sparse and matching
    EXPECT_EQ(1u, e.branch_count);           // hers has no branch: its end word only
    EXPECT_EQ(256u, e.branches[e.branch_index[9]]);
    EXPECT_EQ(3u * 2, e.failure[9]);         // hers fails to s
    EXPECT_EQ(2u * 2, e.failure[5]);         // she fails to he
    EXPECT_EQ(1u * 2, e.failure[4]);         // sh fails to h

    // she inherits he; the first slot of each list carries bit 18 when all its rules are as long.
    struct Slot {
        uint32_t state, first;
    };
    for (Slot s : {Slot{2, 1}, Slot{5, 2}, Slot{7, 4}, Slot{9, 5}, Slot{1, 0}, Slot{0, 0}})
        EXPECT_EQ(s.first, e.first_rule[s.state]) << "state " << s.state;
    const uint32_t codes[] = {0, 0, 0, 1, 2, 3};
    const uint32_t bits[] = {0, kSameLength | kLast, 0, kLast, kSameLength | kLast, kSameLength | kLast};
    for (uint32_t slot = 1; slot <= 5; ++slot) {
        EXPECT_EQ(codes[slot], e.match_rules[slot].code) << "slot " << slot;
        EXPECT_EQ(bits[slot], e.match_rules[slot].flags) << "slot " << slot;
    }
    typedef std::vector<std::pair<size_t, uint32_t>> Found;
    EXPECT_EQ((Found{{4, 0}, {4, 1}, {6, 3}}), walk(e, "USHERS"));
    EXPECT_EQ((Found{{3, 2}, {6, 2}}), walk(e, "hisHis"));
}

TEST(KvcAutomata, UpperAndLowerCaseEnterOnePath) {
    RuleSets sets;
    add_all(sets, 1, {"ABC", "abc"});
    Output o = build(sets);
    EXPECT_THAT(o.err, HasSubstr("orig states=4,"));
    const kvx_pattern_set &e = sets.entry(1);
    ASSERT_EQ(4u, e.state_count);
    ASSERT_EQ(4u, e.dense_count);
    for (uint32_t state = 0; state < e.dense_count; ++state)
        for (int c = 'a'; c <= 'z'; ++c)
            ASSERT_EQ(e.dense[state * 256 + c], e.dense[state * 256 + c - 32]) << state << " " << char(c);
    EXPECT_EQ(1u, e.first_rule[3]);
    EXPECT_EQ(kSameLength, e.match_rules[1].flags);
    EXPECT_EQ(kLast, e.match_rules[2].flags);
    typedef std::vector<std::pair<size_t, uint32_t>> Found;
    EXPECT_EQ((Found{{4, 0}, {4, 1}}), walk(e, "xAbC"));
}

TEST(KvcAutomata, RulesOfLengthZeroLeaveOneAllZeroRoot) {
    RuleSets sets;
    add_all(sets, 2, {"", ""});
    Output o = build(sets);
    EXPECT_EQ("tag 2: rules=2 pattern chars=0; orig states=1, total states=1; compressed states=1 firstoneway=1; "
              "firstmatching=1 total accepting=0; rulesize=0\n",
              o.err);
    const kvx_pattern_set &e = sets.entry(2);
    EXPECT_EQ(1u, e.state_count);
    EXPECT_EQ(1u, e.dense_count);
    for (int c = 0; c < 256; ++c)
        ASSERT_EQ(0u, e.dense[c]);
    EXPECT_EQ(0u, e.failure[0]);
    EXPECT_EQ(0u, e.first_rule[0]);
    EXPECT_EQ(0u, e.match_slots);
    EXPECT_EQ(0u, sets.entry(0).state_count); // tags without rules stay unused
}

TEST(KvcAutomata, DeepNodesWithFewChildrenAreSparse) {
    struct Case {
        const char *what;
        std::vector<std::string> patterns;
        uint32_t dense, states, branch_words;
    };
    const Case cases[] = {
        // abcd has two children (e, x): abcd, abcde, abcdef, abcdx, abcdxy sparse.
        {"depth-4 chain", {"abcdef", "abcdxy"}, 4, 9, 5 + 4},
        // abcd with five children is dense; its children are sparse.
        {"five children", {"abcd1", "abcd2", "abcd3", "abcd4", "abcd5"}, 5, 10, 5},
        {"four children", {"abcd1", "abcd2", "abcd3", "abcd4"}, 4, 9, 4 + 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RuleSets sets;
        add_all(sets, 0, c.patterns);
        build(sets);
        const kvx_pattern_set &e = sets.entry(0);
        EXPECT_EQ(c.dense, e.dense_count);
        EXPECT_EQ(c.states, e.state_count);
        EXPECT_EQ(c.branch_words, e.branch_count);
        for (size_t r = 0; r < c.patterns.size(); ++r) {
            auto found = walk(e, "--" + c.patterns[r] + "--");
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ(std::make_pair(c.patterns[r].size() + 2, uint32_t(r)), found[0]);
        }
    }

    // The branch words of abcd (state 4): e then x, sparse targets, then the end word.
    RuleSets sets;
    add_all(sets, 0, {"abcdef", "abcdxy"});
    build(sets);
    const kvx_pattern_set &e = sets.entry(0);
    const uint32_t *b = e.branches + e.branch_index[4];
    EXPECT_EQ('e' | 1u << 13 | 5u << 14, b[0]);
    EXPECT_EQ('x' | 1u << 13 | 7u << 14, b[1]);
    EXPECT_EQ(256u, b[2]);
    EXPECT_EQ('f' | 1u << 12 | 1u << 13 | 6u << 14, e.branches[e.branch_index[5]]);
}

TEST(KvcAutomata, SingleBytePatternsSetTheirBitInTheirTagsTable) {
    RuleSets sets;
    sets.add(0, "X").apptype = 5;
    sets.add(7, "a").apptype = 70;
    sets.add(6, "?").apptype = 255;
    sets.add(2, "q").apptype = 1; // no table for tag 2
    sets.add(0, "xy").apptype = 9;
    build(sets);
    const pinfo *p = sets.state();
    for (int t = 0; t < 2; ++t)
        for (int w = 0; w < KVX_SINGLE_BYTE_TABLE_WORDS; ++w) {
            uint64_t expected = 0;
            if (t == 0 && w == 'x' * 4)
                expected = 1ull << 5;
            if (t == 0 && w == '?' * 4 + 3)
                expected = 1ull << 63;
            if (t == 1 && w == 'a' * 4 + 1)
                expected = 1ull << 6;
            ASSERT_EQ(expected, p->single_byte[t][w]) << "table " << t << " word " << w;
        }
    // Single bytes are in the automaton as well.
    EXPECT_EQ(1u, walk(sets.entry(7), "A").size());
}

TEST(KvcAutomata, StatisticsFileHoldsEveryRuleAndState) {
    RuleSets sets;
    sets.add(3, "ab").filter = 1;
    sets.add(3, "\x01" "b").filter = 2;
    sets.name_filter(0, 1, "web filter");
    FILE *stats = tmpfile();
    ASSERT_NE(nullptr, stats);
    kvc_statsfp = stats;
    build(sets);
    kvc_statsfp = nullptr;
    rewind(stats);
    std::string text;
    char block[256];
    size_t n;
    while ((n = fread(block, 1, sizeof block, stats)) > 0)
        text.append(block, n);
    fclose(stats);
    EXPECT_EQ("3\tab\t2\tweb filter\n"
              "3\t\\x01b\t2\t?\n"
              "0\t0\t2\t\n"
              "1\t1\t1\t\n"
              "2\t2\t0\t*\n"
              "3\t1\t1\t\n"
              "4\t2\t0\t*\n",
              text);
}

TEST(KvcAutomata, DumpShowsNodesLinksAndFailureTargets) {
    kvc_build_case_tables();
    ptrie *trie = nullptr;
    addpattern1(&trie, reinterpret_cast<const uint8_t *>("aB"), 2, 0);
    addpattern1(&trie, reinterpret_cast<const uint8_t *>("b"), 1, 1);
    add_faillinks(trie);
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    dumppset(trie, out);
    fclose(out);
    EXPECT_EQ("4 nodes\n"
              "node 000 (root) \n"
              "\t61 'a' -> 1 (id 1 depth 1: a)\n"
              "\t62 'b' -> 3 (id 3 depth 1: b*!)\n"
              "node 001 (a) \n"
              "\t62 'b' -> 2 (id 2 depth 2: ab*!)\n"
              "node 003 (b) * ! \n"
              "node 002 (ab) * ! fail-> id 3 depth 1: b*!\n"
              "\n",
              std::string(text, size));
    free(text);
    freepattern(trie);
}

// Slots 1 and 2 match (abc with a startcount of counter 1; xyz with a trailing class that took
// counter 2 and a startcount that took counter 3); the init rule gets counter 4.
TEST(KvcAutomata, CounterRulesGetSlotsAndCellsInsideTheArrays) {
    RuleSets sets;
    kvc_tag_rules &tag = sets.state()->tags[0];
    auto rule = [&](int index) -> kvx_rule & { return tag.rules[index]; };
    add_all(sets, 0, {"abc", "", "", "xyz0", ""});
    rule(0).flags = 1u << 22;
    rule(0).counter = 1;
    tag.counter_rule[1] = 1; // the counter element after abc's rule
    rule(2).flags = 1u << 20;
    rule(3).trail_classes = 1;
    rule(3).flags = 1u << 22;
    rule(3).counter = 2;
    tag.counter_rule[3] = 4;
    tag.counters = 3;
    build(sets);
    const kvx_pattern_set &e = sets.entry(0);
    EXPECT_EQ(2u, e.match_slots);
    EXPECT_EQ(3u, e.extra_slots);
    EXPECT_EQ(3u, e.language_counters);
    EXPECT_EQ(4u, e.counter_max);
    const uint32_t cells[] = {0, 4, 2, 5, 3};
    for (uint32_t c = 0; c <= e.counter_max; ++c)
        EXPECT_EQ(cells[c], e.counters[c]) << "counter " << c;
    // Slot by slot, the rules copied: abc, xyz, then the init rule, the counter rules 1 and 3.
    const uint32_t codes[] = {0, 0, 3, 2, 1, 4};
    for (uint32_t slot = 1; slot <= 5; ++slot)
        EXPECT_EQ(codes[slot], e.match_rules[slot].code) << "slot " << slot;
    EXPECT_EQ(0u, sets.state()->errors);
    // Only the entered part, without the trailing class byte, is in the automaton.
    EXPECT_EQ(1u, walk(e, "XYZ").size());
}

TEST(KvcAutomata, CountersAndStatesBeyondTheirLimitsAreCountedErrors) {
    {
        RuleSets sets;
        add_all(sets, 0, {"abc", ""});
        sets.state()->tags[0].rules[1].flags = 1u << 20;
        sets.state()->tags[0].counters = 8191;
        Output o = build(sets);
        EXPECT_THAT(o.err, HasSubstr("error: too many counters\n"));
        EXPECT_EQ(1, sets.state()->errors);
        EXPECT_EQ(8191u, sets.entry(0).counter_max);
        EXPECT_EQ(0u, sets.entry(0).extra_slots);
    }
    {
        // 1100 patterns of 240 bytes each make a chain of their own: more than 2^18 states.
        RuleSets sets;
        std::mt19937 random(7);
        for (int r = 0; r < 1100; ++r) {
            std::string p(240, 'a');
            for (char &c : p)
                c = char('a' + random() % 26);
            sets.add(5, p);
        }
        Output o = build(sets);
        EXPECT_THAT(o.err, HasSubstr("error: too many states in pattern set 5\n"));
        EXPECT_EQ(1, sets.state()->errors);
        EXPECT_EQ(0u, sets.entry(5).state_count);
        std::unique_ptr<kvc_test::ReadBack> image = sets.write_and_read();
        EXPECT_TRUE(image->ok());
    }
}

// A small alphabet gives shared prefixes and long failure chains; lengths around 4 put nodes on
// both sides of the dense/sparse line.
std::string random_text(std::mt19937 &random, size_t n, const char *alphabet) {
    std::string s;
    size_t k = strlen(alphabet);
    for (size_t i = 0; i < n; ++i)
        s += alphabet[random() % k];
    return s;
}

std::vector<std::pair<size_t, uint32_t>> naive(const std::vector<std::string> &patterns, const std::string &text) {
    std::vector<std::pair<size_t, uint32_t>> found;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    for (size_t end = 1; end <= text.size(); ++end)
        for (size_t r = 0; r < patterns.size(); ++r) {
            const std::string &p = patterns[r];
            if (p.empty() || p.size() > end)
                continue;
            bool same = true;
            for (size_t i = 0; i < p.size() && same; ++i)
                same = fold(p[i]) == fold(text[end - p.size() + i]);
            if (same)
                found.push_back({end, uint32_t(r)});
        }
    return found;
}

TEST(KvcAutomata, RandomSetsWrittenAndReadBackMatchLikeANaiveSearch) {
    std::mt19937 random(38);
    const int tags[] = {0, 3, 6};
    for (int round = 0; round < 60; ++round) {
        RuleSets sets;
        std::vector<std::string> patterns[3];
        for (int t = 0; t < 3; ++t) {
            const char *alphabet = t == 2 ? "abcdefgABC\x01\xff" : "abAB";
            size_t count = 1 + random() % (t == 1 ? 200 : 40);
            for (size_t r = 0; r < count; ++r)
                patterns[t].push_back(random_text(random, 1 + random() % 9, alphabet));
            add_all(sets, tags[t], patterns[t]);
        }
        build(sets);
        std::unique_ptr<kvc_test::ReadBack> image = sets.write_and_read();
        ASSERT_TRUE(image->ok());
        EXPECT_EQ(7, image->tables()->pattern_set_count);
        for (int t = 0; t < 3; ++t) {
            const kvx_pattern_set &e = image->tables()->pattern_sets[tags[t]];
            for (int text = 0; text < 8; ++text) {
                std::string s = random_text(random, 200, t == 2 ? "abcdefgABCDx\x01\xff" : "abABc");
                ASSERT_EQ(naive(patterns[t], s), walk(e, s)) << "round " << round << " tag " << tags[t];
            }
        }
    }
}

} // namespace
