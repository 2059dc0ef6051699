// Filter compiler, application types and SSL configurations: whole runs of the real program, the
// connection-type rules, the per-type tables and what the children of a type define, read back
// from the compiled file; the port check's lines in the statistics file; faults that fail the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvc_test_util.h"

using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::Result;
using kvc_test::RunOptions;
using testing::HasSubstr;
using testing::Not;
using xeld_test::TempDir;

namespace {

const std::string kAgentPort = kvc_test::agent_port();

// The flags of a compiled connection-type rule, written out as numbers, so a bit that moves in the
// compiler fails these tests instead of moving along with them. A tcp rule with many ports, for
// example, reads 0x2000 | 0x0080 = 0x2080.
constexpr uint16_t kSsl = 0x8000, kInbound = 0x4000, kTcp = 0x2000, kUdp = 0x1000, kIcmp = 0x0800;
constexpr uint16_t kForwardPatterns = 0x0400, kBackwardPatterns = 0x0200, kUmKey = 0x0100, kManyPorts = 0x0080,
                   kHttpFom = 0x0040;

// The lines keep their order behind the agent port. Tests rely on that: internal types are
// numbered in order of definition, and expected messages carry line numbers.
std::string policy_of(const std::vector<std::string> &lines) {
    std::vector<std::string> all = {kAgentPort};
    all.insert(all.end(), lines.begin(), lines.end());
    return kvc_test::policy(all);
}

// The port goes in as written, so faulty text such as "90-80" or "x" reaches the compiler. The
// extra attributes follow tcp="1" directly, hence must start with a blank. With more="1" a further
// element of the same ctype may follow; without it, the next one is reported as a duplicate.
std::string contype(int ctype, const std::string &port, const std::string &more = "") {
    return "<conType ctype=\"" + std::to_string(ctype) + "\" port=\"" + port + "\" tcp=\"1\"" + more + "/>";
}

// Compiled in dir with statistics on.
Result compile_with_stats(const TempDir &dir, const std::string &text) {
    // The input name is passed relative to the working directory set below, and the tests then
    // look for p.qrf and kvc.stats in that same directory. Running elsewhere would miss the input.
    xeld_test::WriteFile(dir / "p.xml", text);
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    return kvc_test::run_kvc({"-s", "-r", "-c", "p.xml"}, in_dir);
}

// The part of a compiled rule that expect_rules compares. Other fields, such as the SSL id, the
// interfaces or the code offsets, are checked one by one in the tests that set them.
struct Rule {
    uint32_t low, high;
    uint16_t apptype, flags;
};

// Compares the whole rule table in file order, so a rule too many, too few or in another place
// fails.
void expect_rules(const std::vector<Rule> &expected, const kvx_tables *t) {
    // Asserted before the loop, which indexes the file's table by the expected size. A wrong count
    // leaves this helper but not the test that called it.
    ASSERT_EQ(int32_t(expected.size()), t->conntype_rule_count);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const kvx_conntype_rule &r = t->conntype_rules[i];
        EXPECT_EQ(expected[i].low, r.port_low);
        EXPECT_EQ(expected[i].high, r.port_high);
        EXPECT_EQ(expected[i].apptype, r.apptype);
        EXPECT_EQ(expected[i].flags, r.flags);
    }
}

