// The scan cache's lookups and additions: aging eviction, duplicates, expiry and refresh, the
// "AM-S" alias, rejected additions, resize and flush, the key, blob copies and costs.
#include <openssl/evp.h>

#include <limits>
#include <string>
#include <vector>

#include "scancache_fixture.h"
#include "xeld_alloc.h"
#include "xeld_test_util.h"

// The caches, their L and the sequence of entries live as long as the process.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace scancache_test {
namespace {

class ScanCacheTest : public ScanCacheFixture {};

// An entry of the given one-byte key, as scancache_add builds it.
cachenode *Entry(unsigned char id) {
    cachenode *entry = ScanCache::NewEntry();
    entry->key.bytes[0] = id;
    entry->expire = kT0 + kExpiry;
    return entry;
}

// Each row on a cache of its own: L starts at 0.
TEST_F(ScanCacheTest, AgingEvictsTheLowestPriorityAndRaisesL) {
    struct Case {
        const char *name;
        uint32_t capacity;
        std::vector<uint32_t> costs;  // added in this order, entry i with key byte i
        std::vector<bool> kept;       // per entry, after the last addition
        const char *last_added;       // the last "added entry" line's priority part
        int32_t evicted;
    } cases[] = {
        {"three into two", 2, {10, 50, 30}, {false, true, true}, "H=40 N->2, L=10", 1},
        {"one slot", 1, {5, 7}, {false, true}, "H=12 N->1, L=5", 1},
        {"newcomer cheapest", 3, {10, 20, 30, 5}, {false, true, true, true}, "H=15 N->3, L=10", 1},
        {"two evictions", 2, {10, 20, 30, 40}, {false, false, true, true}, "H=60 N->2, L=20", 2},
        {"equal costs, older first", 2, {10, 10, 10}, {false, true, true}, "H=20 N->2, L=10", 1},
        {"room left", 4, {10, 20}, {true, true}, "H=20 N->2, L=0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanCache cache;
        scancache_stats counted{};
        cache.BindStats(&counted);
        cache.resize(c.capacity);
        std::string last_line;
        {
            LogCapture log;
            for (size_t i = 0; i < c.costs.size(); i++) cache.Add(Entry(i), c.costs[i]);
            for (const std::string &line : log.lines())
                if (line.rfind("added entry", 0) == 0) last_line = line;
        }
        EXPECT_NE(std::string::npos, last_line.find(c.last_added)) << last_line;
        EXPECT_EQ(c.evicted, counted.evict);
        EXPECT_EQ((int32_t)c.costs.size(), counted.add);
        for (size_t i = 0; i < c.kept.size(); i++) {
            cachenode *probe = Entry(i);
            EXPECT_EQ(c.kept[i] ? ScanCache::kHit : ScanCache::kMiss,
                      cache.Lookup(*probe, nullptr, nullptr)) << i;
            ScanCache::burn(probe);
        }
    }
}

TEST_F(ScanCacheTest, FirstEvictionLogsItsSequenceAndL) {
    scancache_config_s sizes{0, 2, 0};
    scancache_cfg(&sizes);
    LogCapture log;
    Add("f0", 10);
    Add("f1", 50);
    Add("f2", 30);
    EXPECT_TRUE(log.Contains("evict entry seq=0 N->1 L->10"));
    EXPECT_TRUE(log.Contains("added entry seq=2 cost=30 expire=1700000100(100) H=40 N->2, L=10"));
}

// A duplicate keeps the entry already cached; a full cache evicts before it checks for one.
TEST_F(ScanCacheTest, DuplicateKeyKeepsTheOldEntryAfterEvictingFirst) {
    struct Case {
        const char *name;
        uint32_t capacity;
        const char *again;  // the file added again with blob "new"
        const char *a_blob;  // what a lookup of a and b find afterwards
        const char *b_blob;
        int32_t collision, evict, size;
    } cases[] = {
        // size changes only after a successful addition: a discarded one leaves it alone.
        {"room left", 10, "a", "old", "old", 1, 0, 0},
        // b is the duplicate, but a (cost 10) is evicted first.
        {"full, duplicate of the higher", 2, "b", "-", "old", 1, 1, 0},
        // a is evicted first, so its key is free again and the new entry joins.
        {"full, duplicate of the lowest", 2, "a", "new", "old", 0, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scancache_flush(SCANCACHE_TYPE_AM);
        scancache_config_s sizes{0, c.capacity, 0};
        scancache_cfg(&sizes);
        Add("a", 10, "old");
        Add("b", 50, "old");
        stats[SCANCACHE_TYPE_AM] = scancache_stats{};
        Add(c.again, 60, "new");
        EXPECT_EQ(c.collision, stats[SCANCACHE_TYPE_AM].collision);
        EXPECT_EQ(c.evict, stats[SCANCACHE_TYPE_AM].evict);
        EXPECT_EQ(c.size, stats[SCANCACHE_TYPE_AM].size);
        EXPECT_EQ(c.a_blob, Get("a"));
        EXPECT_EQ(c.b_blob, Get("b"));
    }
}

TEST_F(ScanCacheTest, EntryExpiresOnlyAfterItsExpirySecond) {
    struct Case {
        int64_t offset;  // lookup time after the addition
        const char *found;
        int32_t expire, miss, hit;
    } cases[] = {
        {0, "blob", 0, 0, 1},
        {kExpiry - 1, "blob", 0, 0, 1},
        {kExpiry, "blob", 0, 0, 1},
        {kExpiry + 1, "-", 1, 0, 0},
        {100000, "-", 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        scancache_flush(SCANCACHE_TYPE_AM);
        SetClock(0);
        Add("f", 10);
        stats[SCANCACHE_TYPE_AM] = scancache_stats{};
        SetClock(c.offset);
        EXPECT_EQ(c.found, Get("f"));
        EXPECT_EQ(c.expire, stats[SCANCACHE_TYPE_AM].expire);
        EXPECT_EQ(c.miss, stats[SCANCACHE_TYPE_AM].miss);
        EXPECT_EQ(c.hit, stats[SCANCACHE_TYPE_AM].hit);
        EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].query);
    }
    // The expired entry is gone: the next lookup is a plain miss.
    stats[SCANCACHE_TYPE_AM] = scancache_stats{};
    EXPECT_EQ("-", Get("f"));
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].miss);
}

