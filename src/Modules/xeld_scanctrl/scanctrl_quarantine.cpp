// Quarantine: an entry is the files "<id>", "<id>.qtn", "<id>.inf" and "<id>.meta" of a VM's
// quarantine folder. qtn_info_lock is held from the copy of a file to the removal of the infected
// file (the wait for a guest file's encoding thread included) and around every removal and count;
// no event is sent while it is held. Every action on a file of this machine works from what the
// scan opened: its bytes and attributes through the plug-in, its folder reached without a user's
// link (xeld_folder.h), never the path resolved again.
#include "scanctrl_quarantine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sys/random.h>

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "scanctrl_hash.h"
#include "sk_engine.h"
#include "xeld_cmd_handler.h"
#include "xeld_dedup_cache.h"
#include "xeld_event.h"
#include "xeld_folder.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"
#include "xeld_time.h"
#include "xeld_types.h"

uint64_t qtn_max_file_size = 100000;
uint64_t qtn_max_space_mb = 10;
bool qtn_auto_purge = false;
uint64_t dedup_cache_ttl = 43200;
uint32_t qtn_force_tick_ms = 10000;
int32_t qtn_restore_route = QTN_RESTORE_ROUTE_TMPFILE;

namespace {
ssize_t RandomBytes(void *bytes, size_t length) { return getrandom(bytes, length, 0); }
}  // namespace
ssize_t (*qtn_id_random)(void *bytes, size_t length) = RandomBytes;
void (*qtn_restore_naming)(int folder, const char *temporary, int stage) = nullptr;

qtn_info qtn_status;
LockMutex qtn_info_lock;

namespace {

constexpr size_t kCopyChunk = 16384;
constexpr size_t kInfoReadSize = 4096;  // a restore reads this much of an ".inf": any Linux path
constexpr size_t kVmIdMax = XELD_VM_ID_SIZE - 1;
constexpr size_t kIdMax = QTN_ID_SIZE - 1;
constexpr int kIdDraws = 100;  // 62^6 names: a hundred taken in a row means something else is wrong

// The settings change on the configuration's thread while scans read them.
template <typename T>
T Setting(const T &value) {
    return __atomic_load_n(&value, __ATOMIC_RELAXED);
}
template <typename T>
void SetSetting(T &value, T to) {
    __atomic_store_n(&value, to, __ATOMIC_RELAXED);
}

// Whole 4096-byte blocks in KiB; never wraps.
uint64_t BlocksKb(uint64_t bytes) { return (bytes / 4096 + (bytes % 4096 != 0)) * 4; }

// One path component of 1 to max bytes: no '/', not "." or "..". The VM ids and names that go into
// the entry paths come from the scan request, the copy cache and the agent.
bool IsPathComponent(const char *text, size_t max) {
    if (!text) return false;
    size_t n = strnlen(text, max + 1);
    if (n == 0 || n > max || memchr(text, '/', n)) return false;
    return strcmp(text, ".") != 0 && strcmp(text, "..") != 0;
}

// Writes everything, over short writes; false with errno set.
bool WriteAll(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        length -= (size_t)n;
    }
    return true;
}

// Size in bytes of the regular file at path once it opens, else -1. Never waits on a FIFO.
int64_t OpenedFileSize(const std::string &path) {
    struct stat st;
    const int fd = xeld_open_regular(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, &st, nullptr);
    if (fd < 0) return -1;
    close(fd);
    return (int64_t)st.st_size;
}

// Whether anything at all holds name in folder (a link, a folder, a file no one can read).
bool NameHeld(int folder, const char *name) {
    struct stat st;
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Whether any file of an entry of that id (its backup, ".inf" or ".meta") is in folder.
bool EntryFilesHeld(int folder, const std::string &id) {
    return NameHeld(folder, (id + ".qtn").c_str()) || NameHeld(folder, (id + ".inf").c_str()) ||
           NameHeld(folder, (id + ".meta").c_str());
}

// Makes a new file "<folder>/<id>" of a fresh id (six characters of [A-Za-z0-9], drawn by
// getrandom), exclusively, and only while no file of an entry of that id is there: an id is
// never handed out again while its entry lives. The descriptor, with the path in *path; -1 with
// errno set.
int OpenFreshId(const std::string &folder, std::string *path) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const int at = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) return -1;
    for (int draw = 0; draw < kIdDraws; draw++) {
        char id[7];
        for (size_t n = 0; n < 6;) {
            uint8_t random[16];
            if (qtn_id_random(random, sizeof random) != (ssize_t)sizeof random) {
                close(at);
                errno = EIO;
                return -1;
            }
            // 248 = 4 * 62: the bytes above it are dropped, so that every character is as likely.
            for (size_t i = 0; i < sizeof random && n < 6; i++)
                if (random[i] < 248) id[n++] = kAlphabet[random[i] % 62];
        }
        id[6] = '\0';
        const int fd = openat(at, id, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            const int e = errno;
            close(at);
            errno = e;
            return -1;
        }
        if (EntryFilesHeld(at, id)) {
            close(fd);
            unlinkat(at, id, 0);
            continue;
        }
        close(at);
        *path = folder + id;
        return fd;
    }
    close(at);
    errno = EEXIST;
    return -1;
}

// ---- Usage ---------------------------------------------------------------------------------

// KiB used by the regular files directly inside folder.
uint64_t GetUsage(const std::string &folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        int e = errno;
        XELD_LOG(LOG_ERR, "get usage of %s failed: get stat failed: %s(%d)\n", folder.c_str(), g_strerror(e), e);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        XELD_LOG(LOG_DEBUG, "get usage of %s failed: not a dir\n", folder.c_str());
        return 0;
    }
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        int e = errno;
        XELD_LOG(LOG_ERR, "get usage of %s failed: opendir failed: %s(%d)\n", folder.c_str(), g_strerror(e), e);
        return 0;
    }
    uint64_t kb = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        std::string path = folder + "/" + entry->d_name;
        if (stat(path.c_str(), &st) != 0) {
            int e = errno;
            XELD_LOG(LOG_DEBUG, "get stat of %s failed: get stat failed: %s(%d)\n", path.c_str(), g_strerror(e), e);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            XELD_LOG(LOG_DEBUG, "%s is not a regular file\n", path.c_str());
            continue;
        }
        kb += BlocksKb((uint64_t)st.st_size);
    }
    closedir(dir);
    XELD_LOG(LOG_DEBUG, "check usage of %s at %lu kB\n", folder.c_str(), kb);
    return kb;
}