// Lists are compared after sorting and as a whole. Types 5 and 6 give 8080 and 90 in opposite
// orders and still share internal type 3. Type 4 has just 8080, part of that list, and so gets a
// type of its own. Type 9 differs from 7 by protocol alone, which is enough to keep them apart.
TEST(KvcApptypes, EqualRuleListsMergeAndEveryOtherListGetsTheNextType) {
    TempDir dir;
    Result r = compile_with_stats(dir, policy_of({
                                           contype(7, "80"),
                                           contype(8, "80"),
                                           "<conType ctype=\"9\" port=\"80\" udp=\"1\"/>",
                                           // Two elements, one type; equal as a whole to the next two.
                                           contype(5, "8080", " more=\"1\""),
                                           contype(5, "90"),
                                           contype(6, "90", " more=\"1\""),
                                           contype(6, "8080"),
                                           contype(4, "8080"),
                                           "<filter name=\"f\" ctype=\"6\"><rule pat=\"GET\">cancel</rule></filter>",
                                       }));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "p.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // The filter's rule marks the first rule of the type it names.
    expect_rules({{80, 80, 1, kTcp},
                  {80, 80, 2, kUdp},
                  {90, 90, 3, kTcp | kForwardPatterns},
                  {8080, 8080, 3, kTcp},
                  {8080, 8080, 4, kTcp}},
                 t);
    // Four types and the number 0, which no conType here receives.
    EXPECT_EQ(5, t->apptype_count);
    // Index of the first rule per internal type, read from type 1 on. Type 3 owns the two rules at
    // 2 and 3, so type 4 starts at 4.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 4}),
              (std::vector<uint32_t>(t->apptype_first_conntype_rule + 1, t->apptype_first_conntype_rule + 5)));
    // One filter was defined, and it sits at index 1; the count includes entry 0.
    ASSERT_EQ(2, t->filter_count);
    // The filter names ctype 6, which was folded into ctype 5's list, so it must carry the shared
    // internal type 3.
    EXPECT_EQ(3, t->filters[1].apptype);

    // Written next to the input because compile_with_stats runs the program in this directory.
    const std::string stats = xeld_test::ReadFile(dir / "kvc.stats");
    // Each text is searched for on its own, so the order of the lines in the file is not checked.
    // The counts are per internal type after merging: port 80 has types 1 (tcp) and 2 (udp),
    // though three elements named it.
    for (const char *line : {"mapping kvn_ctype 7 to internal ctype 1 (internal)\n",
                             "compressing kvn_ctype 8 to equivalent ctype 1 (internal)\n",
                             "mapping kvn_ctype 9 to internal ctype 2 (internal)\n",
                             "mapping kvn_ctype 5 to internal ctype 3 (internal)\n",
                             "compressing kvn_ctype 6 to equivalent ctype 3 (internal)\n",
                             "mapping kvn_ctype 4 to internal ctype 4 (internal)\n",
                             // Two rules on port 80, two on 8080; one port alone gives no lines.
                             "port 80 IN has ctypes  0 (tcp) 0 (udp) 0 (ssl)\nport 80 OUT has ctypes  1 (tcp) 1 (udp) 0 (ssl)\n",
                             "port 8080 OUT has ctypes  2 (tcp) 0 (udp) 0 (ssl)\n"})
        EXPECT_THAT(stats, HasSubstr(line));
    EXPECT_THAT(stats, Not(HasSubstr("port 90 ")));
}

