// Small exported helpers: command lines, GUIDs, time conversions, atomic counters, reference-counted buffer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xeld_atomic.h"
#include "xeld_buffer.h"
#include "xeld_cmdline.h"
#include "xeld_guid.h"
#include "xeld_time.h"

// The directory and file name are joined with a slash into one quoted word, and each argument is
// quoted separately up to the nullptr that ends the list. A shell cannot escape a quote inside
// single quotes, so it's becomes 'it'\''s': close, an escaped quote, reopen. The suffix goes in
// unquoted, otherwise its redirections would reach the command as plain text.
TEST(Cmdline, QuotesDirectoryFileAndArgumentsAndKeepsSuffix) {
    char buf[256];
    const char *args[] = {"it's", "plain", nullptr};
    ASSERT_EQ(0, xeld_gen_cmdline(buf, sizeof buf, "/opt/kv_agent", "kv_am.cleanup", args, "> /dev/null 2>&1"));
    EXPECT_STREQ("'/opt/kv_agent/kv_am.cleanup' 'it'\\''s' 'plain' > /dev/null 2>&1", buf);
}

// An empty file name adds no slash after the directory, an empty suffix adds no trailing space,
// and a null argument list counts as no arguments.
TEST(Cmdline, EmptyFileNameAndSuffixAreLeftOut) {
    char buf[64];
    ASSERT_EQ(0, xeld_gen_cmdline(buf, sizeof buf, "/bin/true", "", nullptr, ""));
    EXPECT_STREQ("'/bin/true'", buf);
}

TEST(Cmdline, CutLineAnswersMinusOneAndStaysTerminated) {
    const char *args[] = {"it's", nullptr};
    // The quoted path alone is 29 characters, so even the largest of these sizes cuts the line
    // within its first word; size 1 has room for the terminator only.
    for (size_t size : {1u, 5u, 20u, 29u}) {
        // Filled with 'x' so that a terminator found later must have been written by the call.
        std::vector<char> buf(size, 'x');
        EXPECT_EQ(-1, xeld_gen_cmdline(buf.data(), size, "/opt/kv_agent", "kv_am.cleanup", args, ">x"))
            << size;
        EXPECT_LT(strlen(buf.data()), size) << size;
    }
    // The whole line is 42 characters: 42 bytes leave no room for the terminator, 43 fit.
    char short_by_one[42];
    EXPECT_EQ(-1, xeld_gen_cmdline(short_by_one, sizeof short_by_one, "/opt/kv_agent", "kv_am.cleanup", args, ">x"));
    char fits[43];
    EXPECT_EQ(0, xeld_gen_cmdline(fits, sizeof fits, "/opt/kv_agent", "kv_am.cleanup", args, ">x"));
    EXPECT_EQ(42u, strlen(fits));
}

TEST(Cmdline, EscapeNeverSplitsAQuote) {
    char buf[5];
    // After "a" only 3 characters and the terminator are left: the quote's four are not split.
    EXPECT_EQ(1, escape_snprintf(buf, sizeof buf, "a'b"));
    EXPECT_STREQ("a", buf);
    char big[16];
    // The result is the number of characters written without the terminator: 6 for the whole text
    // here, 1 for the cut one above.
    EXPECT_EQ(6, escape_snprintf(big, sizeof big, "a'b"));
    EXPECT_STREQ("a'\\''b", big);
}

TEST(Guid, Version4TextsAreDistinct) {
    std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen, variants;
    for (int i = 0; i < 1000; i++) {
        char *guid = xeld_gen_guid();
        ASSERT_NE(nullptr, guid);
        EXPECT_TRUE(std::regex_match(guid, form)) << guid;
        seen.insert(guid);
        // Index 19 is the first digit of the fourth group (8+1+4+1+4+1 characters precede it),
        // which the pattern limits to 8, 9, A or B. Over 1000 random ids all four must turn up, so
        // a fixed digit fails.
        variants.insert(std::string(1, guid[19]));
        free(guid);
    }
    EXPECT_EQ(1000u, seen.size());
    EXPECT_EQ(4u, variants.size());
}

TEST(Guid, ForkedProcessesDoNotRepeatEachOther) {
    // Processes that start alike (same second, same image) must still draw different ids.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char *guid = xeld_gen_guid();
        ssize_t n = guid ? write(fds[1], guid, 36) : -1;
        // _exit keeps the child from running the test program's exit handlers or flushing its
        // copied stdio buffers.
        _exit(n == 36 ? 0 : 1);
    }
    // With the parent's write end closed, a child that fails before writing gives the read an end
    // of file instead of blocking it forever.
    close(fds[1]);
    char *mine = xeld_gen_guid();
    // Only the 36 characters travel through the pipe; the zeroed 37th byte terminates them.
    char theirs[37] = "";
    EXPECT_EQ(36, read(fds[0], theirs, 36));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, status);
    ASSERT_NE(nullptr, mine);
    EXPECT_STRNE(mine, theirs);
    free(mine);
}

