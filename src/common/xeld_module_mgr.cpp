// The module manager. Lock order: the manager's lock, then a module's call mutex; HandleEvent
// takes neither across a receive_event. A module's code stays mapped while any receive_event of it
// runs: unloading clears the delivery pointer, then waits for the calls in progress without the
// manager's lock (a receive_event may call the manager), and only then destroys and closes. When
// the unloading thread is itself inside that module's receive_event, the outermost such call
// finishes the unload after it has returned. Nor does a thread inside a module's receive_event
// wait for a reload, notify_stop or stop of that module on another thread, which waits for its
// call in turn: a reload it asks meanwhile is refused, a switch-off is left to the change.
// notify_stop and stop run without the manager's lock, since a module's stop may wait for its own
// threads, which call the manager; meanwhile the record is busy and no other thread changes it.
// So the walks over all modules drop the lock on the way: they go over a snapshot of the records,
// look at each record again when they come to it, and from StopAllModules on (the stopping state,
// until the next Init) nothing loads, starts or reloads a module any more.
#include "xeld_module_mgr.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "xeld_args.h"
#include "xeld_log.h"
#include "xeld_time.h"

namespace {

// What one successful LoadModule opened; deliveries use it while the module is started.
struct ModuleInstance {
    void *library;
    const xeld_operations *ops;
    void *context;
};

// A receive_event call in progress on this thread, innermost first.
struct CallFrame {
    const _xeld_module *module;
    const CallFrame *outer;
};

// Read on every delivery: the fast TLS model, as the library is loaded with the program.
thread_local const CallFrame *t_calls __attribute__((tls_model("initial-exec")));
thread_local char t_thread_token __attribute__((tls_model("initial-exec")));   // its address names the thread

int CallsOnThisThread(const _xeld_module *module) {
    int n = 0;
    for (const CallFrame *f = t_calls; f; f = f->outer)
        if (f->module == module) n++;
    return n;
}

// The daemon's source of modules.
class FeatureMgrSource : public ModuleSource {
public:
    bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) override {
        return FeatureMgr::GetInstance()->GetModuleInfoList(modules);
    }
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) override {
        return FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    }
};

FeatureMgrSource g_feature_source;

bool Contains(const std::vector<uint32_t> &ids, uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void StoreArg(const char *key, const char *value, void *pairs) {
    (*static_cast<std::map<std::string, std::string> *>(pairs))[key] = value;
}

// The receive_event calls of one module in progress, counted apart per group of threads: every
// delivery counts, and one counter shared by eight pool threads made the cache line take turns
// between them. A thread always counts in its own group, so no group falls below zero, and the sum
// is at least the calls that began before the one reading it.
class CallCount {
public:
    void Begin() { Group().fetch_add(1); }
    void End() { Group().fetch_sub(1); }
    bool InProgress() const {
        for (const Slot &slot : slots_)
            if (slot.count.load() > 0) return true;
        return false;
    }

private:
    static const unsigned kGroups = 16;
    struct alignas(64) Slot {
        std::atomic<int> count{0};
    };
    // Groups are dealt out to threads in turn, on a thread's first call.
    std::atomic<int> &Group() {
        static std::atomic<unsigned> next_group{0};
        static thread_local unsigned group __attribute__((tls_model("initial-exec"))) = kGroups;
        if (group == kGroups) group = next_group.fetch_add(1, std::memory_order_relaxed) % kGroups;
        return slots_[group].count;
    }
    Slot slots_[kGroups];
};

}  // namespace

// One row of the module table. The fields under "manager" change only under the manager's lock;
// deliveries read only `receiver` and `calls`.
struct _xeld_module {
    uint32_t id;
    std::string path;
    std::string args;
    // manager
    ModuleInstance *loaded = nullptr;     // set between LoadModule and UnloadModule
    bool started = false;
    bool busy = false;                    // a thread runs its notify_stop or stop without the lock
    bool reloading = false;               // within ReloadModule
    bool off_after_reload = false;        // switched off during the reload, which then leaves it unloaded
    ModuleInstance *retiring = nullptr;   // unloaded, waiting for its calls to end before destroy
    // deliveries
    std::atomic<ModuleInstance *> receiver{nullptr};   // the loaded instance while started
    CallCount calls;                                   // receive_event calls in progress
    std::atomic<int> drain_waiters{0};
    std::atomic<const void *> deferred_owner{nullptr};  // thread whose outermost call finishes the unload
    pthread_mutex_t call_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t calls_ended = PTHREAD_COND_INITIALIZER;

