// Log files and their rotation: "<dir>/<name>.log" is live, "<dir>/<name>-01.log" the newest
// rotated copy. A rotation uses the count and size its record took when it was made; its status
// lines go into the previous file, which is still open.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "xeld_log_internal.h"
#include "xeld_prefix.h"

namespace {

std::string LivePath(const xeld_log_info *info) {
    return std::string(xeld_log_path ? xeld_log_path : ".") + "/" + info->name + ".log";
}

std::string RotatedPath(const xeld_log_info *info, int k) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "-%02d.log", k);
    return std::string(xeld_log_path ? xeld_log_path : ".") + "/" + info->name + suffix;
}

// Moves copy k-1 (the live file for k = 1) to copy k, the old copy k deleted first.
void ShiftCopy(const xeld_log_info *info, int k) {
    std::string source = k == 1 ? LivePath(info) : RotatedPath(info, k - 1);
    std::string target = RotatedPath(info, k);
    FILE *status = info->file;
    if (access(source.c_str(), F_OK) != 0) {
        int err = errno;
        XELD_LOG_DIRECT(status, "acceess file %s failed (%d) %s", source.c_str(), err, g_strerror(err));
        return;
    }
    if (access(target.c_str(), F_OK) == 0 && unlink(target.c_str()) != 0) {
        int err = errno;
        XELD_LOG_DIRECT(status, "delete file %s failed (%d) %s", target.c_str(), err, g_strerror(err));
        return;
    }
    if (rename(source.c_str(), target.c_str()) == 0) {
        XELD_LOG_DIRECT(status, "mv %s -> %s success", source.c_str(), target.c_str());
    } else {
        int err = errno;
        XELD_LOG_DIRECT(status, "mv %s -> %s failed (%d) %s", source.c_str(), target.c_str(), err,
                        g_strerror(err));
    }
}

}  // namespace

static void xeld_log_open(xeld_log_info *info) {
    std::string path = LivePath(info);
    info->file = fopen(path.c_str(), "a");
    if (info->file)
        xeld_log_console_printf(XELD_CONSOLE_ERR, "fopen %s ok.\n", path.c_str());
    else
        xeld_log_console_printf(XELD_CONSOLE_ERR, ">> ERROR fopen %s failed.\n", path.c_str());
}

static void xeld_log_close(xeld_log_info *info) {
    xeld_log_info_flush(info);
    if (info->file) fclose(info->file);
    info->file = NULL;
}

static_assert(XELD_LOG_LINE_MAX <= XELD_LOG_BATCH_MAX, "a batch holds at least one line");

void xeld_log_info_put(xeld_log_info *info, const char *line, size_t length) {
    if (info->batched + length > sizeof info->batch) xeld_log_info_flush(info);
    memcpy(info->batch + info->batched, line, length);
    info->batched += length;
}

void xeld_log_info_flush(xeld_log_info *info) {
    // Without a file (its open failed) the lines are lost, as they always were.
    xeld_log_write_lines(info->file, info->batch, info->batched);
    info->batched = 0;
}

xeld_log_info *xeld_log_info_new(const char *uuid) {
    xeld_log_info *info = (xeld_log_info *)calloc(1, sizeof(*info));
    if (!info) return NULL;
    std::string process = XELDPrefix::GetInstance()->GetProcessName();
    info->uuid = uuid ? g_strdup(uuid) : NULL;
    info->name = uuid ? g_strdup_printf("%s-guest-%s", process.c_str(), uuid) : g_strdup(process.c_str());
    info->count = xeld_log_file_count;
    info->size = xeld_log_file_MB;
    xeld_log_open(info);
    return info;
}

void xeld_log_info_delete(xeld_log_info *info) {
    if (!info) return;
    xeld_log_close(info);
    g_free(info->uuid);
    g_free(info->name);
    free(info);
}

void xeld_log_rotate(xeld_log_info *info) {
    // The lines gathered so far belong before the status line and into the file being rotated.
    xeld_log_info_flush(info);
    xeld_log_counters counters = xeld_log_read_counters();
    if (!info->file) {
        xeld_log_console_printf(XELD_CONSOLE_ERR, ">> ERROR Check log rotate %s %d/%d drop:%d\n", info->name,
                                info->rotations, info->count, counters.dropped);
        // A live file that could not be reopened after a rotation is tried again at every check,
        // so one failed open does not lose the log for good.
        xeld_log_open(info);
        if (!info->file) return;
    }
    // The lines standard output could not take follow the counts of the line's usual form.
    XELD_LOG_DIRECT(info->file, "Check log rotate %s %d/%d drop:%d %d/%d/%d stdout lost:%d", info->name,
                    info->rotations, info->count, counters.dropped, counters.created,
                    counters.deleted, counters.failed, xeld_log_stdout_lost());

    std::string live = LivePath(info);
    struct stat st;
    if (stat(live.c_str(), &st) != 0) {
        XELD_LOG_DIRECT(info->file, "xeld_log_rotate() - stat %s", live.c_str());
        return;
    }
    if (st.st_size < (off_t)info->size * 1048576) return;
    if (info->count < 2) {
        XELD_LOG_DIRECT(info->file, "Disable log rotate because log count = %d", xeld_log_file_count);
        return;
    }

    if (info->rotations < info->count - 1) info->rotations++;
    for (int k = info->count - 1; k >= 1; k--) ShiftCopy(info, k);

    FILE *previous = info->file;
    xeld_log_open(info);
    fclose(previous);
}
