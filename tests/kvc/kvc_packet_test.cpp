// Filter compiler, whole runs of the real program on policies with packet rules, numbered lists,
// interface configurations and contexts, read back from the compiled file field by field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

#include "kvc_test_util.h"
#include "kvx_layout.h"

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

// Pool strings are taken by offset and length, not up to a NUL, since a process name holds zero
// bytes.
std::string pooled(kvx_packet_filter *pf, uint32_t at, uint32_t n) { return std::string(pf->strings + at, n); }

// The policy's own rules in file order, without the built-in ones.
std::vector<const kvx_packet_rule *> own_rules(const kvx_packet_filter *pf) {
    // The pointers lead into the loaded file, so its Compiled must outlive the vector.
    std::vector<const kvx_packet_rule *> rules;
    for (int32_t i = 0; i < pf->rule_count; ++i)
        if (!(pf->rules[i].flag_bits & KVC_RULE_BUILTIN))
            rules.push_back(&pf->rules[i]);
    return rules;
}

// The port ranges that the built-in rules add behind the policy's own: the agent's port, name
// resolution's and the four of the DHCP client rules.
constexpr int32_t kBuiltinPorts = 6;

// Searches the built-in rules too and returns the first hit in the file's sorted order, or null. A
// test's rule ids must therefore differ from one another.
const kvx_packet_rule *rule_numbered(kvx_packet_filter *pf, int32_t number) {
    for (int32_t i = 0; i < pf->rule_count; ++i)
        if (pf->rules[i].number == number)
            return &pf->rules[i];
    return nullptr;
}

// A reference is a slice of a shared array: the index of its first row and the number of rows.
void expect_ref(const kvc_list_ref &ref, uint32_t first, uint32_t count, const char *what) {
    EXPECT_EQ(first, ref.first) << what;
    EXPECT_EQ(count, ref.count) << what;
}

