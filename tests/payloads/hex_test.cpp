// Hexadecimal text of digests: both directions, short, odd and non-hex texts, and texts whose
// heap block ends right after the NUL (any read past it trips AddressSanitizer).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "xeld_hex.h"

namespace {

TEST(HexTest, BytesBecomeTwoDigitsEach) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7c};
    char out[2 * sizeof bytes + 1];
    hash_binary_to_string(bytes, out, 2, 1);
    EXPECT_STREQ("0aff", out);
    hash_binary_to_string(bytes, out, 2, 0);
    EXPECT_STREQ("0AFF", out);
    hash_binary_to_string(bytes, out, 4, 0);
    EXPECT_STREQ("0AFF007C", out);
}

TEST(HexTest, NoBytesWriteAnEmptyText) {
    const unsigned char bytes[] = {0x12};
    for (int32_t n : {0, -1}) {
        char out[4] = "xyz";
        hash_binary_to_string(bytes, out, n, 1);
        EXPECT_STREQ("", out) << n;
    }
    char out[4] = "xyz";
    hash_binary_to_string(nullptr, out, 1, 1);
    EXPECT_STREQ("", out);
    hash_binary_to_string(bytes, nullptr, 1, 1);  // no buffer: nothing happens
}

struct TextCase {
    const char *text;
    int32_t n;
    std::vector<unsigned char> bytes;
};

// A pair that is not two hexadecimal digits keeps the byte before it (0 for the first).
const TextCase kTextCases[] = {
    {"0aff", 2, {0x0a, 0xff}},
    {"0AfF", 2, {0x0a, 0xff}},
    {"0aff", 1, {0x0a}},
    {"0a", 3, {0x0a, 0x0a, 0x0a}},         // short: the missing pairs repeat the last byte
    {"", 2, {0x00, 0x00}},
    {"0af", 2, {0x0a, 0x0a}},              // odd: a lone digit is not a pair
    {"f", 1, {0x00}},
    {"zz0a", 2, {0x00, 0x0a}},
    {"0azz11", 3, {0x0a, 0x0a, 0x11}},
    {"0ag1", 2, {0x0a, 0x0a}},             // half a pair is not a pair
    {"+f0a", 2, {0x00, 0x0a}},             // no sign,
    {" f0a", 2, {0x00, 0x0a}},             // no blank,
    {"0x1f", 2, {0x00, 0x1f}},             // no "0x" prefix
    {"-1-1", 2, {0x00, 0x00}},
};

TEST(HexTest, TextBecomesBytes) {
    for (const TextCase &c : kTextCases) {
        // The text's heap block ends at its NUL and the output holds exactly n bytes.
        char *text = strdup(c.text);
        std::vector<unsigned char> out(c.bytes.size(), 0xEE);
        hash_string_to_binary(text, out.data(), c.n);
        EXPECT_EQ(c.bytes, out) << '"' << c.text << "\" n=" << c.n;
        free(text);
    }
}

TEST(HexTest, TextRoundTrip) {
    unsigned char bytes[32];
    for (int i = 0; i < 32; i++)
        bytes[i] = static_cast<unsigned char>(i * 37 + 5);
    for (int lower : {0, 1}) {
        char text[65];
        hash_binary_to_string(bytes, text, 32, lower);
        unsigned char back[32] = {};
        hash_string_to_binary(text, back, 32);
        EXPECT_EQ(0, memcmp(bytes, back, 32)) << text;
    }
}

TEST(HexTest, NoTextOrNoRoom) {
    unsigned char out[2] = {0xEE, 0xEE};
    hash_string_to_binary(nullptr, out, 2);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, out[1]);
    out[0] = out[1] = 0xEE;
    hash_string_to_binary("0aff", out, 0);
    EXPECT_EQ(0xEE, out[0]);
    hash_string_to_binary("0aff", nullptr, 2);
}

}  // namespace
