// The stream frame: context trees and their limit, scanner passes (look-back, stuck detection),
// whole files read through the file plug-in, deferred results, and sub-streams fed into children
// and sniffed-encoding forks.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bt_test_text.h"
#include "pre_scan.h"
#include "scan_test_util.h"
#include "xeld_log_capture.h"

using bt_test::Widen;
using scan_test::g_calls;
using scan_test::kReadUnits;
using scan_test::Record;
using scan_test::ScanBytes;
using scan_test::Seen;

namespace {

// A scanner each test scripts.
using Script = std::function<int(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len,
                                 const uint8_t **next)>;
Script g_script;
int Scripted(scan_ctx *ctx, const uint8_t *hist, const uint8_t *cursor, size_t len, const uint8_t **next, int) {
    return g_script(ctx, hist, cursor, len, next);
}

struct FreeCtx {
    void operator()(scan_ctx *ctx) const { scan_free_ctx(ctx); }
};
using CtxPtr = std::unique_ptr<scan_ctx, FreeCtx>;

void Append(scan_ctx *ctx, const std::string &bytes) {
    memcpy(ctx->fill, bytes.data(), bytes.size());
    ctx->fill += bytes.size();
    ctx->total += bytes.size();
}

std::string Buffered(const scan_ctx *ctx) { return std::string((const char *)ctx->data, ctx->fill - ctx->data); }

std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (char)('a' + i % 26);
    return s;
}

class ScanFrame : public scan_test::ScanTest {
protected:
    void TearDown() override {
        g_script = nullptr;
        g_calls.clear();
        ScanTest::TearDown();
    }
};

TEST_F(ScanFrame, TreeHoldsAtMost64Contexts) {
    CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
    ASSERT_TRUE(root);
    EXPECT_EQ(scan_new_ctx(nullptr, 64, 0), nullptr);  // no room after the look-back
    for (int i = 1; i < 64; ++i) {
        scan_fork *fork = scan_new_fork(root.get(), 0, pre_scan_copy, Record);
        ASSERT_NE(fork, nullptr) << i;
        scan_push_fork(root.get(), fork);
    }
    EXPECT_EQ(root->count, 64);
    EXPECT_EQ(scan_new_ctx(root.get(), 128, 0), nullptr);
    EXPECT_EQ(scan_new_fork(root.get(), 0, pre_scan_copy, Record), nullptr);
    EXPECT_EQ(scan_new_child(root.get()), nullptr);
    EXPECT_EQ(root->count, 64);

    // A freed context makes room again.
    scan_fork *last = root->forks;
    scan_unlink_fork(root.get(), last);
    scan_free_fork(last);
    EXPECT_EQ(root->count, 63);
    scan_ctx *child = scan_new_child(root.get());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(root->count, 64);
    scan_free_child(root.get());
    EXPECT_EQ(root->count, 63);

    // A copy that needs a second context for the parent's child, with one slot left: nothing made.
    ASSERT_NE(scan_new_child(root.get()), nullptr);
    scan_fork *fork = root->forks;
    scan_unlink_fork(root.get(), fork);
    scan_free_fork(fork);
    EXPECT_EQ(root->count, 63);
    EXPECT_EQ(scan_new_fork(root.get(), SCAN_INHERIT_STATE, pre_scan_copy, Record), nullptr);
    EXPECT_EQ(root->count, 63);
    fork = scan_new_fork(root.get(), 0, pre_scan_copy, Record);
    ASSERT_NE(fork, nullptr);
    scan_push_fork(root.get(), fork);
    EXPECT_EQ(root->count, 64);
}

