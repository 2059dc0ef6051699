// Scan cache: four caches of verdict blobs with aging eviction (an entry's priority is its cost
// plus the priority of the entry last evicted). A hit hands out a copy of the blob taken under the
// cache's lock, so eviction, flush or expiry in another thread never frees what a caller reads.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <glib.h>

#include <limits>
#include <new>

#include "scancache_internal.h"
#include "scancache_policy.h"
#include "xeld_alloc.h"
#include "xeld_log.h"

namespace {

// Stays 0 in normal running. Since 0 means "use the real clock", a test can't set the time to 0
// itself.
int64_t g_test_clock = 0;

// Expiry is judged in whole seconds of the wall clock, so stepping the system time makes entries
// expire sooner or later. scancache_add and get_ must both read the time here, or a test clock
// would shift only one side of the comparison.
int64_t NowSeconds() {
    const int64_t test_now = __atomic_load_n(&g_test_clock, __ATOMIC_RELAXED);
    return test_now ? test_now : static_cast<int64_t>(time(nullptr));
}

// scancache_add uses this for now plus the policy's expiry: a huge expiry then means "practically
// never", where a wrapped sum would lie in the past and make the entry stale at once.
int64_t ClampedAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
    return sum;
}

// Milliseconds of a span of seconds, clamped rather than wrapped.
uint64_t SecondsToMs(uint64_t seconds) {
    // The largest span whose product with 1000 still fits, 18446744073709551 seconds; one more
    // would wrap to a small number and rate a long-lived entry as nearly expired.
    const uint64_t max = std::numeric_limits<uint64_t>::max() / 1000;
    return seconds > max ? std::numeric_limits<uint64_t>::max() : seconds * 1000;
}

// A count of 0 selects the default capacity, not an empty cache. Counts above INT32_MAX are cut to
// it, because a plain cast would turn them negative and resize would then evict without end.
int32_t ClampCapacity(uint32_t count) {
    if (count == 0) return ScanCache::kDefaultCapacity;
    if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(count);
}

// Built once, never destroyed: scanning threads may still call in while the process exits.
ScanCache *Caches() {
    // The first caller builds the array; C++ makes threads that arrive meanwhile wait until it is
    // complete.
    static ScanCache *caches = new ScanCache[SCANCACHE_TYPE_COUNT];
    return caches;
}

// Guards the indexing of Caches(): public functions check a kind here before they pick a cache
// with it.
bool ValidKind(scancache_type_t type) { return type >= 0 && type < SCANCACHE_TYPE_COUNT; }

// The cache that serves a kind: "AM-S" is served by "AM".
scancache_type_t ServingKind(scancache_type_t type) {
    return type == SCANCACHE_TYPE_AM_S ? SCANCACHE_TYPE_AM : type;
}

// The kind must have passed ValidKind, since the index isn't checked here.
ScanCache &CacheOf(scancache_type_t type) { return Caches()[ServingKind(type)]; }

// A guest's setting of a kind, borrowed for one lookup or addition (or, for a long VM id, got and
// put back at the end).
class LentSetting {
public:
    LentSetting(const char *uuid, scancache_type_t type)
        : setting_(scancache_vm_cfg_borrow(uuid, type, &owned_)) {}
    // Only a setting that was really got is put back; a borrowed one is left alone. The pointer
    // from get() must not be used after this object's scope ends.
    ~LentSetting() {
        if (owned_) scancache_vm_cfg_put(setting_);
    }
    // A copy would put the same owned setting back twice.
    LentSetting(const LentSetting &) = delete;
    LentSetting &operator=(const LentSetting &) = delete;
    scancache_vmconfig_s *get() const { return setting_; }

private:
    // Must stay declared before setting_. Members are initialised in declaration order, so this
    // false is stored first and the borrow call then writes through &owned_. In the other order
    // the false would overwrite the answer and an owned setting would never be put back.
    bool owned_ = false;
    scancache_vmconfig_s *setting_;
};

}  // namespace