TEST(KvcPacketRules, EveryAttributeListAndEndpointFormReachesTheFile) {
    // A week has 7 * 24 = 168 hours, one character each. Only the last one is set.
    const std::string hours = std::string(167, '0') + "1";
    TempDir dir;
    Result r = compile_raw(
        dir,
        engine({"<ProgramList id=\"1\" items=\"nginx\"/>",
                "<UserList id=\"2\"><User platform=\"2\" name=\"u\" sid=\"S-1\"/></UserList>",
                "<MacList id=\"3\" items=\"00:11:22:33:44:55\"/>",
                "<iplist id=\"4\" items=\"10.0.0.0/8,10.1.0.1-10.1.0.9\"/>", "<PortList id=\"5\" items=\"80,443\"/>",
                "<Schedule id=\"6\" name=\"last hour\" hourOfWeek=\"" + hours + "\"/>",
                "<PacketFilter type=\"1\" id=\"42\" interfaces=\"6\" protocol=\"6\" protocolNot=\"true\" "
                "frameType=\"2048\" frameTypeNot=\"true\" priority=\"3\" packetDirection=\"1\" filterAction=\"4\" "
                "log_data=\"true\" logPduFirst=\"true\" logPduPeriod=\"30\" disableLog=\"true\" scheduleId=\"6\" "
                "name=\"x PCAP HDR\" context=\"web\" unknown=\"ignored\">",
                "<ProgramInfo programListId=\"1,9\"/>", "<UserInfo localUserListId=\"2\" remoteUserListId=\"2\"/>",
                "<Flags type=\"0\" not=\"true\" anyFlags=\"true\" tcpFlags=\"0x12\" icmpType=\"3\" icmpCode=\"4\"/>",
                "<SourceInfo ipListId=\"4\" ipType=\"1\" macListId=\"3\" macNot=\"true\" macType=\"1\" "
                "portListId=\"5\" portNot=\"true\" portType=\"1\" ipNot=\"true\"/>",
                "<DestInfo ip=\"fe80::1\" ipMask=\"64\" mac=\"aa:bb\" ports=\"22,1000-2000\"/>", "</PacketFilter>"},
               {"<context id=\"7\" name=\"web\">", "</context>"}));
    // Stops here on failure, with the compiler's own messages, since the file read next would not
    // be there.
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    kvx_packet_filter *pf = file.pf();
    ASSERT_EQ(1u, own_rules(pf).size());
    const kvx_packet_rule &rule = *own_rules(pf)[0];
    EXPECT_EQ(1, rule.type);
    EXPECT_EQ(42, rule.number);
    EXPECT_EQ(6, rule.protocol);
    EXPECT_EQ(0, rule.protocol2);
    EXPECT_EQ(6, rule.interfaces);
    EXPECT_EQ(2048, rule.frame_type);
    EXPECT_EQ(1, rule.schedule); // the first schedule is row 1
    EXPECT_EQ(1, rule.context);
    EXPECT_EQ(4, rule.action);
    EXPECT_EQ(3, rule.priority);
    // KVC_RULE_LOG is missing because of disableLog. The PCAP flag has no attribute: it comes from
    // the words "PCAP HDR" in the rule's name. The first-PDU flag stands because a period is given
    // too.
    EXPECT_EQ(KVC_RULE_TYPE_1 | KVC_RULE_PROTOCOL_NOT | KVC_RULE_FRAME_TYPE_NOT | KVC_RULE_INCOMING |
                  KVC_RULE_LOG_DATA | KVC_RULE_LOG_FIRST_PDU | KVC_RULE_PCAP_HDR | KVC_RULE_FLAGS_NOT |
                  KVC_RULE_ANY_FLAGS,
              rule.flag_bits);
    EXPECT_EQ(0x12, rule.tcp_flags);
    EXPECT_EQ(3, rule.icmp_type);
    EXPECT_EQ(4, rule.icmp_code);
    EXPECT_EQ(30u, rule.log_first_pdu_period);
    // The rule names lists 1 and 9, and 9 is not defined. One known list is enough here, while a
    // rule that names nothing but an undefined list is refused in a test further down.
    expect_ref(rule.processes, 0, 1, "processes");
    expect_ref(rule.local_users, 0, 1, "local users");
    // Local and remote users name the same list and share its row, so the file holds one user, not
    // two.
    expect_ref(rule.remote_users, 0, 1, "remote users");

    expect_ref(rule.source.ip.masks, 0, 1, "source masks");
    expect_ref(rule.source.ip.ranges, 0, 1, "source ranges");
    expect_ref(rule.source.macs, 0, 1, "source MACs");
    expect_ref(rule.source.ports, 0, 2, "source ports");
    EXPECT_EQ(KVC_ENDPOINT_IP_NOT | KVC_ENDPOINT_MAC_NOT | KVC_ENDPOINT_PORT_NOT, rule.source.flags);
    expect_ref(rule.dest.ip.masks, 1, 1, "dest masks");
    // An empty reference still carries the array's size at that moment as its first index, here 1.
    // The count must be tested before the index is used.
    expect_ref(rule.dest.ip.ranges, 1, 0, "dest ranges");
    expect_ref(rule.dest.macs, 1, 1, "dest MACs");
    // The source's ports took rows 0 and 1, so these start at 2.
    expect_ref(rule.dest.ports, 2, 2, "dest ports");
    EXPECT_EQ(0u, rule.dest.flags);

    // The built-in ranges come last, so the policy's own keep the indexes 0 to 3.
    ASSERT_EQ(4 + kBuiltinPorts, pf->port_count);
    // A single port is stored as a range whose two ends are equal.
    const uint16_t ports[][2] = {{80, 80}, {443, 443}, {22, 22}, {1000, 2000}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ports[i][0], pf->ports[i].low) << i;
        EXPECT_EQ(ports[i][1], pf->ports[i].high) << i;
    }
    ASSERT_EQ(2, pf->mac_count);
    // A MAC row has 8 bytes filled from the left and a count of those that matter. The short form
    // "aa:bb" counts 2 and leaves the rest zero.
    EXPECT_EQ(6, pf->macs[0].count);
    EXPECT_EQ("0011223344550000", Hex(pf->macs[0].bytes, 8));
    EXPECT_EQ(2, pf->macs[1].count);
    EXPECT_EQ("aabb000000000000", Hex(pf->macs[1].bytes, 8));
    ASSERT_EQ(2, pf->ip_mask_count);
    // An IPv4 address uses the first 4 of 16 bytes, and the rest is zero. Its mask is filled with
    // ones behind them: /8 gives ff000000 and then 12 bytes of ff. Reading 32 bytes from a relies
    // on the mask lying right behind the address.
    EXPECT_EQ("0a000000" + std::string(24, '0') + "ff000000" + std::string(24, 'f'), Hex(pf->ip_masks[0].a, 32));
    EXPECT_EQ(0u, pf->ip_masks[0].flags);
    // The address keeps its host bits: fe80::1 is not cut down to fe80:: by the 64-bit mask.
    EXPECT_EQ("fe800000000000000000000000000001" + std::string(16, 'f') + std::string(16, '0'),
              Hex(pf->ip_masks[1].a, 32));
    EXPECT_EQ(KVC_IP_V6, pf->ip_masks[1].flags);
    ASSERT_EQ(1, pf->ip_range_count);
    // In a range both ends are padded with zeros, unlike the mask above.
    EXPECT_EQ("0a010001" + std::string(24, '0') + "0a010009" + std::string(24, '0'), Hex(pf->ip_ranges[0].a, 32));
    // Row 0 is an empty schedule, so that 0 in a rule can mean none.
    ASSERT_EQ(2, pf->schedule_count);
    EXPECT_EQ(std::string(48, '0'), Hex(&pf->schedules[0], 24));
    // Hour 167 is 20 * 8 + 7: bit 7 of byte 20, which is 0x80 behind 20 zero bytes.
    EXPECT_EQ(std::string(40, '0') + "80000000", Hex(&pf->schedules[1], 24));
    ASSERT_EQ(1, pf->user_count);
    EXPECT_EQ("u", pooled(pf, pf->users[0].name, pf->users[0].name_length));
    EXPECT_EQ("S-1", pooled(pf, pf->users[0].id, pf->users[0].id_length));
    ASSERT_EQ(1, pf->process_count);
    // Each character of a program name takes 4 bytes, the highest first, so nginx needs 20. The
    // length is passed because a plain literal would end at its first zero.
    EXPECT_EQ(std::string("\0\0\0n\0\0\0g\0\0\0i\0\0\0n\0\0\0x", 20),
              pooled(pf, pf->processes[0].name, pf->processes[0].length));
}

