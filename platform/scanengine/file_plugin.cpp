// Stand-in file access plug-in over a real file. The record is the first member of the plug-in's
// state, so the record's address is the allocation's and a plain free of it frees everything.
// The file is opened without a user's link on its path (xeld_folder.h), and every later action
// goes through the descriptor of that open: nothing done to the path afterwards redirects them.
// The folder is reached only for a removal, from where the open file is by then.
#include "sk_file_plugin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>
#include <vector>

#include "xeld_folder.h"

namespace {

struct FilePlugIn {
    SKIOPlugIn record;  // first
    int fd;
    bool writable;
    uint32_t fail;
    int32_t fail_code;
    int32_t fail_after;
    std::atomic<int32_t> calls[8];  // per operation bit, for fail_after
    // The size and modification time as the open (or the plug-in's own last change) left them,
    // and the link count the open found.
    off_t size;
    struct timespec mtime;
    nlink_t nlink;
    // The descriptor's offset as the plug-in last moved it, -1 when not known: only the plug-in
    // moves it, and a seek to where it already is (the engine seeks to 0 before and after each
    // read pass) is then answered without a call.
    int64_t offset;
};

// Whether anyone but the plug-in changed the file's bytes since it was opened. The change time
// is left out: it moves on every rename, link, unlink and chmod, none of which touches the bytes.
bool changed(const FilePlugIn *p) {
    struct stat st;
    return fstat(p->fd, &st) != 0 || st.st_size != p->size || st.st_mtim.tv_sec != p->mtime.tv_sec ||
           st.st_mtim.tv_nsec != p->mtime.tv_nsec;
}

// After the plug-in's own change: the file as it is now is the one the scan stands behind. A
// write by someone else between that change and this fstat is taken for the plug-in's own.
void settle(FilePlugIn *p) {
    struct stat st;
    if (fstat(p->fd, &st) != 0) return;
    p->size = st.st_size;
    p->mtime = st.st_mtim;
}

void moved(FilePlugIn *p, bool ok, int64_t by) { p->offset = ok && p->offset >= 0 ? p->offset + by : -1; }

FilePlugIn *state(int64_t handle) { return reinterpret_cast<FilePlugIn *>(static_cast<intptr_t>(handle)); }

int op_index(uint32_t op) { return __builtin_ctz(op); }

// The code a failing operation returns, or 0 when it is to work.
int injected(FilePlugIn *p, uint32_t op) {
    if (!(p->fail & op))
        return 0;
    if (p->calls[op_index(op)].fetch_add(1) < p->fail_after)
        return 0;
    return p->fail_code;
}

int get_size(int64_t handle, int32_t *size) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_GET_SIZE))
        return rc;
    struct stat st;
    if (size == NULL || fstat(p->fd, &st) != 0)
        return -1;
    // The 32-bit size wraps above 2 GiB, as the record's get-size does for every owner.
    *size = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    return 0;
}

int get_size_ex(int64_t handle, int64_t *size) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_GET_SIZE_EX))
        return rc;
    struct stat st;
    if (size == NULL || fstat(p->fd, &st) != 0)
        return -1;
    *size = st.st_size;
    return 0;
}

int seek(int64_t handle, int64_t offset, int32_t *position, int32_t whence) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_SEEK))
        return rc;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -1;
    off_t at = whence == SEEK_SET && offset >= 0 && offset == p->offset ? offset : lseek(p->fd, offset, whence);
    p->offset = at;
    if (at < 0)
        return -1;
    // A position beyond the 32-bit out value is reported as -1; the seek itself has happened.
    if (position != NULL)
        *position = at <= INT32_MAX ? static_cast<int32_t>(at) : -1;
    return 0;
}

int read_op(int64_t handle, void *buffer, int64_t size, int32_t *count) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_READ))
        return rc;
    if (buffer == NULL || size < 0 || count == NULL)
        return -1;
    size_t want = size > INT32_MAX ? INT32_MAX : static_cast<size_t>(size);
    ssize_t got;
    do
        got = read(p->fd, buffer, want);
    while (got < 0 && errno == EINTR);
    moved(p, got >= 0, got);
    if (got < 0)
        return -1;
    *count = static_cast<int32_t>(got);
    return 0;
}

