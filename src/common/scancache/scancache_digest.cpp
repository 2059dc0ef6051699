// SHA-256 for the scan cache. The method is fetched once and each thread keeps one digest context
// that it initialises again for every digest: a fresh context would take a reference on the
// shared method each time, and threads would contend for that one counter.
#include "scancache_digest.h"

#include <glib.h>

#include "../xeld_thread_end.h"

namespace {

const EVP_MD *Sha256Method() {
    static EVP_MD *method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

// The thread's context: constant-initialised and never destroyed, so that exit handlers and late
// thread-locals find it intact or, once the thread's end has run, find none (see
// xeld_thread_end.h).
struct ThreadDigest {
    EVP_MD_CTX *ctx;
    bool ended;
};

thread_local ThreadDigest t_digest = {nullptr, false};

void EndThreadDigest(void *state) {
    ThreadDigest *digest = static_cast<ThreadDigest *>(state);
    EVP_MD_CTX_free(digest->ctx);
    digest->ctx = nullptr;
    digest->ended = true;
}

// NULL once the thread's end has run, or when none can be made.
EVP_MD_CTX *ThreadContext() {
    ThreadDigest &digest = t_digest;
    if (digest.ctx || digest.ended) return digest.ctx;
    static ThreadEnd end(EndThreadDigest);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx && !end.Arm(&digest)) {
        EVP_MD_CTX_free(ctx);
        digest.ended = true;
        return nullptr;
    }
    digest.ctx = ctx;
    return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(ThreadContext()), owned_(false), ok_(false) {
    if (!ctx_) {
        ctx_ = EVP_MD_CTX_new();
        owned_ = true;
    }
    const EVP_MD *method = Sha256Method();
    ok_ = ctx_ && method && EVP_DigestInit_ex(ctx_, method, nullptr) == 1;
}

Sha256::~Sha256() {
    if (owned_) EVP_MD_CTX_free(ctx_);
}

void Sha256::Update(const void *data, size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
}

bool Sha256::Final(unsigned char *out) {
    unsigned int size = 0;
    if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, out, &size) == 1 && size == kSize;
    return ok_;
}

char *scancache_hex(const void *data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    char *text = static_cast<char *>(g_malloc(size * 3 + 1));
    for (size_t i = 0; i < size; i++) {
        text[3 * i] = kDigits[bytes[i] >> 4];
        text[3 * i + 1] = kDigits[bytes[i] & 0xf];
        text[3 * i + 2] = ' ';
    }
    text[size * 3] = '\0';
    return text;
}
