// Direct reads of a scanned file through its file access plug-in. A count beyond the size asked
// is a broken plug-in: taken as a failed read, as the stream driver does.
#include "plugin_io.h"

#include "xeld_log.h"

bool plugin_seek(SKIOPlugIn *plugin, int64_t offset, int32_t whence, int64_t expect) {
    int32_t position = 0;
    int rc = plugin && plugin->cf_Seek && plugin->cf_Read
                 ? plugin->cf_Seek(plugin->cf_Handle, offset, &position, whence)
                 : -22;
    if (rc == 0 && position == expect) return true;
    XELD_LOG(LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", (int)position, rc);
    return false;
}

int64_t plugin_read(SKIOPlugIn *plugin, void *buffer, size_t size) {
    int32_t got = 0;
    int rc = plugin && plugin->cf_Read ? plugin->cf_Read(plugin->cf_Handle, buffer, (int64_t)size, &got) : -22;
    if (rc == 0 && got >= 0 && (size_t)got <= size) return got;
    XELD_LOG(LOG_ERR, "ioplugin->cf_Read() failed: %d", rc != 0 ? rc : -5);
    return -1;
}

int64_t plugin_read_full(SKIOPlugIn *plugin, void *buffer, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        int64_t got = plugin_read(plugin, static_cast<uint8_t *>(buffer) + filled, size - filled);
        if (got < 0) return -1;
        if (got == 0) break;
        filled += (size_t)got;
    }
    return (int64_t)filled;
}
