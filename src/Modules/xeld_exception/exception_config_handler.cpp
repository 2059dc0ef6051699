// Process exclusion configuration: what the module arguments, the global record and the VM record
// set, when a record changes the lists, and the rebuild of the wildcard list in its fixed order
// (SAP patterns, then with wildcard exclusion on: ini lines, kernel entries, policy items).
#include "exception_config_handler.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "xeld_args.h"
#include "xeld_log.h"
#include "xeld_strsplit.h"

namespace {

const char *OrEmpty(const char *text) { return text ? text : ""; }

bool Bit(uint32_t word, uint32_t bit) { return (word & bit) != 0; }

struct ArgTarget {
    ExceptionInfoBase *proc;
};

// The largest verdict cache. An entry holds its path and some hundred bytes of nodes: 4294967295
// (in range) and any number past 32 bits gave a cache that never evicts, +785 MB for 100,000
// paths; a million entries is far beyond the processes of a host.
const int64_t kMaxCapacity = 1048576;

// Both settings keep their unsigned decimal reading ("abc" reads 0, a cache of nothing, or the
// switch off), and a value that is not all digits is named in the log. A number out of the 32-bit
// range keeps the default and one above highest reads as highest, each with a line naming the text.
int64_t ReadNumber(const char *key, const char *value, int64_t fallback, int64_t highest) {
    int64_t number = 0;
    if (xeld_args_number(value, 0, UINT32_MAX, &number) != 0) {
        XELD_LOG(LOG_WARNING, "[ExceptConfig] %s: '%s' is out of range, read as %lld", key, value, (long long)fallback);
        return fallback;
    }
    if (value[strspn(value, "0123456789")] != '\0')
        XELD_LOG(LOG_WARNING, "[ExceptConfig] %s: '%s' is not a number, read as %lld", key, value, (long long)number);
    if (number > highest) {
        XELD_LOG(LOG_WARNING, "[ExceptConfig] %s: '%s' is out of range, read as %lld", key, value, (long long)highest);
        return highest;
    }
    return number;
}

void TakeArg(const char *key, const char *value, void *arg) {
    ExceptionInfoBase *proc = static_cast<ArgTarget *>(arg)->proc;
    if (strcmp(key, "wildcard_exception_enable") == 0) {
        const int64_t number = ReadNumber(key, value, -1, UINT32_MAX);
        ExceptionInfoBase::wildcard_exception_ini_enabled = number >= 0 && number <= 1 ? (int32_t)number : -1;
    } else if (strcmp(key, "proc_exception_cache_capacity") == 0) {
        proc->SetCapacity((uint32_t)ReadNumber(key, value, proc->GetCapacity(), kMaxCapacity));
    }
}

}  // namespace

std::vector<std::string> am_config_strsplit(const char *text, int8_t allow_blank) {
    std::vector<std::string> tokens;
    char **array = xeld_strsplit_list(text, allow_blank);
    // Sized once: grown item by item, a list of thousands moved through ever larger blocks, fresh
    // pages each, and the copy's cost per item rose with the list.
    tokens.reserve(array ? g_strv_length(array) : 0);
    for (char **item = array; item && *item; item++) tokens.push_back(*item);
    g_strfreev(array);

    // The interned text equals the token, so the tokens themselves are the result. The interned
    // number shows only in the debug line, so tokens are interned only while it is written: GLib
    // never frees an interned text, so every item a guest ever listed stayed for the life of the
    // process, and each rebuild looked every item up in that ever-growing table.
    if (XELD_LOG_ENABLED(LOG_DEBUG)) {
        for (size_t i = 0; i < tokens.size(); i++) {
            const GQuark quark = g_quark_from_string(tokens[i].c_str());
            XELD_LOG(LOG_DEBUG, "[Except] glist: (%d) (%d)[%s]", (int)i, (int)quark, g_quark_to_string(quark));
        }
    }
    for (size_t i = 0; i < tokens.size(); i++)
        XELD_LOG(LOG_DEBUG, "[Except] %s(%d) [%s]", "char**: ", (int)i, tokens[i].c_str());
    return tokens;
}

// An entry names a configuration when it lies in 0 .. n_am_config - 1 and the entry there is set.
const xeld_am_config *exception_realtime_config(const xeld_vm_config *config) {
    if (!config || !config->am_config) return nullptr;
    const xeld_am_config *found = nullptr;
    for (int i = 0; i < XELD_HOURS_PER_WEEK; i++) {
        const int index = config->realtime_scan_index[i];
        if (index >= 0 && index < config->n_am_config && config->am_config[index]) found = config->am_config[index];
    }
    return found;
}

ExceptionConfigHandler::ExceptionConfigHandler()
    : holders_{ExceptionInfoProc::GetInstance()}, kernel_texts_(2) {}

ExceptionConfigHandler::~ExceptionConfigHandler() {}

void ExceptionConfigHandler::ParseArg(const char *text) {
    ArgTarget target = {Proc()};
    xeld_args_foreach(text, TakeArg, &target);
    XELD_LOG(LOG_NOTICE, "[ExceptConfig] wildcard_exception_enable=%d", Proc()->IsWildcardExceptEnabledIni());
    XELD_LOG(LOG_NOTICE, "[ExceptConfig] proc_exception_cache_capacity=%d", (int)Proc()->GetCapacity());
}

int32_t ExceptionConfigHandler::UpdateGlobalConfig(const xeld_global_config *config) {
    if (!config || !IsConfigChanged(config)) return 1;
    ParseGlobalConfig(config);
    return 0;
}