// The remaining lifetime caps a refreshed entry's worth; it is worked in 64 bits, so lifetimes
// beyond 49 days (2^32 ms) do not wrap into a small cap.
TEST_F(ScanCacheTest, RefreshCapsTheCostByTheRemainingLifetime) {
    struct Case {
        const char *name;
        uint32_t expiry;
        int64_t offset;
        uint32_t cost;
        const char *truncate;  // the truncate line, or nullptr
        const char *refresh;
    } cases[] = {
        {"3 s left", 100, 97, 5000, "truncate cost to remaining expiry 3000 ms",
         "refresh entry H -> L(0) + cost 3000 = 3000"},
        {"3 s left, cheap", 100, 97, 2000, nullptr, "refresh entry H -> L(0) + cost 2000 = 2000"},
        {"expiry second", 100, 100, 5000, "truncate cost to remaining expiry 0 ms",
         "refresh entry H -> L(0) + cost 0 = 0"},
        {"wraps in 32 bits", 4294968, 0, 5000, nullptr,
         "refresh entry H -> L(0) + cost 5000 = 5000"},
        {"longest expiry", UINT32_MAX, 0, UINT32_MAX, nullptr, " = 4294967295"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scancache_flush(SCANCACHE_TYPE_AM);
        scancache_policy_set(kTenant, kPolicy, c.expiry, 0, "", "");
        SetClock(0);
        Add("f", c.cost);
        SetClock(c.offset);
        LogCapture log;
        EXPECT_EQ("blob", Get("f"));
        EXPECT_EQ(c.truncate != nullptr, log.Contains("truncate cost")) << c.expiry;
        if (c.truncate) {
            EXPECT_TRUE(log.Contains(c.truncate));
        }
        EXPECT_TRUE(log.Contains(c.refresh));
    }
}

// A guest whose VM id is too long for a thread's borrowed settings is looked up afresh each time:
// it is served, and a change of its setting is seen at once (the sanitizer build reports a
// reference that is not put back).
TEST_F(ScanCacheTest, LongVmIdIsServedAndSeesChanges) {
    const std::string vm(300, 'v');
    scancache_vm_cfg_set(vm.c_str(), SCANCACHE_TYPE_AM, kPolicy, kTenant, "cfg");
    const xeld_file_attr_basic a = Attributes();
    scancache_add(vm.c_str(), SCANCACHE_TYPE_AM, "f", 10, &a, nullptr, 0, Blob("long"), 4);
    void *blob = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(1, scancache_get(vm.c_str(), SCANCACHE_TYPE_AM, "f", &a, nullptr, 0, &blob, &size));
    EXPECT_EQ("long", std::string(static_cast<char *>(blob), size));
    free(blob);
    scancache_vm_cfg_set(vm.c_str(), SCANCACHE_TYPE_AM, kPolicy, kTenant, "cfg2");
    EXPECT_EQ(0, scancache_get(vm.c_str(), SCANCACHE_TYPE_AM, "f", &a, nullptr, 0, nullptr, nullptr));
}

TEST_F(ScanCacheTest, AmSKindIsServedAndCountedByTheAmCache) {
    Add("f", 10, "shared", SCANCACHE_TYPE_AM_S);
    EXPECT_EQ("shared", Get("f", SCANCACHE_TYPE_AM_S));
    // Same policy and setting text: the key is the same whichever kind added it.
    EXPECT_EQ("shared", Get("f", SCANCACHE_TYPE_AM));
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].add);
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].size);
    EXPECT_EQ(2, stats[SCANCACHE_TYPE_AM].hit);
    const scancache_stats only_max{ScanCache::kDefaultCapacity, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(&only_max, &stats[SCANCACHE_TYPE_AM_S], sizeof only_max));

    scancache_flush(SCANCACHE_TYPE_AM_S);  // empties the "AM" cache
    EXPECT_EQ(0, stats[SCANCACHE_TYPE_AM].size);
    EXPECT_EQ("-", Get("f"));

    scancache_config_s sizes{0, 5, 0};  // resizing leaves the "AM-S" object alone
    scancache_cfg(&sizes);
    EXPECT_EQ(5, stats[SCANCACHE_TYPE_AM].max);
    EXPECT_EQ(ScanCache::kDefaultCapacity, stats[SCANCACHE_TYPE_AM_S].max);
}

