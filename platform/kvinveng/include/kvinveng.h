// Stand-in for the inventory engine's interface: its calls, the metrics record, and the metadata
// records its callbacks read and fill. Only the fields the daemon touches are named; the rest
// keeps their offsets (host byte order). Every call may be made from any thread.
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

#pragma GCC visibility push(default)

// The engine's log sink: level 0 (most severe) to 4, then the source line, function and file.
typedef void (*kvinv_log_func)(uint32_t level, uint32_t line, const char *function, const char *file,
                               const char *message);
void kvinv_register_log_cb(kvinv_log_func callback);

// callbacks: 64-bit words holding the hash callback, the file-type callback, then -1. 0, or a
// failure code. The table must live until kvinv_deinit.
int kvinv_init(const uint64_t *callbacks);
// Calls both callbacks with the three pointers; 0 when both answered 0, else the first other
// answer; -1 while the engine is not initialised.
int kvinv_query(metadata_input_s *input, metadata_output_s *output, void *user_context);

#define KVINV_METRICS_SIZE 192
typedef struct kvinv_metrics_s {
    char engineVersion[32];
    uint64_t numOfCacheQuery;
    uint64_t numOfCacheMiss;
    uint64_t numOfCacheHit;
    uint64_t numOfCachePartialHit;
    uint64_t numOfCacheOutOfDate;
    uint64_t numOfCacheNodeWipeOut;
    uint64_t numOfFileTypeCacheHit;
    uint64_t numOfFileTypeCacheMiss;
    uint64_t numOfFileTypeCacheOutOfDate;
    uint64_t numOfFileTypeCacheNodeWipeOut;
    uint64_t numOfFileTypeHelpFuncCalled;
    uint8_t reserved120[56];
    uint64_t numOfHelpFuncCalled;
    uint64_t numOfWaitInHashCalculation;
} kvinv_metrics_s;
// Fills the record (buffer of size bytes, at least KVINV_METRICS_SIZE); *length the bytes filled.
int kvinv_get_metrics(void *buffer, uint32_t size, uint32_t *length);
void kvinv_dump_metrics(void);
int kvinv_deinit(void);

// Test hooks of the stand-in. While held, queries wait before calling the callbacks.
void kvinv_test_hold_queries(int hold);
void kvinv_test_wait_held(int count);  // returns once that many queries wait
// A line through the registered log sink, as the engine would write it.
void kvinv_test_log(uint32_t level, const char *message);

#pragma GCC visibility pop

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
static_assert(sizeof(kvinv_metrics_s) == KVINV_METRICS_SIZE, "kvinv_metrics_s layout");
static_assert(offsetof(kvinv_metrics_s, numOfCacheQuery) == 32, "kvinv_metrics_s layout");
static_assert(offsetof(kvinv_metrics_s, numOfFileTypeHelpFuncCalled) == 112, "kvinv_metrics_s layout");
static_assert(offsetof(kvinv_metrics_s, numOfHelpFuncCalled) == 176, "kvinv_metrics_s layout");
static_assert(offsetof(kvinv_metrics_s, numOfWaitInHashCalculation) == 184, "kvinv_metrics_s layout");
#endif
