// Filter compiler, whole runs of the real program on payload filters: the filter definitions,
// instructions with their resolved jumps, options, statistics and pattern sets read back from the
// compiled file, and faulty code and nesting that fail the run without leaving a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvc_pattern_walker.h"
#include "kvc_test_util.h"

using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::Result;
using kvc_test::RunOptions;
using testing::HasSubstr;
using testing::Not;
using xeld_test::TempDir;

namespace {

// A policy of the lines, with the agent port that every policy needs.
std::string payload_policy(const std::vector<std::string> &lines) {
    std::vector<std::string> all = {kvc_test::agent_port()};
    all.insert(all.end(), lines.begin(), lines.end());
    return kvc_test::policy(all);
}

// Compiles three filters in one run and reads their records back: alpha sets most attributes, the
// middle one has no rules, and beta sets little beyond a schedule, so that its record shows the
// defaults.
TEST(KvcFilters, DefinitionsCarryTheirAttributesAndAFilterWithoutRulesLeavesNoRecord) {
    // One character for each hour of a week, 7 x 24 = 168. Only the first is '0', so that the bit
    // order of the packed schedule can be told from its first byte.
    std::string week(168, '1');
    week[0] = '0';
    TempDir ok;
    RunOptions in_dir;
    // The program runs inside the temporary directory because the policy is named by a relative
    // path and "kvc.stats" is read back from there afterwards.
    in_dir.cwd = ok.path();
    xeld_test::WriteFile(ok / "p.xml",
                         payload_policy({
                             "<filter id=\"10\" name=\"alpha\" init=\"0x2\" interfaces=\"3\" time=\"!8:30,17:45\" "
                             "day=\"1,5\" date=\"2-14,3-1\" yr=\"2020,2030\" log=\"drop,data,passive,modify\" "
                             "log_first_pdu=\"1\" log_first_pdu_time_interval=\"60\">",
                             "<filter_options packet_reset=\"1\" message_reset=\"1\"/>",
                             "<rule pat=\"abc\">cancel</rule>",
                             "</filter>",
                             "<filter id=\"11\" name=\"empty\"> </filter>",
                             "<filter id=\"12\" name=\"beta\" schedbits=\"" + week + "\">",
                             "<rule pat=\"xyz\">cancel</rule>",
                             "</filter>",
                         }));
    // The status is asserted with the program's error output as the message, so a policy that
    // fails to compile shows its reason instead of a missing file further down.
    Result r = kvc_test::run_kvc({"-s", "-r", "-c", "p.xml"}, in_dir);
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(ok / "p.qrf");
    ASSERT_TRUE(file.ok());
    kvx_tables *t = file.tables();
    // Three entries for two surviving filters: entry 0 comes before them, so a filter sits at its
    // ordinal plus one, alpha (ordinal 0) at 1 and beta (ordinal 1) at 2.
    ASSERT_EQ(3, t->filter_count);
    const kvx_filter_def &alpha = t->filters[1];
    // The policy gives no ctype here, and the filter comes out with application type 1.
    EXPECT_EQ(1, alpha.apptype);
    EXPECT_EQ(0, alpha.ordinal);
    EXPECT_EQ(2, alpha.init_state);
    EXPECT_EQ(10u, alpha.id);
    EXPECT_EQ(3, alpha.interfaces);
    // The whole word is compared, 0xde80, so a bit too many fails as well as a missing one. Bit
    // 0x0100 is absent because alpha has no schedbits; beta below has that bit alone.
    EXPECT_EQ(0x8000 | 0x4000 | 0x1000 | 0x0800 | 0x0400 | 0x0200 | 0x0080, alpha.flags);
    // Of alpha's attributes only the time begins with '!', so a single bit is set. The mark is not
    // part of the value: the start hour checked next is still 8.
    EXPECT_EQ(0x8000, alpha.negated);
    EXPECT_EQ((std::vector<int>{8, 30, 17, 45}),
              (std::vector<int>{alpha.time_start_hour, alpha.time_start_minute, alpha.time_end_hour, alpha.time_end_minute}));
    EXPECT_EQ((std::vector<int>{1, 5}), (std::vector<int>{alpha.day_first, alpha.day_second}));
    // The policy writes month-day while the record is read here as day, then month: "2-14" gives
    // 14 and 2, "3-1" gives 1 and 3. The unequal numbers would expose a swap.
    EXPECT_EQ((std::vector<int>{14, 2, 1, 3}), (std::vector<int>{alpha.date_first_day, alpha.date_first_month,
                                                                 alpha.date_second_day, alpha.date_second_month}));
    EXPECT_EQ((std::vector<int>{2020, 2030}), (std::vector<int>{alpha.year_first, alpha.year_second}));
    EXPECT_EQ(60u, alpha.log_first_pdu_interval);
    // The names sit behind each filter's string base, written into the BREAK before the filter.
    EXPECT_STREQ("alpha", t->strings + t->instructions[0].operand1);
    EXPECT_LE(alpha.string_base, t->instructions[0].operand1);

    // The filter without rules gave its ordinal to the next one.
    const kvx_filter_def &beta = t->filters[2];
    EXPECT_EQ(1, beta.ordinal);
    EXPECT_EQ(12u, beta.id);
    EXPECT_EQ(0x0100, beta.flags);
    EXPECT_EQ(0, beta.schedule[0] & 1);
    // Characters fill each byte from the lowest bit up: the '0' of hour 0 clears bit 0 and the
    // seven '1's after it set bits 1 to 7, giving 0xfe. Packing from the top bit would give 0x7f.
    EXPECT_EQ(0xfe, beta.schedule[0]);
    // Attributes that beta leaves out read as -1, not 0, so that they differ from real values such
    // as hour 0. The exceptions are the initial state, which defaults to 1, and the start minute
    // and the negation bits, which are 0.
    EXPECT_EQ((std::vector<int>{1, -1, 0, -1, -1, -1, -1, 0}),
              (std::vector<int>{beta.init_state, beta.interfaces, beta.time_start_minute, beta.time_start_hour,
                                beta.year_first, beta.date_first_day, beta.date_first_month, beta.negated}));

    // The statistics name each rule's filter: beta under the ordinal that the empty filter gave up.
    const std::string stats = xeld_test::ReadFile(ok / "kvc.stats");
    // The columns are the tag, the pattern, its length and the filter's name, separated by tabs.
    EXPECT_THAT(stats, HasSubstr("0\tabc\t3\talpha\n"));
    EXPECT_THAT(stats, HasSubstr("0\txyz\t3\tbeta\n"));
}

// Compiles one rule with an if/elseif/else and a loop, then compares the instruction list entry by
// entry. Because jump operands are absolute instruction indexes, adding or removing an instruction
// in the rule moves the targets behind it, and the table below has to be renumbered.
TEST(KvcFilters, ControlFlowResolvesIntoJumpsAfterTheFinalPass) {
    TempDir dir;
    Result r = compile_raw(dir, payload_policy({
                                    "<filter id=\"1\" name=\"flow\">",
                                    "<rule pat=\"abc\">",
                                    "eq r1 1",
                                    "<if> eq r1 2 <then/> add r1 1 <elseif/> eq r1 3 <then/> sub r1 1 <else/> mul r1 2 </if>",
                                    "<for map=\"t1\" i=\"r2\" v=\"r3\"> <if> eq r3 0 <then/> <break/> </if> <continue/> </for>",
                                    "</rule>",
                                    "</filter>",
                                }));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // The register of a simple operation sits in the top four bits of the flags and its constant
    // in operand1: "eq r3 0" is flags 0x3000 with operand 0. For the table operations those bits
    // hold the table number, and the operands are the registers of i and v.
    struct Op {
        uint16_t opcode, flags;
        uint32_t operand1, operand2;
    };
    // Each false test jumps past the jump that closes its branch: 4 goes to 8, not 7, because 7 is
    // where a branch that was taken leaves for 16. In the loop, continue goes to table_next at 24,
    // which returns to the test at 17 and not to table_first at 16; returning to 16 would start
    // the table over. Break and a failed test both leave through table_endfor at 26.
    const Op expected[] = {
        {0x01, 0, 0, 0},          // 0: the BREAK that carries the filter's name
        {0x02, 0x1000, 1, 0},     // 1: eq r1 1
        {0x02, 0x1000, 2, 0},     // 2: the if's condition
        {0x00, 0, 0, 0},          // 3: <then/>
        {0x41, 0, 8, 0},          // 4: false: to the elseif's condition
        {0x0b, 0x1000, 1, 0},     // 5
        {0x00, 0, 0, 0},          // 6: <elseif/>
        {0x40, 0, 16, 0},         // 7: to the end of the if
        {0x02, 0x1000, 3, 0},     // 8
        {0x00, 0, 0, 0},          // 9: <then/>
        {0x41, 0, 14, 0},         // 10: false: to the else branch
        {0x0d, 0x1000, 1, 0},     // 11
        {0x00, 0, 0, 0},          // 12: <else/>
        {0x40, 0, 16, 0},         // 13: to the end of the if
        {0x0f, 0x1000, 2, 0},     // 14
        {0x00, 0, 0, 0},          // 15: </if>
        {0x77, 0x1400, 2, 3},     // 16: table_first t1, i r2, v r3
        {0x41, 0, 26, 0},         // 17: the loop's end
        {0x02, 0x3000, 0, 0},     // 18: eq r3 0
        {0x00, 0, 0, 0},          // 19: <then/>
        {0x41, 0, 23, 0},         // 20
        {0x40, 0, 26, 0},         // 21: <break/>
        {0x00, 0, 0, 0},          // 22: </if>
        {0x40, 0, 24, 0},         // 23: <continue/>
        {0x78, 0x1400, 2, 3},     // 24: table_next
        {0x40, 0, 17, 0},         // 25: back to the loop's test
        {0x79, 0, 0, 0},          // 26: table_endfor
        {0x01, 0, 0, 0},          // 27: the rule's end
        {0x01, 0, 0, 0},          // 28
    };
    // The count must agree before the loop runs, since the loop is bounded by the file's count and
    // would otherwise read past the end of the expected list.
    ASSERT_EQ(int32_t(sizeof expected / sizeof expected[0]), t->instruction_count);
    // Instruction 0 is left out: its operand is the string offset of the filter's name, which
    // depends on the layout of the strings. Its row in the table only keeps the indexes aligned.
    for (int32_t i = 1; i < t->instruction_count; ++i) {
        SCOPED_TRACE("instruction " + std::to_string(i));
        const kvx_instruction &op = t->instructions[i];
        EXPECT_EQ(expected[i].opcode, op.opcode);
        EXPECT_EQ(expected[i].flags, op.operand_flags);
        EXPECT_EQ(expected[i].operand1, op.operand1);
        EXPECT_EQ(expected[i].operand2, op.operand2);
    }
    // The rule's code starts after the filter's BREAK.
    const kvx_pattern_set &set = t->pattern_sets[0];
    // The walker starts in state 0 and reads its dense row at once, so a set without states must
    // stop the test here.
    ASSERT_NE(0u, set.state_count);
    std::vector<uint32_t> codes;
    // Capitals against the lower-case pattern "abc". The walker does not fold case in dense
    // states, so there the compiled table itself has to accept both forms.
    const std::string text = "xxABCxx";
    kvc_test::PatternWalker(set).walk(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                      [&codes](size_t, const kvx_rule &rule) { codes.push_back(rule.code); });
    // Exactly one match is expected, and its code is the index of "eq r1 1" in the instruction
    // list, 1, because the filter's BREAK takes index 0.
    EXPECT_EQ(std::vector<uint32_t>{1}, codes);
}

// Rules of the two payload directions and of a tag chosen by a pragma between filters, with
// statistics: the per-tag lines on standard error, the per-rule and per-state lines in "kvc.stats",
// and pattern sets that find the rules' code.
TEST(KvcFilters, StatisticsAndPatternSetsOfRulesInSeveralTags) {
    TempDir dir;
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    xeld_test::WriteFile(dir / "p.xml", payload_policy({
                                             "<filter id=\"1\" name=\"web\">",
                                             "<fwd pat=\"GET /admin\">cancel</fwd>",
                                             "<bwd pat=\"Set-Cookie\">cancel</bwd>",
                                             "<rule pat=\"ab\\d\\dcd\">cancel</rule>",
                                             "#pragma tag(3)",
                                             "</filter>",
                                             "#pragma tag(3)",
                                             "<filter id=\"2\">",
                                             "<rev pat=\"passwd\">cancel</rev>",
                                             "</filter>",
                                             "<filter id=\"3\">",
                                             "<rev pat=\"shadow\">cancel</rev>",
                                             "</filter>",
                                         }));
    Result r = kvc_test::run_kvc({"-s", "-r", "-c", "p.xml"}, in_dir);
    ASSERT_EQ(0, r.status) << r.err;
    // Two elements count as three rules because "ab\d\dcd" is split at its digits into "ab" and
    // "cd". The 15 states are the root plus 10 for "GET /admin" and 2 for each segment; no first
    // letters are shared.
    EXPECT_THAT(r.err, HasSubstr("tag 0: rules=3 pattern chars=16; orig states=15, total states=15; "));
    // "Set-Cookie" and "shadow" have 10 + 6 = 16 characters but need only 16 states with the root,
    // not 17: case is ignored, so both start through the same state for 's'.
    EXPECT_THAT(r.err, HasSubstr("tag 1: rules=2 pattern chars=16; orig states=16, total states=16; "));
    EXPECT_THAT(r.err, HasSubstr("tag 3: rules=1 pattern chars=6; orig states=7, total states=7; "));
    EXPECT_THAT(r.out, HasSubstr("total 15; simple tr: "));
    const std::string stats = xeld_test::ReadFile(dir / "kvc.stats");
    // A "?" stands in the last column for filters 2 and 3, which have no name. The segments "ab"
    // and "cd" have a line each under their filter.
    for (const char *line : {"0\tGET /admin\t10\tweb\n", "0\tab\t2\tweb\n", "0\tcd\t2\tweb\n", "1\tSet-Cookie\t10\tweb\n",
                             "1\tshadow\t6\t?\n", "3\tpasswd\t6\t?\n"})
        EXPECT_THAT(stats, HasSubstr(line));
    EXPECT_THAT(stats, HasSubstr("\n0\t0\t"));  // the root's state line
    EXPECT_THAT(stats, HasSubstr("\t0\t*\n")); // a matching state without children

    Compiled file(dir / "p.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // Sets are indexed by tag, so the highest tag in use, 3, makes four of them. Tag 2 has no
    // rules and still takes a place, with no states; it must not be walked.
    ASSERT_EQ(4, t->pattern_set_count);
    EXPECT_EQ(0u, t->pattern_sets[2].state_count);
    // The fields of a match are copied out so that the expectations can look at them after the
    // walk, in the order in which the matches end.
    struct Seen {
        size_t end;
        uint32_t code;
        uint16_t filter;
    };
    auto walk = [](const kvx_pattern_set &set, const std::string &text) {
        std::vector<Seen> seen;
        kvc_test::PatternWalker(set).walk(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                          [&seen](size_t end, const kvx_rule &rule) {
                                              seen.push_back({end, rule.code, rule.filter});
                                          });
        return seen;
    };
    // Rule codes: 1 (fwd), 4 (bwd), 7 (the extended pattern), 10 and 13 (rev), each followed by two
    // BREAKs.
    std::vector<Seen> forward = walk(t->pattern_sets[0], "get /ADMIN ab12cd");
    // The walk applies no test to what lies between two segments, so "ab" and "cd" are reported
    // separately, both with the code of their common rule. The end offset is one past the last
    // byte: "get /ADMIN" fills bytes 0 to 9 and ends at 10.
    ASSERT_EQ(3u, forward.size());
    EXPECT_EQ(10u, forward[0].end);
    EXPECT_EQ(1u, forward[0].code);
    EXPECT_EQ(13u, forward[1].end); // "ab": the first segment
    EXPECT_EQ(7u, forward[1].code);
    EXPECT_EQ(17u, forward[2].end); // "cd" ends the second
    EXPECT_EQ(7u, forward[2].code);
    std::vector<Seen> backward = walk(t->pattern_sets[1], "set-cookie: passwd shadow");
    // "passwd" is in the text but its rule belongs to tag 3, so this set must find only the other
    // two.
    ASSERT_EQ(2u, backward.size());
    EXPECT_EQ(4u, backward[0].code);
    EXPECT_EQ(0, backward[0].filter);
    EXPECT_EQ(13u, backward[1].code);
    // The rule carries the zero-based ordinal of its filter, not the id: the filter with id 3 is
    // the third one and gives 2.
    EXPECT_EQ(2, backward[1].filter);
    std::vector<Seen> chosen = walk(t->pattern_sets[3], "passwd");
    ASSERT_EQ(1u, chosen.size());
    EXPECT_EQ(10u, chosen[0].code);
    EXPECT_EQ(1, chosen[0].filter);
}

// One filter sets log options, URI options and a local variable, and each is read back from the
// table where it ends up.
TEST(KvcFilters, OptionsReachTheLogBandsAndTheUriOptions) {
    TempDir dir;
    Result r = compile_raw(dir, payload_policy({
                                    "<filter id=\"3\">",
                                    "<log_options band=\"uri\" drop=\"1\" data=\"0\"/>",
                                    "<log_options band=\"#0\" data=\"1\" passive=\"1\"/>",
                                    "<urioptions raw_disallowed=\"|00 7f|\" query_disallowed=\"|26-3d|\" "
                                    "latin1_uri=\"1\" max_pathdepth=\"12\" detect_traversal=\"3\" detect_doubledecode=\"9\"/>",
                                    "<var name=\"seen\" scope=\"local\"/>",
                                    "<rule pat=\"q\">storevar r1 seen</rule>",
                                    "</filter>",
                                }));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // Bit 30 follows the data option: data="0" leaves it clear in band 5, which is "uri", and
    // data="1" sets it in band 0. Band 2 is named by no element and shows what an untouched band
    // holds.
    EXPECT_EQ(0xa0000000u, t->log_bands[5]);
    EXPECT_EQ(0x40000000u, t->log_bands[0]);
    EXPECT_EQ(0xe0000000u, t->log_bands[2]);
    const kvx_uri_options &u = *t->uri_options;
    // A byte value v is bit v % 8 of byte v / 8. Value 0x00 is bit 0 of byte 0, and 0x7f = 127 is
    // bit 7 of byte 15.
    EXPECT_EQ(0x01, u.raw_disallowed[0]);
    EXPECT_EQ(0x80, u.raw_disallowed[15]);
    // The '-' in "|26-3d|" separates two values and does not make a range: 0x26 = 38 sets bit 6 of
    // byte 4 alone, where a range would also set bit 7 for 0x27 and give 0xc0.
    EXPECT_EQ(0x40, u.query_disallowed[4]); // '&'
    EXPECT_EQ(0x20, u.query_disallowed[7]); // '='
    EXPECT_EQ(0x8000 | 0x1000, u.flags);
    EXPECT_EQ(12, u.max_pathdepth);
    EXPECT_EQ(3, u.detect_traversal);
    EXPECT_EQ(9, u.detect_doubledecode);
    // The filter's variable: slot 0 of application type 1.
    EXPECT_EQ(0x1d, t->instructions[1].opcode);
    // The type fills the upper 16 bits and the slot the lower ones: (1 << 16) + 0.
    EXPECT_EQ(1u << 16, t->instructions[1].operand1);
}

// A filter that asks for debugging turns debugMode into the filters' debug flag.
TEST(KvcFilters, FilterDebuggingSelectsTheFilterDebugFlag) {
    // Debugging can be asked for in the log list or through a filter_options element; both must
    // give the same bit in the filter's record. Each filter is left open because the rule and the
    // closing tag are added in the loop.
    const struct {
        const char *filter;
        uint16_t flags;
    } cases[] = {
        {"<filter id=\"1\" log=\"debug\">", 0x0040},
        {"<filter id=\"1\"><filter_options debug_mode=\"1\"/>", 0x0040},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter);
        TempDir dir;
        Result r = compile_raw(dir, payload_policy({kvc_test::setting("debugMode", "true"), c.filter,
                                                    "<rule pat=\"x\">cancel</rule>", "</filter>"}));
        ASSERT_EQ(0, r.status) << r.err;
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        // An exact comparison: with debugMode on, no flags beyond these two may appear in the
        // table.
        EXPECT_EQ(KVX_TFLAG_DEBUG_FILTERS | KVX_TFLAG_PROFILE, file.tables()->flags);
        EXPECT_EQ(c.flags, file.tables()->filters[1].flags);
    }
}

// Builds depth ifs inside one another, with the given text in the innermost. Each has its <then/>
// directly after the opening, so that a depth within the limit adds no error about a missing
// clause. The limit is 64: that depth fills the stack exactly, and one more construct overflows
// it.
std::string nested_ifs(int depth, const std::string &inside = "") {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<if><then/>";
    s += inside;
    for (int i = 0; i < depth; ++i)
        s += "</if>";
    return s;
}

// Bad code and bad nesting: counted errors, exit status 1, no file.
TEST(KvcFilters, FaultyCodeAndNestingFailTheRunCleanly) {
    // With 65 ifs the last one is not pushed, so its <then/> meets the 64th if, which already has
    // one, and the 65th close finds the stack empty; hence three messages from one mistake. The
    // numeric cases use values that would look valid if cut to the field: 4294967306 is 2^32 + 10
    // and would become id 10, 4294967297 would become tag 1, and 256 in a byte would become state
    // 0.
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        // Substrings that must each occur in the error output, in no particular order; further
        // messages do not fail a case. Several entries for one case also show that the compiler
        // goes on after the first error.
        std::vector<std::string> messages;
    } cases[] = {
        {"else after else", {"<filter id=\"1\"><rule pat=\"a\"><if><then/><else/><else/></if></rule></filter>"},
         {"3: error: extraneous else clause\n"}},
        {"then and else with nothing open", {"<filter id=\"1\"><rule pat=\"a\"><then/><else/></rule></filter>"},
         {"<then/> not directly inside <if>\n", "else/elsif not directly inside <if>\n"}},
        {"if without then", {"<filter id=\"1\"><rule pat=\"a\"><if></if></rule></filter>"}, {"missing <then> clause\n"}},
        // The for finds the stack full, so its close finds an if on top.
        {"close of a for that was not pushed",
         {"<filter id=\"1\"><rule pat=\"a\">" + nested_ifs(64, "<for map=\"t1\" i=\"r1\" v=\"r2\"></for>") +
          "</rule></filter>"},
         {"nesting too deep\n", "misplace end of <for> construct\n"}},
        {"break outside a for", {"<filter id=\"1\"><rule pat=\"a\"><break/></rule></filter>"},
         {"<break/continue> not inside <for>\n"}},
        {"for without its registers", {"<filter id=\"1\"><rule pat=\"a\"><for map=\"t1\" i=\"x\"></for></rule></filter>"},
         {"unrecognised attribute\n", "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">\n"}},
        {"a counter without a counted rule", {"<filter id=\"1\"><counter>cancel</counter></filter>"},
         {"counter without rule\n"}},
        {"a counted rule without its counter", {"<filter id=\"1\"><rule pat=\"a\">startcount</rule></filter>"},
         {"missing counter\n"}},
        {"65 nested ifs",
         {"<filter id=\"1\"><rule pat=\"a\">" + nested_ifs(65) + "</rule></filter>"},
         {"nesting too deep\n", "misplaced <then/> clause\n", "closed element without matching start\n"}},
        {"a jump out of its rule", {"<filter id=\"1\"><rule pat=\"a\">jump 5</rule></filter>"},
         {"jump outside instruction block\n"}},
        {"a tag pragma out of range", {"#pragma tag(99)"}, {"3: error: tag out of range\n"}},
        {"a time without minutes", {"<filter id=\"1\" name=\"t\" time=\"9\"/>"},
         {"3: error: filter=\"t\" rule=0: expected time attribute time hh:mm,hh:mm\n"}},
        {"a negative declared tag", {"#pragma declare_tag(-1, \"neg\")"}, {"invalid tag value\n"}},
        {"a negative log band", {"<filter id=\"1\"><log_options band=\"#-1\" drop=\"1\"/></filter>"},
         {"invalid log band\n"}},
        {"an empty gap class", {"<filter id=\"1\"><rule pat=\"a\" gap=\"\" distmax=\"3\">cancel</rule></filter>"},
         {"invalid gap class\n"}},
        {"a 300-byte pattern", {"<filter id=\"1\"><rule pat=\"" + std::string(300, 'p') + "\">cancel</rule></filter>"},
         {"pattern too long\n"}},
        {"an undefined context", {"<filter id=\"1\" context=\"nowhere\"/>"}, {"undefined context nowhere\n\n"}},
        // Numbers their fields cannot hold: more than 32 bits, or beyond a narrower field.
        {"a filter id of more than 32 bits", {"<filter id=\"4294967306\"/>"},
         {"3: error: filter id=\"4294967306\": number outside -2147483648 to 4294967295\n"}},
        {"an initial state beyond 16 bits", {"<filter id=\"1\" init=\"65536\"/>"},
         {"3: error: filter init=\"65536\": number outside 0 to 65535\n"}},
        {"a rule state beyond its byte", {"<filter id=\"1\"><rule pat=\"a\" state=\"256\">cancel</rule></filter>"},
         {"rule state=\"256\": number outside 0 to 255\n"}},
        {"a distance beyond 16 bits", {"<filter id=\"1\"><rule pat=\"a\" dist=\"1,70000\">cancel</rule></filter>"},
         {"rule dist=\"70000\": number outside 0 to 65535\n"}},
        {"a tag of more than 32 bits", {"<filter id=\"1\"><rule pat=\"a\" tag=\"4294967297\">cancel</rule></filter>"},
         {"tag out of range\n"}},
        {"an undefined application type", {"<filter ctype=\"77\"/>"}, {"filter using contype which has not been defined\n"}},
        {"disable with other log options",
         {"<filter id=\"1\" log=\"disable,drop,loud\"><rule pat=\"a\">cancel</rule></filter>"},
         {"unrecognised log option\n", "note: can't specify log_disabled with other log options."}},
        {"elements that do not belong", {"<filter id=\"1\"><fset/><rule pat=\"a\" size=\"1\">cancel</rule></filter>"},
         {"unexpected element\n", "unrecognised attribute\n\n"}},
        {"variables of the wrong form",
         {"<filter id=\"1\"><var name=\"a:b\" scope=\"local\"/><var name=\"c\"/><var name=\"d\" scope=\"global\"/>"
          "<var name=\"d\" scope=\"filter\"/></filter>"},
         {"filter scoped variable 'a:b' does not have prefix:name form\n",
          "scope=filter|local must be specified for variable 'c'\n", "global variable 'd' must be defined in conType\n",
          "variable '1:d' is not globally unique\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, since the output has the same name every time and a file
        // left by one case would otherwise be blamed on the next.
        TempDir dir;
        Result r = compile_raw(dir, payload_policy(c.lines));
        // Not an assertion that stops the case: after a wrong status the messages and the output
        // file are still checked.
        EXPECT_EQ(1, r.status) << r.err;
        for (const std::string &m : c.messages)
            EXPECT_THAT(r.err, HasSubstr(m));
        // A partly written file would also be caught here, because only its existence is tested.
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
    }
}

} // namespace
