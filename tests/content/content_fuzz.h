// What the content inspection's fuzz targets share: the built-in tables with every log line
// formatted and dropped, and the input's file as a memory file behind the file access plug-in.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bt_builtins.h"
#include "sk_file_plugin.h"
#include "xeld_log.h"

namespace content_fuzz {

inline void check(bool ok) {
    if (!ok) abort();
}

inline void drop_line(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Once per process: every log line formatted, none written; the built-in tables compiled.
inline void setup() {
    static const bool built = [] {
        xeld_log_mask = 0xff;
        g_log_set_default_handler(drop_line, nullptr);
        return bt_builtins_init() == 0;
    }();
    check(built);
}

// The bytes as a file of their own, open through the file plug-in; closed at the end.
class MemoryFile {
public:
    MemoryFile(const uint8_t *data, size_t size) {
        fd_ = memfd_create("fuzzed", 0);
        check(fd_ >= 0);
        check(write(fd_, data, size) == (ssize_t)size);
        snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
        plugin_ = sk_file_plugin_open(path_, nullptr);
        check(plugin_ != nullptr);
    }
    ~MemoryFile() {
        plugin_->cf_Release(plugin_);
        close(fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    SKIOPlugIn *plugin() const { return plugin_; }
    const char *path() const { return path_; }

private:
    int fd_ = -1;
    char path_[64];
    SKIOPlugIn *plugin_ = nullptr;
};

}  // namespace content_fuzz
