// The content manager: AES-256-GCM content files without header or tag, under the key and IV of
// the key file. Enciphering and deciphering run the same steps in either direction (one table
// row each); GCM is a stream mode, so the cipher text is exactly as long as the plain text.
#include "xeld_content_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "xeld_log.h"
#include "xeld_open_regular.h"
#include "xeld_prefix.h"
#include "xeld_read_fully.h"

XELD_EXTERN_C_BEGIN
const char *xeld_content_key_file = NULL;
XELD_EXTERN_C_END

namespace {

const char kDefaultKeyFileName[] = "content.key";

struct CipherDirection {
    int enc;  // EVP_CipherInit_ex: 1 enciphers, 0 deciphers
    const char *init_call;
    const char *update_call;
    const char *file_failed;
};

const CipherDirection kEncrypt = {1, "EVP_EncryptInit_ex", "EVP_EncryptUpdate",
                                  "Encrypt file content failed"};
const CipherDirection kDecrypt = {0, "EVP_DecryptInit_ex", "EVP_DecryptUpdate",
                                  "Decrypt file content failed"};

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
typedef std::unique_ptr<unsigned char, FreeDeleter> Area;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> File;

struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> CipherCtx;

std::string OpenSSLError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// Key and IV array as read from the key file; wiped when it goes out of scope.
struct ContentKey {
    unsigned char bytes[ContentMgr::KeyFileSize];
    const unsigned char *key() const { return bytes; }
    const unsigned char *iv() const { return bytes + ContentMgr::KeyLength; }
    ~ContentKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool ReadContentKey(ContentKey *key) {
    const std::string path = ContentMgr::GetKeyFilePath();
    // A FIFO at the path must not hang the open (fstat then refuses it), and a link is not the
    // key file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        XELD_LOG(LOG_ERR, "Open content key file %s failed: %s", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    bool good = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        XELD_LOG(LOG_ERR, "Content key file %s is not a regular file", path.c_str());
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        XELD_LOG(LOG_ERR, "Content key file %s is open to others than its owner (mode %03o)",
                 path.c_str(), (unsigned)(st.st_mode & 0777));
    } else if (st.st_size != ContentMgr::KeyFileSize) {
        XELD_LOG(LOG_ERR, "Content key file %s has %lld bytes, %d expected", path.c_str(),
                 (long long)st.st_size, ContentMgr::KeyFileSize);
    } else if (read(fd, key->bytes, sizeof key->bytes) != (ssize_t)sizeof key->bytes) {
        XELD_LOG(LOG_ERR, "Read content key file %s failed", path.c_str());
    } else {
        good = true;
    }
    close(fd);
    return good;
}

bool RunCipher(const CipherDirection &dir, const unsigned char *in, int32_t inlen,
               unsigned char *out, int32_t *outlen) {
    // A negative length or start would reach before the areas.
    if (inlen < 0 || !outlen || *outlen < 0) {
        XELD_LOG(LOG_ERR, "Invalid content length: %d", inlen);
        return false;
    }
    ContentKey key;
    if (!ReadContentKey(&key)) return false;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        XELD_LOG(LOG_ERR, "EVP_CIPHER_CTX_new() failed: %s", OpenSSLError().c_str());
        return false;
    }
    // The IV length stays GCM's default of 12: the cipher reads the first 12 bytes of the array.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), NULL, key.key(), key.iv(), dir.enc) != 1) {
        XELD_LOG(LOG_ERR, "%s() failed: %s", dir.init_call, OpenSSLError().c_str());
        return false;
    }
    for (int32_t p = *outlen; p < inlen; p = *outlen) {
        int produced = 0;
        int chunk = std::min(inlen - p, 16);
        if (EVP_CipherUpdate(ctx.get(), out + p, &produced, in + p, chunk) != 1 || produced <= 0) {
            XELD_LOG(LOG_ERR, "%s() failed: %s", dir.update_call, OpenSSLError().c_str());
            return false;
        }
        *outlen += produced;
    }
    // No tag is written or checked, so the finishing step's answer (a deciphering one fails for
    // want of a tag) is not used; its error entry must not show in a later message.
    int produced = 0;
    EVP_CipherFinal_ex(ctx.get(), out + *outlen, &produced);
    ERR_clear_error();
    *outlen += std::max(produced, 0);
    return true;
}

