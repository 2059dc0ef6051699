// File hashes of a scan result. The outputs belong to the result; a type's bit in hashes_done is
// set only once every output of that type was filled, so a later call recomputes what failed.
#include "scanctrl_hash.h"

#include <stdlib.h>

#include "MetaInvUtil.h"
#include "scanctrl_metainv.h"
#include "xeld_log.h"
#include "xeld_process.h"

namespace {

// Computes the MD5, SHA-1 and SHA-256 values of a scan result, driven by two tables: one describes
// the buffers to allocate, the other the reads that fill them. A calculation checks the size
// limit, subtracts the types already done, allocates the missing buffers, then runs a single
// metadata query and the reads belonging to the remaining types. The state shared between calls is
// the result itself: its buffers and the hashes_done bits. A buffer that is present proves nothing
// about its content; only the bit does.
constexpr uint32_t kAllTypes = XELD_HASH_MD5 | XELD_HASH_SHA1 | XELD_HASH_SHA256;

// The hash outputs of a result, each of one type: a text or a raw value.
struct HashOutput {
    // Exactly one of text and raw is set in a row, and the loops below test text first, treating a
    // row without it as raw.
    uint32_t type;
    char *xeld_scan_result::*text;
    uint8_t *xeld_scan_result::*raw;
    size_t size;
    const char *name;  // as the allocation failure names it
};

// Text sizes count the terminator: MD5 is 32 hex digits plus one, SHA-1 40 plus one, SHA-256 64
// plus one. The same sizes are written again in kReads and must change together, or a read would
// be told of more room than was allocated.
const HashOutput kOutputs[] = {
    {XELD_HASH_MD5, &xeld_scan_result::file_md5, nullptr, 33, "file MD5 hash string"},
    {XELD_HASH_SHA1, &xeld_scan_result::file_sha1, nullptr, 41, "file SHA1 hash string"},
    {XELD_HASH_SHA1, &xeld_scan_result::file_path_sha1, nullptr, 41, "file path SHA1 hash string"},
    {XELD_HASH_SHA1, nullptr, &xeld_scan_result::file_sha1_bin, XELD_SHA1_SIZE, "file SHA1 hash"},
    {XELD_HASH_SHA1, nullptr, &xeld_scan_result::file_path_sha1_bin, XELD_SHA1_SIZE, "file path SHA1 hash"},
    {XELD_HASH_SHA256, &xeld_scan_result::file_sha256, nullptr, 65, "file SHA256 hash string"},
};

// The reads from the utility, in order; a type is done when all its reads succeeded.
struct HashRead {
    uint32_t type;
    const char *call;
    int (*read)(MetaInvUtil &util, xeld_scan_result *result);
};

// Rows of one type must stay adjacent, because the reader marks a type done when the next row has
// another type. The four SHA-1 rows therefore set their bit once, after the path's string was
// read.
const HashRead kReads[] = {
    {XELD_HASH_MD5, "GetFileMD5String",
     [](MetaInvUtil &u, xeld_scan_result *r) { return u.GetFileMD5String(r->file_md5, 33); }},
    {XELD_HASH_SHA1, "GetFileSHA1",
     [](MetaInvUtil &u, xeld_scan_result *r) { return u.GetFileSHA1(r->file_sha1_bin, XELD_SHA1_SIZE); }},
    {XELD_HASH_SHA1, "GetFilePathSHA1",
     [](MetaInvUtil &u, xeld_scan_result *r) { return u.GetFilePathSHA1(r->file_path_sha1_bin, XELD_SHA1_SIZE); }},
    {XELD_HASH_SHA1, "GetFileSHA1String",
     [](MetaInvUtil &u, xeld_scan_result *r) { return u.GetFileSHA1String(r->file_sha1, 41); }},
    {XELD_HASH_SHA1, "GetFilePathSHA1String",
     [](MetaInvUtil &u, xeld_scan_result *r) { return u.GetFilePathSHA1String(r->file_path_sha1, 41); }},
    {XELD_HASH_SHA256, "GetFileSHA256String",
     [](MetaInvUtil &u, xeld_scan_result *r) { return u.GetFileSHA256String(r->file_sha256, 65); }},
};

void FreeAllHashes(xeld_scan_result *result) {
    for (const HashOutput &out : kOutputs) {
        if (out.text) {
            free(result->*out.text);
            result->*out.text = nullptr;
        } else {
            free(result->*out.raw);
            result->*out.raw = nullptr;
        }
    }
    // Cleared together with the buffers, or a later call would take the freed hashes for computed
    // ones and skip them.
    result->hashes_done &= ~kAllTypes;
}

// Allocates the missing outputs of the types; false after logging the first that fails.
bool AllocateOutputs(xeld_scan_result *result, uint32_t types) {
    for (const HashOutput &out : kOutputs) {
        if (!(types & out.type)) continue;
        void *present = out.text ? (void *)(result->*out.text) : (void *)(result->*out.raw);
        // A buffer left by an earlier failed attempt is reused, so a retry neither leaks it nor
        // allocates it twice.
        if (present) continue;
        void *fresh = calloc(1, out.size);
        if (!fresh) {
            XELD_LOG(LOG_ERR, "[SCAN/%X] Allocate %s failed: file=%s", result->scan_id, out.name,
                     result->path ? result->path : "");
            return false;
        }
        if (out.text)
            result->*out.text = static_cast<char *>(fresh);
        else
            result->*out.raw = static_cast<uint8_t *>(fresh);
    }
    return true;
}

// Steps 5 to 9 of a calculation: one query, then the reads of the types asked.
int QueryAndRead(SKIOPlugIn *plugin, xeld_scan_result *result, uint32_t types) {
    MetaInvUtil util;
    uint32_t flags = 0;
    int rc = MetaInvUtil::AMHashFlagToMetaInvHashFlag(types, &flags);
    MetaInvQueryOption option{METAINV_QUERY_HASH, flags};
    MetaInvPrivateUserData data = scanctrl_metainv_user_data(plugin, result, result->path);
    // From here each step runs only if the previous ones gave 0, so the single test below covers
    // the whole chain and rc still holds the first failure.
    if (rc == 0) rc = util.SetQueryOption(&option);
    if (rc == 0) rc = util.SetPrivateUserData(&data);
    if (rc == 0) rc = util.QueryMeta();
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] QueryMeta() failed: mataInvUtilRc=%d", result->scan_id, rc);
        return SCTRL_HASH_QUERY_FAILED;
    }
    for (size_t i = 0; i < sizeof kReads / sizeof kReads[0]; i++) {
        const HashRead &read = kReads[i];
        if (!(types & read.type)) continue;
        rc = read.read(util, result);
        if (rc != 0) {
            XELD_LOG(LOG_ERR, "[SCAN/%X] %s() failed: mataInvUtilRc=%d", result->scan_id, read.call, rc);
            // Types whose reads were completed before this one keep their bits; whether they
            // survive is decided by the caller, which knows if SHA-256 was among the types.
            return SCTRL_HASH_READ_FAILED;
        }
        // The bounds test comes first, so the last row never looks at a row past the table.
        bool last_of_type = i + 1 == sizeof kReads / sizeof kReads[0] || kReads[i + 1].type != read.type;
        if (last_of_type) result->hashes_done |= read.type;
    }
    return SCTRL_HASH_OK;
}

}  // namespace