// Takes back the blocks of a removed backup. The backup is larger than the file it was counted
// for, so the count stops at 0 instead of wrapping (which would refuse every quarantine as full).
// Under qtn_info_lock.
void GiveBackLocked(uint64_t kb, time_t now) {
    uint64_t used = qtn_status.used_kb.load();
    qtn_status.used_kb.store(used > kb ? used - kb : 0);
    qtn_status.last_update.store((int64_t)now);
}

// ---- The full notice and the space check ---------------------------------------------------

void SendQuarantineFull(const xeld_scan_result *result, uint64_t used_kb, uint64_t file_size) {
    xeld_qtn_full_t *notice = static_cast<xeld_qtn_full_t *>(calloc(1, sizeof(xeld_qtn_full_t)));
    if (!notice) {
        XELD_LOG(LOG_CRIT, "calloc(xeld_qtn_full_t) failed");
        return;
    }
    memcpy(notice->uuid, result->uuid, strnlen(result->uuid, sizeof notice->uuid - 1));
    notice->scope = 0;
    notice->used_kb = used_kb;
    notice->max_space_mb = Setting(qtn_max_space_mb);
    notice->file_size = file_size;
    xeld_event *event = xeld_event_alloc(0);
    if (!event) {
        XELD_LOG(LOG_CRIT, "xeld_event_alloc() failed");
        free(notice);
        return;
    }
    event->dst = XELD_MODULE_ID_CMD_HANDLER;
    event->src = XELD_MODULE_ID_SCANCTRL;
    event->event_id = XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL;
    event->payload = notice;
    event->payload_size = sizeof *notice;
    event->payload_release = free;
    int rc = send_xeld_event_async(event);
    xeld_event_release(event);
    if (rc != 0) {
        XELD_LOG(LOG_CRIT, "send_xeld_event_sync(QTN_FULL) failed: %d", rc);
        return;
    }
    ScopeLock lock(&qtn_info_lock);
    qtn_status.full_state.store(1);
}

// Whether a file of size bytes may go in; a refusal for room sends the notice once.
bool QuarantineOk(const xeld_scan_result *result, int64_t size) {
    const uint64_t max_size = Setting(qtn_max_file_size);
    XELD_LOG(LOG_DEBUG, " check qtn file size %lu vs max %lu\n", (uint64_t)size, max_size);
    // A negative size exceeds every limit, also one that a negative setting made unlimited.
    if (size < 0 || (uint64_t)size > max_size) return false;
    const uint64_t kb = BlocksKb((uint64_t)size);
    if (Setting(qtn_auto_purge)) {
        XELD_LOG(LOG_DEBUG, "skip check global usage since auto-purge quarantine folder is enabled");
        return true;
    }
    const uint64_t used = qtn_status.used_kb.load();
    const uint64_t limit_kb = Setting(qtn_max_space_mb) * 1024;
    XELD_LOG(LOG_DEBUG, "check used %ld + sz kB %ld > %ld", (long)used, (long)kb, (long)limit_kb);
    if (used + kb < limit_kb) return true;
    if (qtn_status.full_state.load() == 0) SendQuarantineFull(result, used, (uint64_t)size);
    return false;
}

// ---- Reading the file through the plug-in --------------------------------------------------

// The 64-bit size when the record has it: the 32-bit one wraps above 4 GiB, and a partial copy
// would then pass for the whole file and the original be removed.
int GetFileSize(SKIOPlugIn *plugin, int64_t *size) {
    if (SK_IOPLUGIN_HAS(plugin, cf_GetSizeEx)) return plugin->cf_GetSizeEx(plugin->cf_Handle, size);
    if (!plugin->cf_GetSize) return -1;
    int32_t size32 = 0;
    int rc = plugin->cf_GetSize(plugin->cf_Handle, &size32);
    *size = size32;
    return rc;
}

void LogCopyFailed(int64_t remaining) {
    XELD_LOG(LOG_ERR, "[SCAN] %s%ld", "quarantine failed ", (long)remaining);
}

// Copies size bytes of the file into the open working file.
int CopyFile(SKIOPlugIn *plugin, int fd, int64_t size) {
    int32_t position = 0;
    int rc = plugin->cf_Seek(plugin->cf_Handle, 0, &position, 0);
    if (rc != 0) return rc;
    char buffer[kCopyChunk];
    int64_t remaining = size;
    while (remaining > 0) {
        int64_t want = remaining < (int64_t)kCopyChunk ? remaining : (int64_t)kCopyChunk;
        int32_t count = 0;
        rc = plugin->cf_Read(plugin->cf_Handle, buffer, want, &count);
        if (rc != 0) {
            XELD_LOG(LOG_ERR, "[SCAN] %s%d", "quarantine, cf_Read() failed ", rc);
            LogCopyFailed(remaining);
            return QTN_RC_COPY_FAILED;
        }
        if (count == 0) {
            XELD_LOG(LOG_ERR, "cf_Read() 0 Bytes (sz = %ld).", (long)remaining);
            LogCopyFailed(remaining);
            return QTN_RC_COPY_FAILED;
        }
        if (count < 0 || count > want) break;  // not a count of this read: the copy is off the size
        if (!WriteAll(fd, buffer, (size_t)count)) {
            int e = errno;
            XELD_LOG(LOG_ERR, "[SCAN] quarantine, write() failed: %s(%d)", g_strerror(e), e);
            LogCopyFailed(remaining);
            return QTN_RC_WRITE_FAILED;
        }
        remaining -= count;
    }
    if (remaining != 0) {
        LogCopyFailed(remaining);
        return QTN_RC_COPY_FAILED;
    }
    return 0;
}

// What the plug-in's attribute record tells of the file it has open. Older owners leave the link
// count and the flags zero: unknown, unchanged.
struct FileAttributes {
    int64_t size = 0, mtime = 0;
    uint32_t mode = 0, uid = 0, gid = 0, flags = 0;
    uint64_t dev = 0, ino = 0;  // 0: not known
    uint64_t nlink = 0;
    bool Known() const { return dev != 0 && ino != 0; }
    bool Changed() const { return (flags & SK_ATTR_FLAG_CHANGED) != 0; }
    bool NlinkKnown() const { return (flags & SK_ATTR_FLAG_NLINK_KNOWN) != 0; }
    // Another name of the file, at the open or now, may be anyone's.
    bool Linked() const { return (flags & SK_ATTR_FLAG_LINKED_AT_OPEN) != 0 || (NlinkKnown() && nlink > 1); }
};

