// Code points in the three encodings, conversion between them, and the character-class searches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_chars.h"
#include "bt_test_text.h"
#include "bt_text.h"

using bt_test::Bytes;
using bt_test::kEncodings;
using bt_test::Widen;

namespace {

std::string SwapPairs(std::string s) {
    for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    return s;
}

struct ValueCase {
    std::string bytes;
    size_t expect_len;
    uint32_t expect_cp;
};

TEST(BtGetValue, Utf8SequencesAndTheirInvalidForms) {
    const ValueCase cases[] = {
        {"A", 1, 0x41},
        {"\xC3\xA9", 2, 0xE9},
        {"\xC3\x28", 1, 0xDCC3},            // no continuation byte
        {"\x80", 1, 0xDC80},                // lone continuation byte
        {"\xC1\x81", 1, 0xDCC1},            // overlong lead
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xE0\x9F\xBF", 1, 0xDCE0},        // 0xE0 needs a second byte of at least 0xA0
        {"\xED\xA0\x80", 3, 0xD800},        // surrogate code points are not singled out
        {"\xE2\x82", 1, 0xDCE2},            // cut by the end of the buffer
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF0\x8F\xBF\xBF", 1, 0xDCF0},    // 0xF0 needs a second byte above 0x8F
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xF4\x90\x80\x80", 1, 0xDCF4},    // 0xF4 allows at most 0x8F
        {"\xF5\x80\x80\x80", 1, 0xDCF5},
        {"\xF0\x9F\x98" "A", 1, 0xDCF0},
        {"", 0, 0},
    };
    for (const ValueCase &c : cases) {
        uint32_t cp = 12345;
        EXPECT_EQ(bt_get_value(c.bytes.data(), c.bytes.size(), &cp, 0), c.expect_len) << bt_test::Hex(c.bytes);
        EXPECT_EQ(cp, c.expect_cp) << bt_test::Hex(c.bytes);
    }
}

TEST(BtGetValue, Utf16UnitsAndSurrogatePairsInBothByteOrders) {
    // Little-endian bytes; the big-endian case swaps every pair.
    const ValueCase cases[] = {
        {std::string("A\0", 2), 2, 0x41},
        {BT_BYTES("\x3D\xD8\x00\xDE"), 4, 0x1F600},
        {std::string("\x3D\xD8" "A\0", 4), 2, 0xD83D},      // high surrogate without a low one
        {std::string("\x00\xDE\x3D\xD8", 4), 2, 0xDE00},    // lone low surrogate
        {std::string("\x3D\xD8\x00", 3), 2, 0xD83D},        // the pair's second unit is not whole
        {std::string("A", 1), 0, 0},
    };
    for (int encoding : {1, 2}) {
        for (const ValueCase &c : cases) {
            std::string bytes = encoding == 1 ? c.bytes : SwapPairs(c.bytes);
            uint32_t cp = 12345;
            EXPECT_EQ(bt_get_value(bytes.data(), bytes.size(), &cp, encoding), c.expect_len)
                << encoding << " " << bt_test::Hex(bytes);
            EXPECT_EQ(cp, c.expect_cp) << encoding << " " << bt_test::Hex(bytes);
        }
    }
}

TEST(BtPutValue, WritesEachEncodingAndClampsAboveTheLastCodePoint) {
    struct Case {
        uint32_t cp;
        int encoding;
        std::string expect;
    };
    const Case cases[] = {
        {0x41, 0, "A"},
        {0xE9, 0, "\xC3\xA9"},
        {0x20AC, 0, "\xE2\x82\xAC"},
        {0xDC80, 0, "\xED\xB2\x80"},  // the stand-in of a bad byte is an ordinary 3-byte form
        {0x1F600, 0, "\xF0\x9F\x98\x80"},
        {0x110000, 0, "\xF4\x8F\xBF\xBF"},
        {0xFFFFFFFF, 0, "\xF4\x8F\xBF\xBF"},
        {0x41, 1, std::string("A\0", 2)},
        {0x20AC, 2, "\x20\xAC"},
        {0x1F600, 1, BT_BYTES("\x3D\xD8\x00\xDE")},
        {0x1F600, 2, BT_BYTES("\xD8\x3D\xDE\x00")},
        {0x110000, 1, "\xFF\xDB\xFF\xDF"},
    };
    for (const Case &c : cases) {
        uint8_t buf[8] = {};
        EXPECT_EQ(bt_put_value(buf, c.expect.size(), c.cp, c.encoding), c.expect.size()) << std::hex << c.cp;
        EXPECT_EQ(std::string((char *)buf, c.expect.size()), c.expect) << std::hex << c.cp;
        EXPECT_EQ(bt_put_value(buf, c.expect.size() - 1, c.cp, c.encoding), 0u) << std::hex << c.cp;
    }
}

TEST(BtPutValue, ReadsBackWhatItWrote) {
    const uint32_t points[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDFFF, 0xFFFF, 0x10000, 0x10FFFF};
    for (int encoding : kEncodings) {
        for (uint32_t cp : points) {
            uint8_t buf[8];
            size_t n = bt_put_value(buf, sizeof buf, cp, encoding);
            uint32_t back;
            // A lone surrogate written in UTF-16 reads back as itself, 2 bytes.
            EXPECT_EQ(bt_get_value(buf, n, &back, encoding), n) << encoding << " " << cp;
            EXPECT_EQ(back, cp) << encoding << " " << cp;
        }
    }
}

TEST(BtConvert, WritesOneTruncatedUnitPerCodePoint) {
    uint8_t dst[32];
    size_t dst_len = sizeof dst;
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(bt_convert(utf8.data(), utf8.size(), 0, dst, &dst_len, 1), utf8.size());
    EXPECT_EQ(std::string((char *)dst, dst_len), std::string("a\0\xE9\0\xAC\x20\x00\xF6", 8));

    dst_len = sizeof dst;
    EXPECT_EQ(bt_convert(utf8.data(), utf8.size(), 0, dst, &dst_len, 2), utf8.size());
    EXPECT_EQ(std::string((char *)dst, dst_len), std::string("\0a\0\xE9\x20\xAC\xF6\x00", 8));

    const std::string le("A\0\xE9\0\xAC\x20", 6);
    dst_len = sizeof dst;
    EXPECT_EQ(bt_convert(le.data(), le.size(), 1, dst, &dst_len, 0), 6u);
    EXPECT_EQ(std::string((char *)dst, dst_len), "A\xE9\xAC");
}

TEST(BtConvert, StopsAtTheSmallerSideInWholeUnits) {
    uint8_t dst[8];
    size_t dst_len = 3;  // one UTF-16 unit of room
    EXPECT_EQ(bt_convert("abc", 3, 0, dst, &dst_len, 1), 1u);
    EXPECT_EQ(dst_len, 2u);

    dst_len = sizeof dst;
    EXPECT_EQ(bt_convert("a\0b", 3, 1, dst, &dst_len, 0), 2u);  // the odd byte is no unit
    EXPECT_EQ(dst_len, 1u);

    dst_len = sizeof dst;
    EXPECT_EQ(bt_convert("", 0, 0, dst, &dst_len, 1), 0u);
    EXPECT_EQ(dst_len, 0u);
    dst_len = 0;
    EXPECT_EQ(bt_convert("abc", 3, 0, dst, &dst_len, 0), 0u);
    EXPECT_EQ(dst_len, 0u);
}

class BtChars : public ::testing::Test {
protected:
    void SetUp() override {
        bt_chars_init(&table_);
        bt_chars_add(&table_, " ", 1, 0x1);
    }
    bt_chars_t table_;
};

TEST_F(BtChars, SearchesForwardAndBackInEachEncoding) {
    enum Op { kFind, kSkip, kRskip, kRfind };
    struct Case {
        Op op;
        std::string text;
        size_t pos;     // rskip and rfind: units before which to look
        size_t expect;  // in units (rskip and rfind of nothing: pos + 1)
    };
    const Case cases[] = {
        {kFind, "ab c", 0, 2}, {kFind, "abc", 0, 3},    {kSkip, "  ab", 0, 2},
        {kSkip, "ab", 0, 0},   {kRskip, "ab  ", 4, 3},  {kRskip, "    ", 4, 5},
        {kRfind, "ab  ", 4, 1}, {kRfind, "a", 1, 2},
    };
    for (int encoding : kEncodings) {
        size_t unit = bt_test::UnitSize(encoding);
        for (const Case &c : cases) {
            std::string text = Widen(c.text, encoding);
            size_t got = 0;
            switch (c.op) {
            case kFind: got = bt_chars_find(&table_, 0x1, text.data(), text.size(), encoding); break;
            case kSkip: got = bt_chars_skip(&table_, 0x1, text.data(), text.size(), encoding); break;
            case kRskip: got = bt_chars_rskip(&table_, 0x1, text.data(), c.pos * unit, encoding); break;
            case kRfind: got = bt_chars_rfind(&table_, 0x1, text.data(), c.pos * unit, encoding); break;
            }
            EXPECT_EQ(got, c.expect * unit) << "op " << c.op << " '" << c.text << "' encoding " << encoding;
        }
    }
}

TEST_F(BtChars, AUtf16UnitIsTheCharacterOnlyWithAZeroHighByte) {
    const std::string le("a\0 \x01 \0", 6);  // 'a', U+0120, ' '
    EXPECT_EQ(bt_chars_find(&table_, 0x1, le.data(), le.size(), 1), 4u);
    EXPECT_EQ(bt_chars_skip(&table_, 0x1, le.data() + 2, 4, 1), 0u);
    EXPECT_EQ(bt_chars_rfind(&table_, 0x1, le.data(), 4, 1), 6u);  // none before the space
    // Odd lengths are taken in whole units.
    EXPECT_EQ(bt_chars_find(&table_, 0x1, le.data(), 5, 1), 4u);
    EXPECT_EQ(bt_chars_find(&table_, 0x1, "a\0b", 3, 1), 2u);
}

TEST_F(BtChars, AddCountsNulAndOrsBitsIntoMasks) {
    bt_chars_add(&table_, "a\0 ", 3, 0x4);
    EXPECT_EQ(table_.mask[0], 0x4);
    EXPECT_EQ(table_.mask[(uint8_t)'a'], 0x4);
    EXPECT_EQ(table_.mask[(uint8_t)' '], 0x5);
    EXPECT_EQ(bt_chars_find(&table_, 0x4, "xy\0", 3, 0), 2u);
    EXPECT_EQ(bt_chars_find(&table_, 0x2, "a ", 2, 0), 2u);  // no member of bit 0x2
}

}  // namespace
