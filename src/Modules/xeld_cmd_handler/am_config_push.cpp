// The configuration push: converted global and VM records delivered to the modules under the
// configuration mutex. Lock order: reload lock (replay), conversion lock (global push, from its
// conversion until the mutex is released), configuration mutex; none is held across
// DoHealthCheck() or a return.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "am_command_events.h"
#include "am_commands.h"
#include "am_config_convert.h"
#include "cmd_handler_globals.h"
#include "xeld_agent_version.h"
#include "xeld_event_ctx.h"
#include "xeld_event_ids.h"
#include "xeld_healthcheck.h"
#include "xeld_log.h"
#include "xeld_module_mgr.h"
#include "xeld_open_regular.h"
#include "xeld_prefix.h"
#include "xeld_scan.h"

using KvaPluginAm::CAmGlobalConfig;
using KvaPluginAm::CAmVmConfig;

namespace {

const size_t kVersionBytes = 128;   // of the agent version file compared with the pushed version

// An event carrying payload (size bytes, released by release or free); -12 when either is
// missing (the payload is freed), else the delivery's result.
int32_t Notify(XELD_MODULE_ID dst, XELD_EVENT_ID id, XELD_MODULE_ID src, void *payload, uint64_t size,
               bool needs_payload) {
    if (needs_payload && !payload) return -12;
    xeld_event *event = new_command_event(dst, id, src);
    if (!event) {
        free(payload);
        return -12;
    }
    set_payload(event, payload, size);
    return deliver_event(event);
}

// The worker reads the mode only at its start: a new mode restarts it, and the converted record
// is not delivered.
void RestartForThreadPoolMode(xeld_global_config *record) {
    XELD_LOG(LOG_CRIT, "cmd_handler - Thread pool mode changed from %u to %u", (unsigned)xeld_thread_pool_mode,
             (unsigned)record->thread_pool_mode);
    xeld_event_free_global_config(record);
    xeld_event *event = new_command_event(XELD_MODULE_ID_MAIN, XELD_EVENT_MAIN_THREAD_POOL_MODE_CHANGE);
    if (event && send_xeld_event_async(event) == 0)
        XELD_LOG(LOG_CRIT, "cmd_handler - send event for thread pool mode change successfully");
    else
        XELD_LOG(LOG_ERR, "cmd_handler - create event for thread pool mode change failed");
    if (event) xeld_event_release(event);
}

// Whether the agent should update its components: the agent version file differs from the
// version just set (it is rewritten then), or the cloud-scan switch changed. Under the
// configuration mutex.
bool ComponentUpdateWanted(const xeld_global_config *record) {
    std::string version;
    AgentVersion::GetInstance()->GetAgentFullVersionString(version);
    const std::string path = XELDPrefix::GetInstance()->GetAgentVersionFilePath();
    char stored[kVersionBytes + 1] = {0};
    bool same = false;
    // Read and written only as a regular file, without waiting: a FIFO there held every push
    // under the mutex, and a link made the write land on its target.
    int not_regular = 0;
    if (FILE *file = xeld_fopen_regular(path.c_str(), "r", &not_regular)) {
        const size_t n = fread(stored, 1, kVersionBytes, file);
        fclose(file);
        stored[n] = '\0';
        same = strncmp(stored, version.c_str(), kVersionBytes) == 0;
    }
    if (!same) {
        FILE *file = xeld_fopen_regular(path.c_str(), "w", &not_regular);
        if (file) {
            fwrite(version.c_str(), 1, version.size() + 1, file);
            fclose(file);
        } else if (not_regular || errno == ELOOP || errno == ENXIO) {
            XELD_LOG(LOG_ERR, "cmd_handler - agent version file %s is not a regular file: not rewritten", path.c_str());
        }
        return true;
    }
    return record->pelk_enable != amLastPelkEnable;
}

void NotifyNumWorkers(const xeld_global_config *record) {
    static const char name[] = "notify_num_workers";
    if (record->max_concurrent_scans == 0) {
        XELD_LOG(LOG_INFO, "cmd_handler - %s() num_worker is zero. SKIP!", name);
        return;
    }
    uint32_t *count = (uint32_t *)malloc(sizeof *count);
    if (count) *count = (uint32_t)record->max_concurrent_scans;
    const int32_t rc = Notify(XELD_MODULE_ID_ODS, XELD_EVENT_AMSCAN_NUM_WORKERS, XELD_MODULE_ID_CMD_HANDLER, count,
                              sizeof *count, true);
    if (rc != 0) XELD_LOG(LOG_CRIT, "cmd_handler - %s() failed: %d", name, rc);
}

// The event owns the record from here, also when it cannot be made.
void NotifyAndFreeGlobalConfig(xeld_global_config *record) {
    xeld_event *event = new_command_event(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_GLOBAL_CONFIG);
    int32_t rc = -12;
    if (event) {
        event->payload = record;
        event->payload_size = sizeof *record;
        event->payload_release = xeld_event_free_global_config;
        rc = deliver_event(event);
    } else {
        xeld_event_free_global_config(record);
    }
    if (rc != 0) XELD_LOG(LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_and_free_global_config", rc);
}

// Present in the pushed XML: its text, empty when it is empty or begins with ':'; absent: no
// payload at all.
void NotifySkipOdsFileSystem(const CAmGlobalConfig &config) {
    const wxString &value = config.scanOptionSetting.skipFileSystemTypeListForOnDemandScan;
    char *text = nullptr;
    if (config.scanOptionSetting.AttributeWasParsed(&value)) {
        std::string utf8;
        if (!utf8_text(value, utf8) || utf8[0] == ':') utf8.clear();
        XELD_LOG(LOG_DEBUG, "SkipODSFileSystemType is '%s'", utf8.c_str());
        text = strdup(utf8.c_str());
        if (!text) {
            XELD_LOG(LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_skip_ODS_file_system", -12);
            return;
        }
    } else {
        XELD_LOG(LOG_DEBUG, "No SkipODSFileSystemType attribute");
    }
    const int32_t rc = Notify(XELD_MODULE_ID_RTSCAN, XELD_EVENT_RTSCAN_SKIP_ODS_FILE_SYSTEM,
                              XELD_MODULE_ID_CMD_HANDLER, text, text ? strlen(text) + 1 : 0, false);
    if (rc != 0) XELD_LOG(LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_skip_ODS_file_system", rc);
}

// The SAP scan module's settings of the VM; its failures do not stop the push. The text is the
// configuration's (through utf8), borrowed for the synchronous delivery.
void NotifySapConfig(const CAmVmConfig &config) {
    static const char name[] = "notify_sap_config";
    xeld_sap_vm_config *record = (xeld_sap_vm_config *)calloc(1, sizeof *record);
    if (!record) {
        XELD_LOG(LOG_CRIT, "cmd_handler - %s() No enough memory", name);
        return;
    }
    xeld_event *event = new_command_event(XELD_MODULE_ID_SAPSCAN, XELD_EVENT_SAP_VM_CONFIG);
    if (!event) {
        XELD_LOG(LOG_CRIT, "cmd_handler - %s() xeld_event_alloc() failed", name);
        free(record);
        return;
    }
    const KvaPluginAm::CAmFileHashSetting &hash = config.fileHashSetting;
    record->file_hash_flags = (uint8_t)((hash.fileHashCalculationEnabled ? 0x80 : 0) |
                                        (hash.fileHashTypeMD5Enabled ? 0x40 : 0) |
                                        (hash.fileHashTypeSHA1Enabled ? 0x20 : 0) |
                                        (hash.fileHashTypeSHA256Enabled ? 0x10 : 0));
    record->max_file_hash_file_size_mb = (uint32_t)hash.maxFileHashFileSizeMB;
    record->rule_exclusion_enabled = config.orveRuleSetting.ruleExclusionEnabled ? 1 : 0;
    std::string exclusion;
    if (!utf8_text(config.orveRuleSetting.ruleExclusion, exclusion)) exclusion.clear();
    record->rule_exclusion = exclusion.c_str();
    set_payload(event, record, sizeof *record);
    const int32_t rc = deliver_event(event);
    if (rc != 0) XELD_LOG(LOG_CRIT, "cmd_handler - %s() failed: %d", name, rc);
}

}  // namespace

int32_t am_set_global_config(const CAmGlobalConfig &config, int *update, int conf_from_agent) {
    static const char name[] = "am_set_global_config";
    if (!should_execute_ipc_command(name)) return -1;
    std::unique_lock<std::recursive_mutex> converting(amConfigConvertLock);
    int updated = 0;
    xeld_global_config *record = convert_global_config(config, conf_from_agent, &updated);
    if (!record) return -1;
    if (xeld_thread_pool_mode_changed(record->thread_pool_mode)) {
        RestartForThreadPoolMode(record);
        return 0;
    }
    {
        std::lock_guard<std::mutex> applying(amConfigMutex);
        AgentVersion::GetInstance()->SetAgentVersion(record->agent_version);
        if (update) *update = ComponentUpdateWanted(record) ? 1 : 0;
        amLastPelkEnable = record->pelk_enable;
        if (updated == 1) am_update_pattern();
        std::vector<std::string> features;
        get_active_features(config.features, features);
        ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
        NotifyNumWorkers(record);
        NotifyAndFreeGlobalConfig(record);
        NotifySkipOdsFileSystem(config);
    }
    converting.unlock();
    DoHealthCheck();
    XELD_LOG(LOG_CRIT, "cmd_handler - %s()", name);
    return 0;
}

int32_t am_set_vm_config(const char *vm, const CAmVmConfig &config, int conf_from_agent) {
    static const char name[] = "am_set_vm_config";
    if (!should_execute_ipc_command(name)) return -1;
    xeld_log_set_uuid(vm);
    xeld_vm_config *record = convert_vm_config(vm, config, conf_from_agent);
    if (!record) return -1;
    int32_t rc;
    {
        std::lock_guard<std::mutex> applying(amConfigMutex);
        NotifySapConfig(config);
        xeld_event *event = new_command_event(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_VM_CONFIG);
        if (!event) {
            xeld_event_free_vm_config(record);
            return -1;
        }
        event->payload = record;
        event->payload_size = sizeof *record;
        event->payload_release = xeld_event_free_vm_config;
        rc = deliver_event(event);
    }
    if (rc != 0) return -1;
    DoHealthCheck();
    XELD_LOG(LOG_INFO, "cmd_handler - %s('%s')", name, vm);
    return 0;
}

int32_t am_delete_vm(const char *vm) {
    static const char name[] = "am_delete_vm";
    if (!should_execute_ipc_command(name)) return -1;
    kvam_erase_notifications(vm);
    xeld_log_set_uuid(vm);
    XELD_LOG(LOG_INFO, "cmd_handler - %s(%s) doing", name, vm);
    char *copy = copy_text(vm);
    if (!copy) return -1;
    if (Notify(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_DELETE_VM, XELD_MODULE_ID_MAIN, copy,
               strlen(copy) + 1, true) != 0)
        return -1;
    XELD_LOG(LOG_INFO, "cmd_handler - %s(%s) done", name, vm);
    return 0;
}
