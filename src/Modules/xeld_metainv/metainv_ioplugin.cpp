// The metadata inventory's own file access plug-in: the record's head over a descriptor. Paths come
// from the outside client, so they are opened as the file plug-in opens them: never through a
// user's link (xeld_folder.h), non-blocking, and only regular files are taken: a FIFO would block
// the open and a device would never end a read loop, holding a pool thread that the module's stop
// waits for.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metainv_helpers.h"
#include "xeld_folder.h"
#include "xeld_log.h"

static_assert(SK_IOPLUGIN_HEAD_SIZE == 72, "the size word of a head-only record");

namespace {

int ioplugin_getsize(int64_t handle, int32_t *size) {
    struct stat st;
    int rc = fstat((int)handle, &st);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "fstat(%ld) = %d", (long)handle, rc);
        return -1;
    }
    if (size) *size = (int32_t)st.st_size;  // the record's out-value is 32-bit
    return 0;
}

int ioplugin_seek(int64_t handle, int64_t offset, int32_t *position, int32_t whence) {
    off_t at = lseek((int)handle, (off_t)offset, whence);
    if (at < 0) {
        XELD_LOG(LOG_ERR, "lseek() = %d", (int)at);
        return -1;
    }
    if (position) *position = (int32_t)at;
    return 0;
}

int ioplugin_read(int64_t handle, void *buffer, int64_t size, int32_t *count) {
    ssize_t n = size < 0 ? -1 : read((int)handle, buffer, (size_t)size);
    if (n < 0) {
        XELD_LOG(LOG_ERR, "read() = %d", (int)n);
        return -1;
    }
    if (count) *count = (int32_t)n;
    return 0;
}

int ioplugin_write(int64_t handle, const void *buffer, int64_t length, int32_t *count) {
    ssize_t n = length < 0 ? -1 : write((int)handle, buffer, (size_t)length);
    if (n < 0) {
        XELD_LOG(LOG_ERR, "write() = %d", (int)n);
        return -1;
    }
    if (count) *count = (int32_t)n;
    return 0;
}

}  // namespace

SKIOPlugIn *CreateMetaInvIOPlugin(const char *path) {
    if (!path) {
        XELD_LOG(LOG_ERR, "Invalid parameter");
        return NULL;
    }
    int fd = xeld_folder_open_file(path, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        XELD_LOG(LOG_ERR, "open(%s) failed", path);
        if (fd >= 0) close(fd);
        return NULL;
    }
    // The whole record, zeroed: entries past the head stay NULL and the size word leaves them out.
    SKIOPlugIn *plugin = static_cast<SKIOPlugIn *>(calloc(1, sizeof(SKIOPlugIn)));
    if (!plugin) {
        close(fd);
        return NULL;
    }
    plugin->cf_Size = SK_IOPLUGIN_HEAD_SIZE;
    plugin->cf_Handle = fd;
    plugin->cf_GetSize = ioplugin_getsize;
    plugin->cf_Seek = ioplugin_seek;
    plugin->cf_Read = ioplugin_read;
    plugin->cf_Write = ioplugin_write;
    return plugin;
}

void FreeMetaInvIOPlugin(SKIOPlugIn *plugin) {
    if (!plugin) return;
    if (plugin->cf_Handle >= 0) close((int)plugin->cf_Handle);
    free(plugin);
}
