// Reaching a file's folder without following a link that anyone but root could have made: the
// one way the daemon, running as root over users' files, gets to a folder it then acts in (open,
// remove, restore), always relative to the descriptor this returns, never by the path again.
#pragma once

#include <stddef.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

#define XELD_FOLDER_MAX_LINKS 40  // links followed in one walk, as the kernel bounds them

// Opens folder (absolute, or relative to the working directory) as an O_PATH directory
// descriptor. A symbolic link on the way is followed only when the link itself and the folder
// holding it are both root's, and that folder is not on procfs (whose links are magic). -1 with
// errno set (ELOOP: a link refused or too many).
XELD_API int xeld_folder_open(const char *folder);

// Opens the folder that holds path's last component, as xeld_folder_open does, and points *leaf
// at that component inside path. -1 with errno set; EINVAL when the last component is empty,
// "." or "..".
XELD_API int xeld_folder_of(const char *path, const char **leaf);

// Opens the existing file at path with flags (O_NOFOLLOW and O_CLOEXEC added, O_CREAT dropped):
// one openat2 that refuses every link, or where a link on the way refuses it, openat in the
// folder xeld_folder_of reaches. The descriptor, else -1 with errno set.
XELD_API int xeld_folder_open_file(const char *path, int flags);

// The folder that holds the open file fd now, found from the descriptor's own current path and
// reached by the folder rule, with the file's name there in leaf (room bytes), checked to name fd's
// very file (device and inode). -1 with errno set when the file has no such path now: removed,
// a text that is cut or ends in " (deleted)", a folder the rule cannot reach, another file there.
XELD_API int xeld_folder_of_open(int fd, char *leaf, size_t room);

XELD_EXTERN_C_END
