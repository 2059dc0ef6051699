// Stand-in for the scan engine's file access plug-in record: the handle and operations through
// which the engine and the daemon read, rewrite and release a file. The first 72 bytes are the
// head every owner fills; an entry beyond it is used only when the size word covers it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SKIOPlugIn SKIOPlugIn;
typedef struct SKResourceHandle SKResourceHandle;

// Each operation returns 0 on success.
struct SKIOPlugIn {
    uint32_t cf_Size;   // bytes of the record its owner filled: 72 (the head) or 112
    int64_t cf_Handle;  // the owner's handle of the file
    int (*cf_GetSize)(int64_t handle, int32_t *size);
    int (*cf_Seek)(int64_t handle, int64_t offset, int32_t *position, int32_t whence);
    int (*cf_Read)(int64_t handle, void *buffer, int64_t size, int32_t *count);
    int (*cf_Write)(int64_t handle, const void *buffer, int64_t length, int32_t *count);
    uint64_t cf_Reserved[3];  // zero
    // Beyond the head.
    void (*cf_Release)(SKIOPlugIn *plugin);  // none: the record is plain heap memory
    int (*cf_GetSizeEx)(int64_t handle, int64_t *size);
    int (*cf_SetSize)(int64_t handle, int64_t size);
    int (*cf_Replace)(int64_t handle, SKResourceHandle *resource);  // none: remove the file
    // request SK_ATTR_REQUEST_STAT; *length is the record's room in, the bytes filled out
    int (*cf_GetAttribute)(int64_t handle, int32_t request, void *record, int32_t *length);
};

#define SK_IOPLUGIN_HEAD_SIZE 72u

// Whether the record has the entry `field` beyond the head: its size word covers it and it is set.
#define SK_IOPLUGIN_HAS(plugin, field)                                                 \
    ((plugin)->cf_Size >= offsetof(SKIOPlugIn, field) + sizeof((plugin)->field) && \
     (plugin)->field != NULL)

// Attribute request and record (cf_GetAttribute): 104 bytes, host byte order.
#define SK_ATTR_REQUEST_STAT 4096
#define SK_ATTR_RECORD_SIZE 104
#define SK_ATTR_SIZE_OFFSET 0    // int64 file size
#define SK_ATTR_MTIME_OFFSET 8   // int64 modification time, seconds
#define SK_ATTR_MODE_OFFSET 32   // uint32 file mode
#define SK_ATTR_UID_OFFSET 40    // uint32 owner's user id
#define SK_ATTR_GID_OFFSET 44    // uint32 group id
#define SK_ATTR_DEV_OFFSET 48    // uint64 device of the open file, 0 when not known
#define SK_ATTR_INO_OFFSET 56    // uint64 inode of the open file, 0 when not known
#define SK_ATTR_NLINK_OFFSET 64  // uint64 link count of the open file, when its flag says known
#define SK_ATTR_FLAGS_OFFSET 72  // uint32 SK_ATTR_FLAG_* bits; 0 (unknown, unchanged) from older owners
#define SK_ATTR_FLAG_NLINK_KNOWN 0x1u
// The size or the modification time moved since the open (or since the plug-in's own last change
// of the file): the bytes are no longer those the scan read.
#define SK_ATTR_FLAG_CHANGED 0x2u
// The file had more than one name when the plug-in opened it: another name may be anyone's.
#define SK_ATTR_FLAG_LINKED_AT_OPEN 0x4u

// An open engine resource (SKOpenResource), also what a plug-in's replace receives: the bytes
// behind it are read through its own plug-in.
struct SKResourceHandle {
    int32_t rh_DataType;  // data type once the engine has read it, -1 before
    int32_t rh_DataSubType;
    SKIOPlugIn *rh_PlugIn;
    void *rh_Engine;  // the engine's own part
};

#ifdef __cplusplus
}

static_assert(offsetof(SKIOPlugIn, cf_Handle) == 8, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_GetSize) == 16, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_Seek) == 24, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_Read) == 32, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_Write) == 40, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_Reserved) == 48, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_Release) == SK_IOPLUGIN_HEAD_SIZE, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_GetSizeEx) == 80, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_SetSize) == 88, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_Replace) == 96, "SKIOPlugIn layout");
static_assert(offsetof(SKIOPlugIn, cf_GetAttribute) == 104, "SKIOPlugIn layout");
#endif
