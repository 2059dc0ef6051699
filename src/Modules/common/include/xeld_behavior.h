// Behaviour objects (file, process, network connection, DNS query, memory region, API call,
// detection tag chain) and the event payloads built from them. A record owns every text, digest
// and record it points to; the release functions free all of it, accept NULL and fit an event's
// payload release callback. Dumps write debug lines only (bit 0x80 of xeld_log_mask).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "xeld_export.h"
#include "xeld_scan.h"
#include "xeld_types.h"

XELD_EXTERN_C_BEGIN

#define XELD_OBJECT_VERSION 1
#define XELD_OBJECT_TAG_VERSION 2
#define XELD_OBJECT_COMMON_VERSION 1

#define XELD_MD5_SIZE 16
#define XELD_SHA256_SIZE 32

typedef struct xeld_object_file_t {
    uint32_t version;
    uint64_t size;
    uint32_t flags;
    char *path;
    int32_t uid;
    int32_t gid;
    char *username;
    char *groupname;
    uint64_t ctime;
    uint64_t mtime;
    uint8_t *md5;     // XELD_MD5_SIZE raw bytes, or NULL
    uint8_t *sha1;    // XELD_SHA1_SIZE raw bytes, or NULL
    uint8_t *sha256;  // XELD_SHA256_SIZE raw bytes, or NULL
} xeld_object_file_t;

typedef struct xeld_object_process_t {
    uint32_t version;
    int32_t sid;
    int32_t ppid;
    int32_t pid;
    int32_t tid;
    char *cid;  // container id
    char name[16];
    char *cmdline;
    uint64_t ctime;
    uint64_t mtime;
    xeld_object_file_t *image;
    int32_t ruid;
    int32_t rgid;
    char *rusername;
    char *rgroupname;
    int32_t euid;
    int32_t egid;
    char *eusername;
    char *egroupname;
} xeld_object_process_t;

typedef struct xeld_object_netconn_t {
    uint32_t version;
    uint16_t family;
    uint16_t protocol;
    uint16_t localPort;
    uint16_t remotePort;
    char *localAddr;
    char *remoteAddr;
} xeld_object_netconn_t;

typedef struct xeld_object_dnsquery_t {
    uint32_t version;
    char *queryPath;  // the queried name
} xeld_object_dnsquery_t;

typedef struct xeld_object_memory_t {
    uint32_t version;
    uint64_t start;
    uint64_t end;
    uint64_t flags;
    uint32_t type;
    uint32_t mode;
    xeld_object_file_t *file;  // the region's file, or NULL
} xeld_object_memory_t;

#define XELD_APICALL_ARG_COUNT 6

typedef struct xeld_object_apicall_t {
    uint32_t version;
    int32_t apiType;
    int32_t apiId;
    int32_t hookNum;
    char *apiName;
    char *args[XELD_APICALL_ARG_COUNT];  // each may be NULL
    char *rv;                            // the return value
} xeld_object_apicall_t;

// A detection tag; it owns the rest of its chain.
typedef struct xeld_object_tag {
    uint32_t version;
    uint32_t evtID;
    char *evtName;
    char *provider;
    char *cves;
    char *mitreTactics;
    char *mitreTechniques;
    char *extraData;
    struct xeld_object_tag *next;
    char *behaviorType;
    uint32_t action;
    uint32_t rating;
} xeld_object_tag;

// The first member of every event payload.
typedef struct xeld_object_common {
    uint32_t version;
    uint32_t opType;
    uint64_t opTime;
    KvAm_VmId uuid;
    void *data;                         // owned, or NULL
    void (*dataRelease)(void *data);    // releases data; NULL: free
    uint32_t flags;
    SKIOPlugIn *ioplugin;               // owned; released through its own release operation
    uint64_t reserved;
} xeld_object_common;

typedef struct xeld_process_exec_pre_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_object_file_t *object;
    xeld_object_file_t *targetFile;
    xeld_object_tag *tag;
} xeld_process_exec_pre_t;

