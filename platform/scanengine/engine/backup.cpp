// Encoded backups of the stand-in engine: the information fields and the content, all encoded
// so that no byte stays in clear. Files are written under a temporary name in the same folder
// and moved into place whole, so a failure leaves nothing and a restore never writes through a
// symbolic link at its target.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine.h"

namespace sk {
namespace {

const char kMagic[8] = {'S', 'K', 'B', 'A', 'K', 0, 1, 0};
constexpr size_t kHead = sizeof kMagic + 4;  // magic, 32-bit seed; everything after is encoded

struct Backup {
    SKBackupFileInfo info;
    Bytes content;
};

// Every byte is combined with an odd key byte, so none keeps its value.
void encode(uint8_t *bytes, size_t n, uint32_t seed) {
    uint32_t x = seed != 0 ? seed : 0x9e3779b9u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] ^= static_cast<uint8_t>(x) | 1u;
    }
}

uint32_t checksum(const Bytes &bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes)
        h = (h ^ b) * 16777619u;
    return h;
}

template <typename T>
void put(Bytes &out, const T &value) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

void put_text(Bytes &out, const char *text) {
    uint32_t n = static_cast<uint32_t>(strlen(text));
    put(out, n);
    out.insert(out.end(), text, text + n);
}

class Reader {
public:
    Reader(const Bytes &bytes, size_t at) : bytes_(bytes), at_(at) {}
    template <typename T>
    bool get(T &value) {
        if (bytes_.size() - at_ < sizeof value)
            return false;
        memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool text(char *buffer, size_t room) {
        uint32_t n;
        if (!get(n) || n >= room || bytes_.size() - at_ < n)
            return false;
        memcpy(buffer, bytes_.data() + at_, n);
        buffer[n] = '\0';
        at_ += n;
        return true;
    }
    bool rest(uint64_t n, Bytes &out) {
        if (bytes_.size() - at_ != n)
            return false;
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.end());
        return true;
    }

private:
    const Bytes &bytes_;
    size_t at_;
};

bool read_file(const char *path, Bytes &bytes, struct stat &st) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    uint8_t block[65536];
    while (ok) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bytes.insert(bytes.end(), block, block + n);
    }
    close(fd);
    return ok;
}

bool decode_backup(const char *path, Backup &b) {
    Bytes bytes;
    struct stat st;
    return path != NULL && read_file(path, bytes, st) && decode_backup_bytes(bytes, b.info, b.content);
}

}  // namespace

// The reader of a backup's bytes, fed by a file here and by the fuzz target directly.
bool decode_backup_bytes(Bytes bytes, SKBackupFileInfo &info, Bytes &content) {
    Backup b;
    if (bytes.size() < kHead || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return false;
    uint32_t seed;
    memcpy(&seed, bytes.data() + sizeof kMagic, 4);
    encode(bytes.data() + kHead, bytes.size() - kHead, seed);
    Reader r(bytes, kHead);
    memset(&b.info, 0, sizeof b.info);
    int64_t attrib;
    uint64_t length;
    uint32_t sum;
    if (!r.text(b.info.FileName, sizeof b.info.FileName) || !r.text(b.info.PlatformName, sizeof b.info.PlatformName) ||
        !r.get(attrib) || !r.get(b.info.IsUnicode) || !r.get(b.info.backupTime) || !r.get(length) || !r.get(sum) ||
        !r.rest(length, b.content) || checksum(b.content) != sum)
        return false;
    b.info.FileAttrib = static_cast<long>(attrib);
    info = b.info;
    content.swap(b.content);
    return true;
}

namespace {

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Writes bytes into a new temporary file beside target with the given mode; its path in temp.
bool write_temporary(const std::string &target, const Bytes &bytes, mode_t mode, std::string &temp, int &error_code) {
    temp = folder_of(target) + "/.skengine.XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        error_code = SK_RC_BACKUP_DESTINATION;
        return false;
    }
    bool ok = fchmod(fd, mode) == 0;
    for (size_t at = 0; ok && at < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            at += static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        unlink(temp.c_str());
        error_code = SK_RC_BACKUP_WRITE;
    }
    return ok;
}

}  // namespace
}  // namespace sk

