// The decoding feeds: their carry bits across chunks step by step, the room they may need beyond
// a short chunk, and the stream property that any chunking gives what one final feed gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bt_test_text.h"
#include "pre_scan.h"
#include "scan_test_util.h"

using bt_test::Widen;
using scan_test::Record;
using scan_test::Seen;

namespace {

// Lets a unique_ptr release a context through scan_free_ctx, so a test that returns early at a
// failed ASSERT still frees it.
struct FreeCtx {
    void operator()(scan_ctx *ctx) const { scan_free_ctx(ctx); }
};
using CtxPtr = std::unique_ptr<scan_ctx, FreeCtx>;

// The flags a feed may leave set between two chunks. The tests mask ctx->flags with this set
// before comparing, so other flags in the word do not disturb the result. A feed that gains a new
// carry flag needs it added here, or a wrong value of that flag goes unnoticed.
constexpr uint64_t kCarryBits = SCAN_FLAG_HEX_REF | SCAN_FLAG_DEC_REF | SCAN_FLAG_UTF7_SHIFTED |
                                SCAN_FLAG_CSS_SLASH_HELD | SCAN_FLAG_CSS_STAR_HELD | SCAN_FLAG_CSS_COMMENT |
                                SCAN_FLAG_CSS_DQUOTE | SCAN_FLAG_CSS_SQUOTE;
// Short so that the step tables stay readable; it goes into a step's final field.
constexpr unsigned F = BT_DECODE_FINAL;

class PreScan : public scan_test::ScanTest {
protected:
    // g_calls is a global that outlives the fixture, so it is emptied here to keep one test's
    // records out of the next.
    void TearDown() override {
        scan_test::g_calls.clear();
        ScanTest::TearDown();
    }
};

// One call of the feed. Steps of a case share one context, so what a step leaves unconsumed must
// be repeated at the start of the next step's input: "+AD" consumes 1 unit, and the next input
// begins with "AD" again.
struct Step {
    std::string in;
    // Passed on as the feed's last argument, so it holds option bits and not just yes or no: one
    // row passes 2, under which a decoded LF is dropped.
    unsigned final;
    // Multiplied by the unit size before the comparison: 2 units are 2 bytes in encoding 0 and 4
    // in UTF-16.
    size_t consumed;  // units
    std::string out;
    uint64_t carry;  // carry bits afterwards
};
struct Case {
    const char *name;
    scan_feed_fn feed;
    std::vector<Step> steps;
    bool widen;  // also in UTF-16, input and output widened
};

// Leading zeros lengthen a numeric reference without changing its value: "&#", 20 zeros and then
// "0060;" still give 60, which is "<".
std::string Zeros(size_t n) { return std::string(n, '0'); }

TEST_F(PreScan, CarryBitsAcrossChunks) {
    const Case cases[] = {
        {"css slash held", pre_scan_css, {{"a/", 0, 2, "a", SCAN_FLAG_CSS_SLASH_HELD}, {"*x*/b", 0, 5, "b", 0}}, true},
        {"css slash kept at the end", pre_scan_css, {{"a/", F, 2, "a/", 0}}, true},
        {"css comment in a string", pre_scan_css, {{"color:\"/*x*/\" /*y*/d", F, 20, "color:\"/*x*/\" d", 0}}, true},
        {"css quote kinds", pre_scan_css, {{"p{x:'a\"/*b'}/*c*/", F, 17, "p{x:'a\"/*b'}", 0}}, true},
        {"css asterisk held",
         pre_scan_css,
         {{"a/*x*", 0, 5, "a", SCAN_FLAG_CSS_STAR_HELD | SCAN_FLAG_CSS_COMMENT}, {"/b", 0, 2, "b", 0}},
         true},
        {"css doubled asterisk", pre_scan_css, {{"a/*x**/b", 0, 8, "ab", 0}}, true},
        {"css slash inside", pre_scan_css, {{"a/b", 0, 3, "a/b", 0}}, true},
        {"css comment of references", pre_scan_css, {{"&#47;&#42;x*/y", 0, 14, "y", 0}}, true},
        // A chunk that decodes to nothing decides nothing about a held slash.
        {"css slash held over an empty range",
         pre_scan_css,
         {{"a/", 0, 2, "a", SCAN_FLAG_CSS_SLASH_HELD},
          {"&#4", 0, 0, "", SCAN_FLAG_CSS_SLASH_HELD},
          {"&#42;x*/b", 0, 9, "b", 0}},
         true},
        {"long decimal reference",
         pre_scan_html_decode,
         {{"&#" + Zeros(20), 0, 22, "", SCAN_FLAG_DEC_REF}, {"0060;x", 0, 6, "<x", 0}},
         true},
        {"long hex reference",
         pre_scan_html_decode,
         {{"&#x" + Zeros(20), 0, 23, "", SCAN_FLAG_HEX_REF}, {"0", 0, 1, "", SCAN_FLAG_HEX_REF}, {"3c;y", 0, 4, "<y", 0}},
         true},
        {"long reference of a dropped LF",
         pre_scan_html_decode,
         {{"&#" + Zeros(20), 2, 22, "", SCAN_FLAG_DEC_REF}, {"10;a", 2, 4, "a", 0}},
         true},
        {"long reference closed by a non-digit",
         pre_scan_html_decode,
         {{"&#x" + Zeros(20), 0, 23, "", SCAN_FLAG_HEX_REF}, {"41z", 0, 3, "Az", 0}},
         true},
        {"named and short references", pre_scan_html_decode, {{"a&lt;b&#x3C;c", F, 13, "a<b<c", 0}}, true},
        // The window is counted in bytes: 7 bytes wait for more in encoding 0 only.
        {"short reference waits", pre_scan_html_decode, {{"&#" + Zeros(5), 0, 0, "", 0}}, false},
        {"utf7 shifted across chunks",
         pre_scan_utf7_decode,
         {{"+AD", 0, 1, "", SCAN_FLAG_UTF7_SHIFTED}, {"ADw-x", 0, 5, "<x", 0}},
         true},
        {"nul characters dropped", pre_scan_skip_null, {{BT_BYTES("a\0b\0\0c"), 0, 6, "abc", 0}}, true},
        {"percent escapes", pre_scan_url_decode, {{"a%3Cb", F, 5, "a<b", 0}}, false},
        {"base64", pre_scan_base64_decode, {{"PHNjcmlwdD4=", F, 12, "<script>", 0}}, false},
        {"copy", pre_scan_copy, {{"abc", 0, 3, "abc", 0}}, true},
    };
    for (const Case &c : cases) {
        for (int e : bt_test::kEncodings) {
            if (e != 0 && !c.widen) continue;
            // A fresh context for each case and encoding, so carry flags pass between the steps of
            // one case but not from one case to another.
            CtxPtr ctx(scan_new_ctx(nullptr, 4096, 0));
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const Step &step = c.steps[i];
                const std::string in = Widen(step.in, e);
                // The feed writes at fill and moves it forward, so the bytes between the old and
                // the new position are this step's output alone.
                uint8_t *before = ctx->fill;
                // A value no step produces, so a feed that returns without setting it fails even
                // where the expected output is empty.
                size_t produced = 99;
                size_t consumed = c.feed(ctx.get(), (const uint8_t *)in.data(), in.size(), &produced, e, step.final);
                std::string out((const char *)before, ctx->fill - before);
                EXPECT_EQ(consumed, step.consumed * bt_test::UnitSize(e)) << c.name << " step " << i << " enc " << e;
                EXPECT_EQ(out, Widen(step.out, e)) << c.name << " step " << i << " enc " << e;
                EXPECT_EQ(produced, out.size()) << c.name << " step " << i << " enc " << e;
                // Compared for equality, so a flag left set after its construct has ended fails as
                // well as one that is missing.
                EXPECT_EQ(ctx->flags & kCarryBits, step.carry) << c.name << " step " << i << " enc " << e;
            }
        }
    }
}

