// Filter compiler, logging policies through the real program: the presets and ignore policies of
// the settings, "LoggingPolicy" elements with their "Field" children, read back from the compiled
// file slot by slot, and the faults that fail the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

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

// Bits of a rule's 64-bit options word: kPdu | kSyslog is 0xc0000000, the value seen in the file
// bytes of the last test.
constexpr uint64_t kPdu = 1ull << 31, kSyslog = 1ull << 30, kIgnore = 1ull << 29, kBypass = 1ull << 28;
// The open upper end of a range, and also the memory value of a rule that sets none.
constexpr uint32_t kAll = 0xffffffffu;

// Gives the kinds of the used slots in slot order. The second bound keeps a slot_count larger than
// the array from reading past it.
std::vector<int> kinds(const kvx_log_rule &rule) {
    std::vector<int> k;
    for (uint32_t j = 0; j < rule.slot_count && j < KVX_LOG_SLOTS; ++j)
        k.push_back(rule.slots[j].kind);
    return k;
}

// Finds a rule by number in file order, so the first wins where numbers repeat. The pointer leads
// into the file's memory, and null means there is no such rule.
const kvx_log_rule *numbered(Compiled &file, int number) {
    for (int32_t i = 0; i < file.root()->log_rule_count; ++i)
        if (file.root()->log_rules[i].number == number)
            return &file.root()->log_rules[i];
    return nullptr;
}

// A number slot keeps its low end in the first 32-bit word of the value and its high end in the
// second, both inclusive.
void expect_range(const kvx_log_slot &slot, uint32_t low, uint32_t high, const std::string &what) {
    EXPECT_EQ(low, slot.value.u32[0]) << what;
    EXPECT_EQ(high, slot.value.u32[1]) << what;
}

// A list slot with no entries has all 16 bytes of its value zero, unlike a number slot, whose open
// range ends in all ones.
void expect_empty_list(const kvx_log_slot &slot, const std::string &what) {
    EXPECT_EQ(std::string(32, '0'), Hex(slot.value.u8, 16)) << what;
}

// The kinds of the slots of a preset, from slot 0 on.
const std::vector<int> kFirstEight = {1, 2, 3, 4, 5, 6, 7, 8};
// Works on a copy, so kFirstEight stays the same for each preset.
std::vector<int> after_eight(std::vector<int> more) {
    std::vector<int> all = kFirstEight;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// logRules 1: the whole rule, the starting values of every slot included.
TEST(KvcLogPresets, PresetZeroHoldsEverySlotAsItStarts) {
    TempDir dir;
    // The first argument of engine() holds the lines inside the packet engine and the second the
    // settings.
    Result r = compile_raw(dir, engine({}, {setting("logRules", "1")}));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(": note: adding preset log policy 0\n"));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(1, file.root()->log_rule_count);
    const kvx_log_rule &rule = file.root()->log_rules[0];
    EXPECT_EQ(100, rule.number);
    EXPECT_EQ(1, rule.priority);
    EXPECT_EQ(kAll, rule.memory);
    EXPECT_EQ(0u, rule.pdu_length);
    EXPECT_EQ(kPdu | kSyslog, rule.options);
    // Eight common slots and five more. This is an ASSERT because the lines below index the slots
    // by position, up to 12.
    ASSERT_EQ(13u, rule.slot_count);
    EXPECT_EQ(after_eight({14, 13, 16, 18, 19}), kinds(rule));
    // Protocol 0: slot 0 keeps its starting low 0 and high all ones.
    EXPECT_EQ(0u, rule.slots[0].value.u32[0]);
    // In slot 0 the high half of the value is split into a 16-bit frame type, a protocol byte and
    // a byte of given flags. With no protocol set they keep the all-ones start of a range.
    EXPECT_EQ(0xffff, rule.slots[0].value.u16[2]);
    EXPECT_EQ("ffff", Hex(rule.slots[0].value.u8 + 6, 2));
    expect_empty_list(rule.slots[1], "interface");
    for (int j : {2, 3, 4, 5, 6, 7})
        expect_range(rule.slots[j], 0, kAll, "slot " + std::to_string(j));
    expect_empty_list(rule.slots[8], "source MAC");
    expect_empty_list(rule.slots[9], "destination MAC");
    // The time stamp range uses the whole value: one 64-bit word for the low end and one for the
    // high.
    EXPECT_EQ(0u, rule.slots[10].value.u64[0]) << "time stamp";
    EXPECT_EQ(~0ull, rule.slots[10].value.u64[1]) << "time stamp";
    // Kind 18 is the one number slot here whose range is 0 to 1 and not open.
    expect_range(rule.slots[11], 0, 1, "kind 18");
    expect_range(rule.slots[12], 0, kAll, "kind 19");
    // Slots past slot_count have kind 0 but still hold the open range, so the unused part of the
    // record is not simply zero.
    for (int j = 13; j < KVX_LOG_SLOTS; ++j) {
        EXPECT_EQ(0, rule.slots[j].kind) << j;
        expect_range(rule.slots[j], 0, kAll, "unused slot " + std::to_string(j));
    }
    EXPECT_EQ(0u, rule.reserved1);
}