// Every rejected addition frees the blob at once (the sanitizer build reports a leak otherwise).
TEST_F(ScanCacheTest, RejectedAdditionsAddNothing) {
    scancache_vm_cfg_set(kVm, 4, kPolicy, kTenant, "cfg");
    scancache_vm_cfg_set("vm-unknown-policy", SCANCACHE_TYPE_AM, 99, kTenant, "cfg");
    scancache_policy_set(kTenant, 8, kExpiry, 0, "*.exe", "");
    scancache_vm_cfg_set("vm-exe-only", SCANCACHE_TYPE_AM, 8, kTenant, "cfg");
    static const char kPayload[] = "x";
    struct Case {
        const char *name;
        const char *uuid;
        scancache_type_t kind;
        const char *file;
        const void *extra;
        uint32_t extra_size;
        bool fail_allocation;
        const char *line;  // expected log text, or nullptr
    } cases[] = {
        {"kind 4", kVm, 4, "a.exe", nullptr, 0, false, nullptr},
        {"kind -1", kVm, -1, "a.exe", nullptr, 0, false, nullptr},
        {"no setting", "vm-b", SCANCACHE_TYPE_AM, "a.exe", nullptr, 0, false, nullptr},
        {"unknown policy", "vm-unknown-policy", SCANCACHE_TYPE_AM, "a.exe", nullptr, 0, false,
         "get policy tenant_id=1 policy_id=99 -> none"},
        {"excluded name", "vm-exe-only", SCANCACHE_TYPE_AM, "a.doc", nullptr, 0, false,
         "scancache policy match(a.doc) -> false not adding"},
        {"no memory", kVm, SCANCACHE_TYPE_AM, "a.exe", nullptr, 0, true, "alloc node failed"},
        {"extra size without bytes", kVm, SCANCACHE_TYPE_AM, "a.exe", nullptr, 4, false,
         "hash node failed"},
        {"no VM id", nullptr, SCANCACHE_TYPE_AM, "a.exe", nullptr, 0, false,
         "scancache_add without VM id, file name or attributes"},
        {"no file name", kVm, SCANCACHE_TYPE_AM, nullptr, kPayload, 1, false,
         "scancache_add without VM id, file name or attributes"},
    };
    const xeld_file_attr_basic a = Attributes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        if (c.fail_allocation) xeld_test_fail_allocation(0);
        scancache_add(c.uuid, c.kind, c.file, 10, &a, c.extra, c.extra_size, Blob("blob"), 4);
        xeld_test_fail_allocation(-1);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line));
        }
        EXPECT_FALSE(log.Contains("added uuid="));
        for (const scancache_stats &s : stats) {
            EXPECT_EQ(0, s.size);
            EXPECT_EQ(0, s.add);
        }
    }
}

