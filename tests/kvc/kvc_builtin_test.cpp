// Filter compiler, the steps after the parse through the real program: the built-in packet rules,
// the sort of the packet rules and the micro tables built from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kvc_test_util.h"
#include "kvx_layout.h"

using kvc_test::agent_port;
using kvc_test::compile_raw;
using kvc_test::Compiled;
using kvc_test::engine;
using kvc_test::policy;
using kvc_test::Result;
using kvc_test::setting;
using testing::HasSubstr;
using testing::Not;
using xeld_test::Hex;
using xeld_test::TempDir;

namespace {

// Compiles small policies with the kvc program and reads the written file back to check its packet
// rules and micro tables. A test builds the policy text, runs the program in a fresh TempDir,
// asserts the exit status and opens the result through Compiled. Packet rules become short
// strings, so that a whole list compares in one step with its order, and micro tables become lists
// of set bits for the same purpose. Where a run must fail, an older output file is planted first
// and must survive.
constexpr uint16_t kIn = KVC_RULE_INCOMING, kAny = KVC_RULE_ANY_FLAGS;

// Turns a slice of the filter's shared port table into text: ref.first is the index of the first
// range in pf->ports. Ranges 7 to 7 and 20 to 21 give "7,20-21", and a count of 0 gives the empty
// string, which the expected tables use for a rule without a port list.
std::string ports(const kvx_packet_filter *pf, const kvc_list_ref &ref) {
    std::string text;
    for (uint32_t i = 0; i < ref.count; ++i) {
        const kvx_port_range &r = pf->ports[ref.first + i];
        text += (i ? "," : "") + std::to_string(r.low) + (r.low == r.high ? "" : "-" + std::to_string(r.high));
    }
    return text;
}

// A built-in rule in short: frame type/protocol, direction, source ports > destination ports.
std::string describe(const kvx_packet_filter *pf, const kvx_packet_rule &r) {
    // A rule without the incoming flag reads as outgoing. The other flag bits, the action and the
    // priority are left out, so tests that compare these strings do not notice a change in them;
    // the first test below checks those fields one by one.
    return std::to_string(r.frame_type) + "/" + std::to_string(r.protocol) +
           ((r.flag_bits & kIn) ? " in " : " out ") + ports(pf, r.source.ports) + ">" + ports(pf, r.dest.ports);
}

// Keeps the file's rule order and skips the policy's own rules by their missing KVC_RULE_BUILTIN
// bit, so a comparison checks both which built-in rules exist and how they are ordered.
std::vector<std::string> builtin_rules(const kvx_packet_filter *pf) {
    std::vector<std::string> rules;
    for (int32_t i = 0; i < pf->rule_count; ++i)
        if (pf->rules[i].flag_bits & KVC_RULE_BUILTIN)
            rules.push_back(describe(pf, pf->rules[i]));
    return rules;
}

TEST(KvcBuiltinRules, OneAgentAndOneManagerPortWithEveryOtherBuiltinRule) {
    TempDir dir;
    Result r = compile_raw(dir, engine({"<PacketFilter id=\"9\" priority=\"3\"/>"}, {setting("managerPort", "4120")}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_packet_filter *pf = file.pf();
    // Rows stand in file order. The flags column holds just the bits that differ between rows; the
    // loop adds the two they share. Row four pairs tcp_flags 2, the SYN bit, with
    // KVC_RULE_FLAGS_NOT, and so is the one TCP row without kAny.
    const struct {
        uint16_t frame_type, protocol, flags, tcp_flags, icmp_type, icmp_code;
        const char *source, *dest;
    } expected[] = {
        {2048, 6, kIn | kAny, 0, 0, 0, "", "4118"},                   // the agent's port, and its answers
        {2048, 6, kAny, 0, 0, 0, "4118", ""},
        {2048, 6, kAny, 0, 0, 0, "", "4120"},                         // the manager's, and its answers
        {2048, 6, kIn | KVC_RULE_FLAGS_NOT, 2, 0, 0, "4120", ""},     // but no connection openings
        {2054, 0, kAny, 0, 0, 0, "", ""},                             // address resolution both ways
        {2054, 0, kIn | kAny, 0, 0, 0, "", ""},
        {2048, 17, kAny, 0, 0, 0, "", "53"},                          // name resolution and its answers
        {2048, 17, kIn | kAny, 0, 0, 0, "53", ""},
        {2048, 17, kAny, 0, 0, 0, "68", "67"},                        // DHCP client
        {2048, 17, kIn | kAny, 0, 0, 0, "67", "68"},
        {34525, 17, kAny, 0, 0, 0, "546", "547"},
        {34525, 17, kIn | kAny, 0, 0, 0, "547", "546"},
        {2048, 1, kIn, 0, 3, 4, "", ""},                              // path-MTU discovery
    };
    // The extra one is the policy's own rule. The assertion has to stop the test on a mismatch,
    // because the loop indexes pf->rules by the size of the expected table.
    ASSERT_EQ(int32_t(std::size(expected)) + 1, pf->rule_count);
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const kvx_packet_rule &rule = pf->rules[i];
        const auto &e = expected[i];
        EXPECT_EQ(1, rule.type);
        EXPECT_EQ(0, rule.number);
        // The field is a bit mask, as interfaces="0x24" for 2 and 5 further down shows, so -1 has
        // the bits of all interfaces set.
        EXPECT_EQ(-1, rule.interfaces);
        // Code 2 is what a policy writes as filterAction="3"; the sort test below shows the same
        // offset of one, with value 2 stored as code 1.
        EXPECT_EQ(2, rule.action);
        EXPECT_EQ(4, rule.priority);
        EXPECT_EQ(0, rule.schedule);
        EXPECT_EQ(0, rule.context);
        EXPECT_EQ(e.frame_type, rule.frame_type);
        EXPECT_EQ(e.protocol, rule.protocol);
        EXPECT_EQ(0, rule.protocol2);
        // The cast brings the int result back to the field's 16 bits. Comparing the whole field
        // also catches a flag that should not be set.
        EXPECT_EQ(uint16_t(KVC_RULE_TYPE_1 | KVC_RULE_BUILTIN | e.flags), rule.flag_bits);
        EXPECT_EQ(e.tcp_flags, rule.tcp_flags);
        EXPECT_EQ(e.icmp_type, rule.icmp_type);
        EXPECT_EQ(e.icmp_code, rule.icmp_code);
        EXPECT_EQ(e.source, ports(pf, rule.source.ports));
        EXPECT_EQ(e.dest, ports(pf, rule.dest.ports));
        EXPECT_EQ(0u, rule.source.ip.masks.count + rule.source.ip.ranges.count + rule.source.macs.count);
        EXPECT_EQ(0u, rule.dest.ip.masks.count + rule.dest.ip.ranges.count + rule.dest.macs.count);
        EXPECT_EQ(0u, rule.source.flags | rule.dest.flags);
    }
    EXPECT_EQ(9, pf->rules[pf->rule_count - 1].number); // the policy's own rule, of lower priority
}

TEST(KvcBuiltinRules, TheSettingsAndThePolicyDecideWhichRulesAreAdded) {
    const std::string agent_in = "2048/6 in >4118", agent_out = "2048/6 out 4118>";
    const std::vector<std::string> arp = {"2054/0 out >", "2054/0 in >"};
    const std::vector<std::string> dhcp = {"2048/17 out 68>67", "2048/17 in 67>68", "34525/17 out 546>547",
                                           "34525/17 in 547>546"};
    const std::string dns = "2048/17 out >53", dns_answers = "2048/17 in 53>", icmp = "2048/1 in >";
    // Flattens the groups into one list. The rows name them in the order they must have in the
    // file: agent, manager, address resolution, name resolution, DHCP, ICMP.
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::string rule = "<PacketFilter id=\"1\" priority=\"3\"/>";
    // Has the direction, protocol, port, priority and action of the built-in agent rule. With
    // customizeForceAllowKVA set, both agent rules are then left out, the one for the answers too.
    const std::string covering = "<PacketFilter id=\"1\" priority=\"4\" filterAction=\"3\" protocol=\"6\" "
                                 "packetDirection=\"1\"><DestInfo ports=\"4118\"/></PacketFilter>";
    const std::string udp_stateful = "<InterfaceConfig interface=\"0\" EnableUDPStatefulInspection=\"true\"/>";
    const std::string force_agent = setting("customizeForceAllowKVA", "true");
    // In the first row 0x1017 is 4119, so hexadecimal ports count as well. forceAllowDhcpDns set
    // to 0 drops name resolution and DHCP, 1 keeps name resolution alone, and leaving it out keeps
    // both. UDP stateful inspection removes the rule for name-resolution answers but not the
    // incoming DHCP rules, and one interface that turns it off brings the answers rule back.
    const struct {
        const char *what;
        std::vector<std::string> lines, before;
        std::vector<std::string> rules;
    } cases[] = {
        {"two agent ports, the second with base detection, and three manager ports",
         {rule},
         {setting("agentPort", "4118,0x1017"), setting("managerPort", "1,2,3")},
         join({{agent_in, agent_out, "2048/6 in >4119", "2048/6 out 4119>"},
               {"2048/6 out >1", "2048/6 in 1>", "2048/6 out >2", "2048/6 in 2>", "2048/6 out >3", "2048/6 in 3>"},
               arp, {dns, dns_answers}, dhcp, {icmp}})},
        {"the policy's rule lets the agent in", {covering}, {force_agent},
         join({arp, {dns, dns_answers}, dhcp, {icmp}})},
        {"a covering rule counts only with the force-allow setting", {covering}, {},
         join({{agent_in, agent_out}, arp, {dns, dns_answers}, dhcp, {icmp}})},
        {"the policy's rule lets the manager's answers in",
         {"<PacketFilter id=\"1\" priority=\"4\" filterAction=\"3\" protocol=\"6\"><DestInfo ports=\"4120\"/>"
          "</PacketFilter>"},
         {setting("managerPort", "4120"), setting("customizeForceAllowKVN", "true")},
         join({{agent_in, agent_out}, arp, {dns, dns_answers}, dhcp, {icmp}})},
        {"no name resolution and no DHCP", {rule}, {setting("forceAllowDhcpDns", "0")},
         join({{agent_in, agent_out}, arp, {icmp}})},
        {"name resolution without DHCP", {rule}, {setting("forceAllowDhcpDns", "1")},
         join({{agent_in, agent_out}, arp, {dns, dns_answers}, {icmp}})},
        {"name resolution whose answers UDP stateful inspection lets in", {rule},
         {setting("forceAllowDhcpDns", "1"), udp_stateful}, join({{agent_in, agent_out}, arp, {dns}, {icmp}})},
        {"DHCP with UDP stateful inspection", {rule}, {udp_stateful},
         join({{agent_in, agent_out}, arp, {dns}, dhcp, {icmp}})},
        {"one interface without UDP stateful inspection", {rule},
         {udp_stateful, "<InterfaceConfig interface=\"3\" EnableUDPStatefulInspection=\"false\"/>",
          setting("forceAllowDhcpDns", "1")},
         join({{agent_in, agent_out}, arp, {dns, dns_answers}, {icmp}})},
        {"no path-MTU rule", {rule}, {setting("forceAllowIcmpT3C4", "0")},
         join({{agent_in, agent_out}, arp, {dns, dns_answers}, dhcp})},
        {"no rules and no connection types: no agent rules", {}, {}, join({arp, {dns, dns_answers}, dhcp, {icmp}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Result r = compile_raw(dir, engine(c.lines, c.before));
        ASSERT_EQ(0, r.status) << r.err;
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(c.rules, builtin_rules(file.pf()));
    }
}

// A rule that guest mode drops is not in the file, so it lets nobody in: the agent keeps its rules.
TEST(KvcBuiltinRules, ACoveringRuleDroppedInGuestModeLeavesTheAgentRules) {
    TempDir dir;
    // Guest mode puts its lock file in tmp below XELD_ROOT, so the folder must exist before the
    // run.
    ASSERT_EQ(0, mkdir((dir / "tmp").c_str(), 0755));
    // Rule 1 would cover the agent's port if it stayed in the file. Rule 2 has no context and
    // remains, which keeps the policy from ending up without rules; the last case of the test
    // above gets no agent rules for that reason.
    xeld_test::WriteFile(dir / "policy.xml",
                         engine({"<PacketFilter id=\"1\" priority=\"4\" filterAction=\"3\" protocol=\"6\" "
                                 "packetDirection=\"1\" context=\"c\"><DestInfo ports=\"4118\"/></PacketFilter>",
                                 "<PacketFilter id=\"2\" priority=\"3\"/>"},
                                {setting("customizeForceAllowKVA", "true"), "<context id=\"1\" name=\"c\">",
                                 "</context>"}));
    kvc_test::RunOptions options;
    options.env = {{"XELD_ROOT", dir.path()}};
    Result r = kvc_test::run_kvc({"-g", "-r", "-c", dir / "policy.xml"}, options);
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    std::vector<std::string> rules = builtin_rules(file.pf());
    ASSERT_GE(rules.size(), 2u);
    EXPECT_EQ("2048/6 in >4118", rules[0]);
    EXPECT_EQ("2048/6 out 4118>", rules[1]);
}

// The error is counted after the parse; the run fails without a file.
TEST(KvcBuiltinRules, WithoutAnAgentPortOrWithABadPortTheRunFails) {
    // Each row has one fault, and its message must come with an error count of 1. The 20-digit
    // port is 2 to the power 64 plus 1, which would wrap to the valid port 1 in 64-bit arithmetic,
    // so that row shows that overflow is noticed.
    const struct {
        const char *what;
        std::string text, line;
    } cases[] = {
        {"no agent port, no rules", policy({setting("tcpMssLimit", "5")}), "error: agent port not defined\n"},
        {"no agent port", policy({"<PacketEngine>", "<PacketFilter id=\"1\"/>", "</PacketEngine>"}),
         "error: agent port not defined\n"},
        {"text after a port",
         policy({setting("agentPort", "4118x"), "<PacketEngine>", "<PacketFilter id=\"1\"/>", "</PacketEngine>"}),
         "error: error in kvn port list\n"},
        {"a port out of range",
         policy({setting("agentPort", "4118,70000"), "<PacketEngine>", "<PacketFilter id=\"1\"/>", "</PacketEngine>"}),
         "error: agentPort=\"4118,70000\": a port outside 0 to 65535\n"},
        {"a port of 20 digits",
         policy({setting("agentPort", "18446744073709551617"), "<PacketEngine>", "<PacketFilter id=\"1\"/>",
                 "</PacketEngine>"}),
         "error: agentPort=\"18446744073709551617\": a port outside 0 to 65535\n"},
        {"a negative manager port", policy({agent_port(), setting("managerPort", "-1")}),
         "error: managerPort=\"-1\": a port outside 0 to 65535\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        xeld_test::WriteFile(dir / "policy.qrf", "older");
        Result r = compile_raw(dir, c.text);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr(c.line));
        EXPECT_THAT(r.err, HasSubstr("1 errors during parsing\n"));
        EXPECT_EQ("older", xeld_test::ReadFile(dir / "policy.qrf"));
    }
}

// Rules of equal priority and action keep their order in the policy.
TEST(KvcSort, PacketRulesOfEqualRankKeepTheirOrder) {
    // The ids do not rise with the input, so a sort that broke ties by id would show up. Rules 5,
    // 9, 4 and 2 share priority 7 and value 2 and must come out in just that order, not as 2, 4,
    // 5, 9.
    const struct {
        int number, priority, action_value;
    } rules[] = {{5, 7, 2}, {3, 7, 3}, {9, 7, 2}, {1, 8, 2}, {7, 7, 3}, {4, 7, 2}, {8, 1, 2}, {2, 7, 2}, {6, 7, 3}};
    std::vector<std::string> lines;
    for (const auto &r : rules)
        lines.push_back("<PacketFilter id=\"" + std::to_string(r.number) + "\" priority=\"" +
                        std::to_string(r.priority) + "\" filterAction=\"" + std::to_string(r.action_value) + "\"/>");
    TempDir dir;
    Result r = compile_raw(dir, engine(lines));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    std::vector<int> order;
    // Built-in rules have priority 4 and so sit between the policy's rules of priority 7 and 1;
    // they are skipped to leave the policy's own order.
    for (int32_t i = 0; i < file.pf()->rule_count; ++i)
        if (!(file.pf()->rules[i].flag_bits & KVC_RULE_BUILTIN))
            order.push_back(file.pf()->rules[i].number);
    // Priority 8; priority 7 with action code 2 (value 3), then code 1 (value 2); priority 1.
    EXPECT_EQ(std::vector<int>({1, 3, 7, 6, 5, 9, 4, 2, 8}), order);
}

// The bits set in words [first, first + words) of a table, as bit numbers from first.
std::vector<uint32_t> bits(const uint32_t *table, size_t first, size_t words) {
    // Bit b of word w, counted from the lowest, stands for number w * 32 + b: port 1000 is bit 8
    // of word 31. Walking words and bits upwards gives a sorted list, so expected lists must be
    // written in rising order.
    std::vector<uint32_t> set;
    for (size_t w = 0; w < words; ++w)
        for (uint32_t b = 0; b < 32; ++b)
            if ((table[first + w] >> b) & 1)
                set.push_back(uint32_t(w * 32 + b));
    return set;
}

// A micro table by its bitmaps.
struct Micro {
    std::vector<uint32_t> protocols, tcp, udp;
    bool operator==(const Micro &o) const { return protocols == o.protocols && tcp == o.tcp && udp == o.udp; }
};

// GoogleTest uses this operator to print a Micro when a comparison fails. A port bitmap can hold
// 65536 numbers, so a list stops after 12: ports 7, 20 and 21 print as tcp{7,20,21}, while a 13th
// entry turns the end into ",...}".
std::ostream &operator<<(std::ostream &out, const Micro &m) {
    auto list = [&out](const char *name, const std::vector<uint32_t> &v) {
        out << name << "{";
        for (size_t i = 0; i < v.size() && i < 12; ++i)
            out << (i ? "," : "") << v[i];
        out << (v.size() > 12 ? ",...}" : "}");
    };
    list(" protocols", m.protocols);
    list(" tcp", m.tcp);
    list(" udp", m.udp);
    return out;
}

// Tables lie end to end, KVX_MICRO_TABLE_WORDS apart. Inside one come 8 words for 256 protocol
// numbers, 2048 words for 65536 TCP ports, then 2048 for the UDP ports. The offsets are written
// out here, so a change of the layout must be made here too.
Micro micro(const uint32_t *array, int index) {
    const uint32_t *t = array + size_t(index) * KVX_MICRO_TABLE_WORDS;
    return {bits(t, 0, 8), bits(t, 8, 2048), bits(t, 8 + 2048, 2048)};
}

// Both ends are included: 65530 to 65535 gives six numbers. The 32-bit counter can step past 65535
// and end the loop, which a 16-bit one could not.
std::vector<uint32_t> span(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t n = first; n <= last; ++n)
        v.push_back(n);
    return v;
}

// A rule the micro tables take (priority 4, action code 4, IPv4) with the attributes and children.
std::string bypass(const std::string &attributes, const std::string &children = "") {
    // The attributes fixed here cannot be given a second time, so the IPv6 row writes its element
    // out. A rule without packetDirection="1" lands in the outgoing tables, as the rows with
    // incoming set to false show.
    return "<PacketFilter id=\"1\" priority=\"4\" filterAction=\"4\" frameType=\"2048\" " + attributes + ">" +
           children + "</PacketFilter>";
}

// Bypass rules for TCP ports 1000 to 1002 on interfaces 2 and 5 and for protocol 47 everywhere:
// the two interfaces get tables 1 and 2 in that order, each with table 0's bits.
TEST(KvcMicroTables, InterfaceTablesAreMadeInInterfaceOrderAndHoldTableZero) {
    TempDir dir;
    // Mask 0x24 has bits 2 and 5 set. The port rule stands before the protocol rule, so the
    // expected tables also show that protocol 47 reaches tables 1 and 2 although its rule comes
    // later.
    Result r = compile_raw(
        dir, engine({bypass("protocol=\"6\" packetDirection=\"1\" interfaces=\"0x24\"", "<DestInfo ports=\"1000-1002\"/>"),
                     "<PacketFilter id=\"2\" priority=\"4\" filterAction=\"4\" frameType=\"2048\" protocol=\"47\" "
                     "packetDirection=\"1\"/>"}));
    ASSERT_EQ(0, r.status) << r.err;
    // The newlines at both ends tie the match to a whole line. The port form starts with "note: "
    // and the protocol form does not.
    EXPECT_THAT(r.err, HasSubstr("\nnote: bypass rule 1 will be handled by micro packet filter as port bypass\n"));
    EXPECT_THAT(r.err, HasSubstr("\nbypass rule 2 will be handled by micro packet filter as ip bypass\n"));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    kvx_root *root = file.root();
    ASSERT_EQ(3, root->micro_table_count);
    // An interface without a table of its own points to table 0, so index 0 is both the default
    // and a real table.
    for (int k = 0; k < KVX_MICRO_INTERFACES; ++k)
        EXPECT_EQ(k == 2 ? 1u : k == 5 ? 2u : 0u, root->micro_table_index[k]) << k;
    EXPECT_EQ((Micro{{0, 47}, {}, {}}), micro(root->micro_in, 0));
    EXPECT_EQ((Micro{{0, 47}, span(1000, 1002), {}}), micro(root->micro_in, 1));
    EXPECT_EQ((Micro{{0, 47}, span(1000, 1002), {}}), micro(root->micro_in, 2));
    // The outgoing array has as many tables as the incoming one, even though no rule sets a bit in
    // it.
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(Micro(), micro(root->micro_out, t)) << t;
}

// One bypass rule per row, alone in its policy: the tables of the array of its direction (the
// other array stays empty), or none at all where the rule stays an ordinary one.
TEST(KvcMicroTables, EachBypassFormSetsItsBitsAndOthersStayOrdinaryRules) {
    const std::string in = "packetDirection=\"1\" ";
    const std::string tcp_in = in + "protocol=\"6\"";
    const std::string to_1000 = "<DestInfo ports=\"1000\"/>";
    // The protocol attribute packs two protocols, the first in the low byte: 4358 is 0x1106, TCP
    // then UDP, and 0x0611 is UDP then TCP. With ports, such a rule sets both bitmaps when it
    // holds on every interface but the TCP bitmap alone when it names one. The interface mask
    // works by bits, so 0x80000002 gives interfaces 1 and 31 their tables, numbered 1 and 2.
    const struct {
        const char *what;
        std::vector<std::string> lines;
        bool incoming;
        std::vector<Micro> tables; // empty: the rule set no bit
        std::map<int, uint32_t> interfaces = {}; // interface -> its table
        bool taken = false;                       // taken as a bypass rule though it set no bit
    } cases[] = {
        {"TCP and UDP on every interface", {bypass("protocol=\"4358\"", "<SourceInfo ports=\"80\"/>")}, false,
         {{{}, {80}, {80}}}},
        {"TCP and UDP on one interface: the TCP bitmap", {bypass("protocol=\"4358\" interfaces=\"4\"", "<SourceInfo ports=\"80\"/>")},
         false, {{}, {{}, {80}, {}}}, {{2, 1}}},
        {"UDP on one interface", {bypass(in + "protocol=\"17\" interfaces=\"2\"", "<DestInfo ports=\"53\"/>")}, true,
         {{}, {{}, {}, {53}}}, {{1, 1}}},
        {"UDP and TCP on one interface: the TCP bitmap",
         {bypass(in + "protocol=\"0x0611\" interfaces=\"8\"", "<DestInfo ports=\"53\"/>")}, true,
         {{}, {{}, {53}, {}}}, {{3, 1}}},
        {"TCP with a second protocol that has no ports", {bypass(in + "protocol=\"0x0106\"", to_1000)}, true,
         {{{}, {1000}, {}}}},
        {"the last port", {bypass(tcp_in, "<DestInfo ports=\"65530-65535\"/>")}, true, {{{}, span(65530, 65535), {}}}},
        {"two ranges", {bypass(tcp_in, "<DestInfo ports=\"7,20-21\"/>")}, true, {{{}, {7, 20, 21}, {}}}},
        {"a downward range", {bypass(tcp_in, "<DestInfo ports=\"1002-1000\"/>")}, true, {}, {}, true},
        {"two protocols", {bypass(in + "protocol=\"0x0611\"")}, true, {{{6, 17}, {}, {}}}},
        {"one protocol on two interfaces", {bypass("protocol=\"1\" interfaces=\"0x80000002\"")}, false,
         {{}, {{0, 1}, {}, {}}, {{0, 1}, {}, {}}}, {{1, 1}, {31, 2}}},
        {"ports of another protocol", {bypass(in + "protocol=\"47\"", to_1000)}, true, {}},
        {"no protocol and no ports", {bypass(in)}, true, {}},
        {"a schedule",
         {"<Schedule id=\"1\" hourOfWeek=\"" + std::string(167, '1') + "0\"/>", bypass(tcp_in + " scheduleId=\"1\"", to_1000)},
         true, {}},
        {"an address", {bypass(tcp_in, "<DestInfo ports=\"1000\" ip=\"10.0.0.1\"/>")}, true, {}},
        {"an address range", {bypass(tcp_in, "<SourceInfo ipFrom=\"1.1.1.1\" ipTo=\"1.1.1.2\"/>" + to_1000)}, true, {}},
        {"a MAC list", {bypass(tcp_in, "<SourceInfo mac=\"aa:bb\"/>" + to_1000)}, true, {}},
        {"a negated address test", {bypass(tcp_in, "<SourceInfo ipNot=\"true\"/>" + to_1000)}, true, {}},
        {"a negated MAC test", {bypass(tcp_in, "<DestInfo ports=\"1000\" macNot=\"true\"/>")}, true, {}},
        {"a negated port test", {bypass(tcp_in, "<DestInfo ports=\"1000\" portNot=\"true\"/>")}, true, {}},
        {"remote ports", {bypass(tcp_in, "<SourceInfo ports=\"80\"/>" + to_1000)}, true, {}},
        {"IPv6", {"<PacketFilter id=\"1\" priority=\"4\" filterAction=\"4\" frameType=\"34525\" " + tcp_in + ">" +
                  to_1000 + "</PacketFilter>"},
         true, {}},
        {"a negated frame type", {bypass(tcp_in + " frameTypeNot=\"true\"", to_1000)}, true, {}},
        {"a negated protocol", {bypass(tcp_in + " protocolNot=\"true\"", to_1000)}, true, {}},
        {"a negated flag test", {bypass(tcp_in, "<Flags not=\"true\"/>" + to_1000)}, true, {}},
        {"a TCP flags value", {bypass(tcp_in, "<Flags tcpFlags=\"2\"/>" + to_1000)}, true, {}},
        {"a priority-5 rule sorts first and ends the walk",
         {bypass(tcp_in, to_1000), "<PacketFilter id=\"2\" priority=\"5\" filterAction=\"4\"/>"}, true, {}},
        {"an ordinary rule between bypass rules does not end the walk",
         {bypass(tcp_in, to_1000), "<PacketFilter id=\"2\" priority=\"4\" filterAction=\"4\"/>",
          bypass(tcp_in, "<DestInfo ports=\"2000\"/>")},
         true, {{{}, {1000, 2000}, {}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Result r = compile_raw(dir, engine(c.lines));
        ASSERT_EQ(0, r.status) << r.err;
        // Rows that expect no bits must also print no bypass message. The downward range 1002-1000
        // is exempt through taken: its message is not checked, but its tables must still be empty.
        if (c.tables.empty() && !c.taken) {
            EXPECT_THAT(r.err, Not(HasSubstr("micro packet filter")));
        }
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        kvx_root *root = file.root();
        // Table 0 is there even when no rule sets a bit, so an empty expected list still means a
        // count of 1, and the loop below then wants that table blank.
        const int count = c.tables.empty() ? 1 : int(c.tables.size());
        ASSERT_EQ(count, root->micro_table_count);
        for (int k = 0; k < KVX_MICRO_INTERFACES; ++k) {
            auto it = c.interfaces.find(k);
            EXPECT_EQ(it == c.interfaces.end() ? 0u : it->second, root->micro_table_index[k]) << k;
        }
        for (int t = 0; t < count; ++t) {
            Micro expected = c.tables.empty() ? Micro() : c.tables[size_t(t)];
            EXPECT_EQ(expected, micro(c.incoming ? root->micro_in : root->micro_out, t)) << "table " << t;
            // The array of the other direction has the same number of tables; a rule that also set
            // bits there would show here.
            EXPECT_EQ(Micro(), micro(c.incoming ? root->micro_out : root->micro_in, t)) << "other array, table " << t;
        }
    }
}

// The file's own bytes (descrambled, big-endian) of one protocol word and one port word.
TEST(KvcMicroTables, BitmapWordsHaveTheirFileBytes) {
    TempDir dir;
    Result r = compile_raw(
        dir, engine({bypass("protocol=\"47\" packetDirection=\"1\""),
                     bypass("protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"1000\"/>")}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    // Turns the address of the loaded array back into a position in the file, so that the bytes
    // can be checked as stored.
    const size_t at = file.offset_of(file.root()->micro_in);
    const std::vector<uint8_t> plain = file.plain();
    // Guards the two reads below. In the first, 47 is 32 + 15, so word 1 has bit 15 set, 00008000.
    // The second skips the 32 bytes of the protocol bitmap and then 31 words: 31 * 32 + 8 is 1000,
    // and bit 8 alone is 00000100.
    ASSERT_LE(at + KVX_MICRO_TABLE_SIZE, plain.size());
    // Protocols 0 to 63: bit 0 (no second protocol) and bit 47, bit n % 32 of word n / 32.
    EXPECT_EQ("00000001"
              "00008000",
              Hex(plain.data() + at, 8));
    // TCP ports 992 to 1023: port 1000 is bit 8 of word 31 of the TCP bitmap.
    EXPECT_EQ("00000100", Hex(plain.data() + at + 32 + 31 * 4, 4));
}

} // namespace
