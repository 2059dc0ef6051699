// SHA-1 over the image's hashed plain bytes, shared by the writer and the reader.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

namespace kvx {

constexpr size_t kDigestSize = 20;

class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    // False when the set-up failed; updates are then ignored and finish fails.
    bool ok() const { return ok_; }

    void update(const void *data, size_t n) {
        if (ok_ && n > 0)
            ok_ = EVP_DigestUpdate(ctx_, data, n) == 1;
    }

    bool finish(uint8_t out[kDigestSize]) {
        unsigned int len = 0;
        return ok_ && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == kDigestSize;
    }

private:
    EVP_MD_CTX *ctx_;
    bool ok_;
};

} // namespace kvx