TEST_F(ScanFrame, NewContextsInheritFromTheirParent) {
    CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
    const uint64_t flags = SCAN_FLAG_IE_READING | SCAN_FLAG_IGNORED_BLOCK | (1ull << 36) | 0x5;
    root->flags = flags;
    root->state = 3;
    root->substate = 4;
    root->tag = 5;
    root->element = 6;
    scan_ctx *kid = scan_new_child(root.get());
    ASSERT_NE(kid, nullptr);
    kid->flags = 0x9;
    kid->state = 7;
    kid->substate = 8;
    kid->tag = 9;
    kid->element = 10;

    CtxPtr plain(scan_new_ctx(root.get(), 128, 0));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->flags, SCAN_FLAG_IE_READING | SCAN_FLAG_IGNORED_BLOCK);
    EXPECT_EQ(plain->state, 0u);
    EXPECT_EQ(plain->tag, 0u);
    EXPECT_EQ(plain->element, 6);
    EXPECT_EQ(plain->sniffed, -1);
    EXPECT_EQ(plain->depth, 1);
    EXPECT_EQ(plain->parent, root.get());
    EXPECT_EQ(plain->root, root.get());
    EXPECT_EQ(plain->child, nullptr);
    EXPECT_EQ(plain->size, 128u);
    EXPECT_TRUE(plain->hist == plain->buf + 64 && plain->data == plain->hist && plain->fill == plain->data);
    EXPECT_EQ(plain->end, plain->buf + 128);

    CtxPtr copy(scan_new_ctx(root.get(), 128, SCAN_INHERIT_STATE));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->flags, flags);
    EXPECT_EQ(copy->state, 3u);
    EXPECT_EQ(copy->substate, 4u);
    EXPECT_EQ(copy->tag, 5u);
    EXPECT_EQ(copy->element, 6);
    ASSERT_NE(copy->child, nullptr);
    EXPECT_NE(copy->child, kid);
    EXPECT_EQ(copy->child->flags, 0x9u);
    EXPECT_EQ(copy->child->state, 7u);
    EXPECT_EQ(copy->child->substate, 8u);
    EXPECT_EQ(copy->child->tag, 9u);
    EXPECT_EQ(copy->child->element, 10);
    EXPECT_EQ(copy->child->depth, 2);
    EXPECT_EQ(copy->child->parent, copy.get());
    EXPECT_EQ(copy->child->size, 128u);
    EXPECT_EQ(root->count, 5);
    copy.reset();
    plain.reset();
    EXPECT_EQ(root->count, 2);
}

TEST_F(ScanFrame, GrowingTheBufferKeepsItsOffsets) {
    CtxPtr ctx(scan_new_ctx(nullptr, 128, 0));
    memcpy(ctx->data - 10, "0123456789", 10);
    ctx->hist = ctx->data - 10;
    const std::string data = Pattern(50);
    Append(ctx.get(), data);
    ASSERT_EQ(scan_increase_buf(ctx.get(), 10000), 0);
    EXPECT_EQ(ctx->size, 10128u);
    EXPECT_EQ(ctx->data, ctx->buf + 64);
    EXPECT_EQ(ctx->end, ctx->buf + 10128);
    EXPECT_EQ(std::string((const char *)ctx->hist, 10), "0123456789");
    EXPECT_EQ(Buffered(ctx.get()), data);
    ASSERT_EQ(scan_make_room(ctx.get(), 20000), 0);
    EXPECT_EQ(ctx->end - ctx->fill, 20000);
    EXPECT_EQ(Buffered(ctx.get()), data);
    EXPECT_EQ(scan_increase_buf(ctx.get(), UINT32_MAX), -12);
    EXPECT_EQ(Buffered(ctx.get()), data);
}

TEST_F(ScanFrame, PassKeepsTheLookBackAndTheUnreadTail) {
    CtxPtr ctx(scan_new_ctx(nullptr, 4096, 0));
    const uint8_t *seen_hist = nullptr;
    size_t take = 0;
    g_script = [&](scan_ctx *, const uint8_t *hist, const uint8_t *cursor, size_t, const uint8_t **next) {
        seen_hist = hist;
        *next = cursor + take;
        return 0;
    };
    Append(ctx.get(), "abcde");
    take = 5;
    EXPECT_EQ(scan_buf(ctx.get(), Scripted, 0), 0);
    EXPECT_EQ(ctx->hist, ctx->data - 5);
    EXPECT_EQ(ctx->fill, ctx->data);

    const std::string next = Pattern(40);
    Append(ctx.get(), next);
    take = 10;
    EXPECT_EQ(scan_buf(ctx.get(), Scripted, 0), 0);
    EXPECT_EQ(seen_hist, ctx->data - 5);
    EXPECT_EQ(ctx->hist, ctx->data - 15);
    EXPECT_EQ(std::string((const char *)ctx->hist, 15), "abcde" + next.substr(0, 10));
    EXPECT_EQ(Buffered(ctx.get()), next.substr(10));

    // Never more than 64 bytes: the last ones before the cursor.
    const std::string more = Pattern(100);
    Append(ctx.get(), more);
    take = 130;
    EXPECT_EQ(scan_buf(ctx.get(), Scripted, 0), 0);
    EXPECT_EQ(ctx->hist, ctx->data - 64);
    std::string stream = next.substr(10) + more;
    EXPECT_EQ(std::string((const char *)ctx->hist, 64), stream.substr(130 - 64, 64));
    EXPECT_EQ(Buffered(ctx.get()), stream.substr(130));
}

