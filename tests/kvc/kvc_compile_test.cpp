// Filter compiler, whole runs of the real program: system settings reaching their slots, the
// starting contents of a compiled file, and the reporters' lines for faulty policies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvc_test_util.h"
#include "kvx_layout.h"

using kvc_test::agent_port;
using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::policy;
using kvc_test::Result;
using kvc_test::setting;
using testing::HasSubstr;
using testing::Not;
using xeld_test::TempDir;

namespace {

// The slot defaults, as the compiler's documentation lists them.
const char kDefaults[] =
    "0=60000, 1=1000, 2=20000, 3=60000, 4=120000, 5=120000, 6=1000, 7=10800000, 8=30000, 9=10000, 10=60000, "
    "11=10000, 12=10000, 13=20000, 14=20000, 17=10000, 18=1000, 19=1, 21=1, 22=1, 25=1, 27=3600000, 28=100, "
    "29=4096, 30=16182, 31=500000, 32=1000000, 33=500000, 34=1000000, 35=10000, 36=20000, 37=1000, 38=10, 39=100, "
    "41=10000, 45=8, 46=1, 49=60, 50=1500, 53=10000, 54=8, 55=2, 63=1000, 68=-1, 72=60, 73=120, 74=2500, "
    "75=86400000, 76=1, 77=1, 78=1, 79=1, 80=1, 81=1, 82=60000, 83=1, 86=1, 87=1, 88=1, 89=1, 92=1, 94=1, 95=-999, "
    "96=-1, 99=3, 102=3, 103=3, 104=3, 105=3, 106=3, 110=3, 111=3, 112=3, 113=20, 114=3, 116=3, 117=3, 119=1, "
    "126=10, 129=10000, 134=200000, 136=8192, 137=8192, 140=1, 143=10, 144=1800, 146=50, 147=65536, 148=65536, "
    "155=30, 156=500000, 160=1, 161=3, 162=250000, 163=500000, 165=4096, 169=1, 170=100, 171=10, 172=100";

// The slots of a policy without packet rules or connection types: the defaults, with the
// firewall slots that such a policy always clears.
std::map<uint32_t, uint32_t> expected_slots() {
    std::map<uint32_t, uint32_t> slots;
    std::istringstream in(kDefaults);
    std::string pair;
    while (std::getline(in, pair, ',')) {
        // Only the commas are cut away, so every pair after the first starts with a space, which
        // stoul skips. Values go through the signed stol because some are negative: "68=-1"
        // becomes 0xffffffff in the unsigned slot.
        size_t eq = pair.find('=');
        slots[uint32_t(std::stoul(pair.substr(0, eq)))] = uint32_t(std::stol(pair.substr(eq + 1)));
    }
    // Of these, 76, 77, 86, 87 and 88 have a default of 1 and really change here. Slots 20, 85, 90
    // and 91 are not in kDefaults, so their 0 merely states what an unlisted slot means anyway.
    for (uint32_t s : {20, 76, 77, 85, 86, 87, 88, 90, 91})
        slots[s] = 0;
    return slots;
}

// Every slot of the file against expected (slots not listed are 0).
void expect_slots(Compiled &file, const std::map<uint32_t, uint32_t> &expected) {
    // A fatal assertion returns from the function it stands in, which therefore has to be void. A
    // failure here ends this helper, not the test that called it.
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(uint32_t(KVX_SETTING_SLOTS), file.root()->setting_count);
    for (uint32_t s = 0; s < KVX_SETTING_SLOTS; ++s) {
        // The map is const, so operator[] is not available, and find also keeps an unlisted slot
        // apart from one listed as 0. Both expect 0 in the file.
        auto it = expected.find(s);
        EXPECT_EQ(it == expected.end() ? 0u : it->second, file.root()->settings[s]) << "slot " << s;
    }
}

// One policy and its effect on the slots. An empty changed list is a real expectation too: the
// settings are accepted and leave the slots as expected_slots() gives them.
struct SettingsCase {
    const char *what;
    // A vector of pairs, not a map, because the order written to the policy counts: logNodeMax=5
    // followed by nodeMax=7 leaves 7 in slot 41, which both names share.
    std::vector<std::pair<std::string, std::string>> settings;
    std::map<uint32_t, uint32_t> changed; // slot values that differ from expected_slots()
};

// Compiles one policy per case and compares the whole slot array, so a setting that spills into a
// neighbouring slot fails as surely as one that misses its own.
TEST(KvcSettings, EachSettingReachesItsSlotAndEveryOtherSlotKeepsItsDefault) {
    // Throttles fill a pair of slots, 80 percent of the limit and then the limit, and raise slot
    // 38 to 1 percent when that exceeds its default of 10. For 100 the results are 80, 100 and an
    // untouched slot 38, since 1 is below 10; for 1000000000 they are 800000000, 1000000000 and
    // 10000000. A check setting stores 3 for -1, 2 for true and 0 for false. Numbers take C
    // prefixes, so "010" is 8 and "0x10" is 16.
    const SettingsCase cases[] = {
        {"names without regard to case", {{"TimeoutClosed", "5000"}, {"timeoutestab", "7"}}, {{1, 5000}, {7, 7}}},
        {"base detection", {{"MAXIPFRAG", "0x10"}, {"logsPerSec", "010"}, {"traceSeverity", "9"}}, {{18, 16}, {28, 8}, {46, 9}}},
        {"negative numbers as two's complement", {{"timeoutAckStorm", "-5"}}, {{63, 0xfffffffbu}}},
        {"two names of one slot", {{"logNodeMax", "5"}, {"nodeMax", "7"}}, {{41, 7}}},
        {"booleans", {{"tcpSilentRst", "TRUE"}, {"PASSNULLIP", "false"}}, {{43, 1}, {21, 0}}},
        {"checks", {{"checkTcpChecksum", "-1"}, {"checkPAWS", "true"}, {"checkFragmentedPackets", "2"}, {"checkTCPZeroFlags", "false"}},
         {{97, 3}, {98, 2}, {99, 0}}},
        {"throttle below the cleanup slot", {{"maxConnectionsTcp", "100"}}, {{31, 80}, {32, 100}}},
        {"throttle past 32 bits raises the cleanup slot",
         {{"maxConnectionsUdp", "1000000000"}},
         {{33, 800000000}, {34, 1000000000}, {38, 10000000}}},
        // The values 32 bits cannot hold are clamped before the arithmetic, which cannot overflow.
        {"throttle beyond 64 bits is clamped to 32",
         {{"maxConnectionsIcmp", "99999999999999999999"}},
         {{35, 3435973836u}, {36, 4294967295u}, {38, 42949672}}},
        {"64-bit number in two slots", {{"standbySecret1", "0xe34d85cea60c9979"}}, {{56, 0x9abcdef0u}, {57, 0x12345678u}}},
        {"IPv4 address as its big-endian number", {{"standbyDestIp", "10.1.2.3"}}, {{60, 0x0a010203u}}},
        {"stateful period in whole seconds", {{"pduStatefulPeriod", "1999"}}, {{49, 1}}},
        {"failure handling mode", {{"failureHandlingMode", "2"}}, {{110, 2}, {111, 2}, {112, 2}}},
        {"failure handling mode 4 changes nothing", {{"failureHandlingMode", "4"}}, {}},
        {"fail-open checks force failure handling",
         {{"failureHandlingMode", "1"}, {"checkFailOpenSanityFailure", "1"}},
         {{117, 1}}},
        {"security posture 100",
         {{"securityPosture", "100"}},
         {{71, 2}, {97, 2}, {98, 2}, {99, 2}, {100, 2}, {101, 2}, {102, 2}, {103, 2}, {104, 2}, {105, 2}, {106, 2}, {114, 2}}},
        {"security posture 2", {{"securityPosture", "2"}}, {{113, 1}}},
        {"firewall and inspection follow the policy's rules",
         {{"firewallEnabled", "true"}, {"deepPackectInspectionEnabled", "true"}, {"BLOCKIPV6", "true"}, {"dropIPv6Bogons", "true"}},
         {}},
        {"settings kept outside the slots", {{"agentPort", "4118"}, {"logRules", "0"}, {"forceAllowDhcpDns", "0"}}, {}},
    };
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case, so that a policy.qrf left by an earlier one cannot pass
        // for this one's output.
        TempDir dir;
        std::vector<std::string> lines;
        for (const auto &s : c.settings)
            lines.push_back(setting(s.first, s.second));
        lines.push_back(agent_port());
        Result r = compile_raw(dir, policy(lines));
        // This assertion stands in the test body itself, so a failed compile ends the whole test
        // and the remaining cases do not run. The compiler's own messages are added to the
        // failure.
        ASSERT_EQ(0, r.status) << r.err;
        // Rebuilt for each case, since the loop below overwrites entries and one case's changes
        // must not leak into the next.
        std::map<uint32_t, uint32_t> expected = expected_slots();
        for (const auto &s : c.changed)
            expected[s.first] = s.second;
        Compiled file(dir / "policy.qrf");
        expect_slots(file, expected);
    }
}