// Each row: the settings and the engines; the log rules in file order with their priorities and
// slot kinds.
TEST(KvcLogPresets, TheSettingsSelectPresetsAndIgnorePoliciesInPriorityOrder) {
    struct Expected {
        int number, priority;
        uint64_t options;
        std::vector<int> kinds;
    };
    // Bit n of logRules selects rule 100 + n, and for bits 0 to 6 the priority is n + 1. Rules of
    // higher priority come first in the file, so the lists below run from p106 down to p100.
    const Expected p100 = {100, 1, kPdu | kSyslog, after_eight({14, 13, 16, 18, 19})};
    const Expected p101 = {101, 2, kPdu | kSyslog, after_eight({13, 9, 14, 10, 16, 19})};
    const Expected p102 = {102, 3, kPdu | kSyslog, after_eight({13, 9, 14, 11, 10, 12, 16, 18, 19})};
    const Expected p103 = {103, 4, kPdu | kSyslog, after_eight({13, 9, 14, 11, 10, 12, 16, 18, 19})};
    const Expected p104 = {104, 5, kPdu | kSyslog, after_eight({14, 10, 13, 9, 16, 19})};
    const Expected p105 = {105, 6, kPdu | kSyslog, after_eight({14, 10, 13, 12, 9, 11, 16, 18, 19})};
    const Expected p106 = {106, 7, kPdu | kSyslog, after_eight({14, 10, 13, 12, 9, 11, 16, 18, 19})};
    // A template for its options and kinds. The rows that expect an ignore rule give their own
    // number and priority.
    const Expected ignore = {0, 10, kPdu | kSyslog | kIgnore, after_eight({14, 13})};
    // The value 0x22 has bits 1 and 5 set and so gives rules 105 and 101. The value -1 stands for
    // presets 100 to 106 alone: rule 108, which bit 8 selects, is not among them. The value 0x80
    // adds no preset but still turns logging on, which the ignore policies need.
    const struct {
        const char *what;
        std::string text;
        std::vector<Expected> rules;
    } cases[] = {
        {"bit 8: every optional field", engine({}, {setting("logRules", "0x100")}),
         {{108, 1, kPdu | kSyslog, after_eight({14, 13, 15, 16, 17, 18, 19})}}},
        {"bits 1 and 5", engine({}, {setting("logRules", "0x22")}), {p105, p101}},
        {"bit 7 adds nothing", engine({}, {setting("logRules", "0x80")}), {}},
        {"-1", engine({}, {setting("logRules", "-1")}), {p106, p105, p104, p103, p102, p101, p100}},
        {"-1 in detect-only mode",
         engine({}, {setting("logRules", "-1"), setting("networkDriverGlobalDetectOnlyMode", "true")}),
         {{116, 10, ignore.options, ignore.kinds},
          {117, 10, ignore.options, ignore.kinds},
          {126, 10, ignore.options, ignore.kinds},
          p106, p105, p104, p103, p102, p101, p100}},
        {"an ignore policy", engine({}, {setting("logRules", "0x80"), setting("ignoreStatus1", "123")}),
         {{201, 100, ignore.options, ignore.kinds}}},
        {"ignore policies need logRules", engine({}, {setting("ignoreStatus1", "123")}), {}},
        {"presets need the packet engine", policy({agent_port(), setting("logRules", "1")}), {}},
        // Each close of the engine adds them again.
        {"two engines", policy({agent_port(), setting("logRules", "1"), "<PacketEngine>", "</PacketEngine>",
                                "<PacketEngine>", "</PacketEngine>"}),
         {p100, p100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Result r = compile_raw(dir, c.text);
        ASSERT_EQ(0, r.status) << r.err;
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        // Has to stop the test on a mismatch, because the loop below indexes the file's rules by
        // the expected ones.
        ASSERT_EQ(int32_t(c.rules.size()), file.root()->log_rule_count);
        for (size_t i = 0; i < c.rules.size(); ++i) {
            SCOPED_TRACE(i);
            const kvx_log_rule &rule = file.root()->log_rules[i];
            EXPECT_EQ(c.rules[i].number, rule.number);
            EXPECT_EQ(c.rules[i].priority, rule.priority);
            EXPECT_EQ(c.rules[i].options, rule.options);
            EXPECT_EQ(c.rules[i].kinds, kinds(rule));
        }
    }
}

// The values that set presets apart: protocol match, direction and status ranges.
TEST(KvcLogPresets, ProtocolDirectionAndStatusReachTheirSlots) {
    TempDir dir;
    // The value 0x200021 has bits 0, 5 and 21 set, giving rules 100, 105 and 121, and
    // ignoreStatus2 gives rule 202.
    Result r = compile_raw(dir, engine({}, {setting("logRules", "0x200021"), setting("ignoreStatus2", "-5")}));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(": note: adding log ignore policy 2: code=-5\n"));
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_log_rule *tcp_out = numbered(file, 105), *all = numbered(file, 100), *status = numbered(file, 121),
                       *ignored = numbered(file, 202);
    ASSERT_TRUE(tcp_out && all && status && ignored);
    // Frame type 2048 is 0x0800, IPv4, and protocol 6 is TCP. Both were given, so both flag bits
    // are set.
    EXPECT_EQ(2048, tcp_out->slots[0].value.u16[2]);
    EXPECT_EQ(6, tcp_out->slots[0].value.u8[6]);
    EXPECT_EQ(3, tcp_out->slots[0].value.u8[7]); // protocol and frame type given
    expect_range(tcp_out->slots[2], 2, 3, "direction");
    expect_range(all->slots[2], 0, kAll, "no direction");
    // Status codes are signed but kept as 32-bit two's complement: -207 is 0xffffff31 and -200 is
    // 0xffffff38. Among negative codes the unsigned order matches the signed one, so low stays
    // below high.
    expect_range(status->slots[5], 0xffffff31u, 0xffffff38u, "status -207 to -200");
    expect_range(ignored->slots[5], uint32_t(-5), uint32_t(-5), "ignored status");
    EXPECT_EQ(100, ignored->priority);
}

struct Policy {
    std::string element;
    int number;
};

// One LoggingPolicy per row; each found again by its number.
TEST(KvcLoggingPolicy, AttributesAndTheAutomaticSlots) {
    // A given memory value is divided by 48: 960 becomes 20, and -1, read as 0xffffffff, becomes
    // 89478485. When it is absent the field stays all ones, undivided. Kinds 18 and 19 are added
    // automatically, except that protocol 1 leaves out kind 18 and bypass or ignore leaves out
    // both.
    const struct {
        std::string attributes;
        uint16_t priority;
        uint32_t memory, pdu;
        uint64_t options;
        std::vector<int> kinds;
        uint16_t frame_type;
        uint8_t protocol, given; // given: bit 0 the protocol, bit 1 the frame type
    } cases[] = {
        {"", 0, kAll, 0, kSyslog, {1, 18, 19}, 0, 0, 0},
        {"priority=\"20\" memory=\"960\" pdu=\"64\" name=\"x\"", 20, 20, 64, kPdu | kSyslog, {1, 18, 19}, 0, 0, 0},
        {"memory=\"-1\" syslog=\"false\"", 0, kAll / 48, 0, 0, {1, 18, 19}, 0, 0, 0},
        {"protocol=\"1\"", 0, kAll, 0, kSyslog, {1, 19}, 0, 1, 1},
        {"protocol=\"1\" frameType=\"0x86dd\"", 0, kAll, 0, kSyslog, {1, 19}, 0x86dd, 1, 3},
        {"frameType=\"2048\" protocol=\"17\"", 0, kAll, 0, kSyslog, {1, 18, 19}, 2048, 17, 3},
        {"frameType=\"2048\"", 0, kAll, 0, kSyslog, {1, 18, 19}, 2048, 0, 2},
        {"bypass=\"true\" syslog=\"0\"", 0, kAll, 0, kBypass, {1}, 0, 0, 0},
        {"ignore=\"TRUE\"", 0, kAll, 0, kSyslog | kIgnore, {1}, 0, 0, 0},
    };
    std::vector<std::string> lines;
    // Ids follow the order of the table, starting at 1. The checking loop below restarts the count
    // and must step in the same way to pair each row with its rule.
    int number = 0;
    for (const auto &c : cases)
        lines.push_back("<LoggingPolicy id=\"" + std::to_string(++number) + "\" " + c.attributes + "/>");
    TempDir dir;
    // All rows are compiled in one policy, so a fault in any of them fails the run before a single
    // row is judged.
    Result r = compile_raw(dir, engine(lines));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attributes);
        const kvx_log_rule *rule = numbered(file, ++number);
        ASSERT_NE(nullptr, rule);
        EXPECT_EQ(c.priority, rule->priority);
        EXPECT_EQ(c.memory, rule->memory);
        EXPECT_EQ(c.pdu, rule->pdu_length);
        EXPECT_EQ(c.options, rule->options);
        EXPECT_EQ(c.kinds, kinds(*rule));
        EXPECT_EQ(1, rule->slots[0].kind);
        EXPECT_EQ(0u, rule->slots[0].value.u32[0]);
        EXPECT_EQ(c.frame_type, rule->slots[0].value.u16[2]);
        EXPECT_EQ(c.protocol, rule->slots[0].value.u8[6]);
        EXPECT_EQ(c.given, rule->slots[0].value.u8[7]);
        // Slot 0 is the protocol slot, so the slots after it are the automatic ones. For a row
        // whose only kind is 1 the loop does not run.
        const size_t automatic = c.kinds.size() - 1;
        for (size_t j = 1; j <= automatic; ++j)
            expect_range(rule->slots[j], 0, c.kinds[j] == 18 ? 1 : kAll, "automatic slot");
    }
}

