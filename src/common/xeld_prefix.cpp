// Installation paths. XELD_ROOT (read once, here) prefixes every fixed install literal so that
// tests, the demo and a user without root can run the real daemon; kernel paths stay where they are.
#include "xeld_prefix.h"

#include <glib.h>
#include <stdlib.h>

#include "xeld_log.h"

namespace {

// The folder every install path moves under: XELD_ROOT made absolute, without a trailing slash;
// empty when XELD_ROOT is unset or empty.
std::string InstallRoot() {
    const char *root = getenv("XELD_ROOT");
    if (!root || !*root) return "";
    char *canonical = g_canonicalize_filename(root, NULL);
    std::string result = canonical;
    g_free(canonical);
    if (result == "/") result.clear();
    return result;
}

}  // namespace

// Built on first use and never destroyed: threads still running while the process exits (the
// log writer, an agent connection when the stop watchdog ends the process) may still use it.
XELDPrefix *XELDPrefix::GetInstance() {
    static XELDPrefix *instance = new XELDPrefix();
    return instance;
}

XELDPrefix::XELDPrefix() : mode_(XELD_KVA_MODE) {
    const std::string root = InstallRoot();
    agent_name_ = "kv_agent";
    process_name_ = "kv_am";
    query_name_ = "kva_query";
    install_root_ = root;
    base_dir_ = root + "/var/opt/kv_agent/";
    bin_dir_ = root + "/opt/kv_agent/";
    lib_dir_ = bin_dir_ + "lib/";
    work_dir_ = base_dir_ + "am/";
    diag_dir_ = base_dir_ + "diag/";
    pattern_dir_ = base_dir_ + "patterns/";
    agent_version_file_ = work_dir_ + agent_name_ + ".version";
    agent_service_dir_ = root + "/etc/systemd/system/kv_agent.service.d/";
    agent_service_file_ = root + "/usr/lib/systemd/system/kv_agent.service";
    agent_pid_file_ = root + "/var/run/kv_agent.pid";
    linux_shm_path_ = root + "/dev/shm/kvam";
    unix_shm_path_ = root + "/var/opt/kv_agent/am/kv_am.shm";
    config_ini_ = work_dir_ + "kv_am.ini";
    pid_file_ = work_dir_ + "kv_am.pid";
    init_file_ = bin_dir_ + process_name_ + ".init";
    lohook_filename_ = "lohook.ko";
    fyhook_filename_ = "fyhook.ko";
    am_cmd_line_ = root + "/opt/kv_agent/kv_am";
    proc_except_wildcard_ini_ = work_dir_ + "proc_exception_wildcard.ini";
    exclude_proc_img_ini_ = work_dir_ + process_name_ + "-exclude-process_img_path.ini";
    proc_exception_ini_ = work_dir_ + "procexcept.ini";
    ipv6_config_dir_ = "/proc/sys/net/ipv6/conf/";  // the kernel's: never re-rooted
    sys_livepatch_config_dir_ = "";
    drv_livepatch_config_dir_ = "";
    XELD_LOG(LOG_CRIT, "[XELDPrefix] Mode -> XELD_KVA_MODE");
}

XELDPrefix::~XELDPrefix() {}

std::string XELDPrefix::GetLogFile(const char *dir) const {
    std::string folder = dir ? std::string(dir) + "/" : work_dir_;
    return folder + process_name_ + ".log";
}