    _xeld_module(const XELDModuleInfo_t &row) : id(row.id), path(row.path), args(row.args) {}
    ~_xeld_module() {
        pthread_cond_destroy(&calls_ended);
        pthread_mutex_destroy(&call_mutex);
    }
    _xeld_module(const _xeld_module &) = delete;
    _xeld_module &operator=(const _xeld_module &) = delete;

    void WaitForCalls() {
        drain_waiters.fetch_add(1);
        pthread_mutex_lock(&call_mutex);
        while (calls.InProgress()) pthread_cond_wait(&calls_ended, &call_mutex);
        pthread_mutex_unlock(&call_mutex);
        drain_waiters.fetch_sub(1);
    }
};

namespace {

#define LOAD_REFUSED_INSIDE_CALL "[MODULE] Load module %s refused: its unload ends when its receive_event returns"

// Lock held. The module is being reloaded, or its notify_stop or stop runs, while this thread is
// inside its receive_event: that change waits for the call, so the call must not wait for it.
bool ChangingUnderThisCall(const _xeld_module *module) {
    return (module->busy || module->reloading) && CallsOnThisThread(module) > 0;
}

}  // namespace

const char ModuleMgr::ModuleDumpFile[] = "modules.dmp";

// Never destroyed, since pool threads may still deliver while the process exits; what is still
// loaded then is unloaded by an exit handler, in place of the destructor.
ModuleMgr *ModuleMgr::GetInstance() {
    static ModuleMgr *instance = [] {
        ModuleMgr *mgr = new ModuleMgr;
        atexit([] { GetInstance()->CleanUpModuleInstanceMap(); });
        return mgr;
    }();
    return instance;
}

ModuleMgr::ModuleMgr() : table_(new ModuleTable), source_(&g_feature_source) {
    pthread_cond_init(&idle_cond_, nullptr);
}

ModuleMgr::~ModuleMgr() {
    CleanUpModuleInstanceMap();
    pthread_cond_destroy(&idle_cond_);
}

void ModuleMgr::SetModuleSource(ModuleSource *source) {
    ScopeLock lock(&lock_);
    source_ = source ? source : &g_feature_source;
}

std::vector<uint32_t> ModuleMgr::ActiveModuleIds(std::vector<std::string> &features) {
    std::vector<uint32_t> ids;
    source_->GetModuleIDByActiveFeatures(features, ids);
    return ids;
}

bool ModuleMgr::Init() {
    std::vector<XELDModuleInfo_t> rows;
    {
        ScopeLock lock(&lock_);
        source_->GetModuleInfoList(rows);
    }
    ParseConfigIni();
    if (!table_.load()->empty()) CleanUpModuleInstanceMap();
    ModuleTable *table = new ModuleTable;
    for (const XELDModuleInfo_t &row : rows) {
        _xeld_module *&slot = (*table)[row.id];
        delete slot;
        slot = new _xeld_module(row);
    }
    ScopeLock lock(&lock_);
    retired_.push_back(table_.exchange(table));
    stopping_ = false;
    return true;
}

void ModuleMgr::ParseConfigIni() {
    ScopeLock lock(&lock_);
    args_.clear();
    std::vector<XELDModuleInfo_t> rows;
    source_->GetModuleInfoList(rows);
    for (const XELDModuleInfo_t &row : rows) {
        if (row.path.empty() || row.args.empty()) continue;
        xeld_args_foreach(row.args.c_str(), StoreArg, &args_[row.path]);
    }
}

bool ModuleMgr::GetConfigIni(const std::string &path, const std::string &key, std::string &value) {
    auto module = args_.find(path);
    if (module == args_.end()) return false;
    auto it = module->second.find(key);
    if (it == module->second.end()) return false;
    value = it->second;
    return true;
}

bool ModuleMgr::InitAllModules() {
    ScopeLock lock(&lock_);
    std::vector<std::string> features;
    const std::vector<uint32_t> ids = ActiveModuleIds(features);
    for (const auto &entry : *table_.load()) {
        if (Contains(ids, entry.first) && !LoadModule(entry.second)) return false;
    }
    return true;
}

bool ModuleMgr::StartAllModules() {
    ScopeLock lock(&lock_);
    std::vector<std::string> features;
    const std::vector<uint32_t> ids = ActiveModuleIds(features);
    for (const auto &entry : *table_.load()) {
        if (Contains(ids, entry.first) && !StartModule(entry.second)) return false;
    }
    WriteModuleDumpFile();
    return true;
}