// One policy, one rule per row, each found again by its number.
TEST(KvcPacketRules, AttributesApplyInDocumentOrderWithTheirSideEffects) {
    // Logging is on unless disableLog turns it off, so this bit appears in nearly every row.
    const uint16_t kLog = KVC_RULE_LOG;
    // 4358 is 0x1106: the low byte 6 is the first protocol, the high byte 17 the second.
    // filterAction is mapped, not copied: 1 becomes 0, 2 becomes 1, 3 becomes 2, and both 0 and 5
    // become 3. It may also set the priority at once: 1 resets it to 0, and 0 or 5 give 4, whereas
    // 2 leaves the 9 set before it. That is why the order of the attributes shows in the result.
    const struct {
        const char *what;
        std::string attributes, children;
        // Without an interfaces attribute the field holds -1, not 0. A rule for 0 interfaces is
        // refused as an error.
        int32_t action, interfaces;
        // Flag bits depend on combinations. A first-PDU request without a period falls back to
        // KVC_RULE_LOG_DATA, and an ICMP type without a code sets KVC_RULE_FLAGS_NO_CODE. The
        // solicited-replies name leaves type, code and both of these flags at 0.
        uint16_t priority, protocol, protocol2, flags, icmp_type, icmp_code;
    } cases[] = {
        {"defaults", "", "", 0, -1, 0, 0, 0, kLog, 0, 0},
        {"two protocols in one value", "protocol=\"4358\"", "", 0, -1, 0, 6, 17, kLog, 0, 0},
        {"one protocol", "protocol=\"17\"", "", 0, -1, 0, 17, 0, kLog, 0, 0},
        {"a deny after a priority", "priority=\"7\" filterAction=\"1\"", "", 0, -1, 0, 0, 0, kLog, 0, 0},
        {"a priority after a deny", "filterAction=\"1\" priority=\"7\"", "", 0, -1, 7, 0, 0, kLog, 0, 0},
        {"action 0", "filterAction=\"0\"", "", 3, -1, 4, 0, 0, kLog, 0, 0},
        {"action 2", "priority=\"9\" filterAction=\"2\"", "", 1, -1, 9, 0, 0, kLog, 0, 0},
        {"action 3", "filterAction=\"3\"", "", 2, -1, 0, 0, 0, kLog, 0, 0},
        {"action 5", "filterAction=\"5\"", "", 3, -1, 4, 0, 0, uint16_t(kLog | KVC_RULE_ACTION_5), 0, 0},
        {"logging kept on", "disableLog=\"FALSE\"", "", 0, -1, 0, 0, 0, kLog, 0, 0},
        {"logging off", "disableLog=\"1\" type=\"1\"", "", 0, -1, 0, 0, 0, KVC_RULE_TYPE_1, 0, 0},
        {"an outgoing rule", "packetDirection=\"2\" interfaces=\"0x3\"", "", 0, 3, 0, 0, 0, kLog, 0, 0},
        {"the first PDU without a period is logged as data", "log_first_pdu=\"true\"", "", 0, -1, 0, 0, 0,
         uint16_t(kLog | KVC_RULE_LOG_DATA), 0, 0},
        {"the first PDU with a period", "log_first_pdu=\"true\" log_first_pdu_time_interval=\"5\"", "", 0, -1, 0, 0, 0,
         uint16_t(kLog | KVC_RULE_LOG_FIRST_PDU), 0, 0},
        {"flags without an ICMP code", "", "<Flags icmpType=\"8\"/>", 0, -1, 0, 0, 0,
         uint16_t(kLog | KVC_RULE_FLAGS_NO_CODE), 8, 0},
        {"flags with an ICMP code", "", "<Flags icmpType=\"3\" icmpCode=\"1\"/>", 0, -1, 0, 0, 0, kLog, 3, 1},
        // The rule that lets solicited replies in matches every ICMP type and code.
        {"solicited ICMP replies", "name=\"Allow solicited ICMP replies\"", "<Flags icmpType=\"3\" anyFlags=\"true\"/>",
         0, -1, 0, 0, 0, kLog, 0, 0},
        {"the marker lasts for one rule", "", "<Flags icmpType=\"3\" anyFlags=\"true\"/>", 0, -1, 0, 0, 0,
         uint16_t(kLog | KVC_RULE_FLAGS_NO_CODE | KVC_RULE_ANY_FLAGS), 3, 0},
    };
    std::vector<std::string> lines;
    // Ids run from 1 in table order and are counted again in the same way when the rules are read
    // back.
    int32_t number = 0;
    for (const auto &c : cases)
        lines.push_back("<PacketFilter id=\"" + std::to_string(++number) + "\" " + c.attributes + ">" + c.children +
                        "</PacketFilter>");
    // The marker of the row before the last must not reach the last row's rule.
    lines.insert(lines.end() - 1, "<PacketFilter id=\"99\" name=\"Allow solicited ICMP replies\"/>");
    TempDir dir;
    Result r = compile_raw(dir, engine(lines));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    // One more than the table has rows, for rule 99, which was put in before the last row.
    EXPECT_EQ(std::size(cases) + 1, own_rules(file.pf()).size());
    number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Looked up by number because the file is sorted by priority and no longer follows the
        // table's order.
        const kvx_packet_rule *rule = rule_numbered(file.pf(), ++number);
        ASSERT_NE(nullptr, rule);
        EXPECT_EQ(c.action, rule->action);
        EXPECT_EQ(c.interfaces, rule->interfaces);
        EXPECT_EQ(c.priority, rule->priority);
        EXPECT_EQ(c.protocol, rule->protocol);
        EXPECT_EQ(c.protocol2, rule->protocol2);
        EXPECT_EQ(c.flags, rule->flag_bits);
        EXPECT_EQ(c.icmp_type, rule->icmp_type);
        EXPECT_EQ(c.icmp_code, rule->icmp_code);
    }
    // Sorted by priority, then action code, highest first.
    for (int32_t i = 1; i < file.pf()->rule_count; ++i) {
        // Comparing neighbours covers the whole array, built-in rules included. For example the
        // rows with priority 9 and 7 must come before those with 4, and these before the ones with
        // 0.
        const kvx_packet_rule &a = file.pf()->rules[i - 1], &b = file.pf()->rules[i];
        EXPECT_TRUE(a.priority > b.priority || (a.priority == b.priority && a.action >= b.action)) << i;
    }
}

