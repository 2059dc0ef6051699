// Stand-in file access plug-in over a real file: makes the full 112-byte SKIOPlugIn record. The
// record and the plug-in's state are one allocation; cf_Release closes the file and frees both.
#pragma once

#include <stdint.h>

#include "sk_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// The record's operations, as bits for leaving them out or making them fail.
#define SK_FILE_OP_GET_SIZE 0x001u
#define SK_FILE_OP_SEEK 0x002u
#define SK_FILE_OP_READ 0x004u
#define SK_FILE_OP_WRITE 0x008u
#define SK_FILE_OP_GET_SIZE_EX 0x010u
#define SK_FILE_OP_SET_SIZE 0x020u
#define SK_FILE_OP_REPLACE 0x040u
#define SK_FILE_OP_GET_ATTRIBUTE 0x080u

typedef struct sk_file_plugin_options {
    uint32_t omit;         // SK_FILE_OP_* entries left NULL
    uint32_t fail;         // SK_FILE_OP_* entries that fail
    int32_t fail_code;     // what a failing entry returns; 0 stands for -1
    int32_t fail_after;    // calls of each failing entry that still succeed before it fails
    uint32_t record_size;  // the size word; 0 stands for the whole record
} sk_file_plugin_options;

// Opens path read-write, else read-only (writes then fail); NULL when it cannot be opened.
// options may be NULL: every operation present and working.
SKIOPlugIn *sk_file_plugin_open(const char *path, const sk_file_plugin_options *options);

#ifdef __cplusplus
}
#endif
