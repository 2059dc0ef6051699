// Content files: round trips through files and memory, the known answer of GCM without a tag
// (AES-256-CTR from counter block IV||2), wrong keys, and the key file's checks.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "features_fixture.h"

using xeld_test::FileExists;
using xeld_test::ReadFile;
using xeld_test::SampleKey;
using xeld_test::WriteFile;
using xeld_test::WriteKeyFile;

namespace {

// The bytes run from 3 upwards in steps of 7, modulo 256, and as 7 is odd they repeat only after
// 256. A zero byte comes at index 219 (219 * 7 + 3 = 1536), so longer patterns must be compared by
// length, not as C strings.
std::string Pattern(size_t length) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; i++) text[i] = (char)(i * 7 + 3);
    return text;
}

// Goes through the buffer variant, whose result the caller has to release with free. A failure is
// recorded with EXPECT_TRUE, since the fatal ASSERT macros can't be used in a function that
// returns a value, and an empty string comes back if no buffer was set.
std::string Decipher(const std::string &path) {
    unsigned char *buffer = nullptr;
    int32_t length = -1;
    EXPECT_TRUE(ContentMgr::GetInstance()->DecryptFileToBuffer(path.c_str(), &buffer, &length));
    // With no buffer the size is 0, so the initial length of -1 is never turned into a huge
    // size_t.
    std::string plain(buffer ? (const char *)buffer : "", buffer ? (size_t)length : 0);
    free(buffer);
    return plain;
}

// AES-256-CTR over the same key from the counter block (first 12 IV bytes, then 2).
std::string CtrReference(const std::string &key_file_bytes, const std::string &plain) {
    // The key file holds the key first and the IV right behind it. Bytes 12 to 14 stay zero and
    // byte 15 becomes 2, which makes the last four bytes the big-endian counter 2; GCM uses
    // counter 1 for its tag and starts the data at 2.
    unsigned char counter[16] = {0};
    memcpy(counter, key_file_bytes.data() + ContentMgr::KeyLength, 12);
    counter[15] = 2;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), NULL,
                                    (const unsigned char *)key_file_bytes.data(), counter));
    std::vector<unsigned char> out(plain.size() + 16);
    int length = 0;
    // CTR is a stream mode, so this one call yields every byte, a partial last block included, and
    // no final call is needed.
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &length, (const unsigned char *)plain.data(),
                                   (int)plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return std::string((const char *)out.data(), (size_t)length);
}

class ContentMgrTest : public xeld_test::InstallRootTest {};

}  // namespace

TEST_F(ContentMgrTest, KeyFileDefaultsToTheLibraryDirectoryUnderTheRoot) {
    EXPECT_EQ(root_.path() + "/opt/kv_agent/lib/content.key", ContentMgr::GetKeyFilePath());
    // The path is worked out at each call, so a change of this global takes effect at once and
    // replaces the default completely, root included.
    xeld_content_key_file = "/elsewhere/key";
    EXPECT_EQ("/elsewhere/key", ContentMgr::GetKeyFilePath());
}

TEST_F(ContentMgrTest, RoundTripsKeepTheLength) {
    ContentMgr *content = ContentMgr::GetInstance();
    // The lengths cover an empty file, both sides of the 16-byte AES block, and a long text that
    // ends in a partial block (5003 = 312 * 16 + 11).
    for (size_t length : {0, 1, 15, 16, 17, 4096, 5003}) {
        SCOPED_TRACE(length);
        const std::string plain = Pattern(length);
        WriteFile("plain", plain);
        ASSERT_TRUE(content->EncryptFile("plain", "content"));
        const std::string cipher = ReadFile("content");
        EXPECT_EQ(length, cipher.size());
        // Very short texts are left out: an empty one is equal to its cipher text, and a single
        // byte can match by chance.
        if (length >= 16) {
            EXPECT_NE(plain, cipher);
        }
        EXPECT_EQ(plain, Decipher("content"));
        ASSERT_TRUE(content->DecryptFile("content", "back"));
        EXPECT_EQ(plain, ReadFile("back"));

        // The memory operations give the same bytes as the file ones.
        std::vector<unsigned char> out(length + 32);
        // This argument is read as well as written: it goes in as the start position, so it must
        // be 0 here, and comes out as the number of bytes produced.
        int32_t produced = 0;
        ASSERT_TRUE(content->EncryptContentAES256GCM((const unsigned char *)plain.data(),
                                                     (int32_t)length, out.data(), &produced));
        EXPECT_EQ(cipher, std::string((const char *)out.data(), (size_t)produced));
    }
}

