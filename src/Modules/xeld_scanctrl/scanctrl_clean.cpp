// Cleans through a temporary copy of the file, made by mkstemp in "./skarv/tmp". The copy is removed
// when the clean ends, except when the rewritten file was already changed and could not be
// written back: then the cleaned copy is the only one left, so it is kept and its path logged.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <string>

#include "scanctrl_actions.h"
#include "scanctrl_scan.h"
#include "xeld_log.h"

// Cleans an infected file by copying it out through the I/O plug-in, letting SKCleanVirus rewrite
// the copy by its path, and handing the result back. The local variant passes the copy to
// cf_Replace as an opened resource and holds sctrl_clean_mutex during the engine call; the other
// sets the new size and writes the bytes back in blocks. A Temporary object owns the copy, so an
// early return closes and removes it. Two separate helpers store a file or a memory buffer in a
// new temporary file that stays with the caller on success.
LockMutex sctrl_clean_mutex;

namespace {

// A temporary file of one clean; closed and removed with the object unless kept.
struct Temporary {
    // Sized for the template with its NUL, since mkstemp fills in the name in place. An empty path
    // means that there is no file to remove.
    char path[sizeof SCTRL_CLEAN_TEMPLATE] = "";
    int fd = -1;
    bool keep = false;

    ~Temporary() {
        CloseFile();
        if (path[0] == '\0' || keep) return;
        if (unlink(path) != 0) XELD_LOG(LOG_ERR, "unlink(%s) failed: %s(%d)", path, g_strerror(errno), errno);
    }
    void CloseFile() {
        if (fd >= 0) close(fd);
        // Makes a second call harmless: the destructor calls this again after CopyToTemporary has
        // closed the file, when the same number may already belong to another open file.
        fd = -1;
    }
};

int Seek0(SKIOPlugIn *plugin) {
    int32_t position = 0;
    return plugin->cf_Seek ? plugin->cf_Seek(plugin->cf_Handle, 0, &position, SEEK_SET) : SK_RC_FAILED;
}

// Copies the plug-in's file into a new temporary file, in blocks; 0 or the clean result code.
int CopyToTemporary(SKIOPlugIn *plugin, Temporary &tmp, bool notice) {
    snprintf(tmp.path, sizeof tmp.path, "%s", SCTRL_CLEAN_TEMPLATE);
    tmp.fd = mkstemp(tmp.path);
    if (tmp.fd < 0) {
        XELD_LOG(LOG_ERR, "open() failed: %d\n", errno);
        // No file was created, so the destructor must not try to unlink the template name.
        tmp.path[0] = '\0';
        return SCTRL_CLEAN_CREATE_FAILED;
    }
    int rc = Seek0(plugin);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d\n", rc, errno);
        return rc;
    }
    char block[SCTRL_CLEAN_BLOCK];
    uint64_t copied = 0;
    for (;;) {
        int32_t count = 0;
        rc = plugin->cf_Read ? plugin->cf_Read(plugin->cf_Handle, block, sizeof block, &count) : SK_RC_FAILED;
        // A count beyond the block is a broken read, never a length to write from the block.
        if (rc == 0 && (count < 0 || count > (int32_t)sizeof block)) rc = SK_RC_FAILED;
        if (rc != 0) {
            XELD_LOG(LOG_ERR, "ioplugin->cf_Read() = %d failed: %d\n", rc, errno);
            return rc;
        }
        // A successful read of 0 bytes marks the end of the file.
        if (count == 0) break;
        ssize_t written = write(tmp.fd, block, (size_t)count);
        if (written != count) {
            XELD_LOG(LOG_ERR, "write() = %d failed: %d\n", (int)written, errno);
            return SCTRL_CLEAN_WRITE_FAILED;
        }
        copied += (uint64_t)count;
    }
    if (ftruncate(tmp.fd, (off_t)copied) != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] ftruncate(%d, %ul) = %d failed: %d\n", tmp.fd, (unsigned)copied, -1, errno);
        return SCTRL_CLEAN_WRITE_FAILED;
    }
    if (notice) XELD_LOG(LOG_NOTICE, "[SCAN] ftruncate(%d, %ul) ok\n", tmp.fd, (unsigned)copied);
    // Closed here so that the engine can work on the copy by path; on the error returns above the
    // destructor closes it.
    tmp.CloseFile();
    return 0;
}

// Gives a failed engine its own code, because SK_RC_FAILED is also what a missing plug-in callback
// produces here.
int CleanResult(int rc) { return rc == SK_RC_FAILED ? SCTRL_CLEAN_ENGINE_FAILED : rc; }

// Writes the cleaned copy open at fd back through the plug-in from offset 0.
int CopyBack(SKIOPlugIn *plugin, int fd, const std::string &prefix) {
    // Copying the file out left the plug-in's position at its end, so writing has to start over
    // from 0.
    int rc = Seek0(plugin);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] %sioplugin->cf_Seek(0) failed: %d", prefix.c_str(), rc);
        return rc;
    }
    char block[SCTRL_CLEAN_BLOCK];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0) {
            XELD_LOG(LOG_ERR, "[SCAN] %s%d", "ioplugin->cf_Read() failed: ", errno);
            return SCTRL_CLEAN_READ_FAILED;
        }
        if (n == 0) return 0;
        int32_t count = 0;
        rc = plugin->cf_Write ? plugin->cf_Write(plugin->cf_Handle, block, n, &count) : SK_RC_FAILED;
        // A short write is a failure even when the plug-in reports success: 10 of 16 bytes with rc
        // 0 gives SCTRL_CLEAN_WRITE_FAILED.
        if (rc != 0 || count != n) {
            XELD_LOG(LOG_ERR, "[SCAN] %s%d/%d failed: %d", "write() ", count, (int)n, rc);
            return rc != 0 ? rc : SCTRL_CLEAN_WRITE_FAILED;
        }
    }
}

}  // namespace

