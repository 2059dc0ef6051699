// Records that other modules and the agent exchange with the agent bridge (cmd_handler,
// 0x132000): the headers of its command socket and event channels, the quarantine-full notice it
// receives and the custom detection list files it writes for the scan engine manager. All are in
// host byte order (the agent runs on the same machine).
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "xeld_types.h"

#ifdef __cplusplus
#include <list>
#include <string>
#endif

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

// Payload of XELD_EVENT_CMD_HANDLER_AC_INV_REPORT: the agent event code, then three numbers (code
// 12 sends second|first|third; other codes send no body).
typedef struct xeld_ac_inv_report_t {
    uint32_t code;
    int64_t first;
    int64_t second;
    int64_t third;
} xeld_ac_inv_report_t;
static_assert(offsetof(xeld_ac_inv_report_t, first) == 8, "64-bit numbers aligned");
static_assert(sizeof(xeld_ac_inv_report_t) == 32, "inventory report record");

// Payload of XELD_EVENT_CMD_HANDLER_GET_NOTIFICATIONS, sent synchronously: the VM's pending
// notifications are appended to *list (a std::list<std::string>, owned by the sender).
typedef struct xeld_notification_request_t {
    const char *uuid;
#ifdef __cplusplus
    std::list<std::string> *list;
#else
    void *list;
#endif
} xeld_notification_request_t;
static_assert(offsetof(xeld_notification_request_t, list) == 8, "list after the VM id text");
static_assert(sizeof(xeld_notification_request_t) == 16, "notification request");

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

// The command socket, in the daemon's working directory: the agent connects and sends requests;
// each is answered on the same connection, in order.
#define XELD_CMD_SOCKET_NAME "am_cmd_socket"
// The event channels: the agent listens on "<prefix><channel>" ("am", "ac") in the parent of the
// daemon's working directory, and the bridge writes events there.
#define XELD_EVENT_SOCKET_PREFIX "event_socket_"

#define KVAM_RQ_FLAG_IS_GLOBAL 0x80000000u   // flags: the request or event concerns no VM

// Request header on the command socket, and the header of every event on an event channel; the
// body of data_len bytes follows directly.
typedef struct KvAmRqHdr {
    uint32_t version;    // not checked by the bridge; its events carry 1
    uint32_t seq;        // chosen by the sender; a reply carries the request's
    int32_t code;        // request code, or the event code on an event channel
    KvAm_VmId vm_id;     // NUL-terminated; the 48th byte always ends the text
    uint32_t data_len;   // body bytes that follow
    uint32_t flags;      // KVAM_RQ_FLAG_IS_GLOBAL; the command server does not read it
} KvAmRqHdr;
static_assert(offsetof(KvAmRqHdr, code) == 8, "request code");
static_assert(offsetof(KvAmRqHdr, vm_id) == 12, "VM id");
static_assert(offsetof(KvAmRqHdr, data_len) == 60, "body length");
static_assert(offsetof(KvAmRqHdr, flags) == 64, "flags word");
static_assert(sizeof(KvAmRqHdr) == 68, "request header");

// Reply header on the command socket. A body of data_len bytes follows only when result is 0;
// after any other result the length may be set, but no body is sent.
typedef struct KvAmRspHdr {
    uint32_t seq;        // the request's
    int32_t result;      // 0 success
    uint32_t data_len;   // length of the reply text or reply buffer
} KvAmRspHdr;
static_assert(offsetof(KvAmRspHdr, result) == 4, "result code");
static_assert(offsetof(KvAmRspHdr, data_len) == 8, "body length");
static_assert(sizeof(KvAmRspHdr) == 12, "reply header");