int32_t ExceptionConfigHandler::UpdateVMConfig(const xeld_vm_config *config) {
    if (!config) return 1;
    if (!IsConfigChanged(config) && !reparse_) return 1;
    ParseVMConfig(config);
    AssignConfigForCompare();
    return 0;
}

bool ExceptionConfigHandler::IsConfigChanged(const xeld_global_config *config) {
    if (!config) return false;
    const uint32_t features = ExceptionInfoBase::enabled_features;
    if (Bit(config->feature_mask, XELD_FEATURE_SAP) != Bit(features, ExceptionInfoBase::kFeatureSap)) {
        reparse_ = true;  // the SAP patterns come and go only with a VM parse
        return true;
    }
    if (Bit(config->feature_mask, XELD_FEATURE_AM) != Bit(features, ExceptionInfoBase::kFeatureAm) ||
        Bit(config->feature_mask, XELD_FEATURE_SENSOR) != Bit(features, ExceptionInfoBase::kFeatureSensor))
        return true;
    // Against the stored switch, not the combined policy: the VM's switch must not hide a global
    // enable, which would then be lost once the VM's switch goes off.
    return config->wildcard_exclusion_enabled != ExceptionInfoBase::wildcard_exception_policy_enabled[0];
}

void ExceptionConfigHandler::ParseGlobalConfig(const xeld_global_config *config) {
    if (!config) return;
    uint32_t features = ExceptionInfoBase::enabled_features &
                        ~(ExceptionInfoBase::kFeatureAm | ExceptionInfoBase::kFeatureSap | ExceptionInfoBase::kFeatureSensor);
    if (Bit(config->feature_mask, XELD_FEATURE_AM)) features |= ExceptionInfoBase::kFeatureAm;
    if (Bit(config->feature_mask, XELD_FEATURE_SAP)) features |= ExceptionInfoBase::kFeatureSap;
    if (Bit(config->feature_mask, XELD_FEATURE_SENSOR)) features |= ExceptionInfoBase::kFeatureSensor;
    ExceptionInfoBase::enabled_features = features;
    ExceptionInfoBase::wildcard_exception_policy_enabled[0] = config->wildcard_exclusion_enabled;
}

bool ExceptionConfigHandler::IsConfigChanged(const xeld_vm_config *config) const {
    if (!config) return false;
    if (kernel_texts_[0] != OrEmpty(config->kernel_exclude_process) ||
        kernel_texts_[1] != OrEmpty(config->kernel_exclude_process_all))
        return true;

    const xeld_am_config *realtime = exception_realtime_config(config);
    int32_t effective = Proc()->IsWildcardExceptEnabledIni();
    if (effective == -1) {
        if (Proc()->IsWildcardExceptEnabledGlobalPolicy())
            effective = 1;
        else if (realtime)
            effective = realtime->exception_proc_wildcard_enabled;
        else
            return enabled_ != 0;
    }
    if (effective != enabled_) return true;
    // The VM's own switch is stored even while the global one decides; left stale, it would keep
    // wildcard exclusion on after both switches went off.
    const int32_t vm_switch = realtime ? realtime->exception_proc_wildcard_enabled : 0;
    if (vm_switch != ExceptionInfoBase::wildcard_exception_policy_enabled[1]) return true;
    if (!realtime) return false;
    return list_text_ != OrEmpty(realtime->exception_proc_list) || realtime->list_allow_blank_item != allow_blank_;
}

void ExceptionConfigHandler::ParseVMConfig(const xeld_vm_config *config) {
    ExceptionInfoBase *proc = Proc();
    ExceptionPatternList &wildcards = proc->GetWildcardList();
    ExceptionInfoBase::wildcard_exception_policy_enabled[1] = 0;
    proc->ClearPolicyLists();
    if (proc->IsSapOn()) proc->LoadSapDefaultExcept();

    const xeld_am_config *realtime = exception_realtime_config(config);
    if (realtime) ExceptionInfoBase::wildcard_exception_policy_enabled[1] = realtime->exception_proc_wildcard_enabled;
    XELD_LOG(LOG_DEBUG, "wildcard_exception_policy_enabled = %s",
             proc->IsWildcardExceptEnabledPolicy() ? "true" : "false");

    const bool enabled = proc->IsWildcardExceptEnabledAll();
    if (enabled) {
        const std::vector<std::string> &ini = proc->GetIniList();
        wildcards.AddUniqueAll(std::vector<std::string_view>(ini.begin(), ini.end()));
    }
    if (!config) return;

    if (enabled) {
        kernel_texts_[0] = OrEmpty(config->kernel_exclude_process);
        if (!kernel_texts_[0].empty()) proc->LoadKernelExceptionAll(kernel_texts_[0]);
        kernel_texts_[1] = OrEmpty(config->kernel_exclude_process_all);
        if (!kernel_texts_[1].empty()) proc->LoadKernelExceptionAll(kernel_texts_[1]);
    }
    if (!realtime) return;
    allow_blank_ = realtime->list_allow_blank_item;
    if (realtime->exception_proc_list) {
        list_text_ = realtime->exception_proc_list;
        proc->SetPolicyList(am_config_strsplit(list_text_.c_str(), allow_blank_));
    }
    if (!enabled) return;
    std::vector<std::string_view> items, added;
    for (const std::string &item : proc->GetPolicyList())
        if (item.find('*') != std::string::npos) items.push_back(item);
    wildcards.AddUniqueAll(items, &added);
    for (std::string_view item : added)
        XELD_LOG(LOG_DEBUG, "exception_list_array(Type: %d) = %.*s", 0, (int)item.size(), item.data());
}

void ExceptionConfigHandler::AssignConfigForCompare() {
    enabled_ = Proc()->IsWildcardExceptEnabledAll() ? 1 : 0;
    reparse_ = false;
}
