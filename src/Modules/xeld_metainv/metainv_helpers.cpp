// The inventory engine's metadata callbacks: content and path digests, and the scan engine's data
// type. An item's result flag is set only once the item is complete: digests are finished into
// locals and copied out after the last seek, so a failure leaves the output as it was on entry.
// FileTypeHelper may run inside a scan control call (whose metadata query reached this module)
// and sends the clone back to scan control: it holds no lock across that send.
#include <errno.h>
#include <stddef.h>
#include <openssl/evp.h>
#include <string.h>

#include <memory>

#include "metainv_helpers.h"
#include "sk_engine.h"
#include "xeld_event.h"
#include "xeld_hex.h"
#include "xeld_log.h"
#include "xeld_process.h"

namespace {

constexpr size_t kReadBlock = 4096;

const char *Text(const char *text) { return text ? text : ""; }

// Items wanted: asked for in the query flags and not yet present in the result flags.
uint32_t Wanted(const metadata_input_s *input, const metadata_output_s *output, uint32_t items) {
    return input->query_flags & ~output->result_flags & items;
}

// The plug-in of one call: the caller's, else (not on the virtual appliance) one over the path
// for this call alone, freed with it. A record that cannot seek or read counts as none.
class CallPlugin {
public:
    CallPlugin(const metadata_user_context_s *context, const char *path) : plugin_(context->plugin) {
        if (!plugin_ && !xeld_running_on_kvva) plugin_ = owned_ = CreateMetaInvIOPlugin(path);
        if (plugin_ && (!plugin_->cf_Seek || !plugin_->cf_Read)) plugin_ = nullptr;
    }
    ~CallPlugin() { FreeMetaInvIOPlugin(owned_); }
    CallPlugin(const CallPlugin &) = delete;
    CallPlugin &operator=(const CallPlugin &) = delete;

    SKIOPlugIn *get() const { return plugin_; }
    int Rewind() const {
        int32_t position = 0;
        return plugin_->cf_Seek(plugin_->cf_Handle, 0, &position, 0);
    }

private:
    SKIOPlugIn *plugin_;
    SKIOPlugIn *owned_ = nullptr;
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The digests: the content's in feeding order, then the path's; also the order of the digest lines.
const struct Digest {
    uint32_t item;
    const char *name;   // in the failure lines of a content digest
    const char *label;  // in the digest lines
    const EVP_MD *(*md)();
    size_t field;  // offset in metadata_output_s
    size_t size;
} kDigests[] = {
    {KVINV_META_MD5, "md5", "MD5", EVP_md5, offsetof(metadata_output_s, md5), 16},
    {KVINV_META_SHA1, "sha1", "SHA1", EVP_sha1, offsetof(metadata_output_s, sha1), 20},
    {KVINV_META_SHA256, "sha256", "SHA256", EVP_sha256, offsetof(metadata_output_s, sha256), 32},
    {KVINV_META_PATH_SHA1, "sha1", "SHA1 PATH", EVP_sha1, offsetof(metadata_output_s, path_sha1), 20},
};
constexpr size_t kDigestCount = sizeof kDigests / sizeof kDigests[0];
constexpr size_t kContentDigestCount = 3;
constexpr size_t kPathDigest = 3;

// What one pass computed; copied into the output only when the pass is complete.
struct Digests {
    uint8_t value[kDigestCount][EVP_MAX_MD_SIZE];
    uint32_t items = 0;
    bool complete = false;
};

// HashHelper from the digest contexts to the seek after the digests: 0 or 1, and the digests in
// out, complete only when nothing failed.
int HashPass(const CallPlugin &plugin, const char *path, uint32_t wanted, Digests &out) {
    MdCtx contexts[kContentDigestCount];
    for (size_t i = 0; i < kContentDigestCount; i++) {
        const Digest &d = kDigests[i];
        if (d.item == KVINV_META_MD5 && xeld_fips_mode_on) continue;
        contexts[i].reset(EVP_MD_CTX_new());
        if (!contexts[i] || EVP_DigestInit_ex(contexts[i].get(), d.md(), nullptr) != 1) {
            XELD_LOG(LOG_ERR, "[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory", d.name);
            return METAINV_HELPER_OK;
        }
    }

    int rc = plugin.Rewind();
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
        return METAINV_HELPER_FAILED;
    }
    unsigned char block[kReadBlock];
    SKIOPlugIn *p = plugin.get();
    for (;;) {
        int32_t count = 0;
        rc = p->cf_Read(p->cf_Handle, block, kReadBlock, &count);
        // A count beyond the block would have the digests read past it.
        if (rc != 0 || count < 0 || (size_t)count > kReadBlock) {
            XELD_LOG(LOG_ERR, "[HashValues] Read file content failed: rc=%d, file=%s", rc, path);
            return METAINV_HELPER_FAILED;
        }
        if (count == 0) break;
        for (size_t i = 0; i < kContentDigestCount; i++) {
            if (!contexts[i]) continue;
            int updated = EVP_DigestUpdate(contexts[i].get(), block, (size_t)count);
            if (updated != 1) {
                XELD_LOG(LOG_ERR, "[HashValues] EVP_DigestUpdate(%s) failed - rc=%d(%s), file=%s",
                         kDigests[i].name, updated, strerror(errno), path);
                return METAINV_HELPER_OK;
            }
        }
    }

