// The scan cache's two indexes against plain ordered containers: random additions, refreshes
// (same and new priority), removals and evictions, with the tree's and rings' shape checked after
// every step, and the key index's chains, long ones too, checked for every key added or removed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "scancache_internal.h"

namespace {

typedef std::pair<uint64_t, uint64_t> HSeq;

struct Model {
    PriorityIndex priority;
    KeyIndex keys;
    std::set<HSeq> order;
    std::map<HSeq, cachenode *> by_priority;
    std::vector<cachenode *> live;
    uint64_t next_seq = 0;
    uint64_t buckets_hit = 0;  // 0: keys spread over the table; else they share this many slots

    ~Model() {
        for (cachenode *entry : live) ScanCache::burn(entry);
    }

    cachenode *New(uint64_t id, uint64_t H, uint64_t seq) {
        cachenode *entry = ScanCache::NewEntry();
        const uint64_t hash = buckets_hit ? id % buckets_hit : id;  // the index's first 8 bytes
        memcpy(entry->key.bytes, &hash, sizeof hash);
        memcpy(entry->key.bytes + 8, &id, sizeof id);
        entry->H = H;
        entry->seq = seq;
        return entry;
    }
    void Add(cachenode *entry) {
        ASSERT_TRUE(priority.Insert(entry));
        ASSERT_EQ(KeyIndex::kInserted, keys.Insert(entry));
        order.insert({entry->H, entry->seq});
        by_priority[{entry->H, entry->seq}] = entry;
        live.push_back(entry);
    }
    void Forget(size_t i) {
        cachenode *entry = live[i];
        order.erase({entry->H, entry->seq});
        by_priority.erase({entry->H, entry->seq});
        live[i] = live.back();
        live.pop_back();
    }
    void Remove(size_t i) {
        cachenode *entry = live[i];
        priority.Erase(entry);
        keys.Erase(entry);
        Forget(i);
        const CacheKey key = entry->key;
        ScanCache::burn(entry);
        EXPECT_EQ(nullptr, keys.Find(key));
    }
    void Refresh(size_t i, uint64_t H) {
        cachenode *entry = live[i];
        order.erase({entry->H, entry->seq});
        by_priority.erase({entry->H, entry->seq});
        priority.Refresh(entry, H, next_seq++);
        order.insert({entry->H, entry->seq});
        by_priority[{entry->H, entry->seq}] = entry;
    }
    void CheckKeys() {
        for (cachenode *entry : live) ASSERT_EQ(entry, keys.Find(entry->key));
    }
    void Check() {
        ASSERT_TRUE(priority.Valid());
        if (order.empty()) {
            EXPECT_EQ(nullptr, priority.Lowest());
            return;
        }
        EXPECT_EQ(by_priority.begin()->second, priority.Lowest());
    }
};

TEST(ScanCacheIndex, RandomWorkKeepsOrderRingsAndKeys) {
    struct Case {
        const char *name;
        uint64_t priorities;  // H drawn from this many values: few make long rings
        uint64_t buckets_hit;
    } cases[] = {
        {"long rings", 4, 0},
        {"short rings", 64, 0},
        {"mostly distinct", 1u << 30, 0},
        {"long key chains", 64, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        m.buckets_hit = c.buckets_hit;
        std::mt19937_64 random(7);
        uint64_t next_id = 1;
        for (int step = 0; step < 20000; step++) {
            const unsigned what = random() % 10;
            if (m.live.empty() || what < 4) {
                m.Add(m.New(next_id++, random() % c.priorities, m.next_seq++));
            } else if (what < 7) {  // a refresh, half of them keeping the priority
                const size_t i = random() % m.live.size();
                m.Refresh(i, what < 5 ? m.live[i]->H : random() % c.priorities);
            } else if (what < 9) {
                m.Remove(random() % m.live.size());
            } else {  // an eviction takes the lowest
                cachenode *lowest = m.priority.Lowest();
                for (size_t i = 0; i < m.live.size(); i++)
                    if (m.live[i] == lowest) m.Remove(i);
            }
            ASSERT_NO_FATAL_FAILURE(m.Check()) << "step " << step;
            if (step % 500 == 0) {
                ASSERT_NO_FATAL_FAILURE(m.CheckKeys()) << "step " << step;
            }
        }
        ASSERT_NO_FATAL_FAILURE(m.CheckKeys());
        cachenode *absent = m.New(next_id, 0, 0);
        EXPECT_EQ(nullptr, m.keys.Find(absent->key));
        ScanCache::burn(absent);
    }
}

// Insertions need not carry the newest sequence number: an older one finds its place in its ring,
// before the head too, and a taken (H, seq) slot or key is refused without a change.
TEST(ScanCacheIndex, OlderSequenceNumbersAndTakenSlots) {
    Model m;
    for (uint64_t seq : {10, 20, 30}) m.Add(m.New(seq, 5, seq));
    m.Add(m.New(25, 5, 25));
    m.Add(m.New(1, 5, 1));  // the ring's new head, and the lowest entry
    ASSERT_NO_FATAL_FAILURE(m.Check());
    EXPECT_EQ(1u, m.priority.Lowest()->seq);

    cachenode *same_slot = m.New(99, 5, 20);
    EXPECT_FALSE(m.priority.Insert(same_slot));
    cachenode *same_key = m.New(10, 6, 40);
    EXPECT_EQ(KeyIndex::kDuplicate, m.keys.Insert(same_key));
    ASSERT_NO_FATAL_FAILURE(m.Check());
    ScanCache::burn(same_slot);
    ScanCache::burn(same_key);

    // Emptied in order of priority, the lowest first.
    std::vector<uint64_t> taken;
    while (cachenode *lowest = m.priority.Lowest()) {
        taken.push_back(lowest->seq);
        for (size_t i = 0; i < m.live.size(); i++)
            if (m.live[i] == lowest) m.Remove(i);
        ASSERT_NO_FATAL_FAILURE(m.Check());
    }
    EXPECT_EQ((std::vector<uint64_t>{1, 10, 20, 25, 30}), taken);
}

}  // namespace
