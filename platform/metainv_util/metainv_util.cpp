// Stand-in metadata utility: a query goes to the metadata inventory module first (synchronously,
// on the caller's thread; the client never asks the module manager, whose lock a stopping scan
// control may hold while it waits for this very scan). Unanswered, a hash query reads the file
// once through the caller's plug-in and feeds every wanted digest from the same blocks, and a
// file-type query asks the scan engine.
#include "MetaInvUtil.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "sk_engine.h"
#include "xeld_event.h"
#include "xeld_log.h"
#include "xeld_scan.h"

// The prefix is joined to fmt as adjacent string literals, so fmt must itself be a literal. The ##
// before __VA_ARGS__ drops the comma when a call passes no further arguments, as
// SetQueryOption(NULL) does below.
#define TRACE_ERR(fmt, ...) XELD_LOG(LOG_ERR, "[MetaInvUtil] " fmt, ##__VA_ARGS__)
#define TRACE(fmt, ...) XELD_LOG(LOG_DEBUG, "[MetaInvUtil] " fmt, ##__VA_ARGS__)

namespace {

// One bit with two uses: the item asked of the module in a file-type query, and the mark in
// present_ that GetFileType checks.
constexpr uint32_t kPresentFileType = KVINV_META_DATA_TYPE;
// The items a getter here can hand out. QueryModule masks the module's result flags with it, so
// other bits do not reach present_.
constexpr uint32_t kKnownItems = METAINV_HASH_SHA1 | METAINV_HASH_SHA256 | METAINV_HASH_MD5 |
                                 METAINV_HASH_PATH_SHA1 | kPresentFileType;
constexpr size_t kReadBlock = 256 * 1024;

// The failure XELD_METAINV_FAIL asks of this method ("Method" or "Method:code"), else 0.
int ForcedFailure(const char *method) {
    // The method name must be followed by the end of the setting or a colon, so
    // "GetFileSHA1String" does not also fail GetFileSHA1: the character after the 11 matched ones
    // is 'S'. "QueryMeta:7" gives 7, and "QueryMeta" alone gives METAINV_E_FORCED. Callers take 0
    // as "go on".
    const char *setting = getenv("XELD_METAINV_FAIL");
    if (!setting) return 0;
    size_t n = strlen(method);
    if (strncmp(setting, method, n) != 0 || (setting[n] != '\0' && setting[n] != ':')) return 0;
    int code = setting[n] == ':' ? atoi(setting + n + 1) : METAINV_E_FORCED;
    TRACE_ERR("%s() fails as XELD_METAINV_FAIL says: %d", method, code);
    return code;
}

// Writes 2 * n + 1 characters and checks no size, so the caller must have done so: 16 bytes need
// 33. The high half of a byte comes first, so 0xa7 becomes "a7".
void ToHex(const uint8_t *digest, size_t n, char *text) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    text[2 * n] = '\0';
}

// Lets unique_ptr free the context, so the early returns in QueryMeta need no cleanup of their
// own.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One wanted digest of a hash query.
struct Digest {
    uint32_t flag;
    const EVP_MD *(*md)();
    // Points at the MetaInvUtil member that receives the digest, written when the digest is
    // finalised.
    uint8_t *out;
    // Stays null for a digest that is not wanted; the update and final loops skip on that.
    MdCtx ctx;
};

// The plug-in's position is shared with the caller and with whoever else reads through it, hence
// the rewinds around each use. Where the position no longer affects the answer, callers ignore the
// result.
int SeekToStart(SKIOPlugIn *plugin) {
    int32_t position = 0;
    int rc = plugin->cf_Seek(plugin->cf_Handle, 0, &position, 0);
    if (rc != 0) TRACE_ERR("cf_Seek(0) failed: %d", rc);
    return rc;
}

}  // namespace

// With present_ at 0 the getters answer METAINV_E_NOT_QUERIED until a query succeeds.
MetaInvUtil::MetaInvUtil()
    : option_{}, data_{}, option_set_(false), data_set_(false), present_(0), md5_{}, sha1_{}, sha256_{},
      path_sha1_{}, type_(-2), subtype_(-2) {}

MetaInvUtil::~MetaInvUtil() = default;

// Bit 0x2 stands for two items, the SHA-1 of the content and that of the path, so 0x3 gives MD5,
// SHA-1 and path SHA-1. Any bit above 0x4 is refused and the output left untouched. An input of 0
// succeeds with no flags, which QueryMeta then refuses as a hash query.
int MetaInvUtil::AMHashFlagToMetaInvHashFlag(uint32_t am_hash_types, uint32_t *metainv_flags) {
    if (!metainv_flags || (am_hash_types & ~0x7u) != 0) {
        TRACE_ERR("AMHashFlagToMetaInvHashFlag(0x%x, %p): invalid argument", am_hash_types,
                  (void *)metainv_flags);
        return METAINV_E_INVALID;
    }
    uint32_t flags = 0;
    if (am_hash_types & 0x1u) flags |= METAINV_HASH_MD5;
    if (am_hash_types & 0x2u) flags |= METAINV_HASH_SHA1 | METAINV_HASH_PATH_SHA1;
    if (am_hash_types & 0x4u) flags |= METAINV_HASH_SHA256;
    *metainv_flags = flags;
    return 0;
}