ScanCache::~ScanCache() { BurnAll(); }

// The memory comes zeroed and aligned for cachenode, and the constructor runs in place. Such an
// entry must be released with burn, never with delete. Gives nullptr when memory runs out.
cachenode *ScanCache::NewEntry() {
    void *memory = xeld_aligned_calloc(alignof(cachenode), sizeof(cachenode));
    return memory ? new (memory) cachenode() : nullptr;
}

// Releases the blob along with the entry, so the blob must be free()-able. The entry must already
// be out of both indexes, or they must be cleared straight afterwards as BurnAll does.
void ScanCache::burn(cachenode *entry) {
    if (!entry) return;
    free(entry->blob);
    entry->~cachenode();
    free(entry);
}

// The statistics block lies in a mapping that another process reads: fields are written whole.
void ScanCache::Count(int32_t scancache_stats::*counter) {
    // The atomic addition is needed even under the cache's lock: lookups hold that lock shared and
    // may count at the same moment.
    if (stats_) __atomic_fetch_add(&(stats_->*counter), 1, __ATOMIC_RELAXED);
}

void ScanCache::SetStat(int32_t scancache_stats::*field, int32_t value) {
    if (stats_) __atomic_store_n(&(stats_->*field), value, __ATOMIC_RELAXED);
}

// Unlinks the entry from both indexes but doesn't free it; the caller then owns it and must burn
// it. Needs the lock held alone.
void ScanCache::Remove(cachenode *entry) {
    cache_s.Erase(entry);
    cache_hash.Erase(entry);
    N--;
}

// The entry passes to the caller, already unlinked and no longer counted in N; nullptr when the
// cache is empty.
cachenode *ScanCache::TakeLowest() {
    cachenode *lowest = cache_s.Lowest();
    if (lowest) Remove(lowest);
    return lowest;
}

// Between the first line and the two Clear calls both indexes hold dangling pointers, so nothing
// may look into them there.
void ScanCache::BurnAll() {
    cache_hash.ForEach(burn);
    cache_hash.Clear();
    cache_s.Clear();
    N = 0;
}

// Eviction comes before the duplicate check: adding a key already cached to a full cache still
// evicts the lowest entry, and then discards the new one.
void ScanCache::add_(cachenode *entry, uint32_t cost) {
    // Call with the lock held alone. The entry is taken over on every path: it ends up either in
    // both indexes or burned.
    entry->cost = cost;
    entry->seq = next_sequence++;
    Count(&scancache_stats::add);

    // One eviction makes room for one addition, so N doesn't grow past capacity.
    if (N >= capacity) {
        cachenode *lowest = TakeLowest();
        if (!lowest) {
            burn(entry);
            return;
        }
        // Raising L to the evicted priority is what ages the cache. It has to be read before the
        // burn below frees the entry.
        L = lowest->H;
        XELD_LOG(LOG_DEBUG, "evict entry seq=%" PRIu64 " N->%d L->%" PRIu64, lowest->seq, N, L);
        burn(lowest);
        Count(&scancache_stats::evict);
    }

    // Newcomers start on top of L. With L at 100, an entry of cost 20 gets 120 and outlives an
    // untouched one that got 110 earlier, although that one's cost may have been higher.
    entry->H = cost + L;
    switch (cache_hash.Insert(entry)) {
    case KeyIndex::kInserted:
        break;
    case KeyIndex::kDuplicate:  // the entry already cached stays, with its own blob and expiry
        Count(&scancache_stats::collision);
        burn(entry);
        return;
    case KeyIndex::kNoMemory:
        XELD_LOG(LOG_ERR, "alloc node failed");
        burn(entry);
        return;
    }
    // Both indexes must hold the same entries, so a failure here takes the entry out of the hash
    // again. N needs no correction, as it is raised only after both insertions.
    if (!cache_s.Insert(entry)) {
        cache_hash.Erase(entry);
        Count(&scancache_stats::collision);
        burn(entry);
        return;
    }

    N++;
    SetStat(&scancache_stats::size, N);
    XELD_LOG(LOG_DEBUG,
             "added entry seq=%" PRIu64 " cost=%d expire=%" PRId64 "(%" PRId64 ") H=%" PRIu64
             " N->%d, L=%" PRIu64,
             entry->seq, entry->cost, entry->expire, entry->expire - NowSeconds(), entry->H, N, L);
}

