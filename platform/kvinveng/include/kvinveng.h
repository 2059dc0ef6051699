// Stand-in for the inventory engine's interface: the metadata records its callbacks read and fill.
// Only the fields the daemon touches are named; the rest keeps their offsets (host byte order).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sk_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Metadata items, the same bits in query flags (wanted) and result flags (present).
#define KVINV_META_SHA1 0x02u
#define KVINV_META_SHA256 0x04u
#define KVINV_META_MD5 0x08u
#define KVINV_META_PATH_SHA1 0x20u  // SHA-1 of the path text
#define KVINV_META_DATA_TYPE 0x100u
#define KVINV_META_HASHES (KVINV_META_SHA1 | KVINV_META_SHA256 | KVINV_META_MD5 | KVINV_META_PATH_SHA1)

// What a query asks about one file.
typedef struct metadata_input_s {
    uint64_t reserved0;
    const char *vm_id;  // the file's machine (KvAm_VmId text)
    const char *path;   // NUL-terminated
    uint64_t reserved24;
    uint64_t file_size;  // bytes
    uint8_t reserved40[32];
    uint32_t query_flags;  // KVINV_META_* wanted
    uint32_t reserved76;
} metadata_input_s;

// What the callbacks found; an item counts only while its result flag is set.
typedef struct metadata_output_s {
    uint64_t reserved0;
    uint32_t result_flags;  // KVINV_META_* present
    uint8_t reserved12[36];
    uint8_t sha1[20];
    uint8_t sha256[32];
    uint8_t md5[16];
    uint8_t path_sha1[20];
    uint8_t reserved136[16];
    int32_t data_type;
    int32_t data_subtype;
} metadata_output_s;

// The query's user context, handed through the engine to both callbacks unchanged.
typedef struct metadata_user_context_s {
    SKIOPlugIn *plugin;  // the caller's plug-in for the file, or NULL
    int64_t *skc_slot;   // a scan-engine context handle of the caller's, or NULL
} metadata_user_context_s;

// A metadata callback: 0 nothing to do or done, 1 an I/O or engine failure, 2 no memory,
// 3 no usable user context, plug-in or engine context.
typedef int (*kvinv_metadata_func)(metadata_input_s *input, metadata_output_s *output, void *user_context);

#ifdef __cplusplus
}

static_assert(offsetof(metadata_input_s, vm_id) == 8, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, path) == 16, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, file_size) == 32, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, query_flags) == 72, "metadata_input_s layout");
static_assert(offsetof(metadata_output_s, result_flags) == 8, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, sha1) == 48, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, sha256) == 68, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, md5) == 100, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, path_sha1) == 116, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, data_type) == 152, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, data_subtype) == 156, "metadata_output_s layout");
static_assert(offsetof(metadata_user_context_s, plugin) == 0, "metadata_user_context_s layout");
static_assert(offsetof(metadata_user_context_s, skc_slot) == 8, "metadata_user_context_s layout");
#endif