int MetaInvUtil::SetQueryOption(const MetaInvQueryOption *option) {
    if (!option) {
        TRACE_ERR("SetQueryOption(NULL)");
        return METAINV_E_INVALID;
    }
    // Earlier results stay readable after a new option or new user data; it is the next QueryMeta
    // that drops them.
    option_ = *option;
    option_set_ = true;
    TRACE("SetQueryOption(query=%d, flags=0x%x)", option->query, option->flags);
    return 0;
}

int MetaInvUtil::SetPrivateUserData(const MetaInvPrivateUserData *data) {
    if (!data) {
        TRACE_ERR("SetPrivateUserData(NULL)");
        return METAINV_E_INVALID;
    }
    // Copies the record but not what its pointers refer to: the plug-in, path and scan result must
    // stay valid until QueryMeta has returned.
    data_ = *data;
    data_set_ = true;
    TRACE("SetPrivateUserData(plugin=%p, path=%s, size=%llu)", (void *)data->plugin,
          data->path ? data->path : "(null)", (unsigned long long)data->size);
    return 0;
}

int MetaInvUtil::QueryMeta() {
    // Cleared before any check, so that a query failing at whatever step cannot leave the previous
    // file's items to the getters.
    present_ = 0;
    if (int forced = ForcedFailure("QueryMeta")) return forced;
    if (!option_set_ || !data_set_) {
        TRACE_ERR("QueryMeta() without %s", option_set_ ? "user data" : "query option");
        return METAINV_E_INVALID;
    }
    SKIOPlugIn *plugin = data_.plugin;
    // Required even for a path-only hash, since QueryModule passes the plug-in on and rewinds it.
    if (!plugin || !plugin->cf_Seek || !plugin->cf_Read) {
        TRACE_ERR("QueryMeta() without a readable plug-in: path=%s", data_.path ? data_.path : "(null)");
        return METAINV_E_INVALID;
    }
    // option_.flags plays no part in a file-type query.
    if (option_.query == METAINV_QUERY_FILE_TYPE) return QueryModule(kPresentFileType) ? 0 : QueryFileType();
    if (option_.query != METAINV_QUERY_HASH) {
        TRACE_ERR("QueryMeta(): unknown query %d", option_.query);
        return METAINV_E_INVALID;
    }
    uint32_t wanted = option_.flags;
    if (wanted == 0 || (wanted & ~(METAINV_HASH_SHA1 | METAINV_HASH_SHA256 | METAINV_HASH_MD5 |
                                   METAINV_HASH_PATH_SHA1)) != 0) {
        TRACE_ERR("QueryMeta(): invalid hash flags 0x%x", wanted);
        return METAINV_E_INVALID;
    }
    // Checked early because the path is measured with strlen at the end, after the file may have
    // been read in full.
    if ((wanted & METAINV_HASH_PATH_SHA1) && !data_.path) {
        TRACE_ERR("QueryMeta(): path SHA-1 wanted without a path");
        return METAINV_E_INVALID;
    }
    // An answer from the module ends the query even if it holds fewer items than wanted; the
    // getter of a lacking item then reports METAINV_E_NOT_QUERIED.
    if (QueryModule(wanted)) return 0;

    // The path SHA-1 has no row here because it is made from the path's text, not from file
    // blocks.
    Digest digests[] = {
        {METAINV_HASH_MD5, EVP_md5, md5_, nullptr},
        {METAINV_HASH_SHA1, EVP_sha1, sha1_, nullptr},
        {METAINV_HASH_SHA256, EVP_sha256, sha256_, nullptr},
    };
    // Stays false when only the path SHA-1 is wanted, and the reading below is then skipped.
    bool read_content = false;
    for (Digest &d : digests) {
        if (!(wanted & d.flag)) continue;
        d.ctx.reset(EVP_MD_CTX_new());
        if (!d.ctx || EVP_DigestInit_ex(d.ctx.get(), d.md(), nullptr) != 1) {
            TRACE_ERR("QueryMeta(): digest 0x%x cannot start", d.flag);
            return METAINV_E_DIGEST;
        }
        read_content = true;
    }

    if (read_content) {
        if (SeekToStart(plugin) != 0) return METAINV_E_IO;
        // The nothrow form turns a failed allocation into an error code instead of an exception.
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kReadBlock]);
        if (!block) return METAINV_E_DIGEST;
        // A count of 0 ends the file, and a short block is fine since just count bytes are hashed.
        // If the plug-in fills each block, a file of 614400 bytes arrives as 262144, 262144 and
        // 90112 bytes, then 0. An empty file ends at once and yields the digests of empty input.
        for (;;) {
            int32_t count = 0;
            int rc = plugin->cf_Read(plugin->cf_Handle, block.get(), kReadBlock, &count);
            // A negative count must stop here: cast to size_t for the digest update it would
            // become a huge length.
            if (rc != 0 || count < 0) {
                TRACE_ERR("QueryMeta(): cf_Read failed: %d, path=%s", rc, data_.path ? data_.path : "(null)");
                SeekToStart(plugin);
                return METAINV_E_IO;
            }
            if (count == 0) break;
            for (Digest &d : digests)
                if (d.ctx && EVP_DigestUpdate(d.ctx.get(), block.get(), (size_t)count) != 1)
                    return METAINV_E_DIGEST;
        }
        // Leaves the plug-in at the start for its next reader; if that fails, the query fails too
        // and no digest is offered.
        if (SeekToStart(plugin) != 0) return METAINV_E_IO;
        for (Digest &d : digests)
            if (d.ctx && EVP_DigestFinal_ex(d.ctx.get(), d.out, nullptr) != 1) return METAINV_E_DIGEST;
    }
    // Hashes the bytes of the path as given, without the terminating zero.
    if (wanted & METAINV_HASH_PATH_SHA1) {
        if (EVP_Digest(data_.path, strlen(data_.path), path_sha1_, nullptr, EVP_sha1(), nullptr) != 1)
            return METAINV_E_DIGEST;
    }
    // Set last, once each wanted digest is complete, so present_ does not announce a half-finished
    // result.
    present_ = wanted;
    TRACE("QueryMeta(): hashes 0x%x of %s", wanted, data_.path ? data_.path : "(null)");
    return 0;
}