// With alone false the caller holds the lock shared and nothing may be removed: a stale entry only
// sets again, and the caller repeats the call with the lock held alone. The entry returned is
// valid only while that lock is held.
cachenode *ScanCache::get_(const cachenode &probe, bool alone, bool *again) {
    *again = false;
    cachenode *entry = cache_hash.Find(probe.key);
    if (entry) __builtin_prefetch(entry->blob);  // for the copy, while the refresh runs
    const int64_t now = NowSeconds();
    const bool stale = entry && now > entry->expire;  // the expiry second itself still finds it
    if (stale && !alone) {
        *again = true;
        return nullptr;
    }
    // Counted after the early return above, so a lookup that needs two passes counts as one query.
    Count(&scancache_stats::query);
    if (!entry) {
        XELD_LOG(LOG_DEBUG, "not found in cache");
        Count(&scancache_stats::miss);
        return nullptr;
    }
    if (stale) {
        XELD_LOG(LOG_DEBUG, "remove expired entry from cache");
        Remove(entry);
        burn(entry);
        Count(&scancache_stats::expire);
        return nullptr;
    }

    // Refresh: the remaining lifetime caps the worth of the entry; its cost field stays. L
    // changes only under the lock held alone.
    uint64_t c = entry->cost;
    // The difference can't be negative, because a stale entry has already returned. For example,
    // cost 5000 with 2 seconds left gives 2000, so the new priority is L + 2000; in the expiry
    // second itself it is just L.
    const uint64_t remaining_ms = SecondsToMs(static_cast<uint64_t>(entry->expire - now));
    if (remaining_ms < c) {
        XELD_LOG(LOG_DEBUG, "truncate cost to remaining expiry %" PRIu64 " ms", remaining_ms);
        c = remaining_ms;
    }
    XELD_LOG(LOG_DEBUG, "refresh entry H -> L(%" PRIu64 ") + cost %d = %" PRIu64, L, (int)c, c + L);
    cache_s.Warm(entry, c + L);  // the misses of the move, outside the refresh mutex
    {
        // Lookups share the cache's lock, so several may reorder cache_s and advance next_sequence
        // at once; this mutex puts them in turn. add_ does without it because its lock shuts out
        // all lookups.
        ScopeLock refresh(&refresh_mutex_);
        cache_s.Refresh(entry, c + L, next_sequence++);
    }
    Count(&scancache_stats::hit);
    return entry;
}

// Must run under the same lock as the get_ that found the entry, or the blob could be freed during
// the copy. A null copy asks only whether the entry exists.
ScanCache::LookupResult ScanCache::CopyOut(const cachenode *entry, void **copy,
                                           uint32_t *copy_size) {
    if (!entry) return kMiss;
    if (copy) {
        *copy = xeld_memdup(entry->blob, entry->blob_size);
        *copy_size = entry->blob_size;
        // An entry without a blob is a plain hit with a null copy; only a blob that couldn't be
        // duplicated counts as a failure.
        if (entry->blob && !*copy) {
            *copy_size = 0;
            return kHitCopyFailed;
        }
    }
    return kHit;
}

// The entry belongs to the cache from this call on, even if it is rejected as a duplicate.
void ScanCache::Add(cachenode *entry, uint32_t cost) {
    cache_hash.Prefetch(entry->key);
    ScopeReadMostly lock(&lock_, ScopeReadMostly::kWrite);
    add_(entry, cost);
}

