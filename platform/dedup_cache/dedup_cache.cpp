// Stand-in quarantine deduplication cache: an in-memory map from the two SHA-1s to the copy's
// name and the time it was last reported. New names are random and checked against the folder,
// so a name used before a restart (the copy or its ".qtn" backup still there) is never given again.
#include "xeld_dedup_cache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "xeld_log.h"

#define TRACE(fmt, ...) XELD_LOG(LOG_DEBUG, "[DedupCache] " fmt, ##__VA_ARGS__)
#define TRACE_ERR(fmt, ...) XELD_LOG(LOG_ERR, "[DedupCache] " fmt, ##__VA_ARGS__)

namespace {

using Key = std::array<uint8_t, 40>;

struct Entry {
    std::string name;
    int64_t reported_ns;  // monotonic clock
};

struct Cache {
    std::mutex mutex;
    std::map<Key, Entry> entries;
    std::mt19937_64 names;
    bool seeded = false;
};

Cache &TheCache() {
    static Cache cache;
    return cache;
}

int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A name that neither the folder's files nor their ".qtn" backups use; empty after 100 tries.
std::string NewName(Cache &cache, const std::string &folder) {
    if (!cache.seeded) {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, 0) != (ssize_t)sizeof seed) seed = (uint64_t)NowNs();
        cache.names.seed(seed);
        cache.seeded = true;
    }
    static const char digits[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = "so";
        for (int word = 0; word < 2; word++) {
            uint64_t bits = cache.names();
            for (int i = 0; i < 12; i++, bits >>= 4) name += digits[bits & 15];
        }
        std::string path = folder + name;
        if (!Exists(path) && !Exists(path + ".qtn")) return name;
        TRACE("name %s is taken in %s", name.c_str(), folder.c_str());
    }
    return std::string();
}

uint32_t Answer(uint32_t status, const std::string &name, int32_t *name_len, char *buffer) {
    memcpy(buffer, name.c_str(), name.size() + 1);
    *name_len = (int32_t)name.size();
    return status;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t query_copy_file(
    const char *folder, const uint8_t *file_sha1, const uint8_t *path_sha1, int32_t detection_level,
    const char *malware_name, uint64_t ttl_seconds, int32_t *name_len, char *name) {
    TRACE("query_copy_file(%s, level=%d, name=%s, ttl=%llu)", folder ? folder : "(null)", detection_level,
          malware_name ? malware_name : "(null)", (unsigned long long)ttl_seconds);
    if (!folder || !*folder || !file_sha1 || !path_sha1 || !name_len || !name) {
        TRACE_ERR("query_copy_file(): missing argument");
        return QCF_STATUS_ERROR;
    }
    if (*name_len < QCF_NAME_SIZE) {
        TRACE_ERR("query_copy_file(): name buffer of %d bytes, %d needed", *name_len, QCF_NAME_SIZE);
        return QCF_STATUS_ERROR;
    }
    if (const char *forced = getenv("XELD_DEDUP_FORCE_STATUS")) {
        uint32_t status = (uint32_t)strtoul(forced, nullptr, 0);
        TRACE_ERR("query_copy_file() = 0x%08X as XELD_DEDUP_FORCE_STATUS says", status);
        return status;
    }
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        TRACE_ERR("query_copy_file(): %s is no folder", folder);
        return QCF_STATUS_ERROR;
    }
    std::string dir(folder);
    if (dir.back() != '/') dir += '/';

    Key key;
    memcpy(key.data(), file_sha1, 20);
    memcpy(key.data() + 20, path_sha1, 20);
    Cache &cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    int64_t now = NowNs();
    auto found = cache.entries.find(key);
    if (found != cache.entries.end()) {
        Entry &entry = found->second;
        if ((uint64_t)(now - entry.reported_ns) < ttl_seconds * 1000000000ull) {
            TRACE("hit: %s", entry.name.c_str());
            return Answer(QCF_STATUS_HIT, entry.name, name_len, name);
        }
        // Reported again now, so the time to live starts anew.
        entry.reported_ns = now;
        TRACE("time to live expired: %s", entry.name.c_str());
        return Answer(QCF_STATUS_TTL_EXPIRED, entry.name, name_len, name);
    }
    std::string fresh = NewName(cache, dir);
    if (fresh.empty()) {
        TRACE_ERR("query_copy_file(): no free name in %s", folder);
        return QCF_STATUS_ERROR;
    }
    cache.entries.emplace(key, Entry{fresh, now});
    TRACE("miss: new name %s", fresh.c_str());
    return Answer(QCF_STATUS_MISS, fresh, name_len, name);
}

// Test hook: forgets every entry and makes the names that follow come from seed.
__attribute__((visibility("default"))) void dedup_cache_standin_reset(uint64_t seed) {
    Cache &cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.clear();
    cache.names.seed(seed);
    cache.seeded = true;
}

}