int am_engine_clean_virus_local(SKIOPlugIn *plugin, SKHandle scan_context, xeld_scan_result *result) {
    (void)result;
    if (plugin == nullptr) return SK_RC_FAILED;
    Temporary tmp;
    int rc = CopyToTemporary(plugin, tmp, true);
    if (rc != 0) return rc;
    {
        // The inner block limits the lock to the engine call, so other threads do not wait for the
        // copying or the replacing.
        ScopeLock lock(&sctrl_clean_mutex);
        rc = SKCleanVirus(scan_context, tmp.path, 0, 0, 0);
    }
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] SKCleanVirus (%s) = %d failed: %s(%d)", tmp.path, rc, g_strerror(errno), errno);
        return CleanResult(rc);
    }
    SKResourceHandle *resource = nullptr;
    rc = SKOpenResource(tmp.path, SK_RESOURCE_PATH, 0, 0, 0, &resource);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] SKOpenResource(%s) failed.", tmp.path);
        return rc;
    }
    rc = SK_IOPLUGIN_HAS(plugin, cf_Replace) ? plugin->cf_Replace(plugin->cf_Handle, resource) : SK_RC_FAILED;
    if (rc != 0) XELD_LOG(LOG_ERR, "[SCAN] ioplugin->replace() failed.");
    // Closed whether or not the replace succeeded, and before tmp goes out of scope and removes
    // the file behind the resource.
    SKCloseResource(resource);
    return rc;
}

int am_engine_clean_virus(SKIOPlugIn *plugin, SKHandle scan_context, xeld_scan_result *result) {
    if (plugin == nullptr) return SK_RC_FAILED;
    const std::string prefix = sctrl_target_prefix(result);
    Temporary tmp;
    int rc = CopyToTemporary(plugin, tmp, false);
    if (rc != 0) return rc;
    rc = SKCleanVirus(scan_context, tmp.path, 0, 0, 0);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] %s(%s) failed: %d", "SKCleanVirus", tmp.path, rc);
        return CleanResult(rc);
    }
    struct stat st;
    // The size is taken after the clean, because the engine may have changed it.
    if (stat(tmp.path, &st) != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] %sstat(%s) failed: %d", prefix.c_str(), tmp.path, errno);
        return SCTRL_CLEAN_STAT_FAILED;
    }
    // Opened before cf_SetSize, so that a copy that cannot be opened is noticed while the
    // plug-in's file is still unchanged.
    tmp.fd = open(tmp.path, O_RDONLY);
    if (tmp.fd < 0) {
        XELD_LOG(LOG_ERR, "[SCAN] %sopen(%s) failed: %d", prefix.c_str(), tmp.path, errno);
        return SCTRL_CLEAN_OPEN_FAILED;
    }
    // Without this a file that shrinks would keep its old tail: cleaned from 10000 to 9200 bytes,
    // the last 800 would remain after the write back.
    rc = SK_IOPLUGIN_HAS(plugin, cf_SetSize) ? plugin->cf_SetSize(plugin->cf_Handle, (int64_t)st.st_size) : SK_RC_FAILED;
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] %sioplugin->cf_SetSize(%d) failed: %d", prefix.c_str(), (int)st.st_size, rc);
        return rc;
    }
    // The file now has the cleaned size: from here a failure leaves the cleaned copy as the only one.
    rc = CopyBack(plugin, tmp.fd, prefix);
    if (rc != 0) {
        tmp.keep = true;
        XELD_LOG(LOG_ERR, "[SCAN] %sthe file could not be rewritten (%d); its cleaned copy is kept at %s",
                 prefix.c_str(), rc, tmp.path);
    }
    return rc;
}

// tmpl must be a writable mkstemp template; it receives the name of the copy. On success the
// caller owns that file, on failure it is removed again.
int backup_file(const char *path, char *tmpl) {
    if (path == nullptr || tmpl == nullptr) return -1;
    int out = mkstemp(tmpl);
    if (out < 0) return -1;
    int in = open(path, O_RDONLY);
    // A source that cannot be opened skips the loop and goes through the common end, which closes
    // and removes the file just created.
    bool ok = in >= 0;
    char block[SCTRL_CLEAN_BLOCK];
    while (ok) {
        ssize_t n = read(in, block, sizeof block);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, block, (size_t)n) == n;
    }
    if (in >= 0) close(in);
    // close comes first in the expression so that it runs even after a failure. Its result counts
    // because a write error may only be reported there.
    ok = close(out) == 0 && ok;
    if (!ok) unlink(tmpl);
    return ok ? 0 : -1;
}

int save_file(const void *data, size_t length, char *tmpl) {
    // NULL data is accepted with length 0 and produces an empty file.
    if ((data == nullptr && length > 0) || tmpl == nullptr) return -1;
    int out = mkstemp(tmpl);
    if (out < 0) return -1;
    const char *at = static_cast<const char *>(data);
    bool ok = true;
    while (ok && length > 0) {
        ssize_t n = write(out, at, length);
        // A result of 0 also counts as failure, otherwise the loop might never end. A partial
        // write is continued: 6 of 10 bytes written moves at by 6 and leaves 4 for the next round.
        ok = n > 0;
        if (ok) {
            at += n;
            length -= (size_t)n;
        }
    }
    ok = close(out) == 0 && ok;
    if (!ok) unlink(tmpl);
    return ok ? 0 : -1;
}
