// Scan-cache policy registry: (tenant, policy) -> reference-counted policy, or none when its
// build ran out of memory. Readers share the registry's lock and writers hold it alone; it is
// never held together with a cache's mutex. Reference counts change atomically: the registry's own
// reference is dropped only under its write lock, so a reader that finds a policy under the read
// lock always finds it alive, and the last put, wherever it happens, destroys it.
#include "scancache_policy.h"

#include <stdlib.h>

#include <new>

#include "scancache_borrow.h"
#include "xeld_alloc.h"
#include "xeld_lock.h"
#include "xeld_log.h"

namespace {

struct PolicyKey {
    uint32_t tenant_id;
    uint32_t policy_id;
    bool operator<(const PolicyKey &other) const {
        if (tenant_id != other.tenant_id) return tenant_id < other.tenant_id;
        return policy_id < other.policy_id;
    }
    bool operator==(const PolicyKey &other) const {
        return tenant_id == other.tenant_id && policy_id == other.policy_id;
    }
};

// Never destroyed: scanning threads may still look policies up while the process exits.
struct PolicyRegistry {
    LockRW lock;
    std::map<PolicyKey, scancache_policy_s *> policies;
    uint64_t generation = 0;  // moves with every change, under the write lock; read atomically
    uint64_t resets = 0;
};

PolicyRegistry &Registry() {
    static PolicyRegistry *registry = new PolicyRegistry();
    return *registry;
}

void DropReference(scancache_policy_s *policy) {
    if (policy && __atomic_sub_fetch(&policy->refcount, 1, __ATOMIC_ACQ_REL) == 0) delete policy;
}

// A lower-cased copy (g_free it), or NULL when the text is not valid UTF-8: lower-casing walks
// the text by its lead bytes and would run past the end of a malformed one.
char *LowerCase(const char *text) {
    if (!g_utf8_validate(text, -1, nullptr)) return nullptr;
    return g_utf8_strdown(text, -1);
}

}  // namespace

void *scancache_policy_s::operator new(size_t size) {
    void *p = xeld_calloc(1, size);
    if (!p) throw std::bad_alloc();
    return p;
}

void scancache_policy_s::operator delete(void *p) { free(p); }

PolicyWrapper::PolicyWrapper(uint32_t tenant, uint32_t policy, const char *includes_text,
                             const char *excludes_text, uint32_t expiry_seconds, bool usn) {
    tenant_id = tenant;
    policy_id = policy;
    expiry = expiry_seconds;
    use_usn = usn;
    includes = includes_text ? includes_text : "";
    excludes = excludes_text ? excludes_text : "";
    try {
        BuildSpecMap(includes, include_specs_);
        BuildSpecMap(excludes, exclude_specs_);
    } catch (...) {
        // The destructor does not run for an object whose construction failed.
        FreeSpecs(include_specs_);
        FreeSpecs(exclude_specs_);
        throw;
    }
}

PolicyWrapper::~PolicyWrapper() {
    FreeSpecs(include_specs_);
    FreeSpecs(exclude_specs_);
}

// Items are not trimmed: a blank belongs to its pattern.
void PolicyWrapper::BuildSpecMap(const std::string &text, SpecMap &map) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty() || map.count(item)) continue;
        char *lowered = LowerCase(item.c_str());
        if (!lowered) {
            XELD_LOG(LOG_CRIT, "Can't convert utf8 string to lower cases.");
            continue;
        }
        GPatternSpec *spec = g_pattern_spec_new(lowered);
        if (!spec) {
            XELD_LOG(LOG_CRIT, "Can't allocate pattern spec.");
            g_free(lowered);
            continue;
        }
        try {
            if (!map.emplace(lowered, spec).second) g_pattern_spec_free(spec);  // the first stays
        } catch (...) {
            g_pattern_spec_free(spec);
            g_free(lowered);
            throw;
        }
        g_free(lowered);
    }
}

void PolicyWrapper::FreeSpecs(SpecMap &map) {
    for (auto &entry : map) g_pattern_spec_free(entry.second);
    map.clear();
}

// The pattern text of the first item that matches the name, or NULL.
static const std::string *FirstMatch(const PolicyWrapper::SpecMap &map, const char *name) {
    for (const auto &entry : map)
        if (g_pattern_spec_match_string(entry.second, name)) return &entry.first;
    return nullptr;
}

bool PolicyWrapper::MatchInclusion(const char *lowered_name) const {
    if (include_specs_.empty()) return true;
    const std::string *item = FirstMatch(include_specs_, lowered_name);
    if (item) XELD_LOG(LOG_DEBUG, "filename %s matches inclusion item %s", lowered_name, item->c_str());
    return item != nullptr;
}