TEST_F(ContentMgrTest, CipherTextIsCtrFromCounterBlockTwoAndIgnoresTheLastFourIvBytes) {
    // 100 bytes take six full blocks and four bytes more, so the comparison also covers the
    // counter's steps from 2 to 8.
    const std::string plain = Pattern(100);
    WriteFile("plain", plain);
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile("plain", "content"));
    EXPECT_EQ(CtrReference(SampleKey(), plain), ReadFile("content"));

    std::string key = SampleKey();
    for (int i = 12; i < 16; i++) key[ContentMgr::KeyLength + i] ^= 0x5a;
    WriteKeyFile(key_file_, key);
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile("plain", "content2"));
    EXPECT_EQ(ReadFile("content"), ReadFile("content2"));
}

TEST_F(ContentMgrTest, AnotherKeyOrIvDeciphersToOtherBytesWithoutFailing) {
    const std::string plain = Pattern(300);
    WriteFile("plain", plain);
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile("plain", "content"));
    struct Change {
        const char *what;
        size_t offset;
    };
    // Each round flips one bit of a fresh sample key file: first in the key, then in the first IV
    // byte, which is among the 12 that count.
    for (Change change : {Change{"key", 0}, Change{"iv", ContentMgr::KeyLength}}) {
        SCOPED_TRACE(change.what);
        std::string key = SampleKey();
        key[change.offset] ^= 1;
        WriteKeyFile(key_file_, key);
        // Without a tag a wrong key can't be detected, so deciphering still succeeds and keeps the
        // length. The call must also read the rewritten key file; a key kept from the encryption
        // would give the plain text back.
        const std::string other = Decipher("content");
        EXPECT_EQ(plain.size(), other.size());
        EXPECT_NE(plain, other);
    }
}

TEST_F(ContentMgrTest, MissingAndEmptyFiles) {
    ContentMgr *content = ContentMgr::GetInstance();
    {
        LogCapture log;
        unsigned char *buffer = nullptr;
        int32_t length = 0;
        EXPECT_FALSE(content->DecryptFileToBuffer("absent", &buffer, &length));
        EXPECT_EQ(nullptr, buffer);
        EXPECT_FALSE(content->EncryptFile("absent", "out"));
        EXPECT_FALSE(FileExists("out"));
        EXPECT_TRUE(log.Contains("Open input file absent failed"));
    }
    WriteFile("empty", "");
    unsigned char *buffer = nullptr;
    int32_t length = -1;
    ASSERT_TRUE(content->DecryptFileToBuffer("empty", &buffer, &length));
    EXPECT_EQ(0, length);
    // An empty file is a success with a buffer that still has to be freed, unlike a failure, which
    // leaves the pointer null.
    EXPECT_NE(nullptr, buffer);
    free(buffer);
    ASSERT_TRUE(content->EncryptFile("empty", "out"));
    EXPECT_EQ("", ReadFile("out"));
}

TEST_F(ContentMgrTest, OutputThatCannotBeOpenedOrWritten) {
    WriteFile("plain", "text");
    struct Case {
        const char *path;
        const char *line;
    };
    // The second path can be opened, but is turned down for its file type, before a write could
    // fail for lack of space.
    for (Case c : {Case{"no/such/dir/out", "Open output file no/such/dir/out failed"},
                   Case{"/dev/full", "Output file /dev/full is not a regular file"}}) {
        LogCapture log;
        EXPECT_FALSE(ContentMgr::GetInstance()->EncryptFile("plain", c.path));
        EXPECT_TRUE(log.Contains(c.line)) << c.path;
    }
}

TEST_F(ContentMgrTest, EnciphersInPlace) {
    const std::string plain = Pattern(40);
    WriteFile("file", plain);
    // Input and output are the same file, so the input has to be read completely before the output
    // is truncated; otherwise the result would be empty.
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile("file", "file"));
    EXPECT_EQ(40u, ReadFile("file").size());
    EXPECT_EQ(plain, Decipher("file"));
}