TEST_F(ScanCacheTest, ResizeAndFlushKeepLAndTheSequence) {
    scancache_config_s sizes{0, 2, 0};
    scancache_cfg(&sizes);
    Add("f0", 10);
    Add("f1", 50);
    Add("f2", 30);  // evicts f0: L = 10, f2 has H = 40
    LogCapture log;
    sizes.am = 1;
    scancache_cfg(&sizes);  // drops f2 (lowest H) without touching L or the evict count
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].max);
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].size);
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].evict);
    EXPECT_EQ("-", Get("f2"));
    EXPECT_EQ("-", Get("f0"));
    Add("f3", 5);  // evicts f1 (H 50) and follows on from sequence 3
    EXPECT_TRUE(log.Contains("evict entry seq=1 N->0 L->50"));
    EXPECT_TRUE(log.Contains("added entry seq=3 cost=5 expire=1700000100(100) H=55 N->1, L=50"));

    scancache_flush(SCANCACHE_TYPE_AM);
    EXPECT_EQ(0, stats[SCANCACHE_TYPE_AM].size);
    EXPECT_EQ("-", Get("f3"));
    Add("f4", 5);
    EXPECT_TRUE(log.Contains("added entry seq=4 cost=5 expire=1700000100(100) H=55 N->1, L=50"));
}

// Capacities come from the agent unsigned: 0 means the default, and values beyond int fit in.
TEST_F(ScanCacheTest, CapacitiesAreClampedIntoPositiveInt) {
    struct Case {
        scancache_config_s sizes;
        int32_t im, am, am_rt;
    } cases[] = {
        {{0, 0, 0}, 100000, 100000, 100000},
        {{1, 2, 3}, 1, 2, 3},
        {{0x7fffffffu, 0x80000000u, 0xffffffffu}, 0x7fffffff, 0x7fffffff, 0x7fffffff},
    };
    for (const Case &c : cases) {
        LogCapture log;
        scancache_cfg(&c.sizes);
        EXPECT_EQ(c.im, stats[SCANCACHE_TYPE_IM].max);
        EXPECT_EQ(c.am, stats[SCANCACHE_TYPE_AM].max);
        EXPECT_EQ(c.am_rt, stats[SCANCACHE_TYPE_AM_RT].max);
        EXPECT_EQ(100000, stats[SCANCACHE_TYPE_AM_S].max);
        EXPECT_TRUE(log.Contains("resizing caches to im=" + std::to_string((int)c.sizes.im)));
    }
    scancache_config_s small{0, 3, 0};
    scancache_cfg(&small);
    for (int i = 0; i < 3; i++) Add("f" + std::to_string(i), 10 * (i + 1));
    small.am = 0;  // back to 100000: nothing evicted
    scancache_cfg(&small);
    EXPECT_EQ(3, stats[SCANCACHE_TYPE_AM].size);
    EXPECT_EQ(100000, stats[SCANCACHE_TYPE_AM].max);
}

