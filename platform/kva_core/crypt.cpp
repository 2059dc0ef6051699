// Agent core stand-in: the secret-attribute cipher and its key file. The key is read from the
// file on every call (under one lock, which also serialises the file's creation) and wiped
// after use; nothing of it stays in memory between calls.
#include "kva_core/crypt.h"

#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include "xeld_prefix.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KvaCore {

namespace {

// Enciphers and deciphers byte blocks with AES-256-GCM. Crypt_SymmKeyOp checks the selector and
// length, has ReadKey load the key, creating its file if absent, then runs Encrypt or Decrypt and
// passes the finished result to WriteOut. The state shared between calls is the key path, guarded
// by g_keyLock.
const size_t kKeySize = 32;
// A sealed block is the IV, the cipher text and the tag, in that order: 5 plain bytes become 12 +
// 5 + 16 = 33.
const size_t kIvSize = 12;
const size_t kTagSize = 16;

// Not recursive: code that holds it must not call Crypt_SetKeyFilePath or Crypt_GetKeyFilePath.
std::mutex g_keyLock;
std::string g_keyPath;  // empty: the default

// The agent's library directory, moved under XELD_ROOT like every install path.
std::string DefaultKeyFilePath() { return XELDPrefix::GetInstance()->GetLibDir() + "kva_core.key"; }

// Reads g_keyPath, so the caller must hold g_keyLock.
std::string KeyFilePath() { return g_keyPath.empty() ? DefaultKeyFilePath() : g_keyPath; }

// Bytes that are wiped when they go out of scope.
struct SecretBytes {
    // The size is fixed here. Growing the vector later could move the bytes and leave an unwiped
    // copy behind.
    explicit SecretBytes(size_t size) : bytes(size) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    unsigned char *data() { return bytes.data(); }
    std::vector<unsigned char> bytes;
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Continues after a short write and retries when a signal interrupts. On false, errno is left for
// the caller to report.
bool WriteAll(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// O_EXCL: of two creators one wins, the other reads the winner's key.
bool CreateKeyFile(const std::string &path) {
    SecretBytes key(kKeySize);
    if (RAND_bytes(key.data(), kKeySize) != 1) {
        wxLogError("cipher: no random bytes for a new key");
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // An existing file counts as success, because ReadKey opens and checks it next.
        if (errno == EEXIST)
            return true;
        wxLogError("cipher: the key file %s cannot be created: %s", path, g_strerror(errno));
        return false;
    }
    bool written = WriteAll(fd, key.data(), kKeySize);
    // close and unlink may change errno, so the cause of the failure is kept for the log.
    int saved = errno;
    // close can report a write error that write itself did not.
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        // A partial file left here would fail ReadKey's size check on later calls and block the
        // creation of a new one.
        unlink(path.c_str());
        wxLogError("cipher: the key file %s cannot be written: %s", path, g_strerror(saved));
        return false;
    }
    wxLogMessage("cipher: created the key file %s", path);
    return true;
}

// Fills kKeySize bytes at key. On false the buffer may be partly filled and must not be used as a
// key.
bool ReadKey(unsigned char *key) {
    std::lock_guard<std::mutex> lock(g_keyLock);
    const std::string path = KeyFilePath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A new key is read back through the same open and checks as an old one.
    if (fd < 0 && errno == ENOENT) {
        if (!CreateKeyFile(path))
            return false;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        wxLogError("cipher: the key file %s cannot be opened: %s", path, g_strerror(errno));
        return false;
    }
    // The checks look at the open descriptor, so they concern the very file that is read even if
    // the path is replaced meanwhile. Mode 0640 is refused because its group bits, 040, are set;
    // 0600 passes.
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        wxLogError("cipher: the key file %s cannot be examined: %s", path, g_strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        wxLogError("cipher: the key file %s is not a regular file", path);
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        wxLogError("cipher: the key file %s is open to group or others (mode %04o); it must be 0600",
                   path, static_cast<unsigned>(st.st_mode & 07777));
    } else if (st.st_size != static_cast<off_t>(kKeySize)) {
        wxLogError("cipher: the key file %s holds %lld bytes; a key is %zu", path,
                   static_cast<long long>(st.st_size), kKeySize);
    } else {
        size_t got = 0;
        // read may return fewer bytes than asked. An early end of file leaves got below 32, and
        // the key is refused.
        while (got < kKeySize) {
            ssize_t n = read(fd, key + got, kKeySize - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        ok = got == kKeySize;
        if (!ok)
            wxLogError("cipher: the key file %s cannot be read", path);
    }
    close(fd);
    return ok;
}

bool Encrypt(const unsigned char *key, const unsigned char *plain, size_t length,
             std::vector<unsigned char> &out) {
    // Sized up front because the calls below write the IV, text and tag straight into their
    // places.
    out.assign(kIvSize + length + kTagSize, 0);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    // The IV is drawn anew for each call, since GCM loses its protection when an IV repeats under
    // one key. The chain stops at the first step that fails.
    return ctx && RAND_bytes(out.data(), kIvSize) == 1 &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
           (length == 0 ||
            EVP_EncryptUpdate(ctx.get(), out.data() + kIvSize, &n, plain, static_cast<int>(length)) == 1) &&
           EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvSize + n, &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                               out.data() + kIvSize + length) == 1;
}

// Needs length to be at least 28, or textLength wraps around; Crypt_SymmKeyOp checks this. A block
// of 33 bytes yields 33 - 12 - 16 = 5.
bool Decrypt(const unsigned char *key, const unsigned char *in, size_t length, SecretBytes &plain) {
    const size_t textLength = length - kIvSize - kTagSize;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    // The text is deciphered before the tag is compared in the final step, which needs the tag set
    // first. Until this returns true, plain holds unverified bytes.
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, in) == 1 &&
           (textLength == 0 ||
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, in + kIvSize, static_cast<int>(textLength)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                               const_cast<unsigned char *>(in + length - kTagSize)) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1;
}

bool WriteOut(wxOutputStream &out, const unsigned char *data, size_t size) {
    out.Write(data, size);
    if (out.IsOk() && out.LastWrite() == size)
        return true;
    wxLogError("cipher: the output stream did not take the result");
    return false;
}

}  // namespace

bool Crypt_SymmKeyOp(const void *data, size_t length, wxOutputStream &out, bool encrypt, bool,
                     int keySelector) {
    if (keySelector != CRYPT_KEY_SECRETS) {
        wxLogError("cipher: no key for selector %d", keySelector);
        return false;
    }
    // The EVP calls take int lengths, so the input and its 28 extra bytes together must fit in
    // INT_MAX.
    if (length > INT_MAX - kIvSize - kTagSize) {
        wxLogError("cipher: %zu bytes are too many", length);
        return false;
    }
    if (!encrypt && length < kIvSize + kTagSize) {
        wxLogError("cipher: a cipher text of %zu bytes is too short", length);
        return false;
    }
    SecretBytes key(kKeySize);
    if (!ReadKey(key.data()))
        return false;
    const unsigned char *in = static_cast<const unsigned char *>(data);
    if (encrypt) {
        std::vector<unsigned char> sealed;
        if (!Encrypt(key.data(), in, length, sealed)) {
            wxLogError("cipher: enciphering failed");
            return false;
        }
        return WriteOut(out, sealed.data(), sealed.size());
    }
    // One spare byte keeps data() valid for an empty plain text.
    SecretBytes plain(length - kIvSize - kTagSize + 1);
    // Nothing reaches the stream unless the tag matched.
    if (!Decrypt(key.data(), in, length, plain)) {
        wxLogError("cipher: the cipher text is refused (changed, or made with another key)");
        return false;
    }
    return WriteOut(out, plain.data(), length - kIvSize - kTagSize);
}

// Wipes the caller's input whether or not the operation succeeded, so data must be writable and is
// gone afterwards.
bool Crypt_SymmKeyOp_and_Cleanse(void *data, size_t length, wxOutputStream &out, bool encrypt,
                                 bool option, int keySelector) {
    bool ok = Crypt_SymmKeyOp(data, length, out, encrypt, option, keySelector);
    if (data != nullptr)
        OPENSSL_cleanse(data, length);
    return ok;
}

// A null or empty path brings back the default. The file itself is not touched until the next
// operation needs the key.
void Crypt_SetKeyFilePath(const char *path) {
    std::lock_guard<std::mutex> lock(g_keyLock);
    g_keyPath = path != nullptr ? path : "";
}

// Returns the path in effect, the default included; the file need not exist yet.
wxString Crypt_GetKeyFilePath() {
    std::lock_guard<std::mutex> lock(g_keyLock);
    return wxString::FromUTF8(KeyFilePath().c_str());
}

}  // namespace KvaCore
