// Installation paths: every file and directory name the daemon and its modules use comes from
// XELDPrefix, built once from the fixed layout. The environment setting XELD_ROOT, read once when
// the singleton is created, moves every install path under that folder; kernel paths never move.
#pragma once

#ifdef __cplusplus
#include <string>

#include "xeld_export.h"

enum { XELD_KVA_MODE = 0 };

class XELD_API XELDPrefix {
public:
    static XELDPrefix *GetInstance();
    virtual ~XELDPrefix();

    void Init() {}  // the texts are built by the constructor
    int GetRunningMode() const { return mode_; }

    std::string GetAgentName() const { return agent_name_; }
    std::string GetProcessName() const { return process_name_; }
    std::string GetQueryName() const { return query_name_; }
    std::string GetBaseDir() const { return base_dir_; }
    // XELD_ROOT made absolute; empty when it is unset (the installed layout).
    std::string GetInstallRoot() const { return install_root_; }
    std::string GetBinDir() const { return bin_dir_; }
    std::string GetLibDir() const { return lib_dir_; }
    std::string GetWorkDir() const { return work_dir_; }
    std::string GetDiagDir() const { return diag_dir_; }
    std::string GetPatternDir() const { return pattern_dir_; }
    std::string GetAgentVersionFilePath() const { return agent_version_file_; }
    std::string GetAgentServiceDir() const { return agent_service_dir_; }
    std::string GetAgentServiceFilePath() const { return agent_service_file_; }
    std::string GetAgentPidFilePath() const { return agent_pid_file_; }
    std::string GetLinuxSHMPath() const { return linux_shm_path_; }
    std::string GetUnixSHMPath() const { return unix_shm_path_; }
    std::string GetConfigIni() const { return config_ini_; }
    std::string GetPidFile() const { return pid_file_; }
    std::string GetInitFile() const { return init_file_; }
    std::string GetLohookFilename() const { return lohook_filename_; }
    std::string GetFyhookFilename() const { return fyhook_filename_; }
    std::string GetAMCmdLine() const { return am_cmd_line_; }
    std::string GetProcExceptWildcardIni() const { return proc_except_wildcard_ini_; }
    std::string GetExcludeProcImgIni() const { return exclude_proc_img_ini_; }
    std::string GetProcExceptionIni() const { return proc_exception_ini_; }
    std::string GetIpv6ConfigDir() const { return ipv6_config_dir_; }
    std::string GetSysLivepatchConfigDir() const { return sys_livepatch_config_dir_; }
    std::string GetDrvLivepatchConfigDir() const { return drv_livepatch_config_dir_; }

    // "<dir>/<process name>.log", or the working directory's log file when dir is NULL.
    std::string GetLogFile(const char *dir) const;

    XELDPrefix(const XELDPrefix &) = delete;
    XELDPrefix &operator=(const XELDPrefix &) = delete;

private:
    XELDPrefix();

    int mode_;
    std::string agent_name_;
    std::string process_name_;
    std::string query_name_;
    std::string install_root_;
    std::string base_dir_;
    std::string bin_dir_;
    std::string lib_dir_;
    std::string work_dir_;
    std::string diag_dir_;
    std::string pattern_dir_;
    std::string agent_version_file_;
    std::string agent_service_dir_;
    std::string agent_service_file_;
    std::string agent_pid_file_;
    std::string linux_shm_path_;
    std::string unix_shm_path_;
    std::string config_ini_;
    std::string pid_file_;
    std::string init_file_;
    std::string lohook_filename_;
    std::string fyhook_filename_;
    std::string am_cmd_line_;
    std::string proc_except_wildcard_ini_;
    std::string exclude_proc_img_ini_;
    std::string proc_exception_ini_;
    std::string ipv6_config_dir_;
    std::string sys_livepatch_config_dir_;
    std::string drv_livepatch_config_dir_;
};
#endif