    for (size_t i = 0; i < kContentDigestCount; i++) {
        if (!contexts[i]) continue;
        int finished = EVP_DigestFinal_ex(contexts[i].get(), out.value[i], nullptr);
        if (finished != 1) {
            XELD_LOG(LOG_ERR, "[HashValues] EVP_DigestFinal_ex(%s) failed - rc=%d(%s), file=%s",
                     kDigests[i].name, finished, strerror(errno), path);
            return METAINV_HELPER_OK;
        }
        out.items |= kDigests[i].item;
    }
    // The path digest is left out, without a message, when it cannot be computed.
    const Digest &d = kDigests[kPathDigest];
    if ((wanted & d.item) && EVP_Digest(path, strlen(path), out.value[kPathDigest], nullptr, d.md(), nullptr) == 1) {
        out.items |= KVINV_META_PATH_SHA1;
        XELD_LOG(LOG_NOTICE, "[HASH] Calculate file path SHA1: %s (%lu)", path, (unsigned long)strlen(path));
    }

    rc = plugin.Rewind();
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
        return METAINV_HELPER_FAILED;
    }
    out.complete = true;
    return METAINV_HELPER_OK;
}

void CopyDigests(const Digests &digests, metadata_output_s *output) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(output);
    for (size_t i = 0; i < kDigestCount; i++)
        if (digests.items & kDigests[i].item) memcpy(bytes + kDigests[i].field, digests.value[i], kDigests[i].size);
    output->result_flags |= digests.items;
}

// The digest lines of every item the result flags hold, upper-case hexadecimal.
void LogDigests(const metadata_output_s *output, const char *path) {
    if (!XELD_LOG_ENABLED(LOG_DEBUG)) return;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(output);
    for (const Digest &d : kDigests) {
        if (!(output->result_flags & d.item)) continue;
        char hex[2 * 32 + 1];
        hash_binary_to_string(bytes + d.field, hex, (int32_t)d.size, 0);
        XELD_LOG(LOG_DEBUG, "%s: %s, target=%s", d.label, hex, path);
    }
}

// The engine context of one FileTypeHelper call: the caller's (kept), or a clone from scan
// control for this call, ended with SKQuit when the call ends.
class CallEngineContext {
public:
    explicit CallEngineContext(const metadata_user_context_s *context) {
        if (context->skc_slot) handle_ = *context->skc_slot;
    }
    ~CallEngineContext() {
        if (cloned_ && handle_ != 0) SKQuit(handle_);
    }
    CallEngineContext(const CallEngineContext &) = delete;
    CallEngineContext &operator=(const CallEngineContext &) = delete;

    // Asks scan control for a context of the VM; 0, or 2 when no event can be made.
    int Clone(const char *vm_id) {
        xeld_event *event = xeld_event_alloc(0);
        if (!event) {
            XELD_LOG(LOG_ERR, "[BMEvtHandler::recvEvent] fail to alloc memory");
            return METAINV_HELPER_NO_MEMORY;
        }
        int64_t slot = 0;
        event->src = XELD_MODULE_ID_METAINV;
        event->dst = XELD_MODULE_ID_SCANCTRL;
        event->event_id = XELD_EVENT_SCANENGINE_CLONE_SKC;
        event->payload = const_cast<char *>(vm_id);
        event->payload_size = vm_id ? strlen(vm_id) + 1 : 0;
        event->result = &slot;
        event->result_size = sizeof slot;
        send_xeld_event_sync(event);
        // Both buffers are ours: the release must free neither.
        event->payload = nullptr;
        event->payload_size = 0;
        event->result = nullptr;
        event->result_size = 0;
        xeld_event_release(event);
        handle_ = slot;
        cloned_ = true;
        return METAINV_HELPER_OK;
    }
    SKHandle handle() const { return handle_; }

private:
    SKHandle handle_ = 0;
    bool cloned_ = false;
};

}  // namespace