// Ranges, protocols and attributes as they end up in the rule fields. Types 1 and 2 bracket the
// mark for many ports: 20000 ports set the flag, 30000-39999 with its 10000 does not.
TEST(KvcApptypes, RuleFlagsPortCountsAndSslConfigurations) {
    TempDir dir;
    Result r = compile_raw(dir, policy_of({
                                    contype(1, "1-20000"),
                                    contype(2, "30000-39999"), // 10000 ports: not above the mark
                                    "<conType ctype=\"3\" icmp_type=\"8\" inbound=\"1\" name=\"http fom\"/>",
                                    "<conType ctype=\"4\" port=\"53\" udp=\"1\" tcp=\"1\" interfaces=\"6\"/>",
                                    "<sslConfig id=\"3\" port=\"443\" sslUmKey=\"1\" specificIP=\"10.1.2.3\"/>",
                                    // An SSL configuration merges with no type, before or after it.
                                    "<conType ctype=\"5\" port=\"8443\" tcp=\"1\" inbound=\"1\"/>",
                                    "<sslConfig id=\"4\" port=\"8443\" SPECIFICip=\"192.168.0.255\"/>",
                                    "<sslConfig id=\"5\" port=\"9443\"/>",
                                    "<conType ctype=\"6\" port=\"9443\" tcp=\"1\" inbound=\"1\"/>",
                                }));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // An SSL configuration carries type 0 and gets the inbound and tcp flags although its element
    // states neither. The icmp rule has no port and is stored as 0-0. On 8443 and 9443 the rules
    // stay in order of definition, type first in one case and SSL first in the other.
    expect_rules({{1, 20000, 1, kTcp | kManyPorts},
                  {30000, 39999, 2, kTcp},
                  {0, 0, 3, kIcmp | kInbound | kHttpFom},
                  {53, 53, 4, kTcp | kUdp},
                  {443, 443, 0, kSsl | kInbound | kTcp | kUmKey},
                  {8443, 8443, 5, kInbound | kTcp},
                  {8443, 8443, 0, kSsl | kInbound | kTcp},
                  {9443, 9443, 0, kSsl | kInbound | kTcp},
                  {9443, 9443, 6, kInbound | kTcp}},
                 t);
    EXPECT_EQ(8, t->conntype_rules[2].icmp_type);
    // Without an interfaces attribute the field is -1, which keeps it apart from a given value
    // such as the 6 below.
    EXPECT_EQ(-1, t->conntype_rules[0].interfaces);
    EXPECT_EQ(6, t->conntype_rules[3].interfaces);
    EXPECT_EQ(3u, t->conntype_rules[4].ssl_id);
    // The host number, which the file holds as the address bytes in order.
    EXPECT_EQ(0x0a010203u, t->conntype_rules[4].specific_ip);
    EXPECT_EQ(0xc0a800ffu, t->conntype_rules[6].specific_ip);
    EXPECT_EQ(7, t->apptype_count); // SSL configurations take no internal type
}

// The first context uses ftpdata before a type defines it, the second uses tftp afterwards; both
// ways must end in the same form. A name gets a number above the real ports, 65537 for the first
// and 65538 for the second, and the defining type adds a rule for just that number.
TEST(KvcApptypes, DynamicPortsTakeOverForwardReferencesAndAddTheirOwnRule) {
    TempDir dir;
    Result r = compile_raw(dir, policy_of({
                                    "<context id=\"1\" name=\"c\">drule_alloc ftpdata\ndrule_add\n</context>",
                                    "<conType ctype=\"3\" port=\"21\" tcp=\"1\" dynamic_port=\"ftpdata\" kvn_id=\"40\"/>",
                                    // The whole port range gives only the dynamic port's rule.
                                    "<conType ctype=\"4\" port=\"0-65535\" udp=\"1\" dynamic_port=\"tftp\" kvn_id=\"41\"/>",
                                    "<context id=\"2\" name=\"d\">drule_alloc tftp\ndrule_add\n</context>",
                                }));
    ASSERT_EQ(0, r.status) << r.err;
    // A zero status is not enough here: a forward name that no type took over would show up as a
    // message, so the text is checked as well.
    EXPECT_THAT(r.err, Not(HasSubstr("referenced but not defined")));
    EXPECT_THAT(r.err, Not(HasSubstr("could not map")));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // Port 21 keeps its rule and gains one for 65537, both of type 1. The udp type gave 0-65535,
    // which yields no rule of its own, so 65538 is its sole rule.
    expect_rules({{21, 21, 1, kTcp}, {65537, 65537, 1, kTcp}, {65538, 65538, 2, kUdp}}, t);
    // The table is flat, with two entries per dynamic port: the kvn_id, then the number given to
    // the name. Two ports make four.
    ASSERT_EQ(4, t->dynport_count);
    EXPECT_EQ((std::vector<uint32_t>{40, 65537, 41, 65538}), (std::vector<uint32_t>(t->dynports, t->dynports + 4)));
    // Collected in instruction order. The file holds the kvn_id, 40 or 41, where the name stood,
    // not the internal number 65537 or 65538. drule_add names no port in the source, yet its
    // instruction carries the id of the drule_alloc before it.
    std::vector<uint32_t> ids;
    for (int32_t i = 0; i < t->instruction_count; ++i)
        if (t->instructions[i].opcode == 0x58 || t->instructions[i].opcode == 0x62)
            ids.push_back(t->instructions[i].operand1);
    EXPECT_EQ((std::vector<uint32_t>{40, 40, 41, 41}), ids);
}

