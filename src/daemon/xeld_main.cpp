// xeld, the anti-malware daemon (process name kv_am): options and ini line, then, in the worker,
// the start-up in a fixed order, the main loop, and the orderly stop under a watchdog. Every
// start-up failure after logging has begun unloads the modules and flushes the log before the
// worker ends with 1, so that the cause reaches the log file.
#include <errno.h>
#include <locale.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>

#include "xeld_agent_version.h"
#include "xeld_crypto.h"
#include "xeld_dispatch.h"
#include "xeld_event.h"
#include "xeld_event_ctx.h"
#include "xeld_event_ids.h"
#include "xeld_feature_mgr.h"
#include "xeld_healthcheck.h"
#include "xeld_log.h"
#include "xeld_log_bridge.h"
#include "xeld_module_mgr.h"
#include "xeld_prefix.h"
#include "xeld_process.h"
#include "xeld_runloop.h"
#include "xeld_scancache.h"
#include "xeld_script.h"
#include "xeld_settings.h"
#include "xeld_signals.h"
#include "xeld_states.h"
#include "xeld_supervisor.h"
#include "xeld_worker.h"

namespace {

const char kVersion[] = "1.1.0.1829";

int PrintStates() {
    XELDStates *states = XELDStates::GetInstance();
    states->SetProcessType(XELDStates::PROCESS_TYPE_PRINT);
    states->SetWorkingFolder(xeld_settings.work_dir.c_str());
    if (states->InitSharedMem()) states->PrintStates();
    states->DeinitSharedMem();
    return 0;
}

// The init script's "stopAll", for real-time hook support.
void RunInitStopAll() {
    const std::string init = XELDPrefix::GetInstance()->GetInitFile();
    const char *const argv[] = {init.c_str(), "stopAll", nullptr};
    const int error = xeld_run_script(argv, nullptr);
    if (error) fprintf(stderr, "cannot run %s: %s\n", init.c_str(), strerror(error));
}

void LogSettings() {
    XELD_LOG(LOG_INFO, "Log setting: %dMB*%d, queue size =%d", xeld_log_file_MB, xeld_log_file_count,
             xeld_log_queue_size);
    XELD_LOG(LOG_CRIT, "Pid (%u/%u) using parameter dir = %s", (unsigned)getpid(), (unsigned)getppid(),
             xeld_settings.work_dir.c_str());
    XELD_LOG(LOG_CRIT, "xeld_version=%s, xeld_running_platform=%d, xeld_rthook_support=%d, xeld_thread_pool_mode=%d",
             kVersion, xeld_running_platform, xeld_rthook_support, xeld_thread_pool_mode);
    XELD_LOG(LOG_CRIT, "xeld_sync_process_tp_cnt=%d, xeld_sync_file_tp_cnt=%d, xeld_async_common_tp_cnt=%d",
             xeld_sync_process_tp_cnt, xeld_sync_file_tp_cnt, xeld_async_common_tp_cnt);
}

bool LoadFeatureMap() {
    FeatureMgr *features = FeatureMgr::GetInstance();
    features->Init(xeld_running_platform, xeld_rthook_support != 0);
    if (!features->LoadFeatureSetMappingFile()) return false;
    features->ParseArgumentFile(xeld_ini_file);
    features->Dump();
    return true;
}

// Start-up from the daemon-state record to the signal thread; logging runs. False: end with 1.
bool StartWorker(xeld_ctx **ctx) {
    XELDStates *states = XELDStates::GetInstance();
    states->SetProcessType(XELDStates::PROCESS_TYPE_WORKER);
    states->SetWorkingFolder(xeld_settings.work_dir.c_str());
    if (!states->InitStates()) return false;
    AgentVersion::GetInstance()->ReadAgentVersionFromFile();
    if (!LoadFeatureMap()) return false;
    if (!ModuleMgr::GetInstance()->Init()) return false;
    if (!(*ctx = init_xeld_ctx())) {
        XELD_LOG(LOG_CRIT, "memory allocation error, exit");
        return false;
    }
    xeld_event_thread_stop();
    if (!ModuleMgr::GetInstance()->InitAllModules()) {
        XELD_LOG(LOG_CRIT, "Init plugins failed, abort");
        return false;
    }
    xeld_event_thread_resume();
    if (!ModuleMgr::GetInstance()->StartAllModules()) {
        XELD_LOG(LOG_CRIT, "Start plugins failed, abort");
        return false;
    }
    EventDispatchDump();
    if (xeld_main_send_event(XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG, XELD_MODULE_ID_CMD_HANDLER, true) != 0) {
        XELD_LOG(LOG_CRIT, "Reload all config failed");
        return false;
    }
    XELD_LOG(LOG_CRIT, "Reload all config done");
    if (xeld_main_send_event(XELD_EVENT_DISPATCHER_STATE_READY, XELD_MODULE_ID_DISPATCHER, false) != 0) {
        XELD_LOG(LOG_CRIT, "Notify state ready failed");
        return false;
    }
    if (InitHCEngine() != 0) {
        XELD_LOG(LOG_ERR, "Init HC engine failed");
        return false;
    }
    XELD_LOG(LOG_CRIT, "Change XELD state ready done");
    if (!xeld_signals_start_thread()) return false;
    srand((unsigned)time(nullptr));
    XELD_LOG(LOG_NOTICE, "Random number generator initialized successfully.");
    return true;
}

int FailStart(xeld_ctx *ctx) {
    // A module's stop or destroy may send synchronously: that must not wait at a closed gate.
    if (ctx) xeld_event_thread_resume();
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    xeld_log_bridge_stop();
    xeld_log_fini();
    return 1;
}

void StopWorker() {
    xeld_watchdog_start(xeld_settings.exit_timeout);
    XELD_LOG(LOG_INFO, "wait child threads");
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    xeld_log_bridge_stop();
    FiniHCEngine();
    scancache_flush_all();
    XELDStates::GetInstance()->DeinitStates();
    crypto_term();
    XELD_LOG(LOG_INFO, "end");
    xeld_watchdog_stand_down();
    xeld_log_fini();
}

}  // namespace

