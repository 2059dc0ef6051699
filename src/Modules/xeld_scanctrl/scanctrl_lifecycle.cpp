// The scan control module's lifecycle: argument parsing, init, destroy, start, stop and
// notify_stop, the pElk binding, the scheduler thread and the notices. Lock rule: the scheduler's
// stop request and its wait share m_timer, so a signal given before the thread waits is not lost;
// stop's drain waits on sctrl_cond with sctrl_mutex, which every event leaving an object signals.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "data_type_table.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_module.h"
#include "scanctrl_options.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_am_sap.h"
#include "xeld_args.h"
#include "xeld_dispatch.h"
#include "xeld_log.h"
#include "xeld_prefix.h"
#include "xeld_time.h"

// A pElk library linked into the daemon would give its table here; the module links none.
extern "C" const pelk_operations *get_pelk_operations(void) __attribute__((weak));

// Builds, runs and takes down the scan control module around one manager object. Init reads the
// options, creates the manager with its configuration and VM managers, binds the optional pElk
// table and publishes the manager in sctrl_M. Start registers the dispatch rows and launches a
// thread that periodically posts a quarantine size event to this same module. Stop ends that
// thread first, then unregisters and drains the working objects for a bounded number of passes,
// and destroy frees whatever is left.
std::atomic<int32_t> final_xdr_wave_fields_enabled{0};
std::atomic<uint32_t> final_process_chain_info_size_threshold_kb{128};
std::atomic<int32_t> sctrl_sap_enable{0};
// Raised by notify_stop and by stop; atomic because the scheduler reads it without holding
// sctrl_mutex.
std::atomic<int32_t> sctrl_is_going_to_stop{0};
XELDTopNScannedFilesCache topNScannedFiles(SCTRL_TOPN_CAPACITY, XELD_CACHE_TOPN_BY_COUNT);

// Set at the end of a successful init and cleared by the destroy of that same manager, so it is
// null outside that span.
sctrl_manager *sctrl_M = nullptr;
// Read afresh for each round, so a changed value takes effect from the next deadline.
uint32_t sctrl_schedule_interval_s = 600;
// The longest wait of one drain pass. The last of the 60 passes does not wait, so at 1000 ms the
// drain's waits add up to about 59 seconds at most.
uint32_t sctrl_stop_pass_ms = 1000;

