// The inventory engine's callbacks on real files: digests against values fixed here (from md5sum,
// sha1sum and sha256sum), which items are computed and flagged, failures that leave the output as
// it was, and data types from the stand-in scan engine on a context of the caller's.
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "metainv_fixture.h"
#include "metainv_helpers.h"
#include "sk_engine.h"
#include "sk_file_plugin.h"
#include "xeld_log_capture.h"
#include "xeld_process.h"
#include "xeld_test_util.h"

namespace {

using metainv_test::EngineTrace;
using metainv_test::MetaQuery;
using metainv_test::ScopedEnv;
using xeld_test::TempDir;
using xeld_test::WriteFile;

// The three content digests are handled as one set: a request for any one of them has HashHelper
// compute and flag all three, except that FIPS mode leaves MD5 out. Expectations therefore compare
// with this whole mask, not with the bit asked for.
const uint32_t kContent = KVINV_META_MD5 | KVINV_META_SHA1 | KVINV_META_SHA256;

// 10,000 bytes of (i * 7 + 3) mod 256: more than two read blocks, the last one short.
std::string TenThousandBytes() {
    // The bytes run 3, 10, 17 and so on; i = 36 gives 255 and i = 37 wraps to 6. The fixed digests
    // of the ten-thousand file hold only for this formula and length, so a change to either needs
    // new values in both tests that use it.
    std::string bytes;
    for (int i = 0; i < 10000; i++) bytes += static_cast<char>((i * 7 + 3) % 256);
    return bytes;
}

// The hexadecimal text of n bytes 0x5a, what a test leaves in a field before the call.
std::string Filled(size_t n) {
    // Two lower-case digits per byte, the form the query's digest getters return: Filled(16) is 32
    // characters and stands for an MD5 field, Filled(20) is 40 and stands for a SHA-1 field.
    std::string text;
    for (size_t i = 0; i < n; i++) text += "5a";
    return text;
}

class HashHelperTest : public ::testing::Test {
protected:
    // Both flags are globals that outlive a test. They are cleared here and not at the end of a
    // test body, because a failed ASSERT leaves the body early; a FIPS flag left on would take MD5
    // out of the next test's results.
    void TearDown() override {
        xeld_fips_mode_on = 0;
        xeld_running_on_kvva = 0;
    }
    std::string File(const std::string &name, const std::string &content) {
        WriteFile(dir_ / name, content);
        return dir_ / name;
    }

    TempDir dir_;
    LogCapture log_;
};

// The context has no plug-in here, so HashHelper opens the query's path itself. The three sizes
// cover a file with nothing to read, one short block, and several blocks with a short last one.
TEST_F(HashHelperTest, DigestsOfRealFiles) {
    const struct {
        const char *name;
        std::string content;
        const char *md5, *sha1, *sha256;
    } cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"ten-thousand", TenThousandBytes(), "941546d1c333e2f0d9efd902e5cb94b7",
         "504bab9f255da75e2c3c08dfbc11061a05996bbf",
         "6e97d8601cb17906a4819e0fcc8d03150d3e4331353ecaa516c0084cadad54dd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MetaQuery q(File(c.name, c.content), kContent);
        EXPECT_EQ(0, HashHelper(&q.input, &q.output, &q.context));
        EXPECT_EQ(kContent, q.output.result_flags);
        EXPECT_EQ(c.md5, q.Md5());
        EXPECT_EQ(c.sha1, q.Sha1());
        EXPECT_EQ(c.sha256, q.Sha256());
    }
    // Digest lines are upper case: the SHA-1's byte 0xab is "AB".
    EXPECT_TRUE(log_.Contains("SHA1: 504BAB9F255DA75E2C3C08DFBC11061A05996BBF, target=" + dir_ / "ten-thousand"));
}

