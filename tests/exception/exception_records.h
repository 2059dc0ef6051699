// Configuration records for the process exclusion tests, built with the library's constructors
// (scan configuration defaults, indexes at -1) and freed by their release functions.
#pragma once

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "xeld_config.h"

namespace xeld_test {

struct GlobalFree {
    void operator()(xeld_global_config *config) const { xeld_event_free_global_config(config); }
};
struct VmFree {
    void operator()(xeld_vm_config *config) const { xeld_event_free_vm_config(config); }
};
typedef std::unique_ptr<xeld_global_config, GlobalFree> GlobalPtr;
typedef std::unique_ptr<xeld_vm_config, VmFree> VmPtr;

inline xeld_global_config *NewGlobal(uint16_t feature_mask, int32_t wildcard_enabled) {
    xeld_global_config *config = xeld_event_new_global_config(0);
    config->feature_mask = feature_mask;
    config->wildcard_exclusion_enabled = wildcard_enabled;
    return config;
}

// One scan configuration of a VM's real-time scans.
struct RealtimeSpec {
    int32_t wildcard_enabled = 0;
    const char *list = nullptr;  // exception_proc_list
    int8_t allow_blank = 0;
};

// What a VM record holds for the process exclusion module. Every hour of the week names
// configuration 0 when there is one.
struct VmSpec {
    const char *kernel = nullptr;      // kernel_exclude_process
    const char *kernel_all = nullptr;  // kernel_exclude_process_all
    std::vector<RealtimeSpec> configs;
};

inline char *Dup(const char *text) { return text ? strdup(text) : nullptr; }

inline xeld_vm_config *NewVm(const VmSpec &spec) {
    xeld_vm_config *config = xeld_event_new_vm_config("vm-1", (int32_t)spec.configs.size());
    for (size_t i = 0; i < spec.configs.size(); i++) {
        xeld_am_config *am = xeld_event_new_am_config();
        am->exception_proc_wildcard_enabled = spec.configs[i].wildcard_enabled;
        am->exception_proc_list = Dup(spec.configs[i].list);
        am->list_allow_blank_item = spec.configs[i].allow_blank;
        config->am_config[i] = am;
    }
    if (!spec.configs.empty()) memset(config->realtime_scan_index, 0, sizeof config->realtime_scan_index);
    config->kernel_exclude_process = Dup(spec.kernel);
    config->kernel_exclude_process_all = Dup(spec.kernel_all);
    return config;
}

}  // namespace xeld_test