using namespace sk;

extern "C" {

int SKEncBackupFile(const char *src, const char *dst) {
    Call call("SKEncBackupFile");
    call.text("src", src).text("dst", dst);
    if (int rc = call.injected())
        return call.done(rc);
    Bytes content;
    struct stat st;
    if (src == NULL || !read_file(src, content, st))
        return call.done(SK_RC_BACKUP_SOURCE);
    if (dst == NULL)
        return call.done(SK_RC_BACKUP_DESTINATION);
    if (int64_t delay = encode_delay_ms())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed)
        seed = static_cast<uint32_t>(time(NULL));
    Bytes out(kMagic, kMagic + sizeof kMagic);
    put(out, seed);
    put_text(out, std::string(src).substr(0, SK_BACKUP_FILE_NAME_SIZE - 1).c_str());
    put_text(out, "Linux");
    put(out, static_cast<int64_t>(st.st_mode));
    put(out, static_cast<uint32_t>(1));
    put(out, static_cast<uint32_t>(time(NULL)));
    put(out, static_cast<uint64_t>(content.size()));
    put(out, checksum(content));
    out.insert(out.end(), content.begin(), content.end());
    encode(out.data() + kHead, out.size() - kHead, seed);

    std::string temp;
    int rc;
    if (!write_temporary(dst, out, 0600, temp, rc))
        return call.done(rc);
    // Moved into place only when nothing is there: a backup never replaces a file. A file system
    // without the no-replace rename gets a hard link, which refuses an existing name too.
    int moved = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst, RENAME_NOREPLACE);
    bool linked = false;
    if (moved != 0 && errno == EINVAL && link(temp.c_str(), dst) == 0)
        moved = 0, linked = true;
    if (moved != 0 || linked) {
        int error = errno;
        unlink(temp.c_str());
        if (moved != 0)
            return call.note(strerror(error)).done(SK_RC_BACKUP_DESTINATION);
    }
    return call.num("size", static_cast<int64_t>(content.size())).done(SK_RC_OK);
}

int SKGetBackupFileInfo(const char *backup, SKBackupFileInfo *info) {
    Call call("SKGetBackupFileInfo");
    call.text("backup", backup);
    if (int rc = call.injected())
        return call.done(rc);
    Backup b;
    if (info == NULL || !decode_backup(backup, b))
        return call.done(SK_RC_BACKUP_SOURCE);
    *info = b.info;
    return call.text("file", info->FileName).done(SK_RC_OK);
}

int SKRestoreFile(const char *backup, const char *target) {
    Call call("SKRestoreFile");
    call.text("backup", backup).text("target", target);
    if (int rc = call.injected())
        return call.done(rc);
    Backup b;
    if (!decode_backup(backup, b))
        return call.done(SK_RC_BACKUP_SOURCE);
    if (target == NULL || *target == '\0')
        return call.done(SK_RC_BACKUP_DESTINATION);
    struct stat st;
    if (lstat(target, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return call.done(SK_RC_BACKUP_LINK_TARGET);
        if (!S_ISREG(st.st_mode))
            return call.done(SK_RC_BACKUP_DESTINATION);
    }
    std::string temp;
    int rc;
    // Permission bits only: set-id bits do not come back with a restored file.
    if (!write_temporary(target, b.content, static_cast<mode_t>(b.info.FileAttrib) & 0777, temp, rc))
        return call.done(rc);
    // rename replaces whatever the target name holds by then, a link included, never its target.
    if (rename(temp.c_str(), target) != 0) {
        unlink(temp.c_str());
        return call.note(strerror(errno)).done(SK_RC_BACKUP_DESTINATION);
    }
    return call.done(SK_RC_OK);
}

}  // extern "C"
