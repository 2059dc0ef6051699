// File hashes of a scan result through the metadata utility over a real file's plug-in: the
// values against OpenSSL over the same bytes, the size limit, what a second call computes, and
// what a failure keeps.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include "scanctrl_hash.h"
#include "sk_file_plugin.h"
#include "xeld_log_capture.h"
#include "xeld_scan.h"
#include "xeld_test_util.h"

namespace {

// Computes the expected value without the code under test. The length comes from EVP_Digest, so
// the same helper serves digests of different sizes.
std::string Digest(const EVP_MD *md, const std::string &bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
    return xeld_test::Hex(out, n);
}

// A fixed seed gives the same bytes on every run, and different seeds give the tests distinct
// contents.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes) c = (char)(gen() & 0xff);
    return bytes;
}

class Hashes : public testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a forced failure left in the environment cannot reach
    // the next test.
    void TearDown() override {
        unsetenv("XELD_METAINV_FAIL");
        xeld_event_free_scan_result(result_);
        xeld_event_free_ioplugin(plugin_);
    }

    // The file with these bytes behind a fresh result and plug-in; the limit is the file's size.
    void Open(const std::string &bytes, uint32_t wanted) {
        path_ = dir_ / "sample.bin";
        xeld_test::WriteFile(path_, bytes);
        // Releases what an earlier call left, so a test may open several contents in turn. On the
        // first call both pointers are still null.
        xeld_event_free_scan_result(result_);
        xeld_event_free_ioplugin(plugin_);
        plugin_ = sk_file_plugin_open(path_.c_str(), nullptr);
        ASSERT_NE(nullptr, plugin_);
        result_ = xeld_event_new_scan_result();
        result_->path = strdup(path_.c_str());
        // The size is set by hand, since no scan fills this result; it must agree with the file
        // for the limit check to mean anything.
        result_->size = bytes.size();
        result_->scan_id = 0x5ca17;
        result_->hash_config = {1, (uint32_t)bytes.size(), wanted};
    }

    static std::string Text(const char *text) { return text ? text : "(none)"; }
    // Reads a fixed number of bytes, so it suits the binary SHA-1 outputs and nothing shorter.
    static std::string Raw(const uint8_t *raw) { return raw ? xeld_test::Hex(raw, XELD_SHA1_SIZE) : "(none)"; }

    // The types done and their outputs against OpenSSL.
    void ExpectHashes(const std::string &bytes, uint32_t types) {
        // An exact comparison, so a hash computed without being asked for is an error too. With
        // types 0 this is the one check made.
        EXPECT_EQ(types, result_->hashes_done);
        if (types & XELD_HASH_MD5) {
            EXPECT_EQ(Digest(EVP_md5(), bytes), Text(result_->file_md5));
        }
        if (types & XELD_HASH_SHA1) {
            EXPECT_EQ(Digest(EVP_sha1(), bytes), Text(result_->file_sha1));
            EXPECT_EQ(Digest(EVP_sha1(), bytes), Raw(result_->file_sha1_bin));
            // The path hashes cover the text of the path, not the file's bytes, and they come with
            // the SHA-1 type.
            EXPECT_EQ(Digest(EVP_sha1(), path_), Text(result_->file_path_sha1));
            EXPECT_EQ(Digest(EVP_sha1(), path_), Raw(result_->file_path_sha1_bin));
        }
        if (types & XELD_HASH_SHA256) {
            EXPECT_EQ(Digest(EVP_sha256(), bytes), Text(result_->file_sha256));
        }
    }

    // Only the outputs of these types are allocated.
    void ExpectOutputsOnly(uint32_t types) {
        // Compares in both directions: a wanted output must exist, and an unwanted one must be
        // null.
        EXPECT_EQ((types & XELD_HASH_MD5) != 0, result_->file_md5 != nullptr);
        EXPECT_EQ((types & XELD_HASH_SHA1) != 0, result_->file_sha1 != nullptr);
        EXPECT_EQ((types & XELD_HASH_SHA1) != 0, result_->file_sha1_bin != nullptr);
        EXPECT_EQ((types & XELD_HASH_SHA1) != 0, result_->file_path_sha1 != nullptr);
        EXPECT_EQ((types & XELD_HASH_SHA1) != 0, result_->file_path_sha1_bin != nullptr);
        EXPECT_EQ((types & XELD_HASH_SHA256) != 0, result_->file_sha256 != nullptr);
    }

    xeld_test::TempDir dir_;
    std::string path_;
    SKIOPlugIn *plugin_ = nullptr;
    xeld_scan_result *result_ = nullptr;
};