// Guest mode drops a rule with a context; its children still write into its row, which the
// next rule takes over clean.
TEST(KvcPacketRules, GuestModeDropsARuleWithAContext) {
    // Rule 1 names the context by id and rule 3 by name. Rule 2 has neither and follows the
    // dropped row directly, so leftovers from rule 1 would show in it.
    const std::string text = engine(
        {"<PacketFilter id=\"1\" ruleContextId=\"7\"><DestInfo ports=\"22\"/><Flags tcpFlags=\"2\"/></PacketFilter>",
         "<PacketFilter id=\"2\"/>", "<PacketFilter id=\"3\" context=\"web\"/>"},
        {"<context id=\"7\" name=\"web\">", "</context>"});
    for (bool guest : {false, true}) {
        SCOPED_TRACE(guest ? "guest" : "host");
        TempDir dir;
        // The program runs with the temporary directory as its root, and tmp is created in it
        // beforehand.
        ASSERT_EQ(0, mkdir((dir / "tmp").c_str(), 0755));
        xeld_test::WriteFile(dir / "policy.xml", text);
        kvc_test::RunOptions options;
        options.env = {{"XELD_ROOT", dir.path()}};
        std::vector<std::string> args = {"-r", "-c", dir / "policy.xml"};
        if (guest)
            args.insert(args.begin(), "-g");
        Result r = kvc_test::run_kvc(args, options);
        ASSERT_EQ(0, r.status) << r.err;
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        kvx_packet_filter *pf = file.pf();
        // As a guest only rule 2 is left; as a host all three are.
        ASSERT_EQ(guest ? 1u : 3u, own_rules(pf).size());
        const kvx_packet_rule *plain = rule_numbered(pf, 2);
        ASSERT_NE(nullptr, plain);
        // Rule 1 wrote port 22 and TCP flags 2 into the row that rule 2 reuses. These three checks
        // would show it if the row were not cleared.
        EXPECT_EQ(0u, plain->dest.ports.count);
        EXPECT_EQ(0, plain->tcp_flags);
        EXPECT_EQ(KVC_RULE_LOG, plain->flag_bits);
        // 1 + 6 = 7 port ranges in both modes. An unused entry does no harm, because rules reach
        // ports through their own references.
        EXPECT_EQ(1 + kBuiltinPorts, pf->port_count); // the dropped rule's port stays in its array
        if (!guest) {
            // Both ways of naming the context lead to the same row.
            EXPECT_EQ(1, rule_numbered(pf, 1)->context);
            EXPECT_EQ(1, rule_numbered(pf, 3)->context);
        }
    }
}