// A lookup of the file as added, but for one input changed.
struct Probe {
    xeld_file_attr_basic a = Attributes();
    std::string file = "f";
    std::string extra = "e1";
};

// Which inputs take part in the key: a changed input misses, an unread one still hits.
TEST_F(ScanCacheTest, KeyCoversNameAttributesExtraSettingAndUsnWhenAsked) {
    struct Case {
        const char *name;
        bool use_usn;
        void (*change)(Probe &p);
        bool hit;
    } cases[] = {
        {"nothing changed", false, [](Probe &) {}, true},
        {"name", false, [](Probe &p) { p.file += "x"; }, false},
        {"ctime", false, [](Probe &p) { p.a.ctime++; }, false},
        {"mtime", false, [](Probe &p) { p.a.mtime++; }, false},
        {"size", false, [](Probe &p) { p.a.size++; }, false},
        {"extra", false, [](Probe &p) { p.extra = "e2"; }, false},
        {"atime", false, [](Probe &p) { p.a.atime++; }, true},
        {"attribute bits", false, [](Probe &p) { p.a.attributes = 0; }, true},
        {"usn, not used", false, [](Probe &p) { p.a.usn++; }, true},
        {"usn, used", true, [](Probe &p) { p.a.usn++; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scancache_flush(SCANCACHE_TYPE_AM);
        scancache_policy_set(kTenant, kPolicy, kExpiry, c.use_usn, "", "");
        Probe p;
        scancache_add(kVm, SCANCACHE_TYPE_AM, p.file.c_str(), 10, &p.a, p.extra.data(),
                      p.extra.size(), Blob("blob"), 4);
        c.change(p);
        EXPECT_EQ(c.hit, scancache_get(kVm, SCANCACHE_TYPE_AM, p.file.c_str(), &p.a, p.extra.data(),
                                       p.extra.size(), nullptr, nullptr) == 1);
    }
    // The guest's setting text takes part through its id digest.
    scancache_flush(SCANCACHE_TYPE_AM);
    Add("f", 10);
    scancache_vm_cfg_set(kVm, SCANCACHE_TYPE_AM, kPolicy, kTenant, "cfg2");
    EXPECT_EQ("-", Get("f"));
}

std::string Hex(const unsigned char *bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
        text += ' ';
    }
    return text;
}

// The key is SHA-256 over name, policy id, ctime, mtime, size, extra, the setting's id digest and
// the usn, integers in host order.
TEST_F(ScanCacheTest, KeyIsTheDigestOfItsInputsInOrder) {
    scancache_policy_set(kTenant, kPolicy, kExpiry, 1, "", "");
    scancache_policy_s *policy = scancache_policy_get(kTenant, kPolicy);
    scancache_vmconfig_s *setting = scancache_vm_cfg_get(kVm, SCANCACHE_TYPE_AM);
    ASSERT_NE(nullptr, policy);
    ASSERT_NE(nullptr, setting);
    const xeld_file_attr_basic a = Attributes();
    const std::string extra = "\x01\x02";

    std::string input = "/data/file.bin";
    input.append(reinterpret_cast<const char *>(&kPolicy), 4);
    input.append(reinterpret_cast<const char *>(&a.ctime), 8);
    input.append(reinterpret_cast<const char *>(&a.mtime), 8);
    input.append(reinterpret_cast<const char *>(&a.size), 8);
    input += extra;
    input.append(reinterpret_cast<const char *>(setting->id_digest), 32);
    input.append(reinterpret_cast<const char *>(&a.usn), 8);
    unsigned char expected[32];
    ASSERT_EQ(1, EVP_Digest(input.data(), input.size(), expected, nullptr, EVP_sha256(), nullptr));

    LogCapture log;
    cachenode entry{};
    ASSERT_TRUE(hashkey(&entry, "/data/file.bin", policy, setting, &a, extra.data(), extra.size()));
    EXPECT_EQ(0, memcmp(expected, entry.key.bytes, 32));
    EXPECT_TRUE(log.Contains("hashing key policy_id=7 use_usn=1 ctime=1001 mtime=2001 size=4001 "
                             "usn=5001 digest=" + Hex(setting->id_digest, 32) + " extra=01 02 "));
    EXPECT_TRUE(log.Contains("hashkey -> " + Hex(expected, 32)));
    scancache_policy_put(policy);
    scancache_vm_cfg_put(setting);
}

// A hit hands out the caller's own copy: changing or freeing it, or flushing the cache, leaves
// the other side intact (the sanitizer build would report a shared or freed blob).
TEST_F(ScanCacheTest, HitHandsOutACopyTheCallerOwns) {
    void *original = Blob("verdict");
    const xeld_file_attr_basic a = Attributes();
    scancache_add(kVm, SCANCACHE_TYPE_AM, "f", 10, &a, nullptr, 0, original, 7);
    void *copy = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(1, scancache_get(kVm, SCANCACHE_TYPE_AM, "f", &a, nullptr, 0, &copy, &size));
    EXPECT_NE(original, copy);
    ASSERT_EQ(7u, size);
    memset(copy, 'z', size);
    EXPECT_EQ("verdict", Get("f"));
    scancache_flush(SCANCACHE_TYPE_AM);
    EXPECT_EQ(std::string(7, 'z'), std::string(static_cast<char *>(copy), size));
    free(copy);

    // Status only, and an entry without a blob.
    scancache_add(kVm, SCANCACHE_TYPE_AM, "g", 10, &a, nullptr, 0, nullptr, 0);
    EXPECT_EQ(1, scancache_get(kVm, SCANCACHE_TYPE_AM, "g", &a, nullptr, 0, nullptr, nullptr));
    copy = &size;
    size = 9;
    EXPECT_EQ(1, scancache_get(kVm, SCANCACHE_TYPE_AM, "g", &a, nullptr, 0, &copy, &size));
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(0u, size);
}

TEST_F(ScanCacheTest, FailedCopyIsAMissForTheCaller) {
    Add("f", 10, "verdict");
    LogCapture log;
    xeld_test_fail_allocation(0);
    EXPECT_EQ("-", Get("f"));
    xeld_test_fail_allocation(-1);
    EXPECT_TRUE(log.Contains("fn=f scancache hit but blob copy failed"));
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].hit);
    EXPECT_EQ("verdict", Get("f"));
}

