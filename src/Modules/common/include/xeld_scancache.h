// Scan cache: per-file verdict blobs of the scanning modules, found again by a SHA-256 key over the
// file's name and attributes, its policy and its guest's setting. Ownership: a hit hands out a
// private copy of the blob that the caller frees; the cache's own blob never leaves the cache.
#pragma once

#include <stdint.h>

#include "xeld_export.h"
#include "xeld_scancache_types.h"

// The file's basic attributes as the scanning modules pass them. The cache reads ctime, mtime,
// size and usn; the other fields are the scanning modules' own.
typedef struct _xeld_file_attr_basic {
    uint64_t attributes;  // file attribute bits; not read by the cache
    uint64_t ctime;       // change time
    uint64_t mtime;       // modification time
    uint64_t atime;       // access time; not read by the cache
    uint64_t size;        // bytes
    uint64_t usn;         // change number; part of the key when the policy has use_usn
} xeld_file_attr_basic;

// Capacities of the caches as the agent bridge hands them in; 0 means the default 100000, and
// values above INT32_MAX are taken as INT32_MAX.
typedef struct scancache_config_s {
    uint32_t im;
    uint32_t am;
    uint32_t am_rt;
} scancache_config_s;

// A wall-clock stamp for scancache_cost.
typedef struct scancache_time_s {
    int32_t seconds;
    int32_t microseconds;
} scancache_time_s;

// A scan-cache policy: which file names may be cached and for how long. Opaque; reference-counted
// by the policy registry.
typedef struct scancache_policy_s scancache_policy_s;

// The scan-cache setting of one guest and cache kind, reference-counted by its registry. Holders
// read it and never change it; refcount changes only atomically, through get and put.
typedef struct scancache_vmconfig_s {
    int32_t refcount;
    char *key;                   // the VM id followed by "/%2d" of the kind
    uint32_t policy_id;          // the policy that applies
    unsigned char id_digest[32]; // SHA-256 of policy id, tenant id and the setting's id text
    uint32_t tenant_id;          // the tenant of the policy
} scancache_vmconfig_s;

XELD_EXTERN_C_BEGIN

// Lookups and additions, called from any thread by the scanning modules. Kind 1 ("AM-S") uses the
// "AM" cache. extra and extra_size are further key bytes of the caller's choice.
//
// scancache_get: 1 when a fresh entry that the policy admits is found. Then *blob receives a copy
// of the entry's blob allocated with malloc, which the caller owns and frees with free(), and
// *blob_size its size; the copy stays valid whatever other threads do to the cache. Otherwise 0,
// with *blob NULL and *blob_size 0. blob and blob_size may be NULL when only the status is wanted.
XELD_API int scancache_get(const char *uuid, scancache_type_t type, const char *file_name,
                           const xeld_file_attr_basic *attributes, const void *extra,
                           uint32_t extra_size, void **blob, uint32_t *blob_size);
// scancache_add: blob must come from malloc and passes to the cache in every case: it stays with
// the new entry, or is freed at once when no entry is added.
XELD_API void scancache_add(const char *uuid, scancache_type_t type, const char *file_name,
                            uint32_t cost, const xeld_file_attr_basic *attributes,
                            const void *extra, uint32_t extra_size, void *blob,
                            uint32_t blob_size);
XELD_API void scancache_flush(scancache_type_t type);
// Flushes kinds 0, 1, 2 and 3 in this order (the daemon's orderly stop).
XELD_API void scancache_flush_all(void);
// Resizes the "IM", "AM" and "AM-RT" caches; a smaller capacity evicts at once.
XELD_API void scancache_cfg(const scancache_config_s *config);
// Makes the cache of kind 0 to 3 count into stats (NULL: stop counting) and writes its capacity
// into stats->max.
XELD_API void scancache_cfgstats(scancache_type_t type, scancache_stats *stats);

XELD_API scancache_time_s scancache_stamp(void);
// Milliseconds from start to end; 0 when end lies before start, UINT32_MAX at most. Neither stamp
// is changed.
XELD_API uint32_t scancache_cost(const scancache_time_s *start, const scancache_time_s *end);

// Policies, set by the agent bridge. A policy replaced while held stays valid until its last put.
XELD_API void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry,
                                   int use_usn, const char *includes, const char *excludes);
// The policy with one more reference, or NULL; give it back with scancache_policy_put.
XELD_API scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id);
XELD_API void scancache_policy_put(scancache_policy_s *policy);
// Whether the policy admits the file name; a NULL policy or name admits nothing.
XELD_API int scancache_policy_match(scancache_policy_s *policy, const char *file_name);
// Tests only: destroys every policy, whatever its holders, and empties the registry.
XELD_API void internal_scancache_policy_reset_for_test(void);

// Per-guest settings, set by the agent bridge for each guest and cache kind; id is the text that
// identifies the scan configuration (NULL is taken as empty).
XELD_API void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy_id,
                                   uint32_t tenant_id, const char *id);
// The setting with one more reference, or NULL; give it back with scancache_vm_cfg_put.
XELD_API scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type);
XELD_API void scancache_vm_cfg_put(scancache_vmconfig_s *setting);

XELD_EXTERN_C_END
