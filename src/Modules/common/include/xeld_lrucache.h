// Bounded, thread-safe key/value caches compiled into the modules: least-recently-used eviction,
// and a top-N extension that lists the entries with the most hits or the longest processing time.
// One mutex per cache guards everything; callbacks run with it held and must not call back into
// the same cache. Nothing here throws: a failed allocation is answered with false or an empty list.
#pragma once

#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "xeld_lock.h"
#include "xeld_log.h"

// cache_type: how a cache picks its victim and ranks a top-N list.
enum XELDCacheType : int32_t {
    XELD_CACHE_LRU = 0,            // evict the least recently used; no top-N list
    XELD_CACHE_TOPN_BY_COUNT = 1,  // top-N by hit count
    XELD_CACHE_TOPN_BY_TIME = 2,   // top-N by processing time
};

template <typename K, typename V>
struct XELDCacheNode {
    typedef void (*DumpFunc)(const K &key, const V &value, std::string &text);
    typedef void (*FreeFunc)(const K &key, V &value);

    XELDCacheNode *next;
    XELDCacheNode *prev;
    K key;
    V value;
    DumpFunc dump_func;
    FreeFunc free_func;
    uint64_t hit_count;
    uint64_t processing_time;  // microseconds, as the caller gives it
};

// One row of a top-N answer: a private copy of an entry, taken under the cache's lock.
template <typename V>
struct TopNResult {
    V value{};
    uint64_t hit_count = 0;
    uint64_t processing_time = 0;

    static bool CompFuncByCount(const TopNResult &a, const TopNResult &b) { return a.hit_count > b.hit_count; }
    static bool CompFuncByProcessedTime(const TopNResult &a, const TopNResult &b) {
        return a.processing_time > b.processing_time;
    }
};

// All entries in recency order around a sentinel: head.next is the least recently used,
// head.prev the most recently used. Not copyable: the sentinel points at itself when empty.
template <typename K, typename V>
class XELDCacheNodeList {
public:
    typedef XELDCacheNode<K, V> Node;

    XELDCacheNodeList() : head{&head, &head, K(), V(), nullptr, nullptr, 0, 0} {}
    XELDCacheNodeList(const XELDCacheNodeList &) = delete;
    XELDCacheNodeList &operator=(const XELDCacheNodeList &) = delete;

    uint32_t Count() const { return count; }
    Node *First() const { return count ? head.next : nullptr; }
    Node *Second() const { return count >= 2 ? head.next->next : nullptr; }
    Node *Last() const { return count ? head.prev : nullptr; }
    Node *Before(const Node *node) const { return node->prev == &head ? nullptr : node->prev; }

    void PushBack(Node *node) {
        node->next = &head;
        node->prev = head.prev;
        head.prev->next = node;
        head.prev = node;
        count++;
    }
    void Unlink(Node *node) {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->next = node->prev = nullptr;
        count--;
    }
    void MoveToBack(Node *node) {
        Unlink(node);
        PushBack(node);
    }

    // One row per entry, from the most recently used back to the least; call with the cache's
    // lock held. No entry or a failed allocation: false, count 0 and rows NULL. Free with delete[].
    bool CopyList(int &count_out, TopNResult<V> *&rows_out) const noexcept {
        count_out = 0;
        rows_out = nullptr;
        if (count == 0) return false;
        TopNResult<V> *rows = nullptr;
        try {
            rows = new TopNResult<V>[count];
            int i = 0;
            for (const Node *node = head.prev; node != &head; node = node->prev, i++) {
                rows[i].value = node->value;
                rows[i].hit_count = node->hit_count;
                rows[i].processing_time = node->processing_time;
            }
        } catch (const std::exception &e) {
            delete[] rows;
            XELD_LOG(LOG_ERR, "[LRUCache] CopyList failed: %s", e.what());
            return false;
        }
        count_out = (int)count;
        rows_out = rows;
        return true;
    }

private:
    Node head;
    uint32_t count = 0;
};

