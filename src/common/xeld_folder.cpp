// Folders reached without a user's link: openat2 refusing every link first (the common case
// costs one call), then a walk component by component that follows root's links in root's
// folders only (none on procfs), so that a system link such as /home -> /data/home keeps working.
// Files are opened the same way, and an open file's folder is found again from its descriptor.
#include "xeld_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <string>

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr char kDeleted[] = " (deleted)";

// openat2 from the working directory refusing every link, magic ones included; never creates.
int OpenNoLinks(const char *path, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

// Whether the folder at is on procfs, where a link is a process's view (its root, its working
// folder, its descriptors) and its text names something else than what the kernel follows.
bool OnProcfs(int at) {
    struct statfs fs;
    return fstatfs(at, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Pushes the components of path in front of pending, in order.
void PushFront(std::deque<std::string> &pending, const char *path) {
    std::deque<std::string> parts;
    for (const char *p = path; *p != '\0';) {
        const char *slash = strchr(p, '/');
        const size_t n = slash ? (size_t)(slash - p) : strlen(p);
        if (n > 0 && !(n == 1 && p[0] == '.')) parts.emplace_back(p, n);
        p += n;
        if (*p == '/') p++;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

int Fail(int fd, int error) {
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

// One component at a time from "/" or the working directory. A link is looked at on its own
// descriptor (its owner by fstat, its target by readlinkat), so what is checked is what is read.
int Walk(const char *folder) {
    int at = open(folder[0] == '/' ? "/" : ".", kFolderFlags);
    if (at < 0) return -1;
    std::deque<std::string> pending;
    PushFront(pending, folder);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        const int next = openat(at, name.c_str(), kFolderFlags | O_NOFOLLOW);
        if (next >= 0) {
            close(at);
            at = next;
            continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return Fail(at, errno);
        const int link = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat held, holder;
        if (link < 0 || fstat(link, &held) != 0 || !S_ISLNK(held.st_mode)) {
            if (link >= 0) close(link);
            return Fail(at, ENOTDIR);
        }
        const bool roots = held.st_uid == 0 && fstat(at, &holder) == 0 && holder.st_uid == 0 && !OnProcfs(at);
        char target[PATH_MAX];
        const ssize_t n = roots && ++links <= XELD_FOLDER_MAX_LINKS ? readlinkat(link, "", target, sizeof target - 1) : -1;
        close(link);
        if (n <= 0) return Fail(at, ELOOP);
        target[n] = '\0';
        PushFront(pending, target);
        if (target[0] == '/') {
            close(at);
            at = open("/", kFolderFlags);
            if (at < 0) return -1;
        }
    }
    return at;
}

}  // namespace

int xeld_folder_open(const char *folder) {
    if (folder == nullptr || *folder == '\0') return Fail(-1, EINVAL);
    const int fd = OpenNoLinks(folder, kFolderFlags);
    if (fd >= 0 || (errno != ELOOP && errno != ENOSYS)) return fd;
    return Walk(folder);
}

int xeld_folder_of(const char *path, const char **leaf) {
    if (path == nullptr || leaf == nullptr) return Fail(-1, EINVAL);
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return Fail(-1, EINVAL);
    *leaf = name;
    if (slash == nullptr) return xeld_folder_open(".");
    if (slash == path) return xeld_folder_open("/");
    // On the stack: this is on the path of every file a scan opens.
    char folder[PATH_MAX];
    const size_t n = (size_t)(slash - path);
    if (n >= sizeof folder) return Fail(-1, ENAMETOOLONG);
    memcpy(folder, path, n);
    folder[n] = '\0';
    return xeld_folder_open(folder);
}

int xeld_folder_open_file(const char *path, int flags) {
    if (path == nullptr || *path == '\0') return Fail(-1, EINVAL);
    flags = (flags & ~(O_CREAT | O_TMPFILE)) | O_NOFOLLOW | O_CLOEXEC;
    const int fd = OpenNoLinks(path, flags);
    if (fd >= 0 || (errno != ELOOP && errno != ENOSYS)) return fd;
    const char *leaf = nullptr;
    const int folder = xeld_folder_of(path, &leaf);
    if (folder < 0) return -1;
    const int opened = openat(folder, leaf, flags);
    const int error = errno;
    close(folder);
    errno = error;
    return opened;
}

int xeld_folder_of_open(int fd, char *leaf, size_t room) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // PATH_MAX + 1: a text that fills it is cut, and a cut text names some other file.
    char path[PATH_MAX + 1];
    const ssize_t n = readlink(proc, path, sizeof path);
    if (n <= 0 || (size_t)n >= sizeof path || path[0] != '/') return Fail(-1, ENOENT);
    path[n] = '\0';
    const size_t tail = sizeof kDeleted - 1;
    if ((size_t)n >= tail && memcmp(path + n - tail, kDeleted, tail) == 0) return Fail(-1, ENOENT);
    const char *name = nullptr;
    const int folder = xeld_folder_of(path, &name);
    if (folder < 0) return -1;
    const size_t length = strlen(name);
    struct stat at, open;
    if (length >= room || fstatat(folder, name, &at, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fd, &open) != 0 ||
        at.st_dev != open.st_dev || at.st_ino != open.st_ino)
        return Fail(folder, ENOENT);
    memcpy(leaf, name, length + 1);
    return folder;
}
