// Opening the files the daemon reads (and its own files it writes) at start or reload, when anyone
// able to write their folder could have put a FIFO, a device node or a folder in their place.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Opens path with flags (O_RDONLY, or O_WRONLY with O_CREAT or O_APPEND) plus O_NONBLOCK and
// O_CLOEXEC, and keeps the descriptor only when it names a regular file: a FIFO's open never waits
// for a writer, a device is never read. Returns the descriptor, with *st (when not NULL) holding
// what fstat found; else -1 with *not_regular (when not NULL) 1 for a file opened and refused, 0
// with errno set for a failed open. O_TRUNC is applied only once the file is found regular.
XELD_API int xeld_open_regular(const char *path, int flags, mode_t mode, struct stat *st, int *not_regular);

// The same as a stream: how "r", "w" (created 0644, emptied once found regular) and "a" (created
// 0644) open; "w" and "a" never follow a link at the path. NULL as above.
XELD_API FILE *xeld_fopen_regular(const char *path, const char *how, int *not_regular);

XELD_EXTERN_C_END
