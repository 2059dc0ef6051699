// Per-VM configuration registry: VM records, the VM configuration and deletion handlers, the
// lookup of a (VM, profile, hour) configuration and the real-time scan filter. Lock rule: the
// handlers run with sctrl_mutex held by receive_event; the lookup takes it itself.
#include "scanctrl_am_vm.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_module.h"
#include "scanctrl_objects.h"
#include "scanctrl_options.h"
#include "xeld_log.h"

// Keeps one record per VM that points to shared scan configurations: one for manual scans, one for
// scheduled scans and one for each hour of the week. The assignment handler registers the received
// configurations, fills a temporary VM record with references to them, merges it into the VM list
// and then sweeps out configurations nobody holds. The lookup picks an entry by profile and
// current hour and returns it with a reference of its own. Reference counts tie these paths
// together: each filled entry counts once, so taking and dropping must stay in balance or the
// sweep deletes a record too early or never.
const char SCANCTRL_AM_VM_TYPE[] = "scanctrl_am_vm_t";
const char SCANCTRL_AM_VM_MANAGER_TYPE[] = "scanctrl_am_vm_manager_t";

time_t (*sctrl_am_vm_clock)(time_t *) = time;

namespace {

// Each of the 170 entries of a record, in the order they are dropped and taken.
template <typename F>
void ForEachEntry(scanctrl_vm *vm, F f) {
    // Empty entries are passed on too, so each callback has to test for NULL itself.
    f(vm->manual_config);
    f(vm->schedule_config);
    for (scanctrl_am_config_info *&entry : vm->realtime_config) f(entry);
}

// Returns the record in the list itself, not a copy, so the pointer is good only while sctrl_mutex
// stays held. The comparison ends at the first NUL or after sizeof(KvAm_VmId) characters.
scanctrl_vm *FindIgnoringCase(const scanctrl_am_vm_manager *manager, const char *vm_id) {
    for (GList *item = manager->m_vmlist; item != nullptr; item = item->next) {
        scanctrl_vm *vm = static_cast<scanctrl_vm *>(item->data);
        if (strncasecmp(vm->uuid, vm_id, sizeof(KvAm_VmId)) == 0) return vm;
    }
    return nullptr;
}

int AssignmentFailed() {
    XELD_LOG(LOG_ERR, "[SCAN] %s", "ERROR scanctrl_xeld_module_handle_am_assignment_event()");
    return -1;
}

// The record for index (-1 none), with one reference taken; false for an index out of range.
bool TakeIndexed(int8_t index, int32_t count, scanctrl_am_config_info *const *records, scanctrl_am_config_info *&entry,
                 const char *what) {
    // Leaves entry untouched, which means NULL because the VM record was allocated zeroed. No
    // reference is taken and the slot counts as valid.
    if (index == -1) return true;
    // With count 2 the indexes 0 and 1 pass, while 2 or -2 is logged and rejected before records
    // is read.
    if (index < 0 || index >= count) {
        XELD_LOG(LOG_ERR, "[SCAN] %sindex[%d] [%d]", what, (int)index, (int)count);
        return false;
    }
    entry = records[index];
    // The reference belongs to the VM entry from here on; clear_vm_config gives it back when the
    // VM record is deleted or overwritten.
    am_config_info_ref_inc(entry);
    return true;
}

// Deletes every record that no VM references any more, with its engines.
void SweepConfigs(sctrl_manager *manager) {
    scanctrl_am_config_manager *configs = manager->config_manager;
    GList *item = configs->configs;
    while (item != nullptr) {
        // Saved first, because removing the configuration takes its node out of this list.
        GList *next = item->next;
        scanctrl_am_config_info *info = static_cast<scanctrl_am_config_info *>(item->data);
        const int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
        // A count of 1 means that neither a VM entry nor a lookup result holds the record any
        // more. A scan still working with a looked-up record keeps the count at 2 or more, so that
        // record survives until a later sweep. A count below 1 is logged as an error and the
        // record is deleted all the same.
        if (ref <= 1) {
            if (ref != 1) XELD_LOG(LOG_ERR, "[SCAN] scanctrl_am_config_info_t(%p) ref = %d.", (void *)info, (int)ref);
            XELD_LOG(LOG_NOTICE, "[SCAN] delete am_config_info [%p]", (void *)info);
            const sctrl_obj *object = sctrl_manager_current(manager);
            const am_eng_info *engines = object ? object->engine_manager : nullptr;
            XELD_LOG(LOG_DEBUG, "[SCAN] do remove engine(%d) [%p]", engines ? (int)g_list_length(engines->engines) : 0,
                     (void *)info->engine);
            // Copied out for the last log line, which must not read info once it has been removed.
            void *engine = info->engine;
            scanctrl_am_config_remove(configs, info);
            XELD_LOG(LOG_DEBUG, "[SCAN] done remove engine(%d) [%p]",
                     engines ? (int)g_list_length(engines->engines) : 0, engine);
        }
        item = next;
    }
}

// Publishes two settings that are global and not kept per VM, so the VM configuration applied last
// decides them unless a local option overrides it.
void ApplyProcessChainSettings(const xeld_vm_config *config) {
    // Here -1 means that the option is not set; 0 is a real value and overrides the configuration
    // just as 1 does.
    if (sctrl_xdr_wave_fields_enabled != -1) {
        final_xdr_wave_fields_enabled.store(sctrl_xdr_wave_fields_enabled);
        XELD_LOG(LOG_NOTICE, "[SCAN] sctrl_xdr_wave_fields_enabled %d", sctrl_xdr_wave_fields_enabled);
    } else {
        final_xdr_wave_fields_enabled.store(config->xdrWaveFieldsEnabled);
        XELD_LOG(LOG_NOTICE, "[SCAN] pset_am_vm_config->xdrWaveFieldsEnabled %d", config->xdrWaveFieldsEnabled);
    }
    // For the threshold 0 means not set, in the option and in the configuration alike. If both are
    // 0 the previous value stays: after a configuration with 64, one with 0 still leaves 64 in
    // force.
    if (sctrl_process_chain_info_size_threshold_kb != 0) {
        final_process_chain_info_size_threshold_kb.store((uint32_t)sctrl_process_chain_info_size_threshold_kb);
        XELD_LOG(LOG_NOTICE, "[SCAN] sctrl_process_chain_info_size_threshold_kb %u",
                 (unsigned)sctrl_process_chain_info_size_threshold_kb);
    } else if (config->processChainInfoSizeThresholdKB != 0) {
        final_process_chain_info_size_threshold_kb.store(config->processChainInfoSizeThresholdKB);
        XELD_LOG(LOG_NOTICE, "[SCAN] pset_am_vm_config->processChainInfoSizeThresholdKB %u",
                 (unsigned)config->processChainInfoSizeThresholdKB);
    }
    XELD_LOG(LOG_NOTICE, "[SCAN] final_xdr_wave_fields_enabled %d", (int)final_xdr_wave_fields_enabled.load());
    XELD_LOG(LOG_NOTICE, "[SCAN] final_process_chain_info_size_threshold_kb %u",
             (unsigned)final_process_chain_info_size_threshold_kb.load());
}

// Copies a NULL-terminated array into a counted list that owns its strings. A NULL or empty source
// succeeds and leaves the list as it was, which for a zeroed filter means no items and count 0.
bool CopyList(char *const *source, xeld_text_list &list) {
    if (source == nullptr) return true;
    int32_t count = 0;
    while (source[count] != nullptr) count++;
    if (count == 0) return true;
    list.items = static_cast<char **>(calloc((size_t)count, sizeof(char *)));
    if (list.items == nullptr) return false;
    for (int32_t i = 0; i < count; i++) {
        list.items[i] = strdup(source[i]);
        if (list.items[i] == nullptr) {
            // Frees the i strings copied so far and resets items, so the caller's cleanup does not
            // free them a second time.
            for (int32_t j = 0; j < i; j++) free(list.items[j]);
            free(list.items);
            list.items = nullptr;
            return false;
        }
    }
    // Set only once every string is in place, so a failed copy never leaves a count that promises
    // missing items.
    list.count = count;
    return true;
}

}  // namespace