TEST(KvcPacketRules, ProgramAndUserListsNeedTheAdvancedFirewall) {
    const struct {
        const char *element, *message;
    } cases[] = {
        {"<ProgramList id=\"1\" items=\"a\"/>",
         "4: error: Application Firewall not enabled, should not have ProgramList in the rule\n\n"},
        {"<UserList id=\"1\"></UserList>",
         "4: error: User-based Firewall not enabled, should not have UserList in the rule\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        TempDir dir;
        Result r = compile_raw(
            dir, policy({setting("agentPort", "4118"), "<PacketEngine>", c.element, "<bogus/>", "</PacketEngine>"}));
        // The whole error output is compared, so the usual summary line about parsing errors must
        // not appear either.
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.message, r.err); // at once: nothing after it is read
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
    }
}

// An unknown element is ignored, but its children are not: rule 1 inside Bogus is still compiled.
TEST(KvcPacketRules, UnknownChildrenOfTheEngineAndOfARuleDoNothing) {
    TempDir dir;
    Result r = compile_raw(dir, engine({"<Bogus a=\"1\"><PacketFilter id=\"1\"/></Bogus>",
                                        "<PacketFilter id=\"2\"><Bogus b=\"2\"/><ProgramList id=\"1\"/></PacketFilter>",
                                        "<User name=\"a\" sid=\"b\" platform=\"2\"/>"}));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("error")));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    // Rules 1 and 2. A ProgramList inside a rule and a User outside a UserList leave nothing
    // behind, as the two counts of 0 show.
    EXPECT_EQ(2u, own_rules(file.pf()).size());
    EXPECT_EQ(0, file.pf()->user_count);
    EXPECT_EQ(0, file.pf()->process_count);
}