std::vector<_xeld_module *> ModuleMgr::Snapshot() const {
    std::vector<_xeld_module *> records;
    for (const auto &entry : *table_.load()) records.push_back(entry.second);
    return records;
}

void ModuleMgr::WaitWhileBusy(_xeld_module *module) {
    while (module->busy) pthread_cond_wait(&idle_cond_, lock_.Native());
}

void ModuleMgr::WaitWhileChanging(_xeld_module *module) {
    while (module->busy || module->reloading) pthread_cond_wait(&idle_cond_, lock_.Native());
}

// The descending walks of the stop: each started module's notify_stop, then each one's stop.
// Walks of other threads that began before the stop may still hold a record: their change ends
// first, and none begins afterwards.
void ModuleMgr::StopAllModules() {
    uint64_t begin = XELDTimeGetTimeStampNS();
    SendDisableHookEvent();
    ScopeLock lock(&lock_);
    stopping_ = true;
    const std::vector<_xeld_module *> records = Snapshot();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        WaitWhileBusy(*it);
        NotifyStopModule(*it);
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        WaitWhileBusy(*it);
        StopModule(*it);
    }
    XELD_LOG(LOG_NOTICE, "[MODULE] Stop all modules done (%llu ns)",
             (unsigned long long)(XELDTimeGetTimeStampNS() - begin));
    WriteModuleDumpFile();
}

void ModuleMgr::ReleaseAllModules() {
    ScopeLock lock(&lock_);
    ReleaseLocked();
}

// Ends with no module loaded: the stopping state keeps any from being loaded again, and an unload
// that another thread's receive_event still holds up is waited for.
void ModuleMgr::ReleaseLocked() {
    uint64_t begin = XELDTimeGetTimeStampNS();
    stopping_ = true;
    const std::vector<_xeld_module *> records = Snapshot();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        _xeld_module *module = *it;
        WaitWhileBusy(module);
        if (module->loaded) UnloadModule(module);
        while (module->retiring && module->deferred_owner.load() != &t_thread_token)
            pthread_cond_wait(&idle_cond_, lock_.Native());
    }
    XELD_LOG(LOG_NOTICE, "[MODULE] Release all modules done (%llu ns)",
             (unsigned long long)(XELDTimeGetTimeStampNS() - begin));
}

// The old records are kept, unloaded, rather than freed: a delivery may still be on its way
// through the old table (pool threads at exit), and from here on it finds no module.
void ModuleMgr::CleanUpModuleInstanceMap() {
    ScopeLock lock(&lock_);
    ReleaseLocked();
    retired_.push_back(table_.exchange(new ModuleTable));
}

// Each record is looked at when the walk comes to it: an unload of an earlier one lets go of the
// lock, and the stop may have begun meanwhile.
bool ModuleMgr::ReactToActiveFeatures(const std::vector<std::string> &features) {
    std::vector<std::string> active = features;
    std::vector<uint32_t> ids;
    {
        ScopeLock lock(&lock_);
        ids = ActiveModuleIds(active);
    }
    std::string names, enabled;
    for (const std::string &name : active) names += name + " ";
    for (uint32_t id : ids) {
        char text[16];
        snprintf(text, sizeof text, "0x%.08x ", id);
        enabled += text;
    }
    XELD_LOG(LOG_DEBUG, "Active features: %s", names.c_str());
    XELD_LOG(LOG_DEBUG, "Enable modules: %s", enabled.c_str());

    ScopeLock lock(&lock_);
    const std::vector<_xeld_module *> records = Snapshot();
    for (auto it = records.rbegin(); it != records.rend() && !stopping_; ++it) {
        _xeld_module *module = *it;
        if (Contains(ids, module->id)) continue;
        if (ChangingUnderThisCall(module)) {
            // A switch-off in progress is this one already; a reload ends with this switch-off.
            if (module->reloading) module->off_after_reload = true;
            continue;
        }
        WaitWhileChanging(module);
        if (!module->loaded || stopping_) continue;
        XELD_LOG(LOG_NOTICE, "[MODULE] Unload module %s due to feature is off", module->path.c_str());
        UnloadModule(module);
    }
    // A module being reloaded is left to the reload, which starts it: its stop may be waiting for
    // this very thread. This change is later than a switch-off left to that reload: undone.
    for (auto it = records.begin(); it != records.end() && !stopping_; ++it) {
        _xeld_module *module = *it;
        if (!Contains(ids, module->id)) continue;
        module->off_after_reload = false;
        if (module->reloading) continue;
        if (ChangingUnderThisCall(module)) {
            XELD_LOG(LOG_ERR, LOAD_REFUSED_INSIDE_CALL, module->path.c_str());
            continue;
        }
        WaitWhileBusy(module);
        if (module->started || module->reloading || stopping_) continue;
        XELD_LOG(LOG_NOTICE, "[MODULE] Load and start module %s due to feature is on", module->path.c_str());
        UnloadModule(module);
        if (LoadModule(module)) StartModule(module);
    }
    if (!StoppingRefuses("change of features")) WriteModuleDumpFile();
    return true;
}

