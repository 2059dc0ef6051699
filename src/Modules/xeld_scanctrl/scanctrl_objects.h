// Scan-control objects: the module's manager (its context) and the small table of objects, each
// with its own engine manager; exactly one object is in use, and scans pin the object they
// started on. Lock rule: the table, index, working_objs and every object's threads, shutdown and
// state change only under sctrl_mutex; so do the engine lists and the configuration list.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "scanctrl_am_config.h"
#include "xeld_pelk.h"

struct am_eng_info;
struct scanctrl_am_vm_manager;

#define SCTRL_MAX_OBJS 8
#define SCTRL_NO_INDEX 8  // index when no object is in use

#define SCTRL_STATE_INIT 1    // built, the real-time scan cache not purged yet
#define SCTRL_STATE_PURGED 2

struct sctrl_manager;

// One scan-control object.
typedef struct sctrl_obj {
    uint8_t threads;   // scans and other object-bound events in progress on it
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
    int32_t pelk_enable;                // the global configuration's switch as last applied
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
