// What the content scanners' fuzz targets share: a failed check aborts, the built-in tables are
// built once with every log line formatted (and dropped), and the file is scanned from a memory
// file through the real file access plug-in.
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

// scan_file over the bytes as a file.
inline int scan_memory_file(const uint8_t *bytes, size_t n, size_t limit, int encoding, scan_fn scan) {
    int fd = memfd_create("scanned", 0);
    check(fd >= 0);
    check(write(fd, bytes, n) == (ssize_t)n);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    SKIOPlugIn *plugin = sk_file_plugin_open(path, nullptr);
    check(plugin != nullptr);
    int result = scan_file(plugin, path, limit, encoding, scan);
    plugin->cf_Release(plugin);
    close(fd);
    return result;
}

}  // namespace scan_fuzz