namespace {

#define SCTRL_ARGS_SIZE 512
#define SCTRL_STOP_PASSES 60

// The scheduler's timer and the request that ends it.
pthread_mutex_t m_timer_mutex = PTHREAD_MUTEX_INITIALIZER;
// Default attributes make its timed wait use CLOCK_REALTIME, the clock from which the scheduler
// takes its deadline.
pthread_cond_t m_timer_cond = PTHREAD_COND_INITIALIZER;
bool m_timer_stop = false;  // under m_timer_mutex
// 0 stands for no thread to join; start and stop keep it so.
pthread_t m_threadScheduler = 0;

const xeld_dispatch_row kDispatchRows[] = {
    {XELD_EVENT_DISPATCHER_QUERY_VM, 2, 0, 0},     {XELD_EVENT_DISPATCHER_DELETE_VM, 2, 0, 0},
    {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0}, {XELD_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
    {XELD_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0}, {XELD_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
};

// An event with no payload from scan control; NULL when none can be allocated.
xeld_event *NewEvent(XELD_MODULE_ID destination, XELD_EVENT_ID id) {
    // The caller owns the event and releases it after sending, whether or not the send succeeded.
    xeld_event *event = xeld_event_alloc(0);
    if (event == nullptr) return nullptr;
    event->dst = destination;
    event->src = XELD_MODULE_ID_SCANCTRL;
    event->event_id = id;
    return event;
}

// Holds m_timer_mutex except while posting. The first event comes one full interval after the
// start, not at once.
void *schedulerFunc(void *) {
    XELD_LOG(LOG_DEBUG, ">>> check quarantine dir scheduler func");
    int rc = 0;
    pthread_mutex_lock(&m_timer_mutex);
    while (!m_timer_stop) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // An absolute deadline, so waking early and waiting again does not lengthen the round.
        deadline.tv_sec += sctrl_schedule_interval_s;
        // A wake-up without the stop request is spurious: wait on for the same deadline.
        rc = 0;
        while (!m_timer_stop && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&m_timer_cond, &m_timer_mutex, &deadline);
        // The continue returns to the outer test: a stop request ends the thread, whereas a mere
        // notify_stop makes it skip the event and wait another interval.
        if (m_timer_stop || sctrl_is_going_to_stop.load() != 0) continue;
        // Released while posting, so that stop can set its request meanwhile; the loop condition
        // sees it once the mutex is taken again.
        pthread_mutex_unlock(&m_timer_mutex);
        XELD_LOG(LOG_DEBUG, "schedule check quarantine dir size...");
        if (xeld_event *event = NewEvent(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC)) {
            send_xeld_event_async(event);
            xeld_event_release(event);
        } else {
            XELD_LOG(LOG_WARNING, "schedule alloc for xeld_event_t failed");
        }
        pthread_mutex_lock(&m_timer_mutex);
    }
    pthread_mutex_unlock(&m_timer_mutex);
    XELD_LOG(LOG_DEBUG, "<<<check quarantine dir scheduler func rc=%d", rc);
    return nullptr;
}

int scanctrl_unloaded(void) {
    xeld_event *event = NewEvent(XELD_MODULE_ID_RTSCAN, XELD_EVENT_COMMON_MODULE_UNLOADED);
    if (event == nullptr) return -1;
    int rc = send_xeld_event_async(event);
    if (rc != 0)
        XELD_LOG(LOG_CRIT, "scanctrl - scanctrl_unloaded() failed: %d", rc);
    else
        XELD_LOG(LOG_NOTICE, "scanctrl - scanctrl_unloaded() ok");
    xeld_event_release(event);
    return rc;
}

// The pElk table: the linked one, else the library's in the library directory. Opened by its full
// path, so that the loader's search path cannot hand a root daemon another library.
void BindPelk(sctrl_manager *manager) {
    // A weak function that was not linked has a null address, so the address must be tested before
    // the call. A linked function that returns null still leads to the library below.
    if (get_pelk_operations != nullptr) manager->pelk_ops = get_pelk_operations();
    if (manager->pelk_ops != nullptr) return;
    const std::string path = XELDPrefix::GetInstance()->GetLibDir() + "/" + PELK_LIBRARY_NAME;
    void *library = dlopen(path.c_str(), RTLD_NOW);
    if (library == nullptr) {
        XELD_LOG(LOG_CRIT, "[SCAN] %s", dlerror());
        return;
    }
    // Stored before the symbol lookup, so that destroy closes the library even when its entry is
    // not found.
    manager->pelk_library = library;
    XELD_LOG(LOG_CRIT, "[SCAN] dlopen(libxeld_pelk.so) success %p", library);
    // Discards any older error text, so that the dlerror() after dlsym() speaks of this lookup
    // alone.
    dlerror();
    get_pelk_operations_fn entry = reinterpret_cast<get_pelk_operations_fn>(dlsym(library, PELK_ENTRY_NAME));
    const char *error = dlerror();
    if (entry == nullptr || error != nullptr) {
        XELD_LOG(LOG_CRIT, "[SCAN] %s", error ? error : "get_pelk_operations not found");
        return;
    }
    manager->pelk_ops = entry();
}

}  // namespace

// Reads "key=value,key=value" into the option table. Unknown keys are ignored, but a token without
// a value ends the parsing: in "a=1,b,c=3" only a is applied. A null string returns at once,
// leaving the defaults unlogged.
void scanctrl_parse_args(const char *args) {
    if (args == nullptr) return;
    // A private copy, because strtok_r writes terminators into the text it splits.
    char buffer[SCTRL_ARGS_SIZE];
    strncpy(buffer, args, sizeof buffer);
    // strncpy adds no terminator when the text fills the buffer, so at most 511 characters are
    // used.
    buffer[sizeof buffer - 1] = '\0';
    char *pairs = nullptr;
    for (char *token = strtok_r(buffer, ",", &pairs); token != nullptr; token = strtok_r(nullptr, ",", &pairs)) {
        // The inner split needs its own state; sharing pairs would lose the place in the outer
        // list.
        char *rest = nullptr;
        const char *key = strtok_r(token, "=", &rest);
        const char *value = key ? strtok_r(nullptr, "=", &rest) : nullptr;
        if (key == nullptr || value == nullptr) break;
        // The loop does not stop at a match, so each row with this key receives the value.
        for (size_t i = 0; i < scanctrl_option_count; i++) {
            const scanctrl_option &option = scanctrl_options[i];
            if (strcmp(option.key, key) != 0) continue;
            // A number past 32 bits was atoi's to wrap; it keeps the default (the fallback of a
            // ranged key), with a line naming the text.
            int64_t read = 0;
            if (xeld_args_number(value, INT32_MIN, INT32_MAX, &read) != 0) {
                const int32_t kept = option.lowest <= option.highest ? option.fallback : *option.value;
                XELD_LOG(LOG_WARNING, "[SCAN] %s: '%s' is out of range, read as %d", key, value, (int)kept);
                *option.value = kept;
                continue;
            }
            int32_t number = (int32_t)read;
            // A row whose lowest exceeds its highest has no range. With 1 to 10 and fallback 5,
            // the value 20 becomes 5; without a range it stays 20.
            if (option.lowest <= option.highest && (number < option.lowest || number > option.highest))
                number = option.fallback;
            *option.value = number;
        }
    }
    // Logged after all pairs were read, so the lines show the values in force, defaults included.
    for (size_t i = 0; i < scanctrl_option_count; i++) {
        const scanctrl_option &option = scanctrl_options[i];
        if (option.log_name == nullptr) continue;
        if (option.log_unsigned)
            XELD_LOG(LOG_NOTICE, "%s=%u", option.log_name, (unsigned)*option.value);
        else
            XELD_LOG(LOG_NOTICE, "%s=%d", option.log_name, (int)*option.value);
    }
}

void *scanctrl_xeld_module_init(const char *args) {
    // Comes first, so that the option values are in place before the steps below read them.
    scanctrl_parse_args(args);
    sctrl_do_start_telemetry(sctrl_skarvx_telemetry_thread_count, sctrl_skarvx_telemetry_enable);
    InitDataTypeTable("./dt.ini");
    if (sctrl_debug_dorq != 0) DumpDataTypeTable("./dt_dorq.dbg");
    am_engine_sap_init();

    // The zeroed memory matters: BindPelk, stop and destroy take null slots, handles and tables to
    // mean that there is nothing there.
    sctrl_manager *manager = static_cast<sctrl_manager *>(calloc(1, sizeof(sctrl_manager)));
    if (manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "SCTRL initialization failed.");
        ResetDataTypeTable();
        return nullptr;
    }
    manager->working_objs = 0;
    manager->index = SCTRL_NO_INDEX;
    manager->max_objs = (uint16_t)scanctrl_opt_max_objs;
    manager->shutdown = 0;
    manager->config_manager = scanctrl_am_config_manager_new();
    manager->m_pvm_manager = scanctrl_am_vm_manager_new();