int ReadFileAttr(SKIOPlugIn *plugin, FileAttributes *attr) {
    if (!SK_IOPLUGIN_HAS(plugin, cf_GetAttribute)) return -1;
    uint8_t record[SK_ATTR_RECORD_SIZE] = {};
    int32_t length = SK_ATTR_RECORD_SIZE;
    int rc = plugin->cf_GetAttribute(plugin->cf_Handle, SK_ATTR_REQUEST_STAT, record, &length);
    if (rc != 0) return rc;
    memcpy(&attr->size, record + SK_ATTR_SIZE_OFFSET, sizeof attr->size);
    memcpy(&attr->mtime, record + SK_ATTR_MTIME_OFFSET, sizeof attr->mtime);
    memcpy(&attr->mode, record + SK_ATTR_MODE_OFFSET, sizeof attr->mode);
    memcpy(&attr->uid, record + SK_ATTR_UID_OFFSET, sizeof attr->uid);
    memcpy(&attr->gid, record + SK_ATTR_GID_OFFSET, sizeof attr->gid);
    memcpy(&attr->dev, record + SK_ATTR_DEV_OFFSET, sizeof attr->dev);
    memcpy(&attr->ino, record + SK_ATTR_INO_OFFSET, sizeof attr->ino);
    memcpy(&attr->nlink, record + SK_ATTR_NLINK_OFFSET, sizeof attr->nlink);
    memcpy(&attr->flags, record + SK_ATTR_FLAGS_OFFSET, sizeof attr->flags);
    return 0;
}

// What the folder of path, reached without a user's link, holds under path's last name (the name
// itself, never what a link there names); false when it cannot be reached.
bool StatLeaf(const char *path, struct stat *st) {
    const char *leaf = nullptr;
    const int folder = xeld_folder_of(path, &leaf);
    if (folder < 0) return false;
    const bool ok = fstatat(folder, leaf, st, AT_SYMLINK_NOFOLLOW) == 0;
    close(folder);
    return ok;
}

// Whether path is the file the plug-in has open; never when the record does not tell which file
// that is.
bool PathNamesOpenFile(const char *path, const FileAttributes &attr) {
    if (!attr.Known()) return false;
    struct stat st;
    return StatLeaf(path, &st) && (uint64_t)st.st_dev == attr.dev && (uint64_t)st.st_ino == attr.ino;
}

// ---- Entries made while a scan held their file open ------------------------------------------

// The local entries made since the start, by the device and inode of the file they hold, so that
// a second scan that held the same file open at once (the real-time and the manual scan of one
// file) reports the first entry instead of making another. The file's size and modification time
// stand in for "made while the other scan held it open": an inode freed and used again since
// carries a newer modification time. A restore or delete drops its entry; a restart forgets them
// all; the newest kHeldMax are kept, since a match needs an entry made during the other scan.
// Under qtn_info_lock.
struct HeldEntry {
    std::string base;  // the entry's path without suffix
    int64_t size, mtime;
};
typedef std::pair<uint64_t, uint64_t> FileKey;
constexpr size_t kHeldMax = 1024;
std::map<FileKey, HeldEntry> held_entries;
std::deque<FileKey> held_order;

void RecordHeldLocked(const FileAttributes &attr, const std::string &base) {
    const FileKey key(attr.dev, attr.ino);
    if (held_entries.count(key) == 0) held_order.push_back(key);
    held_entries[key] = HeldEntry{base, attr.size, attr.mtime};
    while (held_order.size() > kHeldMax) {
        held_entries.erase(held_order.front());
        held_order.pop_front();
    }
}

void ForgetHeldLocked(const std::string &base) {
    for (auto it = held_entries.begin(); it != held_entries.end(); ++it) {
        if (it->second.base != base) continue;
        for (auto at = held_order.begin(); at != held_order.end(); ++at)
            if (*at == it->first) {
                held_order.erase(at);
                break;
            }
        held_entries.erase(it);
        return;
    }
}

// The entry already made of the file the plug-in holds, once the first scan removed it (link
// count 0, when the record tells it); nullptr when there is none.
const HeldEntry *FindHeldLocked(const FileAttributes &attr) {
    if (!attr.Known() || (attr.NlinkKnown() && attr.nlink != 0)) return nullptr;
    auto it = held_entries.find(FileKey(attr.dev, attr.ino));
    if (it == held_entries.end() || it->second.size != attr.size || it->second.mtime != attr.mtime) return nullptr;
    return &it->second;
}

// ---- Encoding ------------------------------------------------------------------------------

struct qtn_encode_job {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    const char *src = nullptr;
    const char *dst = nullptr;
    int32_t rc = 0;
    int32_t done = 0;
};

void exec_SKEncBackupFile(qtn_encode_job *job) {
    struct stat st;
    int stat_rc = stat(job->src, &st);
    if (stat_rc != 0) XELD_LOG(LOG_ERR, "stat() error %d", stat_rc);
    int rc = SKEncBackupFile(job->src, job->dst);
    // A failed encoding leaves nothing at dst to give an owner.
    if (stat_rc == 0 && rc == 0) {
        int chown_rc = chown(job->dst, st.st_uid, st.st_gid);
        if (chown_rc != 0) XELD_LOG(LOG_ERR, "chown() error %d", chown_rc);
    }
    pthread_mutex_lock(&job->mutex);
    job->rc = rc;
    job->done = 1;
    pthread_cond_signal(&job->cond);
    pthread_mutex_unlock(&job->mutex);
}

void *EncodeThread(void *job) {
    exec_SKEncBackupFile(static_cast<qtn_encode_job *>(job));
    return nullptr;
}

// Waits for the encoding thread; while it runs, touches the file's last bytes through the plug-in
// at every tick so that the plug-in's owner sees the request still working.
int do_SKEncBackupFile(qtn_encode_job *job, SKIOPlugIn *plugin) {
    pthread_mutex_lock(&job->mutex);
    while (!job->done) {
        struct timespec deadline;
        XELDTimeUpdateAddAbsTimeWithUs(&deadline, (uint64_t)Setting(qtn_force_tick_ms) * 1000);
        pthread_cond_timedwait(&job->cond, &job->mutex, &deadline);
        if (job->done) break;
        int32_t position = 0, count = 0;
        char tail[4];
        plugin->cf_Seek(plugin->cf_Handle, -4, &position, 2);
        plugin->cf_Read(plugin->cf_Handle, tail, sizeof tail, &count);
        XELD_LOG(LOG_INFO, "quarantine_file(): force tick");
    }
    int rc = job->rc;
    pthread_mutex_unlock(&job->mutex);
    return rc;
}

// ---- Quarantining --------------------------------------------------------------------------

// The files of one entry being made.
struct NewEntry {
    std::string working;  // the id alone
    std::string backup;   // ".qtn"
    std::string info;     // ".inf"
    int fd = -1;          // the working file, open
};

void SetEntryPaths(NewEntry *entry, const std::string &working) {
    entry->working = working;
    entry->backup = working + ".qtn";
    entry->info = working + ".inf";
}

