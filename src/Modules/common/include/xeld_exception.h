// Records of the process exclusion module's events: the match request that scan control sends
// (0x24b001) and the exclusion-path report that the module sends to the dispatcher (0x11901a).
// The report is a C++ record, because the dispatcher reads it as one; its release function lives
// in libxeldcommon, since a report may outlive the module that sent it.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

#define XELD_EXCEPTION_MATCH_EVALUATE 0x1u  // flags bit 0: evaluate the path

// Payload of XELD_EVENT_EXCEPTION_WILDCARD_MATCH; the reply is one byte, 1 when excluded.
typedef struct xeld_exception_match_request {
    uint32_t flags;    // XELD_EXCEPTION_MATCH_*
    const char *path;  // process image path, UTF-8; the sender's
} xeld_exception_match_request;

#define XELD_EXCLUSION_TYPE_PROCESS 0

// Release callback of the exclusion-path report: destroys the set and frees the record.
XELD_API void bm_exclusion_delete(void *report);

XELD_EXTERN_C_END

#ifdef __cplusplus
#include <set>
#include <string>

// Payload of XELD_EVENT_DISPATCHER_SET_EXCLUSION_PATH, made with new.
struct xeld_exclusion_path_report {
    int32_t type;  // XELD_EXCLUSION_TYPE_*
    std::set<std::string> paths;
};
#endif