// K and V must be default-constructible and copyable; Index is an ordered map from K to node.
// Every public operation holds the lock for its whole run.
template <typename K, typename V, typename Index = std::map<K, XELDCacheNode<K, V> *>>
class XELDLruCache {
public:
    typedef XELDCacheNode<K, V> Node;
    typedef typename Node::DumpFunc DumpFunc;
    typedef typename Node::FreeFunc FreeFunc;

    explicit XELDLruCache(uint32_t capacity = 10000, int32_t cache_type = XELD_CACHE_LRU)
        : capacity(capacity), cache_type(cache_type) {}
    XELDLruCache(const XELDLruCache &) = delete;
    XELDLruCache &operator=(const XELDLruCache &) = delete;

    // Leaves the nodes alone: owners call FlushCache first, so every free callback runs while
    // what it releases into is still there.
    virtual ~XELDLruCache() {}

    // A present entry becomes the most recently used; its hit count stays.
    virtual bool IsCacheExist(const K &key) noexcept {
        ScopeLock guard(&lock);
        auto it = index.find(key);
        if (it == index.end()) return false;
        node_list.MoveToBack(it->second);
        return true;
    }

    // Inserts (hit count 1, may evict) or refreshes (value, callbacks and time replaced, hit count
    // plus one, never evicts). Out of memory: false, and the cache is as it was.
    virtual bool AddCacheNode(const K &key, const V &value, DumpFunc dump_func, FreeFunc free_func,
                              uint64_t processing_time) noexcept {
        return InsertOrRefresh(key, value, dump_func, free_func, processing_time, ReplaceValue);
    }

    // A copy of the value; the entry becomes the most recently used; its hit count stays.
    virtual bool GetCacheValue(const K &key, V &value) noexcept {
        ScopeLock guard(&lock);
        auto it = index.find(key);
        if (it == index.end()) return false;
        try {
            value = it->second->value;
        } catch (const std::exception &e) {
            XELD_LOG(LOG_ERR, "[LRUCache] GetCacheValue failed: %s", e.what());
            return false;
        }
        node_list.MoveToBack(it->second);
        return true;
    }

    virtual void FlushCache() noexcept {
        Index detached;  // declared before the guard: the old map is freed after the unlock
        ScopeLock guard(&lock);
        // With the index taken out first, each eviction below finds nothing left to erase.
        index.swap(detached);
        while (node_list.Count()) RemoveNode(PickVictim());
    }

    // Logs every entry through its dump callback, most recently used first, at debug severity;
    // the line number is the entry's place, so entries without a callback leave gaps.
    virtual void DumpCache() const noexcept {
        ScopeLock guard(&lock);
        if (node_list.Count() == 0 || !XELD_LOG_ENABLED(LOG_DEBUG)) return;
        XELD_LOG(LOG_DEBUG, "[LRUCache] Dump start, size=%d", (int)node_list.Count());
        try {
            std::string text;
            int position = 0;
            for (const Node *node = node_list.Last(); node; node = node_list.Before(node), position++) {
                if (!node->dump_func) continue;
                node->dump_func(node->key, node->value, text);
                XELD_LOG(LOG_DEBUG, "[NODE %d] %s", position, text.c_str());
                text.clear();
            }
        } catch (const std::exception &e) {
            XELD_LOG(LOG_ERR, "[LRUCache] DumpCache failed: %s", e.what());
        }
        XELD_LOG(LOG_DEBUG, "[LRUCache] Dump end");
    }

    virtual uint32_t Size() const noexcept {
        ScopeLock guard(&lock);
        return node_list.Count();
    }

    virtual void Resize(unsigned new_capacity) noexcept {
        ScopeLock guard(&lock);
        capacity = new_capacity;
        AdjustLRUCache();
    }

    virtual int32_t GetCacheType() const noexcept {
        ScopeLock guard(&lock);
        return cache_type;
    }

protected:
    // Evicts down to the capacity; called with the lock held.
    virtual void AdjustLRUCache() noexcept {
        while (node_list.Count() > capacity) RemoveNode(PickVictim());
    }