// Posture 1 works beyond the slots: it also switches on TCP stateful inspection and logging in the
// global interface configuration, which this policy does not provide. The note on stderr tells the
// user of that override.
TEST(KvcSettings, StrictPostureSetsItsSlotsAndForcesStatefulInspection) {
    TempDir dir;
    Result r = compile_raw(dir, policy({setting("securityPosture", "1"), agent_port()}));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("note: overriding disabled global stateful configuration because of strict mode\n"));
    std::map<uint32_t, uint32_t> expected = expected_slots();
    // None of these seven is in kDefaults, so each goes from 0 to 3. Slots such as 99 and 102 to
    // 106 already hold 3 by default and need no entry.
    for (uint32_t s : {70, 71, 97, 101, 107, 108, 109})
        expected[s] = 3;
    // Slot 113 starts at 20, so the 0 has to be set explicitly; leaving it out would expect the
    // default.
    expected[113] = 0;
    Compiled file(dir / "policy.qrf");
    expect_slots(file, expected);
    const kvx_interface_config &global = file.pf()->interfaces[0];
    // The same count as in the default configuration of an empty policy: the override changes
    // values and adds no settings. UDP inspection stays off, as the last check shows.
    EXPECT_EQ(11u, global.setting_count);
    EXPECT_EQ(1u, global.tcp_stateful_inspection);
    EXPECT_EQ(1u, global.tcp_stateful_logging);
    EXPECT_EQ(0u, global.udp_stateful_inspection);
}

