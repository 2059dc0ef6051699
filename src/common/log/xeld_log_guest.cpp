// The guest list file "<process name>-guest.ini" in the working directory: one guest uuid a line,
// matched exactly (no trimming). Read and used by the writer thread only, so nothing about the
// file may hold the writer up or take its memory: only a regular file of at most 1 MB is read.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "xeld_log_internal.h"
#include "xeld_prefix.h"
#include "../xeld_read_fully.h"

namespace {

char *uuid_contents;   // the list file's last contents
char **uuid_filter;    // its lines
bool list_status_known;
time_t list_mtime;     // modification time of the last status seen

// A list of uuids; a larger file is no guest list.
const off_t kGuestListMaxBytes = 1 << 20;

void DropList() {
    g_free(uuid_contents);
    uuid_contents = NULL;
    g_strfreev(uuid_filter);
    uuid_filter = NULL;
}

}  // namespace

void xeld_log_monitor(FILE *main_log) {
    std::string list = XELDPrefix::GetInstance()->GetProcessName() + "-guest.ini";
    const char *path = list.c_str();
    int old_time = list_status_known ? (int)list_mtime : 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (uuid_contents || uuid_filter) {
            DropList();
            list_status_known = false;
            XELD_LOG_DIRECT(main_log, ">> LOG: %s modifytime changed! %d -> %d done", path, old_time, 0);
        }
        return;
    }
    if (list_status_known && st.st_mtime == list_mtime) return;

    int new_time = (int)st.st_mtime;
    XELD_LOG_DIRECT(main_log, ">> LOG: %s modifytime changed! %d -> %d", path, old_time, new_time);
    // Not waiting for a FIFO's writer; what the open finds is checked, not what stat saw.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DropList();
        list_status_known = true;
        list_mtime = st.st_mtime;
        XELD_LOG_DIRECT(main_log, ">> LOG: %s modifytime changed! %d -> %d done", path, old_time, new_time);
        return;
    }
    struct stat opened = {};
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    if (!regular || opened.st_size > kGuestListMaxBytes) {
        // The previous list stays. The refused status is remembered, so the line comes once per
        // change of the file rather than at every check.
        if (!regular)
            XELD_LOG_DIRECT(main_log, ">> LOG: %s is not a regular file, previous list kept", path);
        else
            XELD_LOG_DIRECT(main_log, ">> LOG: %s is too large: %lld bytes, at most %lld, previous list kept", path,
                            (long long)opened.st_size, (long long)kGuestListMaxBytes);
        close(fd);
        list_status_known = true;
        list_mtime = st.st_mtime;
        return;
    }
    size_t size = (size_t)opened.st_size;
    char *contents = (char *)g_malloc(size + 1);
    size_t got = xeld_read_fully(fd, contents, size);
    close(fd);
    // An emptied file reads as an error too: the previous list stays and is tried again.
    if (size == 0 || got != size) {
        XELD_LOG_DIRECT(main_log, ">> LOG: fread(%s) error %d", path, (int)got);
        g_free(contents);
        return;
    }
    contents[size] = '\0';
    XELD_LOG_DIRECT(main_log, ">> LOG: %s", contents);
    DropList();
    uuid_contents = contents;
    uuid_filter = g_strsplit(contents, "\n", -1);
    list_status_known = true;
    list_mtime = st.st_mtime;
    XELD_LOG_DIRECT(main_log, ">> LOG: %s modifytime changed! %d -> %d done", path, new_time, new_time);
}

bool xeld_log_guest_listed(const char *uuid) {
    if (!uuid_filter) return false;
    for (char **line = uuid_filter; *line; line++)
        if (strcmp(*line, uuid) == 0) return true;
    return false;
}