// A policy changed under the same id no longer admits the name: found, refreshed and counted as
// a hit, but not handed out.
TEST_F(ScanCacheTest, HitExcludedByAChangedPolicyYieldsNothing) {
    Add("report.doc", 10);
    scancache_policy_set(kTenant, kPolicy, kExpiry, 0, "*.exe", "");
    LogCapture log;
    EXPECT_EQ("-", Get("report.doc"));
    EXPECT_TRUE(log.Contains("fn=report.doc scancache hit but excluded by policy"));
    EXPECT_TRUE(log.Contains("scancache fn=report.doc cache status -> 0"));
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].hit);
    EXPECT_EQ(0, stats[SCANCACHE_TYPE_AM].miss);
}

TEST_F(ScanCacheTest, LookupsCountQueriesAndMissesAndLogTheirPath) {
    struct Case {
        const char *name;
        const char *uuid;
        scancache_type_t kind;
        int32_t query;  // counted in the "AM" block
        const char *line;
    } cases[] = {
        {"miss", kVm, SCANCACHE_TYPE_AM, 1, "scancache fn=nope not in cache"},
        {"no setting", "vm-b", SCANCACHE_TYPE_AM, 1, "not found in cache"},
        {"bad kind", kVm, 9, 0, "scancache_get uuid=vm-a type=9 fn=nope"},
        {"no VM id", nullptr, SCANCACHE_TYPE_AM, 0,
         "scancache_get without VM id, file name or attributes"},
    };
    const xeld_file_attr_basic a = Attributes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stats[SCANCACHE_TYPE_AM] = scancache_stats{};
        LogCapture log;
        void *blob = &stats;
        uint32_t size = 3;
        EXPECT_EQ(0, scancache_get(c.uuid, c.kind, "nope", &a, nullptr, 0, &blob, &size));
        EXPECT_EQ(nullptr, blob);
        EXPECT_EQ(0u, size);
        EXPECT_TRUE(log.Contains(c.line));
        EXPECT_EQ(c.query, stats[SCANCACHE_TYPE_AM].query);
        EXPECT_EQ(c.query, stats[SCANCACHE_TYPE_AM].miss);
    }
}