int MakeQuarantineEntry(const xeld_scan_result *result, NewEntry *entry) {
    char folder[128];
    snprintf(folder, sizeof folder, QTN_FOLDER_FORMAT, result->uuid);
    std::string working;
    entry->fd = OpenFreshId(folder, &working);
    if (entry->fd < 0) {
        const int e = errno;
        XELD_LOG(LOG_ERR, "quarantine failed - no entry can be made in %s: %s(%d)", folder, g_strerror(e), e);
        return QTN_RC_CREATE_FAILED;
    }
    SetEntryPaths(entry, working);
    return 0;
}

// Ends a failed entry: the working file closed and removed.
int DropWorking(NewEntry *entry, int rc) {
    if (entry->fd >= 0) close(entry->fd);
    entry->fd = -1;
    unlink(entry->working.c_str());
    return rc;
}

// Asks the copy cache whether a suspicious file needs a new copy. *copy is set when it does (the
// entry then made); otherwise the result is final: a hit changes nothing, an expiry reports the
// existing copy.
int MakeBackupEntry(const xeld_scan_result *result, const char *target, char *id, int64_t *size,
                    NewEntry *entry, bool *copy) {
    *copy = false;
    char folder[128];
    snprintf(folder, sizeof folder, QTN_FOLDER_FORMAT, result->uuid);
    if (!result->virus_info_head) {
        XELD_LOG(LOG_ERR, "No virus_info for querying dedup cache");
        return -1;
    }
    const char *virus_name = result->virus_info_head->name;
    const uint64_t ttl = Setting(dedup_cache_ttl);
    char name[QCF_NAME_SIZE] = {};
    int32_t name_len = QCF_NAME_SIZE;
    uint32_t status = query_copy_file(folder, result->file_sha1_bin, result->file_path_sha1_bin,
                                      result->detection_level, virus_name, ttl, &name_len, name);
    name[sizeof name - 1] = '\0';
    XELD_LOG(LOG_DEBUG,
             "SoDedupCache Query: orve_detection_level=%d, virus_name=%s, dedup_cache_ttl=%lu, status=0x%08X, "
             "copyFileName=%s, target=%s",
             result->detection_level, virus_name, ttl, status, name, target);
    // A name goes into the entry's paths: one that is not a file name of the folder is the cache's fault.
    if ((status == QCF_STATUS_TTL_EXPIRED || status == QCF_STATUS_MISS) && !IsPathComponent(name, kIdMax))
        status = QCF_STATUS_ERROR;
    if (status == QCF_STATUS_HIT) {
        XELD_LOG(LOG_INFO, "SoDedupCache HIT: give up copying file %s", target);
        return 0;
    }
    const std::string working = std::string(folder) + name;
    if (status == QCF_STATUS_TTL_EXPIRED) {
        int64_t backup_size = OpenedFileSize(working + ".qtn");
        if (backup_size >= 0) *size = backup_size;
        snprintf(id, QTN_ID_SIZE, "%s", name);
        XELD_LOG(LOG_INFO, "SoDedupCache TTL EXPIRED: send event again (qid=%s, qsz=%lu, target=%s)", id,
                 (uint64_t)*size, target);
        return 0;
    }
    if (status != QCF_STATUS_MISS) {
        XELD_LOG(LOG_ERR, "SoDedupCache Error: status=0x%.08X, give up copying file %s", status, target);
        return 0;
    }
    // The cache's name is taken only while no file of an entry of that name is there.
    entry->fd = open(working.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (entry->fd < 0) return QTN_RC_CREATE_FAILED;
    SetEntryPaths(entry, working);
    const int at = open(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool held = at < 0 || EntryFilesHeld(at, name);
    if (at >= 0) close(at);
    if (held) {
        XELD_LOG(LOG_ERR, "SoDedupCache Error: %s is an entry's name already, give up copying file %s", name, target);
        return DropWorking(entry, QTN_RC_CREATE_FAILED);
    }
    XELD_LOG(LOG_INFO, "SoDedupCache MISS: copy %s to %s", target, entry->backup.c_str());
    *copy = true;
    return 0;
}

// Writes the long path with its NUL into a new ".inf" file: never one that is there already.
int SaveQtnInfo(const char *path, const std::string &info) {
    int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        XELD_LOG(LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", path, info.c_str(), g_strerror(e), e);
        return QTN_RC_CREATE_FAILED;
    }
    if (!WriteAll(fd, path, strlen(path) + 1)) {
        int e = errno;
        XELD_LOG(LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", path, info.c_str(), g_strerror(e), e);
        close(fd);
        unlink(info.c_str());
        return QTN_RC_WRITE_FAILED;
    }
    close(fd);
    return 0;
}

// A guest's file: copied through the plug-in, encoded on a thread of its own.
int EncodeGuestFile(SKIOPlugIn *plugin, int64_t size, NewEntry *entry, int *encode_rc) {
    int rc = CopyFile(plugin, entry->fd, size);
    if (rc != 0) return DropWorking(entry, rc);
    close(entry->fd);
    entry->fd = -1;
    qtn_encode_job job;
    job.src = entry->working.c_str();
    job.dst = entry->backup.c_str();
    pthread_t thread;
    int created = pthread_create(&thread, nullptr, EncodeThread, &job);
    if (created != 0) {
        *encode_rc = created;
    } else {
        *encode_rc = do_SKEncBackupFile(&job, plugin);
        pthread_join(thread, nullptr);
    }
    pthread_mutex_destroy(&job.mutex);
    pthread_cond_destroy(&job.cond);
    return 0;
}

// The owner, group and mode the backup keeps: from the plug-in's attribute record of the file it
// has open, which must not have changed since the scan (its bytes would not be those found); from
// the name in the file's folder when the record has no attribute operation (it cannot tell device
// and inode, which is accepted since a restore gives back permission bits only: set-id bits are
// dropped here too). 0, or the failing step's code with its line logged.
int ScannedFileAttr(SKIOPlugIn *plugin, const char *path, FileAttributes *attr) {
    if (!SK_IOPLUGIN_HAS(plugin, cf_GetAttribute)) {
        struct stat st;
        if (!StatLeaf(path, &st) || !S_ISREG(st.st_mode)) {
            XELD_LOG(LOG_ERR, "quarantine failed - copy_filte_attr() = %d", -1);
            return -1;
        }
        attr->uid = st.st_uid;
        attr->gid = st.st_gid;
        attr->mode = st.st_mode & 0777;
        return 0;
    }
    const int rc = ReadFileAttr(plugin, attr);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "quarantine failed - copy_filte_attr() = %d", rc);
        return rc;
    }
    if (attr->Changed()) {
        XELD_LOG(LOG_WARNING, "[SCAN] %s changed since its scan opened it: left alone, not quarantined", path);
        return QTN_RC_COPY_FAILED;
    }
    attr->mode &= 07777;
    return 0;
}

// A file of this machine: always its bytes as the plug-in reads them from the open of the scan,
// copied into the working file, never the path opened again (a link or a swapped folder there
// would give another file's bytes and owner). The attributes are read after the copy, so that a
// change during the copy shows too. The backup names the working file, so the ".inf" keeps the
// file's own path for every local entry. Under qtn_info_lock.
int EncodeLocalFile(SKIOPlugIn *plugin, const char *path, int64_t size, NewEntry *entry, int *encode_rc,
                    FileAttributes *scanned) {
    int rc = CopyFile(plugin, entry->fd, size);
    if (rc != 0) return DropWorking(entry, rc);
    rc = ScannedFileAttr(plugin, path, scanned);
    if (rc != 0) return DropWorking(entry, rc);
    if (fchown(entry->fd, scanned->uid, scanned->gid) != 0) {}  // as the record allows; the backup still gets made
    if (fchmod(entry->fd, scanned->mode) != 0) {}
    close(entry->fd);
    entry->fd = -1;
    rc = SaveQtnInfo(path, entry->info);
    if (rc != 0) return DropWorking(entry, rc);
    qtn_encode_job job;
    job.src = entry->working.c_str();
    job.dst = entry->backup.c_str();
    exec_SKEncBackupFile(&job);
    *encode_rc = job.rc;
    if (*encode_rc != 0) unlink(entry->info.c_str());
    return 0;
}

// Removes the infected file, or empties it when it cannot be removed; an operation the record
// lacks counts as failed. The plug-in removes the file's name where the file is now (its folder
// reached without a user's link) and leaves alone a name that holds another file; the set-size
// then empties the file scanned, through the plug-in's open file, unless it has another name.
// Both refuse a file changed since the scan.
int RemoveInfected(SKIOPlugIn *plugin, const xeld_scan_result *result, const char *path, const char *target,
                   const FileAttributes &scanned) {
    int rc = -1;
    if (SK_IOPLUGIN_HAS(plugin, cf_Replace)) {
        rc = plugin->cf_Replace(plugin->cf_Handle, nullptr);
        if (rc == 0) return 0;
    }
    if (scanned.Known() && !PathNamesOpenFile(path, scanned))
        XELD_LOG(LOG_WARNING, "[SCAN/%X] %s no longer names the file scanned: the path is left alone, target=%s",
                 result->scan_id, path, target);
    // Emptying reaches every name of the file: one with another name, at the scan's open or now,
    // is left alone. The link count is read again here, after the removal failed.
    FileAttributes now;
    if (ReadFileAttr(plugin, &now) == 0 && (now.Linked() || (scanned.flags & SK_ATTR_FLAG_LINKED_AT_OPEN))) {
        XELD_LOG(LOG_WARNING, "[SCAN/%X] %s has another name: not emptied, left alone, target=%s", result->scan_id,
                 path, target);
        return -1;
    }
    if (SK_IOPLUGIN_HAS(plugin, cf_SetSize)) {
        rc = plugin->cf_SetSize(plugin->cf_Handle, 0);
        if (rc == 0) return 0;
    }
    XELD_LOG(LOG_ERR, "[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", "", rc);
    return rc;
}

// A second scan of a file whose entry another scan made while both held it open: no second
// entry, the first one's id and size reported. Checked before the change of the file (the first
// scan's removal, or its emptying, moved it).
bool ReportHeldEntryLocked(SKIOPlugIn *plugin, const xeld_scan_result *result, const char *target, char *id,
                           int64_t *size) {
    FileAttributes attr;
    if (ReadFileAttr(plugin, &attr) != 0) return false;
    const HeldEntry *held = FindHeldLocked(attr);
    if (!held) return false;
    snprintf(id, QTN_ID_SIZE, "%s", held->base.c_str() + held->base.rfind('/') + 1);
    const int64_t backup_size = OpenedFileSize(held->base + ".qtn");
    *size = backup_size >= 0 ? backup_size : 0;
    XELD_LOG(LOG_NOTICE, "[SCAN/%X] %s was quarantined as %s while this scan held it: no second entry",
             result->scan_id, target, id);
    return true;
}

int CalcQuarantineSha1(SKIOPlugIn *plugin, xeld_scan_result *result, const char *target) {
    if (!result->file_sha1_bin || !result->file_path_sha1_bin) {
        int rc = SctrlCalculateFileSHA1Hash(plugin, result);
        if (rc != 0) {
            XELD_LOG(LOG_ERR, "Calculate quarantine SHA1 failed: ret=%d, target=%s", rc, target);
            return rc;
        }
    }
    XELD_LOG(LOG_INFO, "[SCAN/%X] fileSHA1=%s, pathSHA1=%s, target=%s", result->scan_id,
             result->file_sha1 ? result->file_sha1 : "", result->file_path_sha1 ? result->file_path_sha1 : "", target);
    return 0;
}

// ---- Restore and delete --------------------------------------------------------------------

struct EntryPaths {
    std::string base, backup, info, meta;
};

EntryPaths PathsOf(const std::string &base) { return {base, base + ".qtn", base + ".inf", base + ".meta"}; }

// The target kept in the ".inf" file: 1 read into *target, 0 none (no file, or an empty one), -1 a
// text without its NUL within the bytes read.
int ReadLongPath(const std::string &info, std::string *target) {
    int not_regular = 0;
    const int fd = xeld_open_regular(info.c_str(), O_RDONLY | O_NOFOLLOW, 0, nullptr, &not_regular);
    if (fd < 0) return not_regular ? -1 : 0;
    char buffer[kInfoReadSize];
    size_t total = 0;
    while (total < sizeof buffer) {
        ssize_t n = read(fd, buffer + total, sizeof buffer - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += (size_t)n;
    }
    close(fd);
    char path[kInfoReadSize];
    const int n = quarantine_parse_inf(buffer, total, path, sizeof path);
    if (n > 0) target->assign(path, (size_t)n);
    return n > 0 ? 1 : n;
}

// The backup of an entry removed and its blocks taken back, then its other files removed.
int RemoveEntry(const EntryPaths &paths, const struct stat &backup) {
    time_t now = time(nullptr);
    int rc;
    {
        ScopeLock lock(&qtn_info_lock);
        // The ".inf"'s blocks were charged with the backup's.
        struct stat info;
        const uint64_t info_kb = lstat(paths.info.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                                     ? BlocksKb((uint64_t)info.st_size)
                                     : 0;
        rc = unlink(paths.backup.c_str());
        if (rc == 0) {
            GiveBackLocked(BlocksKb((uint64_t)backup.st_size) + info_kb, now);
            ForgetHeldLocked(paths.base);
        }
    }
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ERROR unlink() %d", rc);
        return rc;
    }
    unlink(paths.info.c_str());
    unlink(paths.meta.c_str());
    return 0;
}

int StatBackup(const EntryPaths &paths, struct stat *st) {
    int rc = stat(paths.backup.c_str(), st);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ERROR stat (%s) = %d", paths.backup.c_str(), rc);
        return QTN_RC_NOT_FOUND;
    }
    return 0;
}

// ---- Restoring through the target's folder ----------------------------------------------------

// Why the name in folder is taken: -4 for a link (never written through, as the engine refuses
// one), else -2 and the line saying so. 0 when it is free.
int NameTaken(int folder, const char *leaf, const std::string &target) {
    struct stat st;
    if (fstatat(folder, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        XELD_LOG(LOG_ERR, "ERROR %s is a link: restore refused", target.c_str());
        return SK_RC_BACKUP_LINK_TARGET;
    }
    XELD_LOG(LOG_ERR, "ERROR %s exists: restore refused", target.c_str());
    return QTN_RC_RESTORE_REFUSED;
}

bool CopyAll(int from, int to) {
    char buffer[kCopyChunk];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteAll(to, buffer, (size_t)n)) return false;
    }
}

