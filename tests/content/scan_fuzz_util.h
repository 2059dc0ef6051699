// What the content scanners' fuzz targets share: a failed check aborts, the built-in tables are
// built once with every log line formatted (and dropped), and the file is a memory file read
// through the real file access plug-in (a file of its own under /tmp: the plug-in opens no link,
// so not the memory file's /proc/self/fd name).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bt_builtins.h"
#include "scan_stream.h"
#include "sk_file_plugin.h"

namespace scan_fuzz {

inline void check(bool ok) {
    if (!ok) abort();
}

inline void drop_line(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Once per process: the tables, and the log mask that formats every line.
inline void init_once() {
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
    MemoryFile(const uint8_t *bytes, size_t n) {
        snprintf(path_, sizeof path_, "/tmp/xeld-scan-fuzz-XXXXXX");
        fd_ = mkstemp(path_);
        check(fd_ >= 0);
        check(write(fd_, bytes, n) == (ssize_t)n);
        plugin_ = sk_file_plugin_open(path_, nullptr);
        check(plugin_ != nullptr);
    }
    ~MemoryFile() {
        plugin_->cf_Release(plugin_);
        close(fd_);
        unlink(path_);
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

// scan_file over the bytes as a file.
inline int scan_memory_file(const uint8_t *bytes, size_t n, size_t limit, int encoding, scan_fn scan) {
    MemoryFile file(bytes, n);
    return scan_file(file.plugin(), file.path(), limit, encoding, scan);
}

}  // namespace scan_fuzz