TEST_F(ScanFrame, StuckScannerEndsThePass) {
    struct Row {
        const char *name;
        Script step;
        int calls;
        bool stuck;
        int rc;
    };
    auto stay = [](int rc) {
        return [rc](scan_ctx *, const uint8_t *, const uint8_t *cursor, size_t, const uint8_t **next) {
            *next = cursor;
            return rc;
        };
    };
    const Row rows[] = {
        {"no move, no change", stay(-1), 1, true, -1},
        {"fork code without a move", stay(-4), 1, true, -4},
        {"states alternating",
         [](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t, const uint8_t **next) {
             ctx->state = ctx->state == 1 ? 2 : 1;
             *next = cursor;
             return -1;
         },
         32, true, -1},
        {"a flag toggling",
         [](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t, const uint8_t **next) {
             ctx->flags ^= 1;
             *next = cursor;
             return -1;
         },
         32, true, -1},
        {"one state change, then none",
         [](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t, const uint8_t **next) {
             ctx->state = 1;
             *next = cursor;
             return -1;
         },
         2, true, -1},
        {"a unit on each call",
         [](scan_ctx *, const uint8_t *, const uint8_t *cursor, size_t, const uint8_t **next) {
             *next = cursor + 1;
             return -1;
         },
         100, false, -1},
    };
    for (const Row &row : rows) {
        CtxPtr ctx(scan_new_ctx(nullptr, 4096, 0));
        Append(ctx.get(), Pattern(100));
        int calls = 0;
        g_script = [&](scan_ctx *c, const uint8_t *h, const uint8_t *cur, size_t len, const uint8_t **next) {
            ++calls;
            return row.step(c, h, cur, len, next);
        };
        EXPECT_EQ(scan_buf(ctx.get(), Scripted, 0), row.rc) << row.name;
        EXPECT_EQ(calls, row.calls) << row.name;
        EXPECT_EQ((ctx->flags & SCAN_FLAG_FINISHED) != 0, row.stuck) << row.name;
        EXPECT_EQ(ctx->fill - ctx->data, row.stuck ? 100 : 0) << row.name;
    }
}

TEST_F(ScanFrame, FileRootSizeAndReadLimit) {
    struct Row {
        size_t limit;
        int32_t read_unit;
        size_t file_size;
        uint32_t root_size;
        uint64_t last_total;
    };
    const Row rows[] = {
        {100, 30, 300, 164, 100},  // the last read asks for what is left below the limit
        {1024, 33, 3000, 1088, 1024}, {4096, 4032, 9000, 4096, 4096},
        {100, 4032, 300, 164, 100}, {1, 4032, 10, 65, 1},         {4031, 4032, 5000, 4095, 4031},
        {4032, 4032, 9000, 4096, 4032}, {0, 4032, 10000, 4096, 10000}, {0, 1000, 2500, 4096, 2500},
    };
    for (const Row &row : rows) {
        std::vector<std::pair<uint32_t, uint64_t>> seen;
        int eof_calls = 0;
        g_script = [&](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next) {
            seen.push_back({ctx->size, ctx->total});
            if (ctx->flags & SCAN_FLAG_EOF) ++eof_calls;
            *next = cursor + len - 1;  // the last byte stays for the end-of-input pass
            return 0;
        };
        EXPECT_EQ(ScanBytes(Pattern(row.file_size), row.limit, 0, Scripted, row.read_unit), 0) << row.limit;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().first, row.root_size) << row.limit;
        EXPECT_EQ(seen.back().second, row.last_total) << row.limit << " read unit " << row.read_unit;
        EXPECT_EQ(eof_calls, 1) << row.limit;
    }
}