// One Field per LoggingPolicy: each value form of each kind of field, read back from its slot
// and from the arrays it names.
TEST(KvcLoggingPolicy, EachFieldFormFillsItsSlot) {
    // The lists come before the policies that name them, since a listId must refer to a list
    // already defined.
    const std::vector<std::string> lists = {"<MacList id=\"2\" items=\"00:11:22:33:44:55\"/>",
                                            "<IpList id=\"3\" items=\"10.0.0.0/8,10.1.0.1-10.1.0.9\"/>",
                                            "<PortList id=\"4\" items=\"22,1000-2000\"/>"};
    // The members have defaults, so a row fills in just those its kind of field is checked by.
    struct Case {
        std::string field;
        int kind;
        std::vector<uint32_t> range = {};                // number kinds: low and high
        std::vector<std::string> macs = {};              // MAC kinds: the entries named, as hex
        std::vector<std::vector<uint16_t>> ports = {};   // port kinds: the ranges named
        std::vector<uint16_t> ip = {};                   // IP kinds: address-and-mask count, range count
    };
    // A single value sets both ends of a range, while from or to alone leaves the other end open.
    // A field without a value differs by kind: numbers give the full range, ports one entry 0 to
    // 65535, and MAC and IP fields no entries at all.
    const Case cases[] = {
        {"name=\"Direction\" value=\"1\"", 3, {1, 1}},
        {"name=\"Action\" value=\"*\"", 4, {0, kAll}},
        {"name=\"FilterID\" from=\"7\"", 5, {7, kAll}},
        {"name=\"Status\" to=\"0x10\"", 6, {0, 16}},
        {"name=\"Note\"", 7, {0, kAll}},
        {"name=\"Flags\" from=\"3\" to=\"3\"", 8, {3, 3}},
        {"name=\"PacketSize\" value=\"-1\"", 15, {kAll, kAll}},
        {"name=\"TimeStamp\" from=\"1\" to=\"2\"", 16, {1, 2}},
        {"name=\"Interface\" value=\"aa:bb,01:02:03\"", 2, {}, {"aabb000000000000", "0102030000000000"}},
        {"name=\"DestMAC\" listId=\"2\"", 13, {}, {"0011223344550000"}},
        {"name=\"SourceMAC\"", 14, {}, {}},
        {"name=\"DestPort\" from=\"80\" to=\"90\"", 11, {}, {}, {{80, 90}}},
        {"name=\"DestPort\" to=\"90\"", 11, {}, {}, {{0, 90}}},
        {"name=\"SourcePort\"", 12, {}, {}, {{0, 65535}}},
        {"name=\"SourcePort\" value=\"1-1024,8080\"", 12, {}, {}, {{1, 1024}, {8080, 8080}}},
        {"name=\"DestPort\" listId=\"4\"", 11, {}, {}, {{22, 22}, {1000, 2000}}},
        {"name=\"SourceIP\" value=\"10.0.0.1\" mask=\"255.255.255.0\"", 9, {}, {}, {}, {1, 0}},
        {"name=\"DestIP\" value=\"fe80::1\"", 10, {}, {}, {}, {1, 0}},
        {"name=\"DestIP\" from=\"10.0.0.1\" to=\"10.0.0.9\"", 10, {}, {}, {}, {0, 1}},
        {"name=\"SourceIP\" listId=\"3\"", 9, {}, {}, {}, {1, 1}},
        {"name=\"SourceIP\"", 9, {}, {}, {}, {0, 0}},
    };
    std::vector<std::string> lines = lists;
    int number = 0;
    for (const auto &c : cases)
        lines.push_back("<LoggingPolicy id=\"" + std::to_string(++number) + "\"><Field " + c.field +
                        "/></LoggingPolicy>");
    TempDir dir;
    Result r = compile_raw(dir, engine(lines));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    kvx_packet_filter *pf = file.pf();
    number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        const kvx_log_rule *rule = numbered(file, ++number);
        ASSERT_NE(nullptr, rule);
        // The field under test sits in slot 1, after the protocol slot and before the two
        // automatic ones. The index below relies on this order.
        ASSERT_EQ(std::vector<int>({1, c.kind, 18, 19}), kinds(*rule));
        const kvx_log_slot &slot = rule->slots[1];
        // IP slots do not use the {first, count} pair of the other lists but pack 16-bit words:
        // the first mask entry, the number of range entries, the number of mask entries, and a
        // zero.
        if (c.kind == 9 || c.kind == 10) {
            EXPECT_EQ(c.ip[0], slot.value.u16[2]) << "address-and-mask entries";
            EXPECT_EQ(c.ip[1], slot.value.u16[1]) << "range entries";
            EXPECT_EQ(0, slot.value.u16[3]);
            EXPECT_EQ(0u, slot.value.u64[1]);
            // With no mask entries the first position names nothing, so it is judged only when the
            // count is above zero.
            if (c.ip[0]) {
                EXPECT_LT(slot.value.u16[0], pf->ip_mask_count);
            }
            continue;
        }
        EXPECT_EQ(0u, slot.value.u64[1]);
        // Number kinds are finished here. What remains are port and MAC kinds, whose value is a
        // run in a shared array.
        if (!c.range.empty()) {
            expect_range(slot, c.range[0], c.range[1], "range");
            continue;
        }
        // The slot holds no ports or addresses itself but the position of its first entry in the
        // packet filter's array and the number of entries.
        const uint32_t first = slot.value.u32[0], count = slot.value.u32[1];
        if (c.kind == 11 || c.kind == 12) {
            // The count and the end of the run are asserted first, because the loop indexes both
            // the expected list and the file's array.
            ASSERT_EQ(c.ports.size(), count);
            ASSERT_LE(first + count, uint32_t(pf->port_count));
            for (uint32_t i = 0; i < count; ++i) {
                EXPECT_EQ(c.ports[i][0], pf->ports[first + i].low) << i;
                EXPECT_EQ(c.ports[i][1], pf->ports[first + i].high) << i;
            }
        } else {
            // Each MAC entry is 8 bytes, filled with zeros at the end, so "aa:bb" reads
            // aabb000000000000.
            ASSERT_EQ(c.macs.size(), count);
            ASSERT_LE(first + count, uint32_t(pf->mac_count));
            for (uint32_t i = 0; i < count; ++i)
                EXPECT_EQ(c.macs[i], Hex(pf->macs[first + i].bytes, 8)) << i;
        }
    }
    // The address forms: the entries the slots name.
    const kvx_log_rule *masked = numbered(file, 17);
    ASSERT_NE(nullptr, masked);
    // The 32 bytes are a 16-byte address followed by its 16-byte mask. An IPv4 address takes the
    // first four bytes of each part; the rest is zero in the address and all ones in the mask.
    EXPECT_EQ("0a000001" + std::string(24, '0') + "ffffff00" + std::string(24, 'f'),
              Hex(pf->ip_masks[masked->slots[1].value.u16[0]].a, 32));
}