bool write_all(int fd, const void *buffer, size_t length, size_t *written) {
    const char *at = static_cast<const char *>(buffer);
    *written = 0;
    while (*written < length) {
        ssize_t n = write(fd, at + *written, length - *written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *written += static_cast<size_t>(n);
    }
    return true;
}

int write_op(int64_t handle, const void *buffer, int64_t length, int32_t *count) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_WRITE))
        return rc;
    if (!p->writable || buffer == NULL || length < 0 || count == NULL || changed(p))
        return -1;
    size_t want = length > INT32_MAX ? INT32_MAX : static_cast<size_t>(length);
    size_t written;
    bool ok = write_all(p->fd, buffer, want, &written);
    moved(p, true, static_cast<int64_t>(written));
    settle(p);
    *count = static_cast<int32_t>(written);
    return ok ? 0 : -1;
}

int set_size(int64_t handle, int64_t size) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_SET_SIZE))
        return rc;
    if (!p->writable || size < 0 || changed(p))
        return -1;
    const int rc = ftruncate(p->fd, size) == 0 ? 0 : -1;
    settle(p);
    return rc;
}

// Reads every byte of a resource through its own plug-in.
bool read_resource(SKResourceHandle *resource, std::vector<char> &bytes) {
    SKIOPlugIn *source = resource->rh_PlugIn;
    if (source == NULL || source->cf_Seek == NULL || source->cf_Read == NULL)
        return false;
    int32_t position;
    if (source->cf_Seek(source->cf_Handle, 0, &position, SEEK_SET) != 0)
        return false;
    char block[65536];
    for (;;) {
        int32_t got = 0;
        if (source->cf_Read(source->cf_Handle, block, sizeof block, &got) != 0 || got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.insert(bytes.end(), block, block + got);
    }
}

// Removes the open file's name where it is now: the folder found from the descriptor's own path
// by the folder rule, the name there checked to hold the open file itself (not a link to it, not
// a file put there since). A file with no such path is left alone.
bool unlink_open_file(const FilePlugIn *p) {
    char leaf[NAME_MAX + 1];
    const int folder = xeld_folder_of_open(p->fd, leaf, sizeof leaf);
    if (folder < 0)
        return false;
    const bool ok = unlinkat(folder, leaf, 0) == 0;
    close(folder);
    return ok;
}

// No resource: the file goes. A resource: the file keeps its inode and owner and takes the
// resource's bytes; they are read whole first, so a failing source leaves the file as it was.
int replace(int64_t handle, SKResourceHandle *resource) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_REPLACE))
        return rc;
    if (changed(p))
        return -1;
    // Removing goes by the name the open file has now; one put in its place is left alone and the
    // caller told. What is left between the check and the unlink is a rename inside that very
    // folder, which takes write access to it (in a sticky folder, a user moves only their own
    // files): accepted.
    if (resource == NULL)
        return unlink_open_file(p) ? 0 : -1;
    std::vector<char> bytes;
    if (!p->writable || !read_resource(resource, bytes))
        return -1;
    p->offset = -1;  // the resource may be this plug-in; the offset is set again below
    if (lseek(p->fd, 0, SEEK_SET) != 0)
        return -1;
    size_t written;
    const bool ok = write_all(p->fd, bytes.data(), bytes.size(), &written) &&
                    ftruncate(p->fd, static_cast<off_t>(bytes.size())) == 0;
    settle(p);
    if (!ok || lseek(p->fd, 0, SEEK_SET) != 0)
        return -1;
    p->offset = 0;
    return 0;
}

