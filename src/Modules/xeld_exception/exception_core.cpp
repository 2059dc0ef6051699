// The process exclusion module's context and its matching: one thread evaluates a path while the
// others asking for it wait on the in-flight set and then read the verdict cache. The in-flight
// guard takes the owner's path out of the set on every way out, else later requests for it would
// wait forever under the read lock, and configuration events behind them.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <memory>
#include <type_traits>

#include "exception_core.h"
#include "xeld_config.h"
#include "xeld_exception.h"
#include "xeld_log.h"

namespace {

const uint32_t kInitialCapacity = 10000;

// Holds the configuration lock for reading or writing for the life of a block.
class ConfigLockHold {
public:
    ConfigLockHold(pthread_rwlock_t *lock, bool write) : lock_(lock) {
        if (write)
            pthread_rwlock_wrlock(lock_);
        else
            pthread_rwlock_rdlock(lock_);
    }
    ~ConfigLockHold() { pthread_rwlock_unlock(lock_); }
    ConfigLockHold(const ConfigLockHold &) = delete;
    ConfigLockHold &operator=(const ConfigLockHold &) = delete;

private:
    pthread_rwlock_t *lock_;
};

// The owner's membership of the in-flight set; NULL set for a thread that owns nothing.
class InFlightGuard {
public:
    InFlightGuard(ExceptCacheSet *set, int32_t type, const std::string &path) : set_(set), type_(type), path_(path) {}
    ~InFlightGuard() {
        if (set_) set_->Leave(type_, path_);
    }
    InFlightGuard(const InFlightGuard &) = delete;
    InFlightGuard &operator=(const InFlightGuard &) = delete;

private:
    ExceptCacheSet *set_;
    int32_t type_;
    const std::string &path_;
};

}  // namespace

bool ExceptionCacheKey::GenerateCacheKey(const char *path) {
    if (!path) {
        XELD_LOG(LOG_EMERG, "[Except] GenerateCacheKey() Fail");
        return false;
    }
    path_ = path;
    return true;
}

bool ExceptionCacheKey::operator<(const ExceptionCacheKey &other) const {
    const size_t shorter = path_.size() < other.path_.size() ? path_.size() : other.path_.size();
    const int order = memcmp(path_.data(), other.path_.data(), shorter);
    if (order != 0) return order < 0;
    return path_.size() < other.path_.size();
}

void ExceptionCacheKey::Dump(const ExceptionCacheKey &key, const bool &excluded, std::string &text) {
    text = "path '" + key.path_ + "' is" + (excluded ? "" : " not") + " excluded";
}

