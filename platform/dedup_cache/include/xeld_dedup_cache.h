// Interface of the quarantine deduplication cache: which suspicious files already have a backup
// copy in a quarantine folder, and the name a new copy gets there.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Statuses of query_copy_file.
#define QCF_STATUS_HIT 0x20000002u          // a copy was kept and is still fresh
#define QCF_STATUS_TTL_EXPIRED 0x20000003u  // a copy exists, older than the time to live; its name
#define QCF_STATUS_MISS 0xe0000001u         // no copy: make one under the name given back
#define QCF_STATUS_ERROR 0xe0000002u        // this stand-in's error; any other status is one too

#define QCF_NAME_SIZE 64  // the caller's name buffer; a name has at most 63 characters

// folder: the quarantine folder (with or without a trailing '/'); the two raw 20-byte SHA-1s of
// the file and of its path are the key. *name_len holds the buffer's size on entry and the name's
// length on return; name receives the copy's name (one path component, NUL-terminated).
uint32_t query_copy_file(const char *folder, const uint8_t *file_sha1, const uint8_t *path_sha1,
                         int32_t detection_level, const char *malware_name, uint64_t ttl_seconds,
                         int32_t *name_len, char *name);

// Test hook of this stand-in: forgets every entry; the names given after it follow from seed.
void dedup_cache_standin_reset(uint64_t seed);

#ifdef __cplusplus
}
#endif