void SctrlHashSetConfig(const xeld_am_config *config, xeld_scan_hash_config *hash_config) {
    if (!config || !hash_config) {
        XELD_LOG(LOG_ERR, "[HashValues] Invalid parameter for hash settings");
        return;
    }
    uint32_t size_mb = config->maxHashFileSizeMB;
    // Both limits are themselves accepted: 64 and 512 stay as they are, while 63 or 600 becomes
    // 128.
    if (size_mb < HASH_VALUE_FILE_MIN_SIZE_MB || size_mb > HASH_VALUE_FILE_MAX_SIZE_MB) {
        XELD_LOG(LOG_WARNING,
                 "[HashValues] Invalid am config maxHashFileSizeMB(%u), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead",
                 size_mb, HASH_VALUE_FILE_DEFAULT_SIZE_MB);
        size_mb = HASH_VALUE_FILE_DEFAULT_SIZE_MB;
    }
    uint8_t flags = config->hash_flags;
    uint32_t wanted = 0;
    if ((flags & XELD_HASH_FLAG_MD5) && !xeld_fips_mode_on) wanted |= XELD_HASH_MD5;
    if (flags & XELD_HASH_FLAG_SHA1) wanted |= XELD_HASH_SHA1;
    if (flags & XELD_HASH_FLAG_SHA256) wanted |= XELD_HASH_SHA256;
    hash_config->enabled = (flags & XELD_HASH_FLAG_ENABLED) ? 1u : 0u;
    // The range check above keeps this product within 32 bits: 512 MB gives 536870912. A maximum
    // raised to 4096 would wrap to 0 here.
    hash_config->max_file_size = size_mb * 1048576u;
    hash_config->wanted_types = wanted;
    XELD_LOG(LOG_DEBUG,
             "[HashValues] set config: FIPSMode=%d, hashValueCalEnabled=%u, wantedHashTypes=0x%.2X, maxHashFileSizeMB=%u",
             xeld_fips_mode_on, hash_config->enabled, wanted, hash_config->max_file_size);
}