// The path digest is that of the path text, here "abc" read through the caller's plug-in.
TEST_F(HashHelperTest, PathDigestIsThatOfThePathText) {
    // The plug-in is open on a file holding "x" while the query's path is "abc", so a digest of
    // the contents could not pass for the digest of the path.
    SKIOPlugIn *plugin = sk_file_plugin_open(File("content", "x").c_str(), nullptr);
    ASSERT_NE(nullptr, plugin);
    MetaQuery q("abc", KVINV_META_PATH_SHA1);
    q.context.plugin = plugin;
    EXPECT_EQ(0, HashHelper(&q.input, &q.output, &q.context));
    // Only the path digest was asked for, yet the content digests are flagged too: one missing
    // item is enough to have the whole set computed.
    EXPECT_EQ(kContent | KVINV_META_PATH_SHA1, q.output.result_flags);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", q.PathSha1());
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[HASH] Calculate file path SHA1: abc (3)"));
    EXPECT_TRUE(log_.Contains("SHA1 PATH: A9993E364706816ABA3E25717850C26C9CD0D89D, target=abc"));
    // A plug-in put in the context stays the caller's. HashHelper only uses it, so the test
    // releases it once the call is over.
    plugin->cf_Release(plugin);
}

// Which items a call computes and flags, by query flags, result flags on entry and FIPS mode. A
// plug-in whose seek and read fail shows whether the file was touched at all.
TEST_F(HashHelperTest, WantedItemsAndFlags) {
    const std::string path = File("abc", "abc");
    const struct {
        const char *name;
        // query is what the caller asks for, present the result flags already set on entry. Work
        // is needed only when a digest bit in query is missing from present; a bit that is not a
        // digest, such as the data type, starts nothing and is carried through.
        uint32_t query, present;
        int fips;
        bool touches_file;
        uint32_t result_flags;
    } cases[] = {
        {"nothing asked", 0, 0, 0, false, 0},
        {"everything present", kContent | KVINV_META_PATH_SHA1, kContent | KVINV_META_PATH_SHA1, 0, false,
         kContent | KVINV_META_PATH_SHA1},
        {"only the data type", KVINV_META_DATA_TYPE, 0, 0, false, 0},
        {"one digest brings all three", KVINV_META_SHA256, 0, 0, true, kContent},
        {"only the path, digests present", kContent | KVINV_META_PATH_SHA1, kContent, 0, true,
         kContent | KVINV_META_PATH_SHA1},
        {"fips: no md5", KVINV_META_MD5, 0, 1, true, KVINV_META_SHA1 | KVINV_META_SHA256},
        {"other flags stay", KVINV_META_SHA1, KVINV_META_DATA_TYPE, 0, true, kContent | KVINV_META_DATA_TYPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        xeld_fips_mode_on = c.fips;
        sk_file_plugin_options failing = {};
        // A failed seek or read makes HashHelper return 1, as the next test shows. With both
        // failing from the first call, the 0 expected below proves that the file was left alone.
        failing.fail = SK_FILE_OP_SEEK | SK_FILE_OP_READ;
        SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), c.touches_file ? nullptr : &failing);
        ASSERT_NE(nullptr, plugin);
        MetaQuery q("abc", c.query);
        q.context.plugin = plugin;
        q.output.result_flags = c.present;
        // The fill tells a field left alone from one cleared or computed. In the FIPS row MD5 must
        // still read 5a sixteen times, so it is neither flagged nor written.
        memset(q.output.md5, 0x5a, sizeof q.output.md5);
        memset(q.output.sha1, 0x5a, sizeof q.output.sha1);  // recomputed although present
        EXPECT_EQ(0, HashHelper(&q.input, &q.output, &q.context));
        EXPECT_EQ(c.result_flags, q.output.result_flags);
        if (c.touches_file) {
            EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", q.Sha1());
            EXPECT_EQ(c.fips ? Filled(16) : "900150983cd24fb0d6963f7d28e17f72", q.Md5());
        } else {
            EXPECT_EQ(Filled(20), q.Sha1());
        }
        plugin->cf_Release(plugin);
    }
}