    // The body of AddCacheNode; merge(stored, incoming) refreshes a present entry's value and must
    // leave it as it was when it throws, so that any failure leaves the whole cache as it was.
    template <typename Merge>
    bool InsertOrRefresh(const K &key, const V &value, DumpFunc dump_func, FreeFunc free_func,
                         uint64_t processing_time, Merge merge) noexcept {
        ScopeLock guard(&lock);
        try {
            auto it = index.lower_bound(key);
            if (it != index.end() && !index.key_comp()(key, it->first)) {
                Node *node = it->second;
                merge(node->value, value);
                node->dump_func = dump_func;
                node->free_func = free_func;
                node->processing_time = processing_time;
                node->hit_count++;
                node_list.MoveToBack(node);
                return true;
            }
            std::unique_ptr<Node> node(
                new Node{nullptr, nullptr, key, value, dump_func, free_func, 1, processing_time});
            index.emplace_hint(it, node->key, node.get());
            node_list.PushBack(node.release());
        } catch (const std::exception &e) {
            XELD_LOG(LOG_ERR, "[LRUCache] AddCacheNode failed: %s", e.what());
            return false;
        }
        AdjustLRUCache();
        return true;
    }

    static void ReplaceValue(V &stored, const V &incoming) {
        V copy(incoming);
        stored = std::move(copy);
    }

    // The least recently used entry; a top-N cache compares it with the next one only and keeps
    // the better of the two (a tie evicts the older), which keeps eviction constant-time.
    Node *PickVictim() const {
        Node *first = node_list.First();
        Node *second = node_list.Second();
        if (!second) return first;
        switch (cache_type) {
        case XELD_CACHE_TOPN_BY_COUNT:
            return second->hit_count < first->hit_count ? second : first;
        case XELD_CACHE_TOPN_BY_TIME:
            return second->processing_time < first->processing_time ? second : first;
        default:
            return first;
        }
    }

    void RemoveNode(Node *victim) {
        node_list.Unlink(victim);
        index.erase(victim->key);
        if (victim->free_func) victim->free_func(victim->key, victim->value);
        delete victim;
    }

    XELDCacheNodeList<K, V> node_list;
    Index index;
    uint32_t capacity;
    mutable LockMutex lock{LockMutex::Adaptive()};  // every operation is short
    int32_t cache_type;
};

// A cache that can list its best entries as JSON. V names its entry by a string `file_name`.
template <typename K, typename V, typename Index = std::map<K, XELDCacheNode<K, V> *>>
class XELDTopNCache : public XELDLruCache<K, V, Index> {
public:
    using XELDLruCache<K, V, Index>::XELDLruCache;

    // What a value adds to its lines of the top-N statistics file; nothing here.
    virtual void DumpTopNMetadataToFile(FILE *file, const V &value) const noexcept {
        (void)file;
        (void)value;
    }

    // What a value adds to its object of the top-N JSON list; nothing here. False: out of memory.
    virtual bool GetTopNMetadataMetrics(cJSON *item, const V &value) const noexcept {
        (void)item;
        (void)value;
        return true;
    }

    // Every entry copied under the lock, then sorted after it by the cache's ranking, best first
    // (equal rows in no fixed order). False with count 0 and rows NULL for a plain LRU cache, an
    // empty cache or a failed copy. Free the rows with delete[].
    bool CopyTopNList(int &count, TopNResult<V> *&rows) const noexcept {
        count = 0;
        rows = nullptr;
        int32_t type;
        {
            ScopeLock guard(&this->lock);
            type = this->cache_type;
            if (type == XELD_CACHE_LRU || !this->node_list.CopyList(count, rows)) return false;
        }
        std::sort(rows, rows + count,
                  type == XELD_CACHE_TOPN_BY_TIME ? TopNResult<V>::CompFuncByProcessedTime
                                                  : TopNResult<V>::CompFuncByCount);
        return true;
    }