// Interface 0 is the global configuration. The second element is written in other letter cases to
// show that element and attribute names are matched without regard to case.
TEST(KvcInterfaceConfigs, EachInterfaceGetsItsOwnRowOrTheGlobalOne) {
    TempDir dir;
    Result r = compile_raw(
        dir,
        policy({"<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\" "
                "incomingconnectionlimit=\"0x10\" interfaceName=\"all\" statefulConfiguration=\"x\"/>",
                "<interfaceconfig INTERFACE=\"3\" id=\"9\" name=\"eth3\" DenyTcpEcnFlags=\"1\" "
                "EnableUDPStatefulInspection=\"false\" OutgoingConnectionLimit=\"-1\"/>",
                "<InterfaceConfig interface=\"3\" DenyFragmentedPackets=\"true\" AllowIncomingActiveFTP=\"true\"/>",
                kvc_test::agent_port()}));
    ASSERT_EQ(0, r.status) << r.err;
    // An outdated setting earns a note with its line and does not fail the run.
    EXPECT_THAT(r.err, HasSubstr("4: note: Interface setting is no longer supported 'AllowIncomingActiveFTP'\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("no global interface config")));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    kvx_packet_filter *pf = file.pf();
    // Rows are indexed by interface id. The highest id is 3, so there are rows 0 to 3.
    ASSERT_EQ(4, pf->interface_count);
    // Row 0 is the global one, and 1 and 2 have no element of their own and repeat it. The limit
    // 0x10 reads as 16, and interface 3's ECN setting must not reach them.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(11u, pf->interfaces[k].setting_count);
        EXPECT_EQ(1u, pf->interfaces[k].tcp_stateful_inspection);
        EXPECT_EQ(16u, pf->interfaces[k].incoming_connection_limit);
        EXPECT_EQ(0u, pf->interfaces[k].deny_tcp_ecn_flags);
    }
    // Of two with one id, the first counts.
    const kvx_interface_config &third = pf->interfaces[3];
    EXPECT_EQ(11u, third.setting_count);
    // An interface with its own element inherits nothing: the global row has this setting on, but
    // here it stays 0.
    EXPECT_EQ(0u, third.tcp_stateful_inspection);
    EXPECT_EQ(1u, third.deny_tcp_ecn_flags);
    // Set only by the second element for interface 3, which is passed over.
    EXPECT_EQ(0u, third.deny_fragmented_packets);
    // -1 is accepted and stored as the unsigned value with all bits set.
    EXPECT_EQ(0xffffffffu, third.outgoing_connection_limit);
}

TEST(KvcContexts, ContextsLandInTheirSectionAndRulesFindThemByNameOrId) {
    TempDir dir;
    Result r = compile_raw(
        dir,
        engine({"<PacketFilter id=\"1\" ruleContextId=\"0x14\"/>", "<PacketFilter id=\"2\" context=\"a\"/>"},
               {"<context id=\"10\" name=\"a\" cache=\"5\" on_locked=\"true\" on_update=\"x\" byvar=\"tbl/x/var\">",
                "</context>", "<context id=\"20\" name=\"b\" on_context=\"a\" on_subtree=\"sub\" on_locked=\"false\">",
                "</context>"}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    kvx_tables *t = file.tables();
    // The two contexts and an empty row 0, which lets 0 in a rule or in depends mean no context.
    ASSERT_EQ(3, t->context_count);
    EXPECT_EQ(std::string(80, '0'), Hex(&t->contexts[0], 40));
    const kvx_context &a = t->contexts[1], &b = t->contexts[2];
    EXPECT_EQ(10u, a.id);
    EXPECT_EQ(5u, a.cache);
    // Two bits, 0x40000000 and 0x10000000, from on_locked="true" and on_update. Context b, with
    // on_locked="false", has neither of them.
    EXPECT_EQ(0x50000000u, a.flags);
    EXPECT_EQ(0u, a.code); // no code of its own
    EXPECT_EQ(0u, a.depends);
    // byvar is cut at its last slash: "tbl/x/var" gives the prefix "tbl/x" and the name "var".
    EXPECT_STREQ("tbl/x", t->strings + a.prefix);
    // "tbl/x" and its NUL take 6 bytes. An empty string follows at 6 with a single NUL, which puts
    // the name at 7.
    EXPECT_STREQ("", t->strings + a.prefix + 6);
    EXPECT_EQ(a.prefix + 7, a.name);
    EXPECT_STREQ("var", t->strings + a.name);
    EXPECT_EQ(20u, b.id);
    // The dependency is stored as a row number, 1 for context a, not as its id 10. The context
    // depended on must be defined earlier.
    EXPECT_EQ(1u, b.depends);
    EXPECT_EQ(0x20000000u, b.flags);
    // on_subtree fills the same field that byvar's prefix does.
    EXPECT_STREQ("sub", t->strings + b.prefix);
    EXPECT_EQ(0u, b.code);
    // Each context's code ends with two BREAKs.
    EXPECT_EQ(5, t->instruction_count);
    // 0x14 is 20, the id of context b, which is in row 2.
    EXPECT_EQ(2, rule_numbered(file.pf(), 1)->context);
    EXPECT_EQ(1, rule_numbered(file.pf(), 2)->context);
}

// A fault reports its line and fails the run; an older output stays as it was.
TEST(KvcPacketRules, FaultyElementsFailTheRunWithTheReportersLine) {
    // Unknown attributes are errors in Flags, in DestInfo and in a Schedule, while PacketFilter
    // itself ignores them, as the first test of this file shows. The two undefined-context
    // messages end in a line break of their own, so another one follows when the line is checked.
    const struct {
        std::string element;
        std::string line; // the reporter's line; the element is on line 5
    } cases[] = {
        {"<PacketFilter><SourceInfo ports=\"70000\"/></PacketFilter>", "port out of range 0-65535"},
        {"<PacketFilter><DestInfo ip=\"1::2::3\"/></PacketFilter>", "IPv6 addr error"},
        {"<PacketFilter><DestInfo ip=\"10.0.0.1\" ipListId=\"4\"/></PacketFilter>", "multiple ip definitions"},
        {"<PacketFilter><DestInfo ipListId=\"4\"/></PacketFilter>", "ip list id not previously defined"},
        {"<PacketFilter><DestInfo macListId=\"4\"/></PacketFilter>", "mac list id not previously defined"},
        {"<PacketFilter><DestInfo portListId=\"4\"/></PacketFilter>", "port list id not previously defined"},
        {"<PacketFilter><DestInfo port=\"1\"/></PacketFilter>", "unrecognised attribute"},
        {"<PacketFilter><Flags tcpflags=\"1\"/></PacketFilter>", "unrecognised attribute"},
        {"<PacketFilter><ProgramInfo programListId=\"\"/></PacketFilter>",
         "process list id not provided in ProcessListsId"},
        {"<PacketFilter><ProgramInfo programListId=\"4\"/></PacketFilter>", "process list id not previously defined"},
        {"<PacketFilter><UserInfo localUserListId=\",\"/></PacketFilter>",
         "user list id not provided in localUserListId"},
        {"<PacketFilter><UserInfo remoteUserListId=\"4\"/></PacketFilter>", "user list id not previously defined"},
        {"<PacketFilter filterAction=\"6\"/>", "invalid packet filter action"},
        {"<PacketFilter interfaces=\"0\"/>", "filter defined for 0 interfaces"},
        {"<PacketFilter scheduleId=\"1\"/>", "schedule list id not previously defined"},
        {"<PacketFilter context=\"none\"/>", "undefined context none\n"},
        {"<PacketFilter ruleContextId=\"3\"/>", "undefined context 3\n"},
        {"<PortList items=\"1\"/>", "missing id attribute"},
        {"<MacList id=\"1\"/>", "missing items attribute"},
        {"<IpList id=\"1\" items=\"1.2.3.4/33\"/>", "invalid cidr > 32"},
        {"<Schedule id=\"1\" hourOfWeek=\"01\"/>", "bitmap attribute too short"},
        {"<Schedule id=\"1\" days=\"1\"/>", "unrecognised schedule attribute"},
        {"<UserList id=\"1\"><User platform=\"5\" name=\"a\" sid=\"b\"/></UserList>",
         "The user name is in not supported platform"},
    };
    // These elements stand outside the packet engine. Once a context's name has been read, its
    // messages begin with that name; a context without one gets the bare text.
    const struct {
        std::string element, line;
    } top_level[] = {
        {"<InterfaceConfig EnableTCPStatefulInspection=\"true\"/>", "no interface id specified"},
        {"<InterfaceConfig interface=\"1\" bogus=\"1\"/>", "unexpected attribute"},
        {"<context id=\"1\"></context>", "missing name attribute"},
        {"<context name=\"n\"></context>", "context=\"n\": missing id attribute"},
        {"<context id=\"1\" name=\"n\" on_context=\"m\"></context>",
         "context=\"n\": dependent context m not previously defined"},
        {"<context id=\"1\" name=\"n\" byvar=\"novar\"></context>", "context=\"n\": missing '/' in tbl var novar"},
        {"<context id=\"1\" bogus=\"\" name=\"n\"></context>", "unrecognised context attribute"},
    };
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto &c : cases)
        all.emplace_back(engine({c.element}), c.line);
    for (const auto &c : top_level)
        all.emplace_back(policy({setting("agentPort", "4118"), setting("advFwEnabled", "true"), "", c.element}),
                         c.line);
    for (const auto &c : all) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        // Written before the run, so that a failing run which touched the output would be noticed.
        xeld_test::WriteFile(dir / "policy.qrf", "older");
        Result r = compile_raw(dir, c.first);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("5: error: " + c.second + "\n"));
        EXPECT_THAT(r.err, HasSubstr(" errors during parsing\n"));
        EXPECT_EQ("older", xeld_test::ReadFile(dir / "policy.qrf"));
    }
}

