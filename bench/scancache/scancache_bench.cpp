// Scan cache on a warm cache of 100,000 entries, against the work a hit or an addition cannot
// avoid: its SHA-256 key (worked outside the cache's mutex) and a GLib hash table operation on the
// same 32-byte keys. Each comparison prints its ratio beside its aim where it has one. An argument
// (hits, threads or adds) runs one section alone, for a profiler.
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench_util.h"
#include "scancache_internal.h"
#include "xeld_log.h"

namespace {

const char kVm[] = "0000-0000-0000";
const uint32_t kTenant = 1, kPolicy = 1;
const int kEntries = 100000;
const unsigned kThreads = 8;
const uint32_t kBlobSize = 32;
const int kRounds = 5;
const uint64_t kSingleOps = 400000, kPerThreadOps = 100000, kAddOps = 100000;

// Aims: a hit at most twice its key and a GLib lookup; an addition that evicts at most three times
// its key and a GLib insert and remove. Hits from 8 threads have none: each refreshes its entry
// under the cache's one mutex.
const double kHitAim = 2.0, kAddAim = 3.0;

const xeld_file_attr_basic kAttributes = {0x20, 1700000000, 1700000001, 1700000002, 65536, 7};

std::string FileName(const char *prefix, uint64_t n) {
    char name[96];
    snprintf(name, sizeof name, "/var/guest/%s/dir-%03llu/file-%07llu.bin", prefix,
             (unsigned long long)(n % 997), (unsigned long long)n);
    return name;
}

void *Blob() {
    void *blob = malloc(kBlobSize);
    memset(blob, 0x5a, kBlobSize);
    return blob;
}

guint KeyHash(gconstpointer key) {
    guint h;
    memcpy(&h, key, sizeof h);  // the key is a digest: any four bytes are well spread
    return h;
}

gboolean KeyEqual(gconstpointer a, gconstpointer b) { return memcmp(a, b, Sha256::kSize) == 0; }

// Measured work on names, keys and a GLib table of the warm cache's keys.
struct Workload {
    scancache_policy_s *policy;
    scancache_vmconfig_s *setting;
    std::vector<std::string> names;  // in the cache
    std::vector<CacheKey> keys;      // their keys, in the GLib table
    GHashTable *table;
    std::atomic<uint64_t> offsets{0};

    // Each run starts at its own place in the names.
    uint64_t Start() { return offsets.fetch_add(7919); }