int get_attribute(int64_t handle, int32_t request, void *record, int32_t *length) {
    FilePlugIn *p = state(handle);
    if (int rc = injected(p, SK_FILE_OP_GET_ATTRIBUTE))
        return rc;
    if (request != SK_ATTR_REQUEST_STAT || record == NULL || length == NULL || *length < SK_ATTR_RECORD_SIZE)
        return -1;
    struct stat st;
    if (fstat(p->fd, &st) != 0)
        return -1;
    char *r = static_cast<char *>(record);
    memset(r, 0, SK_ATTR_RECORD_SIZE);
    int64_t size = st.st_size, mtime = st.st_mtime;
    uint32_t mode = st.st_mode, uid = st.st_uid, gid = st.st_gid;
    uint64_t dev = st.st_dev, ino = st.st_ino, nlink = st.st_nlink;
    uint32_t flags = SK_ATTR_FLAG_NLINK_KNOWN;
    if (p->nlink > 1)
        flags |= SK_ATTR_FLAG_LINKED_AT_OPEN;
    if (st.st_size != p->size || st.st_mtim.tv_sec != p->mtime.tv_sec || st.st_mtim.tv_nsec != p->mtime.tv_nsec)
        flags |= SK_ATTR_FLAG_CHANGED;
    memcpy(r + SK_ATTR_NLINK_OFFSET, &nlink, sizeof nlink);
    memcpy(r + SK_ATTR_FLAGS_OFFSET, &flags, sizeof flags);
    memcpy(r + SK_ATTR_SIZE_OFFSET, &size, sizeof size);
    memcpy(r + SK_ATTR_MTIME_OFFSET, &mtime, sizeof mtime);
    memcpy(r + SK_ATTR_DEV_OFFSET, &dev, sizeof dev);
    memcpy(r + SK_ATTR_INO_OFFSET, &ino, sizeof ino);
    memcpy(r + SK_ATTR_MODE_OFFSET, &mode, sizeof mode);
    memcpy(r + SK_ATTR_UID_OFFSET, &uid, sizeof uid);
    memcpy(r + SK_ATTR_GID_OFFSET, &gid, sizeof gid);
    *length = SK_ATTR_RECORD_SIZE;
    return 0;
}

void release(SKIOPlugIn *plugin) {
    if (plugin == NULL)
        return;
    FilePlugIn *p = reinterpret_cast<FilePlugIn *>(plugin);
    close(p->fd);
    p->~FilePlugIn();
    free(p);
}

// Opens the regular file at path read-write, else read-only, never through a user's link;
// -1 for anything else. *st is what the open found.
int open_regular(const char *path, bool *writable, struct stat *st) {
    int fd = xeld_folder_open_file(path, O_RDWR | O_NONBLOCK);
    *writable = fd >= 0;
    if (fd < 0)
        fd = xeld_folder_open_file(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    // O_NONBLOCK kept a FIFO from blocking the open; it is left on: on a regular file it changes
    // no read or write (open(2)), and a call less pays for every file.
    return fd;
}

}  // namespace

extern "C" SKIOPlugIn *sk_file_plugin_open(const char *path, const sk_file_plugin_options *options) {
    static const sk_file_plugin_options defaults = {};
    const sk_file_plugin_options &o = options != NULL ? *options : defaults;
    if (path == NULL)
        return NULL;
    // A path the folder rule cannot reach (a link in place of the file, a user's link on the way)
    // is not opened at all: nothing is read, and nothing can be acted on.
    bool writable;
    struct stat st;
    int fd = open_regular(path, &writable, &st);
    if (fd < 0)
        return NULL;
    void *block = calloc(1, sizeof(FilePlugIn));
    if (block == NULL) {
        close(fd);
        return NULL;
    }
    FilePlugIn *p = new (block) FilePlugIn();
    p->fd = fd;
    p->offset = 0;  // a fresh descriptor
    p->writable = writable;
    p->fail = o.fail;
    p->fail_code = o.fail_code != 0 ? o.fail_code : -1;
    p->fail_after = o.fail_after;
    p->size = st.st_size;
    p->mtime = st.st_mtim;
    p->nlink = st.st_nlink;

    SKIOPlugIn &r = p->record;
    r.cf_Size = o.record_size != 0 ? o.record_size : sizeof(SKIOPlugIn);
    r.cf_Handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
    auto keep = [&o](uint32_t op) { return !(o.omit & op); };
    r.cf_GetSize = keep(SK_FILE_OP_GET_SIZE) ? get_size : NULL;
    r.cf_Seek = keep(SK_FILE_OP_SEEK) ? seek : NULL;
    r.cf_Read = keep(SK_FILE_OP_READ) ? read_op : NULL;
    r.cf_Write = keep(SK_FILE_OP_WRITE) ? write_op : NULL;
    r.cf_Release = release;
    r.cf_GetSizeEx = keep(SK_FILE_OP_GET_SIZE_EX) ? get_size_ex : NULL;
    r.cf_SetSize = keep(SK_FILE_OP_SET_SIZE) ? set_size : NULL;
    r.cf_Replace = keep(SK_FILE_OP_REPLACE) ? replace : NULL;
    r.cf_GetAttribute = keep(SK_FILE_OP_GET_ATTRIBUTE) ? get_attribute : NULL;
    return &r;
}
