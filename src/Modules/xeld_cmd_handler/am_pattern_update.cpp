// The pattern update: the links from the working directory to the files of "../patterns", then
// the scan control module's reload of its patterns. The links take no lock; a name that does not
// fit the 128-byte path buffers is left alone rather than cut into the name of another file.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "am_command_events.h"
#include "am_commands.h"
#include "cmd_handler_hooks.h"
#include "xeld_event_ids.h"
#include "xeld_log.h"

namespace {

const size_t kPathSize = 128;
const char kPatternDir[] = "../patterns";

bool IsDotOrDotDot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Formats into a path buffer; false (logged) when the path does not fit.
bool FormPath(char (&path)[kPathSize], const char *prefix, const char *name) {
    const int n = snprintf(path, sizeof path, "%s%s", prefix, name);
    if (n >= 0 && (size_t)n < sizeof path) return true;
    XELD_LOG(LOG_ERR, "pattern link of [%s%s] does not fit %zu bytes: left alone", prefix, name, sizeof path);
    return false;
}

// Links of the working directory that point into the pattern folder go; other entries stay.
void RemovePatternLinks() {
    DIR *dir = opendir(".");
    if (!dir) return;
    while (struct dirent *entry = readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name)) continue;
        char path[kPathSize];
        if (!FormPath(path, "", entry->d_name)) continue;
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        char target[kPathSize];
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0) continue;
        target[n] = '\0';
        if (strncmp(target, kPatternDir, sizeof kPatternDir - 1) != 0) continue;
        XELD_LOG(LOG_DEBUG, "remove existing symbolic link=%s", path);
        unlink(path);
    }
    closedir(dir);
}

}  // namespace

int build_pattern_softlinks() {
    RemovePatternLinks();
    DIR *dir = opendir(kPatternDir);
    if (!dir) return 0;
    int rc = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name)) continue;
        char oldpath[kPathSize], newpath[kPathSize];
        if (!FormPath(oldpath, "../patterns/", entry->d_name) || !FormPath(newpath, "", entry->d_name)) continue;
        rc = symlink(oldpath, newpath);
        if (rc != 0) {
            const int error = errno;
            XELD_LOG(LOG_ERR, "%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d", strerror(error), error,
                     oldpath, newpath, rc);
            break;
        }
        XELD_LOG(LOG_DEBUG, "oldpath=%s, newpath=%s symlink() succeeded", oldpath, newpath);
    }
    closedir(dir);
    return rc;
}

int32_t am_update_pattern() {
    static const char name[] = "am_update_pattern";
    if (!should_execute_ipc_command(name)) return -1;
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s() doing", name);
    build_pattern_softlinks();
    xeld_event *event = new_command_event(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_PATTERN_UPDATE,
                                          XELD_MODULE_ID_MAIN);
    if (!event) return -1;
    if (deliver_event(event) != 0) return -1;
    XELD_LOG(LOG_NOTICE, "cmd_handler - %s() done", name);
    return 0;
}
