// The text codecs: each decoder's examples and limits, the sniffer, the encoders' round trips, and
// the stream property that chunked feeding gives what one final call gives.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bt_decode.h"
#include "bt_test_text.h"

using bt_test::kEncodings;
using bt_test::Widen;

namespace {

class BtDecode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(bt_decode_init(), 0); }
    void TearDown() override { bt_decode_fini(); }
};

// One decoder call with state: flags for the plain decoders, the state word for UTF-7.
using Decoder = std::function<size_t(const std::string &in, std::string &out, size_t room, int encoding,
                                     unsigned *flags)>;

Decoder Plain(size_t (*fn)(const void *, size_t, void *, size_t *, int, unsigned)) {
    return [fn](const std::string &in, std::string &out, size_t room, int encoding, unsigned *flags) {
        // Guard bytes after the room show any write past it.
        std::vector<uint8_t> buf(room + 16, 0xA5);
        size_t out_len = room;
        size_t consumed = fn(in.data(), in.size(), buf.data(), &out_len, encoding, *flags);
        EXPECT_LE(out_len, room);
        EXPECT_LE(consumed, in.size());
        for (size_t i = room; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "write past the room";
        out.assign((char *)buf.data(), out_len);
        return consumed;
    };
}

// The decoders whose state word is read and updated: UTF-7 and base64.
Decoder Stateful(size_t (*fn)(const void *, size_t, void *, size_t *, int, unsigned *)) {
    return [fn](const std::string &in, std::string &out, size_t room, int encoding, unsigned *state) {
        std::vector<uint8_t> buf(room + 16, 0xA5);
        size_t out_len = room;
        size_t consumed = fn(in.data(), in.size(), buf.data(), &out_len, encoding, state);
        EXPECT_LE(out_len, room);
        EXPECT_LE(consumed, in.size());
        for (size_t i = room; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "write past the room";
        out.assign((char *)buf.data(), out_len);
        return consumed;
    };
}

const Decoder kUtf7 = Stateful(bt_utf7_decode);
const Decoder kBase64 = Stateful(bt_base64_decode);

struct Case {
    std::string in;
    unsigned flags;
    size_t consumed;  // in units
    std::string out;
    bool ascii = true;  // false: output is not plain ASCII, encoding 0 only
};

// Runs every case in encoding 0 and, for ASCII cases, in both UTF-16 byte orders with the input
// and output widened.
void RunCases(const Decoder &decode, const std::vector<Case> &cases, bool output_widened = true) {
    for (int e : kEncodings) {
        size_t unit = bt_test::UnitSize(e);
        for (const Case &c : cases) {
            if (e != 0 && !c.ascii) continue;
            std::string out;
            unsigned flags = c.flags;
            const std::string in = Widen(c.in, e);
            size_t consumed = decode(in, out, 256, e, &flags);
            EXPECT_EQ(consumed, c.consumed * unit) << "'" << c.in << "' encoding " << e;
            EXPECT_EQ(out, output_widened ? Widen(c.out, e) : c.out) << "'" << c.in << "' encoding " << e;
        }
    }
}

const unsigned F = BT_DECODE_FINAL;

TEST_F(BtDecode, HtmlReferencesInEachEncoding) {
    RunCases(Plain(bt_html_decode), {
        {"a&lt;b", 0, 6, "a<b"},
        {"&amp;&AMP&Amp;", F, 14, "&&&Amp;"},  // names are case-sensitive
        {"&#x3c;", 0, 6, "<"},
        {"&#X3C;", 0, 6, std::string("\0X3C;", 5)},
        {"&#60", 0, 0, ""},
        {"&#60", F, 4, "<"},
        {"&#", 0, 0, ""},
        {"&#;x", 0, 4, std::string("\0x", 2)},
        {"&l", 0, 0, ""},
        {"&l", F, 2, "&l"},
        {"x&lt", 0, 1, "x"},
        {"x&lt", F, 4, "x<"},
        {"&quo", 0, 0, ""},
        {"&quox", 0, 5, "&quox"},
        {"&", 0, 0, ""},
        {"&", F, 1, "&"},
        {"&nbsp;", 0, 6, "&nbsp;"},
        {"&midast;&ast&num;", F, 17, "**#"},
        {"&quot;&apos;&equals;&lpar;&rpar;&excl;&quest;&percnt;&colon;&sol;&semi;&comma;&plus;", F, 84,
         "\"'=()!?%:/;,+"},
        {"&Tab;&NewLine;x", 0, 15, "\t\nx"},
        {"java&Tab;script:", BT_HTML_DROP_WS, 16, "javascript:"},
        {"a\tb\nc\rd&NewLine;e&#13;f&#10", BT_HTML_DROP_WS | F, 27, "abcdef"},
        {"a\tb", 0, 3, "a\tb"},
    });
}

TEST_F(BtDecode, HtmlNumericReferencesWriteCodePointsOfTheInputEncoding) {
    struct Utf16Case {
        int encoding;
        std::string in;  // already in the encoding
        std::string out;
    };
    std::string out;
    unsigned flags = 0;
    auto html = Plain(bt_html_decode);
    EXPECT_EQ(html("&#1234;", out, 16, 0, &flags), 7u);
    EXPECT_EQ(out, "\xD3\x92");
    EXPECT_EQ(html("&#x110000;", out, 16, 0, &flags), 10u);
    EXPECT_EQ(out, "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(html("&#4294967356;", out, 16, 0, &flags), 13u);  // wraps to 60 in 32 bits
    EXPECT_EQ(out, "<");
    EXPECT_EQ(html(Widen("&#1234;", 1), out, 16, 1, &flags), 14u);
    EXPECT_EQ(out, "\xD2\x04");
    EXPECT_EQ(html(Widen("&#x1F600;", 2), out, 16, 2, &flags), 18u);
    EXPECT_EQ(out, BT_BYTES("\xD8\x3D\xDE\x00"));
    // UTF-8 text around references is copied byte by byte.
    EXPECT_EQ(html("\xC3\xA9&lt;\xE2", out, 16, 0, &flags), 7u);
    EXPECT_EQ(out, "\xC3\xA9<\xE2");
}

TEST_F(BtDecode, HtmlStopsWhereTheRoomEnds) {
    auto html = Plain(bt_html_decode);
    struct RoomCase {
        size_t room, consumed;
        std::string out;
    };
    const RoomCase cases[] = {{0, 0, ""}, {1, 1, "a"}, {2, 5, "a<"}, {3, 6, "a<b"}};
    for (const RoomCase &c : cases) {
        std::string out;
        unsigned flags = F;
        EXPECT_EQ(html("a&lt;b", out, c.room, 0, &flags), c.consumed) << c.room;
        EXPECT_EQ(out, c.out) << c.room;
    }
    std::string out;
    unsigned flags = F;
    EXPECT_EQ(html("&#x1F600;", out, 3, 0, &flags), 0u);  // a 4-byte character does not fit
    EXPECT_EQ(html(Widen("a&lt;", 1), out, 3, 1, &flags), 2u);  // room taken in whole units
}

TEST_F(BtDecode, HtmlReferenceTypeAndNumbers) {
    const std::pair<std::string, int> types[] = {
        {"&#x41;", BT_REF_HEX}, {"&#65", BT_REF_DEC}, {"&lt", 1}, {"&midast;", 18}, {"&NewLine", 12},
        {"x&lt;", -1},          {"&zz", -1},          {"&", -1},  {"", -1},
    };
    for (int e : kEncodings)
        for (const auto &[text, id] : types) {
            const std::string in = Widen(text, e);
            EXPECT_EQ(bt_html_decode_get_type(in.data(), in.size(), e), id) << text << " encoding " << e;
        }

    struct DigitCase {
        char c;
        int hex, value;
    };
    const DigitCase digits[] = {{'0', 0, 0}, {'9', 0, 9}, {'a', 0, -1}, {'a', 1, 10}, {'F', 1, 15}, {'g', 1, -1}, {'/', 1, -1}};
    for (int e : kEncodings)
        for (const DigitCase &d : digits) {
            const std::string in = Widen(std::string(1, d.c), e);
            EXPECT_EQ(bt_hex_digit(in.data(), e, d.hex), d.value) << d.c << " encoding " << e;
        }
    const std::string le("4\x01", 2);  // U+0134 is no digit
    EXPECT_EQ(bt_hex_digit(le.data(), 1, 1), -1);

    uint32_t value = 1;
    EXPECT_EQ(bt_decode_number("23x", 3, &value, 0, 0), 2u);
    EXPECT_EQ(value, 123u);  // continues from the value passed in
    value = 0xFFFFFFFF;
    EXPECT_EQ(bt_decode_hex("f", 1, &value, 0), 1u);
    EXPECT_EQ(value, 0xFFFFFFFFu);  // wraps in 32 bits
    value = 0;
    const std::string wide = Widen("7fz", 2);
    EXPECT_EQ(bt_decode_hex(wide.data(), wide.size(), &value, 2), 4u);
    EXPECT_EQ(value, 0x7Fu);
    value = 0;
    EXPECT_EQ(bt_decode_dec("4294967296", 10, &value, 0), 10u);
    EXPECT_EQ(value, 0u);

    const std::pair<std::string, uint32_t> pct[] = {{"%41", 'A'}, {"%e9", 0xE9}, {"%zz", '%'}, {"%4z", '%'}};
    for (int e : kEncodings)
        for (const auto &[text, byte] : pct) {
            const std::string in = Widen(text, e);
            uint32_t v = 0;
            EXPECT_EQ(bt_decode_pct(in.data(), &v, e), (byte == '%' ? 1 : 3) * bt_test::UnitSize(e)) << text;
            EXPECT_EQ(v, byte) << text;
        }
}

TEST_F(BtDecode, Base64GroupsPaddingAndWhatEndsDecoding) {
    RunCases(kBase64, {
        {"aGVsbG8=", F, 8, "hello"},
        {"aGVsbG8", 0, 4, "hel"},
        {"aGVsbG8", F, 7, "hel"},
        {"aG%3D%3D", 0, 8, "h"},
        {"a!bc", 0, 4, ""},
        {"aGVs bG8=", 0, 9, "hello"},
        {"aGVs\tbG\r\n8=", 0, 11, "hello"},
        {"YQ==YQ==", 0, 8, "aa"},  // decoding goes on after a padded group
        {"YWI=", 0, 4, "ab"},
        {"=YQ=", 0, 4, ""},
        {"Y=Q=", 0, 4, ""},
        {"YQ=a", 0, 4, ""},
        {"aGVs%", 0, 4, "hel"},
        {"aGVs%4", F, 6, "hel"},
        {"aGVs%zzzz", 0, 9, "hel"},
        {"aGVs ", 0, 5, "hel"},
        {"aGVs%41", BT_BASE64_STOP_PERCENT | F, 4, "hel"},
        {"aGVs bG8=", BT_BASE64_STOP_WHITE | F, 4, "hel"},
    }, false);

    std::string out;
    unsigned flags = F;
    EXPECT_EQ(kBase64("aGVsbG8=", out, 4, 0, &flags), 4u);
    EXPECT_EQ(out, "hel");
}

TEST_F(BtDecode, UrlEscapesAndEveryOtherCharacterAsUtf8) {
    RunCases(Plain(bt_url_decode), {
        {"%41%42c", 0, 7, "ABc"},
        {"%zz", F, 3, "%zz"},
        {"a%4", 0, 1, "a"},
        {"a%4", F, 1, "a"},  // a cut escape is never taken
        {"a+b", 0, 3, "a+b"},
        {"%e9", 0, 3, "\xE9"},
    }, false);

    auto url = Plain(bt_url_decode);
    std::string out;
    unsigned flags = 0;
    EXPECT_EQ(url("\xC3\xA9\xE9x", out, 16, 0, &flags), 4u);
    EXPECT_EQ(out, "\xC3\xA9\xED\xB3\xA9x");  // the invalid byte as the UTF-8 of 0xDCE9
    EXPECT_EQ(url("a\xC3", out, 16, 0, &flags), 1u);  // a character cut by the chunk waits
    flags = F;
    EXPECT_EQ(url("a\xC3", out, 16, 0, &flags), 2u);
    EXPECT_EQ(out, "a\xED\xB3\x83");
    flags = 0;
    const std::string le = BT_BYTES("%\0004\0001\0\xE9\0\x3D\xD8\x00\xDE");
    EXPECT_EQ(url(le, out, 16, 1, &flags), 12u);
    EXPECT_EQ(out, "A\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(url(le.substr(0, 10), out, 16, 1, &flags), 8u);  // the pair's high half waits
    EXPECT_EQ(url("\xE2\x82\xAC", out, 2, 0, &flags), 0u);     // no room for the whole character
}

TEST_F(BtDecode, Utf7ShiftedSequencesAndTheirState) {
    struct Utf7Case {
        std::string in;
        unsigned state;
        size_t consumed;
        std::string out;
        unsigned state_after;
    };
    const Utf7Case cases[] = {
        {"Hi Mom -+Jjo--!", F, 15, "Hi Mom -\xE2\x98\xBA-!", F},
        {"+ZeVnLIqe-", 0, 10, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 0},
        {"+AGE", 0, 1, "", BT_UTF7_SHIFTED},
        {"+AGE", F, 4, "a", F | BT_UTF7_SHIFTED},
        {"AGE-x", BT_UTF7_SHIFTED, 5, "ax", 0},
        {"ADw-x", BT_UTF7_SHIFTED, 5, "<x", 0},
        {"1 +- 1", 0, 6, "1 + 1", 0},
        {"a+", 0, 1, "a", 0},
        {"a+", F, 2, "a+", F},
        {"+!x", 0, 3, "!x", 0},  // any other character ends the sequence and stays text
        {"+AGEAYQB", 0, 1, "", BT_UTF7_SHIFTED},
        {"+AGEAYQBi", 0, 9, "aab", BT_UTF7_SHIFTED},  // a whole group of 8 is taken at once
        {"+AGEAYQBiAGM-", 0, 13, "aabc", 0},
    };
    for (const Utf7Case &c : cases) {
        std::string out;
        unsigned state = c.state;
        EXPECT_EQ(kUtf7(c.in, out, 64, 0, &state), c.consumed) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(state, c.state_after) << c.in;
    }
    // In UTF-16 the units come out as units of the input's byte order.
    for (int e : {1, 2}) {
        std::string out;
        unsigned state = F;
        EXPECT_EQ(kUtf7(Widen("x+AGE-+Jjo-", e), out, 64, e, &state), 22u);
        EXPECT_EQ(out, Widen("xa", e) + (e == 1 ? "\x3A\x26" : "\x26\x3A"));
    }
    std::string out;
    unsigned state = 0;
    EXPECT_EQ(kUtf7("+ZeVnLIqe-", out, 5, 0, &state), 1u);  // the group's 9 bytes do not fit
    EXPECT_EQ(state, (unsigned)BT_UTF7_SHIFTED);
}

TEST(BtSniff, TellsUtf16ByTheSideOfItsZeroBytes) {
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string bytes;
        int final, expect;
    };
    const Case cases[] = {
        {std::string(128, 'a'), 0, 0},
        {"abcdefgh", 0, 0},               // 8 bytes without a zero byte
        {"abcdefg", 0, -1},
        {"abcdefg", 1, 0},
        {repeat(std::string("x\0", 2), 70), 0, 1},
        {repeat(std::string("\0x", 2), 70), 0, 2},
        {repeat(std::string("x\0", 2), 11), 0, -1},
        {repeat(std::string("x\0", 2), 11), 1, 1},
        {repeat(std::string("\0\0", 2), 4), 0, 0},    // both counts above 3
        {std::string(7, '\0'), 1, 2},                 // the last odd byte counts toward z0
        {"abcdefgh" + repeat(std::string("x\0", 2), 60), 0, 0},
        {repeat(std::string("x\0", 2), 3) + repeat("ab", 60), 1, 0},
        {"", 0, -1},
        {"", 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bt_sniff_encoding(c.bytes.data(), c.bytes.size(), c.final), c.expect)
            << bt_test::Hex(c.bytes.substr(0, 16)) << " (" << c.bytes.size() << ") final " << c.final;
}

TEST_F(BtDecode, EncodersRoundTripThroughTheirDecoders) {
    auto html = Plain(bt_html_decode);
    for (int e : kEncodings) {
        const std::string text = Widen("a<b>&\"'=()!?%\t\n:/;,+*# z", e);
        for (unsigned flags : {0u, (unsigned)BT_HTML_ENCODE_HEX, (unsigned)BT_HTML_ENCODE_DEC}) {
            std::vector<uint8_t> buf(1024);
            size_t len = buf.size();
            EXPECT_EQ(bt_html_encode(text.data(), text.size(), buf.data(), &len, e, flags), text.size());
            std::string encoded((char *)buf.data(), len), back;
            unsigned decode_flags = F;
            EXPECT_EQ(html(encoded, back, 1024, e, &decode_flags), encoded.size());
            EXPECT_EQ(back, text) << e << " " << flags;
        }
    }
    std::vector<uint8_t> buf(64);
    size_t len = buf.size();
    bt_html_encode("<\xC3\xA9", 3, buf.data(), &len, 0, BT_HTML_ENCODE_HEX);
    EXPECT_EQ(std::string((char *)buf.data(), len), "&lt;&#xe9;");
    len = buf.size();
    bt_html_encode("\t", 1, buf.data(), &len, 0, 0);
    EXPECT_EQ(std::string((char *)buf.data(), len), "&Tab;");

    const std::string bytes("hello\0\xFF", 7);
    for (int e : kEncodings) {
        len = buf.size();
        EXPECT_EQ(bt_base64_encode(bytes.data(), bytes.size(), buf.data(), &len, e, 0), 6u);  // whole groups only
        len = buf.size();
        EXPECT_EQ(bt_base64_encode(bytes.data(), bytes.size(), buf.data(), &len, e, F), 7u);
        std::string encoded((char *)buf.data(), len), back;
        EXPECT_EQ(encoded, Widen("aGVsbG8A/w==", e));
        unsigned flags = F;
        kBase64(encoded, back, 64, e, &flags);
        EXPECT_EQ(back, bytes);
    }

    const std::string utf7_texts[] = {"Hi Mom -\xE2\x98\xBA-!", "1 + 1", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                      "a\xF0\x9F\x98\x80z \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"};
    for (const std::string &text : utf7_texts) {
        len = buf.size();
        EXPECT_EQ(bt_utf7_encode(text.data(), text.size(), buf.data(), &len, 0, 0), text.size());
        std::string encoded((char *)buf.data(), len), back;
        unsigned state = F;
        EXPECT_EQ(kUtf7(encoded, back, 64, 0, &state), encoded.size()) << encoded;
        // The decoder writes each UTF-16 unit as a code point: a pair comes back as two halves.
        if (text[0] == 'a') continue;
        EXPECT_EQ(back, text) << encoded;
    }
    len = buf.size();
    bt_utf7_encode("1 + 1", 5, buf.data(), &len, 0, 0);
    EXPECT_EQ(std::string((char *)buf.data(), len), "1 +- 1");
}

TEST(BtNumbers, ReadAtMostNDigitsIn32Or64Bits) {
    const char *end = nullptr;
    const char *text = "12345x";
    EXPECT_EQ(bt_dec(text, 10, &end), 12345u);
    EXPECT_EQ(end, text + 5);
    EXPECT_EQ(bt_dec(text, 3, &end), 123u);
    EXPECT_EQ(end, text + 3);
    EXPECT_EQ(bt_dec("18446744073709551615", 20, &end), UINT64_MAX);
    EXPECT_EQ(bt_dec("18446744073709551616", 20, &end), 0u);  // wraps, no overflow fault
    EXPECT_EQ(bt_dec("999999999", 9, &end), 999999999u);
    EXPECT_EQ(bt_hex("ffffffffff", 10, &end), 0xFFFFFFFFFFull);
    EXPECT_EQ(bt_hex("fFfFfFfFfF", 8, &end), 0xFFFFFFFFull);
    EXPECT_EQ(bt_hex("1aG", 9, &end), 0x1Au);
    EXPECT_EQ(bt_hex("", 0, nullptr), 0u);
}

// Feeds text in pieces of those sizes, what was not consumed given again with the next piece and
// final on the last, the state word carried from call to call; returns the output, and in *left
// what was never consumed.
std::string FeedPieces(const Decoder &decode, const std::string &text, const std::vector<size_t> &pieces, int e,
                       std::string *left = nullptr) {
    std::string pending, got;
    unsigned state = 0;
    size_t at = 0;
    for (size_t n : pieces) {
        pending += text.substr(at, n);
        at += n;
        unsigned call = (state & ~F) | (at >= text.size() ? F : 0);
        std::string out;
        size_t consumed = decode(pending, out, pending.size() * 4 + 16, e, &call);
        state = call;
        got += out;
        pending.erase(0, consumed);
    }
    if (left) *left = pending;
    return got;
}

// An invalid character ends the stream's decoding, not the chunk's: the rest of the stream gives
// nothing, wherever the reads cut it.
TEST_F(BtDecode, Base64DecodesAlikeAtEveryCut) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"aGVs!bG8=", "hel"},
        {"aGVsbG8=YQ!=YWI=", "hello"},
        {"aG%zzVsbG8=", ""},  // a percent sign without its two digits
        {"YQ==Y=Q=YWI=", "a"},  // "=" in a group's second place
        {"YQ=aYWI=", ""},       // a character after the padding
        {"aGVs bG8=\nYWI=", "helloab"},
    };
    for (int e : kEncodings) {
        const size_t unit = bt_test::UnitSize(e);
        for (const auto &c : cases) {
            const std::string in = Widen(c.in, e);
            EXPECT_EQ(FeedPieces(kBase64, in, {in.size()}, e), c.out) << c.in << " encoding " << e;
            for (size_t cut = 0; cut <= in.size(); cut += unit)
                EXPECT_EQ(FeedPieces(kBase64, in, {cut, in.size() - cut}, e), c.out)
                    << c.in << " cut at " << cut << " encoding " << e;
            EXPECT_EQ(FeedPieces(kBase64, in, std::vector<size_t>(in.size() / unit, unit), e), c.out)
                << c.in << " a unit at a time, encoding " << e;
        }
    }
}

// Valid encoded texts fed in random chunks (what was not consumed fed again with the next chunk,
// final on the last) decode to what one final call over the whole text gives.
TEST_F(BtDecode, ChunkedFeedingGivesTheOutputOfOneFinalCall) {
    struct Text {
        const char *name;
        Decoder decode;
        std::vector<std::string> by_encoding;  // encodings 0, 1, 2
    };
    const std::string html = "a&lt;b &amp; &#x3c;&#60;c &quot;q&quot; &Tab;x&NewLine;&midast;&#1234;&AMP &l z";
    const std::string base64 = "aGVs bG8gd29y\nbGQ=YQ==aG%3D%3D";
    const std::string url = "a%41b%zz+c%C3%A9";
    const std::string utf7 = "Hi Mom -+Jjo--! +ZeVnLIqe- 1 +- 1 +AGEAYQBiAGM-x +AGE";
    const std::string pair_le("\x3D\xD8\x00\xDE", 4), pair_be("\xD8\x3D\xDE\x00", 4);
    const std::vector<Text> texts = {
        {"html", Plain(bt_html_decode), {html + "\xC3\xA9", Widen(html, 1) + pair_le, Widen(html, 2) + pair_be}},
        {"base64", kBase64, {base64, Widen(base64, 1), Widen(base64, 2)}},
        {"url", Plain(bt_url_decode),
         {url + "\xC3\xA9\xF0\x9F\x98\x80z", Widen(url, 1) + pair_le + Widen("z", 1), Widen(url, 2) + pair_be + Widen("z", 2)}},
        {"utf7", kUtf7, {utf7 + "\xE2\x82\xAC", Widen(utf7, 1) + pair_le, Widen(utf7, 2) + pair_be}},
    };
    std::mt19937 random(20240611);
    for (const Text &t : texts) {
        for (int e : kEncodings) {
            const std::string &whole = t.by_encoding[e];
            std::string expect;
            unsigned flags = F;
            size_t whole_consumed = t.decode(whole, expect, whole.size() * 4 + 16, e, &flags);
            EXPECT_EQ(whole_consumed, whole.size()) << t.name << " encoding " << e;
            for (int round = 0; round < 40; ++round) {
                std::vector<size_t> pieces;
                for (size_t at = 0; at < whole.size(); at += pieces.back())
                    pieces.push_back(std::min<size_t>(whole.size() - at, 1 + random() % 7));
                std::string left;
                EXPECT_EQ(FeedPieces(t.decode, whole, pieces, e, &left), expect)
                    << t.name << " encoding " << e << " round " << round;
                EXPECT_EQ(left, "") << t.name << " encoding " << e << " round " << round;
            }
        }
    }
}

}  // namespace