typedef struct xeld_process_exec_post_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_object_process_t *object;
    xeld_object_file_t *targetFile;
    xeld_object_tag *tag;
} xeld_process_exec_post_t;

typedef struct xeld_process_clone_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_object_process_t *object;
    xeld_object_tag *tag;
} xeld_process_clone_t;

typedef struct xeld_process_mmap_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_object_file_t *object;
    xeld_object_tag *tag;
} xeld_process_mmap_t;

typedef struct xeld_process_terminate_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_object_process_t *object;
    xeld_object_tag *tag;
} xeld_process_terminate_t;

typedef struct xeld_process_common_t {
    xeld_object_common header;
    xeld_object_tag *tag;
} xeld_process_common_t;

// What sourceObject and targetObject of a suspicious event point to; 8 and 9 are texts too. Any
// other code leaves its object to the caller: it is neither dumped nor released.
enum {
    XELD_OBJECT_TYPE_TEXT = 0,  // a NUL-terminated text
    XELD_OBJECT_TYPE_FILE = 1,
    XELD_OBJECT_TYPE_PROCESS = 2,
    XELD_OBJECT_TYPE_NETCONN = 3,
    XELD_OBJECT_TYPE_DNSQUERY = 4,
    XELD_OBJECT_TYPE_MEMORY = 5,
    XELD_OBJECT_TYPE_APICALL = 6,
    XELD_OBJECT_TYPE_TAG = 7,
};

typedef struct xeld_process_suspicious_t {
    xeld_object_common header;
    uint32_t evtType;
    uint32_t accessType;
    xeld_object_process_t *owner;
    int32_t targetType;  // XELD_OBJECT_TYPE_* of targetObject
    int32_t srcType;     // XELD_OBJECT_TYPE_* of sourceObject
    void *targetObject;
    void *sourceObject;
    xeld_object_tag *tag;
} xeld_process_suspicious_t;

typedef struct xeld_network_event_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_object_netconn_t *object;
    xeld_object_tag *tag;
} xeld_network_event_t;

typedef struct xeld_dnsquery_event_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_object_dnsquery_t *object;
    xeld_object_tag *tag;
} xeld_dnsquery_event_t;

// A file operation with its scan request. The file access plug-in belongs to header.ioplugin;
// scan_request->ioplugin may point to the same plug-in but does not own it.
typedef struct xeld_file_common_t {
    xeld_object_common header;
    xeld_object_process_t *subject;
    xeld_scan_request *scan_request;  // created with the payload
} xeld_file_common_t;

// Each Alloc returns a zeroed record with its version set (an event payload: its header's), or
// NULL when memory runs out; XELDFileCommonAlloc also creates the scan request.
XELD_API xeld_object_file_t *XELDObjectFileAlloc(void);
XELD_API void XELDObjectFileFree(void *file);
XELD_API void XELDObjectFileDump(const xeld_object_file_t *file);

XELD_API xeld_object_process_t *XELDObjectProcessAlloc(void);
XELD_API void XELDObjectProcessFree(void *process);
XELD_API void XELDObjectProcessDump(const xeld_object_process_t *process);

XELD_API xeld_object_netconn_t *XELDObjectNetConnAlloc(void);
XELD_API void XELDObjectNetConnFree(void *netconn);
XELD_API void XELDObjectNetConnDump(const xeld_object_netconn_t *netconn);

XELD_API xeld_object_dnsquery_t *XELDObjectDNSQueryAlloc(void);
XELD_API void XELDObjectDNSQueryFree(void *dnsquery);
XELD_API void XELDObjectDNSQueryDump(const xeld_object_dnsquery_t *dnsquery);

XELD_API xeld_object_memory_t *XELDObjectMemoryAlloc(void);
XELD_API void XELDObjectMemoryFree(void *memory);
XELD_API void XELDObjectMemoryDump(const xeld_object_memory_t *memory);

