// LRU cache beside a bare std::map of the same keys: lookups that hit and miss, and inserts that
// evict, on full caches of 1,000 and 100,000 path keys. The cache adds its lock and list work.
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "xeld_lrucache.h"

namespace {

const uint64_t kOps = 500000;

std::vector<std::string> Paths(const char *kind, size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    char path[128];
    for (size_t i = 0; i < count; i++) {
        snprintf(path, sizeof path, "/usr/lib/x86_64-linux-gnu/%s-%07zu.so", kind, i);
        out.push_back(path);
    }
    return out;
}

typedef XELDLruCache<std::string, bool> Cache;
typedef std::map<std::string, bool> Map;

// Looks up the first `entries` keys of probe, spread over the range, in the cache and the map.
void CompareLookups(const char *cache_name, const char *map_name, Cache &cache, const Map &map,
                    const std::vector<std::string> &probe, size_t entries) {
    auto key = [&](uint64_t i) -> const std::string & { return probe[i * 7919 % entries]; };
    bench::Result on_cache = bench::Measure(cache_name, kOps, [&](uint64_t n) {
        bool value;
        for (uint64_t i = 0; i < n; i++) bench::Keep(cache.GetCacheValue(key(i), value));
    });
    bench::Result on_map = bench::Measure(map_name, kOps, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) bench::Keep(map.find(key(i)));
    });
    bench::PrintRatio(on_cache, on_map);
}

void RunSize(size_t entries) {
    printf("full cache of %zu entries\n", entries);
    // Fill keys first, then the keys that the insert runs add in order (warm-up and measured run).
    std::vector<std::string> keys = Paths("lib", entries + 2 * kOps);
    std::vector<std::string> misses = Paths("miss", entries);

    Cache cache((uint32_t)entries);
    Map map;
    for (size_t i = 0; i < entries; i++) {
        cache.AddCacheNode(keys[i], true, nullptr, nullptr, 0);
        map.emplace(keys[i], true);
    }
    CompareLookups("lru lookup hit", "std::map lookup hit", cache, map, keys, entries);
    CompareLookups("lru lookup miss", "std::map lookup miss", cache, map, misses, entries);

    // Each insert brings a new key and evicts one; the map drops its oldest key by hand.
    size_t cache_next = entries, map_next = entries;
    bench::Result on_cache = bench::Measure("lru insert with eviction", kOps, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) cache.AddCacheNode(keys[cache_next++], true, nullptr, nullptr, 0);
    });
    bench::Result on_map = bench::Measure("std::map insert and erase", kOps, [&](uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            map.erase(keys[map_next - entries]);
            map.emplace(keys[map_next++], true);
        }
    });
    bench::PrintRatio(on_cache, on_map);
    cache.FlushCache();
    printf("\n");
}

}  // namespace

int main() {
    RunSize(1000);
    RunSize(100000);
    return 0;
}