    BindPelk(manager);
    // pElk is optional. Without a table, or when create gives null, init goes on, so later users
    // must test pelk_handle as stop and destroy do.
    if (manager->pelk_ops != nullptr) {
        pelk_create_record record = {scanctrl_send_purge_cache_event, sctrl_pelk_try_update, sctrl_pelk_ipresolve_mode};
        manager->pelk_handle = manager->pelk_ops->create(&record);
        if (manager->pelk_handle == nullptr) XELD_LOG(LOG_CRIT, "initialization pElk module error");
    } else {
        XELD_LOG(LOG_CRIT, "[SCAN] pElk is not supporterd.");
    }

    // Tested only after the binding, so that destroy can undo a half-built manager in one place;
    // it skips the null parts.
    if (manager->config_manager == nullptr || manager->m_pvm_manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_xeld_module_init()");
        scanctrl_xeld_module_destroy(manager);
        return nullptr;
    }
    quarantine_remove_leftovers();
    quarantine_check_usage();
    manager->config_manager->owner = manager;
    manager->m_pvm_manager->owner = manager;
    manager->pelk_enable = 0;
    // Published last, when the parts and their owner links are complete.
    sctrl_M = manager;
    XELD_LOG(LOG_DEBUG, "[SCAN] %s", "SCTRL module has initialized.");
    return manager;
}