ScanCache::LookupResult ScanCache::Lookup(const cachenode &probe, void **copy,
                                          uint32_t *copy_size) {
    cache_hash.Prefetch(probe.key);
    bool again;
    {
        // The inner scope releases the shared lock before the exclusive one is requested; asking
        // while still holding it would make the thread wait for itself.
        ScopeReadMostly shared(&lock_, ScopeReadMostly::kRead);
        cachenode *entry = get_(probe, false, &again);
        if (!again) return CopyOut(entry, copy, copy_size);
    }
    // A stale entry is removed with the lock held alone.
    ScopeReadMostly alone(&lock_, ScopeReadMostly::kWrite);
    // Searches again from the key, since another thread may have removed or replaced the stale
    // entry between the two locks. This pass can therefore end in a miss, an expiry or even a hit.
    return CopyOut(get_(probe, true, &again), copy, copy_size);
}

// Removals of a resize change neither L nor the evict count.
void ScanCache::resize(uint32_t count) {
    // Shrinking to 40 with 100 entries burns the 60 of lowest priority; growing burns none.
    const int32_t new_capacity = ClampCapacity(count);
    ScopeReadMostly lock(&lock_, ScopeReadMostly::kWrite);
    while (N > new_capacity) burn(TakeLowest());
    capacity = new_capacity;
    SetStat(&scancache_stats::max, capacity);
    SetStat(&scancache_stats::size, N);
}

// L and the sequence keep their values.
void ScanCache::flush() {
    ScopeReadMostly lock(&lock_, ScopeReadMostly::kWrite);
    BurnAll();
    SetStat(&scancache_stats::size, N);
}

// The cache keeps writing to the block until another is bound, so it must stay mapped that long. A
// null pointer turns the statistics off.
void ScanCache::BindStats(scancache_stats *stats) {
    ScopeReadMostly lock(&lock_, ScopeReadMostly::kWrite);
    stats_ = stats;
    SetStat(&scancache_stats::max, capacity);
}

// The key covers the file's name, times and size, so a changed file gets a new key and its old
// verdict is no longer found; that entry stays until it expires or is evicted. Lookup and addition
// must feed the same fields in the same order, or nothing would ever hit.
bool hashkey(cachenode *entry, const char *file_name, const scancache_policy_s *policy,
             const scancache_vmconfig_s *setting, const xeld_file_attr_basic *attributes,
             const void *extra, uint32_t extra_size) {
    if (!file_name || !attributes || (!extra && extra_size > 0)) return false;
    const uint32_t policy_id = policy ? policy->policy_id : 0;
    const bool use_usn = policy && policy->use_usn;

    // The hex strings are built only when debug logging is on, which spares ordinary lookups the
    // allocations.
    if (XELD_LOG_ENABLED(LOG_DEBUG)) {
        char *digest = setting ? scancache_hex(setting->id_digest, sizeof setting->id_digest)
                               : scancache_hex(nullptr, 0);
        char *extra_hex = scancache_hex(extra, extra_size);
        XELD_LOG(LOG_DEBUG,
                 "hashing key policy_id=%d use_usn=%d ctime=%" PRIu64 " mtime=%" PRIu64
                 " size=%" PRIu64 " usn=%d digest=%s extra=%s",
                 policy_id, use_usn ? 1 : 0, attributes->ctime, attributes->mtime, attributes->size,
                 use_usn ? (int)(uint32_t)attributes->usn : 0, digest, extra_hex);
        g_free(digest);
        g_free(extra_hex);
    }

    Sha256 sha;
    sha.Update(file_name, strlen(file_name));
    sha.UpdateValue(policy_id);
    sha.UpdateValue(attributes->ctime);
    sha.UpdateValue(attributes->mtime);
    sha.UpdateValue(attributes->size);
    sha.Update(extra, extra_size);
    if (setting) sha.Update(setting->id_digest, sizeof setting->id_digest);
    // The usn joins the key only if the policy asks for it; otherwise a change of usn alone still
    // finds the cached verdict.
    if (use_usn) sha.UpdateValue(attributes->usn);
    if (!sha.Final(entry->key.bytes)) return false;

    if (XELD_LOG_ENABLED(LOG_DEBUG)) {
        char *key = scancache_hex(entry->key.bytes, sizeof entry->key.bytes);
        XELD_LOG(LOG_DEBUG, "hashkey -> %s", key);
        g_free(key);
    }
    return true;
}