// Ctypes 7 and 8 have equal rule lists and become type 1, so both pieces of fwd code must run for
// it. Ctype 5 becomes type 2, and its code is given with port 8080 although port 81 sorts first.
TEST(KvcApptypes, InitCodeChainsNewerIntoOlderAndStaysOnTheFirstRule) {
    TempDir dir;
    Result r = compile_raw(dir, policy_of({
                                    "<conType ctype=\"7\" port=\"80\" tcp=\"1\"><fwd>loadimm r1 1\n</fwd></conType>",
                                    "<conType ctype=\"8\" port=\"80\" tcp=\"1\"><fwd>loadimm r1 2\n</fwd>"
                                    "<bwd>loadimm r2 3\n</bwd></conType>",
                                    // Code in the first element of a type whose sort puts another rule first.
                                    "<conType ctype=\"5\" port=\"8080\" tcp=\"1\" more=\"1\"><fwd>loadimm r3 4\n</fwd></conType>",
                                    contype(5, "81"),
                                }));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    expect_rules({{80, 80, 1, kTcp}, {81, 81, 2, kTcp}, {8080, 8080, 2, kTcp}}, t);
    struct Op {
        uint16_t opcode;
        uint32_t operand1;
    };
    // The index in this list is the index in the file. The second fwd code loads 2 at instruction
    // 4, then jumps (0x40) to instruction 1, where the older code loads 1.
    const Op expected[] = {{0x01, 0}, {0x15, 1}, {0x01, 0}, {0x01, 0},  // the first fwd code
                           {0x15, 2}, {0x40, 1}, {0x01, 0}, {0x01, 0},  // the second, into the first
                           {0x15, 3}, {0x01, 0}, {0x01, 0},             // bwd
                           {0x15, 4}, {0x01, 0}, {0x01, 0}};            // type 2's fwd
    // The file may hold more instructions than these; the check just keeps the loop inside the
    // table.
    ASSERT_LE(int32_t(sizeof expected / sizeof expected[0]), t->instruction_count);
    // Entry 0 is not compared. It is in the list so that the positions match the instruction
    // numbers.
    for (size_t i = 1; i < sizeof expected / sizeof expected[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].opcode, t->instructions[i].opcode);
        EXPECT_EQ(expected[i].operand1, t->instructions[i].operand1);
    }
    // The rule points at the newer code, whose jump leads on to the older one. Pointing at 1 would
    // skip the code of ctype 8.
    EXPECT_EQ(4u, t->conntype_rules[0].fwd_code);
    // Ctype 7 has no bwd code, so that of ctype 8 stands alone, without a jump.
    EXPECT_EQ(8u, t->conntype_rules[0].bwd_code);
    // Rule 1 is port 81, the first of type 2 after sorting. The code has to sit there and not on
    // 8080, the element that brought it.
    EXPECT_EQ(11u, t->conntype_rules[1].fwd_code);
    EXPECT_EQ(0u, t->conntype_rules[2].fwd_code);
}