bool ModuleMgr::ActiveModulesReady() {
    ScopeLock lock(&lock_);
    std::vector<std::string> features;
    const std::vector<uint32_t> ids = ActiveModuleIds(features);
    const ModuleTable &table = *table_.load();
    bool ready = true;
    for (uint32_t id : ids) {
        auto it = table.find(id);
        if (it == table.end() || !it->second || it->second->started) continue;
        XELD_LOG(LOG_NOTICE, "[MODULE] module %s not ready", it->second->path.c_str());
        ready = false;
    }
    return ready;
}

bool ModuleMgr::IsModuleStarted(XELD_MODULE_ID id) {
    ScopeLock lock(&lock_);
    const ModuleTable &table = *table_.load();
    auto it = table.find(id);
    return it != table.end() && it->second && it->second->started;
}

bool ModuleMgr::ReloadModule(XELD_MODULE_ID id) {
    ScopeLock lock(&lock_);
    if (StoppingRefuses("reload")) return false;
    const ModuleTable &table = *table_.load();
    auto it = table.find(id);
    if (it == table.end()) {
        XELD_LOG(LOG_ERR, "[MODULE] Invalid module ID (0x%08x) requested", id);
        return false;
    }
    _xeld_module *module = it->second;
    if (!module) {
        XELD_LOG(LOG_ERR, "[MODULE] Invalid module instance for module ID (0x%08x)", id);
        return false;
    }
    if (ChangingUnderThisCall(module)) {
        XELD_LOG(LOG_NOTICE, "[MODULE] Reload module %s refused: a change of it in progress waits for this receive_event",
                 module->path.c_str());
        return false;
    }
    WaitWhileChanging(module);
    if (StoppingRefuses("reload")) return false;
    module->reloading = true;
    UnloadModule(module);
    // The lock is let go in the unload and in the load's wait for it: a switch-off may come then.
    bool reloaded = false;
    if (!SwitchedOffMeanwhile(module) && LoadModule(module)) {
        if (SwitchedOffMeanwhile(module))
            UnloadModule(module);
        else
            reloaded = StartModule(module);
    }
    module->reloading = false;
    pthread_cond_broadcast(&idle_cond_);
    if (!reloaded) return false;
    XELD_LOG(LOG_INFO, "[MODULE] Reload module(%s(%d)) done", module->path.c_str(), (int)id);
    return true;
}

// Lock held, within a reload: a change of features asked from inside one of the module's calls
// switched it off and left that to the reload (true, once).
bool ModuleMgr::SwitchedOffMeanwhile(_xeld_module *module) {
    if (!module->off_after_reload) return false;
    module->off_after_reload = false;
    XELD_LOG(LOG_NOTICE, "[MODULE] Unload module %s due to feature is off", module->path.c_str());
    return true;
}

// Lock held. True, with a line saying what was refused, once the modules are stopping.
bool ModuleMgr::StoppingRefuses(const char *what) {
    if (!stopping_) return false;
    XELD_LOG(LOG_NOTICE, "[MODULE] The modules are stopping: %s refused", what);
    return true;
}

int ModuleMgr::HandleEvent(xeld_event *event, void **result, uint64_t *result_size) {
    const ModuleTable &table = *table_.load(std::memory_order_acquire);
    auto it = table.find(event->dst);
    if (it == table.end()) {
        XELD_LOG(LOG_WARNING, "Event to module ID 0x%.08x is not found, skipped", event->dst);
        return -1;
    }
    _xeld_module *module = it->second;
    if (!module) {
        XELD_LOG(LOG_WARNING, "Module instance of module ID  0x%.08x is invalid, skipped", event->dst);
        return -1;
    }
    // Counted before the pointer is read, so an unload that clears the pointer and then finds no
    // call in progress knows that no delivery can still be using the instance.
    module->calls.Begin();
    const ModuleInstance *instance = module->receiver.load();
    int rc = 0;
    if (instance) {
        CallFrame frame = {module, t_calls};
        t_calls = &frame;
        rc = instance->ops->receive_event(instance->context, event, result, result_size);
        t_calls = frame.outer;
    }
    EndCall(module);
    return rc;
}

