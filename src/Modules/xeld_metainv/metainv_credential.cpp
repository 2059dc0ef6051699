// The credential cache. Queries never look a name up themselves: they answer from the maps and
// queue the id; only the resolver thread reads the user and group databases. The locks live as
// long as the object, so a query that arrives around Init or Deinit never meets a dead mutex.
#include "metainv_credential.h"

#include <errno.h>

#include <chrono>
#include <set>
#include <vector>

#include "xeld_log.h"

namespace {

// The first lookup buffer; the databases say how much an entry may need, or not at all.
size_t FirstBufferSize(int name) {
    long size = sysconf(name);
    return size > 0 && (size_t)size <= CredentialCache::kLookupBufferMax ? (size_t)size : 1024;
}

}  // namespace

CredentialSystem CredentialSystemOfHost() { return {time, getpwuid_r, getgrgid_r}; }

CredentialCache::CredentialCache(const CredentialSystem &system) : system_(system) {}

CredentialCache::~CredentialCache() = default;

std::map<int32_t, credential_node_t> &CredentialCache::GetCredentailMapByType(int type) {
    return type == CREDENTIAL_USER ? user_map_ : group_map_;
}

std::list<int32_t> &CredentialCache::GetPendingListByType(int type) {
    return type == CREDENTIAL_USER ? user_pending_ : group_pending_;
}

bool CredentialCache::Init() {
    stop_requested_ = false;
    running_ = true;
    int rc = pthread_create(&thread_, nullptr, QueryThreadFunction, this);
    if (rc != 0) {
        running_ = false;
        XELD_LOG(LOG_ERR, "[METACRED] Create async query thread failed: rc=%d", rc);
        return false;
    }
    XELD_LOG(LOG_DEBUG, "[METACRED] Async query credential thread init successfully");
    initialised_ = true;
    return true;
}

// The resolver ends its pass between two ids: waiting for the pass to end, a stop under the
// module's core lock waited for every lookup still queued.
void CredentialCache::Deinit() {
    if (running_) {
        stop_requested_ = true;
        running_ = false;
        wake_cond_.notify_all();
        XELD_LOG(LOG_NOTICE, "[METACRED] Waiting for async query credential thread to stop ...");
        pthread_join(thread_, nullptr);
        XELD_LOG(LOG_NOTICE, "[METACRED] Async query credential thread stopped ...");
    }
    FlushCache();
    initialised_ = false;
}

bool CredentialCache::QueryCredential(MetaUtilQueryCredentialOption_t *option) {
    if (!option) {
        XELD_LOG(LOG_ERR, "[METACRED] Invalid parameter");
        return false;
    }
    const struct {
        std::map<int32_t, std::string> *names;
        int type;
    } sides[] = {{option->uid_names, CREDENTIAL_USER}, {option->gid_names, CREDENTIAL_GROUP}};
    for (const auto &side : sides) {
        if (!side.names) continue;
        for (auto &entry : *side.names) entry.second = QueryCredentialByType(side.type, entry.first);
    }
    XELD_LOG(LOG_DEBUG, "[METACRED] QueryCredential done");
    return true;
}

std::string CredentialCache::QueryCredentialByType(int type, int32_t id) {
    std::string answer;
    const int64_t now = system_.now(nullptr);
    bool refresh = true;
    {
        std::lock_guard<std::mutex> lock(map_lock_);
        const auto &map = GetCredentailMapByType(type);
        auto it = map.find(id);
        if (it != map.end()) {
            answer = it->second.name;
            refresh = now > it->second.expiry;
        }
    }
    if (refresh) {
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(pending_lock_);
            std::list<int32_t> &pending = GetPendingListByType(type);
            // A full list takes no more: the id is queued again by a query after the next pass.
            if (pending.size() < kPendingMax) {
                pending.push_back(id);
                queued = true;
            }
        }
        if (queued) wake_cond_.notify_one();
    }
    return answer;
}

void CredentialCache::FlushCache() {
    std::lock_guard<std::mutex> lock(map_lock_);
    user_map_.clear();
    group_map_.clear();
}

void CredentialCache::Dump() const {
    XELD_LOG(LOG_DEBUG, "[METACRED] Dump Credential start");
    {
        std::lock_guard<std::mutex> lock(map_lock_);
        for (const auto &entry : user_map_)
            XELD_LOG(LOG_DEBUG, "[METACRED] UID=%d, Username=%s", entry.first, entry.second.name.c_str());
        for (const auto &entry : group_map_)
            XELD_LOG(LOG_DEBUG, "[METACRED] GID=%d, Groupname=%s", entry.first, entry.second.name.c_str());
    }
    XELD_LOG(LOG_DEBUG, "[METACRED] Dump Credential end");
}

void *CredentialCache::QueryThreadFunction(void *arg) {
    CredentialCache *cache = static_cast<CredentialCache *>(arg);
    while (cache->running_) {
        cache->QueryThreadWaitSignal();
        if (!cache->running_) break;
        cache->QueryPendingNamesByType(CREDENTIAL_USER);
        if (!cache->running_) break;
        cache->QueryPendingNamesByType(CREDENTIAL_GROUP);
    }
    XELD_LOG(LOG_NOTICE, "[METACRED] Exit async query credential thread");
    return nullptr;
}

// A signal, or one second on the real-time clock, whichever comes first.
void CredentialCache::QueryThreadWaitSignal() {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(1);
    std::unique_lock<std::mutex> lock(wake_lock_);
    wake_cond_.wait_until(lock, deadline);
}

void CredentialCache::QueryPendingNamesByType(int type) {
    size_t count;
    {
        std::lock_guard<std::mutex> lock(pending_lock_);
        count = GetPendingListByType(type).size();
    }
    std::set<int32_t> resolved;
    for (size_t i = 0; i < count && !stop_requested_; i++) {
        int32_t id;
        {
            std::lock_guard<std::mutex> lock(pending_lock_);
            std::list<int32_t> &pending = GetPendingListByType(type);
            if (pending.empty()) break;
            id = pending.front();
            pending.pop_front();
        }
        if (resolved.count(id)) continue;
        std::string name;
        if (!LookUp(type, id, name)) continue;  // unknown: the next query queues it again
        const int64_t expiry = system_.now(nullptr) + CacheExpireTimePeriodInSecond;
        {
            std::lock_guard<std::mutex> lock(map_lock_);
            GetCredentailMapByType(type)[id] = {name, expiry};
        }
        resolved.insert(id);
    }
}

// getpwuid_r or getgrgid_r with a buffer that grows on ERANGE: an entry that needs more than the
// first buffer (a group with many members) is still found.
bool CredentialCache::LookUp(int type, int32_t id, std::string &name) const {
    if (type != CREDENTIAL_USER && type != CREDENTIAL_GROUP) return false;
    std::vector<char> buffer(FirstBufferSize(type == CREDENTIAL_USER ? _SC_GETPW_R_SIZE_MAX : _SC_GETGR_R_SIZE_MAX));
    for (;;) {
        int rc;
        const char *found = nullptr;
        if (type == CREDENTIAL_USER) {
            struct passwd entry, *result = nullptr;
            rc = system_.getpwuid_r((uid_t)id, &entry, buffer.data(), buffer.size(), &result);
            if (rc == 0 && result) found = result->pw_name;
        } else {
            struct group entry, *result = nullptr;
            rc = system_.getgrgid_r((gid_t)id, &entry, buffer.data(), buffer.size(), &result);
            if (rc == 0 && result) found = result->gr_name;
        }
        if (rc == ERANGE && buffer.size() < kLookupBufferMax) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (!found) return false;
        name = found;
        return true;
    }
}
