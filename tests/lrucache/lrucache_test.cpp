// LRU and top-N caches: eviction rules, callbacks, failed allocations, top-N listings, threads.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xeld_log_capture.h"
#include "xeld_lrucache.h"

namespace {

// Keys in the order their free callbacks ran. The vector outlives each test, so a test that reads
// it clears it first. It has no lock, so the threaded test counts through an atomic instead.
std::vector<std::string> g_freed;
void RecordFree(const std::string &key, int &) { g_freed.push_back(key); }

// The separator depends on what is already in the output, so an empty list gives "", which is how
// the tables below write "nothing kept" or "nothing freed".
std::string Join(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Order() prints keys through this overload. It has to stand before the Probe template: for a
// std::string argument, the lookup at instantiation searches only namespace std and would not find
// an overload declared later.
const std::string &Name(const std::string &key) { return key; }

// Shows a cache's entries from the least to the most recently used as "key:hits".
template <typename Cache>
struct Probe : Cache {
    using Cache::Cache;
    // The members are reached through this-> because the base class depends on a template
    // parameter, where a plain name would not be looked up. The lock is held for the whole walk,
    // so the list cannot change between two nodes.
    std::string Order() const {
        ScopeLock guard(&this->lock);
        std::vector<std::string> words;
        // The walk starts at the most recently used end and goes towards the oldest. Each word is
        // put in front of the earlier ones, so the text reads oldest first: after adding k2 and
        // then k3 it is "k2:1 k3:1".
        for (auto *n = this->node_list.Last(); n; n = this->node_list.Before(n))
            words.insert(words.begin(), Name(n->key) + ":" + std::to_string(n->hit_count));
        return Join(words);
    }
};

// Runs a script of space-separated steps: "+k" add k (value 1), "+k@50" add k with processing
// time 50, "?k" IsCacheExist, "=k" GetCacheValue, "#n" Resize(n).
void RunScript(XELDLruCache<std::string, int> &cache, const std::string &script) {
    std::istringstream in(script);
    std::string step;
    while (in >> step) {
        std::string arg = step.substr(1);
        int value = 0;
        switch (step[0]) {
        case '+': {
            // For "+k1@50" the argument is "k1@50" and the '@' is at 2, so the key is "k1" and the
            // time 50. Without an '@' the position is npos, the time is 0 and substr(0, npos)
            // takes the whole argument as the key.
            size_t at = arg.find('@');
            uint64_t time = at == std::string::npos ? 0 : std::stoull(arg.substr(at + 1));
            // A failed ASSERT returns from RunScript only. The calling test carries on with its
            // own checks, and the step printed here tells where the script stopped.
            ASSERT_TRUE(cache.AddCacheNode(arg.substr(0, at), 1, nullptr, RecordFree, time)) << step;
            break;
        }
        case '?': cache.IsCacheExist(arg); break;
        case '=': cache.GetCacheValue(arg, value); break;
        case '#': cache.Resize(std::stoul(arg)); break;
        default: FAIL() << "bad step " << step;
        }
    }
}

// Each row runs a script on a new cache and compares the survivors and the freed keys, both in
// order. In "+k1 +k1 +k2 +k2 +k3 +k4" with capacity 3, adding k4 compares only k1 and k2, the two
// oldest. Both have 2 hits, so the older k1 goes, although k3 has just 1. With capacity zero an
// add still reports success, but its entry is freed at once.
TEST(LruCache, EvictionRecencyAndHitCounts) {
    struct Row {
        const char *name;
        int32_t type;
        unsigned capacity;
        const char *script;
        const char *kept;  // least to most recently used, with hit counts
        const char *freed;
    } rows[] = {
        {"past capacity the least recently used goes", XELD_CACHE_LRU, 2, "+k1 +k2 +k3", "k2:1 k3:1", "k1"},
        {"IsCacheExist refreshes recency, not hits", XELD_CACHE_LRU, 2, "+k1 +k2 ?k1 +k3", "k1:1 k3:1", "k2"},
        {"GetCacheValue refreshes recency, not hits", XELD_CACHE_LRU, 2, "+k1 +k2 =k1 +k3", "k1:1 k3:1", "k2"},
        {"a miss changes nothing", XELD_CACHE_LRU, 2, "+k1 +k2 ?k9 =k9 +k3", "k2:1 k3:1", "k1"},
        {"a refresh keeps one node, counts a hit, never evicts", XELD_CACHE_LRU, 2, "+k1 +k2 +k1", "k2:1 k1:2", ""},
        {"by count the second goes when it has fewer hits", XELD_CACHE_TOPN_BY_COUNT, 2, "+k1 +k1 +k2 +k3",
         "k1:2 k3:1", "k2"},
        {"by count a tie evicts the older", XELD_CACHE_TOPN_BY_COUNT, 2, "+k1 +k2 +k3", "k2:1 k3:1", "k1"},
        {"by count only the two oldest are compared", XELD_CACHE_TOPN_BY_COUNT, 3, "+k1 +k1 +k2 +k2 +k3 +k4",
         "k2:2 k3:1 k4:1", "k1"},
        {"by time the second goes when it took less", XELD_CACHE_TOPN_BY_TIME, 2, "+k1@50 +k2@10 +k3", "k1:1 k3:1",
         "k2"},
        {"by time the older goes when it took less", XELD_CACHE_TOPN_BY_TIME, 2, "+k1@10 +k2@50 +k3", "k2:1 k3:1",
         "k1"},
        {"a refresh replaces the processing time", XELD_CACHE_TOPN_BY_TIME, 2, "+k1@50 +k2@10 +k1@5 +k3",
         "k2:1 k3:1", "k1"},
        {"resize evicts at once", XELD_CACHE_LRU, 3, "+k1 +k2 +k3 #1", "k3:1", "k1 k2"},
        {"resize follows the top-N rule", XELD_CACHE_TOPN_BY_COUNT, 3, "+k1 +k1 +k2 +k3 #2", "k1:2 k3:1", "k2"},
        {"capacity zero keeps nothing", XELD_CACHE_LRU, 2, "+k1 #0 +k2", "", "k1 k2"},
        {"growing keeps everything", XELD_CACHE_LRU, 1, "+k1 #3 +k2 +k3", "k1:1 k2:1 k3:1", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_freed.clear();
        Probe<XELDLruCache<std::string, int>> cache(r.capacity, r.type);
        RunScript(cache, r.script);
        EXPECT_EQ(r.kept, cache.Order());
        // This has to be checked before FlushCache, which hands the surviving entries to
        // RecordFree as well and would mix them with the evicted ones.
        EXPECT_EQ(r.freed, Join(g_freed));
        EXPECT_EQ(r.type, cache.GetCacheType());
        cache.FlushCache();
    }
}

// The prefix tells which callback ran and the number which value it was given, so one string such
// as "B:k=2" checks both.
void FreeA(const std::string &key, int &value) { g_freed.push_back("A:" + key + "=" + std::to_string(value)); }
void FreeB(const std::string &key, int &value) { g_freed.push_back("B:" + key + "=" + std::to_string(value)); }

// Adding a present key keeps one node but takes over the new value and the new free callback.
// Neither callback runs at the refresh. The flush then calls only FreeB, with the value 2, so
// FreeA is never called for the replaced 1.
TEST(LruCache, RefreshReplacesValueAndCallbacks) {
    g_freed.clear();
    XELDLruCache<std::string, int> cache(4);
    ASSERT_TRUE(cache.AddCacheNode("k", 1, nullptr, FreeA, 0));
    ASSERT_TRUE(cache.AddCacheNode("k", 2, nullptr, FreeB, 0));
    int value = 0;
    ASSERT_TRUE(cache.GetCacheValue("k", value));
    EXPECT_EQ(2, value);
    EXPECT_EQ(1u, cache.Size());
    EXPECT_TRUE(g_freed.empty());
    cache.FlushCache();
    EXPECT_EQ("B:k=2", Join(g_freed));
}

TEST(LruCache, FlushFreesEveryNodeOnceAndTheCacheStaysUsable) {
    g_freed.clear();
    XELDLruCache<std::string, int> cache(100);
    cache.FlushCache();
    EXPECT_TRUE(g_freed.empty());
    // These adds fill the cache exactly to its capacity of 100. The entry without a callback is
    // the 101st and pushes out k0, which is recorded at that moment. The flush records k1 to k99,
    // which makes 100 different keys, while "no-callback" leaves no record.
    for (int i = 0; i < 100; i++) ASSERT_TRUE(cache.AddCacheNode("k" + std::to_string(i), i, nullptr, RecordFree, 0));
    ASSERT_TRUE(cache.AddCacheNode("no-callback", 0, nullptr, nullptr, 0));  // evicts k0
    cache.FlushCache();
    EXPECT_EQ(0u, cache.Size());
    std::map<std::string, int> times;
    // Counting per key catches a node freed twice, which the number of different keys alone would
    // not show.
    for (const std::string &k : g_freed) times[k]++;
    EXPECT_EQ(100u, times.size());
    for (const auto &kv : times) EXPECT_EQ(1, kv.second) << kv.first;

    g_freed.clear();
    cache.FlushCache();
    EXPECT_TRUE(g_freed.empty());
    ASSERT_TRUE(cache.AddCacheNode("again", 1, nullptr, RecordFree, 0));
    EXPECT_TRUE(cache.IsCacheExist("again"));
    EXPECT_FALSE(cache.IsCacheExist("k5"));
    cache.FlushCache();
    EXPECT_EQ("again", Join(g_freed));
}

XELDTopNScannedFilesValue File(const std::string &path, uint64_t size, uint64_t opens, uint64_t closes) {
    return XELDTopNScannedFilesValue{path, size, opens, closes};
}

// The entries go in as /a, /quiet, /b and are dumped from /b back to /a. /quiet has no dump
// callback and prints no line, but it still takes its position, so the numbers jump from 0 to 2.
// The size of /b is 5 * 2^30, too big for 32 bits, so a truncated size would show.
TEST(LruCache, DumpWalksFromMostRecentThroughTheCallbacksAtDebugOnly) {
    XELDTopNScannedFilesCache cache(10, XELD_CACHE_TOPN_BY_COUNT);
    {
        LogCapture log(0xff);
        cache.DumpCache();
        EXPECT_TRUE(log.lines().empty()) << "an empty cache dumps nothing";
    }
    ASSERT_TRUE(cache.AddCacheNode("/a", File("/a", 1, 1, 0), XELDTopNScannedFilesValue::Dump, nullptr, 0));
    ASSERT_TRUE(cache.AddCacheNode("/quiet", File("/quiet", 2, 1, 0), nullptr, nullptr, 0));
    ASSERT_TRUE(cache.AddCacheNode("/b", File("/b", 5368709120ull, 0, 1), XELDTopNScannedFilesValue::Dump, nullptr, 0));
    {
        // 0x7f is 0xff without its top bit, and that bit is what lets debug lines through. The
        // cache holds three entries here, so the silence comes from the log level and not from an
        // empty list.
        LogCapture log(0x7f);
        cache.DumpCache();
        EXPECT_TRUE(log.lines().empty()) << "debug is off";
    }
    LogCapture log(0xff);
    cache.DumpCache();
    std::vector<std::string> expected = {
        "[LRUCache] Dump start, size=3",
        "[NODE 0] file[/b] size[5368709120] openCount[0] closeCount[1]",
        "[NODE 2] file[/a] size[1] openCount[1] closeCount[0]",
        "[LRUCache] Dump end",
    };
    EXPECT_EQ(expected, log.lines());
    cache.FlushCache();
}

// Opens add up to 1 + 0 + 1 = 2 and closes to 0 + 1 + 0 = 1, while the name, the size and the
// processing time are those of the last add. The key stays "/k" throughout, since entries are
// matched by key and not by the file name in the value.
TEST(ScannedFiles, RefreshAddsCountsAndKeepsTheLatestNameAndSize) {
    XELDTopNScannedFilesCache cache(10, XELD_CACHE_TOPN_BY_COUNT);
    ASSERT_TRUE(cache.AddCacheNode("/k", File("/old", 10, 1, 0), nullptr, nullptr, 7));
    ASSERT_TRUE(cache.AddCacheNode("/k", File("/new", 20, 0, 1), nullptr, nullptr, 9));
    ASSERT_TRUE(cache.AddCacheNode("/k", File("/new", 30, 1, 0), nullptr, nullptr, 3));
    XELDTopNScannedFilesValue value;
    ASSERT_TRUE(cache.GetCacheValue("/k", value));
    EXPECT_EQ("/new", value.file_name);
    EXPECT_EQ(30u, value.size);
    EXPECT_EQ(2u, value.open_count);
    EXPECT_EQ(1u, value.close_count);

    int count;
    TopNResult<XELDTopNScannedFilesValue> *rows;
    // On success the array belongs to the caller, who releases it with delete[].
    ASSERT_TRUE(cache.CopyTopNList(count, rows));
    ASSERT_EQ(1, count);
    EXPECT_EQ(3u, rows[0].hit_count);
    EXPECT_EQ(3u, rows[0].processing_time) << "the latest time, not a sum";
    delete[] rows;
    cache.FlushCache();
}

TEST(ScannedFiles, DumpTextAndFileMetadata) {
    std::string text;
    XELDTopNScannedFilesValue::Dump("/k", File("/a b", 5368709120ull, 3, 4), text);
    EXPECT_EQ("file[/a b] size[5368709120] openCount[3] closeCount[4]", text);
    // The same string is passed again, so the size of 4095 also shows that Dump replaces the
    // earlier text instead of appending to it.
    XELDTopNScannedFilesValue::Dump("/k", File(std::string(5000, 'x'), 1, 1, 1), text);
    EXPECT_EQ(4095u, text.size()) << "one line of at most 4096 characters with its terminator";

    XELDTopNScannedFilesCache cache;
    EXPECT_EQ(XELD_CACHE_LRU, cache.GetCacheType());
    char *buf = nullptr;
    size_t len = 0;
    // The stream sets buf and len when it is flushed or closed, so the text is read only after
    // fclose. The buffer then belongs to the test and is released with free.
    FILE *file = open_memstream(&buf, &len);
    ASSERT_NE(nullptr, file);
    cache.DumpTopNMetadataToFile(file, File("/a", 5368709120ull, 2, 1));
    fclose(file);
    EXPECT_STREQ(" Size                 = 5368709120\n"
                 " OpenCount            = 2\n"
                 " CloseCount           = 1\n",
                 buf);
    free(buf);
}

// The numbers are doubles because cJSON stores them so, and 5368709120 is still exact in one.
// has_time records whether the field was there at all, which a -1 in time would not tell apart
// from a field that is not a number.
struct Item {
    std::string item;
    double count, time, size, opens, closes;
    bool has_time;
};

// A missing or non-numeric field becomes -1 and a missing name "?", so a malformed entry fails the
// caller's comparison instead of crashing here. Text that does not parse fails the check and gives
// an empty list. The names are copied into std::string before the tree that owns them is deleted.
std::vector<Item> ParseTopN(const char *text) {
    std::vector<Item> out;
    cJSON *array = cJSON_Parse(text);
    EXPECT_TRUE(cJSON_IsArray(array)) << text;
    cJSON *obj;
    cJSON_ArrayForEach(obj, array) {
        auto num = [&](const char *key) {
            cJSON *n = cJSON_GetObjectItemCaseSensitive(obj, key);
            return cJSON_IsNumber(n) ? n->valuedouble : -1;
        };
        cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, "item");
        out.push_back({cJSON_IsString(item) ? item->valuestring : "?", num("count"), num("timeInUs"), num("size"),
                       num("openCount"), num("closeCount"),
                       cJSON_GetObjectItemCaseSensitive(obj, "timeInUs") != nullptr});
    }
    cJSON_Delete(array);
    return out;
}

// Copies the malloc-style result into a string and frees it, so callers have nothing to release. A
// null result fails the check and comes back as "".
std::string TopN(const XELDTopNScannedFilesCache &cache, int n, bool with_time) {
    char *out = nullptr;
    cache.GetTopNMetrics(out, n, with_time);
    EXPECT_NE(nullptr, out);
    std::string text = out ? out : "";
    free(out);
    return text;
}

// /a is added three times, /c twice and /b once, so the order by count is /a /c /b. The latest
// times are 10, 40 and 50, which gives /b /c /a. Summed times would be 60 for /a and put it first,
// so the time rows also catch adding up. A limit of 0 or -1 gives an empty list.
TEST(ScannedFiles, TopNListsRankByCountOrTime) {
    struct Row {
        int32_t type;
        int n;
        bool with_time;
        const char *items;  // in rank order
    } rows[] = {
        {XELD_CACHE_TOPN_BY_COUNT, 10, true, "/a /c /b"},  {XELD_CACHE_TOPN_BY_COUNT, 2, false, "/a /c"},
        {XELD_CACHE_TOPN_BY_TIME, 10, true, "/b /c /a"},   {XELD_CACHE_TOPN_BY_TIME, 1, true, "/b"},
        {XELD_CACHE_TOPN_BY_COUNT, 0, true, ""},           {XELD_CACHE_TOPN_BY_TIME, -1, true, ""},
    };
    // Expected fields per file: hits, latest time, size, opens, closes.
    std::map<std::string, std::vector<double>> fields = {
        {"/a", {3, 10, 100, 2, 1}}, {"/b", {1, 50, 5368709120.0, 1, 0}}, {"/c", {2, 40, 300, 1, 1}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " n=" + std::to_string(r.n));
        XELDTopNScannedFilesCache cache(10, r.type);
        cache.AddCacheNode("/a", File("/a", 100, 1, 0), nullptr, nullptr, 30);
        cache.AddCacheNode("/b", File("/b", 5368709120ull, 1, 0), nullptr, nullptr, 50);
        cache.AddCacheNode("/c", File("/c", 300, 1, 0), nullptr, nullptr, 5);
        cache.AddCacheNode("/a", File("/a", 100, 0, 1), nullptr, nullptr, 20);
        cache.AddCacheNode("/c", File("/c", 300, 0, 1), nullptr, nullptr, 40);
        cache.AddCacheNode("/a", File("/a", 100, 1, 0), nullptr, nullptr, 10);

        std::string text = TopN(cache, r.n, r.with_time);
        std::vector<std::string> names;
        for (const Item &it : ParseTopN(text.c_str())) {
            names.push_back(it.item);
            // An unexpected name makes the map insert an empty vector, and the size check below
            // stops the test before that vector is indexed.
            const std::vector<double> &f = fields[it.item];
            ASSERT_EQ(5u, f.size()) << it.item;
            EXPECT_EQ(f[0], it.count) << it.item;
            EXPECT_EQ(r.with_time, it.has_time) << it.item;
            if (r.with_time) {
                EXPECT_EQ(f[1], it.time) << it.item;
            }
            EXPECT_EQ(f[2], it.size) << it.item;
            EXPECT_EQ(f[3], it.opens) << it.item;
            EXPECT_EQ(f[4], it.closes) << it.item;
        }
        EXPECT_EQ(r.items, Join(names)) << text;
        cache.FlushCache();
    }
}

TEST(ScannedFiles, TopNWithTiesAndOnAPlainCache) {
    XELDTopNScannedFilesCache ranked(10, XELD_CACHE_TOPN_BY_COUNT);
    EXPECT_EQ("[]", TopN(ranked, 10, true)) << "empty";
    for (const char *path : {"/x", "/y", "/z"}) ranked.AddCacheNode(path, File(path, 1, 1, 0), nullptr, nullptr, 1);
    // All three files have one hit, so their order is not part of the contract. The names are
    // compared as a set.
    std::set<std::string> names;
    for (const Item &it : ParseTopN(TopN(ranked, 10, false).c_str())) names.insert(it.item);
    EXPECT_EQ((std::set<std::string>{"/x", "/y", "/z"}), names);
    ranked.FlushCache();

    XELDTopNScannedFilesCache plain(10, XELD_CACHE_LRU);
    plain.AddCacheNode("/x", File("/x", 1, 1, 0), nullptr, nullptr, 1);
    EXPECT_EQ("[]", TopN(plain, 10, true));
    // Starting at -1 shows that the refused call really writes 0 to the count.
    int count = -1;
    TopNResult<XELDTopNScannedFilesValue> *rows = nullptr;
    EXPECT_FALSE(plain.CopyTopNList(count, rows));
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, rows);
    plain.FlushCache();
}

// Copies and index allocations that throw while their switch is on: a failed allocation inside
// the cache at a chosen step.
bool g_fail_key_copy, g_fail_value_copy, g_fail_index_alloc;

// The switch is a template argument, so keys and values are separate types that can be made to
// fail independently. Only copying looks at it: building from text and moving still work while it
// is on, which lets a test create its arguments during the failure.
template <bool *Fail>
struct Flaky {
    std::string file_name;
    Flaky() = default;
    Flaky(const char *text) : file_name(text) {}
    Flaky(const Flaky &o) : file_name(o.file_name) {
        if (*Fail) throw std::bad_alloc();
    }
    Flaky &operator=(const Flaky &o) {
        if (*Fail) throw std::bad_alloc();
        file_name = o.file_name;
        return *this;
    }
    Flaky(Flaky &&) = default;
    Flaky &operator=(Flaky &&) = default;
    bool operator<(const Flaky &o) const { return file_name < o.file_name; }
};
typedef Flaky<&g_fail_key_copy> FlakyKey;
typedef Flaky<&g_fail_value_copy> FlakyValue;
// Declared after Probe, yet Order() finds it: FlakyKey lives in this namespace, so the lookup by
// argument type at instantiation reaches it.
std::string Name(const FlakyKey &key) { return key.file_name; }

// Throws before any memory is taken, so a failure leaks nothing, and deallocate ignores the
// switch. std::map converts the allocator to one for its own node type, which needs the converting
// constructor. There is no state, so any two compare equal and one may release what another
// allocated.
template <typename T>
struct FlakyAlloc {
    typedef T value_type;
    FlakyAlloc() = default;
    template <typename U>
    FlakyAlloc(const FlakyAlloc<U> &) {}
    T *allocate(size_t n) {
        if (g_fail_index_alloc) throw std::bad_alloc();
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n) { std::allocator<T>().deallocate(p, n); }
    template <typename U>
    bool operator==(const FlakyAlloc<U> &) const { return true; }
    template <typename U>
    bool operator!=(const FlakyAlloc<U> &) const { return false; }
};

typedef XELDCacheNode<FlakyKey, FlakyValue> FlakyNode;
typedef std::map<FlakyKey, FlakyNode *, std::less<FlakyKey>, FlakyAlloc<std::pair<const FlakyKey, FlakyNode *>>>
    FlakyIndex;

int g_flaky_freed;
void CountFree(const FlakyKey &, FlakyValue &) { g_flaky_freed++; }

// The cache is full with "a" and "b" before each failure. A failed add of "c" must therefore not
// have evicted anything yet, and a failed refresh or lookup of "a" must leave its hit count, its
// value and its place as the oldest. The flush at the end frees exactly two nodes, so no
// half-built third one stayed behind.
TEST(LruCache, FailedAllocationLeavesTheCacheAsItWas) {
    struct Row {
        const char *name;
        bool *fail;
        const char *key;  // "c" is new, "a" is present
        bool lookup;      // GetCacheValue instead of AddCacheNode
    } rows[] = {
        {"key copy of a new entry", &g_fail_key_copy, "c", false},
        {"value copy of a new entry", &g_fail_value_copy, "c", false},
        {"index insert of a new entry", &g_fail_index_alloc, "c", false},
        {"value copy of a refresh", &g_fail_value_copy, "a", false},
        {"value copy of a lookup", &g_fail_value_copy, "a", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_flaky_freed = 0;
        Probe<XELDTopNCache<FlakyKey, FlakyValue, FlakyIndex>> cache(2, XELD_CACHE_TOPN_BY_COUNT);
        ASSERT_TRUE(cache.AddCacheNode("a", "a1", nullptr, CountFree, 1));
        ASSERT_TRUE(cache.AddCacheNode("b", "b1", nullptr, CountFree, 1));
        *r.fail = true;
        FlakyValue out("untouched");
        bool ok = r.lookup ? cache.GetCacheValue(r.key, out) : cache.AddCacheNode(r.key, "new", nullptr, CountFree, 9);
        *r.fail = false;
        // The checks start only after the switch is off again, because the GetCacheValue below
        // copies a value itself.
        EXPECT_FALSE(ok);
        EXPECT_EQ("a:1 b:1", cache.Order());
        EXPECT_EQ(0, g_flaky_freed);
        FlakyValue a;
        ASSERT_TRUE(cache.GetCacheValue("a", a));
        EXPECT_EQ("a1", a.file_name);
        cache.FlushCache();
        EXPECT_EQ(2, g_flaky_freed);
    }
}

TEST(LruCache, FailedCopyOfTheListIsAnEmptyAnswer) {
    XELDTopNCache<std::string, FlakyValue> cache(4, XELD_CACHE_TOPN_BY_COUNT);
    ASSERT_TRUE(cache.AddCacheNode("a", "a", nullptr, nullptr, 1));
    ASSERT_TRUE(cache.AddCacheNode("b", "b", nullptr, nullptr, 1));
    g_fail_value_copy = true;
    char *out = nullptr;
    cache.GetTopNMetrics(out, 10, true);
    int count = -1;
    TopNResult<FlakyValue> *rows = nullptr;
    bool copied = cache.CopyTopNList(count, rows);
    // Turned off before the first ASSERT, which would otherwise leave the test with the switch on
    // and make later value copies throw.
    g_fail_value_copy = false;
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("[]", out);
    free(out);
    EXPECT_FALSE(copied);
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, rows);
    EXPECT_EQ(2u, cache.Size());
    cache.FlushCache();
}

std::atomic<uint64_t> g_opens_freed;
void SumOpens(const std::string &, XELDTopNScannedFilesValue &value) { g_opens_freed += value.open_count; }

// Every add counts one open; refreshes add them up and evictions hand them to the free callback,
// so after the flush the callback must have seen each add exactly once.
TEST(LruCacheThreads, EightThreadsAddAndReadWithoutLosingAnUpdate) {
    const unsigned kCapacity = 64;
    const int kThreads = 8, kSteps = 3000;
    XELDTopNScannedFilesCache cache(kCapacity, XELD_CACHE_TOPN_BY_COUNT);
    std::atomic<uint64_t> adds{0};
    std::atomic<bool> bad_size{false}, bad_list{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            unsigned seed = 7919u * (t + 1);
            for (int i = 0; i < kSteps; i++) {
                // Each thread has its own fixed seed, so its sequence of paths is the same in
                // every run. The low bits of such a generator repeat quickly, hence the shift by
                // 8. Drawing from 200 paths for 64 places keeps both refreshes and evictions
                // going.
                seed = seed * 1103515245u + 12345u;
                std::string path = "/f/" + std::to_string((seed >> 8) % 200);
                XELDTopNScannedFilesValue value;
                // Steps 0 to 3 of every 8 read and steps 4 to 7 add, so 8 threads with 3000 steps
                // make 12000 adds, the number checked at the end. The flags are atomics tested
                // after the join, so the threads need no test assertions.
                switch (i % 8) {
                case 0: cache.IsCacheExist(path); break;
                case 1: cache.GetCacheValue(path, value); break;
                case 2:
                    if (cache.Size() > kCapacity) bad_size = true;
                    break;
                case 3:
                    // The list is built and parsed at steps 3, 67, 131 and so on, which is one in
                    // eight of these steps. The others dump the cache.
                    if (i % 64 == 3) {
                        char *out = nullptr;
                        cache.GetTopNMetrics(out, 10, true);
                        cJSON *list = cJSON_Parse(out);
                        if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > 10) bad_list = true;
                        cJSON_Delete(list);
                        free(out);
                    } else {
                        cache.DumpCache();
                    }
                    break;
                default:
                    if (cache.AddCacheNode(path, File(path, i, 1, 0), XELDTopNScannedFilesValue::Dump, SumOpens, i))
                        adds++;
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_FALSE(bad_size);
    EXPECT_FALSE(bad_list);
    EXPECT_EQ(kCapacity, cache.Size());
    cache.FlushCache();
    // Each successful add brought in one open. After the flush every open has passed through
    // SumOpens, at an eviction or at the flush: a smaller sum means a lost update, a larger one a
    // node freed twice.
    EXPECT_EQ(adds.load(), g_opens_freed.load());
    EXPECT_EQ(uint64_t(kThreads) * kSteps * 4 / 8, adds.load());
}

}  // namespace