// The conType comes first, so the filter's code can name what its children define. Each operand
// checked below is the number one of those names was resolved to.
TEST(KvcApptypes, ChildrenDefineSubsEventsVariablesAndTypesForFilters) {
    TempDir dir;
    Result r = compile_raw(dir, policy_of({
                                    "<conType ctype=\"7\" port=\"80\" tcp=\"1\" inbound=\"1\" name=\"web\">",
                                    "<sub name=\"s1\">loadimm r1 1\n</sub>",
                                    "<event name=\"e1\"/><event name=\"e2\"/>",
                                    "<var name=\"w:g\" scope=\"global\"/><var name=\"w:c\" scope=\"connection\"/>",
                                    "<var name=\"w:l\" scope=\"local\"/>",
                                    "<type name=\"w:t\"><byte/></type>",
                                    "</conType>",
                                    "<filter name=\"f\" ctype=\"7\">",
                                    "<rule pat=\"GET\">call s1\nlex w:t\nsignal e2\nloadvar r1 w:l\ngloadvar r2 w:g\n</rule>",
                                    "<rule event=\"e2\">cancel</rule>",
                                    "<bwd pat=\"200\">cancel</bwd>",
                                    "</filter>",
                                }));
    ASSERT_EQ(0, r.status) << r.err;
    // e2 is signalled by one rule and awaited by another, e1 by none. Being unused is a note and
    // leaves the status at 0.
    EXPECT_THAT(r.err, HasSubstr("note: event \"e1\" defined but never used\n"));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // Opcode and first operand of the whole instruction table. The checks look for a pair anywhere
    // in it, so they don't depend on where the filter's code is placed.
    std::vector<std::pair<uint16_t, uint32_t>> code;
    for (int32_t i = 0; i < t->instruction_count; ++i)
        code.push_back({t->instructions[i].opcode, t->instructions[i].operand1});
    using testing::Contains;
    using Op = std::pair<uint16_t, uint32_t>;
    EXPECT_THAT(code, Contains(Op{0x3f, 1}));             // call: the sub's first instruction
    EXPECT_THAT(code, Contains(Op{0x43, 1}));             // lex: the entry after the type's opening
    EXPECT_THAT(code, Contains(Op{0x70, 1}));             // signal: the second event
    EXPECT_THAT(code, Contains(Op{0x1c, 1u | 1u << 16})); // loadvar: slot 1 of type 1
    EXPECT_THAT(code, Contains(Op{0x1e, 0}));             // gloadvar: global 0
    // Global variables are counted apart from the slots of a connection type: w:g is counted here
    // and takes none of the two slots below.
    EXPECT_EQ(1, t->global_var_count);
    // w:c takes slot 0 and the local w:l slot 1. That is why loadvar of w:l has the operand 1 | 1
    // << 16, with the slot in the low half and the type in the high half.
    EXPECT_EQ(2u, t->apptype_var_slots[1]);
    // The unused e1 keeps its number, so e2 stays event 2.
    EXPECT_EQ(2, t->event_count);
    EXPECT_EQ(0x0020, t->filters[1].flags & 0x0020); // the filter of an inbound type
    // An inbound type's tags 0 and 1 are 6 and 7, and its first rule knows it has patterns there.
    EXPECT_EQ(8, t->pattern_set_count);
    // The GET rule and the bwd rule must have compiled into states in sets 6 and 7. A set count of
    // 8 alone would not show that.
    EXPECT_NE(0u, t->pattern_sets[6].state_count);
    EXPECT_NE(0u, t->pattern_sets[7].state_count);
    EXPECT_EQ(kTcp | kInbound | kForwardPatterns | kBackwardPatterns, t->conntype_rules[0].flags);
}

