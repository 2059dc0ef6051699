// Scanning threads at once: file hashes of one file on several results, deduplication queries
// that race for the same keys (one miss per key, every name distinct), and quarantines, restores
// and deletes of local and guest files while the usage is counted and the full report reset.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "scanctrl_hash.h"
#include "scanctrl_quarantine.h"
#include "sk_file_plugin.h"
#include "xeld_dedup_cache.h"
#include "xeld_scan.h"
#include "xeld_test_util.h"

namespace {

// Runs eight threads per test through the hash, deduplication and quarantine calls and checks the
// collected results once the threads are joined. A worker stores what it gets either in a slot of
// its own or under a mutex, so the collecting adds no race to the calls being tested. Each test
// works in its own temporary folder, but the threads of a test meet on the same file, the same
// keys or the same quarantine folders.
constexpr int kThreads = 8;

TEST(Concurrency, HashesOfOneFileOnEveryThread) {
    xeld_test::TempDir dir;
    const std::string path = dir / "shared.bin";
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 31 + 7);
    xeld_test::WriteFile(path, bytes);
    unsigned char digest[32];
    // The expected digest comes from OpenSSL in one call over the bytes in memory, so it does not
    // depend on the hashing under test.
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    const std::string expected = xeld_test::Hex(digest, 32);

    // One string per thread, sized before any thread starts, so the writes go to different
    // elements and need no lock.
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it; everything else is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; round++) {
                SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), nullptr);
                xeld_scan_result *result = xeld_event_new_scan_result();
                result->path = strdup(path.c_str());
                result->size = bytes.size();
                result->hash_config = {1, 1u << 20, 0x7};
                // A thread whose rounds all fail leaves its string empty, which then differs from
                // the expected digest.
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
                // Thread 0 starts at key 0, thread 1 at 7 and thread 7 at 49; each wraps around at
                // 64 and so visits every key once, which makes 512 queries for 64 keys.
                int key = (i + t * 7) % kKeys;  // threads meet on each key in another order
                uint8_t file_sha1[20], path_sha1[20] = {};
                memset(file_sha1, key, sizeof file_sha1);
                char name[QCF_NAME_SIZE];
                // Passed by pointer, so it is set to the full buffer size again for each query.
                int32_t length = QCF_NAME_SIZE;
                uint32_t status =
                    query_copy_file(dir.path().c_str(), file_sha1, path_sha1, 1, "x", 3600, &length, name);
                // Taken only after the query returns: the lock guards the two maps, and holding it
                // earlier would put the queries in line and remove the race.
                std::lock_guard<std::mutex> lock(mutex);
                if (status == QCF_STATUS_MISS) misses[key]++;
                names[key].insert(name);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::set<std::string> all;
    for (int key = 0; key < kKeys; key++) {
        // A key that no thread reported as a miss reads as 0 here and fails just like one reported
        // twice.
        EXPECT_EQ(1, misses[key]) << key;
        // The threads that did not get the miss must have been given the same name as the one that
        // did.
        EXPECT_EQ(1u, names[key].size()) << key;
        all.insert(*names[key].begin());
    }
    EXPECT_EQ((size_t)kKeys, all.size());
}

// The usage after every entry came and went is 0 again, whatever counts ran in between; each
// thread's entries got ids of their own.
TEST(Concurrency, QuarantinesRestoresAndDeletesWhileCounting) {
    xeld_test::TempDir dir;
    const char *vms[] = {XELD_LOCAL_VM_ID, "guest-c"};
    for (const char *vm : vms) std::filesystem::create_directories(dir / ("guests/" + std::string(vm) + "/quarantined"));
    std::filesystem::create_directories(dir / "files");
    std::filesystem::create_directories(dir / "am");
    // The folder is process-wide, so it is set before any thread starts. The "../guests/..." path
    // given to delete_file below resolves from here to the guests folder created above.
    ASSERT_EQ(0, chdir((dir / "am").c_str()));

    std::atomic<bool> stop{false};
    std::thread counter([&] {
        while (!stop) {
            quarantine_check_usage();
            quarantine_reset_status();
        }
    });
    constexpr int kFiles = 4;
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const char *vm = vms[t % 2];
            for (int i = 0; i < kFiles; i++) {
                const std::string path = dir / ("files/f" + std::to_string(t) + "-" + std::to_string(i));
                // Sizes run from 1 byte (t = 0, i = 0) to 7301 (t = 7, i = 3), so no file is empty
                // and no two are equally long.
                xeld_test::WriteFile(path, std::string(1000 * t + 100 * i + 1, 'c'));
                SKIOPlugIn *plugin = sk_file_plugin_open(path.c_str(), nullptr);
                xeld_scan_result *result = xeld_event_new_scan_result();
                // Even threads quarantine for the local machine and odd ones for guest-c, so four
                // threads share each quarantine folder.
                snprintf(result->uuid, sizeof result->uuid, "%s", vm);
                result->path = strdup(path.c_str());
                result->file_sha1_bin = (uint8_t *)calloc(1, XELD_SHA1_SIZE);
                result->file_path_sha1_bin = (uint8_t *)calloc(1, XELD_SHA1_SIZE);
                char id[QTN_ID_SIZE] = "";
                int64_t size = -1;
                EXPECT_EQ(0, quarantine_file(plugin, result, id, &size, 0)) << path;
                xeld_event_free_scan_result(result);
                xeld_event_free_ioplugin(plugin);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // The machine's id is part of the entry because ids need to be distinct only
                    // within one quarantine folder. The lock ends with this block, so restores and
                    // deletes run in parallel.
                    EXPECT_TRUE(ids.insert(std::string(vm) + "/" + id).second) << id;
                }
                // Even threads hold local entries, which restore_file finds by the bare id; the
                // guest entries of odd threads are deleted by their path.
                if (t % 2 == 0) {
                    EXPECT_EQ(0, restore_file(id)) << id;
                    EXPECT_TRUE(xeld_test::FileExists(path));
                } else {
                    EXPECT_EQ(0, delete_file(("../guests/" + std::string(vm) + "/quarantined/" + id).c_str())) << id;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // Set only after the workers are joined, so the counting overlaps all of their work; joining
    // the counter next leaves nothing running during the final checks.
    stop = true;
    counter.join();
    for (const char *vm : vms) EXPECT_TRUE(std::filesystem::is_empty(dir / ("guests/" + std::string(vm) + "/quarantined")));
    // Counts once more with the folders empty, so the result does not depend on where the counter
    // thread stopped.
    quarantine_check_usage();
    EXPECT_EQ(0u, qtn_status.used_kb.load());
    EXPECT_EQ((size_t)kThreads * kFiles, ids.size());
}

}  // namespace
