// The process exclusion module's context: configuration, verdict caches and in-flight sets per
// exclusion type, and the configuration lock. Lock order: the configuration lock, then a set's
// mutex, then a cache's lock; a configuration event sends the flush to the module itself while it
// holds the configuration lock for writing, so the flush takes only the caches' locks.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "exception_cache_set.h"
#include "exception_config_handler.h"
#include "xeld_event.h"
#include "xeld_lrucache.h"

enum EXCEPTION_MATCH_STATUS : int32_t {
    EXCEPTION_MATCH_EXCLUDED = 0,
    EXCEPTION_MATCH_NOT_EXCLUDED = 1,
    EXCEPTION_MATCH_REPLY_FILLED = 2,
    EXCEPTION_MATCH_REPLY_ALLOC_FAILED = 3,
    EXCEPTION_MATCH_NOT_EVALUATED = 4,
};

// A verdict cache key: the path's bytes.
class ExceptionCacheKey {
public:
    bool GenerateCacheKey(const char *path);
    // The bytes of the shorter length compared with memcmp; on a tie the shorter key first.
    bool operator<(const ExceptionCacheKey &other) const;
    static void Dump(const ExceptionCacheKey &key, const bool &excluded, std::string &text);

    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

typedef XELDLruCache<ExceptionCacheKey, bool> ExceptionVerdictCache;

class ExceptionUtil {
public:
    // 0 when a pattern of the list matches the path, else 1 (also for a NULL path or no pattern).
    int32_t WildcardExceptMatch(const ExceptionPatternList &list, const char *path) const;
    // Reports a newly excluded process path to the dispatcher.
    void SetExclPathToKernel(const char *path, int32_t status, int32_t type) const;
};

class ExceptionCore {
public:
    ExceptionCore();
    ~ExceptionCore();
    ExceptionCore(const ExceptionCore &) = delete;
    ExceptionCore &operator=(const ExceptionCore &) = delete;

    void ParseArg(const char *text);
    // 0 for every handled or unexpected event, -1 for none.
    int RecvEvent(xeld_event *event, void **result, uint64_t *result_size);
    int32_t DoWildcardExcept(const char *path, int32_t type);
    int32_t FillRecvData(xeld_event *event, int32_t status, void **result, uint64_t *result_size);
    void SendEventToFlushCache();
    void FlushCache();

    // The handlers of RecvEvent's table.
    void OnGlobalConfig(xeld_event *event);
    void OnVmConfig(xeld_event *event);
    void OnMatch(xeld_event *event, void **result, uint64_t *result_size);

private:
    template <typename Record>
    void ApplyConfig(xeld_event *event, const char *source);

    ExceptionConfigHandler config_handler_;
    ExceptionUtil util_;
    std::vector<ExceptionVerdictCache *> caches_;
    std::vector<ExceptCacheSet *> sets_;
    std::vector<void *> unused_;  // always empty
    pthread_rwlock_t config_lock_;
};