// A chunk that closes a long reference can be shorter than the code point it writes.
TEST_F(PreScan, ClosingReferenceIntoAFullBuffer) {
    // The usable room here is 64 bytes: 62 of filler leave 2.
    CtxPtr ctx(scan_new_ctx(nullptr, 128, 0));
    const std::string filler(62, 'x');
    memcpy(ctx->fill, filler.data(), filler.size());
    ctx->fill += filler.size();
    // Flag and substate are set by hand to the state after "&#x1F60" has been consumed. The digit
    // "0" then makes 0x1F60 * 16 + 0 = 0x1F600, whose UTF-8 form takes 4 bytes, more than the 2
    // input bytes and the 2 bytes free.
    ctx->flags |= SCAN_FLAG_HEX_REF;
    ctx->substate = 0x1F60;
    // The premise of the test: with more room left, the code point would fit and the case would
    // not be exercised.
    ASSERT_EQ(ctx->end - ctx->fill, 2);
    int result = 0;
    EXPECT_EQ(scan_next_buf(ctx.get(), pre_scan_html_decode, Record, (const uint8_t *)"0;", 2, 0, 0, 0, &result), 2u);
    // The filler must come through unharmed ahead of the four bytes, so making room may neither
    // lose nor repeat it.
    EXPECT_EQ(Seen(ctx.get()), filler + "\xF0\x9F\x98\x80");
    EXPECT_EQ(ctx->flags & kCarryBits, 0u);
    EXPECT_EQ(ctx->substate, 0u);
}

