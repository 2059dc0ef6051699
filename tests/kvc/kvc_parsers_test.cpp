// Filter compiler, the readers of attribute values and the parsers of addresses, ports and lists,
// called on a compile state of their own with the error reporter's lines captured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kvc.h"

using testing::HasSubstr;

namespace {

// A compile state with both records and both string pools, as the driver starts it.
class ParserState : public testing::Test {
protected:
    ParserState() {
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
    ~ParserState() override {
        free(tables.strings);
        free(pf.strings);
    }

    // What the reporters printed while f ran; the error count goes with it.
    std::string reported(const std::function<void()> &f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    kvx_root root = {};
    kvx_tables tables = {};
    kvx_packet_filter pf = {};
    pinfo p;
};

TEST(KvcAttributes, NumbersBooleansAndIdListsReadAsTheirElementsNeed) {
    const struct {
        const char *text;
        int32_t number;
    } numbers[] = {
        {"10", 10}, {"0x1F", 31}, {"010", 8}, {"-1", -1}, {"4294967295", -1}, {"0x100000005", 5},
        {"12abc", 12}, {"abc", 0}, {"", 0},
    };
    for (const auto &c : numbers)
        EXPECT_EQ(c.number, intattr(c.text)) << c.text;

    for (const char *text : {"false", "FALSE", "False", "0"})
        EXPECT_FALSE(boolattr(text)) << text;
    for (const char *text : {"true", "1", "no", "", "00", "falsey"})
        EXPECT_TRUE(boolattr(text)) << text;

    const struct {
        const char *text;
        int first;
    } lists[] = {{"7", 7}, {"7,8,9", 7}, {"0x10,2", 16}, {"", -1}, {",3", -1}, {" ,3", -1}};
    for (const auto &c : lists)
        EXPECT_EQ(c.first, getFirstItemFromIdList(c.text)) << c.text;

    EXPECT_TRUE(isIPv6("::1"));
    EXPECT_TRUE(isIPv6("10.0.0.1,fe80::1"));
    EXPECT_FALSE(isIPv6("10.0.0.1/8"));
}

TEST_F(ParserState, ScheduleBitmapsSetTheirHoursAndReportWhatIsWrong) {
    const std::string zeros(168, '0'), ones(168, '1');
    std::string mixed = zeros;
    mixed[0] = mixed[9] = mixed[167] = '1';
    std::string bad_bit = ones;
    bad_bit[100] = '2';
    std::vector<uint8_t> mixed_hours(KVC_SCHEDULE_BYTES, 0);
    mixed_hours[0] = 0x01;
    mixed_hours[1] = 0x02;
    mixed_hours[20] = 0x80;
    const struct {
        const char *what;
        std::string text;
        bool mixes;
        const char *report;          // empty: nothing reported
        std::vector<uint8_t> hours; // empty: not looked at
    } cases[] = {
        {"a mix", mixed, true, "", mixed_hours},
        {"every hour", ones, false, "", std::vector<uint8_t>(KVC_SCHEDULE_BYTES, 0xff)},
        {"no hour", zeros, false, "0: error: schedule makes filter null\n", std::vector<uint8_t>(KVC_SCHEDULE_BYTES, 0)},
        {"167 characters", ones.substr(1), false, "0: error: bitmap attribute too short\n", {}},
        {"169 characters", ones + "1", false, "0: error: bitmap schedule too long\n", {}},
        {"a 2", bad_bit, false, "0: error: invalid bit in bitmap\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int errors = p.errors;
        uint8_t hours[KVC_SCHEDULE_BYTES];
        memset(hours, 0xa5, sizeof hours); // every bit is written, set or cleared
        bool mixes = true;
        EXPECT_EQ(c.report, reported([&] { mixes = schedattr(&p, c.text.c_str(), hours); }));
        EXPECT_EQ(c.mixes, mixes);
        EXPECT_EQ(errors + (*c.report ? 1 : 0), p.errors);
        if (!c.hours.empty()) {
            EXPECT_EQ(c.hours, std::vector<uint8_t>(hours, hours + KVC_SCHEDULE_BYTES));
        }
    }
}

} // namespace