// The metadata inventory module's answer: true when its engine answered 0, the items it found
// then kept for the getters. Otherwise (no such module, one not started, a file over its size
// limit: rc stays -1) the query is computed here. XELD_METAINV_LOCAL skips the module.
bool MetaInvUtil::QueryModule(uint32_t wanted) {
    // Any non-empty value skips the module, "0" included.
    const char *local = getenv("XELD_METAINV_LOCAL");
    if (local && *local) return false;
    metadata_input_s input = {};
    metadata_output_s output = {};
    metadata_user_context_s context = {data_.plugin, nullptr};
    // The caller's record is its scan result, whose first field is the VM id.
    input.vm_id = data_.scan_result ? static_cast<const xeld_scan_result *>(data_.scan_result)->uuid : nullptr;
    input.path = data_.path;
    input.file_size = data_.size;
    input.query_flags = wanted;
    MetaUtilQueryData_t query = {-1, &input, &output, &context, nullptr};
    xeld_event *event = xeld_event_alloc(0);
    // Failing to get an event is not an error of the query, which falls back to local computing.
    if (!event) return false;
    event->dst = XELD_MODULE_ID_METAINV;
    event->event_id = XELD_EVENT_METAINV_QUERY;
    event->payload = &query;  // on this stack: cleared before the release
    event->payload_size = sizeof query;
    int sent = send_xeld_event_sync(event);
    event->payload = nullptr;
    event->payload_size = 0;
    xeld_event_release(event);
    // Done whatever the outcome, since the module was handed the plug-in and may have moved its
    // position.
    SeekToStart(data_.plugin);
    // Both must be 0: a delivery that reports success still leaves query.rc at -1 if nobody
    // answered.
    if (sent != 0 || query.rc != 0) {
        TRACE("QueryMeta(): the metadata inventory gave rc=%d for %s; computed here", query.rc,
              data_.path ? data_.path : "(null)");
        return false;
    }
    // All four digests are copied whether found or not; present_ decides which of them may be
    // read.
    memcpy(md5_, output.md5, sizeof md5_);
    memcpy(sha1_, output.sha1, sizeof sha1_);
    memcpy(sha256_, output.sha256, sizeof sha256_);
    memcpy(path_sha1_, output.path_sha1, sizeof path_sha1_);
    type_ = output.data_type;
    subtype_ = output.data_subtype;
    present_ = output.result_flags & kKnownItems;
    TRACE("QueryMeta(): items 0x%x of %s from the metadata inventory", present_, data_.path ? data_.path : "(null)");
    return true;
}