TEST_F(ScanFrame, DetectionEndsTheFileScan) {
    LogCapture log;
    uint64_t last_total = 0;
    bool eof_pass = false;
    g_script = [&](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next) {
        last_total = ctx->total;
        eof_pass |= (ctx->flags & SCAN_FLAG_EOF) != 0;
        *next = cursor + len;
        return ctx->total >= 5000 ? 5 : 0;
    };
    EXPECT_EQ(ScanBytes(Pattern(10000), 0, 0, Scripted, 1000), 5);
    EXPECT_EQ(last_total, 5000u);
    EXPECT_FALSE(eof_pass);
    EXPECT_TRUE(log.Contains("scna_file() EOF: found = 5"));
}

TEST_F(ScanFrame, DeferredResultsInTheirOrder) {
    struct Row {
        int found, found_alt;
        std::vector<std::pair<int, int>> forks;  // in list order
        int expected;
    };
    const Row rows[] = {
        {0, 7, {{5, 0}}, 7}, {3, 7, {{5, 0}}, 3},           {0, 0, {{0, 0}, {0, 4}, {6, 0}}, 4},
        {0, 0, {{0, 0}}, 0}, {-1, 0, {{-3, 2}}, 2},         {0, 0, {}, 0},
    };
    for (const Row &row : rows) {
        CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
        root->found = row.found;
        root->found_alt = row.found_alt;
        for (auto it = row.forks.rbegin(); it != row.forks.rend(); ++it) {
            scan_fork *fork = scan_new_fork(root.get(), 0, pre_scan_copy, Record);
            fork->ctx->found = it->first;
            fork->ctx->found_alt = it->second;
            scan_push_fork(root.get(), fork);
        }
        EXPECT_EQ(scan_eval_ctx(root.get()), row.expected) << row.found << "," << row.found_alt;
    }

    // Through a file: taken after the last pass; without any, that pass's result is returned.
    LogCapture log;
    g_script = [](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next) {
        *next = cursor + len - 1;
        if (!(ctx->flags & SCAN_FLAG_EOF)) return 0;
        ctx->found_alt = 7;
        scan_fork *fork = scan_new_fork(ctx, 0, pre_scan_copy, Record);
        fork->ctx->found = 5;
        scan_push_fork(ctx, fork);
        return 0;
    };
    EXPECT_EQ(ScanBytes("some text", 0, 0, Scripted, 4032), 7);
    EXPECT_TRUE(log.Contains("scan_eval_ctx(): matched[1]=7 of ctx(0,0)"));
    g_script = [](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t, const uint8_t **next) {
        *next = cursor;
        return ctx->flags & SCAN_FLAG_EOF ? -1 : 0;
    };
    EXPECT_EQ(ScanBytes("some text", 0, 0, Scripted, 4032), -1);
}