int _SctrlCalculateFileHashes(SKIOPlugIn *plugin, xeld_scan_result *result, uint32_t wanted) {
    if (!plugin || !result) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] Invalid parameter for hash calculation", result ? result->scan_id : 0u);
        return SCTRL_HASH_INVALID_PARAMETER;
    }
    const char *path = result->path ? result->path : "";
    // Tested before the types are compared, so an over-limit file gives this status even when its
    // hashes are already done. A file of exactly the limit is still hashed.
    if (result->size > result->hash_config.max_file_size) {
        XELD_LOG(LOG_INFO, "[SCAN/%X] Skip calculating hashes: file size (%llu) > maxHashFileSizeBytes(%u), file=%s",
                 result->scan_id, (unsigned long long)result->size, result->hash_config.max_file_size, path);
        return SCTRL_HASH_FILE_TOO_LARGE;
    }
    // With MD5 and SHA-1 wanted and MD5 already done, only SHA-1 remains; bits outside the three
    // known types are dropped.
    uint32_t to_compute = wanted & kAllTypes & ~result->hashes_done;
    XELD_LOG(LOG_DEBUG, "[SCAN/%X] Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X", result->scan_id,
             result->hashes_done, wanted, to_compute);
    // Nothing left: no query, which would read the whole file for no output.
    if (to_compute == 0) return SCTRL_HASH_OK;

    int rc = AllocateOutputs(result, to_compute) ? QueryAndRead(plugin, result, to_compute) : SCTRL_HASH_NO_MEMORY;
    // The test is on to_compute, not wanted: if SHA-256 was finished by an earlier call and SHA-1
    // fails now, the finished SHA-256 is kept.
    if (rc != SCTRL_HASH_OK && (to_compute & XELD_HASH_SHA256)) FreeAllHashes(result);
    return rc;
}

int SctrlCalculateFileHashes(SKIOPlugIn *plugin, xeld_scan_result *result) {
    // The result is tested here because its settings are read before the callee can reject a null
    // pointer.
    return _SctrlCalculateFileHashes(plugin, result, result ? result->hash_config.wanted_types : 0u);
}

// Does not look at the configured types, so SHA-1 is computed even where the settings leave it
// out; the configured size limit still applies.
int SctrlCalculateFileSHA1Hash(SKIOPlugIn *plugin, xeld_scan_result *result) {
    return _SctrlCalculateFileHashes(plugin, result, XELD_HASH_SHA1);
}
