// A scan-cache entry and its two indexes, both intrusive: the entry carries its own links, so an
// entry is one allocation and neither index allocates per entry. The indexes never free entries;
// their owner does, after taking them out of both.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "scancache_digest.h"

struct CacheKey {
    unsigned char bytes[Sha256::kSize];
};

// One entry, two cache lines: the first holds what a lookup reads (chain, key, expiry, blob), the
// second what the priority index reads and writes. Priorities and sequence numbers are 64-bit so
// that long uptimes cannot wrap them, and the expiry is 64-bit so that now plus a policy's expiry
// cannot wrap either.
struct alignas(64) cachenode {
    cachenode *hash_next;  // key index chain
    CacheKey key;          // SHA-256 digest
    int64_t expire;        // absolute seconds after which the entry is stale
    uint32_t cost;         // milliseconds given when added
    uint32_t blob_size;
    void *blob;            // owned

    cachenode **hash_pprev;  // the key index's link to this entry: removal needs no search
    cachenode *prev, *next;  // the ring of entries of the same H, in sequence order
    cachenode *left, *right;  // tree links, while the entry heads its ring; else NULL
    uintptr_t parent_red;     // tree parent (NULL for the root and off the tree), colour in bit 0
    uint64_t H;               // priority: L + cost when added or refreshed
    uint64_t seq;             // sequence number of the last addition or refresh
};
static_assert(offsetof(cachenode, hash_pprev) == 64, "the lookup's fields fill the first line");
static_assert(sizeof(cachenode) == 128, "an entry is two cache lines");

// Key index: a chained hash table on the digest's first eight bytes, which are already uniform.
// Grows by doubling to keep chains short; when memory for a larger table is lacking it keeps the
// table it has (chains only get longer). The order of the entries is not kept: nothing lists them.
// Everything but Prefetch runs under the owner's lock. Prefetch runs without it, so the table and
// its slots are written atomically and a grown-out table is kept until the index goes: a racing
// Prefetch reads only live memory and never dereferences an entry.
class KeyIndex {
public:
    enum InsertResult { kInserted, kDuplicate, kNoMemory };

    KeyIndex() = default;
    ~KeyIndex();
    KeyIndex(const KeyIndex &) = delete;
    KeyIndex &operator=(const KeyIndex &) = delete;

    // Starts loading what a Find of key will read, so that the owner's lock is held for less.
    void Prefetch(const CacheKey &key) const;
    cachenode *Find(const CacheKey &key) const;
    // Nothing changes unless the entry is inserted; kNoMemory only when no first table could be had.
    InsertResult Insert(cachenode *entry);
    void Erase(cachenode *entry);
    // Forgets every entry (the owner frees them).
    void Clear();
    // Calls f on every entry; f may free the entry it is given.
    template <typename F>
    void ForEach(F f) {
        for (size_t i = 0; i < bucket_count_; i++) {
            for (cachenode *entry = buckets_[i], *next; entry; entry = next) {
                next = entry->hash_next;
                f(entry);
            }
        }
    }

private:
    static void Link(cachenode **bucket, cachenode *entry);
    static size_t Slot(const CacheKey &key, size_t bucket_count) {
        uint64_t h;
        memcpy(&h, key.bytes, sizeof h);
        return h & (bucket_count - 1);
    }
    cachenode **Bucket(const CacheKey &key) const { return &buckets_[Slot(key, bucket_count_)]; }
    // Every link that may be a bucket slot is stored atomically: Prefetch reads slots unlocked.
    static void SetLink(cachenode **link, cachenode *entry) {
        __atomic_store_n(link, entry, __ATOMIC_RELAXED);
    }
    void Grow();

    struct Table {
        cachenode **buckets;
        size_t count;  // a power of two
    };
    // Used under the owner's lock, first; then what Prefetch reads, on a line of its own.
    cachenode **buckets_ = nullptr;
    size_t bucket_count_ = 0;  // 0 before the first insertion
    size_t count_ = 0;
    alignas(64) Table *published_ = nullptr;  // the current table, set with release
    int table_count_ = 0;
    Table tables_[48] = {};  // every table made, the current one last; freed with the index
};

// Priority index: entries ordered by (H, seq). Entries of one H form a ring in sequence order
// whose first entry (the lowest of them) is a node of a red-black tree of the distinct H values;
// the ring's last entry is the head's prev. An addition or refresh always carries the newest
// sequence number, so it joins the end of its ring without a search, and a tree of distinct
// priorities stays far smaller than the cache. The lowest entry is kept at hand for eviction.
class PriorityIndex {
public:
    // False, and nothing changes, when the (H, seq) slot is taken.
    bool Insert(cachenode *entry);
    void Erase(cachenode *entry);
    // Gives an indexed entry the priority (H, seq), seq being newer than every other in the index.
    // With H unchanged the entry only goes to the end of its ring: for the ring's head that is a
    // turn of the ring, without a search.
    void Refresh(cachenode *entry, uint64_t H, uint64_t seq);
    // Loads what a Refresh of entry to priority H will touch, without the lock that Refresh needs:
    // only while no entry can be freed. The links and priorities it reads are written atomically.
    void Warm(const cachenode *entry, uint64_t H) const;
    cachenode *Lowest() const { return lowest_; }
    bool Empty() const { return root_ == nullptr; }
    void Clear() {
        __atomic_store_n(&root_, nullptr, __ATOMIC_RELAXED);
        lowest_ = nullptr;
    }
    // Tests only: the order, the rings, the tree's colours, black heights and links, and the
    // lowest entry hold.
    bool Valid() const;

private:
    bool IsHead(const cachenode *entry) const;
    cachenode *FindHead(uint64_t H) const;
    bool JoinRing(cachenode *head, cachenode *entry);
    void TakeTreePlace(cachenode *from, cachenode *to);
    void TreeInsert(cachenode *entry, cachenode *parent, cachenode **link, bool leftmost);
    void TreeErase(cachenode *z);
    void Rotate(cachenode *x, bool left);
    void Replace(cachenode *old_child, cachenode *new_child, cachenode *parent);
    void InsertFixup(cachenode *z);
    void EraseFixup(cachenode *x, cachenode *parent);

    cachenode *root_ = nullptr;
    cachenode *lowest_ = nullptr;  // the head of the lowest ring
};