// A failed seek or read is no end of the file: besides the severity-7 line, one at severity 4 names
// the file and the offset, and the failure goes out with its code. The end of the file is none.
TEST_F(ScanFrame, FailedSeekOrReadEndsReading) {
    // A failed seek: nothing is read and the scanner never runs.
    {
        LogCapture log;
        sk_file_plugin_options options = {};
        options.fail = SK_FILE_OP_SEEK;
        scan_read_failure failure{};
        EXPECT_EQ(ScanBytes("<script>", 0, 0, Record, 4032, &options, &failure), 0);
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(log.Count(LOG_ERR, "skioplugin->cf_Seek() = 0 failed: -1"), 1u);
        EXPECT_EQ(log.Count(LOG_WARNING, "/scanned: reading failed at 0: -1, the rest is unscanned"), 1u);
        EXPECT_TRUE(failure.failed);
        EXPECT_EQ(failure.rc, -1);
        EXPECT_EQ(failure.offset, 0u);
    }
    // A read error after two reads: the end-of-input pass sees what was read.
    {
        LogCapture log;
        sk_file_plugin_options options = {};
        options.fail = SK_FILE_OP_READ;
        options.fail_after = 2;
        options.fail_code = -5;
        size_t eof_len = 0;
        g_script = [&](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next) {
            *next = cursor;
            if (!(ctx->flags & SCAN_FLAG_EOF)) return 0;
            eof_len = len;
            return 9;
        };
        scan_read_failure failure{};
        EXPECT_EQ(ScanBytes(Pattern(100), 0, 0, Scripted, 10, &options, &failure), 9);
        EXPECT_EQ(eof_len, 20u);
        EXPECT_EQ(log.Count(LOG_DEBUG, "skioplugin->cf_Read(4012) = 0 failed: -5"), 1u);
        EXPECT_EQ(log.Count(LOG_WARNING, "/scanned: reading failed at 20: -5, the rest is unscanned"), 1u);
        EXPECT_TRUE(log.Contains("scna_file() EOF: scan_buf() = 9"));
        EXPECT_TRUE(failure.failed);
        EXPECT_EQ(failure.rc, -5);
        EXPECT_EQ(failure.offset, 20u);
    }
    // The end of the file, at every read unit: no failure.
    for (int32_t unit : kReadUnits) {
        LogCapture log;
        scan_read_failure failure{};
        EXPECT_EQ(ScanBytes(Pattern(100), 0, 0, Record, unit, nullptr, &failure), 0);
        EXPECT_FALSE(failure.cut_short()) << unit;
        EXPECT_FALSE(log.Contains("reading failed")) << unit;
    }
}

// Forks a reading could not make (the tree full) and bytes passed over are said once for the file
// at severity 4, with their numbers, whatever the result, and handed to the caller, added to what
// it holds from earlier readings.
TEST_F(ScanFrame, RefusedForksAreSaidOnceForTheFile) {
    for (int found : {0, 3}) {
        LogCapture log;
        g_script = [&](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next) {
            *next = cursor + len;
            if (ctx->root->forks_refused == 0) ctx->root->forks_refused = 2;
            ctx->root->unscanned = 7;
            return found;
        };
        scan_read_failure failure{};
        failure.forks_refused = 1;
        EXPECT_EQ(ScanBytes(Pattern(100), 0, 0, Scripted, 4032, nullptr, &failure), found);
        EXPECT_EQ(log.Count(LOG_WARNING, "/scanned: 2 forked readings not made (too many readings)"), 1u) << found;
        EXPECT_EQ(log.Count(LOG_WARNING, "/scanned: 7 bytes passed over unscanned"), 1u) << found;
        EXPECT_EQ(failure.forks_refused, 3u);
        EXPECT_EQ(failure.unscanned, 7u);
        EXPECT_FALSE(failure.failed);
        EXPECT_TRUE(failure.cut_short());
    }
}

// A scanner that holds the whole buffer ends the reading: the read without room is not taken for the
// end of the file but said at severity 4, and the end-of-input pass sees what was held.
TEST_F(ScanFrame, AHeldFullBufferEndsReadingWithAWarning) {
    LogCapture log;
    size_t eof_len = 0;
    g_script = [&](scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next) {
        *next = cursor;
        if (ctx->flags & SCAN_FLAG_EOF) eof_len = len;
        return 0;
    };
    scan_read_failure failure{};
    EXPECT_EQ(ScanBytes(Pattern(5000), 0, 0, Scripted, 1000, nullptr, &failure), 0);
    EXPECT_EQ(eof_len, 4032u);
    EXPECT_EQ(log.Count(LOG_WARNING, "/scanned: reading stopped at 4032: the buffer is full"), 1u);
    EXPECT_EQ(failure.buffer_full, 1u);
    EXPECT_TRUE(failure.cut_short());
}