// Types past the last one the per-type tables hold report, each of them, and write nothing.
TEST(KvcApptypes, TheLastInternalTypeIs254) {
    // 254 fills the tables exactly; 256 is two past the end, which shows that the second surplus
    // type reports too and isn't swallowed by the first error.
    for (int types : {254, 256}) {
        SCOPED_TRACE(types);
        std::vector<std::string> lines;
        // Every type has its own port, from 1000 up. Equal rule lists would merge and the limit
        // would not be reached.
        for (int i = 0; i < types; ++i)
            lines.push_back(contype(1000 + i, std::to_string(1000 + i)));
        TempDir dir;
        Result r = compile_raw(dir, policy_of(lines));
        if (types == 254) {
            ASSERT_EQ(0, r.status) << r.err;
            Compiled file(dir / "policy.qrf");
            ASSERT_TRUE(file.ok());
            // Types 1 to 254 and the number 0. With one rule per type, type 254 starts at rule
            // 253.
            EXPECT_EQ(255, file.tables()->apptype_count);
            EXPECT_EQ(253u, file.tables()->apptype_first_conntype_rule[254]);
        } else {
            EXPECT_EQ(1, r.status);
            EXPECT_THAT(r.err, HasSubstr("error: too many application types\n"));
            EXPECT_THAT(r.err, HasSubstr("2 errors during parsing\n"));
            EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
        }
    }
}

// The ranges are 80-80, 80-81 and so on. With 17 types port 80 is covered by 17, but port 81 by
// just 16, so a single port is reported and the count is exactly 1.
TEST(KvcApptypes, SixteenTypesMayShareAPortAndASeventeenthMayNot) {
    for (int types : {16, 17}) {
        SCOPED_TRACE(types);
        std::vector<std::string> lines;
        // Ranges of different ends, so that no two lists are equal and none merge.
        for (int i = 0; i < types; ++i)
            lines.push_back(contype(i + 1, "80-" + std::to_string(80 + i)));
        TempDir dir;
        Result r = compile_raw(dir, policy_of(lines));
        if (types == 16) {
            EXPECT_EQ(0, r.status) << r.err;
        } else {
            EXPECT_EQ(1, r.status);
            EXPECT_THAT(r.err, HasSubstr("error: too many application types apply to port 80\n1 errors during parsing\n"));
        }
    }
}

