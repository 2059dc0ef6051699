// Inside the library: reading a whole file from its descriptor, a read interrupted by a signal
// going on where it stopped.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

// Bytes read into area, up to size; fewer when the file ends first or a read fails.
inline size_t xeld_read_fully(int fd, void *area, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, static_cast<char *>(area) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    return got;
}