TEST_F(ScanFrame, EachScannerCallIsLoggedAroundIt) {
    LogCapture log;
    g_script = [](scan_ctx *, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next) {
        *next = cursor + (len > 3 ? 3 : len);
        return -1;
    };
    ScanBytes("0123456789", 0, 0, Scripted, 4032);
    EXPECT_EQ(log.Count(LOG_NOTICE, "[0:0]:active_content_text_buf("), 8u);  // 4 calls
    EXPECT_TRUE(log.Contains("[0:0]:active_content_text_buf(0,10) doing: state=0,mask=0 @0/10"));
    EXPECT_TRUE(log.Contains("[0:0]:active_content_text_buf(3,10) done: rc=-1,state=0,mask=0 @3/10"));
}

TEST_F(ScanFrame, MissingChildConsumesNothing) {
    LogCapture log;
    int result = 0;
    EXPECT_EQ(scan_next_buf(nullptr, pre_scan_copy, Record, (const uint8_t *)"abc", 3, 0, 0, 1, &result), 0u);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.Contains("[NULL]:invalid context"));
}

// Fed as a context's child that could not be made, a chunk (in whole units) is passed over and
// counted in the tree's root.
TEST_F(ScanFrame, AChunkForAMissingChildIsPassedOver) {
    CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
    scan_ctx *fork = scan_new_ctx(root.get(), 128, 0);
    int result = 0;
    EXPECT_EQ(scan_next_child_buf(fork, pre_scan_copy, Record, (const uint8_t *)"a\0b\0c", 5, 1, 1, 0, &result), 4u);
    EXPECT_EQ(scan_next_child_buf(fork, pre_scan_copy, Record, (const uint8_t *)"abc", 3, 0, 0, 1, &result), 3u);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(root->unscanned, 7u);
    scan_free_ctx(fork);
}

TEST_F(ScanFrame, SubStreamChunksGrowTheBufferAndFeedTheCapture) {
    CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
    scan_ctx *child = scan_new_child(root.get());
    int result = 0;
    const std::string big = Pattern(1000);
    EXPECT_EQ(scan_next_buf(child, pre_scan_copy, Record, (const uint8_t *)big.data(), big.size(), 0, 0, 0, &result),
              1000u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].bytes, big);
    EXPECT_GE(child->size, 1064u);
    EXPECT_EQ(child->total, 1000u);
    EXPECT_EQ(root->capture_len, 0u);

    // UTF-16 chunks are taken in whole units.
    EXPECT_EQ(scan_next_buf(child, pre_scan_copy, Record, (const uint8_t *)"abcdefg", 7, 1, 1, 0, &result), 6u);

    // A chunk that cannot get its room is dropped.
    {
        LogCapture log;
        size_t huge = (size_t)1 << 33;
        EXPECT_EQ(scan_next_buf(child, pre_scan_copy, Record, (const uint8_t *)big.data(), huge, 0, 0, 0, &result),
                  huge);
        EXPECT_EQ(g_calls.size(), 2u);
        EXPECT_TRUE(log.Contains("[0:1]:scan_increase_buf("));
        EXPECT_TRUE(log.Contains(") failed: -12"));
    }

    // With the capture bit the parent collects the output, as long as it fits 4095 bytes.
    child->flags |= SCAN_FLAG_CAPTURE;
    const std::string a(3000, 'a'), b(1000, 'b'), c(100, 'c');
    for (const std::string *chunk : {&a, &b, &c})
        scan_next_buf(child, pre_scan_copy, Record, (const uint8_t *)chunk->data(), chunk->size(), 0, 0, 0, &result);
    ASSERT_EQ(root->capture_len, 4000u);
    EXPECT_EQ(std::string((const char *)root->capture), a + b);
}

// A scanner that answers 9 for a call with no bytes at the end of input, else consumes all.
int AnswerAtTheEnd(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, size_t len, const uint8_t **next, int enc) {
    g_calls.push_back({ctx, ctx->kind, enc, std::string((const char *)cursor, len), (ctx->flags & SCAN_FLAG_EOF) != 0});
    *next = cursor + len;
    return len == 0 && (ctx->flags & SCAN_FLAG_EOF) ? 9 : 0;
}

