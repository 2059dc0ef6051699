// Eight threads look up, add, flush and resize while policies and settings are replaced under
// them. Every hit's copy must hold the blob added for its name; the thread and address sanitizer
// builds catch a blob, policy or setting freed while another thread still reads it, or a
// reference count that two threads change at once.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "scancache_fixture.h"

namespace scancache_test {
namespace {

const int kThreads = 8;
const int kRounds = 2000;
const int kNames = 64;

std::string NameOf(uint32_t n) { return "/guest/file-" + std::to_string(n % kNames); }
std::string BlobOf(const std::string &name) { return "verdict for " + name; }

TEST(ScanCacheStress, ThreadsGetAddAndFlushWhileSettingsChange) {
    xeld_log_mask = 0;
    scancache_stats stats[SCANCACHE_TYPE_COUNT] = {};
    for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++) {
        scancache_cfgstats(kind, &stats[kind]);
        scancache_vm_cfg_set(kVm, kind, kPolicy, kTenant, "cfg");
    }
    scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "", "");
    scancache_config_s small{16, 16, 16};
    scancache_cfg(&small);

    std::atomic<int> bad_copies{0};
    std::atomic<int> hits{0};
    auto work = [&](uint32_t seed) {
        const xeld_file_attr_basic a = Attributes();
        for (int round = 0; round < kRounds; round++) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t r = seed >> 8;
            const scancache_type_t kind = r % 3;  // AM, AM-S (served by AM) and AM-RT
            const std::string name = NameOf(r >> 4);
            switch ((r >> 12) % 16) {
            case 0:
                scancache_flush(kind);
                break;
            case 1: {
                scancache_config_s sizes{8 + r % 32, 8 + r % 32, 8 + r % 32};
                scancache_cfg(&sizes);
                break;
            }
            case 2:
                scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "", "");
                break;
            case 3:
                scancache_vm_cfg_set(kVm, kind, kPolicy, kTenant, "cfg");
                break;
            case 4: case 5: case 6: case 7: {
                const std::string blob = BlobOf(name);
                scancache_add(kVm, kind, name.c_str(), r % 1000, &a, nullptr, 0, Blob(blob),
                              blob.size());
                break;
            }
            default: {
                void *copy = nullptr;
                uint32_t size = 0;
                if (scancache_get(kVm, kind, name.c_str(), &a, nullptr, 0, &copy, &size)) {
                    hits++;
                    if (std::string(static_cast<char *>(copy), size) != BlobOf(name)) bad_copies++;
                    free(copy);
                }
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(work, 17u + 31u * t);
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(0, bad_copies.load());
    EXPECT_LT(0, hits.load());
    for (scancache_type_t kind : {SCANCACHE_TYPE_AM, SCANCACHE_TYPE_AM_RT}) {
        const scancache_stats &s = stats[kind];
        EXPECT_EQ(s.query, s.hit + s.miss + s.expire) << kind;
        EXPECT_LE(s.size, s.max) << kind;
        EXPECT_LE(s.evict + s.collision, s.add) << kind;
    }
    scancache_flush_all();
    for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++)
        scancache_cfgstats(kind, nullptr);
}

// One key set, the policy swapped between a version that admits every name and one that admits
// only "*.exe", while threads hit, add and flush, the clock jumps past every entry's expiry (so
// that lookups race to remove the same stale entries), and some threads hold the policy they got
// across later swaps: a held policy keeps answering as its own version did, and every hit hands
// out the blob of its name.
TEST(ScanCacheStress, PolicySwappedWhileReadersHoldTheOld) {
    xeld_log_mask = 0;
    scancache_stats stats = {};
    scancache_cfgstats(SCANCACHE_TYPE_AM, &stats);
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, kPolicy, kTenant, "cfg");
    scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "", "");
    std::atomic<int> swaps{0}, bad_copies{0}, changed_answers{0}, held_across_swaps{0}, hits{0};
    std::atomic<int64_t> clock{kT0};
    internal_scancache_set_clock_for_test(clock);

    auto name_of = [](uint32_t n) {
        return "/guest/file-" + std::to_string(n % 16) + (n % 2 ? ".exe" : ".doc");
    };
    auto work = [&](uint32_t seed) {
        const xeld_file_attr_basic a = Attributes();
        for (int round = 0; round < kRounds; round++) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t r = seed >> 8;
            const std::string name = name_of(r >> 4);
            switch ((r >> 12) % 32) {
            case 0:
                scancache_flush(SCANCACHE_TYPE_AM);
                break;
            case 1:
                internal_scancache_set_clock_for_test(clock += kExpiry + 1);
                break;
            case 2: case 3: case 4:
                scancache_policy_set(kTenant, kPolicy, kExpiry, 0, swaps++ % 2 ? "" : "*.exe", "");
                break;
            case 5: case 6: {  // hold the policy while others swap it, hitting meanwhile
                scancache_policy_s *held = scancache_policy_get(kTenant, kPolicy);
                if (!held) break;
                const int answer = scancache_policy_match(held, "/guest/report.doc");
                const int swaps_before = swaps.load();
                for (int i = 0; i < 200 && swaps.load() == swaps_before; i++)
                    scancache_get(kVm, SCANCACHE_TYPE_AM, name_of(i).c_str(), &a, nullptr, 0,
                                  nullptr, nullptr);
                if (swaps.load() != swaps_before) held_across_swaps++;
                if (scancache_policy_match(held, "/guest/report.doc") != answer) changed_answers++;
                scancache_policy_put(held);
                break;
            }
            case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: {
                const std::string blob = BlobOf(name);
                scancache_add(kVm, SCANCACHE_TYPE_AM, name.c_str(), r % 1000, &a, nullptr, 0,
                              Blob(blob), blob.size());
                break;
            }
            default: {
                void *copy = nullptr;
                uint32_t size = 0;
                if (scancache_get(kVm, SCANCACHE_TYPE_AM, name.c_str(), &a, nullptr, 0, &copy,
                                  &size)) {
                    hits++;
                    if (std::string(static_cast<char *>(copy), size) != BlobOf(name)) bad_copies++;
                    free(copy);
                }
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(work, 101u + 37u * t);
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(0, bad_copies.load());
    EXPECT_EQ(0, changed_answers.load());
    EXPECT_LT(0, held_across_swaps.load());
    EXPECT_LT(0, hits.load());
    EXPECT_EQ(stats.query, stats.hit + stats.miss + stats.expire);
    EXPECT_LT(0, stats.expire);
    scancache_flush_all();
    scancache_cfgstats(SCANCACHE_TYPE_AM, nullptr);
    internal_scancache_set_clock_for_test(0);
}

// A thread that looked up under the old policy and setting sees their replacement by another
// thread at its next lookup.
TEST(ScanCacheStress, ChangesByAnotherThreadReachABorrowingThread) {
    xeld_log_mask = 0;
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, kPolicy, kTenant, "cfg");
    scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "", "");
    const xeld_file_attr_basic a = Attributes();
    scancache_add(kVm, SCANCACHE_TYPE_AM, "f.doc", 10, &a, nullptr, 0, Blob("b"), 1);
    std::promise<void> looked, changed_policy, looked_again, changed_setting;
    std::thread reader([&] {
        auto hit = [&] {
            return scancache_get(kVm, SCANCACHE_TYPE_AM, "f.doc", &a, nullptr, 0, nullptr, nullptr);
        };
        EXPECT_EQ(1, hit());
        looked.set_value();
        changed_policy.get_future().wait();
        EXPECT_EQ(0, hit());  // the new policy admits "*.exe" only
        looked_again.set_value();
        changed_setting.get_future().wait();
        EXPECT_EQ(0, hit());  // the new setting text changes the key
    });
    looked.get_future().wait();
    scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "*.exe", "");
    changed_policy.set_value();
    looked_again.get_future().wait();
    scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "", "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, kPolicy, kTenant, "cfg2");
    changed_setting.set_value();
    reader.join();
    scancache_flush_all();
}

