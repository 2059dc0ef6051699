// Scan-control objects: the module's manager (its context) and the small table of objects, each
// with its own engine manager; exactly one object is in use, and scans pin the object they
// started on. Lock rule: the table, index, working_objs and every object's threads, shutdown and
// state change only under sctrl_mutex; so do the engine lists and the configuration list.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "xeld_export.h"
#include "xeld_feedback.h"
#include "xeld_scan.h"

#include "scanctrl_am_config.h"
#include "xeld_pelk.h"

struct am_eng_info;
struct scanctrl_am_engine;
struct scanctrl_am_vm_manager;

#define SCTRL_MAX_OBJS 8
#define SCTRL_NO_INDEX 8  // index when no object is in use

#define SCTRL_STATE_INIT 1    // built, the real-time scan cache not purged yet
#define SCTRL_STATE_PURGED 2

struct sctrl_manager;

// One scan-control object.
typedef struct sctrl_obj {
    // Events pinned to it. 32 bits: with 8, 256 events at once would wrap to 0 and let cleaning
    // free an object in use.
    uint32_t threads;
    uint8_t shutdown;  // 1 once another object took over or the module stops
    uint8_t state;     // SCTRL_STATE_*
    struct am_eng_info *engine_manager;
    struct sctrl_manager *manager;  // set when the object starts
    int32_t pelk_enable;            // the manager's pelk_enable when the object was built
} sctrl_obj;

// The module context: one, made by init.
typedef struct sctrl_manager {
    uint16_t max_objs;      // slots in use, 1 to SCTRL_MAX_OBJS
    uint16_t index;         // slot of the object in use; SCTRL_NO_INDEX = none
    uint16_t working_objs;  // +1 when an object takes over, -1 when one is freed
    sctrl_obj *objs[SCTRL_MAX_OBJS];  // NULL = free
    scanctrl_am_config_manager *config_manager;
    struct scanctrl_am_vm_manager *m_pvm_manager;
    void *pelk_library;                 // dlopen handle when the library was opened by name
    const pelk_operations *pelk_ops;    // NULL without cloud file reputation
    void *pelk_handle;                  // from the table's create operation
    int32_t pelk_enable;                // the global configuration's switch as last applied; requests read it unlocked
    int32_t last_conf_from_agent;       // of the last global configuration applied without error
    uint8_t shutdown;                   // 1 from stop on, cleared by start
} sctrl_manager;

extern pthread_mutex_t sctrl_mutex;
extern pthread_cond_t sctrl_cond;  // signalled after each decrement of an object's threads

// The object in use, or NULL (no index, or an empty slot). Callers hold sctrl_mutex.
inline sctrl_obj *sctrl_manager_current(const sctrl_manager *manager) {
    if (manager == nullptr || manager->index >= manager->max_objs || manager->index >= SCTRL_MAX_OBJS)
        return nullptr;
    return manager->objs[manager->index];
}

// ---- Objects. sctrl_do_* need no lock of their own; restart, cleaning and the state check run
// with sctrl_mutex held by their callers.

// A new object in SCTRL_STATE_INIT over a new engine manager; NULL after logging.
sctrl_obj *sctrl_do_init(int32_t pelk_enable, void *pelk_engine_handle);
// Sets the object's manager and builds an engine for every configuration record: 0, or 3.
int sctrl_do_start(sctrl_manager *manager, sctrl_obj *object);
int sctrl_do_stop(sctrl_obj *object);
// Deletes the engine manager and frees the object; NULL is ignored.
void sctrl_do_end(sctrl_obj *object);
// The object's engine for a configuration record, looked up under sctrl_mutex (taken here: the
// engine lists change under it); NULL when it has none. It stays valid while the caller keeps the
// object pinned and holds a reference on the record, which keeps the record from being swept.
struct scanctrl_am_engine *sctrl_obj_find_engine(const sctrl_obj *object, const scanctrl_am_config_info *info);

// Statuses of a restart besides 0.
#define SCTRL_RESTART_CREATE_FAILED 9
#define SCTRL_RESTART_START_FAILED 10
#define SCTRL_RESTART_TABLE_FULL 11

// A new object in the first free slot that takes over from the one in use: 0 or SCTRL_RESTART_*.
int scanctrl_restart_sctrl(sctrl_manager *manager);
// Frees idle shut-down objects; stops the pElk server check when no object left needs it.
void sctrl_manager_clean(sctrl_manager *manager);
// A sole new object in use purges the real-time scan cache once.
void sctrl_manager_check_state(sctrl_manager *manager);

// Asks the real-time scan module to purge its scan cache (synchronous): 0, the send's result or
// -1. Also the pElk library's purge callback.
int scanctrl_send_purge_cache_event(void);

// The module-wide largest file scanned, in MiB, read and swapped with full barriers.
uint32_t sctrl_get_max_file_scan_size(void);
uint32_t sctrl_set_max_file_scan_size(uint32_t mb);

// The engine's telemetry service.
int sctrl_do_start_telemetry(int32_t threads, int32_t enable);
int sctrl_do_stop_telemetry(int32_t timeout);
uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, int32_t *enabled, char **metrics,
                             char **telemetry);

// Not supported on this platform; no part of the daemon relies on more than the logged line.
int sctrl_process_suspicious_event(const xeld_scan_result *result);
xeld_feedback_metadata *sctrl_convert_scan_result_to_feedback_metadata(const xeld_scan_result *result);