    // The best n entries as an unformatted JSON array of objects "item", "count", "timeInUs" (only
    // with with_time) and the value's own fields; "[]" for a plain LRU cache. out receives text
    // to free with free(); on any failure it is left unchanged.
    void GetTopNMetrics(char *&out, int n, bool with_time) const noexcept {
        cJSON *array = cJSON_CreateArray();
        if (!array) {
            XELD_LOG(LOG_ERR, "[LRUCache] GetTopNMetrics: cannot create the JSON array");
            return;
        }
        bool complete = true;
        int count;
        TopNResult<V> *rows;
        if (CopyTopNList(count, rows)) {
            for (int i = 0; i < count && i < n && complete; i++)
                complete = AddTopNItem(array, rows[i], with_time);
            delete[] rows;
        }
        char *text = complete ? cJSON_PrintUnformatted(array) : nullptr;
        cJSON_Delete(array);
        if (!text) {
            XELD_LOG(LOG_ERR, "[LRUCache] GetTopNMetrics: out of memory");
            return;
        }
        out = text;
    }

private:
    bool AddTopNItem(cJSON *array, const TopNResult<V> &row, bool with_time) const noexcept {
        cJSON *item = cJSON_CreateObject();
        if (!item) return false;
        if (!cJSON_AddItemToArray(array, item)) {
            cJSON_Delete(item);
            return false;
        }
        return cJSON_AddStringToObject(item, "item", row.value.file_name.c_str()) &&
               cJSON_AddNumberToObject(item, "count", (double)row.hit_count) &&
               (!with_time || cJSON_AddNumberToObject(item, "timeInUs", (double)row.processing_time)) &&
               GetTopNMetadataMetrics(item, row.value);
    }
};

// What the scan statistics keep about one scanned file.
struct XELDTopNScannedFilesValue {
    std::string file_name;
    uint64_t size = 0;  // bytes
    uint64_t open_count = 0;
    uint64_t close_count = 0;

    // Sizes and counts are printed in full 64 bits: a 32-bit conversion showed files of 2 GiB and
    // more with a wrong size.
    static void Dump(const std::string &key, const XELDTopNScannedFilesValue &value, std::string &text) {
        (void)key;
        char line[4096];
        snprintf(line, sizeof line, "file[%s] size[%" PRIu64 "] openCount[%" PRIu64 "] closeCount[%" PRIu64 "]",
                 value.file_name.c_str(), value.size, value.open_count, value.close_count);
        text = line;
    }
};

// The scanned-files statistics: keyed by path; a refresh keeps the latest name and size and adds
// up the open and close counts.
class XELDTopNScannedFilesCache : public XELDTopNCache<std::string, XELDTopNScannedFilesValue> {
public:
    using XELDTopNCache::XELDTopNCache;

    bool AddCacheNode(const std::string &key, const XELDTopNScannedFilesValue &value, DumpFunc dump_func,
                      FreeFunc free_func, uint64_t processing_time) noexcept override {
        return InsertOrRefresh(key, value, dump_func, free_func, processing_time, AddCounts);
    }

    void DumpTopNMetadataToFile(FILE *file, const XELDTopNScannedFilesValue &value) const noexcept override {
        fprintf(file, " Size                 = %" PRIu64 "\n", value.size);
        fprintf(file, " OpenCount            = %" PRIu64 "\n", value.open_count);
        fprintf(file, " CloseCount           = %" PRIu64 "\n", value.close_count);
    }

    bool GetTopNMetadataMetrics(cJSON *item, const XELDTopNScannedFilesValue &value) const noexcept override {
        return cJSON_AddNumberToObject(item, "size", (double)value.size) &&
               cJSON_AddNumberToObject(item, "openCount", (double)value.open_count) &&
               cJSON_AddNumberToObject(item, "closeCount", (double)value.close_count);
    }

private:
    static void AddCounts(XELDTopNScannedFilesValue &stored, const XELDTopNScannedFilesValue &incoming) {
        std::string name(incoming.file_name);  // the only step that can fail, so it goes first
        stored.file_name.swap(name);
        stored.size = incoming.size;
        stored.open_count += incoming.open_count;
        stored.close_count += incoming.close_count;
    }
};