// Failures of the caller's plug-in: the result and flags on entry, and whether the final seek ran.
TEST_F(HashHelperTest, PlugInFailuresLeaveTheFlagsAsOnEntry) {
    const std::string path = File("ten-thousand", TenThousandBytes());
    const struct {
        const char *name;
        uint32_t fail;
        // The number of calls of the failing operation that succeed first. HashHelper seeks three
        // times in this query, so 0, 1 and 2 pick out one seek each; failing the third is only
        // logged and the result stays 0. For reads, 1 lets the first block through and fails the
        // second.
        int32_t fail_after;
        int rc;
        const char *line;
    } cases[] = {
        {"first seek", SK_FILE_OP_SEEK, 0, 1, "[HASH] File seek failed: rc=-1, file="},
        {"second read", SK_FILE_OP_READ, 1, 1, "[HashValues] Read file content failed: rc=-1, file="},
        {"seek after the digests", SK_FILE_OP_SEEK, 1, 1, "[HASH] File seek failed: rc=-1, file="},
        {"last seek only", SK_FILE_OP_SEEK, 2, 0, "[HashValues] File seek failed: rc=-1, file="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sk_file_plugin_options options = {};
        options.fail = c.fail;
        options.fail_after = c.fail_after;
        SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), &options);
        ASSERT_NE(nullptr, plugin);
        MetaQuery q(path, KVINV_META_SHA1 | KVINV_META_PATH_SHA1);
        q.context.plugin = plugin;
        // A flag set beforehand shows both outcomes: a failure must leave exactly this flag, a
        // success must add the digests to it.
        q.output.result_flags = KVINV_META_DATA_TYPE;
        EXPECT_EQ(c.rc, HashHelper(&q.input, &q.output, &q.context));
        EXPECT_EQ(c.rc == 0 ? kContent | KVINV_META_PATH_SHA1 | KVINV_META_DATA_TYPE : KVINV_META_DATA_TYPE,
                  q.output.result_flags);
        // Forty zeros are the field as it was before the call. Even when the seek after the
        // digests fails, no finished digest reaches the caller.
        EXPECT_EQ(c.rc == 0 ? "504bab9f255da75e2c3c08dfbc11061a05996bbf" : std::string(40, '0'), q.Sha1());
        EXPECT_TRUE(log_.Contains(c.line + path)) << c.line;
        plugin->cf_Release(plugin);
    }
}