int scancache_get_(scancache_type_t type, const char *file_name, scancache_vmconfig_s *setting,
                   scancache_policy_s *policy, const xeld_file_attr_basic *attributes,
                   const void *extra, uint32_t extra_size, void **blob, uint32_t *blob_size) {
    cachenode probe;
    if (!hashkey(&probe, file_name, policy, setting, attributes, extra, extra_size)) return 0;

    void *copy = nullptr;
    uint32_t copy_size = 0;
    // Without a blob pointer from the caller, no copy is made at all.
    const ScanCache::LookupResult found =
        CacheOf(type).Lookup(probe, blob ? &copy : nullptr, &copy_size);
    if (found == ScanCache::kMiss) {
        XELD_LOG(LOG_DEBUG, "scancache fn=%s not in cache", file_name);
        return 0;
    }
    if (found == ScanCache::kHitCopyFailed) {
        XELD_LOG(LOG_ERR, "fn=%s scancache hit but blob copy failed", file_name);
        return 0;
    }
    // The policy is asked after the lookup, so an excluded file has already counted as a hit and
    // refreshed its entry; the copy must be freed here.
    if (!scancache_policy_match(policy, file_name)) {
        XELD_LOG(LOG_INFO, "fn=%s scancache hit but excluded by policy", file_name);
        free(copy);
        return 0;
    }
    // The copy now belongs to the caller, independent of what happens to the entry.
    if (blob) {
        *blob = copy;
        if (blob_size) *blob_size = copy_size;
    }
    XELD_LOG(LOG_DEBUG, "scancache fn=%s hit in cache", file_name);
    return 1;
}

int scancache_get(const char *uuid, scancache_type_t type, const char *file_name,
                  const xeld_file_attr_basic *attributes, const void *extra, uint32_t extra_size,
                  void **blob, uint32_t *blob_size) {
    // Cleared before any check, so that every return of 0 leaves the caller with a null blob and
    // size 0.
    if (blob) *blob = nullptr;
    if (blob_size) *blob_size = 0;
    if (!uuid || !file_name || !attributes) {
        XELD_LOG(LOG_ERR, "scancache_get without VM id, file name or attributes");
        return 0;
    }
    XELD_LOG(LOG_INFO, "scancache_get uuid=%s type=%d fn=%s", uuid, type, file_name);
    if (!ValidKind(type)) return 0;

    const LentSetting lent(uuid, type);
    scancache_vmconfig_s *setting = lent.get();
    scancache_policy_s *policy = nullptr;
    // Without a setting the lookup still runs, with policy id 0 and no digest in the key, whereas
    // scancache_add stores nothing in that case.
    if (setting) {
        policy = scancache_policy_borrow(setting->tenant_id, setting->policy_id);
        XELD_LOG(LOG_DEBUG, "scancache_get get config policy->%d", setting->policy_id);
    }
    const int status = scancache_get_(type, file_name, setting, policy, attributes, extra,
                                      extra_size, blob, blob_size);
    XELD_LOG(LOG_DEBUG, "scancache fn=%s cache status -> %d", file_name, status);
    return status;
}

