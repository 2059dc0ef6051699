// Stand-in for the metadata utility library: one MetaInvUtil object answers one query about one
// file (its hashes, or its data type), reading the file through the caller's file access plug-in.
// Not thread-safe per object; separate objects may be used on any threads at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "kvinveng.h"

// MetaInvQueryOption.query
#define METAINV_QUERY_HASH 3
#define METAINV_QUERY_FILE_TYPE 256

// MetaInvQueryOption.flags of a hash query: the items to compute.
#define METAINV_HASH_SHA1 KVINV_META_SHA1
#define METAINV_HASH_SHA256 KVINV_META_SHA256
#define METAINV_HASH_MD5 KVINV_META_MD5
#define METAINV_HASH_PATH_SHA1 KVINV_META_PATH_SHA1  // SHA-1 of the path text

// MetaInvQueryOption.flags of a file-type query.
#define METAINV_FILE_TYPE_TOP_LEVEL 0x1u  // the file itself, not an archive member

// Results of the methods besides 0 (success).
#define METAINV_E_INVALID 1       // a NULL or missing argument, or no option or user data set
#define METAINV_E_IO 2            // the plug-in failed to seek or read
#define METAINV_E_DIGEST 3        // a digest could not be computed
#define METAINV_E_NOT_QUERIED 4   // the item was not part of the last successful query
#define METAINV_E_SHORT_BUFFER 5  // the caller's buffer is shorter than the item
#define METAINV_E_FILE_TYPE 6     // the scan engine gave no data type
#define METAINV_E_FORCED 9        // failure asked for by XELD_METAINV_FAIL

// Payload of XELD_EVENT_METAINV_QUERY, which QueryMeta sends to the metadata inventory module.
typedef struct MetaUtilQueryData_t {
    int32_t rc;  // -1 until the module's engine answers; 3: the records were incomplete
    metadata_input_s *input;
    metadata_output_s *output;
    void *user_context;      // metadata_user_context_s
    const uint32_t *option;  // METAINV_QUERY_OPTION_*; none counts as 0
} MetaUtilQueryData_t;
#define METAINV_QUERY_OPTION_NO_SIZE_LIMIT 0x1u
static_assert(offsetof(MetaUtilQueryData_t, input) == 8, "MetaUtilQueryData_t layout");
static_assert(offsetof(MetaUtilQueryData_t, output) == 16, "MetaUtilQueryData_t layout");
static_assert(offsetof(MetaUtilQueryData_t, user_context) == 24, "MetaUtilQueryData_t layout");
static_assert(offsetof(MetaUtilQueryData_t, option) == 32, "MetaUtilQueryData_t layout");

// Payload of XELD_EVENT_METAINV_QUERY_CREDENTIAL: ids in, every name replaced; either map may be
// absent. The record carries C++ maps across a module boundary, as the client's own record does,
// so sender and module must be built against one C++ standard library.
typedef struct MetaUtilQueryCredentialOption_t {
    std::map<int32_t, std::string> *uid_names;
    std::map<int32_t, std::string> *gid_names;
} MetaUtilQueryCredentialOption_t;

struct MetaInvQueryOption {
    int32_t query;   // METAINV_QUERY_*
    uint32_t flags;  // METAINV_HASH_* or METAINV_FILE_TYPE_*
};

// What the caller knows of the file; the plug-in is read from offset 0 and left at offset 0.
struct MetaInvPrivateUserData {
    SKIOPlugIn *plugin;
    void *scan_result;  // the caller's record, passed through untouched
    const char *path;
    uint64_t size;
    int64_t file_time;
    uint64_t reserved[2];  // zero
};

class __attribute__((visibility("default"))) MetaInvUtil {
public:
    MetaInvUtil();
    ~MetaInvUtil();
    MetaInvUtil(const MetaInvUtil &) = delete;
    MetaInvUtil &operator=(const MetaInvUtil &) = delete;

    // XELD_HASH_* bits of a scan result to METAINV_HASH_* bits (SHA-1 brings the path SHA-1).
    static int AMHashFlagToMetaInvHashFlag(uint32_t am_hash_types, uint32_t *metainv_flags);

    int SetQueryOption(const MetaInvQueryOption *option);
    int SetPrivateUserData(const MetaInvPrivateUserData *data);
    int QueryMeta();

    // Items of the last successful query; each refuses a buffer shorter than its output.
    int GetFileMD5String(char *text, size_t size);       // 32 hex digits and NUL
    int GetFileSHA1(uint8_t *digest, size_t size);       // 20 bytes
    int GetFilePathSHA1(uint8_t *digest, size_t size);   // 20 bytes
    int GetFileSHA1String(char *text, size_t size);      // 40 hex digits and NUL
    int GetFilePathSHA1String(char *text, size_t size);  // 40 hex digits and NUL
    int GetFileSHA256String(char *text, size_t size);    // 64 hex digits and NUL
    int GetFileType(int32_t *type, int32_t *subtype);

private:
    bool QueryModule(uint32_t wanted);
    int QueryFileType();

    MetaInvQueryOption option_;
    MetaInvPrivateUserData data_;
    bool option_set_;
    bool data_set_;
    uint32_t present_;  // items of the last successful query; 0x100 for the data type
    uint8_t md5_[16];
    uint8_t sha1_[20];
    uint8_t sha256_[32];
    uint8_t path_sha1_[20];
    int32_t type_;
    int32_t subtype_;
};