// An exclusive name of its own in folder for the fall-back route; its name in *name.
int OpenNamedTemporary(int folder, std::string *name) {
    for (int attempt = 0; attempt < 100; attempt++) {
        uint8_t random[8];
        if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) return -1;
        char text[64];
        snprintf(text, sizeof text, ".xeld-restore.%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                 random[3], random[4], random[5], random[6], random[7]);
        const int fd = openat(folder, text, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name = text;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Whether name in folder is the file fd itself.
bool NamesFile(int folder, const char *name, int fd) {
    struct stat at, held;
    return fstatat(folder, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
           at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// Writes the restored bytes (from the open file src) as a new file named leaf in folder, owned
// and with the permission bits given, and never over a name that is taken. The file is made
// unnamed (O_TMPFILE) where the file system allows it, else under an exclusive name of its own,
// and named by its descriptor (the inode held, whatever the temporary name holds by then), so no
// temporary name need show in the folder (a real-time scan there sees the close of a name that
// never was). Only where links are refused is the temporary name renamed, without replacing, and
// the name then checked to hold the file written. 0, or the refusal's code with its line.
int PlaceRestored(int folder, const char *leaf, const std::string &target, int src, uint32_t uid, uint32_t gid,
                  mode_t mode) {
    const int32_t route = Setting(qtn_restore_route);
    int fd = -1;
    if (route == QTN_RESTORE_ROUTE_TMPFILE) {
        fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR) {
            const int e = errno;
            XELD_LOG(LOG_ERR, "ERROR restore into %s: %s(%d)", target.c_str(), g_strerror(e), e);
            return QTN_RC_RESTORE_REFUSED;
        }
    }
    std::string temporary;
    if (fd < 0) {
        fd = OpenNamedTemporary(folder, &temporary);
        if (fd < 0) {
            const int e = errno;
            XELD_LOG(LOG_ERR, "ERROR restore into %s: %s(%d)", target.c_str(), g_strerror(e), e);
            return QTN_RC_RESTORE_REFUSED;
        }
    }
    // Every way out removes the temporary name while it still holds the file written (a user
    // able to write the folder may have put something of theirs there); the descriptor closes
    // after it, so that the close a watcher sees is of a name already gone.
    auto finish = [&](int rc) {
        if (!temporary.empty() && NamesFile(folder, temporary.c_str(), fd)) unlinkat(folder, temporary.c_str(), 0);
        close(fd);
        return rc;
    };
    if (!CopyAll(src, fd)) {
        const int e = errno;
        XELD_LOG(LOG_ERR, "ERROR restore into %s: write failed: %s(%d)", target.c_str(), g_strerror(e), e);
        return finish(QTN_RC_WRITE_FAILED);
    }
    int rc = fchown(fd, uid, gid);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ERROR chown() %d", rc);
        return finish(rc);
    }
    if (fchmod(fd, mode) != 0) {
        const int e = errno;
        XELD_LOG(LOG_ERR, "ERROR restore into %s: chmod failed: %s(%d)", target.c_str(), g_strerror(e), e);
        return finish(QTN_RC_RESTORE_REFUSED);
    }
    if (qtn_restore_naming) qtn_restore_naming(folder, temporary.c_str(), 0);
    int named = -1;
    bool links_refused = route == QTN_RESTORE_ROUTE_RENAME;
    if (!links_refused) {
        // Naming the file through /proc needs no capability; AT_EMPTY_PATH would.
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        named = linkat(AT_FDCWD, proc, folder, leaf, AT_SYMLINK_FOLLOW);
        links_refused = named != 0 && (errno == EPERM || errno == EOPNOTSUPP);
    }
    if (links_refused && !temporary.empty()) {
        // The temporary name moves only while it holds the file written; never a plain rename,
        // which would replace whatever took the name meanwhile. What took the temporary name
        // between the check and the rename moves instead: the file written is then emptied
        // where it went, and the entry stays.
        const bool ours = NamesFile(folder, temporary.c_str(), fd);
        if (ours && qtn_restore_naming) qtn_restore_naming(folder, temporary.c_str(), 1);
        named = ours ? renameat2(folder, temporary.c_str(), folder, leaf, RENAME_NOREPLACE) : -1;
        if (named == 0) temporary.clear();
        if (!ours || (named == 0 && !NamesFile(folder, leaf, fd))) {
            if (ftruncate(fd, 0) != 0) {}
            XELD_LOG(LOG_ERR, "ERROR restore into %s: the temporary name no longer holds the file written: restore "
                     "refused", target.c_str());
            return finish(QTN_RC_RESTORE_REFUSED);
        }
    }
    if (named != 0) {
        const int e = errno;
        if (e == EEXIST) {
            rc = NameTaken(folder, leaf, target);
            return finish(rc != 0 ? rc : QTN_RC_RESTORE_REFUSED);
        }
        XELD_LOG(LOG_ERR, "ERROR restore into %s: %s(%d)", target.c_str(), g_strerror(e), e);
        return finish(QTN_RC_RESTORE_REFUSED);
    }
    return finish(0);
}

// The engine decodes the backup into a working file of the quarantine folder (named like an id,
// counted by a recount while it lives, removed by the module's init when a kill left it); the
// bytes then go to the target through its folder, reached without a user's link.
int RestoreThroughFolder(const EntryPaths &paths, const std::string &target, const struct stat &backup,
                         const SKBackupFileInfo &info) {
    const char *leaf = nullptr;
    const int folder = xeld_folder_of(target.c_str(), &leaf);
    if (folder < 0) {
        const int e = errno;
        XELD_LOG(LOG_ERR, "ERROR %s cannot be reached: %s(%d): restore refused", target.c_str(), g_strerror(e), e);
        return QTN_RC_RESTORE_REFUSED;
    }
    int rc = NameTaken(folder, leaf, target);
    if (rc != 0) {
        close(folder);
        return rc;
    }
    std::string working;
    const int made = OpenFreshId(paths.base.substr(0, paths.base.rfind('/') + 1), &working);
    if (made < 0) {
        const int e = errno;
        XELD_LOG(LOG_ERR, "ERROR restore working file %s: %s(%d)", working.c_str(), g_strerror(e), e);
        close(folder);
        return QTN_RC_CREATE_FAILED;
    }
    close(made);
    rc = SKRestoreFile(paths.backup.c_str(), working.c_str());
    const int src = rc == 0 ? open(working.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    unlink(working.c_str());
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ERROR SKReStoreFile() %d", rc);
        close(folder);
        return rc;
    }
    if (src < 0) {
        XELD_LOG(LOG_ERR, "ERROR SKReStoreFile() %d", QTN_RC_RESTORE_REFUSED);
        close(folder);
        return QTN_RC_RESTORE_REFUSED;
    }
    // Permission bits only: set-id bits do not come back with a restored file.
    rc = PlaceRestored(folder, leaf, target, src, backup.st_uid, backup.st_gid, (mode_t)info.FileAttrib & 0777);
    close(src);
    close(folder);
    return rc;
}

int Restore(const EntryPaths &paths) {
    struct stat st;
    int rc = StatBackup(paths, &st);
    if (rc != 0) return rc;
    SKBackupFileInfo info;
    memset(&info, 0, sizeof info);
    rc = SKGetBackupFileInfo(paths.backup.c_str(), &info);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ERROR SKGetBackupFileInfo() %d", rc);
        return rc;
    }
    info.FileName[sizeof info.FileName - 1] = '\0';
    info.PlatformName[sizeof info.PlatformName - 1] = '\0';
    // The ".inf" holds the whole path of every local entry since they are all encoded from their
    // working file; an older entry encoded from its path has its path as FileName.
    std::string target;
    int kept = ReadLongPath(paths.info, &target);
    if (kept < 0) {
        XELD_LOG(LOG_ERR, "ERROR %s holds no path", paths.info.c_str());
        return -1;
    }
    if (kept == 0) target = info.FileName;
    XELD_LOG(LOG_INFO, "FileName [%s]\n", info.FileName);
    XELD_LOG(LOG_INFO, "PlatformName [%s]\n", info.PlatformName);
    XELD_LOG(LOG_INFO, "FileAttrib [%ld]\n", info.FileAttrib);
    XELD_LOG(LOG_INFO, "IsUnicode [%x]\n", info.IsUnicode);
    XELD_LOG(LOG_INFO, "backupTime [%x]\n", info.backupTime);
    XELD_LOG(LOG_INFO, "====================================\n");
    XELD_LOG(LOG_INFO, "src [%s] --> target [%s]\n", paths.backup.c_str(), target.c_str());
    // An entry copied through the plug-in without an ".inf" (as such entries once were) names only
    // its own working file: a restore there would leave the file in the quarantine folder, counted
    // and in no entry, and still answer success.
    if (kept == 0 && target == paths.base) {
        XELD_LOG(LOG_ERR, "ERROR %s keeps no path to restore to", paths.backup.c_str());
        return -1;
    }
    rc = RestoreThroughFolder(paths, target, st, info);
    if (rc != 0) return rc;
    return RemoveEntry(paths, st);
}

int Delete(const EntryPaths &paths) {
    struct stat st;
    int rc = StatBackup(paths, &st);
    return rc != 0 ? rc : RemoveEntry(paths, st);
}

// "../guests/<VM id>/quarantined/<id>", both parts one path component, as the agent bridge builds it.
bool IsEntryPath(const char *path) {
    static const char kHead[] = QTN_GUESTS_DIR "/";
    static const char kMiddle[] = "/quarantined/";
    if (!path || strncmp(path, kHead, sizeof kHead - 1) != 0) return false;
    const char *vm = path + sizeof kHead - 1;
    const char *end = strchr(vm, '/');
    if (!end || strncmp(end, kMiddle, sizeof kMiddle - 1) != 0) return false;
    const std::string vm_id(vm, (size_t)(end - vm));
    return IsPathComponent(vm_id.c_str(), kVmIdMax) && IsPathComponent(end + sizeof kMiddle - 1, kIdMax);
}

// The line every failed restore or delete ends with.
int Finish(const char *operation, const std::string &backup, int rc) {
    if (rc != 0) XELD_LOG(LOG_DEBUG, "<-- %s() (%s)", operation, backup.c_str());
    return rc;
}

}  // namespace

void quarantine_set_config(const xeld_global_config *config) {
    if (!config) return;
    SetSetting(qtn_max_file_size, (uint64_t)(int64_t)config->max_quarantined_file_size_b);
    SetSetting(qtn_max_space_mb, (uint64_t)(int64_t)config->max_quarantined_space_mb);
    SetSetting(qtn_auto_purge, config->auto_purge_quarantine != 0);
}

int quarantine_parse_inf(const char *bytes, size_t length, char *path, size_t room) {
    if (length == 0 || room == 0) return 0;
    const char *end = static_cast<const char *>(memchr(bytes, '\0', length));
    if (!end) return -1;
    const size_t n = (size_t)(end - bytes);
    if (n == 0) return 0;
    if (n >= room) return -1;
    memcpy(path, bytes, n + 1);
    return (int)n;
}

bool quarantine_file_changed(SKIOPlugIn *plugin) {
    FileAttributes attr;
    return plugin != nullptr && ReadFileAttr(plugin, &attr) == 0 && attr.Changed();
}

void quarantine_remove_leftovers(void) {
    const std::string folder = std::string(QTN_GUESTS_DIR "/") + XELD_LOCAL_VM_ID + "/quarantined";
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    // A working file is the id alone: every other file of an entry has a suffix. The engine's own
    // temporary files (a killed encoding or decoding) go too.
    static const char kEngineTemporary[] = ".skengine.";
    ScopeLock lock(&qtn_info_lock);
    while (struct dirent *entry = readdir(dir)) {
        struct stat st;
        const bool engines = strncmp(entry->d_name, kEngineTemporary, sizeof kEngineTemporary - 1) == 0;
        if ((!engines && strchr(entry->d_name, '.')) || fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(fd, entry->d_name, 0) == 0)
            XELD_LOG(LOG_NOTICE, "removed %s/%s left by an interrupted quarantine or restore", folder.c_str(),
                     entry->d_name);
    }
    closedir(dir);
}

void quarantine_check_usage(void) {
    if (Setting(qtn_auto_purge)) {
        XELD_LOG(LOG_DEBUG, "skip check quarantine usage since auto-purge quarantine is enabled");
        return;
    }
    DIR *guests = opendir(QTN_GUESTS_DIR);
    if (!guests) {
        XELD_LOG(LOG_ERR, "open ../guests dir failed\n");
        return;
    }
    const time_t now = time(nullptr);
    uint64_t total = 0;
    {
        ScopeLock lock(&qtn_info_lock);
        while (struct dirent *entry = readdir(guests)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            XELD_LOG(LOG_DEBUG, "find %s in the ../guests\n", entry->d_name);
            uint64_t kb = GetUsage(std::string(QTN_GUESTS_DIR "/") + entry->d_name + "/quarantined");
            XELD_LOG(LOG_DEBUG, "usage of %s is %lu../guests\n", entry->d_name, kb);
            total += kb;
        }
        qtn_status.used_kb.store(total);
        qtn_status.last_update.store((int64_t)now);
    }
    closedir(guests);
    XELD_LOG(LOG_DEBUG, "after global usage=%lu kb last update=%ld\n", total, (long)now);
}

int quarantine_file(SKIOPlugIn *plugin, xeld_scan_result *result, char *id, int64_t *size, int backup) {
    if (!plugin || !plugin->cf_Seek || !plugin->cf_Read || !result || !id || !size) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "quarantine_file(): missing plug-in, result or output");
        return -1;
    }
    const char *target = result->path ? result->path : "";
    const char *path = result->real_path && *result->real_path ? result->real_path : target;

    int64_t file_size = 0;
    int rc = GetFileSize(plugin, &file_size);
    if (rc != 0) return rc;
    const bool local = strcmp(result->uuid, XELD_LOCAL_VM_ID) == 0;
    if (local && backup == 0) {
        ScopeLock lock(&qtn_info_lock);
        if (ReportHeldEntryLocked(plugin, result, target, id, size)) return 0;
    }
    if (!QuarantineOk(result, file_size)) {
        id[0] = '\0';
        XELD_LOG(LOG_INFO, "qtn space check failed");
        return QTN_RC_NO_ROOM;
    }
    rc = CalcQuarantineSha1(plugin, result, target);
    if (rc != 0) return rc;

    // The VM id names a folder: anything else would put the entry's files elsewhere.
    if (!IsPathComponent(result->uuid, kVmIdMax)) {
        XELD_LOG(LOG_ERR, "[SCAN] quarantine_file(): VM id [%.*s] is not a folder name, target=%s", (int)kVmIdMax,
                 result->uuid, target);
        return QTN_RC_CREATE_FAILED;
    }
    NewEntry entry;
    if (backup == 0) {
        rc = MakeQuarantineEntry(result, &entry);
        if (rc != 0) return rc;
    } else {
        bool copy = false;
        rc = MakeBackupEntry(result, target, id, size, &entry, &copy);
        if (!copy) return rc;
    }

    *size = 0;
    const time_t started = time(nullptr);
    // The removal of the infected file is under the lock as well (past the lock's span in the
    // Part, which ends with the accounting), so that a second scan of the same file, waiting for
    // the lock, finds it removed and its entry recorded.
    ScopeLock lock(&qtn_info_lock);
    if (local && backup == 0 && ReportHeldEntryLocked(plugin, result, target, id, size)) return DropWorking(&entry, 0);
    int encode_rc = 0;
    FileAttributes scanned;
    rc = local ? EncodeLocalFile(plugin, path, file_size, &entry, &encode_rc, &scanned)
               : EncodeGuestFile(plugin, file_size, &entry, &encode_rc);
    if (rc != 0) return rc;
    unlink(entry.working.c_str());
    if (encode_rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] %s quarantine_file(): SKEncBackupFile() failed.: %d", "", encode_rc);
        return encode_rc == -1 || encode_rc == -2 || encode_rc == -3 ? QTN_RC_ENCODE_FAILED : encode_rc;
    }
    // Every block the entry adds is charged at once: the backup's (larger than the file) and the
    // ".inf"'s, as the recount will find them.
    const int64_t backup_size = OpenedFileSize(entry.backup);
    const int64_t info_size = local ? OpenedFileSize(entry.info) : -1;
    const uint64_t charged = BlocksKb((uint64_t)(backup_size >= 0 ? backup_size : file_size)) +
                             (info_size > 0 ? BlocksKb((uint64_t)info_size) : 0);
    qtn_status.used_kb.store(qtn_status.used_kb.load() + charged);
    qtn_status.last_update.store((int64_t)started);
    snprintf(id, QTN_ID_SIZE, "%s", entry.working.c_str() + entry.working.rfind('/') + 1);
    if (backup_size >= 0) *size = backup_size;
    if (backup != 0) return 0;
    if (local && scanned.Known()) RecordHeldLocked(scanned, entry.working);
    return RemoveInfected(plugin, result, path, target, scanned);
}