int HashHelper(metadata_input_s *input, metadata_output_s *output, void *user_context) {
    if (!input || !output) return METAINV_HELPER_UNUSABLE;
    const uint32_t wanted = Wanted(input, output, KVINV_META_HASHES);
    if (!wanted) return METAINV_HELPER_OK;
    const metadata_user_context_s *context = static_cast<const metadata_user_context_s *>(user_context);
    if (!context) return METAINV_HELPER_UNUSABLE;
    const char *path = Text(input->path);
    CallPlugin plugin(context, input->path);
    if (!plugin.get()) {
        XELD_LOG(LOG_ERR, "Invalid IOPlugin for Hash calculation");
        return METAINV_HELPER_UNUSABLE;
    }
    XELD_LOG(LOG_DEBUG, "[HASH] metaIn->queryFlags=0x%08x, metaOut->resultFlags=0x%08x, neededFlags=0x%08x\n",
             input->query_flags, output->result_flags, wanted);

    Digests digests;
    int rc = HashPass(plugin, path, input->path ? wanted : wanted & ~KVINV_META_PATH_SHA1, digests);
    if (digests.complete) {
        CopyDigests(digests, output);
        LogDigests(output, path);
    }
    int seek = plugin.Rewind();
    if (seek != 0) XELD_LOG(LOG_ERR, "[HashValues] File seek failed: rc=%d, file=%s", seek, path);
    return rc;
}

int FileTypeHelper(metadata_input_s *input, metadata_output_s *output, void *user_context) {
    if (!input || !output) return METAINV_HELPER_UNUSABLE;
    if (!Wanted(input, output, KVINV_META_DATA_TYPE)) return METAINV_HELPER_OK;
    const metadata_user_context_s *context = static_cast<const metadata_user_context_s *>(user_context);
    if (!context) return METAINV_HELPER_UNUSABLE;

    CallEngineContext engine(context);
    if (!context->skc_slot) {
        int rc = engine.Clone(input->vm_id);
        if (rc != METAINV_HELPER_OK) return rc;
    }
    if (engine.handle() == 0) {
        XELD_LOG(LOG_ERR, "Invalid skc for file type calculation");
        return METAINV_HELPER_UNUSABLE;
    }
    const char *path = Text(input->path);
    CallPlugin plugin(context, input->path);  // freed before the engine context ends
    if (!plugin.get()) {
        XELD_LOG(LOG_ERR, "Invalid IOPlugin for file type calculation");
        return METAINV_HELPER_UNUSABLE;
    }

    XELD_LOG(LOG_DEBUG, "Query file type for file=%s", path);
    int16_t pair[2] = {0, 0};
    int rc = SKResourceDataType(engine.handle(), plugin.get(), SK_RESOURCE_PLUGIN, 0, 0, pair);
    if (rc == SK_RC_NOT_FOUND) {
        output->data_type = output->data_subtype = -2;
        output->result_flags |= KVINV_META_DATA_TYPE;
        XELD_LOG(LOG_INFO, "File type dt_type unknown for file=%s", path);
        return METAINV_HELPER_OK;
    }
    if (rc < 0) {
        // The engine's pair is not read after a failure.
        output->data_type = output->data_subtype = -1;
        XELD_LOG(LOG_NOTICE, "SKResourceDataType() failed: %d", rc);
        return METAINV_HELPER_FAILED;
    }
    output->data_type = pair[0];
    output->data_subtype = pair[1];
    output->result_flags |= KVINV_META_DATA_TYPE;
    XELD_LOG(LOG_INFO, "File type dt_type(%d/%d) for file=%s", output->data_type, output->data_subtype, path);
    return METAINV_HELPER_OK;
}