void scanctrl_xeld_module_destroy(void *context) {
    sctrl_manager *manager = static_cast<sctrl_manager *>(context);
    if (manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_xeld_module_destroy(): sctrl_M is null.");
        return;
    }
    sctrl_do_stop_telemetry(sctrl_skarvx_telemetry_stop_timeout);
    // Objects that outlived stop's bounded drain are ended here, while the configuration and VM
    // managers still exist.
    for (uint16_t slot = 0; slot < manager->max_objs && slot < SCTRL_MAX_OBJS; slot++) {
        if (manager->objs[slot] == nullptr) continue;
        sctrl_do_end(manager->objs[slot]);
        manager->objs[slot] = nullptr;
    }
    if (manager->m_pvm_manager != nullptr) scanctrl_am_vm_manager_delete(manager->m_pvm_manager);
    if (manager->config_manager != nullptr) scanctrl_am_config_manager_delete(manager->config_manager);
    // Must precede dlclose(), since the destroy function may lie in the library being closed.
    if (manager->pelk_handle != nullptr && manager->pelk_ops != nullptr) manager->pelk_ops->destroy(manager->pelk_handle);
    if (manager->pelk_library != nullptr) dlclose(manager->pelk_library);
    // A manager whose init failed was never published, so its destruction leaves another one's
    // pointer alone.
    if (sctrl_M == manager) sctrl_M = nullptr;
    free(manager);
    am_engine_sap_fini();
    ResetDataTypeTable();
    XELD_LOG(LOG_DEBUG, "[SCAN] %s", "SCTRL module has destroyed.");
}

int scanctrl_loaded(void) {
    xeld_event *event = NewEvent(XELD_MODULE_ID_DISPATCHER, XELD_EVENT_DISPATCHER_MODULE_LOADED);
    if (event == nullptr) return -1;
    int rc = send_xeld_event_async(event);
    // Released before rc is examined, so both outcomes give the event back.
    xeld_event_release(event);
    if (rc != 0) {
        XELD_LOG(LOG_CRIT, "scanctrl - scanctrl_loaded() failed: %d", rc);
        return rc;
    }
    XELD_LOG(LOG_NOTICE, "scanctrl - scanctrl_loaded() ok");
    return 0;
}

int scanctrl_xeld_module_start(void *context) {
    sctrl_manager *manager = static_cast<sctrl_manager *>(context);
    // Checked before the handle is cleared: a call without context must not make stop forget a
    // running scheduler, which would then outlive the unloaded library.
    if (manager == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN] %s", "scanctrl_xeld_module_start(): sctrl_M is null.");
        return 3;
    }
    m_threadScheduler = 0;
    pthread_mutex_lock(&sctrl_mutex);
    manager->shutdown = 0;
    pthread_mutex_unlock(&sctrl_mutex);
    // Registered before the loaded notice, so the rows are in place by the time the dispatcher
    // hears of the module.
    XELDDispatchEventRegister(XELD_MODULE_ID_SCANCTRL, sizeof kDispatchRows / sizeof kDispatchRows[0], kDispatchRows);
    scanctrl_loaded();
    pthread_mutex_lock(&m_timer_mutex);
    // Cleared before the thread exists; a request left from an earlier stop would end the new
    // scheduler at once.
    m_timer_stop = false;
    pthread_mutex_unlock(&m_timer_mutex);
    int rc = pthread_create(&m_threadScheduler, nullptr, schedulerFunc, nullptr);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "[SCAN] pthread_create() schedule failed: rc=%d", rc);
        // A failed pthread_create leaves the handle undefined, and stop would otherwise join it.
        m_threadScheduler = 0;
        return 4;
    }
    XELD_LOG(LOG_DEBUG, "[SCAN] %s", "SCTRL module has started.");
    return 0;
}