TEST_F(Hashes, MatchOpenSSLOverTheSameBytes) {
    // For the empty content Open sets a limit of 0, and the file is still hashed because its size
    // does not exceed that limit.
    const std::string contents[] = {"", "x", RandomBytes(300 * 1024 + 7, 1)};  // the last spans blocks
    for (const std::string &bytes : contents) {
        SCOPED_TRACE(bytes.size());
        // All types, each type alone, and MD5 with SHA-256, which leaves out the type in the
        // middle.
        for (uint32_t wanted : {0x7u, 0x1u, 0x2u, 0x4u, 0x5u}) {
            SCOPED_TRACE(wanted);
            Open(bytes, wanted);
            ASSERT_EQ(SCTRL_HASH_OK, SctrlCalculateFileHashes(plugin_, result_));
            ExpectHashes(bytes, wanted);
            ExpectOutputsOnly(wanted);
        }
    }
}

TEST_F(Hashes, AFileOfTheLimitIsHashedOneByteMoreIsNot) {
    const std::string bytes = RandomBytes(4096, 2);
    Open(bytes, 0x7);
    result_->hash_config.max_file_size = 4096;
    EXPECT_EQ(SCTRL_HASH_OK, SctrlCalculateFileHashes(plugin_, result_));
    ExpectHashes(bytes, 0x7);

    Open(bytes + "y", 0x7);
    // Open has just set the limit to the new size of 4097, so it must be lowered again for the
    // file to be one byte too large.
    result_->hash_config.max_file_size = 4096;
    LogCapture log;
    EXPECT_EQ(SCTRL_HASH_FILE_TOO_LARGE, SctrlCalculateFileHashes(plugin_, result_));
    ExpectHashes(bytes, 0);
    ExpectOutputsOnly(0);
    EXPECT_EQ(1u, log.Count(LOG_INFO, "[SCAN/5CA17] Skip calculating hashes: file size (4097) > "
                                      "maxHashFileSizeBytes(4096), file=" + path_));
}

// The file changes between the calls, so a recomputed hash would show.
TEST_F(Hashes, ASecondCallComputesOnlyWhatIsMissing) {
    // Both contents have 5000 bytes, so the size stored in the result stays right after the file
    // is rewritten.
    const std::string first = RandomBytes(5000, 3), second = RandomBytes(5000, 4);
    Open(first, XELD_HASH_MD5);
    ASSERT_EQ(SCTRL_HASH_OK, SctrlCalculateFileHashes(plugin_, result_));
    std::string md5 = Text(result_->file_md5);
    xeld_test::WriteFile(path_, second);

    // The mask passed here decides, not the configuration, which still asks for MD5 alone. MD5
    // must keep the value of the first content while the two added hashes describe the second.
    ASSERT_EQ(SCTRL_HASH_OK, _SctrlCalculateFileHashes(plugin_, result_, 0x7));
    EXPECT_EQ(0x7u, result_->hashes_done);
    EXPECT_EQ(md5, Text(result_->file_md5));
    EXPECT_EQ(Digest(EVP_sha1(), second), Text(result_->file_sha1));
    EXPECT_EQ(Digest(EVP_sha256(), second), Text(result_->file_sha256));

    // Nothing missing: no query, so even a failing plug-in changes nothing.
    setenv("XELD_METAINV_FAIL", "QueryMeta", 1);
    EXPECT_EQ(SCTRL_HASH_OK, _SctrlCalculateFileHashes(plugin_, result_, 0x7));
    EXPECT_EQ(0x7u, result_->hashes_done);
}

TEST_F(Hashes, TheQuarantineAsksSha1Only) {
    const std::string bytes = RandomBytes(777, 5);
    // The configuration asks for all three types, so getting SHA-1 alone shows that this entry
    // point ignores the wanted mask.
    Open(bytes, 0x7);
    ASSERT_EQ(SCTRL_HASH_OK, SctrlCalculateFileSHA1Hash(plugin_, result_));
    ExpectHashes(bytes, XELD_HASH_SHA1);
    ExpectOutputsOnly(XELD_HASH_SHA1);
}