bool PolicyWrapper::MatchExclusion(const char *lowered_name) const {
    const std::string *item = FirstMatch(exclude_specs_, lowered_name);
    if (item) XELD_LOG(LOG_DEBUG, "filename %s matches exclusion item %s", lowered_name, item->c_str());
    return item != nullptr;
}

// A name that cannot be lower-cased is admitted, as a policy without lists admits every name.
bool PolicyWrapper::match(const char *file_name) const {
    if (EmptyListsCheck()) return true;
    char *lowered = LowerCase(file_name);
    if (!lowered) return true;
    const bool admitted = MatchInclusion(lowered) && !MatchExclusion(lowered);
    g_free(lowered);
    return admitted;
}

// The policy is built before the write lock is taken, so that readers wait only for the swap.
void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry, int use_usn,
                          const char *includes, const char *excludes) {
    XELD_LOG(LOG_NOTICE,
             "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s",
             tenant_id, policy_id, expiry, use_usn ? 1 : 0, includes ? includes : "",
             excludes ? excludes : "");
    scancache_policy_s *policy = nullptr;
    try {
        policy = new PolicyWrapper(tenant_id, policy_id, includes, excludes, expiry, use_usn != 0);
        policy->refcount = 1;
    } catch (const std::bad_alloc &) {
        XELD_LOG(LOG_CRIT, "Can't create PolicyWrapper object");
    }
    PolicyRegistry &registry = Registry();
    ScopeRWLock lock(&registry.lock, ScopeRWLock::kWrite);
    scancache_policy_s **slot = nullptr;
    try {
        slot = &registry.policies[PolicyKey{tenant_id, policy_id}];
    } catch (const std::bad_alloc &) {
        if (policy) XELD_LOG(LOG_CRIT, "Can't create PolicyWrapper object");
        delete policy;
        return;
    }
    DropReference(*slot);
    *slot = policy;
    __atomic_add_fetch(&registry.generation, 1, __ATOMIC_RELEASE);
}

scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id) {
    PolicyRegistry &registry = Registry();
    scancache_policy_s *policy = nullptr;
    {
        ScopeRWLock lock(&registry.lock, ScopeRWLock::kRead);
        auto found = registry.policies.find(PolicyKey{tenant_id, policy_id});
        if (found != registry.policies.end() && found->second) {
            policy = found->second;
            __atomic_add_fetch(&policy->refcount, 1, __ATOMIC_RELAXED);
        }
    }
    XELD_LOG(LOG_DEBUG, "get policy tenant_id=%d policy_id=%d -> %s", tenant_id, policy_id,
             policy ? "ok" : "none");
    return policy;
}

void scancache_policy_put(scancache_policy_s *policy) { DropReference(policy); }

namespace {

uint64_t PolicyResets() { return __atomic_load_n(&Registry().resets, __ATOMIC_ACQUIRE); }

typedef Borrowed<scancache_policy_s, PolicyKey, scancache_policy_put, PolicyResets> BorrowedPolicies;

}  // namespace

scancache_policy_s *scancache_policy_borrow(uint32_t tenant_id, uint32_t policy_id) {
    static thread_local BorrowedPolicies mine __attribute__((tls_model("initial-exec")));
    const PolicyKey key{tenant_id, policy_id};
    const uint64_t generation = __atomic_load_n(&Registry().generation, __ATOMIC_ACQUIRE);
    scancache_policy_s *policy = mine.Find(generation, PolicyResets(), key);
    if (policy) {
        XELD_LOG(LOG_DEBUG, "get policy tenant_id=%d policy_id=%d -> %s", tenant_id, policy_id, "ok");
        return policy;
    }
    policy = scancache_policy_get(tenant_id, policy_id);
    if (policy) mine.Keep(key, policy);
    return policy;
}

int scancache_policy_match(scancache_policy_s *policy, const char *file_name) {
    if (!policy || !file_name) return 0;
    XELD_LOG(LOG_DEBUG, "check %s against policy includes %s excludes %s", file_name,
             policy->includes.c_str(), policy->excludes.c_str());
    return policy->match(file_name) ? 1 : 0;
}

void internal_scancache_policy_reset_for_test(void) {
    PolicyRegistry &registry = Registry();
    ScopeRWLock lock(&registry.lock, ScopeRWLock::kWrite);
    for (auto &entry : registry.policies) delete entry.second;
    registry.policies.clear();
    __atomic_add_fetch(&registry.resets, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&registry.generation, 1, __ATOMIC_RELEASE);
}