int restore_file(const char *id) {
    if (!IsPathComponent(id, kIdMax)) {
        XELD_LOG(LOG_ERR, "ERROR restore_file(): [%.80s] is not a quarantine id", id ? id : "(null)");
        return Finish("restore_file", "", QTN_RC_NOT_FOUND);
    }
    const std::string base = std::string(QTN_GUESTS_DIR "/") + XELD_LOCAL_VM_ID + "/quarantined/" + id;
    const EntryPaths paths = PathsOf(base);
    XELD_LOG(LOG_INFO, "-->%s() %s (%s)", "restore_file", id, paths.backup.c_str());
    return Finish("restore_file", paths.backup, Restore(paths));
}

int delete_file(const char *path) {
    if (!IsEntryPath(path)) {
        XELD_LOG(LOG_ERR, "ERROR delete_file(): [%.160s] is not a quarantine entry", path ? path : "(null)");
        return Finish("delete_file", "", QTN_RC_NOT_FOUND);
    }
    const EntryPaths paths = PathsOf(path);
    XELD_LOG(LOG_INFO, "-->%s() %s (%s)", "delete_file", path, paths.backup.c_str());
    return Finish("delete_file", paths.backup, Delete(paths));
}

void quarantine_reset_status(void) {
    ScopeLock lock(&qtn_info_lock);
    int32_t state = qtn_status.full_state.load();
    if (state == 1)
        qtn_status.full_state.store(2);
    else if (state == 2)
        qtn_status.full_state.store(0);
}