TEST_F(ContentMgrTest, UnusableKeyFilesFailWithTheirCause) {
    struct Case {
        const char *what;
        std::string bytes;  // empty: no key file at all
        mode_t mode;
        const char *line;
    };
    const std::string key = SampleKey();
    // The sizes lie one byte either side of the exact 48, and each mode adds a single permission
    // bit to 0600, so every bit is shown to be enough for a refusal.
    const Case cases[] = {
        {"missing", "", 0600, "Open content key file"},
        {"short", key.substr(0, 47), 0600, "has 47 bytes, 48 expected"},
        {"long", key + "x", 0600, "has 49 bytes, 48 expected"},
        {"group-readable", key, 0640, "is open to others than its owner (mode 640)"},
        {"other-readable", key, 0604, "is open to others than its owner (mode 604)"},
        {"group-writable", key, 0620, "is open to others than its owner (mode 620)"},
    };
    WriteFile("plain", "some text");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the old file first gives the "missing" case its absent key and keeps one case's
        // contents and mode out of the next.
        unlink(key_file_.c_str());
        if (!c.bytes.empty()) WriteKeyFile(key_file_, c.bytes, c.mode);
        LogCapture log;
        unsigned char *buffer = nullptr;
        int32_t length = 0;
        EXPECT_FALSE(ContentMgr::GetInstance()->DecryptFileToBuffer("plain", &buffer, &length));
        EXPECT_EQ(nullptr, buffer);
        EXPECT_FALSE(ContentMgr::GetInstance()->EncryptFile("plain", "out"));
        EXPECT_FALSE(FileExists("out"));
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_TRUE(log.Contains("Decrypt file content failed"));
        EXPECT_TRUE(log.Contains("Encrypt file content failed"));
    }

    // None of these may hold the call up: a FIFO is not waited for, a link is not followed.
    WriteKeyFile(root_ / "real.key", key);
    // The lambdas capture nothing, so they convert to plain function pointers; only the link uses
    // its target, a valid key file, which leaves the link itself as the sole cause of refusal.
    const struct {
        const char *what;
        int (*make)(const char *path, const char *target);
        const char *line;
    } places[] = {
        {"directory", [](const char *p, const char *) { return mkdir(p, 0700); }, "is not a regular file"},
        {"fifo", [](const char *p, const char *) { return mkfifo(p, 0600); }, "is not a regular file"},
        {"link", [](const char *p, const char *t) { return symlink(t, p); }, "Too many levels of symbolic links"},
    };
    for (const auto &place : places) {
        SCOPED_TRACE(place.what);
        // unlink removes a file, FIFO or link and rmdir a directory. Whichever doesn't fit simply
        // fails, so neither result is checked.
        unlink(key_file_.c_str());
        rmdir(key_file_.c_str());
        ASSERT_EQ(0, place.make(key_file_.c_str(), (root_ / "real.key").c_str()));
        LogCapture log;
        EXPECT_FALSE(ContentMgr::GetInstance()->EncryptFile("plain", "out"));
        EXPECT_TRUE(log.Contains(place.line));
    }
}

// A FIFO would hold the open until a writer came; a directory has no size to speak of.
TEST_F(ContentMgrTest, InputThatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(0, mkfifo("fifo", 0600));
    ASSERT_EQ(0, mkdir("folder", 0700));
    for (const char *path : {"fifo", "folder"}) {
        LogCapture log;
        unsigned char *buffer = nullptr;
        int32_t length = 0;
        EXPECT_FALSE(ContentMgr::GetInstance()->DecryptFileToBuffer(path, &buffer, &length)) << path;
        EXPECT_EQ(nullptr, buffer);
        EXPECT_TRUE(log.Contains(std::string("Input file ") + path + " is not a regular file")) << path;
        EXPECT_FALSE(log.Contains("too large"));
    }
}

TEST_F(ContentMgrTest, OversizedFileIsRefusedBeforeAnyAllocation) {
    // A sparse file: nothing of it is written to disk or read.
    FILE *f = fopen("huge", "wb");
    ASSERT_NE(nullptr, f);
    // One byte over the limit of 64 * 1024 * 1024 = 67108864, the smallest size that must be
    // refused.
    ASSERT_EQ(0, ftruncate(fileno(f), ContentMgr::MaxContentFileSize + 1));
    fclose(f);
    LogCapture log;
    unsigned char *buffer = nullptr;
    int32_t length = 0;
    EXPECT_FALSE(ContentMgr::GetInstance()->DecryptFileToBuffer("huge", &buffer, &length));
    EXPECT_TRUE(log.Contains("Input file huge is too large: 67108865 bytes, at most 67108864"));
}

TEST_F(ContentMgrTest, NegativeLengthOrStartIsRefused) {
    unsigned char in[16] = {0}, out[48];
    int32_t start = 0;
    EXPECT_FALSE(ContentMgr::GetInstance()->EncryptContentAES256GCM(in, -1, out, &start));
    start = -16;
    // Start -16 counted from out + 16 is out[0], so the position stays inside the array even if
    // the call did write there.
    EXPECT_FALSE(ContentMgr::GetInstance()->DecryptContentAES256GCM(in, 16, out + 16, &start));
}