namespace {

// Copies one item of the last query into the caller's buffer.
int CopyItem(const char *method, uint32_t present, uint32_t item, void *buffer, size_t size, size_t need) {
    // Makes the checks only and copies nothing; on 0 the getter writes the item itself. The size
    // comes before the presence, so a short buffer is reported as such even when the item was
    // never queried.
    if (int forced = ForcedFailure(method)) return forced;
    if (!buffer) {
        TRACE_ERR("%s(NULL)", method);
        return METAINV_E_INVALID;
    }
    if (size < need) {
        TRACE_ERR("%s(): buffer of %zu bytes, %zu needed", method, size, need);
        return METAINV_E_SHORT_BUFFER;
    }
    if (!(present & item)) {
        TRACE_ERR("%s(): not computed by the last query", method);
        return METAINV_E_NOT_QUERIED;
    }
    return 0;
}

}  // namespace

int MetaInvUtil::GetFileMD5String(char *text, size_t size) {
    // 33 is two characters for each of 16 bytes plus the terminating zero; the SHA-1 and SHA-256
    // texts need 41 and 65 in the same way.
    int rc = CopyItem("GetFileMD5String", present_, METAINV_HASH_MD5, text, size, 33);
    if (rc == 0) ToHex(md5_, sizeof md5_, text);
    return rc;
}

int MetaInvUtil::GetFileSHA1(uint8_t *digest, size_t size) {
    // The raw form needs exactly 20 bytes and adds no terminator.
    int rc = CopyItem("GetFileSHA1", present_, METAINV_HASH_SHA1, digest, size, 20);
    if (rc == 0) memcpy(digest, sha1_, sizeof sha1_);
    return rc;
}

int MetaInvUtil::GetFilePathSHA1(uint8_t *digest, size_t size) {
    int rc = CopyItem("GetFilePathSHA1", present_, METAINV_HASH_PATH_SHA1, digest, size, 20);
    if (rc == 0) memcpy(digest, path_sha1_, sizeof path_sha1_);
    return rc;
}

int MetaInvUtil::GetFileSHA1String(char *text, size_t size) {
    int rc = CopyItem("GetFileSHA1String", present_, METAINV_HASH_SHA1, text, size, 41);
    if (rc == 0) ToHex(sha1_, sizeof sha1_, text);
    return rc;
}

int MetaInvUtil::GetFilePathSHA1String(char *text, size_t size) {
    int rc = CopyItem("GetFilePathSHA1String", present_, METAINV_HASH_PATH_SHA1, text, size, 41);
    if (rc == 0) ToHex(path_sha1_, sizeof path_sha1_, text);
    return rc;
}

int MetaInvUtil::GetFileSHA256String(char *text, size_t size) {
    int rc = CopyItem("GetFileSHA256String", present_, METAINV_HASH_SHA256, text, size, 65);
    if (rc == 0) ToHex(sha256_, sizeof sha256_, text);
    return rc;
}

int MetaInvUtil::GetFileType(int32_t *type, int32_t *subtype) {
    if (int forced = ForcedFailure("GetFileType")) return forced;
    if (!type || !subtype) {
        TRACE_ERR("GetFileType(%p, %p)", (void *)type, (void *)subtype);
        return METAINV_E_INVALID;
    }
    if (!(present_ & kPresentFileType)) {
        TRACE_ERR("GetFileType(): not computed by the last query");
        return METAINV_E_NOT_QUERIED;
    }
    *type = type_;
    *subtype = subtype_;
    return 0;
}

// A private top-level engine context for this one query; the engine's "not recognised" is an
// answer (type and subtype -2), as the metadata inventory's own helper gives it.
int MetaInvUtil::QueryFileType() {
    SKHandle context = 0;
    int rc = SKInit(0, "XEL", 0, &context);
    if (rc != 0) {
        TRACE_ERR("QueryMeta(): SKInit() = %d", rc);
        return METAINV_E_FILE_TYPE;
    }
    int16_t pair[2] = {-2, -2};
    rc = SKResourceDataType(context, data_.plugin, SK_RESOURCE_PLUGIN, 0, 0, pair);
    // Closed before rc is examined, so each way out below leaves no engine context open.
    SKQuit(context);
    SeekToStart(data_.plugin);
    // Tested ahead of the general failure check so that it counts as an answer; both values are
    // set again, whatever the call left in them.
    if (rc == SK_RC_NOT_FOUND) {
        pair[0] = pair[1] = -2;
    } else if (rc < 0) {
        TRACE_ERR("QueryMeta(): SKResourceDataType() = %d, path=%s", rc, data_.path ? data_.path : "(null)");
        return METAINV_E_FILE_TYPE;
    }
    type_ = pair[0];
    subtype_ = pair[1];
    present_ = kPresentFileType;
    TRACE("QueryMeta(): data type (%d,%d) of %s", type_, subtype_, data_.path ? data_.path : "(null)");
    return 0;
}
