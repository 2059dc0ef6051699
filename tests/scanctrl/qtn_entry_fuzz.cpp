// Fuzz target of what a restore reads back from an entry's files: the first byte picks the
// ".inf" text (the path a restore goes to) or the backup's bytes as the engine stand-in decodes
// them.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine.h"
#include "scanctrl_quarantine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    if (data[0] % 2 == 0) {
        char path[64];  // small, so that paths past the room are tried
        const int n = quarantine_parse_inf(bytes, length, path, sizeof path);
        if (n > 0 && (strlen(path) != (size_t)n || memcmp(path, bytes, (size_t)n) != 0)) abort();
        if (n == 0 && length > 0 && memchr(bytes, '\0', length) != bytes) abort();
        return 0;
    }
    SKBackupFileInfo info;
    sk::Bytes content;
    if (!sk::decode_backup_bytes(sk::Bytes(data + 1, data + size), info, content)) return 0;
    // Every text read back ends inside its field.
    if (strnlen(info.FileName, sizeof info.FileName) == sizeof info.FileName ||
        strnlen(info.PlatformName, sizeof info.PlatformName) == sizeof info.PlatformName)
        abort();
    if (content.size() > length) abort();
    return 0;
}
