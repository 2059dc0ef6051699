// Opening a file that must be regular without waiting on whatever else sits at its path. The
// check is made on the open descriptor, never on the path again.
#include "xeld_open_regular.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int xeld_open_regular(const char *path, int flags, mode_t mode, struct stat *st, int *not_regular) {
    if (not_regular) *not_regular = 0;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NONBLOCK stays on the descriptor: reads and writes of a regular file never see it.
    const int fd = open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat found;
    if (fstat(fd, &found) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(found.st_mode)) {
        close(fd);
        if (not_regular) *not_regular = 1;
        errno = EINVAL;
        return -1;
    }
    if (truncate && found.st_size != 0) {
        if (ftruncate(fd, 0) != 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        found.st_size = 0;
    }
    if (st) *st = found;
    return fd;
}

FILE *xeld_fopen_regular(const char *path, const char *how, int *not_regular) {
    if (not_regular) *not_regular = 0;
    int flags;
    if (how && strcmp(how, "r") == 0)
        flags = O_RDONLY;
    else if (how && strcmp(how, "w") == 0)
        flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    else if (how && strcmp(how, "a") == 0)
        flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
    else {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = xeld_open_regular(path, flags, 0644, nullptr, not_regular);
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, how);
    if (!file) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}