int scanctrl_xeld_module_notify_stop(void *) {
    // Only raises the flag and returns without waiting; joining and draining are left to stop.
    sctrl_is_going_to_stop.store(1);
    return 0;
}

int scanctrl_xeld_module_stop(void *context) {
    sctrl_manager *manager = static_cast<sctrl_manager *>(context);
    if (manager == nullptr) return 3;
    sctrl_is_going_to_stop.store(1);
    if (m_threadScheduler != 0) {
        pthread_mutex_lock(&m_timer_mutex);
        m_timer_stop = true;
        pthread_cond_signal(&m_timer_cond);
        pthread_mutex_unlock(&m_timer_mutex);
        // Joined after the mutex is released, because the thread needs it to return from its wait.
        // Once joined, the scheduler can post nothing after the module is unregistered.
        pthread_join(m_threadScheduler, nullptr);
        m_threadScheduler = 0;
    }
    XELDDispatchEventUnregister(XELD_MODULE_ID_SCANCTRL, 0, nullptr);
    scanctrl_unloaded();

    for (int pass = 1;; pass++) {
        pthread_mutex_lock(&sctrl_mutex);
        // The flags are set again in each pass, since the mutex was free during the wait and a
        // slot may have been filled meanwhile.
        manager->shutdown = 1;
        for (uint16_t slot = 0; slot < manager->max_objs; slot++)
            if (manager->objs[slot] != nullptr) manager->objs[slot]->shutdown = 1;
        if (manager->working_objs != 0) sctrl_manager_clean(manager);
        // Looked at again after the cleaning: an idle module need not wait a pass for nothing.
        if (manager->working_objs == 0 || pass == SCTRL_STOP_PASSES) {
            // Also reached when the passes ran out with objects still working; stop returns 0 all
            // the same and destroy ends them.
            pthread_mutex_unlock(&sctrl_mutex);
            break;
        }
        XELD_LOG(LOG_DEBUG, "[SCAN] %s", "SCTRL module stop pending...");
        struct timespec deadline;
        // Widened before the multiplication, so that a large pass length does not overflow 32
        // bits; 1000 ms gives 1000000 microseconds.
        XELDTimeUpdateAddAbsTimeWithUs(&deadline, (uint64_t)sctrl_stop_pass_ms * 1000);
        // The wait gives up sctrl_mutex, letting events leave their objects. Its result is not
        // needed, because the next pass checks the count itself.
        pthread_cond_timedwait(&sctrl_cond, &sctrl_mutex, &deadline);
        pthread_mutex_unlock(&sctrl_mutex);
    }
    // Ends only the server check; the handle stays valid until destroy.
    if (manager->pelk_handle != nullptr && manager->pelk_ops != nullptr)
        manager->pelk_ops->stop_server_check(manager->pelk_handle);
    topNScannedFiles.FlushCache();
    XELD_LOG(LOG_DEBUG, "[SCAN] %s", "SCTRL module has stopped.");
    return 0;
}

XELD_MODULE_ID scanctrl_xeld_module_interested_event(void) { return XELD_MODULE_ID_SCANCTRL; }

XELD_MODULE_ID scanctrl_xeld_module_id(void) { return XELD_MODULE_ID_SCANCTRL; }

// Logs the report and hands type back unchanged, including values that are logged as UNKNOWN.
uint8_t sctrl_scan_report(uint8_t type, const char *text) {
    const char *kind = type == 1 ? "VIRUS" : type == 2 ? "ERROR" : "UNKNOWN";
    XELD_LOG(LOG_DEBUG, "[Scan Report][%s] %s", kind, text ? text : "");
    return type;
}
