// Scan cache throughput on a warm cache of 100,000 entries, from 1 and 8 threads, beside a GLib
// hash table lookup of the same 32-byte keys and the SHA-256 key computation alone. The ratio to
// the key alone shows how much of a lookup or an addition is its digest (worked outside the
// cache's mutex) and how much the index work under the mutex.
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

}  // namespace

int main() {
    xeld_log_mask = 0;
    scancache_policy_set(kTenant, kPolicy, 3600, 0, "", "");
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, kPolicy, kTenant, "scan configuration text");
    scancache_policy_s *policy = scancache_policy_get(kTenant, kPolicy);
    scancache_vmconfig_s *setting = scancache_vm_cfg_get(kVm, SCANCACHE_TYPE_AM);
    const xeld_file_attr_basic attributes = {0x20, 1700000000, 1700000001, 1700000002, 65536, 7};

    // The warm cache and, beside it, a GLib table of the same keys.
    std::vector<std::string> names;
    std::vector<CacheKey> keys(kEntries);
    GHashTable *table = g_hash_table_new(KeyHash, KeyEqual);
    for (int i = 0; i < kEntries; i++) {
        names.push_back(FileName("warm", i));
        scancache_add(kVm, SCANCACHE_TYPE_AM, names[i].c_str(), 1000 + i % 5000, &attributes,
                      nullptr, 0, Blob(), kBlobSize);
        cachenode entry;
        hashkey(&entry, names[i].c_str(), policy, setting, &attributes, nullptr, 0);
        keys[i] = entry.key;
        g_hash_table_insert(table, keys[i].bytes, &keys[i]);
    }

    std::atomic<uint64_t> offsets{0};
    auto glib_lookup = [&](uint64_t ops) {
        uint64_t at = offsets.fetch_add(7919);
        for (uint64_t i = 0; i < ops; i++)
            bench::Keep(g_hash_table_lookup(table, keys[(at + i) % kEntries].bytes));
    };
    auto key_alone = [&](uint64_t ops) {
        uint64_t at = offsets.fetch_add(7919);
        cachenode probe;
        for (uint64_t i = 0; i < ops; i++) {
            hashkey(&probe, names[(at + i) % kEntries].c_str(), policy, setting, &attributes,
                    nullptr, 0);
            bench::Keep(probe.key.bytes[0]);
        }
    };
    auto cache_get = [&](uint64_t ops) {
        uint64_t at = offsets.fetch_add(7919);
        for (uint64_t i = 0; i < ops; i++) {
            void *copy = nullptr;
            uint32_t size = 0;
            if (!scancache_get(kVm, SCANCACHE_TYPE_AM, names[(at + i) % kEntries].c_str(),
                               &attributes, nullptr, 0, &copy, &size))
                abort();  // the warm cache holds every name
            free(copy);
        }
    };
    // Additions of new names to the full cache: each one evicts the lowest entry. The names are
    // built before the clock starts.
    const uint64_t add_ops = 100000, add_per_thread = add_ops / 4;
    const uint64_t fresh_needed =  // Measure warms up with a tenth of the work first
        (add_ops / 10 + 1 + add_ops) + kThreads * (add_per_thread / 10 + 1 + add_per_thread);
    std::vector<std::string> fresh;
    for (uint64_t i = 0; i < fresh_needed; i++) fresh.push_back(FileName("new", i));
    std::atomic<uint64_t> next_fresh{0};
    auto cache_add = [&](uint64_t ops) {
        uint64_t at = next_fresh.fetch_add(ops);
        for (uint64_t i = 0; i < ops; i++)
            scancache_add(kVm, SCANCACHE_TYPE_AM, fresh[at + i].c_str(), 1000, &attributes,
                          nullptr, 0, Blob(), kBlobSize);
    };

    printf("scan cache, %d entries, %u-byte blobs\n", kEntries, kBlobSize);
    const uint64_t single = 400000, per_thread = 100000;
    bench::Result glib1 = bench::Measure("GLib hash lookup, 1 thread", 4000000, glib_lookup);
    bench::Result key1 = bench::Measure("SHA-256 key, 1 thread", single, key_alone);
    bench::Result get1 = bench::Measure("scancache_get hit, 1 thread", single, cache_get);
    bench::Result glib8 =
        bench::MeasureThreads("GLib hash lookup, 8 threads", kThreads, 1000000, glib_lookup);
    bench::Result key8 =
        bench::MeasureThreads("SHA-256 key, 8 threads", kThreads, per_thread, key_alone);
    bench::Result get8 =
        bench::MeasureThreads("scancache_get hit, 8 threads", kThreads, per_thread, cache_get);
    bench::Result add1 =
        bench::Measure("scancache_add with eviction, 1 thread", add_ops, cache_add);
    bench::Result add8 = bench::MeasureThreads("scancache_add with eviction, 8 threads", kThreads,
                                               add_per_thread, cache_add);

    bench::PrintRatio(get1, glib1);
    bench::PrintRatio(get1, key1);
    bench::PrintRatio(get8, glib8);
    bench::PrintRatio(get8, key8);
    bench::PrintRatio(add1, key1);
    bench::PrintRatio(add8, key8);
    bench::PrintRatio(get8, get1);

    scancache_policy_put(policy);
    scancache_vm_cfg_put(setting);
    scancache_flush_all();
    g_hash_table_destroy(table);
    return 0;
}