ExceptionCore::ExceptionCore() {
    std::unique_ptr<ExceptionVerdictCache> cache(new ExceptionVerdictCache(kInitialCapacity, XELD_CACHE_LRU));
    std::unique_ptr<ExceptCacheSet> set(new ExceptCacheSet);
    caches_.push_back(cache.get());
    sets_.push_back(set.get());  // until here the unique_ptrs own both: a throwing constructor runs no destructor
    cache.release();
    set.release();
    // Writers first: with the default kind, a configuration event waited up to seconds behind 16
    // threads of overlapping matches. Safe because no thread takes the read lock twice.
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&config_lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

ExceptionCore::~ExceptionCore() {
    for (ExceptCacheSet *set : sets_) set->Deactivate();
    for (ExceptionVerdictCache *cache : caches_) {
        cache->FlushCache();
        delete cache;
    }
    for (ExceptCacheSet *set : sets_) delete set;
    pthread_rwlock_destroy(&config_lock_);
}

void ExceptionCore::ParseArg(const char *text) {
    config_handler_.ParseArg(text);
    const std::vector<ExceptionInfoBase *> &holders = config_handler_.Holders();
    for (size_t type = 0; type < holders.size() && type < caches_.size(); type++) {
        caches_[type]->Resize(holders[type]->GetCapacity());
        holders[type]->LoadExceptionIni();
    }
}

int32_t ExceptionCore::DoWildcardExcept(const char *path, int32_t type) {
    if (!path || !*path) {
        XELD_LOG(LOG_ERR, "[Except] Received invalid event data");
        return EXCEPTION_MATCH_NOT_EVALUATED;
    }
    // No real path is that long: such a request is answered before the lock, so that it neither
    // holds every configuration event (and the scans queued behind one) while it is matched, nor
    // lands in the verdict cache.
    if (strnlen(path, PATH_MAX + 1) > PATH_MAX) {
        XELD_LOG(LOG_ERR, "[Except] Path longer than %d bytes not evaluated", PATH_MAX);
        return EXCEPTION_MATCH_NOT_EVALUATED;
    }
    if (type < 0 || (size_t)type >= caches_.size()) return EXCEPTION_MATCH_NOT_EVALUATED;
    int32_t status;
    bool from_cache = false;
    {
        ConfigLockHold config(&config_lock_, false);
        const ExceptionInfoBase *holder = config_handler_.Holders()[type];
        if (!holder->IsFeatureOn() || (!holder->IsWildcardExceptEnabledAll() && !holder->IsSapOn()))
            return EXCEPTION_MATCH_NOT_EVALUATED;

        ExceptionCacheKey key;
        key.GenerateCacheKey(path);
        // A cached path is in no evaluation now (its owner adds it just before it leaves the set),
        // so a hit needs no turn in the in-flight set, whose mutex each request took twice: on 16
        // threads every hit queued there. With debug lines on, a hit goes through the set as ever,
        // so that the set's trace stays whole.
        bool cached = false;
        if (!XELD_LOG_ENABLED(LOG_DEBUG) && caches_[type]->GetCacheValue(key, cached))
            return cached ? EXCEPTION_MATCH_EXCLUDED : EXCEPTION_MATCH_NOT_EXCLUDED;
        const std::string &in_flight = key.Path();  // the set views it until the guard ends
        bool waited, owner;
        sets_[type]->WaitOrJoin(type, in_flight, waited, owner);
        InFlightGuard guard(owner ? sets_[type] : nullptr, type, in_flight);

        bool excluded = false;
        if (caches_[type]->GetCacheValue(key, excluded)) {
            status = excluded ? EXCEPTION_MATCH_EXCLUDED : EXCEPTION_MATCH_NOT_EXCLUDED;
            from_cache = true;
            XELD_LOG(LOG_DEBUG, "[Except] Skip send %s to match due to cache hit (Excluded=%s)(Type=%d)", path,
                     excluded ? "true" : "false", type);
        } else {
            status = util_.WildcardExceptMatch(holder->GetWildcardList(), path);
            if (!caches_[type]->AddCacheNode(key, status == EXCEPTION_MATCH_EXCLUDED, ExceptionCacheKey::Dump, nullptr, 0))
                XELD_LOG(LOG_EMERG, "[Except] AddEventInWildcardCache() Fail");
        }
    }
    if (!from_cache) util_.SetExclPathToKernel(path, status, type);
    return status;
}

int32_t ExceptionCore::FillRecvData(xeld_event *, int32_t status, void **result, uint64_t *result_size) {
    uint8_t *reply = result && result_size ? (uint8_t *)malloc(1) : nullptr;
    if (!reply) return EXCEPTION_MATCH_REPLY_ALLOC_FAILED;
    *reply = status == EXCEPTION_MATCH_EXCLUDED ? 1 : 0;
    *result = reply;
    *result_size = 1;
    return EXCEPTION_MATCH_REPLY_FILLED;
}

void ExceptionCore::SendEventToFlushCache() {
    xeld_event *event = xeld_event_alloc(0);
    if (!event) {
        XELD_LOG(LOG_ERR, "Failed to alloc SendEventToFlushCache()");
        return;
    }
    event->src = XELD_MODULE_ID_EXCEPTION;
    event->dst = XELD_MODULE_ID_EXCEPTION;
    event->event_id = XELD_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE;
    send_xeld_event_sync(event);
    xeld_event_release(event);
}

void ExceptionCore::FlushCache() {
    for (ExceptionVerdictCache *cache : caches_) cache->FlushCache();
}

template <typename Record>
void ExceptionCore::ApplyConfig(xeld_event *event, const char *source) {
    ConfigLockHold config(&config_lock_, true);
    const Record *record = static_cast<const Record *>(event->payload);
    int32_t changed;
    if constexpr (std::is_same<Record, xeld_global_config>::value)
        changed = config_handler_.UpdateGlobalConfig(record);
    else
        changed = config_handler_.UpdateVMConfig(record);
    if (changed != 0) return;
    XELD_LOG(LOG_INFO, "[Except] Flush Cache Config(%s)", source);
    SendEventToFlushCache();
}

void ExceptionCore::OnGlobalConfig(xeld_event *event) { ApplyConfig<xeld_global_config>(event, "Global"); }

void ExceptionCore::OnVmConfig(xeld_event *event) { ApplyConfig<xeld_vm_config>(event, "VM"); }

// A request without payload is answered "not excluded"; so is one whose match failed.
void ExceptionCore::OnMatch(xeld_event *event, void **result, uint64_t *result_size) {
    int32_t status = EXCEPTION_MATCH_NOT_EVALUATED;
    const xeld_exception_match_request *request = static_cast<const xeld_exception_match_request *>(event->payload);
    try {
        if (request && (request->flags & XELD_EXCEPTION_MATCH_EVALUATE))
            status = DoWildcardExcept(request->path, XELD_EXCLUSION_TYPE_PROCESS);
    } catch (const std::exception &e) {
        XELD_LOG(LOG_ERR, "[Except] Match failed: %s", e.what());
        status = EXCEPTION_MATCH_NOT_EVALUATED;
    }
    FillRecvData(event, status, result, result_size);
}
