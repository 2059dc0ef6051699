// The quarantine deduplication stand-in: miss, hit and expiry by the two SHA-1s, names that no
// file of the folder has, and bad input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "xeld_dedup_cache.h"
#include "xeld_log_capture.h"
#include "xeld_test_util.h"

namespace {

// The name stays empty when the status is none of miss, hit and expired.
struct Query {
    uint32_t status;
    std::string name;
};

class DedupCache : public testing::Test {
protected:
    void SetUp() override {
        dedup_cache_standin_reset(1);  // the stand-in's entries outlive a case
        // The path hash is the same for every query of the fixture, so two queries differ only in
        // the file's hash.
        memset(path_sha1_, 0xab, sizeof path_sha1_);
    }

    // The file's SHA-1 is file_byte repeated 20 times, so Ask(1, ...) and Ask(2, ...) stand for
    // two files at one path.
    Query Ask(uint8_t file_byte, uint64_t ttl, const std::string &folder) {
        uint8_t file_sha1[20];
        memset(file_sha1, file_byte, sizeof file_sha1);
        char name[QCF_NAME_SIZE];
        // The buffer starts without a terminator, so a name returned unterminated would not pass
        // the length check by luck. For the same reason the name is not read after any other
        // status.
        memset(name, 'x', sizeof name);
        int32_t length = QCF_NAME_SIZE;
        uint32_t status = query_copy_file(folder.c_str(), file_sha1, path_sha1_, 2, "Eicar_test_file", ttl,
                                          &length, name);
        if (status != QCF_STATUS_MISS && status != QCF_STATUS_HIT && status != QCF_STATUS_TTL_EXPIRED)
            return {status, ""};
        // The length goes in as the size of the buffer and comes back as the length of the name,
        // without its NUL.
        EXPECT_EQ(strlen(name), (size_t)length);
        return {status, name};
    }
    Query Ask(uint8_t file_byte, uint64_t ttl) { return Ask(file_byte, ttl, dir_.path() + "/"); }

    xeld_test::TempDir dir_;
    uint8_t path_sha1_[20];
};

TEST_F(DedupCache, MissHitAndExpiry) {
    Query miss = Ask(1, 3600);
    EXPECT_EQ(QCF_STATUS_MISS, miss.status);
    ASSERT_FALSE(miss.name.empty());
    EXPECT_LE(miss.name.size(), 63u);
    EXPECT_EQ(std::string::npos, miss.name.find('/'));

    Query hit = Ask(1, 3600, dir_.path());  // the folder without its '/'
    EXPECT_EQ(QCF_STATUS_HIT, hit.status);
    EXPECT_EQ(miss.name, hit.name);

    // With a lifetime of 0 the entry just made already counts as expired, yet its name is still
    // handed out.
    Query expired = Ask(1, 0);
    EXPECT_EQ(QCF_STATUS_TTL_EXPIRED, expired.status);
    EXPECT_EQ(miss.name, expired.name);

    Query other = Ask(2, 3600);  // another file at the same path
    EXPECT_EQ(QCF_STATUS_MISS, other.status);
    EXPECT_NE(miss.name, other.name);
}

// The names come from a seed here, so the first name is known; a file of the folder with that
// name, or its backup, makes the cache choose another.
TEST_F(DedupCache, ANameTakenInTheFolderIsNeverGiven) {
    dedup_cache_standin_reset(42);
    const std::string first = Ask(1, 3600).name;
    for (const char *suffix : {"", ".qtn"}) {
        SCOPED_TRACE(suffix);
        // The second reset brings the seed back to its start and also has to drop the entry, else
        // the query below would be a hit.
        dedup_cache_standin_reset(42);
        xeld_test::WriteFile(dir_ / (first + suffix), "kept before a restart");
        Query miss = Ask(1, 3600);
        EXPECT_EQ(QCF_STATUS_MISS, miss.status);
        EXPECT_NE(first, miss.name);
        EXPECT_FALSE(xeld_test::FileExists(dir_ / miss.name));
        // Without this the plain file would still block the name in the second round, and the
        // backup suffix would go untested.
        unlink((dir_ / (first + suffix)).c_str());
    }
}

TEST_F(DedupCache, BadInputGetsAnErrorAndATraceLine) {
    uint8_t sha1[20] = {};
    char name[QCF_NAME_SIZE];
    int32_t length = QCF_NAME_SIZE, short_length = QCF_NAME_SIZE - 1;
    // The rows keep pointers into this string, so it has to outlive the table.
    const std::string folder = dir_.path();
    struct BadCase {
        const char *what;
        const char *folder;
        const uint8_t *sha1;
        int32_t *length;
        char *name;
    };
    const BadCase cases[] = {
        {"no folder", nullptr, sha1, &length, name},
        {"missing folder", "/nonexistent/quarantined/", sha1, &length, name},
        {"a file as folder", "/etc/hostname", sha1, &length, name},
        {"no SHA-1", folder.c_str(), nullptr, &length, name},
        {"no length", folder.c_str(), sha1, nullptr, name},
        {"no buffer", folder.c_str(), sha1, &length, nullptr},
        {"short buffer", folder.c_str(), sha1, &short_length, name},
    };
    // Each refusal must leave exactly one error line, the null arguments included.
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(QCF_STATUS_ERROR, query_copy_file(c.folder, c.sha1, sha1, 0, "x", 60, c.length, c.name));
        EXPECT_EQ(1u, log.Count(LOG_ERR, "[DedupCache] "));
    }
}

TEST_F(DedupCache, ASettingForcesTheStatus) {
    setenv("XELD_DEDUP_FORCE_STATUS", "0xe0000005", 1);
    EXPECT_EQ(0xe0000005u, Ask(1, 3600).status);
    unsetenv("XELD_DEDUP_FORCE_STATUS");
    // The same query is a miss once the setting is gone, so the forced answer left no entry, and
    // the variable is read at each call.
    EXPECT_EQ(QCF_STATUS_MISS, Ask(1, 3600).status);
}

}  // namespace
