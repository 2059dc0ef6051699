// Lock classes and the in-flight set of the process exclusion module. A path's wait and its join
// happen under one hold of the set's mutex: checked and inserted apart, two threads arriving
// together would both evaluate the path and report it twice. A wait does not spin: with more
// threads than processors, spinning waiters took the processor from the owner they waited for.
#include "exception_cache_lock.h"

#include "exception_cache_set.h"
#include "xeld_log.h"

#include <algorithm>

namespace {

// Releases the mutex on every way out of a wait, a throwing callback included.
class MutexHold {
public:
    explicit MutexHold(ExceptCachePThreadLock &lock) : lock_(lock) { locked_ = lock_.Lock() == 0; }
    ~MutexHold() {
        if (locked_) lock_.Unlock();
    }
    bool locked() const { return locked_; }

private:
    ExceptCachePThreadLock &lock_;
    bool locked_;
};

struct JoinData {
    ExceptCacheSet *set;
    int32_t type;
    const std::string *path;
    const bool *waited;
    bool *owner;
};

void Join(void *data) {
    JoinData *join = static_cast<JoinData *>(data);
    if (*join->waited || !join->set->active) return;
    *join->owner = join->set->Insert(*join->path);
    XELD_LOG(LOG_DEBUG, "[ExceptCache] Insert m_cacheWaitVector(%d) %s: %s", join->type,
             *join->owner ? "succeed" : "failed", join->path->c_str());
}

}  // namespace

int32_t ExceptCachePThreadCondLock::WaitThen(bool &waited, CondWaitCallbacks_t &callbacks, void (*then)(void *),
                                             void *then_data) {
    if (!callbacks.predicate || !callbacks.predicate_data) return EXCEPT_CACHE_WAIT_INVALID;
    MutexHold hold(*this);
    if (!hold.locked()) return EXCEPT_CACHE_LOCK_FAILED;
    while (callbacks.predicate(callbacks.predicate_data)) {
        waited = true;
        if (callbacks.pre_wait) callbacks.pre_wait(callbacks.pre_wait_data, mutex_);
        WaitForSignal();
        if (callbacks.post_wait) callbacks.post_wait(callbacks.post_wait_data);
    }
    if (then) then(then_data);
    return 0;
}

void ExceptCachePThreadCondLock::WaitForSignal() {
    const uint32_t seen = generation_;
    waiters_++;
    // The generation changes only under the mutex: spurious wake-ups sleep again.
    while (generation_ == seen) pthread_cond_wait(&cond_, mutex_);
    waiters_--;
}

// Every wait ends when the generation moves, so Signal wakes them all, as SignalAll does: waking
// one left the others asleep with their wait over. Nor would ending one wait alone do: the waiters
// of every path share the condition, and the one woken could be waiting for another path.
int32_t ExceptCachePThreadCondLock::Signal() { return SignalAll(); }

int32_t ExceptCachePThreadCondLock::SignalAll() {
    bool waiting;
    {
        MutexHold hold(*this);
        waiting = EndWaitsLocked();
    }
    if (waiting) WakeAll();
    return 0;
}

ExceptCacheScopeLock::ExceptCacheScopeLock(ExceptCacheLock &lock) : lock_(lock) {
    if (lock_.Lock() != 0) XELD_LOG(LOG_WARNING, "[ExceptCache] lock failed: %d", lock_.GetLastErrorCode());
}

ExceptCacheScopeLock::~ExceptCacheScopeLock() {
    if (lock_.Unlock() != 0) XELD_LOG(LOG_WARNING, "[ExceptCache] unlock failed: %d", lock_.GetLastErrorCode());
}

ExceptCacheSet::ExceptCacheSet() : active(false) {
    paths.reserve(64);  // one entry per thread evaluating: no allocation once the threads are known
    ExceptCacheScopeLock hold(lock);
    active = true;
}

bool ExceptCacheSet::Holds(std::string_view path) const {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool ExceptCacheSet::Insert(std::string_view path) {
    if (Holds(path)) return false;
    paths.push_back(path);
    return true;
}

bool ExceptCacheSet::Erase(std::string_view path) {
    auto it = std::find(paths.begin(), paths.end(), path);
    if (it == paths.end()) return false;
    *it = paths.back();
    paths.pop_back();
    return true;
}

bool ExceptCacheSet::PredicateFunc(void *data) {
    const Query *query = static_cast<const Query *>(data);
    return query->set->active && query->set->Holds(*query->path);
}

void ExceptCacheSet::PreWaitLogFunc(void *path, pthread_mutex_t *) {
    XELD_LOG(LOG_DEBUG, "[ExceptCache] Path matching status is querying, wait for signal: %s",
             static_cast<const std::string *>(path)->c_str());
}

void ExceptCacheSet::PostWaitLogFunc(void *path) {
    XELD_LOG(LOG_DEBUG, "[ExceptCache] Path matching status is querying, signaled: %s",
             static_cast<const std::string *>(path)->c_str());
}

void ExceptCacheSet::WaitOrJoin(int32_t type, const std::string &path, bool &waited, bool &owner) {
    waited = false;
    owner = false;
    Query query = {this, &path};
    void *path_data = const_cast<std::string *>(&path);
    CondWaitCallbacks_t callbacks = {PredicateFunc, PreWaitLogFunc, PostWaitLogFunc, &query, path_data, path_data};
    JoinData join = {this, type, &path, &waited, &owner};
    lock.WaitThen(waited, callbacks, Join, &join);
}

void ExceptCacheSet::Leave(int32_t type, const std::string &path) {
    bool waiting;
    {
        ExceptCacheScopeLock hold(lock);
        const bool erased = active && Erase(path);
        XELD_LOG(LOG_DEBUG, "[ExceptCache] Erase m_cacheWaitVector(%d) %s: %s", type, erased ? "succeed" : "failed",
                 path.c_str());
        waiting = lock.EndWaitsLocked();
    }
    if (waiting) lock.WakeAll();
}

void ExceptCacheSet::Deactivate() {
    {
        ExceptCacheScopeLock hold(lock);
        paths.clear();
        active = false;
    }
    lock.SignalAll();
}
