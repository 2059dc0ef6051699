// Stand-in for the scan engine's file access plug-in record: the handle and operations through
// which the engine and the daemon read, rewrite and release a file that a scan request names.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SKIOPlugIn SKIOPlugIn;

// Each operation returns 0 on success.
struct SKIOPlugIn {
    uint32_t cf_Size;   // size of the record in bytes, 72
    int64_t cf_Handle;  // the owner's handle of the file
    int (*cf_GetSize)(int64_t handle, int32_t *size);
    int (*cf_Seek)(int64_t handle, int64_t offset, int32_t *position, int32_t whence);
    int (*cf_Read)(int64_t handle, void *buffer, int64_t size, int32_t *count);
    int (*cf_Write)(int64_t handle, const void *buffer, int64_t length, int32_t *count);
    int (*cf_SetSize)(int64_t handle, int64_t size);
    int (*cf_Replace)(int64_t handle, void *resource);  // no resource: remove the file
    void (*cf_Release)(SKIOPlugIn *plugin);             // none: the record is plain heap memory
};

#ifdef __cplusplus
}
#endif