// A failure while SHA-256 was to be computed drops every hash of the result, those of an earlier
// call too; any other failure keeps what was computed.
TEST_F(Hashes, WhatAFailureKeeps) {
    struct FailCase {
        const char *name;
        uint32_t before;  // computed by a first call
        uint32_t wanted;
        // Names the step that is made to fail. A number after a colon sets the utility's return
        // code, as in "GetFileMD5String:7"; without one the log shows 9.
        const char *failing;  // XELD_METAINV_FAIL, or NULL for a plug-in whose reads fail
        int rc;
        // The types that must still be marked done and hold correct values after the failure.
        uint32_t kept;
        const char *line;
    };
    // Without SHA-256 in the mask, finished work survives: when the path's SHA-1 cannot be read,
    // the MD5 computed before it in the same call stays (0x1). With SHA-256 wanted, even the MD5
    // of a previous call is lost and 0 remains. The last row's line stops before the return code.
    const FailCase cases[] = {
        {"SHA-256 read", 0, 0x7, "GetFileSHA256String", SCTRL_HASH_READ_FAILED, 0,
         "GetFileSHA256String() failed: mataInvUtilRc=9"},
        {"SHA-1 read, no SHA-256", 0, 0x3, "GetFilePathSHA1String", SCTRL_HASH_READ_FAILED, 0x1,
         "GetFilePathSHA1String() failed: mataInvUtilRc=9"},
        {"MD5 read, no SHA-256", XELD_HASH_SHA1, 0x3, "GetFileMD5String:7", SCTRL_HASH_READ_FAILED, 0x2,
         "GetFileMD5String() failed: mataInvUtilRc=7"},
        {"query with SHA-256", XELD_HASH_MD5, 0x7, "QueryMeta", SCTRL_HASH_QUERY_FAILED, 0,
         "QueryMeta() failed: mataInvUtilRc=9"},
        {"query without SHA-256", XELD_HASH_MD5, 0x3, "QueryMeta", SCTRL_HASH_QUERY_FAILED, 0x1,
         "QueryMeta() failed: mataInvUtilRc=9"},
        {"plug-in read, SHA-256 too", XELD_HASH_MD5, 0x7, nullptr, SCTRL_HASH_QUERY_FAILED, 0,
         "QueryMeta() failed: mataInvUtilRc="},
    };
    const std::string bytes = RandomBytes(10000, 6);
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        Open(bytes, c.wanted);
        if (c.before) {
            // Runs before any failure is set up, so these hashes are really present when the
            // second call fails.
            ASSERT_EQ(SCTRL_HASH_OK, _SctrlCalculateFileHashes(plugin_, result_, c.before));
        }
        if (c.failing) {
            setenv("XELD_METAINV_FAIL", c.failing, 1);
        } else {
            sk_file_plugin_options failing_reads{};
            failing_reads.fail = SK_FILE_OP_READ;
            // Only the plug-in is replaced. The result stays, and with it the hashes of the first
            // call, whose fate this case checks.
            xeld_event_free_ioplugin(plugin_);
            plugin_ = sk_file_plugin_open(path_.c_str(), &failing_reads);
        }
        LogCapture log;
        EXPECT_EQ(c.rc, _SctrlCalculateFileHashes(plugin_, result_, c.wanted));
        // Cleared right after the call, or the first call of the next row would fail as well.
        unsetenv("XELD_METAINV_FAIL");
        EXPECT_EQ(1u, log.Count(LOG_ERR, std::string("[SCAN/5CA17] ") + c.line));
        ExpectHashes(bytes, c.kept);
        if (c.wanted & XELD_HASH_SHA256) {
            ExpectOutputsOnly(0);  // freed, not only marked undone
        }
    }
}

TEST_F(Hashes, MissingArguments) {
    Open("abc", 0x7);
    LogCapture log;
    EXPECT_EQ(SCTRL_HASH_INVALID_PARAMETER, SctrlCalculateFileHashes(nullptr, result_));
    EXPECT_EQ(SCTRL_HASH_INVALID_PARAMETER, SctrlCalculateFileHashes(plugin_, nullptr));
    EXPECT_EQ(SCTRL_HASH_INVALID_PARAMETER, SctrlCalculateFileSHA1Hash(plugin_, nullptr));
    // One line for each of the three calls. The valid result passed to the first of them must come
    // back without any output.
    EXPECT_EQ(3u, log.Count(LOG_ERR, "Invalid parameter for hash calculation"));
    ExpectOutputsOnly(0);
}

}  // namespace
