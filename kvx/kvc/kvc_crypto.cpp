// Filter compiler: the policy input stream. An encrypted policy is "Salted__", a 16-byte salt and
// AES-256-CBC cipher text; key and IV come from PBKDF2-HMAC-SHA512 over the policy password. The
// password is a setting: the file named by KVC_POLICY_KEY_FILE holds its 32 bytes, and without one
// the password that existing policies were encrypted with is used. Key material never outlives
// the set-up and is never printed.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvc.h"

namespace {

constexpr size_t kPasswordSize = 32;
constexpr size_t kSaltSize = 16;
constexpr int kIterations = 1000;

const unsigned char default_password[kPasswordSize] = {
    0x5e, 0x0b, 0x8a, 0x77, 0x13, 0xc2, 0xf9, 0x4d, 0x6a, 0x1e, 0x08, 0xb3, 0x7c, 0xd5, 0x2f, 0x91,
    0x40, 0xe6, 0xa8, 0xbb, 0x23, 0x9d, 0x7c, 0x05, 0xf1, 0x84, 0x6e, 0x2a, 0x9b, 0x3d, 0xd0, 0x71,
};

// The password from the key file, or the default without one.
bool policy_password(unsigned char password[kPasswordSize]) {
    const char *path = getenv("KVC_POLICY_KEY_FILE");
    if (!path || !*path) {
        memcpy(password, default_password, kPasswordSize);
        return true;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "can't open policy key file %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat st;
    unsigned char extra;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, password, kPasswordSize) == ssize_t(kPasswordSize) &&
              read(fd, &extra, 1) == 0;
    close(fd);
    if (!ok) {
        OPENSSL_cleanse(password, kPasswordSize);
        fprintf(stderr, "policy key file %s must be a regular file of %zu bytes\n", path, kPasswordSize);
    }
    return ok;
}

bool read_exactly(BIO *in, unsigned char *to, int n) {
    while (n > 0) {
        int got = BIO_read(in, to, n);
        if (got <= 0)
            return false;
        to += got;
        n -= got;
    }
    return true;
}

// Pushes the decrypting cipher stream onto in; false when the key could not be made.
bool push_cipher(BIO **in, const unsigned char salt[kSaltSize]) {
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("aes-256-cbc");
    const EVP_MD *md = EVP_get_digestbyname("sha512");
    if (!cipher || !md) {
        fprintf(stderr, "ssl setup failed: md5 not found\n");
        return false;
    }
    unsigned char password[kPasswordSize];
    if (!policy_password(password))
        return false;
    unsigned char key_iv[64];
    int key_length = EVP_CIPHER_get_key_length(cipher);
    int iv_length = EVP_CIPHER_get_iv_length(cipher);
    bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), kPasswordSize, salt, kSaltSize, kIterations,
                                md, key_length + iv_length, key_iv) == 1;
    OPENSSL_cleanse(password, sizeof password);
    if (ok && key_length > 0) {
        BIO *decrypt = BIO_new(BIO_f_cipher());
        ok = decrypt && BIO_set_cipher(decrypt, cipher, key_iv, key_iv + key_length, 0) == 1;
        if (ok)
            *in = BIO_push(decrypt, *in);
        else
            BIO_free(decrypt);
    }
    OPENSSL_cleanse(key_iv, sizeof key_iv);
    return ok;
}

} // namespace

BIO *kvc_crypto_setup(FILE *file) {
    BIO *in = BIO_new_fp(file, BIO_NOCLOSE);
    if (!in || !kvc_use_bio)
        return in;
    unsigned char magic[8];
    unsigned char salt[kSaltSize];
    if (!read_exactly(in, magic, sizeof magic) || !read_exactly(in, salt, sizeof salt)) {
        fprintf(stderr, "Error reading salt from encrypted input file");
        BIO_free_all(in);
        return nullptr;
    }
    if (memcmp(magic, "Salted__", sizeof magic) != 0) {
        fprintf(stderr, "Error reading salt from encrypted input file - invalid magic number");
        BIO_free_all(in);
        return nullptr;
    }
    // The compile reads in large blocks, so no buffering stream goes on top: there would be one
    // more buffer of decrypted text that nothing wipes.
    if (!push_cipher(&in, salt)) {
        BIO_free_all(in);
        return nullptr;
    }
    return in;
}

void kvc_crypto_cleanup(BIO *stream) { BIO_free_all(stream); }