// Takes over the blob on every path: each early return frees it, and the caller must not use it
// afterwards.
void scancache_add(const char *uuid, scancache_type_t type, const char *file_name, uint32_t cost,
                   const xeld_file_attr_basic *attributes, const void *extra, uint32_t extra_size,
                   void *blob, uint32_t blob_size) {
    if (!uuid || !file_name || !attributes) {
        XELD_LOG(LOG_ERR, "scancache_add without VM id, file name or attributes");
        free(blob);
        return;
    }
    if (!ValidKind(type)) {
        free(blob);
        return;
    }
    const LentSetting lent(uuid, type);
    scancache_vmconfig_s *setting = lent.get();
    if (!setting) {
        free(blob);
        return;
    }
    scancache_policy_s *policy = scancache_policy_borrow(setting->tenant_id, setting->policy_id);
    if (!policy || !scancache_policy_match(policy, file_name)) {
        if (policy) XELD_LOG(LOG_INFO, "scancache policy match(%s) -> false not adding", file_name);
        free(blob);
        return;
    }

    cachenode *entry = ScanCache::NewEntry();
    if (!entry) {
        XELD_LOG(LOG_ERR, "alloc node failed");
        free(blob);
    } else {
        entry->expire = ClampedAdd(NowSeconds(), policy->expiry);
        // From here on the entry owns the blob, so burning the entry is enough and a separate free
        // would release it twice.
        entry->blob = blob;
        entry->blob_size = blob_size;
        if (!hashkey(entry, file_name, policy, setting, attributes, extra, extra_size)) {
            XELD_LOG(LOG_ERR, "hash node failed");
            ScanCache::burn(entry);
        } else {
            const scancache_type_t used = ServingKind(type);
            Caches()[used].Add(entry, cost);  // entry may be gone once this returns
            // The blob is logged by address only; Add may already have freed it together with a
            // rejected entry.
            XELD_LOG(LOG_INFO,
                     "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u extra-sz=%d "
                     "blob %p #%d",
                     uuid, file_name, used, policy->policy_id, cost, (uint32_t)attributes->size,
                     extra_size, blob, blob_size);
        }
    }
}

void scancache_flush(scancache_type_t type) {
    if (ValidKind(type)) CacheOf(type).flush();
}

void scancache_flush_all(void) {
    // "AM" is flushed twice, the second time through "AM-S". Each flush takes its own cache's
    // lock, so entries added meanwhile can survive in caches already done.
    for (scancache_type_t type = 0; type < SCANCACHE_TYPE_COUNT; type++) scancache_flush(type);
}

void scancache_cfg(const scancache_config_s *config) {
    if (!config) return;
    XELD_LOG(LOG_NOTICE, "resizing caches to im=%d am=%d am-rt=%d", config->im, config->am,
             config->am_rt);
    // "AM-S" has no size of its own to set here, since its entries live in "AM". A size of 0
    // restores the default.
    Caches()[SCANCACHE_TYPE_IM].resize(config->im);
    Caches()[SCANCACHE_TYPE_AM].resize(config->am);
    Caches()[SCANCACHE_TYPE_AM_RT].resize(config->am_rt);
}

// Each kind binds its own object, "AM-S" too: its block shows its capacity and stays at zero.
void scancache_cfgstats(scancache_type_t type, scancache_stats *stats) {
    if (ValidKind(type)) Caches()[type].BindStats(stats);
}

scancache_time_s scancache_stamp(void) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return scancache_time_s{static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
}

// Worked on local 64-bit values: the caller's stamps stay as they are, and a clock stepped back
// gives 0 instead of a wrapped, huge cost.
uint32_t scancache_cost(const scancache_time_s *start, const scancache_time_s *end) {
    if (!start || !end) return 0;
    int64_t seconds = static_cast<int64_t>(end->seconds) - start->seconds;
    int64_t microseconds = static_cast<int64_t>(end->microseconds) - start->microseconds;
    // Borrows a second: from 10 s 900000 µs to 12 s 100000 µs the differences are 2 and -800000,
    // which become 1 and 200000, so 1200 ms.
    if (microseconds < 0) {
        seconds -= 1;
        microseconds += 1000000;
    }
    const int64_t ms = seconds * 1000 + microseconds / 1000;
    // Spans under one millisecond also end here, cut to 0 by the division.
    if (ms <= 0) return 0;
    if (ms > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

// Moves the time for all the caches at once; passing 0 returns to the real clock.
void internal_scancache_set_clock_for_test(int64_t seconds) {
    __atomic_store_n(&g_test_clock, seconds, __ATOMIC_RELAXED);
}