// Compares the address of the tag, not its text: a record passes only if its tag points to this
// very array, as scanctrl_am_vm_new sets it.
const char *scanctrl_am_vm_check(const scanctrl_vm *vm) {
    return vm != nullptr && vm->tag == SCANCTRL_AM_VM_TYPE ? SCANCTRL_AM_VM_TYPE : nullptr;
}

const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager *manager) {
    return manager != nullptr && manager->tag == SCANCTRL_AM_VM_MANAGER_TYPE ? SCANCTRL_AM_VM_MANAGER_TYPE : nullptr;
}

scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void) {
    scanctrl_am_vm_manager *manager = static_cast<scanctrl_am_vm_manager *>(calloc(1, sizeof(scanctrl_am_vm_manager)));
    if (manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "pvm_manager calloc() failed.");
        return nullptr;
    }
    manager->tag = SCANCTRL_AM_VM_MANAGER_TYPE;
    return manager;
}

// Deleting the VMs drops their references, so the configuration records they point to must still
// exist when this runs.
void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager *manager) {
    if (scanctrl_am_vm_manager_check(manager) == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_am_vm_manager_check() failed.");
        return;
    }
    XELD_LOG(LOG_DEBUG, "[SCAN] %s%d", "scanctrl_am_vm_manager count=", (int)g_list_length(manager->m_vmlist));
    int cleaned = 0;
    // Only the VM records are freed in the loop; the list nodes stay intact until g_list_free, so
    // reading item->next after the delete works.
    for (GList *item = manager->m_vmlist; item != nullptr; item = item->next, cleaned++)
        scanctrl_am_vm_delete(static_cast<scanctrl_vm *>(item->data));
    XELD_LOG(LOG_DEBUG, "[SCAN] %s%d", "scanctrl_am_vm_manager clean count=", cleaned);
    g_list_free(manager->m_vmlist);
    free(manager);
}

