// Direct reads of a scanned file through its file access plug-in, for the checks that read the
// plug-in themselves instead of through scan_file. Failures are logged at severity 3 with the
// operation's name; a record without seek or read fails like a failed call (-22).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sk_ioplugin.h"

// Seeks to offset from whence (0 the start, 2 the end); true when done and at position expect.
bool plugin_seek(SKIOPlugIn *plugin, int64_t offset, int32_t whence, int64_t expect);
// Reads up to size bytes into buffer: the bytes read (0 at the end), or -1 after a failure.
int64_t plugin_read(SKIOPlugIn *plugin, void *buffer, size_t size);
// Reads until size bytes or the end: the bytes read, or -1 after a failure.
int64_t plugin_read_full(SKIOPlugIn *plugin, void *buffer, size_t size);
