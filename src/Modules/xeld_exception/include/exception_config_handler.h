// Process exclusion configuration: module arguments, the change tests of the global and VM
// configuration records and the rebuild of the lists, plus the process exclusion list's items.
// Everything but ParseArg runs with the module's configuration lock held for writing.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "exception_info_proc.h"
#include "xeld_config.h"

// Items of a comma-separated list as xeld_strsplit_list splits it (one or two commas separate, a
// third is a literal comma; empty items only with allow_blank; a token over 1023 characters
// empties the whole result), each logged with its interned-string number.
std::vector<std::string> am_config_strsplit(const char *text, int8_t allow_blank);

// The scan configuration of a VM's real-time scans: the last of the week's entries that names one
// (an entry naming a NULL configuration names none); NULL when there is none.
const xeld_am_config *exception_realtime_config(const xeld_vm_config *config);

class ExceptionConfigHandler {
public:
    ExceptionConfigHandler();
    ~ExceptionConfigHandler();
    ExceptionConfigHandler(const ExceptionConfigHandler &) = delete;
    ExceptionConfigHandler &operator=(const ExceptionConfigHandler &) = delete;

    void ParseArg(const char *text);
    // 0 when the record changed something (the verdict caches must be emptied), else 1.
    int32_t UpdateGlobalConfig(const xeld_global_config *config);
    int32_t UpdateVMConfig(const xeld_vm_config *config);

    bool IsConfigChanged(const xeld_global_config *config);
    bool IsConfigChanged(const xeld_vm_config *config) const;
    void ParseGlobalConfig(const xeld_global_config *config);
    void ParseVMConfig(const xeld_vm_config *config);
    void AssignConfigForCompare();

    // The list holders by exclusion type; not owned.
    const std::vector<ExceptionInfoBase *> &Holders() const { return holders_; }
    bool ReparseFlag() const { return reparse_; }
    int32_t StoredEnabled() const { return enabled_; }

private:
    ExceptionInfoBase *Proc() const { return holders_[0]; }

    std::vector<ExceptionInfoBase *> holders_;
    bool reparse_ = false;  // the "SAP" switch changed: parse the next VM record even if unchanged
    std::vector<std::string> kernel_texts_;  // [0] kernel_exclude_process, [1] kernel_exclude_process_all
    std::string list_text_;                  // exception_proc_list last stored
    int8_t allow_blank_ = -1;                // list_allow_blank_item last stored
    int32_t enabled_ = -1;                   // IsWildcardExceptEnabledAll() after the last VM parse
};