// Reads the whole input file and runs the cipher over it into a new area of its size plus 32.
// Only a regular file is read: the open does not wait for a FIFO's writer, and the size of
// anything else (a directory reads as the largest offset) means nothing.
bool ReadAndRun(const char *path, const CipherDirection &dir, Area *out, int32_t *outlen) {
    struct stat st;
    int not_regular = 0;
    const Descriptor in(xeld_open_regular(path, O_RDONLY, 0, &st, &not_regular));
    if (not_regular) {
        XELD_LOG(LOG_ERR, "Input file %s is not a regular file", path);
        return false;
    }
    if (in.fd < 0) {
        XELD_LOG(LOG_ERR, "Open input file %s failed", path);
        return false;
    }
    // Sizes are bounded before they reach malloc or the 32-bit lengths of the cipher.
    const off_t size = st.st_size;
    if (size > ContentMgr::MaxContentFileSize) {
        XELD_LOG(LOG_ERR, "Input file %s is too large: %lld bytes, at most %lld", path,
                 (long long)size, (long long)ContentMgr::MaxContentFileSize);
        return false;
    }
    // malloc(0) may answer NULL, which must not read as a failure for an empty file.
    Area input((unsigned char *)malloc(size > 0 ? (size_t)size : 1));
    if (!input) {
        XELD_LOG(LOG_ERR, "Can not allocate memory for input file buffer");
        return false;
    }
    out->reset((unsigned char *)malloc((size_t)size + 32));
    if (!*out) {
        XELD_LOG(LOG_ERR, "Can not allocate memory for output file buffer");
        return false;
    }
    const size_t got = xeld_read_fully(in.fd, input.get(), (size_t)size);
    if (got < (size_t)size) {
        XELD_LOG(LOG_ERR, "Read input file incompletely: (%d, %d)", (int)got, (int)size);
        out->reset();
        return false;
    }
    *outlen = 0;
    if (!RunCipher(dir, input.get(), (int32_t)size, out->get(), outlen)) {
        XELD_LOG(LOG_ERR, "%s", dir.file_failed);
        out->reset();
        return false;
    }
    return true;
}

// The whole input is read and closed before the output is written: a failed read leaves the
// output untouched, and a file can be enciphered in place. The output is written to a temporary
// file beside it and renamed over it once whole, so a failed write leaves the previous file (a
// feature map cut short stopped the next start). A name that holds anything but a regular file
// (a link, a device, a FIFO) is refused, never replaced.
bool TransformFile(const char *in_path, const char *out_path, const CipherDirection &dir) {
    struct stat st;
    if (lstat(out_path, &st) == 0 && !S_ISREG(st.st_mode)) {
        XELD_LOG(LOG_ERR, "Output file %s is not a regular file", out_path);
        return false;
    }
    Area produced;
    int32_t length = 0;
    if (!ReadAndRun(in_path, dir, &produced, &length)) return false;
    std::string temporary = std::string(out_path) + ".XXXXXX";
    const int fd = mkstemp(&temporary[0]);
    File out(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!out) {
        if (fd >= 0) close(fd), unlink(temporary.c_str());
        XELD_LOG(LOG_ERR, "Open output file %s failed", out_path);
        return false;
    }
    bool written = fchmod(fd, 0644) == 0 && fwrite(produced.get(), 1, (size_t)length, out.get()) == (size_t)length &&
                   fflush(out.get()) == 0 && fsync(fd) == 0;
    written = fclose(out.release()) == 0 && written;
    if (!written || rename(temporary.c_str(), out_path) != 0) {
        unlink(temporary.c_str());
        XELD_LOG(LOG_ERR, "Write output file %s faield", out_path);
        return false;
    }
    return true;
}

}  // namespace

ContentMgr *ContentMgr::GetInstance() {
    static ContentMgr instance;
    return &instance;
}

ContentMgr::~ContentMgr() {}

std::string ContentMgr::GetKeyFilePath() {
    if (xeld_content_key_file && *xeld_content_key_file) return xeld_content_key_file;
    return XELDPrefix::GetInstance()->GetLibDir() + kDefaultKeyFileName;
}

bool ContentMgr::EncryptContentAES256GCM(const unsigned char *in, int32_t inlen,
                                         unsigned char *out, int32_t *outlen) {
    return RunCipher(kEncrypt, in, inlen, out, outlen);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char *in, int32_t inlen,
                                         unsigned char *out, int32_t *outlen) {
    return RunCipher(kDecrypt, in, inlen, out, outlen);
}

bool ContentMgr::DecryptFileToBuffer(const char *path, unsigned char **buffer, int32_t *length) {
    Area produced;
    int32_t produced_length = 0;
    if (!ReadAndRun(path, kDecrypt, &produced, &produced_length)) return false;
    *buffer = produced.release();
    *length = produced_length;
    return true;
}

bool ContentMgr::DecryptFile(const char *in_path, const char *out_path) {
    return TransformFile(in_path, out_path, kDecrypt);
}

bool ContentMgr::EncryptFile(const char *in_path, const char *out_path) {
    return TransformFile(in_path, out_path, kEncrypt);
}
