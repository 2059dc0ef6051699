// Daemon state shared by supervisor and worker: one 164-byte record in a file that both map.
// The processes share it without a lock: every field is an int32 in host order, read and
// written whole; the supervisor writes only at its start and after a worker has ended.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "xeld_export.h"
#include "xeld_scancache_types.h"

// Why the worker asked to be restarted; any other value clears the recorded reason.
typedef int32_t XELD_RESTART_REASON;
enum {
    XELD_RESTART_REASON_NONE = 0,
    XELD_RESTART_REASON_OOM = 1,
    XELD_RESTART_REASON_IPC_HANG = 2,
    XELD_RESTART_REASON_CHANGE_THREAD_POOL = 3,
    XELD_RESTART_REASON_FD_LEAKS = 4,
    XELD_RESTART_REASON_COUNT = 5
};

// Restarts counted per reason 1 to 4: count[reason - 1].
typedef struct xeld_restart_reason_count {
    int32_t count[XELD_RESTART_REASON_COUNT - 1];
} xeld_restart_reason_count_t;

// The record as it lies in the file. The worker's scan caches count straight into their blocks.
typedef struct xeld_states_record {
    scancache_stats scancache[SCANCACHE_TYPE_COUNT];  // indexed by scancache_type_t
    int32_t restart_reason;                           // XELD_RESTART_REASON, 0 when none
    xeld_restart_reason_count_t restart_count;
} xeld_states_record;

XELD_EXTERN_C_BEGIN

// "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks", indexed by the reason.
XELD_API extern const char *const xeld_restart_reason_string[XELD_RESTART_REASON_COUNT];

XELD_EXTERN_C_END

#ifdef __cplusplus
#include <stddef.h>

static_assert(sizeof(xeld_states_record) == 164, "the record file holds 164 bytes");
static_assert(offsetof(xeld_states_record, scancache[SCANCACHE_TYPE_AM]) == 0, "AM block");
static_assert(offsetof(xeld_states_record, scancache[SCANCACHE_TYPE_AM_S]) == 36, "AM-S block");
static_assert(offsetof(xeld_states_record, scancache[SCANCACHE_TYPE_AM_RT]) == 72, "AM-RT block");
static_assert(offsetof(xeld_states_record, scancache[SCANCACHE_TYPE_IM]) == 108, "IM block");
static_assert(offsetof(xeld_states_record, restart_reason) == 144, "restart reason");
static_assert(offsetof(xeld_states_record, restart_count.count[0]) == 148, "reason 1 counter");
static_assert(offsetof(xeld_states_record, restart_count.count[3]) == 160, "reason 4 counter");

// Process-wide singleton. The process type decides how the record file is opened (the print
// type only reads it) and where Logger's lines go.
class XELD_API XELDStates {
public:
    enum PROCESS_TYPE : int32_t {
        PROCESS_TYPE_PRINT = 0,
        PROCESS_TYPE_SUPERVISOR = 1,
        PROCESS_TYPE_WORKER = 2,
    };

    static XELDStates *GetInstance();
    virtual ~XELDStates();
    XELDStates(const XELDStates &) = delete;
    XELDStates &operator=(const XELDStates &) = delete;

    void SetProcessType(PROCESS_TYPE type);
    void SetWorkingFolder(const char *folder);

    bool InitSharedMem();
    void DeinitSharedMem();
    bool InitStates();
    void DeinitStates();

    bool SetRestartReason(XELD_RESTART_REASON reason);
    XELD_RESTART_REASON GetAndClearRestartReason();
    bool GetRestartReasonCount(xeld_restart_reason_count_t *count);
    void PrintStates();

    // One line of this object: the supervisor's log file, the worker's log, or standard output
    // for the print type (whatever the mask).
    void Logger(int severity, int line, const char *function, const char *file, const char *format,
                ...) G_GNUC_PRINTF(6, 7);

private:
    XELDStates();
    bool CheckRecordFile(const char *path, bool read_only);
    void ReleaseMapping();
    bool WritableRecord();

    int fd_ = -1;
    char *working_folder_ = nullptr;
    xeld_states_record *record_ = nullptr;
    bool read_only_ = false;
    PROCESS_TYPE process_type_ = PROCESS_TYPE_PRINT;
};
#endif
