// Scanning threads at once: file hashes of one file on several results, and deduplication
// queries that race for the same keys (one miss per key, every name distinct).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "scanctrl_hash.h"
#include "sk_file_plugin.h"
#include "xeld_dedup_cache.h"
#include "xeld_scan.h"
#include "xeld_test_util.h"

namespace {

constexpr int kThreads = 8;

TEST(Concurrency, HashesOfOneFileOnEveryThread) {
    xeld_test::TempDir dir;
    const std::string path = dir / "shared.bin";
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 31 + 7);
    xeld_test::WriteFile(path, bytes);
    unsigned char digest[32];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    const std::string expected = xeld_test::Hex(digest, 32);

    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; round++) {
                SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), nullptr);
                xeld_scan_result *result = xeld_event_new_scan_result();
                result->path = strdup(path.c_str());
                result->size = bytes.size();
                result->hash_config = {1, 1u << 20, 0x7};
                if (SctrlCalculateFileHashes(plugin, result) == SCTRL_HASH_OK && result->file_sha256)
                    got[t] = result->file_sha256;
                xeld_event_free_scan_result(result);
                xeld_event_free_ioplugin(plugin);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (const std::string &sha256 : got) EXPECT_EQ(expected, sha256);
}

TEST(Concurrency, DedupQueriesRacingForTheSameKeys) {
    xeld_test::TempDir dir;
    constexpr int kKeys = 64;
    std::mutex mutex;
    std::map<int, int> misses;
    std::map<int, std::set<std::string>> names;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; i++) {
                int key = (i + t * 7) % kKeys;  // threads meet on each key in another order
                uint8_t file_sha1[20], path_sha1[20] = {};
                memset(file_sha1, key, sizeof file_sha1);
                char name[QCF_NAME_SIZE];
                int32_t length = QCF_NAME_SIZE;
                uint32_t status =
                    query_copy_file(dir.path().c_str(), file_sha1, path_sha1, 1, "x", 3600, &length, name);
                std::lock_guard<std::mutex> lock(mutex);
                if (status == QCF_STATUS_MISS) misses[key]++;
                names[key].insert(name);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::set<std::string> all;
    for (int key = 0; key < kKeys; key++) {
        EXPECT_EQ(1, misses[key]) << key;
        EXPECT_EQ(1u, names[key].size()) << key;
        all.insert(*names[key].begin());
    }
    EXPECT_EQ((size_t)kKeys, all.size());
}

}  // namespace
