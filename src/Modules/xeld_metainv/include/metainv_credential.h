// The credential cache: user and group names by numeric id, answered at once from the maps while
// a resolver thread of its own looks missing or stale ids up. No code holds two of its locks at
// once (map, wake, pending); the module's core lock may be held around Init and Deinit.
#pragma once

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "MetaInvUtil.h"

struct credential_node_t {
    std::string name;
    int64_t expiry;  // seconds since the epoch; fresh up to and including this second
};

// What the cache asks of the system; tests put their own clock and databases in.
struct CredentialSystem {
    time_t (*now)(time_t *);
    int (*getpwuid_r)(uid_t, struct passwd *, char *, size_t, struct passwd **);
    int (*getgrgid_r)(gid_t, struct group *, char *, size_t, struct group **);
};
CredentialSystem CredentialSystemOfHost();  // time, getpwuid_r, getgrgid_r

enum : int { CREDENTIAL_USER = 0, CREDENTIAL_GROUP = 1 };

class CredentialCache {
public:
    static constexpr int64_t CacheExpireTimePeriodInSecond = 600;
    // A lookup buffer grows on ERANGE up to this, so that a group of many members is found.
    static constexpr size_t kLookupBufferMax = 1u << 20;
    // Ids a pending list holds at most. Ids the host does not know are queued again by every
    // query (container file systems, network shares), so an unbounded list grew with the queries
    // and made a pass, and the stop that waited for it, last many seconds.
    static constexpr size_t kPendingMax = 65536;

    explicit CredentialCache(const CredentialSystem &system = CredentialSystemOfHost());
    virtual ~CredentialCache();  // frees maps and lists; does not touch the thread
    CredentialCache(const CredentialCache &) = delete;
    CredentialCache &operator=(const CredentialCache &) = delete;

    bool Init();    // starts the resolver; false when it cannot (queries still answer, from the maps)
    void Deinit();  // stops and joins the resolver (ending its pass between two ids), empties the maps
    // Replaces every name of the option's maps; false only for a NULL option.
    bool QueryCredential(MetaUtilQueryCredentialOption_t *option);
    // The name of one id (empty when unknown), queueing a lookup when it is missing or stale.
    std::string QueryCredentialByType(int type, int32_t id);
    void FlushCache();
    void Dump() const;

    static void *QueryThreadFunction(void *cache);
    void QueryThreadWaitSignal();
    // One resolver pass over the ids queued for that type when it starts; it ends early, leaving
    // the rest queued, once Deinit asks the resolver to stop.
    void QueryPendingNamesByType(int type);

    bool IsInitialised() const { return initialised_; }

private:
    std::map<int32_t, credential_node_t> &GetCredentailMapByType(int type);
    std::list<int32_t> &GetPendingListByType(int type);
    bool LookUp(int type, int32_t id, std::string &name) const;

    bool initialised_ = false;
    std::map<int32_t, credential_node_t> user_map_;
    std::map<int32_t, credential_node_t> group_map_;
    mutable std::mutex map_lock_;
    pthread_t thread_{};
    std::mutex wake_lock_;
    std::condition_variable wake_cond_;
    std::atomic<bool> running_{false};
    // Set by Deinit alone: a pass run without the resolver thread (running_ clear) still runs whole.
    std::atomic<bool> stop_requested_{false};
    std::mutex pending_lock_;
    std::list<int32_t> user_pending_;
    std::list<int32_t> group_pending_;
    CredentialSystem system_;
};
