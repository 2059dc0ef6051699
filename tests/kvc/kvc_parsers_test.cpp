// Filter compiler, the readers of attribute values, the parsers of addresses, ports and lists, and
// packet elements read into a compile state of the test's own, with the reporters' lines captured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kvc.h"
#include "xeld_test_util.h"

using testing::HasSubstr;
using xeld_test::Hex;

namespace {

// A compile state with both records and both string pools, as the driver starts it.
struct State {
    // Each pool comes from malloc and starts as a single byte with a size of 1, so offset 0 is
    // already taken before a parser adds any text. The records are tied together through pointers
    // into this object, which therefore has to stay where it was built.
    State() {
        p.tables = &tables;
        p.pf = &pf;
        p.root = &root;
        p.settings = root.settings;
        tables.strings = static_cast<char *>(malloc(1));
        tables.strings[0] = 0x1c;
        tables.strings_size = 1;
        pf.strings = static_cast<char *>(malloc(1));
        pf.strings[0] = 0x1c;
        pf.strings_size = 1;
    }
    // Frees whatever the two records point at by now, not the blocks the constructor took. Code
    // that moves a pool must store the new pointer back into the record, and the new block must
    // again come from malloc or realloc.
    ~State() {
        free(tables.strings);
        free(pf.strings);
    }
    // A copy would hold the same two pool pointers and free them a second time, and its compile
    // state would still point into the original's records.
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // What the reporters printed while f ran; the error count starts from 0 (the eleventh error
    // would end the process).
    std::string reported(const std::function<void()> &f) {
        // After the call p.errors holds the errors of f alone, which lets a test compare it with 0
        // or 1 however many cases ran before.
        p.errors = 0;
        // GoogleTest allows one stderr capture at a time, so f must not call reported() or read()
        // itself. It must also return normally, or the capture stays on.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
    // The policy read through the XML reader's callbacks into the state; what was reported.
    std::string read(const std::string &policy) {
        // The BIO reads straight from the string's memory without copying it, so the policy has to
        // outlive the read. The length is passed along, so the text need not end in a null byte.
        BIO *in = BIO_new_mem_buf(policy.data(), int(policy.size()));
        std::string err = reported([&] { read_policy(&p, in); });
        BIO_free(in);
        return err;
    }

    kvx_root root = {};
    kvx_tables tables = {};
    kvx_packet_filter pf = {};
    // Declared after the three records it points to: members are destroyed in reverse order, so
    // the compile state goes first, while the records still exist.
    pinfo p;
};

// Deriving from State lets the test bodies use p, pf and reported() directly. GoogleTest builds a
// new fixture for each TEST_F, but the cases of a table inside one test share it, so its arrays
// keep growing and results must be looked up through the returned reference, not from index 0.
class ParserState : public testing::Test, public State {};

TEST(KvcAttributes, NumbersBooleansAndIdListsReadAsTheirElementsNeed) {
    // The base follows the C prefixes, so "010" is octal 8. The low 32 bits of the value are kept:
    // 0x100000005 gives 5 and 4294967295 gives -1. Characters behind the number are ignored, and
    // text without a number gives 0 with no sign of failure.
    const struct {
        const char *text;
        int32_t number;
    } numbers[] = {
        {"10", 10},         {"0x1F", 31},  {"010", 8}, {"-1", -1}, {"4294967295", -1},
        {"0x100000005", 5}, {"12abc", 12}, {"abc", 0}, {"", 0},
    };
    for (const auto &c : numbers)
        EXPECT_EQ(c.number, intattr(c.text)) << c.text;

    // False has to be spelled out, as the word in any of these cases or as a single "0".
    for (const char *text : {"false", "FALSE", "False", "0"})
        EXPECT_FALSE(boolattr(text)) << text;
    // Whatever is not one of the false spellings reads as true, even "no" and the empty text. "00"
    // and "falsey" show that the whole text is compared, not its beginning.
    for (const char *text : {"true", "1", "no", "", "00", "falsey"})
        EXPECT_TRUE(boolattr(text)) << text;

    // An answer of -1 means that no number stands before the first comma. The search does not move
    // on to a later item, so ",3" gives -1 and not 3.
    const struct {
        const char *text;
        int first;
    } lists[] = {{"7", 7}, {"7,8,9", 7}, {"0x10,2", 16}, {"", -1}, {",3", -1}, {" ,3", -1}};
    for (const auto &c : lists)
        EXPECT_EQ(c.first, getFirstItemFromIdList(c.text)) << c.text;

    // One IPv6 item is enough to make a whole list count as IPv6, even behind an IPv4 one.
    EXPECT_TRUE(isIPv6("::1"));
    EXPECT_TRUE(isIPv6("10.0.0.1,fe80::1"));
    EXPECT_FALSE(isIPv6("10.0.0.1/8"));
}

TEST_F(ParserState, ScheduleBitmapsSetTheirHoursAndReportWhatIsWrong) {
    // A schedule is exactly 168 characters, one bit each, which pack into 21 bytes.
    const std::string zeros(168, '0'), ones(168, '1');
    std::string mixed = zeros;
    // Character i goes to bit i % 8 of byte i / 8, counted from the lowest bit. So 0 gives 0x01 in
    // byte 0, 9 gives 0x02 in byte 1, and 167 gives 0x80 in byte 20.
    mixed[0] = mixed[9] = mixed[167] = '1';
    std::string bad_bit = ones;
    bad_bit[100] = '2';
    std::vector<uint8_t> mixed_hours(KVC_SCHEDULE_BYTES, 0);
    mixed_hours[0] = 0x01;
    mixed_hours[1] = 0x02;
    mixed_hours[20] = 0x80;
    // The result is true just for a bitmap that has both set and cleared hours. False alone is no
    // failure: a full bitmap gives it without a report, while an empty or malformed one gives it
    // with an error. A caller has to look at the error count to tell them apart.
    const struct {
        const char *what;
        std::string text;
        bool mixes;
        const char *report;         // empty: nothing reported
        std::vector<uint8_t> hours; // empty: not looked at
    } cases[] = {
        {"a mix", mixed, true, "", mixed_hours},
        {"every hour", ones, false, "", std::vector<uint8_t>(KVC_SCHEDULE_BYTES, 0xff)},
        {"no hour", zeros, false, "0: error: schedule makes filter null\n",
         std::vector<uint8_t>(KVC_SCHEDULE_BYTES, 0)},
        {"167 characters", ones.substr(1), false, "0: error: bitmap attribute too short\n", {}},
        {"169 characters", ones + "1", false, "0: error: bitmap schedule too long\n", {}},
        {"a 2", bad_bit, false, "0: error: invalid bit in bitmap\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t hours[KVC_SCHEDULE_BYTES];
        memset(hours, 0xa5, sizeof hours); // every bit is written, set or cleared
        bool mixes = true;
        EXPECT_EQ(c.report, reported([&] { mixes = schedattr(&p, c.text.c_str(), hours); }));
        EXPECT_EQ(c.mixes, mixes);
        // A non-empty report goes with exactly one counted error. The "0:" in front of the
        // messages is the line number, which stays 0 here because no policy is being read.
        EXPECT_EQ(*c.report ? 1 : 0, p.errors);
        if (!c.hours.empty()) {
            EXPECT_EQ(c.hours, std::vector<uint8_t>(hours, hours + KVC_SCHEDULE_BYTES));
        }
    }
}

// An entry as "address/mask" (or "low/high") in hex, with "6" behind an IPv6 one. An IPv4 entry
// shows its first four bytes of each; "+ff" says that the mask's other bytes are all 0xff, and
// "+junk" that its other bytes are neither that nor zero.
std::string entry_text(const kvx_ip_entry &e) {
    // The flag decides how many bytes mean something: 16 of each half for IPv6, the first four for
    // IPv4.
    if (e.flags & KVC_IP_V6)
        return Hex(e.a, 16) + "/" + Hex(e.b, 16) + "6";
    // The remaining 12 bytes of each half are 24 hex digits, compared as text with all zeros or
    // all f.
    const std::string zeros(24, '0'), ones(24, 'f'), rest_a = Hex(e.a + 4, 12), rest_b = Hex(e.b + 4, 12);
    std::string text = Hex(e.a, 4) + "/" + Hex(e.b, 4);
    if (rest_b == ones)
        text += "+ff";
    // An unexpected flag on an IPv4 entry counts as junk too. No expected text in the tables
    // contains "+junk", so stray bytes fail the comparison.
    if (rest_a != zeros || (rest_b != zeros && rest_b != ones) || e.flags != 0)
        text += "+junk";
    return text;
}

// A reference is a first index and a count, so the entries of one list must lie next to each other
// in the shared array.
std::vector<std::string> entries(const Array<kvx_ip_entry> &from, const kvc_list_ref &ref) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < ref.count; ++i)
        out.push_back(entry_text(from[int32_t(ref.first + i)]));
    return out;
}

// A faulty item is reported and dropped while its neighbours stay: "80-70000,81" still gives 81.
// An empty text is an empty list without an error, but an empty item in front of a comma is
// reported.
TEST_F(ParserState, PortListsGiveRangesAndSkipTheItemsAtFault) {
    const struct {
        const char *text;
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
        const char *report;
    } cases[] = {
        {"80,443,1000-2000", {{80, 80}, {443, 443}, {1000, 2000}}, ""},
        {"0x50,010,65535", {{80, 80}, {8, 8}, {65535, 65535}}, ""},
        {"2000-1000", {{2000, 1000}}, ""}, // a range may run downwards
        {"70000", {}, "0: error: port out of range 0-65535\n"},
        {"80-70000,81", {{81, 81}}, "0: error: port out of range 0-65535\n"},
        {"5x,6", {{6, 6}}, "0: error: invalid port/port range format\n"},
        {"1-2x", {}, "0: error: invalid port/port range format\n"},
        {",80", {{80, 80}}, "0: error: port out of range 0-65535\n"},
        {"-5", {}, "0: error: port out of range 0-65535\n"},
        {"", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t before = p.ports.count;
        // The 99s are wrong on purpose: the parser has to write both fields even when it finds no
        // range, with first set to the array's count before the call.
        kvc_list_ref ref = {99, 99};
        EXPECT_EQ(c.report, reported([&] { parsePortList(&p, c.text, &ref); }));
        EXPECT_EQ(uint32_t(before), ref.first);
        std::vector<std::pair<uint16_t, uint16_t>> got;
        for (uint32_t i = 0; i < ref.count; ++i)
            got.emplace_back(p.ports[int32_t(ref.first + i)].low, p.ports[int32_t(ref.first + i)].high);
        EXPECT_EQ(c.ranges, got);
        // The array grows by just the ranges that were kept, so a rejected item leaves no entry
        // behind.
        EXPECT_EQ(before + int32_t(c.ranges.size()), p.ports.count);
    }
}

// Unlike a port list, a faulty address still produces an entry. "1ff:2" keeps the low byte ff, the
// empty field in "1::2" becomes 00, and an address of eight bytes is cut to seven.
TEST_F(ParserState, MacListsGiveOneEntryAnItemAndKeepTheBytesGiven) {
    const struct {
        const char *text;
        std::vector<std::string> macs; // count, then the eight bytes
        const char *report;
    } cases[] = {
        {"00:11:22:33:44:55", {"6:0011223344550000"}, ""},
        {"aa:BB,1", {"2:aabb000000000000", "1:0100000000000000"}, ""},
        {"01:02:03:04:05:06:07:08", {"7:0102030405060700"}, "0: error: mac address too long\n"},
        {"00-11", {"1:0000000000000000"}, "0: error: invalid mac seperator\n"},
        {"1ff:2", {"2:ff02000000000000"}, "0: error: invalid mac address\n"},
        {"1::2", {"3:0100020000000000"}, "0: error: invalid mac address\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        kvc_list_ref ref = {};
        EXPECT_EQ(c.report, reported([&] { parseMacList(&p, c.text, &ref); }));
        std::vector<std::string> got;
        for (uint32_t i = 0; i < ref.count; ++i) {
            const kvx_mac_entry &e = p.macs[int32_t(ref.first + i)];
            // Eight bytes are printed whatever the count says, which shows that those behind the
            // given ones are zero.
            got.push_back(std::to_string(e.count) + ":" + Hex(e.bytes, 8));
        }
        EXPECT_EQ(c.macs, got);
    }
}

const std::string kFull4 = "ffffffff";
// 32 hex digits are the 16 bytes of a full IPv6 mask. The parentheses matter: braces would make a
// string of two characters.
const std::string kFull6(32, 'f');

// Single addresses, wildcards and prefixes go into ip_masks as address and mask, and "low-high"
// items go into ip_ranges. A wildcard clears its byte in both address and mask, so "10.*.0.1"
// gives 0a000001 with ff00ffff. A prefix does not clear host bits: fe80::1/64 keeps its final 1. A
// prefix that is too large is reported but still yields the full mask, whereas a field of 256
// drops that item alone.
TEST_F(ParserState, IpListItemsGiveMaskAndRangeEntries) {
    const struct {
        const char *text;
        std::vector<std::string> masks, ranges;
        const char *report;
    } cases[] = {
        {"10.0.0.1", {"0a000001/" + kFull4}, {}, ""},
        {"10.0.0.*", {"0a000000/ffffff00"}, {}, ""},
        {"10.*.0.1,10.0.0*", {"0a000001/ff00ffff", "0a000000/ffffff00"}, {}, ""},
        // An address given with a prefix or a dotted mask marks the mask's unused bytes.
        {"10.0.0.0/8", {"0a000000/ff000000+ff"}, {}, ""},
        {"10.0.0.0/0", {"0a000000/00000000+ff"}, {}, ""},
        {"10.0.0.0/255.255.240.0", {"0a000000/fffff000+ff"}, {}, ""},
        {"10.0.0.0/40", {"0a000000/ffffffff+ff"}, {}, "0: error: invalid cidr > 32\n"},
        {"10.0.0.1-10.0.0.9", {}, {"0a000001/0a000009"}, ""},
        {"0x0a.010.0.1", {"0a080001/" + kFull4}, {}, ""},
        {"1.2.3", {}, {}, "0: error: invalid ip field\n"},
        {"1.2.3.", {}, {}, "0: error: invalid ip field\n"},
        {"1..2.3", {}, {}, "0: error: invalid ip field\n"},
        {"1.2;3.4", {}, {}, "0: error: invalid ip field seperator\n"},
        {"256.1.1.1,1.1.1.1", {"01010101/" + kFull4}, {}, "0: error: invalid ip - field out of range 1-255\n"},
        // A malformed item voids the whole list, entries before it too.
        {"1.1.1.1,1.2.3.4x,2.2.2.2", {}, {}, "0: error: invalid ip format, cidr/mask expected\n"},
        {"1.1.1.1/", {}, {}, "0: error: invalid ip format, cidr/mask expected\n"},
        {"1.1.1.1-2.2.2.2/8", {}, {}, "0: error: invalid ip format, cidr/mask expected\n"},
        {"fe80::1/64", {"fe800000000000000000000000000001/ffffffffffffffff00000000000000006"}, {}, ""},
        {"::1", {"00000000000000000000000000000001/" + kFull6 + "6"}, {}, ""},
        {"::", {std::string(32, '0') + "/" + kFull6 + "6"}, {}, ""},
        {"1::", {"00010000000000000000000000000000/" + kFull6 + "6"}, {}, ""},
        {"::ffff:1.2.3.4", {"00000000000000000000ffff01020304/" + kFull6 + "6"}, {}, ""},
        {"1:2:3:4:5:6:7:8", {"00010002000300040005000600070008/" + kFull6 + "6"}, {}, ""},
        {"1:2:3:4:5:6:1.2.3.4", {"00010002000300040005000601020304/" + kFull6 + "6"}, {}, ""},
        // IPv6 "/0" keeps the full mask, unlike IPv4's.
        {"fe80::1/0", {"fe800000000000000000000000000001/" + kFull6 + "6"}, {}, ""},
        {"fe80::1/", {"fe800000000000000000000000000001/" + kFull6 + "6"}, {}, ""},
        {"fe80::1/200", {"fe800000000000000000000000000001/" + kFull6 + "6"}, {}, "0: error: invalid cidr > 128\n"},
        {"fe80::1/7", {"fe800000000000000000000000000001/fe0000000000000000000000000000006"}, {}, ""},
        {"fe80::1-fe80::9", {}, {"fe800000000000000000000000000001/fe8000000000000000000000000000096"}, ""},
        {":1", {}, {}, "0: error: invalid start sequence\n\n"},
        {"1::2::3", {}, {}, "0: error: IPv6 addr error\n"},
        {"12345::", {}, {}, "0: error: IPv6 addr error\n"},
        {"fe80::g", {}, {}, "0: error: IPv6 addr error\n"},
        {"1:2:3:4:5:6:7:8:9", {}, {}, "0: error: IPv6 addr error\n"},
        {"1:2:3:4:5:6:7:1.2.3.4", {}, {}, "0: error: IPv6 addr error\n"},
        {"1:2:3:4:5:6:7::1.2.3.4", {}, {}, "0: error: IPv6 addr error\n"},
        {"1:2:3:4::5:6:7:8", {}, {}, "0: error: IPv6 addr error\n"},
        {"1:2:3", {}, {}, "0: error: IPv6 addr error\n"},
        {"::1.2.3.256", {}, {}, "0: error: IPv6 addr error\n"},
        {"1:2:", {}, {}, "0: error: IPv6 input buffer error\n"},
        {"1:2:3:4:5:6:7:8::", {}, {}, "0: error: IPv6 address len error\n"},
        {"fe80::1/64x", {}, {}, "0: error: invalid ip format, cidr/mask expected\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        kvc_ip_ref ref = {};
        // Despite its name this parser takes both families, and the choice shows in each entry's
        // flag.
        EXPECT_EQ(c.report, reported([&] { parseIpv4List(&p, c.text, &ref); }));
        // The results are read through the reference, so an expected empty list means a count of
        // 0, whatever the shared array holds.
        EXPECT_EQ(c.masks, entries(p.ip_masks, ref.masks));
        EXPECT_EQ(c.ranges, entries(p.ip_ranges, ref.ranges));
    }
}

// Every address a group of eight or a dotted tail could ask for stays inside its 16 bytes.
TEST_F(ParserState, AnIpv6AddressNeverWritesPastItsSixteenBytes) {
    // Seventeen groups of two bytes would make 34 bytes, enough to run from address across the 16
    // bytes of mask and two bytes into guard.
    for (const char *text : {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:0:1", "1:2:3:4:5:6:7:8:1.2.3.4", "::1:2:3:4:5:6:7:8",
                             "1:2:3:4:5:6:7:8::1", "1.2.3.4:1.2.3.4:1.2.3.4:1.2.3.4:1.2.3.4"}) {
        SCOPED_TRACE(text);
        // Byte arrays need no padding between them, so guard begins directly behind mask and a
        // write past the mask changes its 0x5a pattern.
        struct {
            uint8_t address[16], mask[16], guard[16];
        } out;
        memset(&out, 0x5a, sizeof out);
        // Starts as a non-null pointer, so the null checked below is the parser's own answer, its
        // sign of failure.
        const char *end = "";
        std::string err = reported([&] { end = parseIpv6(&p, text, out.address, out.mask); });
        EXPECT_EQ(nullptr, end);
        // The fragment is cut short to match both "IPv6 addr error" and "IPv6 address len error",
        // since the texts fail in different ways.
        EXPECT_THAT(err, HasSubstr("error: IPv6 addr"));
        EXPECT_EQ(std::vector<uint8_t>(16, 0x5a), std::vector<uint8_t>(out.guard, out.guard + 16));
    }
}

TEST_F(ParserState, EndpointAddressesAreBuiltFromTheirAttributes) {
    kvc_ip_ref listed = {};
    // One address and one range, so the list stored under id 5 fills both halves of the reference.
    // The entries live in the state's shared arrays, and the cases below find them there through
    // that id.
    reported([&] { parseIpv4List(&p, "9.9.9.9,8.8.8.0-8.8.8.9", &listed); });
    p.ip_lists.add(5, listed);

    // Forty addresses: longer than any buffer the text would once have been cut to.
    std::string many;
    std::vector<std::string> many_masks;
    for (int i = 1; i <= 40; ++i) {
        many += (i > 1 ? "," : "") + std::string("10.0.0.") + std::to_string(i);
        char a[9];
        // Eight hex digits and the terminating null fill the nine bytes exactly; the last address,
        // 40, ends in 28.
        snprintf(a, sizeof a, "0a0000%02x", i);
        many_masks.push_back(std::string(a) + "/" + (i < 40 ? kFull4 : "ffffff00+ff"));
    }
    // Keeps the case meaningful if the loop is changed: nine addresses of 8 characters, 31 of 9
    // and 39 commas make 390.
    ASSERT_GT(many.size(), 300u);

    const struct {
        const char *what;
        const char *ip, *mask, *from, *to, *list;
        std::vector<std::string> masks, ranges;
        const char *report;
    } cases[] = {
        {"an address alone", "10.0.0.1", nullptr, nullptr, nullptr, nullptr, {"0a000001/ffffffff+ff"}, {}, ""},
        {"with its mask", "10.0.0.1", "255.0.0.0", nullptr, nullptr, nullptr, {"0a000001/ff000000+ff"}, {}, ""},
        {"with a prefix", "10.0.0.1", "16", nullptr, nullptr, nullptr, {"0a000001/ffff0000+ff"}, {}, ""},
        {"an IPv6 address alone",
         "fe80::1",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {"fe800000000000000000000000000001/" + kFull6 + "6"},
         {},
         ""},
        {"a long text whole", many.c_str(), "255.255.255.0", nullptr, nullptr, nullptr, many_masks, {}, ""},
        {"a range", nullptr, nullptr, "1.1.1.1", "1.1.1.5", nullptr, {}, {"01010101/01010105"}, ""},
        {"half a range",
         nullptr,
         nullptr,
         "1.1.1.1",
         nullptr,
         nullptr,
         {"00000000/" + kFull4},
         {},
         "0: error: missing ipTo or ipFrom\n"},
        {"a numbered list", nullptr, nullptr, nullptr, nullptr, "5", {"09090909/" + kFull4}, {"08080800/08080809"}, ""},
        {"a list and an address",
         "10.0.0.1",
         nullptr,
         nullptr,
         nullptr,
         "5",
         {"09090909/" + kFull4},
         {"08080800/08080809"},
         "0: error: multiple ip definitions\n"},
        {"a range and a mask",
         nullptr,
         "8",
         "1.1.1.1",
         "1.1.1.5",
         nullptr,
         {},
         {"01010101/01010105"},
         "0: error: multiple ip definitions\n"},
        {"an unknown list",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         "6",
         {},
         {},
         "0: error: ip list id not previously defined\n"},
        {"nothing", nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kvc_ip_ref ref = {};
        EXPECT_EQ(c.report, reported([&] { parseEmbeddedIpList(&p, c.ip, c.mask, c.from, c.to, c.list, &ref); }));
        EXPECT_EQ(c.masks, entries(p.ip_masks, ref.masks));
        EXPECT_EQ(c.ranges, entries(p.ip_ranges, ref.ranges));
    }
}

// Each character becomes four bytes, highest first, so "ab" takes 8 bytes. Lengths count bytes,
// not characters.
TEST_F(ParserState, ProcessNamesBecomeBigEndianUnitsInThePacketPool) {
    kvc_list_ref ref = {};
    // "é" is U+00E9, "漢" U+6F22; a lone 0xff byte is no UTF-8.
    std::string err = reported([&] { parseProcessList(&p, "ab,,\xc3\xa9\xe6\xbc\xa2,\xff", &ref); });
    // The message has no line number and raises no error count, so a name that cannot be converted
    // is dropped without failing the compile. The empty item between the two commas is skipped
    // silently, which leaves two entries.
    EXPECT_EQ("Process [\xff] convert to byte array failed\n", err);
    EXPECT_EQ(0, p.errors);
    ASSERT_EQ(2u, ref.count);
    // An entry holds an offset into the packet filter's string pool and a length, so its text has
    // to be read through pf.strings.
    const kvx_process_entry &ab = p.processes[int32_t(ref.first)], &wide = p.processes[int32_t(ref.first + 1)];
    EXPECT_EQ(8u, ab.length);
    EXPECT_EQ("0000006100000062", Hex(pf.strings + ab.name, ab.length));
    EXPECT_EQ(8u, wide.length);
    EXPECT_EQ("000000e900006f22", Hex(pf.strings + wide.name, wide.length));

    // A name is at most 1024 characters.
    kvc_list_ref longest = {};
    reported([&] { parseProcessList(&p, std::string(1100, 'x').c_str(), &longest); });
    ASSERT_EQ(1u, longest.count);
    // The 1100 characters are cut to 1024 rather than rejected, and at four bytes each that makes
    // 4096.
    EXPECT_EQ(4096u, p.processes[int32_t(longest.first)].length);
}

TEST_F(ParserState, UsersKeepTheirNameAndTheIdentifierTheirPlatformGives) {
    // Attributes come as name and value in turn, ended by a null pointer, and are found by name:
    // the second user has another one in front. On platform 1 the sid is hex turned into bytes,
    // and the odd last digit of "0a0B0c7" is dropped. On platform 2 it is stored as the text it
    // is.
    const char *platform_1[] = {"platform", "1", "name", "alice", "sid", "0a0B0c7", nullptr};
    const char *platform_2[] = {"type", "4", "platform", "2", "name", "bob", "sid", "S-1-5", nullptr};
    const char *platform_3[] = {"platform", "3", "name", "carol", "sid", "01", nullptr};
    const char *without_sid[] = {"platform", "1", "name", "dave", nullptr};
    const char *empty_name[] = {"platform", "1", "name", "", "sid", "01", nullptr};
    std::string err = reported([&] {
        for (const char **a : {platform_1, platform_2, platform_3, without_sid, empty_name})
            parseUserList(&p, "User", a);
        // An element of another name adds no user and reports nothing, even with attributes that
        // were accepted before.
        parseUserList(&p, "Someone", platform_1);
    });
    EXPECT_EQ("0: error: The user name is in not supported platform\n", err);
    // Five User elements give three entries. Those without a sid or with an empty name are left
    // out silently, while the unsupported platform is reported and still takes a place.
    ASSERT_EQ(3, p.users.count);
    auto pooled = [&](uint32_t at, uint32_t n) { return std::string(pf.strings + at, n); };
    EXPECT_EQ("alice", pooled(p.users[0].name, p.users[0].name_length));
    EXPECT_EQ("0a0b0c", Hex(pf.strings + p.users[0].id, p.users[0].id_length));
    EXPECT_EQ("bob", pooled(p.users[1].name, p.users[1].name_length));
    EXPECT_EQ("S-1-5", pooled(p.users[1].id, p.users[1].id_length));
    const kvx_user_entry zero = {};
    // That place is zero throughout. The comparison covers the whole struct, any padding included,
    // so the entry has to be cleared as a block and not field by field.
    EXPECT_EQ(0, memcmp(&zero, &p.users[2], sizeof zero));
}

// The newline puts each setting on a line of its own, which the line numbers in expected errors
// depend on. The texts are not escaped, so they must not contain quotes or markup.
std::string setting(const std::string &name, const std::string &value) {
    return "<SystemSetting name=\"" + name + "\" value=\"" + value + "\"/>\n";
}

// Whether the policy's own rules let the agent's or the manager's ports in, so that the built-in
// rules for them are left out.
TEST(KvcPortCoverage, ARuleCoversTheAgentOrManagerPortsOnlyWhenItLetsThemIn) {
    const std::string force_agent = setting("customizeForceAllowKVA", "true");
    const std::string agent = setting("agentPort", "4118") + force_agent;
    const std::string manager = setting("managerPort", "4120") + setting("customizeForceAllowKVN", "true");
    // The agent needs rules with packetDirection 1 and the manager needs rules without it, so each
    // text serves as the counterexample for the other.
    const std::string incoming = "priority=\"4\" filterAction=\"3\" protocol=\"6\" packetDirection=\"1\"";
    const std::string outgoing = "priority=\"4\" filterAction=\"3\" protocol=\"6\"";
    // Protocol numbers are packed a byte each: 1553 is 6 * 256 + 17, UDP in the low byte and TCP
    // in the next. A port has to be listed as an item of its own, so 4000-5000 does not cover
    // 4118, while a negated list covers the ports it does not name.
    const struct {
        const char *what;
        std::string settings, rule, children;
        bool guest;
        bool agent_covered, manager_covered;
    } cases[] = {
        {"an incoming TCP rule for the port", agent, incoming, "<DestInfo ports=\"4118\"/>", false, true, false},
        {"the second port of the setting", setting("agentPort", "22,4118") + force_agent, incoming,
         "<DestInfo ports=\"1-2,4118\"/>", false, true, false},
        {"action code 4", agent, "priority=\"4\" filterAction=\"4\" protocol=\"6\" packetDirection=\"1\"",
         "<DestInfo ports=\"4118\"/>", false, true, false},
        {"TCP as the second protocol", agent,
         "priority=\"4\" filterAction=\"3\" protocol=\"1553\" packetDirection=\"1\"", "<DestInfo ports=\"4118\"/>",
         false, true, false},
        {"a numbered port list", agent, incoming, "<DestInfo portListId=\"3\"/>", false, true, false},
        {"the ports negated", agent, incoming, "<DestInfo ports=\"4118\" portNot=\"true\"/>", false, false, false},
        {"other ports negated", agent, incoming, "<DestInfo ports=\"22\" portNot=\"true\"/>", false, true, false},
        {"a range holding the port", agent, incoming, "<DestInfo ports=\"4000-5000\"/>", false, false, false},
        {"no ports at all", agent, incoming, "<DestInfo ip=\"10.0.0.1\"/>", false, false, false},
        {"the source endpoint", agent, incoming, "<SourceInfo ports=\"4118\"/>", false, false, false},
        {"without the force-allow setting", setting("agentPort", "4118"), incoming, "<DestInfo ports=\"4118\"/>", false,
         false, false},
        {"an outgoing rule", agent, outgoing, "<DestInfo ports=\"4118\"/>", false, false, false},
        {"priority 5", agent, "priority=\"5\" filterAction=\"3\" protocol=\"6\" packetDirection=\"1\"",
         "<DestInfo ports=\"4118\"/>", false, false, false},
        {"UDP", agent, "priority=\"4\" filterAction=\"3\" protocol=\"17\" packetDirection=\"1\"",
         "<DestInfo ports=\"4118\"/>", false, false, false},
        {"the protocol negated", agent, incoming + " protocolNot=\"true\"", "<DestInfo ports=\"4118\"/>", false, false,
         false},
        {"a deny rule", agent, "filterAction=\"1\" protocol=\"6\" packetDirection=\"1\"", "<DestInfo ports=\"4118\"/>",
         false, false, false},
        {"an outgoing rule for the manager", manager, outgoing, "<DestInfo ports=\"4120\"/>", false, false, true},
        {"an incoming rule for the manager", manager, incoming, "<DestInfo ports=\"4120\"/>", false, false, false},
        // A rule that guest mode drops is not in the output and so lets nothing in.
        {"a rule guest mode drops", agent, incoming + " context=\"c\"", "<DestInfo ports=\"4118\"/>", true, false,
         false},
        {"a rule with a context outside guest mode", agent, incoming + " context=\"c\"", "<DestInfo ports=\"4118\"/>",
         false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new state for each case, because the coverage flags and the packet rules belong to the
        // whole compile and would carry over.
        State s;
        // This is a global, so it has to be set before the policy is read and put back afterwards,
        // or later tests would run in guest mode.
        kvc_is_guest = c.guest;
        std::string err =
            s.read("<fset>\n" + c.settings + "<context id=\"1\" name=\"c\">\n</context>\n<PacketEngine>\n" +
                   "<PortList id=\"3\" items=\"4118\"/>\n<PacketFilter " + c.rule + ">" + c.children +
                   "</PacketFilter>\n</PacketEngine>\n</fset>\n");
        kvc_is_guest = 0;
        // A rule that fails to cover a port is not a fault, so no case may report anything.
        EXPECT_EQ("", err);
        EXPECT_EQ(c.agent_covered, s.p.agent_ports_covered);
        EXPECT_EQ(c.manager_covered, s.p.manager_ports_covered);
        // The one guest case is the one whose rule is dropped, hence 0 rules. A guest case with a
        // surviving rule would need an expected count of its own.
        EXPECT_EQ(c.guest ? 0 : 1, s.p.packet_rules.count);
    }
}

TEST(KvcPortCoverage, AnAgentPortListWithTrailingCharactersIsAnError) {
    State s;
    std::string err =
        s.read("<fset>\n" + setting("agentPort", "4118x,80") + setting("customizeForceAllowKVA", "true") +
               "<PacketEngine>\n<PacketFilter priority=\"4\" filterAction=\"3\" protocol=\"6\" "
               "packetDirection=\"1\"><DestInfo ports=\"80\"/></PacketFilter>\n</PacketEngine>\n</fset>\n");
    EXPECT_EQ("5: error: error in agent port list\n", err);
    // Reading goes on behind the faulty item, so the rule for port 80 still matches the second
    // one.
    EXPECT_TRUE(s.p.agent_ports_covered);
}

TEST(KvcInterfaceState, UdpStatefulInspectionOffIsRemembered) {
    for (const char *value : {"false", "true"}) {
        State s;
        EXPECT_EQ("", s.read(std::string("<fset>\n<InterfaceConfig interface=\"2\" enableudpstatefulinspection=\"") +
                             value + "\"/>\n</fset>\n"));
        // The flag sits on the compile state, not on the interface entry, so it needs a new state
        // for each value. It is the inverse of the attribute: "false" sets it.
        EXPECT_EQ(strcmp(value, "false") == 0, s.p.udp_stateful_off) << value;
        ASSERT_EQ(1, s.p.interfaces.count);
        // The highest interface number seen, not how many there are: one entry with number 2 gives
        // 2.
        EXPECT_EQ(2, s.p.max_interface);
    }
}

} // namespace