// A number its field cannot hold, more than 32 bits where a 32-bit int is read or beyond a narrower
// field, fails the run with a line naming the element, the attribute and the text, and nothing is
// written. The readings the parts give stay: rows that compile.
TEST(KvcPacketRules, NumbersTheirFieldsCannotHoldAreRefused) {
    // The range joins signed and unsigned 32-bit readings: from -2^31 up to 2^32 - 1.
    const std::string k32 = "number outside -2147483648 to 4294967295";
    const std::string k16 = "number outside 0 to 65535";
    // Most values were chosen so that cutting them to the field's width would give a plausible
    // number: 4294967298 is 2^32 + 2 and would pass as action 2, 65539 is 65536 + 3, and 0x10006
    // would look like protocol 6.
    const struct {
        std::string element, line;
    } refused[] = {
        {"<PacketFilter filterAction=\"4294967298\"/>", "PacketFilter filterAction=\"4294967298\": " + k32},
        {"<PacketFilter id=\"4294967306\"/>", "PacketFilter id=\"4294967306\": " + k32},
        {"<PacketFilter id=\"-2147483649\"/>", "PacketFilter id=\"-2147483649\": " + k32},
        {"<PacketFilter priority=\"18446744073709551617\"/>", "PacketFilter priority=\"18446744073709551617\": " + k16},
        {"<PacketFilter priority=\"-3\"/>", "PacketFilter priority=\"-3\": " + k16},
        {"<PacketFilter priority=\"65536\"/>", "PacketFilter priority=\"65536\": " + k16},
        {"<PacketFilter protocol=\"0x10006\"/>", "PacketFilter protocol=\"0x10006\": " + k16},
        {"<PacketFilter frameType=\"0x10800\"/>", "PacketFilter frameType=\"0x10800\": " + k16},
        {"<PacketFilter log_first_pdu_time_interval=\"0x100000000\"/>",
         "PacketFilter log_first_pdu_time_interval=\"0x100000000\": " + k32},
        {"<PacketFilter><Flags icmpType=\"65539\"/></PacketFilter>", "Flags icmpType=\"65539\": " + k16},
        {"<PacketFilter><UserInfo remoteUserListId=\"4294967297\"/></PacketFilter>",
         "UserInfo remoteUserListId=\"4294967297\": " + k32},
        {"<PortList id=\"4294967297\" items=\"80\"/>", "PortList id=\"4294967297\": " + k32},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.element);
        TempDir dir;
        // The directory is new for each row, so an existing policy.qrf could only come from this
        // run.
        Result r = compile_raw(dir, engine({c.element}));
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("5: error: " + c.line + "\n"));
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
    }

    // 262 is 0x0106, low byte 6 and high byte 1. In the last row the empty filterAction reads as
    // 0, which gives action 3 and replaces the priority 65535 by 4, as action 0 does in the
    // attribute test above.
    struct Kept {
        std::string element;
        int32_t number;
        uint16_t protocol, protocol2, priority;
        int32_t action;
    } kept[] = {
        // Above 255 a protocol holds two: 262 is 6 and 1.
        {"<PacketFilter id=\"1\" protocol=\"262\"/>", 1, 6, 1, 0, 0},
        // Both readings of 32 bits, and text without digits as 0.
        {"<PacketFilter id=\"0xffffffff\" priority=\"x\" filterAction=\"3\"/>", -1, 0, 0, 0, 2},
        {"<PacketFilter id=\"-1\" priority=\"65535\" filterAction=\"\"/>", -1, 0, 0, 4, 3},
    };
    for (const Kept &c : kept) {
        SCOPED_TRACE(c.element);
        TempDir dir;
        Result r = compile_raw(dir, engine({c.element}));
        ASSERT_EQ(0, r.status) << r.err;
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        const std::vector<const kvx_packet_rule *> rules = own_rules(file.pf());
        ASSERT_EQ(1u, rules.size());
        // 0xffffffff and -1 are the same 32 bits and both read back as -1.
        EXPECT_EQ(c.number, rules[0]->number);
        EXPECT_EQ(c.protocol, rules[0]->protocol);
        EXPECT_EQ(c.protocol2, rules[0]->protocol2);
        EXPECT_EQ(c.priority, rules[0]->priority);
        EXPECT_EQ(c.action, rules[0]->action);
    }

    // A port list may take n above m.
    TempDir dir;
    Result r = compile_raw(dir, engine({"<PacketFilter id=\"2\"><DestInfo ports=\"2000-1000\"/></PacketFilter>"}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_packet_rule *rule = rule_numbered(file.pf(), 2);
    ASSERT_NE(nullptr, rule);
    ASSERT_EQ(1u, rule->dest.ports.count);
    // The ends are stored as written, neither swapped nor refused, so a reader of the file must
    // expect low above high.
    EXPECT_EQ(2000, file.pf()->ports[rule->dest.ports.first].low);
    EXPECT_EQ(1000, file.pf()->ports[rule->dest.ports.first].high);
}

// The file's own bytes (descrambled, in its big-endian order) of one rule and one IPv6 entry, at
// the offsets a read copy finds them: a slip in byte order or offset shows here, though writer and
// reader share one description.
TEST(KvcPacketRules, ARuleAndAnIpv6EntryHaveTheirFileBytes) {
    TempDir dir;
    // The values are picked so that their bytes differ and a swapped order shows: 0x01020304 as
    // the id, 0x0a0b0c0d as the period, and the frame type 34525, which is 0x86dd.
    Result r = compile_raw(
        dir,
        engine({"<PacketFilter type=\"2\" id=\"0x01020304\" protocol=\"4358\" interfaces=\"5\" frameType=\"34525\" "
                "priority=\"4\" filterAction=\"3\" packetDirection=\"1\" logPduFirst=\"true\" "
                "logPduPeriod=\"0x0a0b0c0d\"><Flags tcpFlags=\"0x12\" icmpType=\"3\" icmpCode=\"4\"/>"
                "<DestInfo ip=\"fe80::1\" ipMask=\"64\" ports=\"4118\" portNot=\"true\"/></PacketFilter>"}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(1u, own_rules(file.pf()).size());
    ASSERT_EQ(1, file.pf()->ip_mask_count);
    // Offsets are taken from the loaded structures and then applied to the descrambled bytes, so
    // both views must agree on where a record lies.
    const size_t rule_at = file.offset_of(own_rules(file.pf())[0]);
    const size_t entry_at = file.offset_of(file.pf()->ip_masks);
    const std::vector<uint8_t> plain = file.plain();
    // Both records must lie wholly inside the data before Hex reads them.
    ASSERT_LE(rule_at + KVX_PACKET_RULE_SIZE, plain.size());
    ASSERT_LE(entry_at + KVX_IP_ENTRY_SIZE, plain.size());
    // The parts add up to 152 bytes: 40 up to the priority, 36 for each endpoint, 24 for the three
    // list references and 16 for the rest. The action word is 2 because filterAction 3 is stored
    // as 2. In 00120610 the first half is the TCP flags 0x12, the second the rule's flag bits.
    const std::string rule_bytes = "00000002"
                                   "01020304"
                                   "00060011"               // protocols 6 and 17
                                   "00000005"               // interfaces
                                   "86dd0000"               // frame type
                                   "00000000"               // schedule
                                   "00000000"               // reserved
                                   "00000000"               // context
                                   "00000002"               // action code
                                   "00040000"               // priority
                                   + std::string(72, '0') + // source endpoint
                                   "0000000000000001"       // destination: one address-and-mask entry
                                   "0000000000000000"       // no range entry
                                   "0000000000000001"       // one port range
                                   "0000000000000000"       // no MAC entry
                                   "20000000"               // ports negated
                                   + std::string(48, '0') + // user and process lists
                                   "00030004"               // ICMP type and code
                                   "00120610"               // TCP flags value and flag bits as one word
                                   "0a0b0c0d"               // first-PDU log period
                                   "00000000";
    EXPECT_EQ(rule_bytes, Hex(plain.data() + rule_at, KVX_PACKET_RULE_SIZE));
    // 16 bytes of address, 16 of mask and a flags word that marks the entry as IPv6, 36 bytes in
    // all.
    EXPECT_EQ("fe800000000000000000000000000001"
              "ffffffffffffffff0000000000000000"
              "80000000",
              Hex(plain.data() + entry_at, KVX_IP_ENTRY_SIZE));
}

} // namespace
