// Fuzz target of the encrypted policy input: the "Salted__" header and salt, the decrypting stream
// and the reader that pulls the policy out of it. The first byte picks the shape. Even: the rest is
// the input file as it comes (headers, truncated or wrong cipher text). Odd: the rest is a 16-byte
// salt and a plain policy, which the target encrypts with the default password, so that the text
// behind the cipher is one the fuzzer shapes. Every run gives back all it took (kvc_fuzz_util.h).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kvc_fuzz_util.h"

namespace {

// What kvc_crypto.cpp derives its key from when no key file is set.
const unsigned char kDefaultPassword[32] = {
    0x5e, 0x0b, 0x8a, 0x77, 0x13, 0xc2, 0xf9, 0x4d, 0x6a, 0x1e, 0x08, 0xb3, 0x7c, 0xd5, 0x2f, 0x91,
    0x40, 0xe6, 0xa8, 0xbb, 0x23, 0x9d, 0x7c, 0x05, 0xf1, 0x84, 0x6e, 0x2a, 0x9b, 0x3d, 0xd0, 0x71,
};
constexpr size_t kSalt = 16;

// "Salted__", the salt and the AES-256-CBC cipher text of plain, as the policy's producer writes it.
bool encrypt(const uint8_t *salt, const uint8_t *plain, size_t size, std::string &out) {
    unsigned char key_iv[48];
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(kDefaultPassword), sizeof kDefaultPassword, salt, kSalt, 1000,
                          EVP_sha512(), sizeof key_iv, key_iv) != 1)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    out.assign("Salted__");
    out.append(reinterpret_cast<const char *>(salt), kSalt);
    const size_t head = out.size();
    out.resize(head + size + 16);
    int n = 0, last = 0;
    unsigned char *to = reinterpret_cast<unsigned char *>(&out[head]);
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_iv, key_iv + 32) == 1 &&
                    EVP_EncryptUpdate(ctx, to, &n, plain, int(size)) == 1 && EVP_EncryptFinal_ex(ctx, to + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(head + size_t(n) + size_t(last));
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    kvc_fuzz::start(argc, argv);
    unsetenv("KVC_POLICY_KEY_FILE");
    kvc_use_bio = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    std::string file;
    if (data[0] % 2 == 0)
        file.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    else if (size < 1 + kSalt || !encrypt(data + 1, data + 1 + kSalt, size - 1 - kSalt, file))
        return 0;
    ERR_clear_error(); // the reader takes a queued error for a failed stream
    // fmemopen refuses an empty buffer; an empty input file is /dev/null.
    FILE *policy = file.empty() ? fopen("/dev/null", "rb") : fmemopen(&file[0], file.size(), "rb");
    if (!policy)
        return 0;
    if (BIO *stream = kvc_crypto_setup(policy)) {
        kvc_fuzz::parse(stream);
        kvc_crypto_cleanup(stream);
    }
    fclose(policy);
    ERR_clear_error();
    return 0;
}
