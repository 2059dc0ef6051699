// The scan cache's insides, shared by its sources, its tests and its benchmark. Lock order: a
// cache's lock, then its refresh mutex; neither is held together with a registry's, and the key,
// the registries and the policy match are all worked outside them. A lookup shares the cache's
// lock with other lookups (the entry it finds cannot go away meanwhile) and takes the refresh
// mutex for the priority index only; everything that adds or removes entries holds the lock alone.
#pragma once

#include <stdint.h>

#include "scancache_index.h"
#include "xeld_export.h"
#include "xeld_lock.h"
#include "xeld_scancache.h"

// A lookup marks its thread's slot of the lock and writes the refresh mutex's line; what lookups
// only read lies on a line of its own, which only additions and removals write.
class alignas(64) ScanCache {
public:
    static constexpr int32_t kDefaultCapacity = 100000;

    enum LookupResult { kMiss, kHit, kHitCopyFailed };

    ScanCache() = default;
    ~ScanCache();
    ScanCache(const ScanCache &) = delete;
    ScanCache &operator=(const ScanCache &) = delete;

    // Takes the entry in every case: it joins the cache or is burnt.
    void Add(cachenode *entry, uint32_t cost);
    // Finds, expires or refreshes the entry of probe's key. On a hit with copy given, *copy
    // receives a malloc'ed copy of the blob made under the lock, and *copy_size its size.
    LookupResult Lookup(const cachenode &probe, void **copy, uint32_t *copy_size);
    // A count of 0 means the default; counts above INT32_MAX are taken as INT32_MAX.
    void resize(uint32_t count);
    void flush();
    void BindStats(scancache_stats *stats);

    // A zeroed entry from the library's allocator, or NULL; burn frees an entry and its blob.
    static cachenode *NewEntry();
    static void burn(cachenode *entry);

private:
    // The callers hold lock_ alone, but get_, which a shared lock_ allows: then a stale entry is
    // left for a second call under the lock held alone (*again is set, nothing is counted).
    void add_(cachenode *entry, uint32_t cost);
    cachenode *get_(const cachenode &probe, bool alone, bool *again);
    static LookupResult CopyOut(const cachenode *entry, void **copy, uint32_t *copy_size);
    cachenode *TakeLowest();
    void Remove(cachenode *entry);
    void BurnAll();
    void Count(int32_t scancache_stats::*counter);
    void SetStat(int32_t scancache_stats::*field, int32_t value);

    LockReadMostly lock_;  // lookups from many threads at once: no reader counter they all write
    alignas(64) LockMutex refresh_mutex_{LockMutex::Adaptive()};  // a refresh is short
    uint64_t next_sequence = 0;
    alignas(64) uint64_t L = 0;  // priority of the entry last evicted by an addition
    int32_t N = 0;
    int32_t capacity = kDefaultCapacity;
    scancache_stats *stats_ = nullptr;  // in the daemon-state record once the worker binds it
    PriorityIndex cache_s;              // by (H, seq): eviction takes the lowest
    KeyIndex cache_hash;                // by key
};

// The key of an entry; false when the digest fails or the inputs are missing.
XELD_API bool hashkey(cachenode *entry, const char *file_name, const scancache_policy_s *policy,
                      const scancache_vmconfig_s *setting, const xeld_file_attr_basic *attributes,
                      const void *extra, uint32_t extra_size);

// The lookup under a given setting and policy (either may be NULL).
int scancache_get_(scancache_type_t type, const char *file_name, scancache_vmconfig_s *setting,
                   scancache_policy_s *policy, const xeld_file_attr_basic *attributes,
                   const void *extra, uint32_t extra_size, void **blob, uint32_t *blob_size);

// The setting's lookup itself, without lock or reference; the caller holds the registry's lock.
scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type);

// The setting, valid until this thread borrows a setting again: the thread keeps a reference
// until the settings change. When *owned comes back true the caller got its own reference
// (a long VM id) and puts it. For the scan cache's own lookups and additions.
scancache_vmconfig_s *scancache_vm_cfg_borrow(const char *uuid, scancache_type_t type, bool *owned);

// Tests only: the cache's clock reads seconds instead of the real time; 0 gives the real time back.
XELD_API void internal_scancache_set_clock_for_test(int64_t seconds);
