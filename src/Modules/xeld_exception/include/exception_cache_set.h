// The in-flight set of one exclusion type: the paths whose verdict some thread is computing now.
// A thread that finds its path here waits on the set's condition and then reads the cache.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exception_cache_lock.h"

class ExceptCacheSet {
public:
    // Data of PredicateFunc.
    struct Query {
        ExceptCacheSet *set;
        const std::string *path;
    };

    ExceptCacheSet();

    // True while the set is active and holds the path; called with the set's mutex held.
    static bool PredicateFunc(void *query);
    static void PreWaitLogFunc(void *path, pthread_mutex_t *mutex);
    static void PostWaitLogFunc(void *path);

    // Waits while the path is in flight. A thread that did not wait inserts the path under the
    // same hold and owns its evaluation (owner true); one that waited goes to the cache.
    void WaitOrJoin(int32_t type, const std::string &path, bool &waited, bool &owner);
    // The owner's end: the path leaves the set and every waiter wakes.
    void Leave(int32_t type, const std::string &path);
    // Empties the set, marks it inactive and wakes every waiter (the context's destroy).
    void Deactivate();

    // With the mutex held. The set holds one path per evaluating thread, so a scan of a few
    // entries is cheaper than a tree node allocated and freed per request.
    bool Holds(std::string_view path) const;
    bool Insert(std::string_view path);  // false when the path is already in
    bool Erase(std::string_view path);   // false when it is not in

    bool active;
    // Views of the owners' own path texts: an owner leaves the set before its text goes away.
    std::vector<std::string_view> paths;
    ExceptCachePThreadCondLock lock;
};