// Side readings (forks of the fork scanner and what they make) leave the last 4 contexts to the
// main reading's line, so that its value scanners always get theirs.
TEST_F(ScanFrame, SideReadingsLeaveTheReserve) {
    CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
    for (size_t i = 1; i < SCAN_MAX_CONTEXTS - SCAN_MAIN_RESERVE; ++i) {
        scan_fork *fork = scan_new_fork(root.get(), SCAN_SIDE_READING, pre_scan_copy, Record);
        ASSERT_NE(fork, nullptr) << i;
        scan_push_fork(root.get(), fork);
    }
    EXPECT_EQ(root->count, 60);
    EXPECT_EQ(scan_new_fork(root.get(), SCAN_SIDE_READING, pre_scan_copy, Record), nullptr);
    EXPECT_EQ(scan_new_child(root->forks->ctx), nullptr);  // a side reading's child
    EXPECT_EQ(scan_new_fork(root->forks->ctx, 0, pre_scan_copy, Record), nullptr);  // nor its sniffed fork
    // The main line: a child, its child, and a sniffed fork of that, up to 64.
    scan_ctx *value = scan_new_child(root.get());
    ASSERT_NE(value, nullptr);
    scan_ctx *uri = scan_new_child(value);
    ASSERT_NE(uri, nullptr);
    scan_ctx *payload = scan_new_child(uri);
    ASSERT_NE(payload, nullptr);
    scan_fork *sniffed = scan_new_fork(payload, 0, pre_scan_copy, Record);
    ASSERT_NE(sniffed, nullptr);
    scan_push_fork(payload, sniffed);
    EXPECT_EQ(root->count, 64);
    EXPECT_EQ(scan_new_child(sniffed->ctx), nullptr);
}

// A decoder whose output outgrows its input stops where the room ends: a final chunk is fed again
// until it is used up, its rounds before the last scanned without the end-of-input bit, which the
// context has again afterwards. A chunk that is not final waits for the next feed as before.
TEST_F(ScanFrame, AFinalChunkWhoseDecodingGrowsIsConsumedWhole) {
    struct Row {
        const char *what;
        scan_feed_fn feed;
        int encoding;
        std::string in;
        std::string tail;  // what the decoded stream ends with
    };
    std::string cjk;  // UTF-16LE units U+4E2D, each 3 bytes of UTF-8
    for (int i = 0; i < 300; ++i) cjk += "\x2d\x4e";
    const Row rows[] = {
        {"8-bit text as UTF-8", pre_scan_url_decode, 0, std::string(300, '\xe9') + "<script>", "<script>"},
        {"UTF-16 as UTF-8", pre_scan_url_decode, 1, cjk + Widen("<script>", 1), "<script>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (bool eof_bit : {false, true}) {
            g_calls.clear();
            CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
            scan_ctx *child = scan_new_child(root.get());
            if (eof_bit) child->flags |= SCAN_FLAG_EOF;
            int result = 0;
            const uint8_t *in = (const uint8_t *)row.in.data();
            EXPECT_EQ(scan_next_buf(child, row.feed, Record, in, row.in.size(), row.encoding, 0, BT_DECODE_FINAL,
                                    &result),
                      row.in.size());
            const std::string seen = Seen(child);
            EXPECT_GT(seen.size(), row.in.size());
            EXPECT_EQ(seen.substr(seen.size() - row.tail.size()), row.tail);
            ASSERT_GT(g_calls.size(), 1u);
            for (size_t i = 0; i + 1 < g_calls.size(); ++i) EXPECT_FALSE(g_calls[i].eof) << i;
            EXPECT_EQ(g_calls.back().eof, eof_bit);
            EXPECT_EQ((child->flags & SCAN_FLAG_EOF) != 0, eof_bit);
            EXPECT_EQ(root->unscanned, 0u);
        }
        // Not final: what the room took, the rest left to the caller.
        g_calls.clear();
        CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
        scan_ctx *child = scan_new_child(root.get());
        int result = 0;
        EXPECT_LT(scan_next_buf(child, row.feed, Record, (const uint8_t *)row.in.data(), row.in.size(), row.encoding,
                                0, 0, &result),
                  row.in.size());
    }
}

