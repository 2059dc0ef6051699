// Quarantine: an entry is the files "<id>", "<id>.qtn", "<id>.inf" and "<id>.meta" of a VM's
// quarantine folder. qtn_info_lock is held from the copy of a file to the accounting of its backup
// (the wait for a guest file's encoding thread included) and around every removal and count; no
// event is sent while it is held.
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

#include <string>

#include "scanctrl_hash.h"
#include "sk_engine.h"
#include "xeld_cmd_handler.h"
#include "xeld_dedup_cache.h"
#include "xeld_event.h"
#include "xeld_log.h"
#include "xeld_time.h"
#include "xeld_types.h"

uint64_t qtn_max_file_size = 100000;
uint64_t qtn_max_space_mb = 10;
bool qtn_auto_purge = false;
uint64_t dedup_cache_ttl = 43200;
uint32_t qtn_force_tick_ms = 10000;

qtn_info qtn_status;
LockMutex qtn_info_lock;

namespace {

constexpr size_t kCopyChunk = 16384;
constexpr size_t kLongPath = 1024;      // a path whose bytes with the NUL exceed this gets an ".inf"
constexpr size_t kInfoReadSize = 4096;  // a restore reads this much of an ".inf": any Linux path
constexpr size_t kVmIdMax = XELD_VM_ID_SIZE - 1;
constexpr size_t kIdMax = QTN_ID_SIZE - 1;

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

// Size in bytes of the file at path once it opens, else -1.
int64_t OpenedFileSize(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    struct stat st;
    int64_t size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
    close(fd);
    return size;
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

// What the plug-in's attribute record tells of the file it has open.
struct FileAttributes {
    uint32_t mode = 0, uid = 0, gid = 0;
    uint64_t dev = 0, ino = 0;  // 0: not known
    bool Known() const { return dev != 0 && ino != 0; }
};

int ReadFileAttr(SKIOPlugIn *plugin, FileAttributes *attr) {
    if (!SK_IOPLUGIN_HAS(plugin, cf_GetAttribute)) return -1;
    uint8_t record[SK_ATTR_RECORD_SIZE] = {};
    int32_t length = SK_ATTR_RECORD_SIZE;
    int rc = plugin->cf_GetAttribute(plugin->cf_Handle, SK_ATTR_REQUEST_STAT, record, &length);
    if (rc != 0) return rc;
    memcpy(&attr->mode, record + SK_ATTR_MODE_OFFSET, sizeof attr->mode);
    memcpy(&attr->uid, record + SK_ATTR_UID_OFFSET, sizeof attr->uid);
    memcpy(&attr->gid, record + SK_ATTR_GID_OFFSET, sizeof attr->gid);
    memcpy(&attr->dev, record + SK_ATTR_DEV_OFFSET, sizeof attr->dev);
    memcpy(&attr->ino, record + SK_ATTR_INO_OFFSET, sizeof attr->ino);
    return 0;
}

// Whether path (itself, not what a link there names) is the file the plug-in has open; never when
// the record does not tell which file that is.
bool PathNamesOpenFile(const char *path, const FileAttributes &attr) {
    if (!attr.Known()) return false;
    struct stat st;
    return lstat(path, &st) == 0 && (uint64_t)st.st_dev == attr.dev && (uint64_t)st.st_ino == attr.ino;
}

// Gives the working file the owner, group and mode of the file's attribute record.
void CopyFileAttr(const FileAttributes &attr, int fd) {
    if (fchown(fd, attr.uid, attr.gid) != 0) {}  // as the record allows; the backup still gets made
    if (fchmod(fd, attr.mode & 07777) != 0) {}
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
    char name[256];
    snprintf(name, sizeof name, QTN_FOLDER_FORMAT "XXXXXX", result->uuid);
    entry->fd = mkstemp(name);
    if (entry->fd < 0) return QTN_RC_CREATE_FAILED;
    SetEntryPaths(entry, name);
    return 0;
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
    entry->fd = open(working.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (entry->fd < 0) return QTN_RC_CREATE_FAILED;
    SetEntryPaths(entry, working);
    XELD_LOG(LOG_INFO, "SoDedupCache MISS: copy %s to %s", target, entry->backup.c_str());
    *copy = true;
    return 0;
}

// Ends a failed entry: the working file closed and removed.
int DropWorking(NewEntry *entry, int rc) {
    if (entry->fd >= 0) close(entry->fd);
    entry->fd = -1;
    unlink(entry->working.c_str());
    return rc;
}

// Writes the long path with its NUL into the ".inf" file.
int SaveQtnInfo(const char *path, const std::string &info) {
    int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

// Encodes src into the entry's backup. The ".inf" keeps the path whenever the backup's own record
// of it would not bring the file back there: a long path, and a source other than the path (the
// backup then names the working file, and a restore would land in the quarantine folder).
int EncodeLocalSource(const char *path, const char *src, NewEntry *entry, int *encode_rc) {
    const bool keep_path = strlen(path) + 1 > kLongPath || strcmp(src, path) != 0;
    if (keep_path) {
        int rc = SaveQtnInfo(path, entry->info);
        if (rc != 0) return DropWorking(entry, rc);
    }
    qtn_encode_job job;
    job.src = src;
    job.dst = entry->backup.c_str();
    exec_SKEncBackupFile(&job);
    *encode_rc = job.rc;
    if (*encode_rc != 0 && keep_path) unlink(entry->info.c_str());
    return 0;
}

// A file of this machine: encoded from its path while the path names the very file that was
// scanned, else copied through the plug-in with the owner, group and mode of its attribute record.
// The path is checked again after the encoding, since the engine opens it by name: a file moved
// over the scanned one meanwhile would have gone into the backup in its place, and one removed
// meanwhile (the same file quarantined by another scan) would fail the encoding; either way the
// scanned bytes are then taken through the plug-in after all.
int EncodeLocalFile(SKIOPlugIn *plugin, const char *path, int64_t size, NewEntry *entry, int *encode_rc,
                    FileAttributes *scanned) {
    const int attr_rc = ReadFileAttr(plugin, scanned);
    if (attr_rc == 0 && PathNamesOpenFile(path, *scanned)) {
        int rc = EncodeLocalSource(path, path, entry, encode_rc);
        if (rc != 0) return rc;
        if (PathNamesOpenFile(path, *scanned)) {
            close(entry->fd);
            entry->fd = -1;
            return 0;
        }
        if (*encode_rc == 0) {
            unlink(entry->backup.c_str());
            unlink(entry->info.c_str());
        }
        *encode_rc = 0;
    }
    int rc = CopyFile(plugin, entry->fd, size);
    if (rc != 0) return DropWorking(entry, rc);
    if (attr_rc != 0) {
        XELD_LOG(LOG_ERR, "quarantine failed - copy_filte_attr() = %d", attr_rc);
        return DropWorking(entry, attr_rc);
    }
    CopyFileAttr(*scanned, entry->fd);
    close(entry->fd);
    entry->fd = -1;
    return EncodeLocalSource(path, entry->working.c_str(), entry, encode_rc);
}

// Copy, encoding and accounting under qtn_info_lock. A copy failure comes back as the result, an
// encoding failure in *encode_rc. For a file of this machine *scanned tells which file was scanned.
int StoreEntry(SKIOPlugIn *plugin, const xeld_scan_result *result, const char *path, int64_t size,
               NewEntry *entry, time_t started, int *encode_rc, FileAttributes *scanned) {
    ScopeLock lock(&qtn_info_lock);
    *encode_rc = 0;
    int rc = strcmp(result->uuid, XELD_LOCAL_VM_ID) != 0 ? EncodeGuestFile(plugin, size, entry, encode_rc)
                                                          : EncodeLocalFile(plugin, path, size, entry, encode_rc, scanned);
    if (rc != 0) return rc;
    unlink(entry->working.c_str());
    if (*encode_rc != 0) return 0;
    qtn_status.used_kb.store(qtn_status.used_kb.load() + BlocksKb((uint64_t)size));
    qtn_status.last_update.store((int64_t)started);
    return 0;
}

// Removes the infected file, or empties it when it cannot be removed; an operation the record
// lacks counts as failed. The plug-in removes by path and leaves alone a path that names another
// file by now; the set-size then empties the file scanned, through the plug-in's open file.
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
    if (SK_IOPLUGIN_HAS(plugin, cf_SetSize)) {
        rc = plugin->cf_SetSize(plugin->cf_Handle, 0);
        if (rc == 0) return 0;
    }
    XELD_LOG(LOG_ERR, "[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", "", rc);
    return rc;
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
    int fd = open(info.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    char buffer[kInfoReadSize];
    size_t total = 0;
    while (total < sizeof buffer) {
        ssize_t n = read(fd, buffer + total, sizeof buffer - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += (size_t)n;
    }
    close(fd);
    if (total == 0) return 0;
    const char *end = static_cast<const char *>(memchr(buffer, '\0', total));
    if (!end) return -1;
    target->assign(buffer, (size_t)(end - buffer));
    return 1;
}

// The backup of an entry removed and its blocks taken back, then its other files removed.
int RemoveEntry(const EntryPaths &paths, const struct stat &backup) {
    time_t now = time(nullptr);
    int rc;
    {
        ScopeLock lock(&qtn_info_lock);
        rc = unlink(paths.backup.c_str());
        if (rc == 0) GiveBackLocked(BlocksKb((uint64_t)backup.st_size), now);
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
    // The ".inf" holds the whole path: a long one goes back to itself, never to a cut path.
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
    rc = SKRestoreFile(paths.backup.c_str(), target.c_str());
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ERROR SKReStoreFile() %d", rc);
        return rc;
    }
    // Never through a link at the target: the daemon would hand any file to the backup's owner.
    rc = lchown(target.c_str(), st.st_uid, st.st_gid);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ERROR chown() %d", rc);
        return rc;
    }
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
    int encode_rc = 0;
    FileAttributes scanned;
    rc = StoreEntry(plugin, result, path, file_size, &entry, started, &encode_rc, &scanned);
    if (rc != 0) return rc;
    if (encode_rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] %s quarantine_file(): SKEncBackupFile() failed.: %d", "", encode_rc);
        return encode_rc == -1 || encode_rc == -2 || encode_rc == -3 ? QTN_RC_ENCODE_FAILED : encode_rc;
    }
    snprintf(id, QTN_ID_SIZE, "%s", entry.working.c_str() + entry.working.rfind('/') + 1);
    int64_t backup_size = OpenedFileSize(entry.backup);
    if (backup_size >= 0) *size = backup_size;
    return backup == 0 ? RemoveInfected(plugin, result, path, target, scanned) : 0;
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