// Whatever the chunking, a sub-stream fed as a scanner feeds it decodes to what one final feed
// gives.
TEST_F(PreScan, AnyChunkingDecodesAlike) {
    struct Row {
        const char *name;
        scan_feed_fn feed;
        std::string text;
        // Extra option bits for the feed, handed to FeedChunks; 2 drops white space that
        // references decode to.
        unsigned extra;
        bool widen;
    };
    // The texts hold constructs that a chunk boundary can split, such as references longer than 20
    // digits, comment marks and shifted UTF-7 runs. The percent row ends in the unfinished escape
    // "%2", so the end of input is covered too.
    const Row rows[] = {
        {"references", pre_scan_html_decode,
         "a&lt;b&#x3C;&#00000000000000000000060;c&amp;d&#x0000000000000000041;e&#10;f&#0000000000000000009;", 0,
         true},
        {"references, white dropped", pre_scan_html_decode, "a&#10;b&#0000000000000000010;c\nd&#x000000000000000009;",
         2, true},
        {"css", pre_scan_css,
         "p{color:\"/*x*/\";} /* c */ e/**/xpression(1) a/b &#47;&#42;r*/s 'q/*'/ t/***/u/", 0, true},
        {"percent escapes", pre_scan_url_decode, "a%3Cb%253C%3cscript%3E%2", 0, false},
        {"base64", pre_scan_base64_decode, "PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", 0, false},
        {"base64 ended by an invalid character", pre_scan_base64_decode, "PHNjcmlwdD4=!PHNjcmlwdD4=", 0, false},
        {"utf7", pre_scan_utf7_decode, "a+ADw-script+AD4-x+-y+AGEAYgBj-", 0, true},
        {"nul characters", pre_scan_skip_null, BT_BYTES("a\0b\0\0c\0"), 0, true},
    };
    for (const Row &row : rows) {
        for (int e : bt_test::kEncodings) {
            if (e != 0 && !row.widen) continue;
            const std::string text = Widen(row.text, e);
            const size_t unit = bt_test::UnitSize(e);
            scan_test::g_calls.clear();
            CtxPtr once(scan_new_ctx(nullptr, 4096, 0));
            // A chunk size equal to the whole text makes this a single feed, the reference for the
            // runs below.
            scan_test::FeedChunks(once.get(), row.feed, Record, text, text.size(), e, e, row.extra);
            const std::string whole = Seen(once.get());
            // Without this, a feed that writes nothing would pass, since empty output equals empty
            // output at any chunk size.
            EXPECT_FALSE(whole.empty()) << row.name;
            // Chunk sizes grow by whole units, so a UTF-16 unit is never split: a text of 16 bytes
            // is cut at 2, 4 and so on up to 14.
            for (size_t chunk = unit; chunk < text.size(); chunk += unit) {
                // The reference was copied into whole before this, so clearing the records does
                // not touch it.
                scan_test::g_calls.clear();
                CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
                // The chunked runs decode into a child context, while the reference run used a
                // root, so the two must agree as well.
                scan_ctx *child = scan_new_child(root.get());
                scan_test::FeedChunks(child, row.feed, Record, text, chunk, e, e, row.extra);
                // Compared as hex so that NULs, control characters and UTF-16 bytes can be read in
                // a failure message.
                EXPECT_EQ(bt_test::Hex(Seen(child)), bt_test::Hex(whole))
                    << row.name << " chunk " << chunk << " enc " << e;
            }
        }
    }
}

}  // namespace