// No plug-in to be had: 3 from both callbacks, nothing written, no file held open.
TEST_F(HashHelperTest, NoUsablePlugIn) {
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string file = File("abc", "abc");
    const struct {
        const char *name;
        std::string path;
        bool kvva;
        // Null in the appliance row: its file is a regular one that could be opened, and the
        // refusal comes from the global flag, so there is no open line to look for.
        const char *open_line;
    } cases[] = {
        {"missing file", dir_ / "missing", false, "open("},
        {"fifo, which would block an open", fifo, false, "open("},
        {"directory", dir_.path(), false, "open("},
        {"device, which never ends", "/dev/zero", false, "open("},
        {"virtual appliance", file, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        xeld_running_on_kvva = c.kvva;
        MetaQuery q(c.path, kContent | KVINV_META_DATA_TYPE);
        int64_t slot = 1;  // a context handle, so that only the plug-in is missing
        q.context.skc_slot = &slot;
        EXPECT_EQ(3, HashHelper(&q.input, &q.output, &q.context));
        EXPECT_EQ(3, FileTypeHelper(&q.input, &q.output, &q.context));
        EXPECT_EQ(0u, q.output.result_flags);
        if (c.open_line) {
            // Two lines per path, because each callback tries to open the file for itself and
            // neither leaves a plug-in behind for the other.
            EXPECT_EQ(2u, log_.Count(LOG_ERR, c.open_line + c.path + ") failed"));
        }
    }
    // One line per row from each callback, counted before the further calls below can add to them.
    EXPECT_EQ(5u, log_.Count(LOG_ERR, "Invalid IOPlugin for Hash calculation"));
    EXPECT_EQ(5u, log_.Count(LOG_ERR, "Invalid IOPlugin for file type calculation"));

    MetaQuery q(file, kContent | KVINV_META_DATA_TYPE);
    EXPECT_EQ(3, HashHelper(&q.input, &q.output, nullptr)) << "no user context";
    EXPECT_EQ(3, FileTypeHelper(&q.input, &q.output, nullptr));
    sk_file_plugin_options no_read = {};
    // omit takes the read operation out of the plug-in, where fail would have it return an error.
    // The plug-in is then refused as unusable with 3, not with the 1 of a read that failed.
    no_read.omit = SK_FILE_OP_READ;
    SKIOPlugIn *plugin = sk_file_plugin_open(file.c_str(), &no_read);
    q.context.plugin = plugin;
    EXPECT_EQ(3, HashHelper(&q.input, &q.output, &q.context)) << "a plug-in that cannot read";
    plugin->cf_Release(plugin);
}

// Data types on a context of the caller's, which stays the caller's: the engine's pair, its
// "not recognised" and its failures.
class FileTypeHelperTest : public HashHelperTest {
protected:
    void SetUp() override { ASSERT_EQ(0, SKInit(0, "XEL", 0, &context_)); }
    // The count is taken before the fixture's own SKQuit, which ends the same context. The base
    // TearDown has to be called by hand, since this override replaces it and the global flags
    // would otherwise stay as a test left them.
    void TearDown() override {
        EXPECT_EQ(0u, trace_.Quits(context_)) << "the caller's context is not ended";
        SKQuit(context_);
        HashHelperTest::TearDown();
    }

    // The trace file lies in the base class's directory, which is built before this member and
    // removed after it. As a member, the trace is also in place before SetUp calls SKInit.
    EngineTrace trace_{dir_ / "trace"};
    SKHandle context_ = 0;
};

TEST_F(FileTypeHelperTest, TypesAndFailuresOfTheEngine) {
    const std::string text = File("text", "plain text\n");
    const std::string empty = File("empty", "");
    const struct {
        const char *name;
        const std::string &path;
        std::string chosen_pair, failure;
        int rc;
        int32_t type, subtype;
        bool flagged;
    } cases[] = {
        {"text", text, "", "", 0, 29, 0, true},
        {"chosen pair", text, "4002,-1", "", 0, 4002, -1, true},
        {"subtype 0xffff is -1", text, "4002,0xffff", "", 0, 4002, -1, true},
        {"empty: not recognised", empty, "", "", 0, -2, -2, true},
        {"not recognised, no pair written", text, "", "SKResourceDataType=-2", 0, -2, -2, true},
        {"engine failure", text, "4002,-1", "SKResourceDataType=-8", 1, -1, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv pair("XELD_SK_DATA_TYPE", c.chosen_pair);
        ScopedEnv failure("XELD_SK_FAIL", c.failure);
        MetaQuery q(c.path, KVINV_META_DATA_TYPE | KVINV_META_SHA1);
        // No row expects 7, so every row proves that both fields are written. That includes the
        // engine failure, which sets them to -1 without raising the flag.
        q.output.data_type = q.output.data_subtype = 7;
        q.context.skc_slot = &context_;
        EXPECT_EQ(c.rc, FileTypeHelper(&q.input, &q.output, &q.context));
        EXPECT_EQ(c.type, q.output.data_type);
        // The subtype 0xffff is 65,535, which as a signed 16-bit number is -1, so that row must
        // end like the one before it.
        EXPECT_EQ(c.subtype, q.output.data_subtype);
        // Not recognised counts as an answer: -2 is flagged and the call returns 0. Any caller
        // that keeps the flags then has it as present, while after -8 the type is still open.
        EXPECT_EQ(c.flagged ? KVINV_META_DATA_TYPE : 0u, q.output.result_flags);
    }
    EXPECT_EQ(1u, log_.Count(LOG_INFO, "File type dt_type(29/0) for file=" + text));
    EXPECT_EQ(2u, log_.Count(LOG_INFO, "File type dt_type unknown for file="));
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "SKResourceDataType() failed: -8"));
    // One engine call for each of the six rows, so the empty file too is put to the engine and not
    // decided beforehand.
    EXPECT_EQ(6u, trace_.Calls("SKResourceDataType").size());
}

TEST_F(FileTypeHelperTest, NothingToDoOrNoContext) {
    const std::string text = File("text", "plain text\n");
    MetaQuery present(text, KVINV_META_DATA_TYPE);
    present.output.result_flags = KVINV_META_DATA_TYPE;
    present.context.skc_slot = &context_;
    EXPECT_EQ(0, FileTypeHelper(&present.input, &present.output, &present.context));
    // Still the value it had before the call: with the flag present on entry the helper returns 0
    // without writing a type.
    EXPECT_EQ(0, present.output.data_type);

    SKHandle none = 0;
    MetaQuery zero(text, KVINV_META_DATA_TYPE);
    zero.context.skc_slot = &none;
    // The slot pointer is valid and the file can be opened, so the zero handle alone causes this
    // 3. A missing plug-in gives the same result, and only the log line tells the two apart.
    EXPECT_EQ(3, FileTypeHelper(&zero.input, &zero.output, &zero.context));
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "Invalid skc for file type calculation"));
    EXPECT_TRUE(trace_.Calls("SKResourceDataType").empty());
}

}  // namespace