// The flag word is compared as a whole, so a stray extra bit fails. debugMode has to bring the
// profile flag along, while profileMode must not bring any debug flag.
TEST(KvcSettings, DebugAndProfileModesSetTheFlagWord) {
    struct Case {
        const char *name;
        uint64_t flags;
    } cases[] = {
        {"debugMode", KVX_TFLAG_DEBUG_ALL | KVX_TFLAG_PROFILE},
        {"profileMode", KVX_TFLAG_PROFILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(0, compile_raw(dir, policy({setting(c.name, "true"), agent_port()})).status);
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(c.flags, file.tables()->flags);
    }
}

TEST(KvcSettings, BadValuesAreCountedErrorsAndOddOnesAreNotes) {
    // The error member decides three outcomes together: exit status 1 or 0, whether policy.qrf is
    // missing or written, and whether the error total is printed.
    struct Case {
        std::string element;
        const char *line;
        bool error;
    } cases[] = {
        {setting("BLOCKIPV6", "yes"), "2: error: invalid syntax for bool true/false setting\n", true},
        {setting("checkPAWS", "4"), "2: error: invalid check setting value\n", true},
        {setting("maxConnectionsIcmp", "5"), "2: error: invalid throttle setting\n", true},
        {setting("maxConnectionsTcp", "-99999999999999999999"), "2: error: invalid throttle setting\n", true},
        {"<SystemSetting name=\"BLOCKIPV6\"/>", "2: error: invalid system setting\n", true},
        {"<SystemSetting value=\"1\"/>", "2: error: invalid system setting\n", true},
        {setting("noSuchSetting", "17"), "2: note: unrecognised system setting noSuchSetting=17\n", false},
        {"<SystemSetting name=\"tcpMssLimit\" value=\"1\" unit=\"x\"/>", "2: note: unrecognised attribute\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        TempDir dir;
        Result r = compile_raw(dir, policy({c.element, agent_port()}));
        EXPECT_THAT(r.err, HasSubstr(c.line));
        EXPECT_EQ(c.error ? 1 : 0, r.status);
        EXPECT_EQ(!c.error, xeld_test::FileExists(dir / "policy.qrf"));
        if (c.error) {
            EXPECT_THAT(r.err, HasSubstr("1 errors during parsing\n"));
        }
    }
}

// Pins what the compiler writes before any rule adds to it. In the packet-pass tables checked
// below, 8 words are the 256 protocol bits and the next 2048 words are the 65536 TCP port bits;
// the words after them belong to UDP and stay 0.
TEST(KvcCompile, AnEmptyPolicyGivesTheStartingContentsOfEveryTable) {
    TempDir dir;
    Result r = compile_raw(dir, policy({agent_port()}));
    ASSERT_EQ(0, r.status) << r.err;
    // This total has to agree with the single instruction found in the file further down.
    EXPECT_THAT(r.err, HasSubstr("total subops 1\n"));
    EXPECT_THAT(r.err, HasSubstr(": note: no global interface config provided, using default\n"));
    EXPECT_THAT(r.out, HasSubstr("hash: "));

    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    kvx_root *root = file.root();
    EXPECT_EQ(1, root->micro_table_count);
    for (uint32_t index : root->micro_table_index)
        EXPECT_EQ(0u, index);
    // Without rules or connection types the agent needs no rules: table 0 lets every protocol and
    // every TCP port through, and no UDP port.
    for (const uint32_t *table : {root->micro_in, root->micro_out})
        for (size_t w = 0; w < KVX_MICRO_TABLE_WORDS; ++w)
            ASSERT_EQ(w < 8 + 2048 ? 0xffffffffu : 0u, table[w]) << "word " << w;
    EXPECT_EQ(0, root->log_rule_count);

    kvx_tables *t = file.tables();
    // Several tables start with one entry instead of none: pattern set 0 without states, and
    // application type 0 without filters or variable slots.
    EXPECT_EQ(1, t->pattern_set_count);
    EXPECT_EQ(0u, t->pattern_sets[0].state_count);
    EXPECT_EQ(1, t->filter_count);
    EXPECT_EQ(1, t->apptype_count);
    EXPECT_EQ(0u, t->apptype_first_filter[0]);
    EXPECT_EQ(0u, t->apptype_filter_count[0]);
    EXPECT_EQ(0u, t->apptype_var_slots[0]);
    EXPECT_EQ(0, t->global_var_count);
    EXPECT_EQ(0, t->conntype_rule_count);
    EXPECT_EQ(0, t->dynport_count);
    // Fatal, like the other size checks here that come before an element is read: with a different
    // size the read that follows could leave the table.
    ASSERT_EQ(1u, t->strings_size);
    EXPECT_EQ(0x1c, t->strings[0]);
    // Band 0 differs from the rest, so it is checked alone and the loop starts at 1.
    EXPECT_EQ(0u, t->log_bands[0]);
    for (int band = 1; band < KVX_LOG_BANDS; ++band)
        EXPECT_EQ(0xe0000000u, t->log_bands[band]);
    // The count is in pairs while the array is in words, so one pair takes up elements 0 and 1.
    ASSERT_EQ(1, t->word_pair_count);
    EXPECT_EQ(1u, t->word_pairs[0]);
    EXPECT_EQ(0u, t->word_pairs[1]);
    EXPECT_EQ(uint32_t(KVX_URI_OPTIONS_SIZE), t->uri_options_size);
    EXPECT_EQ(0, t->event_count);
    ASSERT_EQ(1, t->event_rule_count);
    EXPECT_EQ(1u, t->event_rules[0].pattern); // terminator: the event count + 1
    ASSERT_EQ(1, t->instruction_count);
    EXPECT_EQ(1, t->instructions[0].opcode);
    EXPECT_EQ(0, t->type_entry_count);
    EXPECT_EQ(0, t->context_count);
    EXPECT_EQ(0u, t->flags);

    kvx_packet_filter *pf = file.pf();
    // The one interface is the default the compiler noted on stderr, with its 11 settings and TCP
    // stateful inspection off.
    ASSERT_EQ(1, pf->interface_count);
    EXPECT_EQ(11u, pf->interfaces[0].setting_count);
    EXPECT_EQ(0u, pf->interfaces[0].tcp_stateful_inspection);
    // Address resolution, name resolution with its answers (the default interface configuration
    // has UDP stateful inspection off), two DHCP pairs and path-MTU discovery.
    ASSERT_EQ(9, pf->rule_count);
    // The policy has no packet rules of its own, so each rule in the file must carry the built-in
    // flag.
    for (int32_t i = 0; i < pf->rule_count; ++i)
        EXPECT_TRUE(pf->rules[i].flag_bits & KVC_RULE_BUILTIN) << i;
    EXPECT_EQ(5, pf->port_count);
    ASSERT_EQ(1u, pf->strings_size);
    EXPECT_EQ(0x1c, pf->strings[0]);
}

TEST(KvcReporters, FaultyPoliciesGiveTheReportersLinesWithTheXmlLine) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> lines;
        int errors;
    } cases[] = {
        {"unknown element", policy({setting("tcpMssLimit", "1"), "<bogus/>"}), {"3: error: unrecognised element\n"}, 1},
        {"unknown element at top level", "<policy>\n</policy>\n", {"1: error: unrecognised element\n"}, 1},
        // The parser keeps its error, so the final empty piece reports it once more.
        {"mismatched tag", "<fset>\n<SystemSetting name=\"a\" value=\"b\">\n</fset>\n",
         {"3: error: XML syntax error: mismatched tag\n"}, 2},
        {"document cut off", "<fset>\n" + setting("tcpMssLimit", "1") + "\n",
         {"3: error: XML syntax error: no element found\n"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Result r = compile_raw(dir, c.text);
        EXPECT_EQ(1, r.status);
        for (const std::string &line : c.lines)
            EXPECT_THAT(r.err, HasSubstr(line));
        EXPECT_THAT(r.err, HasSubstr(std::to_string(c.errors) + " errors during parsing\n"));
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
    }
}

// The input is read in blocks; lines are counted right across them, in a long line, and by the
// kept error of a failed parse reported once more at the end.
TEST(KvcReporters, TheXmlLineIsRightAcrossTheInputBlocks) {
    // Index i of this vector is XML line i + 1. The first line alone is over 200000 characters
    // long, to make a single line span input blocks.
    std::vector<std::string> lines = {"<fset note=\"" + std::string(200000, 'n') + "\">"};
    for (int i = 0; i < 3000; ++i)
        lines.push_back(setting("tcpMssLimit", std::to_string(i)));
    lines[2000] = "<bogus/>";
    lines.push_back("<SystemSetting name=\"a\" value=\"b\">");
    lines.push_back("</fset>");
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    TempDir dir;
    Result r = compile_raw(dir, text);
    EXPECT_EQ(1, r.status);
    // One unbroken string, so the order counts and nothing may be printed in between. The three
    // errors are the unknown element and the mismatched tag reported twice; the note is not
    // counted.
    EXPECT_THAT(r.err, HasSubstr("2001: error: unrecognised element\n3002: note: unrecognised system setting a=b\n"
                                 "3003: error: XML syntax error: mismatched tag\n"
                                 "3003: error: XML syntax error: mismatched tag\n3 errors during parsing\n"));
}

// One error per element, each on a line of its own. Inside policy() element i stands on XML line i
// + 2, after the root's opening line.
std::vector<std::string> bogus_elements(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i)
        lines.push_back("<bogus" + std::to_string(i) + "/>");
    return lines;
}

TEST(KvcReporters, TheEleventhErrorStopsTheRunAtOnce) {
    TempDir dir;
    Result r = compile_raw(dir, policy(bogus_elements(12)));
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("12: error: unrecognised element\nexit after 11 errs\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("13: error")));
    EXPECT_THAT(r.err, Not(HasSubstr("total subops")));
    EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
}

TEST(KvcReporters, TenErrorsAreAllReportedAndStopTheRunAfterTheInput) {
    TempDir dir;
    Result r = compile_raw(dir, policy(bogus_elements(10)));
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("11: error: unrecognised element\n10 errors during parsing\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("exit after")));
}

// A start matched without regard to case closes the same way, so what follows is top level again.
TEST(KvcElements, APacketEngineSpeltInLowerCaseIsClosedToo) {
    TempDir dir;
    // The setting after the closing tag is the probe: it is accepted as a top-level element only
    // if the lower-case close was matched to its start.
    Result r = compile_raw(dir, policy({"<packetengine>", "</packetengine>", setting("tcpSilentRst", "true"), agent_port()}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    // Slot 43 has no default, so a 1 can only come from the setting.
    EXPECT_EQ(1u, file.root()->settings[43]);
}

TEST(KvcElements, TheDocumentRootAndTextBetweenElementsChangeNothing) {
    TempDir dir;
    Result r = compile_raw(dir, "<fset>\n  some text\n" + setting("tcpMssLimit", "9") + " more\n" + agent_port() + "\n</fset>\n");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("2: note: spurious non comment text between elements\n"));
    EXPECT_THAT(r.err, HasSubstr("3: note: spurious non comment text between elements\n"));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    // Slot 40 is 0 by default, so the 9 shows that the setting between the two pieces of text was
    // still taken. The single instruction is the one an empty policy has as well.
    EXPECT_EQ(9u, file.root()->settings[40]);
    EXPECT_EQ(1, file.tables()->instruction_count);
}

} // namespace