TEST_F(ScanFrame, LastFeedReachesTheScannerWithoutBytes) {
    struct Row {
        bool eof_bit;
        unsigned final;
        int expected;
    };
    const Row rows[] = {{true, 0, 9}, {true, 2, 9}, {false, 1, 0}, {false, 0, 0}};
    for (const Row &row : rows) {
        g_calls.clear();
        CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
        scan_ctx *child = scan_new_child(root.get());
        int result = 0;
        scan_next_buf(child, pre_scan_copy, AnswerAtTheEnd, (const uint8_t *)"abc", 3, 0, 0, 0, &result);
        EXPECT_EQ(result, 0);
        if (row.eof_bit) child->flags |= SCAN_FLAG_EOF;
        EXPECT_EQ(scan_next_buf(child, pre_scan_copy, AnswerAtTheEnd, nullptr, 0, 0, 0, row.final, &result), 0u);
        EXPECT_EQ(result, row.expected) << row.eof_bit << " " << row.final;
        // Bit 0 of final alone is a last feed too: the scanner still gets its call without bytes.
        EXPECT_EQ(g_calls.size(), row.eof_bit || (row.final & 1) ? 2u : 1u) << row.eof_bit << " " << row.final;
    }
}

TEST_F(ScanFrame, SniffedUtf16StreamIsRescannedByAFork) {
    std::string text;
    for (int i = 0; text.size() < 200; ++i) text += Widen("<p onclick=x>" + std::to_string(i), 1);
    text.resize(200);
    CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
    scan_ctx *child = scan_new_child(root.get());
    // The end comes alone; the fork's scanner answers only to a call without bytes at its end.
    EXPECT_EQ(scan_test::FeedChunks(child, pre_scan_copy, AnswerAtTheEnd, text, 16, 0, -1, 0, true), 9);

    ASSERT_NE(child->forks, nullptr);
    scan_ctx *fork = child->forks->ctx;
    EXPECT_EQ(child->forks->next, nullptr);
    EXPECT_EQ(fork->kind, 1);
    EXPECT_EQ(fork->depth, 2);
    EXPECT_EQ(child->sniffed, 1);
    // Nothing is scanned before the sniffer decides at 128 bytes; then both readings get it all.
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls[0].bytes.size(), 128u);
    EXPECT_EQ(Seen(fork), text);
    EXPECT_EQ(Seen(child), text);
    for (const auto &call : g_calls) EXPECT_EQ(call.encoding, call.ctx == fork ? 1 : 0);
    EXPECT_EQ(fork->total, 200u);
}

TEST_F(ScanFrame, EightBitStreamGetsNoFork) {
    const std::string text = "<a href='javascript:alert(1)'>x</a> and more text";
    CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
    scan_ctx *child = scan_new_child(root.get());
    scan_test::FeedChunks(child, pre_scan_copy, Record, text, 5, 0, -1);
    EXPECT_EQ(child->sniffed, 0);
    EXPECT_EQ(child->forks, nullptr);
    EXPECT_EQ(Seen(child), text);
}

// A short stream that ends while the sniffer is undecided is still scanned, as the sniffer decides
// it with the end; its fork gets the end too.
TEST_F(ScanFrame, ShortUtf16StreamIsScannedAtItsEnd) {
    const std::string text = "\xFF\xFE" + Widen("<b>12345", 1) + std::string("\0\0", 2);
    ASSERT_EQ(text.size(), 20u);
    for (bool end_alone : {false, true}) {
        for (size_t chunk : {20, 4}) {
            g_calls.clear();
            CtxPtr root(scan_new_ctx(nullptr, 4096, 0));
            scan_ctx *child = scan_new_child(root.get());
            scan_test::FeedChunks(child, pre_scan_copy, Record, text, chunk, 0, -1, 0, end_alone);
            ASSERT_NE(child->forks, nullptr) << end_alone << " " << chunk;
            scan_ctx *fork = child->forks->ctx;
            EXPECT_EQ(fork->kind, 1);
            EXPECT_TRUE(fork->flags & SCAN_FLAG_EOF);
            EXPECT_EQ(Seen(fork), text);
            EXPECT_EQ(Seen(child), text);
            for (const auto &call : g_calls) EXPECT_EQ(call.encoding, call.ctx == fork ? 1 : 0);
        }
    }
}

}  // namespace