void ModuleMgr::EndCall(_xeld_module *module) {
    // Only the waiter can tell that the last call ended: it adds the counts up again.
    module->calls.End();
    if (module->drain_waiters.load() > 0) {
        pthread_mutex_lock(&module->call_mutex);
        pthread_cond_broadcast(&module->calls_ended);
        pthread_mutex_unlock(&module->call_mutex);
    }
    // This thread unloaded the module from inside its own receive_event; the outermost call has
    // now returned out of the module's code. The thread holds no manager lock here: it could not
    // have unloaded the module otherwise.
    if (module->deferred_owner.load(std::memory_order_acquire) == &t_thread_token &&
        CallsOnThisThread(module) == 0) {
        ScopeLock lock(&lock_);
        module->deferred_owner.store(nullptr);
        FinishUnload(module);
    }
}

void ModuleMgr::SendDisableHookEvent() {
    xeld_event *event = xeld_event_alloc(0);
    if (!event) {
        XELD_LOG(LOG_ERR, "Send disable hook event failed: unable to allocate event");
        return;
    }
    event->src = XELD_MODULE_ID_MAIN;
    event->dst = XELD_MODULE_ID_DISPATCHER;
    event->event_id = XELD_EVENT_DISPATCHER_DISABLE_HOOK;
    send_xeld_event_sync(event);
    xeld_event_release(event);
    XELD_LOG(LOG_NOTICE, "Send disable hook event successfully");
}

void ModuleMgr::WriteModuleDumpFile() {
    FILE *file = fopen(ModuleDumpFile, "w");
    if (!file) return;
    for (const auto &entry : *table_.load())
        fprintf(file, "[%s] MID=0x%.08x\n", entry.second->started ? "STARTED" : "STOPPED", entry.first);
    fclose(file);
}

bool ModuleMgr::LoadModule(_xeld_module *module) {
    for (;;) {
        if (stopping_) {
            XELD_LOG(LOG_NOTICE, "[MODULE] Load module %s refused: the modules are stopping", module->path.c_str());
            return false;
        }
        if (module->loaded) {
            XELD_LOG(LOG_DEBUG, "[MODULE] Invalid load module parameter");
            return false;
        }
        if (!module->retiring) break;
        // The old instance's destroy must run before a new init. A thread inside the module's
        // own receive_event cannot wait for that: the unload waits for its call.
        if (CallsOnThisThread(module) > 0) {
            XELD_LOG(LOG_ERR, LOAD_REFUSED_INSIDE_CALL, module->path.c_str());
            return false;
        }
        pthread_cond_wait(&idle_cond_, lock_.Native());
    }

    void *library = dlopen(module->path.c_str(), RTLD_NOW);
    if (!library) {
        XELD_LOG(LOG_CRIT, "[MODULE] Open shared object %s failed: %s", module->path.c_str(), dlerror());
        return false;
    }
    const char *failure = nullptr;   // why the operations record is unusable
    dlerror();
    auto get_operations = (get_xeld_operations_func)dlsym(library, "get_xeld_operations");
    const xeld_operations *ops = nullptr;
    if (!get_operations) {
        const char *error = dlerror();
        failure = error ? error : "get_xeld_operations is missing";
    } else if (!(ops = get_operations())) {
        failure = "no operations record";
    } else if (!ops->init || !ops->destroy || !ops->start || !ops->stop || !ops->receive_event) {
        failure = "an init, destroy, start, stop or receive_event entry is missing";
    }
    if (failure) {
        XELD_LOG(LOG_CRIT, "[MODULE] Get module %s operations failed: %s", module->path.c_str(), failure);
        dlclose(library);
        return false;
    }
    uint32_t reported = ops->module_id ? ops->module_id() : 0;
    if (!ops->module_id || reported != module->id) {
        XELD_LOG(LOG_CRIT, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", module->path.c_str(),
                 module->id, reported);
        dlclose(library);
        return false;
    }
    void *context = ops->init(module->args.c_str());
    if (!context) {
        XELD_LOG(LOG_CRIT, "[MODULE] Load module %s failed", module->path.c_str());
        dlclose(library);
        return false;
    }
    module->loaded = new ModuleInstance{library, ops, context};
    XELD_LOG(LOG_NOTICE, "[MODULE] Load module %s successfully", module->path.c_str());
    return true;
}