// The cache's lock on its own: two readers hold it at once; then, with more threads than it has
// reader slots (threads share slots), no reader sees a writer inside or a pair half written and no
// writer sees anyone else inside. The pair is plain memory: the thread sanitizer build reports a
// write that a reader or another writer could see.
TEST(ScanCacheStress, ReadMostlyLockKeepsWritersAlone) {
    LockReadMostly lock;
    std::promise<void> other_in;
    std::thread other;
    {
        ScopeReadMostly reader(&lock, ScopeReadMostly::kRead);
        other = std::thread([&] {
            ScopeReadMostly other_reader(&lock, ScopeReadMostly::kRead);
            other_in.set_value();
        });
        EXPECT_EQ(std::future_status::ready, other_in.get_future().wait_for(std::chrono::seconds(30)));
    }
    other.join();

    std::atomic<int> readers_inside{0}, writers_inside{0}, faults{0};
    uint64_t first = 0, second = 0;
    auto work = [&](uint32_t seed) {
        for (int round = 0; round < 4000; round++) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 8) % 16 == 0) {
                ScopeReadMostly alone(&lock, ScopeReadMostly::kWrite);
                if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) faults++;
                first++;
                std::this_thread::yield();
                second++;
                writers_inside.fetch_sub(1);
            } else {
                ScopeReadMostly shared(&lock, ScopeReadMostly::kRead);
                readers_inside.fetch_add(1);
                if (writers_inside.load() != 0 || first != second) faults++;
                readers_inside.fetch_sub(1);
            }
        }
    };
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < 20; t++) pool.emplace_back(work, t + 1);
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace scancache_test