// The zeroed memory matters: every entry starts as NULL, so a record that is only partly filled
// can be deleted and drops just the references it took.
scanctrl_vm *scanctrl_am_vm_new(void) {
    scanctrl_vm *vm = static_cast<scanctrl_vm *>(calloc(1, sizeof(scanctrl_vm)));
    if (vm == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "xeld_am_vm_new()");
        return nullptr;
    }
    vm->tag = SCANCTRL_AM_VM_TYPE;
    return vm;
}

// Does not take the record out of the VM list; the caller has to do that first. The returned
// pointer only signals success, since the memory behind it is already freed.
scanctrl_vm *scanctrl_am_vm_delete(scanctrl_vm *vm) {
    if (scanctrl_am_vm_check(vm) == nullptr) {
        XELD_LOG(LOG_ERR, "ERROR scanctrl_am_vm_delete()");
        return nullptr;
    }
    clear_vm_config(vm);
    free(vm);
    return vm;
}

// Drops references but leaves the pointers in place, so the record must be freed or overwritten
// right afterwards. A configuration used by several entries is released once per entry: one that
// serves manual scans and all 168 hours loses 169 references.
void clear_vm_config(scanctrl_vm *vm) {
    ForEachEntry(vm, [](scanctrl_am_config_info *entry) {
        if (entry != nullptr) am_config_info_ref_dec(entry);
    });
}

void update_vm_config(scanctrl_vm *vm) {
    ForEachEntry(vm, [](scanctrl_am_config_info *entry) {
        if (entry != nullptr) am_config_info_ref_inc(entry);
    });
}

int scanctrl_am_vm_equal(const scanctrl_vm *a, const scanctrl_vm *b) {
    return strncasecmp(a->uuid, b->uuid, sizeof(KvAm_VmId)) == 0 ? 1 : 0;
}

// The return value tells who owns vm. If it is vm itself, the list has taken it over; if it is
// another record or NULL, the caller still owns vm and must delete it.
scanctrl_vm *scanctrl_am_vm_add(scanctrl_am_vm_manager *manager, scanctrl_vm *vm) {
    if (scanctrl_am_vm_manager_check(manager) == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "ERROR xeld_am_vm_add(): pvm_manager type error.\n");
        return nullptr;
    }
    if (vm == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_am_vm_t_add(): pvm_in is NULL.");
        return nullptr;
    }
    for (GList *item = manager->m_vmlist; item != nullptr; item = item->next) {
        scanctrl_vm *found = static_cast<scanctrl_vm *>(item->data);
        if (!scanctrl_am_vm_equal(found, vm)) continue;
        XELD_LOG(LOG_DEBUG, "[SCAN] %s [%.48s]", "pvm is found.", found->uuid);
        // vm keeps its own references meanwhile, so a configuration used by both records cannot
        // drop to unreferenced here. For one entry in each: the two VM references become 1 here, 2
        // after the next call, and 1 again once the caller deletes vm.
        clear_vm_config(found);
        update_vm_config(vm);
        *found = *vm;
        return found;
    }
    XELD_LOG(LOG_DEBUG, "[SCAN] %s [%.48s]", "vm is not found, and new vm", vm->uuid);
    manager->m_vmlist = g_list_prepend(manager->m_vmlist, vm);
    XELD_LOG(LOG_DEBUG, "[SCAN] %s[%p] count=%d", "pvm_manager->m_vmlist", (void *)manager->m_vmlist,
             (int)g_list_length(manager->m_vmlist));
    return vm;
}

