// Scan-cache policies: which file names may be cached and for how long. A policy never changes
// after it is built, so holders match without a lock; its reference count changes only atomically.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <map>
#include <string>

#include "xeld_scancache.h"

struct scancache_policy_s {
    virtual ~scancache_policy_s() = default;
    virtual bool match(const char *file_name) const = 0;

    // Policies live in memory of the library's allocator, so that a test can make a build fail
    // for want of memory; a failed allocation throws std::bad_alloc inside the library only.
    static void *operator new(size_t size);
    static void operator delete(void *p);

    int32_t refcount = 0;  // the registry's own entry counts as one
    uint32_t tenant_id = 0;
    uint32_t policy_id = 0;
    std::string includes;  // the texts handed in
    std::string excludes;
    uint32_t expiry = 0;  // seconds a cached verdict stays valid
    bool use_usn = false; // the file's change number takes part in the key
};

// The policy, valid until this thread's next borrow or lookup of the scan cache: the thread keeps
// a reference until the policies change. For the scan cache's own lookups and additions.
scancache_policy_s *scancache_policy_borrow(uint32_t tenant_id, uint32_t policy_id);

class PolicyWrapper : public scancache_policy_s {
public:
    // Lower-cased pattern text -> compiled glob.
    typedef std::map<std::string, GPatternSpec *> SpecMap;

    PolicyWrapper(uint32_t tenant, uint32_t policy, const char *includes, const char *excludes,
                  uint32_t expiry, bool use_usn);
    ~PolicyWrapper() override;
    PolicyWrapper(const PolicyWrapper &) = delete;
    PolicyWrapper &operator=(const PolicyWrapper &) = delete;

    bool match(const char *file_name) const override;
    bool MatchInclusion(const char *lowered_name) const;
    bool MatchExclusion(const char *lowered_name) const;
    bool EmptyListsCheck() const { return include_specs_.empty() && exclude_specs_.empty(); }

    static void BuildSpecMap(const std::string &text, SpecMap &map);
    static void FreeSpecs(SpecMap &map);

private:
    SpecMap include_specs_;
    SpecMap exclude_specs_;
};