int main(int argc, char **argv) {
    xeld_started_time_us = (uint64_t)g_get_real_time();
    // Every block of 1 MiB or more has a mapping of its own, given back when it is freed: the
    // allocator's moving threshold otherwise puts the copies of a large push (freed later, on
    // another thread) into a thread's heap, where they stayed for good.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    setlocale(LC_CTYPE, "");
    XELDPrefix::GetInstance()->Init();

    xeld_settings_init(xeld_settings);
    const XeldOptions options = xeld_parse_options(xeld_settings, argc, argv);
    if (options != XELD_OPTIONS_RUN) return options == XELD_OPTIONS_FAIL ? 1 : 0;
    if (xeld_settings.print_states) return PrintStates();
    if (!xeld_prepare_dir(xeld_settings.work_dir)) return 1;
    xeld_log_key_init();
    if (chdir(xeld_settings.work_dir.c_str()) != 0) {
        fprintf(stderr, "chdir(%s) failed: %s\n", xeld_settings.work_dir.c_str(), strerror(errno));
        return 1;
    }
    if (!xeld_work_dir_trusted(".", XELDPrefix::GetInstance()->GetInstallRoot())) return 1;
    // Checked from the working directory, where the log opens a relative -g folder; a detached
    // daemon without its log would leave no trace at all.
    if (xeld_log_path && !xeld_prepare_dir(xeld_log_path)) return 1;
    xeld_read_ini_file(xeld_settings, xeld_ini_file);

    if (xeld_settings.daemon_mode && do_daemon(xeld_settings.work_dir.c_str()) != 0) {
        XELD_LOG(LOG_CRIT, "daemon error. exit");
        return 1;
    }

    xeld_signals_install();
    xeld_thread_pool_mode_set_default();
    if (xeld_rthook_support) RunInitStopAll();
    apply_debug_level(xeld_settings.debug_level);
    xeld_log_init();
    // The wx bridge is in place before any module code runs: module threads log through wx from
    // their start (a command can arrive before the main loop), and wx's settings are unlocked.
    xeld_log_bridge_start();
    xeld_signals_open_crash_log(XELDPrefix::GetInstance()->GetLogFile(xeld_log_path).c_str());
    xeld_ctx *ctx = nullptr;
    if (!crypto_init(xeld_settings.fips_mode)) return FailStart(ctx);
    LogSettings();
    if (!StartWorker(&ctx)) return FailStart(ctx);
    main_runloop(ctx);
    StopWorker();
    return 0;
}