// Everything is checked before the VM list is touched: a bad count or index returns -1 and leaves
// the VM's registered record as it was.
int scanctrl_xeld_module_handle_am_assignment_event(sctrl_manager *manager, const xeld_vm_config *config) {
    XELD_LOG(LOG_INFO, "[SCAN] vm [%.48s] conf_from_agent:%d.", config->uuid, config->conf_from_agent);
    // A configuration that does not come from the agent may not replace one that does. It is
    // skipped with result 0, so the sender sees no error. An agent configuration replaces either
    // kind.
    if (config->conf_from_agent == 0) {
        const scanctrl_vm *known = FindIgnoringCase(manager->m_pvm_manager, config->uuid);
        if (known != nullptr && known->conf_from_agent != 0) {
            XELD_LOG(LOG_CRIT, "[SCAN] vm [%.48s] is configured by agent, so skip the configuration", config->uuid);
            return 0;
        }
        if (known != nullptr) XELD_LOG(LOG_INFO, "[SCAN] vm [%.48s] is not configured by agent.", config->uuid);
    } else {
        XELD_LOG(LOG_INFO, "[SCAN] vm [%.48s] is configuring by agent.", config->uuid);
    }
    // Keeps the loop below within the fixed records array.
    if (config->n_am_config > SCTRL_MAX_AM_CONFIGS) return AssignmentFailed();

    scanctrl_am_config_info *records[SCTRL_MAX_AM_CONFIGS] = {};
    for (int32_t i = 0; i < config->n_am_config; i++) {
        records[i] = scanctrl_am_config_add(manager->config_manager, config->am_config[i]);
        if (records[i] == nullptr) {
            XELD_LOG(LOG_ERR, "[SCAN] %s", "xeld_am_config_t_add() ERROR.");
            return -1;
        }
    }

    scanctrl_vm *vm = scanctrl_am_vm_new();
    if (vm == nullptr) return AssignmentFailed();
    memcpy(vm->uuid, config->uuid, sizeof(KvAm_VmId));
    vm->conf_from_agent = config->conf_from_agent;
    // A negative count is treated as 0; the loop above did not run then either, so each index
    // other than -1 is rejected.
    const int32_t count = config->n_am_config < 0 ? 0 : config->n_am_config;
    // The chain stops at the first bad index. Entries not reached stay NULL, so deleting vm
    // afterwards releases exactly the references taken so far.
    bool indexes_ok =
        TakeIndexed(config->manual_scan_index, count, records, vm->manual_config,
                    "ERROR manual_scan_index >= pset_am_vm_config->n_am_config ") &&
        TakeIndexed(config->schedule_scan_index, count, records, vm->schedule_config,
                    "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config ");
    for (int hour = 0; indexes_ok && hour < XELD_HOURS_PER_WEEK; hour++)
        indexes_ok = TakeIndexed(config->realtime_scan_index[hour], count, records, vm->realtime_config[hour],
                                 "ERROR realtime_scan_index >= pset_am_vm_config->n_am_config");
    if (!indexes_ok) {
        scanctrl_am_vm_delete(vm);
        return AssignmentFailed();
    }

    scanctrl_vm *kept = scanctrl_am_vm_add(manager->m_pvm_manager, vm);
    // Reached with another record when the VM was already registered and its contents were copied,
    // or with NULL when the manager's tag is wrong. In both cases vm is still ours and its
    // references have to go.
    if (kept != vm) scanctrl_am_vm_delete(vm);
    // Must follow the add, which releases the entries of the previous configuration. It also
    // removes configurations that came with this event but that no index selected.
    SweepConfigs(manager);
    ApplyProcessChainSettings(config);
    return 0;
}

// Returns 0 in every case, also for an unknown VM; only the log shows the difference. It does not
// sweep, so configurations used by this VM alone stay listed until a sweep runs.
int scanctrl_xeld_module_handle_delete_vm_config_event(sctrl_manager *manager, const char *vm_id) {
    if (manager->m_pvm_manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "NULL == sctrl_M->m_pvm_manager");
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_xeld_module_handle_delete_vm_config_event()");
        return 0;
    }
    if (vm_id == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_xeld_module_handle_delete_vm_config_event()");
        return 0;
    }
    scanctrl_am_vm_manager *vms = manager->m_pvm_manager;
    scanctrl_vm *vm = FindIgnoringCase(vms, vm_id);
    if (vm == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s[%.48s]", "vm not found ", vm_id);
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_xeld_module_handle_delete_vm_config_event()");
        return 0;
    }
    XELD_LOG(LOG_DEBUG, "[SCAN] %s[%.48s]", "vm found, and delete", vm_id);
    // Unlinked before the delete, which frees the record the list node points to.
    vms->m_vmlist = g_list_remove(vms->m_vmlist, vm);
    scanctrl_am_vm_delete(vm);
    return 0;
}

scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(const sctrl_obj *object, const char *vm_id,
                                                          uint32_t profile) {
    return sctrl_am_get_config_and_engine(object, vm_id, profile, nullptr);
}

scanctrl_am_config_info *sctrl_am_get_config_and_engine(const sctrl_obj *object, const char *vm_id, uint32_t profile,
                                                        scanctrl_am_engine **engine) {
    // Cleared first, so that every early return leaves the caller a defined value.
    if (engine != nullptr) *engine = nullptr;
    if (object == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL.");
        return nullptr;
    }
    int hour_of_week = 0;
    if (profile == SCTRL_PROFILE_REALTIME) {
        time_t now = sctrl_am_vm_clock(nullptr);
        struct tm local = {};
        localtime_r(&now, &local);
        XELD_LOG(LOG_DEBUG, "[SCAN] %sweekday:%d, hour:%d", "sctrl_am_get_config_info_by_uuid()", local.tm_wday + 1,
                 local.tm_hour + 1);
        // Counts from 0 at Sunday midnight, the log line above from 1. Wednesday 15:20 is logged
        // as weekday 4, hour 16 and gives 3 * 24 + 15 = 87; the last slot is Saturday 23:00 with
        // 167.
        hour_of_week = local.tm_wday * 24 + local.tm_hour;
    } else if (profile != SCTRL_PROFILE_MANUAL && profile != SCTRL_PROFILE_SCHEDULE) {
        XELD_LOG(LOG_ERR, "[SCAN] %s%u", "sctrl_am_get_config_info_by_uuid(): unknown profile type: ", (unsigned)profile);
        return nullptr;
    }
    pthread_mutex_lock(&sctrl_mutex);
    const scanctrl_am_vm_manager *vms = object->manager ? object->manager->m_pvm_manager : nullptr;
    for (GList *item = vms ? vms->m_vmlist : nullptr; item != nullptr; item = item->next) {
        const scanctrl_vm *vm = static_cast<const scanctrl_vm *>(item->data);
        // All bytes count here, also those after a terminating NUL, so vm_id must point to a full
        // KvAm_VmId buffer with the same padding and the same letter case as the registered id.
        if (memcmp(vm->uuid, vm_id, sizeof(KvAm_VmId)) != 0) continue;
        scanctrl_am_config_info *info = profile == SCTRL_PROFILE_MANUAL     ? vm->manual_config
                                        : profile == SCTRL_PROFILE_SCHEDULE ? vm->schedule_config
                                                                            : vm->realtime_config[hour_of_week];
        if (info != nullptr) {
            // Taken before the mutex is released; otherwise a new assignment could sweep the
            // record away before the caller uses it.
            int32_t ref = am_config_info_ref_inc(info);
            if (engine != nullptr) *engine = am_engine_find(object->engine_manager, info);
            XELD_LOG(LOG_DEBUG, "[SCAN] Use config_id=%d ref=%d", (int)info->config->config_id, (int)ref);
        } else {
            XELD_LOG(LOG_DEBUG, "[SCAN] Use config_id=NULL");
        }
        pthread_mutex_unlock(&sctrl_mutex);
        return info;
    }
    pthread_mutex_unlock(&sctrl_mutex);
    XELD_LOG(LOG_ERR, "[SCAN] %s(%.48s) can not found vm.", "ERROR sctrl_am_get_vm_by_uuid", vm_id);
    return nullptr;
}

// The filter gets its own copies of all strings, so it does not depend on the configuration record
// after this returns.
xeld_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info *info) {
    xeld_rtscan_filter *filter = static_cast<xeld_rtscan_filter *>(calloc(1, sizeof(xeld_rtscan_filter)));
    if (filter == nullptr) return nullptr;
    if (!CopyList(info->extlist_Process_array, filter->scan_extensions) ||
        !CopyList(info->scan_dir_array, filter->scan_dirs) ||
        !CopyList(info->extlist_ProcessExclude_array, filter->exclude_extensions) ||
        !CopyList(info->exception_dir_list_array, filter->exclude_dirs)) {
        // The zeroed filter holds only lists that were copied completely, so it can be freed at
        // whichever list the copying failed.
        rtscan_filter_delete(filter);
        return nullptr;
    }
    // The meaning is inverted: a configuration value of 0 sets the skip flag to 1, any other value
    // clears it.
    filter->skip_network_dir = info->config->cfg_scan_network_dir == 0 ? 1 : 0;
    return filter;
}

void rtscan_filter_delete(xeld_rtscan_filter *filter) { xeld_event_free_rtscan_filter(filter); }