// Conversions to a coarser unit cut off the remainder and do not round: 2999 ms is 2 s.
TEST(Time, Conversions) {
    struct Row {
        uint64_t (*fn)(uint64_t);
        uint64_t in, out;
    } rows[] = {
        {XELDTimeNsToSec, 2999999999ULL, 2}, {XELDTimeNsToMs, 2999999ULL, 2}, {XELDTimeNsToUs, 2999, 2},
        {XELDTimeSecToMs, 3, 3000},          {XELDTimeSecToUs, 3, 3000000},   {XELDTimeSecToNs, 3, 3000000000ULL},
        {XELDTimeMsToSec, 2999, 2},          {XELDTimeMsToUs, 3, 3000},       {XELDTimeMsToNs, 3, 3000000},
        {XELDTimeUsToSec, 2999999, 2},       {XELDTimeUsToMs, 2999, 2},       {XELDTimeUsToNs, 3, 3000},
    };
    for (const Row &r : rows) EXPECT_EQ(r.out, r.fn(r.in)) << r.in;
}

TEST(Time, AbsoluteTimeIsNormalised) {
    struct timespec now = {100, 600000000}, out;
    // 600000000 ns plus 400000 us is exactly one second, so the carry must happen at 1000000000
    // itself and leave 0 ns.
    XELDTimeAddUs(&out, &now, 400000);
    EXPECT_EQ(101, out.tv_sec);
    EXPECT_EQ(0, out.tv_nsec);
    XELDTimeAddUs(&out, &now, 2500000);
    EXPECT_EQ(103, out.tv_sec);
    EXPECT_EQ(100000000, out.tv_nsec);

    uint64_t before = XELDTimeGetTimeStampNS();
    XELDTimeUpdateAddAbsTimeWithUs(&out, 1000000);
    EXPECT_LT(out.tv_nsec, 1000000000);
    // Only a lower bound can be checked, since time passes between the two calls.
    EXPECT_GE((uint64_t)out.tv_sec * 1000000000ULL + out.tv_nsec, before + 1000000000ULL);
}

// The nanosecond part is dropped: 10 s and 999 ns give 10000000000.
TEST(Time, StatTimesCountWholeSeconds) {
    struct stat st = {};
    st.st_atim = {10, 999};
    st.st_mtim = {20, 1};
    st.st_ctim = {30, 5};
    uint64_t a, m, c;
    XELDTimeStatToNs(&st, &a, &m, &c);
    EXPECT_EQ(10000000000ULL, a);
    EXPECT_EQ(20000000000ULL, m);
    EXPECT_EQ(30000000000ULL, c);
}

TEST(Atomic, CountersReturnTheNewValueUnderContention) {
    int32_t i32 = 0;
    uint64_t u64 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                xeld_atomic_increment_32(&i32);
                xeld_atomic_add_u64(&u64, 2);
            }
        });
    for (auto &t : threads) t.join();
    // 8 threads of 10000 rounds make 80000 increments, and 160000 for the steps of two; a lost
    // update would leave a total short.
    EXPECT_EQ(80000, xeld_atomic_read_32(&i32));
    EXPECT_EQ(160000u, xeld_atomic_read_u64(&u64));
    EXPECT_EQ(79999, xeld_atomic_decrement_32(&i32));
    uint32_t u32 = 0;
    // Unsigned decrement wraps from 0 to the largest value.
    EXPECT_EQ(0xffffffffu, xeld_atomic_decrement_u32(&u32));
    int64_t i64 = 5;
    EXPECT_EQ(-5, xeld_atomic_add_64(&i64, -10));
}

TEST(Buffer, LastReleaseFreesAndAFreshBufferIsNotFreed) {
    // A new buffer starts with a count of 0, so whoever allocates it must still take a reference
    // before a release can free it.
    xeld_buffer *b = xeld_buffer_alloc(malloc(32));
    ASSERT_NE(nullptr, b);
    xeld_buffer_release(b);  // nobody holds it yet: nothing happens
    EXPECT_EQ(0, b->refcount);
    EXPECT_EQ(b, xeld_buffer_addref(b));
    xeld_buffer_addref(b);
    xeld_buffer_release(b);
    EXPECT_EQ(1, b->refcount);
    xeld_buffer_release(b);  // frees data and buffer (AddressSanitizer sees a leak otherwise)
    xeld_buffer_release(nullptr);
}
