// Records that other modules exchange with the agent bridge (cmd_handler, 0x132000): the
// quarantine-full notice it receives and the custom detection list files it writes for the
// scan engine manager. Both are in host byte order.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "xeld_types.h"

// Payload of XELD_EVENT_CMD_HANDLER_QUARANTINE_FULL, allocated zeroed and released with free.
typedef struct xeld_qtn_full_t {
    KvAm_VmId uuid;          // VM of the refused file; last byte always NUL
    int32_t scope;           // 0: the whole quarantine's limit; otherwise the VM's own
    uint64_t used_kb;        // space in use at the check, without the file
    uint64_t max_space_mb;
    uint64_t file_size;      // bytes of the refused file
} xeld_qtn_full_t;
static_assert(offsetof(xeld_qtn_full_t, scope) == 48, "scope after the VM id");
static_assert(offsetof(xeld_qtn_full_t, used_kb) == 56, "64-bit fields aligned");
static_assert(sizeof(xeld_qtn_full_t) == 80, "notice record");

// Custom detection list files in the working directory: a 32-bit entry count, then the entries.
// Source type 0 goes to the VKF file, every other to the UDF file; a list without entries has
// no file.
#define XELD_VASKEN_LIST_VKF_FILE "VaskenListVKF.dat"
#define XELD_VASKEN_LIST_UDF_FILE "VaskenListUDF.dat"

typedef struct xeld_vasken_entry_t {
    uint32_t filter_crc;
    int32_t source_type;
    int32_t detected_action;   // daemon action code; 255 when the agent's is out of range
    uint8_t zero1[4];
    int64_t expire_time;
    uint8_t sha1[20];
    char rule_name[17];        // at most 16 characters and a NUL
    uint8_t zero2[3];
} xeld_vasken_entry_t;
static_assert(offsetof(xeld_vasken_entry_t, expire_time) == 16, "expiry time");
static_assert(offsetof(xeld_vasken_entry_t, sha1) == 24, "SHA-1");
static_assert(offsetof(xeld_vasken_entry_t, rule_name) == 44, "rule name");
static_assert(sizeof(xeld_vasken_entry_t) == 64, "one entry");