    void GlibLookups(uint64_t ops) {
        const uint64_t at = Start();
        for (uint64_t i = 0; i < ops; i++)
            bench::Keep(g_hash_table_lookup(table, keys[(at + i) % kEntries].bytes));
    }
    void Keys(uint64_t ops) {
        const uint64_t at = Start();
        cachenode probe;
        for (uint64_t i = 0; i < ops; i++) {
            hashkey(&probe, names[(at + i) % kEntries].c_str(), policy, setting, &kAttributes,
                    nullptr, 0);
            bench::Keep(probe.key.bytes[0]);
        }
    }
    void Hits(uint64_t ops) {
        const uint64_t at = Start();
        for (uint64_t i = 0; i < ops; i++) {
            void *copy = nullptr;
            uint32_t size = 0;
            if (!scancache_get(kVm, SCANCACHE_TYPE_AM, names[(at + i) % kEntries].c_str(),
                               &kAttributes, nullptr, 0, &copy, &size))
                abort();  // the warm cache holds every name
            free(copy);
        }
    }
};

void RunHits(Workload &w) {
    printf("-- hits, 1 thread --\n");
    std::vector<bench::Result> r = bench::Fastest(kRounds, {
        [&] { return bench::Measure("GLib hash lookup, 1 thread", 10 * kSingleOps,
                                    [&](uint64_t n) { w.GlibLookups(n); }); },
        [&] { return bench::Measure("SHA-256 key, 1 thread", kSingleOps,
                                    [&](uint64_t n) { w.Keys(n); }); },
        [&] { return bench::Measure("scancache_get hit, 1 thread", kSingleOps,
                                    [&](uint64_t n) { w.Hits(n); }); },
    });
    bench::Print(r[0]);
    bench::Print(r[1]);
    bench::PrintSlowdown(r[2], bench::Sum("SHA-256 key + GLib lookup", r[1], r[0]), kHitAim);
}

// Beside the aim, the same ratio for the key alone, which shares nothing between threads: what
// 8 threads can gain on this machine in this run.
void RunThreads(Workload &w) {
    printf("-- hits, %u threads --\n", kThreads);
    std::vector<bench::Result> r = bench::Fastest(kRounds, {
        [&] { return bench::Measure("scancache_get hit, 1 thread", kSingleOps,
                                    [&](uint64_t n) { w.Hits(n); }); },
        [&] { return bench::MeasureThreads("scancache_get hit, 8 threads", kThreads, kPerThreadOps,
                                           [&](uint64_t n) { w.Hits(n); }); },
        [&] { return bench::Measure("SHA-256 key, 1 thread", kSingleOps,
                                    [&](uint64_t n) { w.Keys(n); }); },
        [&] { return bench::MeasureThreads("SHA-256 key, 8 threads", kThreads, kPerThreadOps,
                                           [&](uint64_t n) { w.Keys(n); }); },
    });
    bench::PrintThroughput(r[1], r[0]);
    bench::PrintHostScaling(kThreads);
    bench::PrintRatio(r[3], r[2]);
}

// Additions of new names to the full cache: each one evicts the lowest entry. The GLib table does
// the same: it inserts a new key and removes its oldest. Names and keys are made before the clock
// starts.
void RunAdds(Workload &w) {
    printf("-- additions with eviction --\n");
    const uint64_t add_per_thread = kAddOps / 4;
    const uint64_t per_round =  // Measure warms up with a tenth of the work first
        (kAddOps / 10 + 1 + kAddOps) + kThreads * (add_per_thread / 10 + 1 + add_per_thread);
    std::vector<std::string> fresh;
    for (uint64_t i = 0; i < kRounds * per_round; i++) fresh.push_back(FileName("new", i));
    std::vector<CacheKey> fresh_keys(kRounds * (kAddOps / 10 + 1 + kAddOps));
    for (size_t i = 0; i < fresh_keys.size(); i++) {
        cachenode entry;
        hashkey(&entry, fresh[i].c_str(), w.policy, w.setting, &kAttributes, nullptr, 0);
        fresh_keys[i] = entry.key;
    }

    GHashTable *table = g_hash_table_new(KeyHash, KeyEqual);
    for (CacheKey &key : w.keys) g_hash_table_insert(table, key.bytes, &key);
    std::vector<CacheKey *> order;  // oldest first
    for (CacheKey &key : w.keys) order.push_back(&key);
    size_t oldest = 0, next_key = 0;
    auto glib_insert = [&](uint64_t ops) {
        for (uint64_t i = 0; i < ops; i++) {
            CacheKey *key = &fresh_keys[next_key++];
            g_hash_table_insert(table, key->bytes, key);
            g_hash_table_remove(table, order[oldest++]->bytes);
            order.push_back(key);
        }
    };
    std::atomic<uint64_t> next_fresh{0};
    auto cache_add = [&](uint64_t ops) {
        const uint64_t at = next_fresh.fetch_add(ops);
        for (uint64_t i = 0; i < ops; i++)
            scancache_add(kVm, SCANCACHE_TYPE_AM, fresh[at + i].c_str(), 1000, &kAttributes,
                          nullptr, 0, Blob(), kBlobSize);
    };

    std::vector<bench::Result> r = bench::Fastest(kRounds, {
        [&] { return bench::Measure("GLib insert and remove, 1 thread", kAddOps, glib_insert); },
        [&] { return bench::Measure("SHA-256 key, 1 thread", kSingleOps,
                                    [&](uint64_t n) { w.Keys(n); }); },
        [&] { return bench::Measure("scancache_add with eviction, 1 thread", kAddOps, cache_add); },
        [&] { return bench::MeasureThreads("scancache_add with eviction, 8 threads", kThreads,
                                           add_per_thread, cache_add); },
    });
    bench::Print(r[0]);
    bench::Print(r[1]);
    bench::PrintSlowdown(r[2], bench::Sum("SHA-256 key + GLib insert and remove", r[1], r[0]),
                         kAddAim);
    bench::PrintRatio(r[3], r[2]);
    g_hash_table_destroy(table);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    xeld_log_mask = 0;
    scancache_policy_set(kTenant, kPolicy, 3600, 0, "", "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, kPolicy, kTenant, "scan configuration text");

    Workload w;
    w.policy = scancache_policy_get(kTenant, kPolicy);
    w.setting = scancache_vm_cfg_get(kVm, SCANCACHE_TYPE_AM);
    w.keys.resize(kEntries);
    w.table = g_hash_table_new(KeyHash, KeyEqual);
    for (int i = 0; i < kEntries; i++) {
        w.names.push_back(FileName("warm", i));
        scancache_add(kVm, SCANCACHE_TYPE_AM, w.names[i].c_str(), 1000 + i % 5000, &kAttributes,
                      nullptr, 0, Blob(), kBlobSize);
        cachenode entry;
        hashkey(&entry, w.names[i].c_str(), w.policy, w.setting, &kAttributes, nullptr, 0);
        w.keys[i] = entry.key;
        g_hash_table_insert(w.table, w.keys[i].bytes, &w.keys[i]);
    }

    printf("== scan cache, %d entries, %u-byte blobs, fastest of %d rounds ==\n", kEntries,
           kBlobSize, kRounds);
    if (only.empty() || only == "hits") RunHits(w);
    if (only.empty() || only == "threads") RunThreads(w);
    if (only.empty() || only == "adds") RunAdds(w);  // last: it evicts the warm entries

    scancache_policy_put(w.policy);
    scancache_vm_cfg_put(w.setting);
    scancache_flush_all();
    g_hash_table_destroy(w.table);
    return 0;
}