bool ModuleMgr::StartModule(_xeld_module *module) {
    if (!module->loaded) {
        XELD_LOG(LOG_DEBUG, "[MODULE] Invalid start module parameter");
        return false;
    }
    if (module->started || stopping_) return false;
    if (module->loaded->ops->start(module->loaded->context) != 0) {
        XELD_LOG(LOG_ERR, "[MODULE] Start module %s failed", module->path.c_str());
        return false;
    }
    MarkStarted(module);
    XELD_LOG(LOG_NOTICE, "[MODULE] Start module %s successfully", module->path.c_str());
    return true;
}

void ModuleMgr::MarkStarted(_xeld_module *module) {
    module->started = true;
    module->receiver.store(module->loaded);
}

// A thread body that nothing in the daemon starts: the module starts on its own thread, under the
// lock like every start, unless it is not loaded, already started, or the modules are stopping.
void *ModuleMgr::AsyncStartModule(void *record) {
    _xeld_module *module = static_cast<_xeld_module *>(record);
    ModuleMgr *mgr = GetInstance();
    {
        ScopeLock lock(&mgr->lock_);
        mgr->WaitWhileBusy(module);
        if (module->loaded && !module->started && !mgr->stopping_) {
            const int rc = module->loaded->ops->start(module->loaded->context);
            if (rc == 0)
                mgr->MarkStarted(module);
            else
                XELD_LOG(LOG_ERR, "Async start module %s failed: rc=%d", module->path.c_str(), rc);
        }
    }
    pthread_exit(nullptr);
}

// Lock held, the record not busy: runs one entry of its loaded instance without the lock.
void ModuleMgr::CallUnlocked(_xeld_module *module, int (*entry)(void *), void *context) {
    module->busy = true;
    lock_.Unlock();
    entry(context);
    lock_.Lock();
    module->busy = false;
    pthread_cond_broadcast(&idle_cond_);
}

void ModuleMgr::NotifyStopModule(_xeld_module *module) {
    if (!module->started) return;
    uint64_t begin = XELDTimeGetTimeStampNS();
    if (module->loaded->ops->notify_stop)
        CallUnlocked(module, module->loaded->ops->notify_stop, module->loaded->context);
    XELD_LOG(LOG_NOTICE, "[MODULE] Notify stop module %s successfully (%llu ns)", module->path.c_str(),
             (unsigned long long)(XELDTimeGetTimeStampNS() - begin));
}

// Deliveries go on while stop runs, as before it: the module is told first and stops after.
void ModuleMgr::StopModule(_xeld_module *module) {
    if (!module->started) return;
    uint64_t begin = XELDTimeGetTimeStampNS();
    CallUnlocked(module, module->loaded->ops->stop, module->loaded->context);
    module->started = false;
    module->receiver.store(nullptr);
    XELD_LOG(LOG_NOTICE, "[MODULE] Stop module %s successfully (%llu ns)", module->path.c_str(),
             (unsigned long long)(XELDTimeGetTimeStampNS() - begin));
}

// The record is not busy. From notify_stop to stop the lock is held or the record busy, so no
// other thread changes the record in between.
void ModuleMgr::UnloadModule(_xeld_module *module) {
    if (!module->loaded) return;
    NotifyStopModule(module);
    StopModule(module);
    module->retiring = module->loaded;
    module->loaded = nullptr;
    if (CallsOnThisThread(module) > 0) {
        module->deferred_owner.store(&t_thread_token, std::memory_order_release);
        return;
    }
    FinishUnload(module);
}

// Called with the manager's lock held; drops it while the module's calls end, so that they may
// call the manager. Meanwhile the record reads as unloaded and a load of it waits.
void ModuleMgr::FinishUnload(_xeld_module *module) {
    lock_.Unlock();
    module->WaitForCalls();
    lock_.Lock();
    ModuleInstance *instance = module->retiring;
    instance->ops->destroy(instance->context);
    dlclose(instance->library);
    delete instance;
    module->retiring = nullptr;
    pthread_cond_broadcast(&idle_cond_);
    XELD_LOG(LOG_NOTICE, "[MODULE] Unload module %s successfully", module->path.c_str());
}