XELD_API xeld_object_apicall_t *XELDObjectAPICallAlloc(void);
XELD_API void XELDObjectAPICallFree(void *apicall);
XELD_API void XELDObjectAPICallDump(const xeld_object_apicall_t *apicall);

XELD_API xeld_object_tag *XELDObjectTagAlloc(void);
// Frees the tag and the rest of its chain.
XELD_API void XELDObjectTagFree(void *tag);
XELD_API void XELDObjectTagDump(const xeld_object_tag *tag);
// A deep copy of the chain from tag on, every clone at version 2; NULL for NULL or when the first
// tag cannot be allocated. A text or later tag that cannot be copied is missing from the clone
// (logged).
XELD_API xeld_object_tag *XELDObjectTagClone(const xeld_object_tag *tag);
// One chain of clones of tags[0] .. tags[count - 1] in array order; an element that carries a
// chain of its own keeps it, and the next element's clone follows its end. NULL for count <= 0,
// a NULL element or a clone that fails (nothing is then left allocated).
XELD_API xeld_object_tag *XELDObjectTagArrayClone(xeld_object_tag *const *tags, int count);

// Stores version into the header; true.
XELD_API bool XELDObjectCommonInit(xeld_object_common *header, unsigned int version);
// Releases data (dataRelease, else free) and ioplugin (its own release, else free) and sets both
// to NULL.
XELD_API void XELDObjectCommonUninit(xeld_object_common *header);

XELD_API xeld_process_exec_pre_t *XELDProcessExecPreAlloc(void);
XELD_API void XELDProcessExecPreFree(void *event);
XELD_API void XELDProcessExecPreDump(const xeld_process_exec_pre_t *event);

XELD_API xeld_process_exec_post_t *XELDProcessExecPostAlloc(void);
XELD_API void XELDProcessExecPostFree(void *event);
XELD_API void XELDProcessExecPostDump(const xeld_process_exec_post_t *event);

XELD_API xeld_process_clone_t *XELDProcessCloneAlloc(void);
XELD_API void XELDProcessCloneFree(void *event);
XELD_API void XELDProcessCloneDump(const xeld_process_clone_t *event);

XELD_API xeld_process_mmap_t *XELDProcessMmapAlloc(void);
XELD_API void XELDProcessMmapFree(void *event);
XELD_API void XELDProcessMmapDump(const xeld_process_mmap_t *event);

XELD_API xeld_process_terminate_t *XELDProcessTerminateAlloc(void);
XELD_API void XELDProcessTerminateFree(void *event);
XELD_API void XELDProcessTerminateDump(const xeld_process_terminate_t *event);

XELD_API xeld_process_suspicious_t *XELDProcessSuspiciousAlloc(void);
// Releases sourceObject and targetObject by their type codes.
XELD_API void XELDProcessSuspiciousFree(void *event);
XELD_API void XELDProcessSuspiciousDump(const xeld_process_suspicious_t *event);

XELD_API xeld_process_common_t *XELDProcessCommonAlloc(void);
XELD_API void XELDProcessCommonFree(void *event);

XELD_API xeld_network_event_t *XELDNetworkEventAlloc(void);
XELD_API void XELDNetworkEventFree(void *event);
XELD_API void XELDNetworkEventDump(const xeld_network_event_t *event);

XELD_API xeld_dnsquery_event_t *XELDDNSQueryEventAlloc(void);
XELD_API void XELDDNSQueryEventFree(void *event);
XELD_API void XELDDNSQueryEventDump(const xeld_dnsquery_event_t *event);

XELD_API xeld_file_common_t *XELDFileCommonAlloc(void);
// Releases the header's plug-in once and the scan request without touching its plug-in pointer.
XELD_API void XELDFileCommonFree(void *event);
XELD_API void XELDFileCommonDump(const xeld_file_common_t *event);

XELD_EXTERN_C_END