// Each case is one faulty policy with one expected message. Some faults need several elements: an
// id given twice, overlapping ports such as 80-90 and 85, or a third SSL configuration whose
// 440-450 also covers 443.
TEST(KvcApptypes, FaultsFailTheRunWithoutAFile) {
    const std::string ssl443 = "<sslConfig id=\"1\" port=\"443\"/>";
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        // The full text after "error: ", without the line number. The types in these cases have no
        // name, because a named type would put its name between the prefix and the text.
        std::string error;
    } cases[] = {
        {"no port", {"<conType ctype=\"1\" tcp=\"1\"/>"}, "invalid port range"},
        {"a range downwards", {contype(1, "90-80")}, "invalid port range"},
        {"a port of no protocol", {"<conType ctype=\"1\" port=\"80\"/>"}, "tcp or udp required for port range"},
        {"a port that is no number", {contype(1, "x")}, "error parsing port/port range"},
        {"both directions in one type",
         {contype(1, "80", " more=\"1\""), "<conType ctype=\"1\" port=\"81\" tcp=\"1\" inbound=\"1\"/>"},
         "not all conType with same ctype are in the same direction"},
        {"an id given twice", {contype(1, "80"), contype(1, "81")}, "duplicate or out of order contype definitions"},
        {"ports of one type that overlap", {contype(1, "80-90", " more=\"1\""), contype(1, "85")},
         "application type 1 has duplicate ports or overlapping port ranges for port 85"},
        {"an SSL configuration without id", {"<sslConfig port=\"443\"/>"}, "ssl config id cannot be 0"},
        {"an SSL configuration with a type", {"<sslConfig id=\"1\" port=\"443\" ctype=\"4\"/>"},
         "ssl config ctype should not be specified"},
        {"an SSL range for one address", {"<sslConfig id=\"1\" port=\"443-444\" specificIP=\"10.0.0.1\"/>"},
         "port range not supported for ssl config with specificip"},
        {"an SSL address with a wildcard", {"<sslConfig id=\"1\" port=\"443\" specificIP=\"10.0.0.*\"/>"},
         "mask not allowed, exact ip address is required"},
        {"an SSL address with text behind it", {"<sslConfig id=\"1\" port=\"443\" specificIP=\"10.0.0.1x\"/>"},
         "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*"},
        {"three SSL configurations on a port", {ssl443, "<sslConfig id=\"2\" port=\"443\"/>", "<sslConfig id=\"3\" port=\"440-450\"/>"},
         "ambiguous ssl config, multiple apply to 443"},
        {"a dynamic port without id", {"<conType ctype=\"1\" port=\"21\" tcp=\"1\" dynamic_port=\"d\"/>"},
         "dynamic port but no dport_id defined"},
        {"a dynamic port of two types",
         {"<conType ctype=\"1\" port=\"21\" tcp=\"1\" dynamic_port=\"d\" kvn_id=\"1\"/>",
          "<conType ctype=\"2\" port=\"22\" tcp=\"1\" dynamic_port=\"d\" kvn_id=\"2\"/>"},
         "duplicate dynamic port definition"},
        {"a rule without type, and no type to take", {"<conType port=\"80\" tcp=\"1\"/>"}, "no ctype specified"},
        // It would empty the rules of the type before it, whose first-rule index stays.
        {"a rule without type after this run's own", {contype(1, "80"), "<conType port=\"81\" tcp=\"1\"/>"},
         "conType without ctype must precede every conType with ctype"},
        {"empty fwd code", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><fwd> </fwd></conType>"}, "empty fwd init code"},
        {"empty bwd code", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><bwd/></conType>"}, "empty bwd init code"},
        {"a sub without name", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><sub>nop\n</sub></conType>"}, "missing <name> for sub"},
        {"a sub defined twice", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><sub name=\"s\"/><sub name=\"s\"/></conType>"},
         "duplicate sub definition"},
        {"a sub with another attribute", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><sub name=\"s\" x=\"1\"/></conType>"},
         "unrecognised attribute"},
        {"an event defined twice", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><event name=\"e\"/><event name=\"e\"/></conType>"},
         "duplicate event definition e"},
        {"an event without name", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><event/></conType>"}, "missing <name> for sub"},
        {"a variable without prefix", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><var name=\"v\" scope=\"global\"/></conType>"},
         "variable name v is not of form prefix:name"},
        {"a variable without scope", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><var name=\"a:v\"/></conType>"},
         "scope=connection|global must be specified for variable a:v"},
        {"a variable defined twice",
         {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><var name=\"a:v\" scope=\"global\"/>"
          "<var name=\"a:v\" scope=\"connection\"/></conType>"},
         "variable a:v is not globally unique"},
        {"a variable without name", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><var scope=\"global\"/></conType>"},
         "missing <name> for var"},
        {"an unknown child", {"<conType ctype=\"1\" port=\"80\" tcp=\"1\"><rule/></conType>"}, "unrecognised element"},
    };
    // Every case compiles in a new directory, so a policy.qrf found there could come from that run
    // alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Result r = compile_raw(dir, policy_of(c.lines));
        EXPECT_EQ(1, r.status);
        // The closing line feed ties the match to the end of the message, so an expected text that
        // is just the beginning of a longer message does not pass.
        EXPECT_THAT(r.err, HasSubstr("error: " + c.error + "\n"));
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
    }
}

// Both messages are matched as one text, which fixes their order and leaves no room for a line
// between them. The second type has no name, so its message also shows that the name "web" was
// dropped when the first type ended.
TEST(KvcApptypes, MessagesInsideANamedTypeNameIt) {
    TempDir dir;
    Result r = compile_raw(dir, policy_of({"<conType ctype=\"1\" port=\"80\" tcp=\"1\" name=\"web\"><bogus/></conType>",
                                           "<conType ctype=\"2\" port=\"81\" tcp=\"1\"><bogus/></conType>"}));
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("3: error: apptype=\"web\": unrecognised element\n4: error: unrecognised element\n"));
}

} // namespace