TEST_F(ScanCacheTest, FlushAllEmptiesEveryCache) {
    for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++) Add("f", 10, "b", kind);
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].size);  // "AM-S" added the same key again
    EXPECT_EQ(1, stats[SCANCACHE_TYPE_AM].collision);
    scancache_flush_all();
    for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++) {
        EXPECT_EQ(0, stats[kind].size);
        EXPECT_EQ("-", Get("f", kind));
    }
}

// Costs are worked on copies: a borrowed second leaves the caller's stamp alone, a clock stepped
// back gives 0, and a span beyond 32 bits of milliseconds is clamped.
TEST(ScanCacheCost, ElapsedMillisecondsBetweenStamps) {
    struct Case {
        scancache_time_s start, end;
        uint32_t ms;
    } cases[] = {
        {{10, 900000}, {11, 100000}, 200},
        {{10, 100000}, {11, 900000}, 1800},
        {{10, 0}, {10, 999}, 0},
        {{10, 0}, {10, 1000}, 1},
        {{5, 5}, {5, 5}, 0},
        {{11, 0}, {10, 0}, 0},
        {{10, 500}, {10, 400}, 0},
        {{0, 0}, {std::numeric_limits<int32_t>::max(), 0}, std::numeric_limits<uint32_t>::max()},
        {{std::numeric_limits<int32_t>::max(), 0}, {std::numeric_limits<int32_t>::min(), 0}, 0},
    };
    for (const Case &c : cases) {
        const scancache_time_s end_before = c.end;
        EXPECT_EQ(c.ms, scancache_cost(&c.start, &c.end))
            << c.start.seconds << "." << c.start.microseconds;
        EXPECT_EQ(0, memcmp(&end_before, &c.end, sizeof end_before));
    }
    EXPECT_EQ(0u, scancache_cost(nullptr, &cases[0].end));
}

TEST(ScanCacheCost, StampIsTheTimeOfDay) {
    // Not time(): it reads a coarse clock that can still show the previous second after the
    // stamp's precise clock has moved on.
    auto now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const time_t before = now();
    const scancache_time_s stamp = scancache_stamp();
    const time_t after = now();
    EXPECT_LE(before, stamp.seconds);
    EXPECT_GE(after, stamp.seconds);
    EXPECT_GE(stamp.microseconds, 0);
    EXPECT_LT(stamp.microseconds, 1000000);
}

}  // namespace
}  // namespace scancache_test