// Ranks place fields; without one a field takes the next free slot.
TEST(KvcLoggingPolicy, RanksPlaceFieldsAndTheLastSlotsStayInTheRecord) {
    // Builds one policy with n fields of the same kind. A field name may repeat, which makes it
    // easy to fill the record.
    auto fields = [](int n, const std::string &first_attributes = "") {
        std::string text = "<LoggingPolicy id=\"1\" " + first_attributes + ">";
        for (int i = 0; i < n; ++i)
            text += "<Field name=\"Status\" value=\"" + std::to_string(i) + "\"/>";
        return text + "</LoggingPolicy>";
    };
    // A record has 20 slots. The protocol slot and 18 fields take 19, so the single automatic slot
    // of an ICMP rule just fits, while other rules need two and give one error. With 19 fields
    // neither fits. In the last row rank 2 means slot 3, since slot 0 is taken, and slots 1 and 2
    // stay empty and are reported by slot number.
    const struct {
        const char *what;
        std::string element;
        std::vector<std::string> errors; // empty: the run succeeds
        uint32_t slot_count;
    } cases[] = {
        {"a rank then the next free slot",
         "<LoggingPolicy id=\"1\"><Field name=\"Note\" value=\"5\" rank=\"1\"/><Field name=\"Direction\" rank=\"0\"/>"
         "<Field name=\"Action\"/></LoggingPolicy>",
         {}, 6},
        {"an ignored field takes no slot",
         "<LoggingPolicy id=\"1\"><Field name=\"Note\" ignore=\"true\" rank=\"7\"/><Field name=\"Action\"/>"
         "</LoggingPolicy>",
         {}, 4},
        {"18 fields of ICMP and the kind-19 slot fill the record", fields(18, "protocol=\"1\""), {}, 20},
        {"18 fields leave room for one automatic slot", fields(18), {"MAX FIELD LIMIT"}, 20},
        {"19 fields leave none", fields(19), {"MAX FIELD LIMIT", "MAX FIELD LIMIT"}, 20},
        {"a rank past empty slots",
         "<LoggingPolicy id=\"1\"><Field name=\"Note\" rank=\"2\"/></LoggingPolicy>",
         {"Missing field of rank 1", "Missing field of rank 2"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Result r = compile_raw(dir, engine({c.element}));
        if (!c.errors.empty()) {
            EXPECT_EQ(1, r.status);
            std::string lines;
            for (const std::string &e : c.errors)
                lines += "5: error: " + e + "\n";
            EXPECT_THAT(r.err, HasSubstr(lines + std::to_string(c.errors.size()) + " errors during parsing\n"));
            EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
            continue;
        }
        ASSERT_EQ(0, r.status) << r.err;
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        ASSERT_EQ(1, file.root()->log_rule_count);
        EXPECT_EQ(c.slot_count, file.root()->log_rules[0].slot_count);
    }
    TempDir dir;
    // The first row is compiled again because its file went away with the directory of its loop
    // pass.
    ASSERT_EQ(0, compile_raw(dir, engine({cases[0].element})).status);
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_log_rule &rule = file.root()->log_rules[0];
    // Rank 0 is slot 1 and rank 1 is slot 2, whatever order the fields are written in. Action has
    // no rank and takes slot 3, and the automatic kinds follow.
    EXPECT_EQ(std::vector<int>({1, 3, 7, 4, 18, 19}), kinds(rule));
    expect_range(rule.slots[2], 5, 5, "the ranked Note");
}

// A rank outside the fields, or a field past the last slot, ends the run at once: nothing after it
// is read and no file is written.
TEST(KvcLoggingPolicy, AnInvalidRankEndsTheRunAtOnce) {
    // Nineteen fields fill slots 1 to 19 and the twentieth has none left, so it fails in the same
    // way as a bad rank.
    std::string twenty = "<LoggingPolicy>";
    for (int i = 0; i < 20; ++i)
        twenty += "<Field name=\"Note\"/>";
    // Ranks 0 to 18 map to slots 1 to 19, so 19 and -1 are the nearest bad values on either side.
    // The extremes of a 32-bit integer cover the cases where adding one for slot 0 could overflow.
    const std::string cases[] = {
        "<LoggingPolicy><Field name=\"Note\" rank=\"19\"/>",
        "<LoggingPolicy><Field name=\"Note\" rank=\"-1\"/>",
        "<LoggingPolicy><Field name=\"Note\" rank=\"-2147483648\"/>",
        "<LoggingPolicy><Field name=\"Note\" rank=\"2147483647\"/>",
        "<LoggingPolicy><Field name=\"Note\" rank=\"0xffffffff\"/>",
        twenty,
    };
    for (const std::string &element : cases) {
        SCOPED_TRACE(element.substr(0, 60));
        TempDir dir;
        xeld_test::WriteFile(dir / "policy.qrf", "older");
        // The Bogus element is a marker: had the run gone on after the bad rank, it would have
        // added an error of its own and a final count.
        Result r = compile_raw(dir, engine({element + "<Bogus/></LoggingPolicy>"}));
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("5: error: invalid rank\n"));
        EXPECT_THAT(r.err, Not(HasSubstr("unknown log policy element")));
        EXPECT_THAT(r.err, Not(HasSubstr("errors during parsing")));
        EXPECT_EQ("older", xeld_test::ReadFile(dir / "policy.qrf"));
    }
}

TEST(KvcLoggingPolicy, FaultyElementsAreCountedErrorsWithTheirLine) {
    // Several rows sit just past a limit: memory 959, where 960 is accepted, protocol 256 and
    // frame type 65536. An unknown field name gives two errors, as the field then also counts as
    // having no name.
    const struct {
        std::string element;
        std::vector<std::string> lines;
    } cases[] = {
        {"<LoggingPolicy memory=\"959\"/>", {"memory is set too low"}},
        {"<LoggingPolicy protocol=\"256\"/>", {"invalid protocol"}},
        {"<LoggingPolicy frameType=\"65536\"/>", {"invalid frametype"}},
        {"<LoggingPolicy level=\"1\"/>", {"unrecognised attribute"}},
        {"<LoggingPolicy><Rule/></LoggingPolicy>", {"unknown log policy element"}},
        {"<LoggingPolicy><Field/></LoggingPolicy>", {"Missing log policy field"}},
        {"<LoggingPolicy><Field value=\"1\"/></LoggingPolicy>", {"Missing log policy field"}},
        {"<LoggingPolicy><Field name=\"Bogus\"/></LoggingPolicy>",
         {"unknown log policy field name", "Missing log policy field"}},
        {"<LoggingPolicy><Field name=\"Note\" level=\"1\"/></LoggingPolicy>", {"unrecognised attribute"}},
        {"<LoggingPolicy><Field name=\"Status\" from=\"10\" to=\"5\"/></LoggingPolicy>", {"5 is smaller then 10"}},
        {"<LoggingPolicy><Field name=\"Status\" from=\"1\" value=\"2\"/></LoggingPolicy>", {"multiple values"}},
        {"<LoggingPolicy><Field name=\"DestIP\" to=\"1.1.1.1\" mask=\"8\"/></LoggingPolicy>", {"multiple values"}},
        {"<LoggingPolicy><Field name=\"DestPort\" value=\"80\" listId=\"1\"/></LoggingPolicy>", {"multiple values"}},
        {"<LoggingPolicy><Field name=\"SourceIP\" mask=\"8\" listId=\"1\"/></LoggingPolicy>", {"multiple values"}},
        {"<LoggingPolicy><Field name=\"Status\" listId=\"1\"/></LoggingPolicy>", {"unrecognised attribute"}},
        {"<LoggingPolicy><Field name=\"Status\" value=\"1\" mask=\"2\"/></LoggingPolicy>", {"unrecognised attribute"}},
        {"<LoggingPolicy><Field name=\"DestMAC\" from=\"1\"/></LoggingPolicy>", {"unrecognised attribute"}},
        {"<LoggingPolicy><Field name=\"DestPort\" mask=\"1\"/></LoggingPolicy>", {"unrecognised attribute"}},
        {"<LoggingPolicy><Field name=\"DestMAC\" listId=\"9\"/></LoggingPolicy>", {"mac list id not previously defined"}},
        {"<LoggingPolicy><Field name=\"DestPort\" listId=\"9\"/></LoggingPolicy>",
         {"port list id not previously defined"}},
        {"<LoggingPolicy><Field name=\"DestIP\" listId=\"9\"/></LoggingPolicy>", {"ip list id not previously defined"}},
        {"<LoggingPolicy><Field name=\"DestPort\" value=\"70000\"/></LoggingPolicy>", {"port out of range 0-65535"}},
        {"<LoggingPolicy><Field name=\"DestIP\" value=\"1.2.3\"/></LoggingPolicy>", {"invalid ip field seperator"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        TempDir dir;
        Result r = compile_raw(dir, engine({c.element}));
        EXPECT_EQ(1, r.status);
        // Joins the expected errors with their total, so the text matches only if they come in
        // this order and nothing else is counted.
        std::string lines;
        for (const std::string &line : c.lines)
            lines += "5: error: " + line + "\n";
        EXPECT_THAT(r.err, HasSubstr(lines + std::to_string(c.lines.size()) + " errors during parsing\n"));
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
    }
    // A close without its start, where the element was refused.
    TempDir dir;
    // Outside a packet engine the element is not recognised. Its closing half is then reported as
    // well, so one self-closed element gives two errors on the same line.
    Result r = compile_raw(dir, policy({agent_port(), "<LoggingPolicy/>"}));
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("3: error: unrecognised element\n3: error: closed element without matching start\n"
                                 "2 errors during parsing\n"));
}

// An IP field keeps its list positions and counts in 16 bits: past them the field is refused.
TEST(KvcLoggingPolicy, AnIpFieldPastSixteenBitsOfEntriesIsRefused) {
    // Repeats one address n times. The limit is reached only because equal items are not merged
    // and each takes an entry of its own.
    auto list = [](int n) {
        std::string items = "1.2.3.4";
        for (int i = 1; i < n; ++i)
            items += ",1.2.3.4";
        return "<IpList id=\"1\" items=\"" + items + "\"/>";
    };
    // The first two rows test the count, as 65535 is the largest that 16 bits hold. The last two
    // test the position: after a list of 65535 entries the field's own address lands at 65535,
    // which still fits, and after 65536 it does not.
    const struct {
        const char *what;
        int entries;
        const char *field;
        int status;
    } cases[] = {
        {"65535 entries", 65535, "<Field name=\"DestIP\" listId=\"1\"/>", 0},
        {"65536 entries", 65536, "<Field name=\"DestIP\" listId=\"1\"/>", 1},
        {"an entry at 65535", 65535, "<Field name=\"DestIP\" value=\"1.1.1.1\"/>", 0},
        {"an entry at 65536", 65536, "<Field name=\"DestIP\" value=\"1.1.1.1\"/>", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Result r = compile_raw(dir, engine({list(c.entries), "<LoggingPolicy>" + std::string(c.field) + "</LoggingPolicy>"}));
        EXPECT_EQ(c.status, r.status);
        if (c.status == 0) {
            EXPECT_THAT(r.err, Not(HasSubstr("error")));
        } else {
            EXPECT_THAT(r.err, HasSubstr("6: error: max iplist limit for log policy reached\n1 errors during parsing\n"));
        }
    }
}

// Log rules of equal priority keep their order in the policy.
TEST(KvcLoggingPolicy, RulesOfEqualPriorityKeepTheirOrder) {
    std::vector<std::string> lines;
    const int numbers[] = {5, 3, 9, 4, 8, 1, 7, 2, 6};
    // Odd ids get priority 1 and even ids 0.
    for (int n : numbers)
        lines.push_back("<LoggingPolicy id=\"" + std::to_string(n) + "\" priority=\"" + std::to_string(n % 2) + "\"/>");
    TempDir dir;
    Result r = compile_raw(dir, engine(lines));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    std::vector<int> order;
    for (int32_t i = 0; i < file.root()->log_rule_count; ++i)
        order.push_back(file.root()->log_rules[i].number);
    // The higher priority comes first, so the odd ids lead. Within each group the ids stand as
    // they were written, 5, 3, 9, 1, 7 and then 4, 8, 2, 6, which an unstable sort could not
    // promise.
    EXPECT_EQ(std::vector<int>({5, 3, 9, 1, 7, 4, 8, 2, 6}), order);
}

// The file's own bytes (descrambled, big-endian) of one log rule's head and two of its slots.
TEST(KvcLoggingPolicy, ALogRuleHasItsFileBytes) {
    TempDir dir;
    // The values have different bytes at each position, so a swapped byte order or a shifted field
    // would show in the hex text.
    Result r = compile_raw(dir, engine({"<LoggingPolicy id=\"0x0102\" priority=\"3\" pdu=\"0x0a0b0c0d\" protocol=\"6\" "
                                        "frameType=\"0x86dd\"><Field name=\"SourceIP\" value=\"10.0.0.1\"/>"
                                        "<Field name=\"Status\" from=\"0x11223344\" to=\"0x55667788\"/></LoggingPolicy>"}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(1, file.root()->log_rule_count);
    // The position comes from the loaded record, but the bytes are taken from the file's own form,
    // because the loaded numbers no longer show their file order.
    const size_t at = file.offset_of(file.root()->log_rules);
    const std::vector<uint8_t> plain = file.plain();
    // The whole record has to lie within the file, since the checks below read it through a bare
    // pointer.
    ASSERT_LE(at + KVX_LOG_RULE_SIZE, plain.size());
    const uint8_t *rule = plain.data() + at;
    // A head of 24 bytes and then slot 0, also 24 bytes: its kind, a zero word and the 16-byte
    // value.
    EXPECT_EQ("0102"
              "0003"
              "ffffffff"         // memory not given
              "0a0b0c0d"         // PDU length
              "00000000"
              "00000000c0000000" // PDU length given, syslog
              "00000001"         // slot 0: kind 1
              "00000000"
              "00000000"
              "86dd"             // frame type
              "06"               // protocol
              "03"               // protocol and frame type given
              + std::string(16, '0'),
              Hex(rule, 48));
    // Slot 1 begins at 24 + 24 = 48. The address is not stored here, only its place in the array
    // of addresses and masks, which is entry 0, and a count of one.
    EXPECT_EQ("00000009"
              "00000000"
              "0000"   // first address-and-mask entry
              "0000"   // range entries
              "0001"   // address-and-mask entries
              "0000"
              + std::string(16, '0'),
              Hex(rule + 48, 24));
    // Slot 2 at 72 shows the plain range form, low end before high end.
    EXPECT_EQ("00000006"
              "00000000"
              "11223344"
              "55667788"
              + std::string(16, '0'),
              Hex(rule + 72, 24));
    // The 20 slots end at 24 + 20 * 24 = 504, where slot_count follows. It is 5: the protocol
    // slot, the two fields, and kinds 18 and 19. The word after it is zero.
    EXPECT_EQ("00000005"
              "00000000",
              Hex(rule + 504, 8));
}

} // namespace
