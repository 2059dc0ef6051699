// Per-VM configuration registry of the scan control module: for every VM, references to the
// shared configuration records for manual and scheduled scans and for each hour of the week. Lock
// rule: the VM list and the entries are read and changed only under sctrl_mutex; each non-NULL
// entry holds exactly one reference of its record.
#pragma once

#include <glib.h>
#include <stdint.h>
#include <time.h>

#include "scanctrl_am_config.h"
#include "xeld_config.h"
#include "xeld_export.h"
#include "xeld_scan.h"

XELD_EXTERN_C_BEGIN

struct sctrl_manager;
struct sctrl_obj;
struct scanctrl_am_engine;

extern const char SCANCTRL_AM_VM_TYPE[];          // "scanctrl_am_vm_t"
extern const char SCANCTRL_AM_VM_MANAGER_TYPE[];  // "scanctrl_am_vm_manager_t"

// Profiles of scan requests and queries.
#define SCTRL_PROFILE_REALTIME 1
#define SCTRL_PROFILE_MANUAL 2
#define SCTRL_PROFILE_SCHEDULE 3

#define SCTRL_MAX_AM_CONFIGS 1024  // scan configurations one VM configuration may carry

typedef struct scanctrl_vm {
    const char *tag;  // SCANCTRL_AM_VM_TYPE
    KvAm_VmId uuid;
    int32_t conf_from_agent;
    scanctrl_am_config_info *realtime_config[XELD_HOURS_PER_WEEK];  // weekday * 24 + local hour
    scanctrl_am_config_info *manual_config;
    scanctrl_am_config_info *schedule_config;
} scanctrl_vm;

typedef struct scanctrl_am_vm_manager {
    const char *tag;  // SCANCTRL_AM_VM_MANAGER_TYPE
    GList *m_vmlist;  // scanctrl_vm *, newest first
    struct sctrl_manager *owner;
} scanctrl_am_vm_manager;

const char *scanctrl_am_vm_check(const scanctrl_vm *vm);
const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager *manager);

scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void);
void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager *manager);

scanctrl_vm *scanctrl_am_vm_new(void);
// Drops its references and frees it: the record, or NULL for a record of another type.
scanctrl_vm *scanctrl_am_vm_delete(scanctrl_vm *vm);
void clear_vm_config(scanctrl_vm *vm);   // one reference less on each entry
void update_vm_config(scanctrl_vm *vm);  // one reference more on each entry
// 1 when the ids are equal ignoring case (at most 48 characters).
int scanctrl_am_vm_equal(const scanctrl_vm *a, const scanctrl_vm *b);
// Keeps vm, or copies it over the registered record of the same VM and returns that one (the
// caller then deletes vm, which drops the references vm held). NULL on a wrong tag.
scanctrl_vm *scanctrl_am_vm_add(scanctrl_am_vm_manager *manager, scanctrl_vm *vm);

// Applies a VM configuration (sctrl_mutex held): 0 or -1.
int scanctrl_xeld_module_handle_am_assignment_event(struct sctrl_manager *manager, const xeld_vm_config *config);
// Deletes the VM's record, the id compared ignoring case (sctrl_mutex held): 0.
int scanctrl_xeld_module_handle_delete_vm_config_event(struct sctrl_manager *manager, const char *vm_id);

// The configuration of (VM id, profile) now, with one reference the caller drops; NULL for an
// unknown VM or profile or an empty entry. The id is compared as 48 exact bytes. Takes sctrl_mutex.
scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(const struct sctrl_obj *object, const char *vm_id,
                                                          uint32_t profile);
// The same, and in *engine the object's engine for it (NULL when none), found under the same
// hold of sctrl_mutex; it stays valid while the object is pinned and the reference held.
scanctrl_am_config_info *sctrl_am_get_config_and_engine(const struct sctrl_obj *object, const char *vm_id,
                                                        uint32_t profile, struct scanctrl_am_engine **engine);
// The clock of the real-time lookup; a test seam.
extern time_t (*sctrl_am_vm_clock)(time_t *);

// The real-time scan filter of a configuration record; NULL when out of memory.
xeld_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info *info);
void rtscan_filter_delete(xeld_rtscan_filter *filter);

XELD_EXTERN_C_END
