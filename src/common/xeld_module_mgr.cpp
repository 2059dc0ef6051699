// The module manager. Lock order: the manager's lock, then a module's call mutex; HandleEvent
// takes neither across a receive_event. A module's code stays mapped while any receive_event of it
// runs: unloading clears the delivery pointer, then waits for the calls in progress without the
// manager's lock (a receive_event may call the manager), and only then destroys and closes. When
// the unloading thread is itself inside that module's receive_event, the outermost such call
// finishes the unload after it has returned. notify_stop and stop run without the manager's lock,
// since a module's stop may wait for its own threads, which call the manager; meanwhile the record
// is busy and no other thread changes it. So the walks over all modules drop the lock on the way:
// they go over a snapshot of the records, look at each record again when they come to it, and from
// StopAllModules on (the stopping state, until the next Init) nothing loads, starts or reloads a
// module any more.
// No thread waits for itself: every wait in the manager is entered in a wait-for record under the
// lock, and checked against it first (WouldWaitForItself). A wait that would close a cycle is not
// waited: a reload is refused, a switch-off or a load gives way to the change in progress, and an
// unload whose stop has run is left to the module's last call. The delivery path writes only
// thread-local frames; a thread publishes them when it waits or changes a module.
// No exception crosses a module's boundary: each call into a module catches, and scope guards put
// every flag, count and frame back.
#include "xeld_module_mgr.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <new>

#include "xeld_args.h"
#include "xeld_log.h"
#include "xeld_time.h"

// What one successful LoadModule opened; deliveries use it while the module is started.
struct ModuleInstance {
    void *library;
    const xeld_operations *ops;
    void *context;
    ModuleInstance *next_abandoned;
};

enum class ModuleWaitKind : int {
    kCalls,      // the module's receive_event calls to end
    kBusy,       // its notify_stop or stop on another thread to return
    kChanging,   // busy, or a reload of it to end
    kRetiring,   // its pending unload to finish
};

namespace {

// A receive_event call in progress on this thread, innermost first.
struct CallFrame {
    const _xeld_module *module;
    const CallFrame *outer;
};

// Read on every delivery: the fast TLS model, as the library is loaded with the program.
thread_local const CallFrame *t_calls __attribute__((tls_model("initial-exec")));
thread_local char t_thread_token __attribute__((tls_model("initial-exec")));   // its address names the thread
// Set while this thread runs init, start or destroy, which run under the manager's lock: a delivery
// it makes meanwhile must not take the lock again.
thread_local bool t_holds_lock __attribute__((tls_model("initial-exec")));

// deferred_owner's value when the unload is left to whichever call of the module ends last.
const char kLastCall = 0;

int CallsIn(const CallFrame *frames, const _xeld_module *module) {
    int n = 0;
    for (const CallFrame *f = frames; f; f = f->outer)
        if (f->module == module) n++;
    return n;
}

int CallsOnThisThread(const _xeld_module *module) { return CallsIn(t_calls, module); }

// One thread that the wait-for record knows of: waiting in the manager, or changing a module.
struct Party {
    const void *thread = nullptr;       // its t_thread_token; NULL: none
    const CallFrame *frames = nullptr;  // its calls in progress when it began, innermost first
    int mark = 0;                       // within one search: 1 reached, 2 followed
};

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

// A thread waiting in the manager: an entry of the wait-for record, on the waiting thread's stack.
struct ModuleWaiter {
    Party party;
    ModuleWaitKind kind;
    const _xeld_module *module;
    ModuleWaiter *next;
};

// One row of the module table. The fields under "manager" change only under the manager's lock;
// deliveries read only `receiver`, `calls` and `deferred_owner`.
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
    Party busy_by;                        // the thread that set busy, while it is set
    Party reload_by;                      // the reloading thread, while reloading
    // deliveries
    std::atomic<ModuleInstance *> receiver{nullptr};   // the loaded instance while started
    CallCount calls;                                   // receive_event calls in progress
    std::atomic<int> drain_waiters{0};
    // Who finishes a pending unload: a thread (its outermost call of the module), &kLastCall (the
    // module's last call to end), or NULL (the unloading thread, or none pending).
    std::atomic<const void *> deferred_owner{nullptr};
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
#define RELOAD_REFUSED_INSIDE_CALL \
    "[MODULE] Reload module %s refused: a change of it in progress waits for this receive_event"

// Runs one call into a module. No exception crosses the module's boundary: one that comes out is
// logged and read as that entry's failure (false). A cancelled thread's unwinding goes on.
template <typename Call>
bool Guarded(const _xeld_module *module, const char *entry, Call call) {
    try {
        call();
        return true;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::exception &e) {
        XELD_LOG(LOG_ERR, "[MODULE] %s of module %s threw: %s", entry, module->path.c_str(), e.what());
    } catch (...) {
        XELD_LOG(LOG_ERR, "[MODULE] %s of module %s threw", entry, module->path.c_str());
    }
    return false;
}

// Around init, start and destroy, which run under the manager's lock.
class EntryUnderLock {
public:
    EntryUnderLock() : outer_(t_holds_lock) { t_holds_lock = true; }
    ~EntryUnderLock() { t_holds_lock = outer_; }

private:
    bool outer_;
};

// Lets go of a held lock for a block; it is held again on every way out.
class Unlocked {
public:
    explicit Unlocked(LockMutex &lock) : lock_(lock) { lock_.Unlock(); }
    ~Unlocked() { lock_.Lock(); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    LockMutex &lock_;
};

// Lock held, for a block: the record's `flag` is set with this thread as `by`, and cleared (waking
// the waiters) on every way out.
class ChangeMark {
public:
    ChangeMark(bool &flag, Party &by, pthread_cond_t *changed) : flag_(flag), by_(by), changed_(changed) {
        flag_ = true;
        by_.thread = &t_thread_token;
        by_.frames = t_calls;
    }
    ~ChangeMark() {
        flag_ = false;
        by_.thread = nullptr;
        by_.frames = nullptr;
        pthread_cond_broadcast(changed_);
    }
    ChangeMark(const ChangeMark &) = delete;
    ChangeMark &operator=(const ChangeMark &) = delete;

private:
    bool &flag_;
    Party &by_;
    pthread_cond_t *changed_;
};

// Lock held, for a block: this thread's entry in the wait-for record.
class WaitEntry {
public:
    WaitEntry(ModuleWaiter **list, ModuleWaitKind kind, const _xeld_module *module) : list_(list) {
        entry_.party.thread = &t_thread_token;
        entry_.party.frames = t_calls;
        entry_.kind = kind;
        entry_.module = module;
        entry_.next = *list;
        *list = &entry_;
    }
    ~WaitEntry() {
        for (ModuleWaiter **at = list_; *at; at = &(*at)->next)
            if (*at == &entry_) {
                *at = entry_.next;
                break;
            }
    }
    WaitEntry(const WaitEntry &) = delete;
    WaitEntry &operator=(const WaitEntry &) = delete;

private:
    ModuleWaiter **list_;
    ModuleWaiter entry_;
};

bool Blocked(ModuleWaitKind kind, const _xeld_module *module) {
    switch (kind) {
    case ModuleWaitKind::kBusy: return module->busy;
    case ModuleWaitKind::kChanging: return module->busy || module->reloading;
    case ModuleWaitKind::kRetiring: return module->retiring != nullptr;
    case ModuleWaitKind::kCalls: return module->calls.InProgress();
    }
    return false;
}

}  // namespace

const char ModuleMgr::ModuleDumpFile[] = "modules.dmp";

// Never destroyed, since pool threads may still deliver while the process exits; what is still
// loaded then is unloaded by an exit handler, in place of the destructor. The feature manager, the
// default module source, is built first: exit destroys it only after that handler has run (it was
// built after the handler and destroyed before it, and a change of features asked at exit then
// read a destroyed feature manager).
ModuleMgr *ModuleMgr::GetInstance() {
    static ModuleMgr *instance = [] {
        FeatureMgr::GetInstance();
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

// Lock held. False, with no ids, once the modules are stopping: the source is not asked any more,
// since at exit it may be destroyed already (exit handlers registered before the manager's run
// after it).
bool ModuleMgr::ActiveModuleIds(std::vector<std::string> &features, std::vector<uint32_t> &ids) {
    if (stopping_) return false;
    source_->GetModuleIDByActiveFeatures(features, ids);
    return true;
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
    std::vector<uint32_t> ids;
    if (!ActiveModuleIds(features, ids)) return !StoppingRefuses("load");
    for (const auto &entry : *table_.load()) {
        if (Contains(ids, entry.first) && !LoadModule(entry.second)) return false;
    }
    return true;
}

bool ModuleMgr::StartAllModules() {
    ScopeLock lock(&lock_);
    std::vector<std::string> features;
    std::vector<uint32_t> ids;
    if (!ActiveModuleIds(features, ids)) return !StoppingRefuses("start");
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

bool ModuleMgr::WaitWhileBusy(_xeld_module *module) { return WaitFor(ModuleWaitKind::kBusy, module); }

bool ModuleMgr::WaitWhileChanging(_xeld_module *module) { return WaitFor(ModuleWaitKind::kChanging, module); }

bool ModuleMgr::WaitWhileRetiring(_xeld_module *module) { return WaitFor(ModuleWaitKind::kRetiring, module); }

// Lock held. Looked at again on every wake: the threads this one waits for may have changed.
bool ModuleMgr::WaitFor(ModuleWaitKind kind, _xeld_module *module) {
    if (!Blocked(kind, module)) return true;
    WaitEntry entry(&waiters_, kind, module);
    while (Blocked(kind, module)) {
        if (WouldWaitForItself(kind, module)) return false;
        pthread_cond_wait(&idle_cond_, lock_.Native());
    }
    return true;
}

// Lock held. A search over the threads known to the record, from those that this wait would wait
// for: a waiting thread waits for the threads its own wait names, and a thread changing a module
// (busy or reloading) for every thread with a call of it in progress, since its stop or unload
// waits for those calls. Threads in neither state are running and close no cycle now; each checks
// for itself when it comes to wait, under the same lock, so the wait that would close a cycle is
// always the one that finds it. Marks on the entries instead of a set: nothing is allocated.
bool ModuleMgr::WouldWaitForItself(ModuleWaitKind kind, const _xeld_module *module) {
    const void *self = &t_thread_token;
    const ModuleTable &table = *table_.load();
    bool found = false;
    // visit(party, its wait or NULL, the module it changes or NULL)
    auto each_party = [&](auto &&visit) {
        for (ModuleWaiter *w = waiters_; w; w = w->next) visit(w->party, w, nullptr);
        for (const auto &entry : table) {
            _xeld_module *m = entry.second;
            if (m->busy_by.thread) visit(m->busy_by, nullptr, m);
            if (m->reload_by.thread) visit(m->reload_by, nullptr, m);
        }
    };
    auto reach = [&](const void *thread) {
        if (!thread) return;
        if (thread == self) {
            found = true;
            return;
        }
        each_party([&](Party &p, ModuleWaiter *, _xeld_module *) {
            if (p.thread == thread && p.mark == 0) p.mark = 1;
        });
    };
    auto reach_calls_of = [&](const _xeld_module *m, const void *except) {
        if (except != self && CallsOnThisThread(m) > 0) found = true;
        each_party([&](Party &p, ModuleWaiter *, _xeld_module *) {
            if (p.thread != except && p.mark == 0 && CallsIn(p.frames, m) > 0) reach(p.thread);
        });
    };
    auto reach_holders = [&](ModuleWaitKind k, const _xeld_module *m, const void *waiter) {
        switch (k) {
        case ModuleWaitKind::kCalls:
            reach_calls_of(m, waiter);
            break;
        case ModuleWaitKind::kBusy:
            reach(m->busy_by.thread);
            break;
        case ModuleWaitKind::kChanging:
            reach(m->busy_by.thread);
            reach(m->reload_by.thread);
            break;
        case ModuleWaitKind::kRetiring: {
            for (ModuleWaiter *w = waiters_; w; w = w->next)
                if (w->kind == ModuleWaitKind::kCalls && w->module == m) reach(w->party.thread);
            const void *owner = m->deferred_owner.load();
            if (owner == &kLastCall)
                reach_calls_of(m, nullptr);
            else
                reach(owner);
            break;
        }
        }
    };
    each_party([](Party &p, ModuleWaiter *, _xeld_module *) { p.mark = 0; });
    reach_holders(kind, module, self);
    for (bool more = true; more && !found;) {
        more = false;
        each_party([&](Party &p, ModuleWaiter *w, _xeld_module *changed) {
            if (found || p.mark != 1) return;
            p.mark = 2;
            more = true;
            if (w)
                reach_holders(w->kind, w->module, p.thread);
            else
                reach_calls_of(changed, p.thread);
        });
    }
    return found;
}

// The descending walks of the stop: each started module's notify_stop, then each one's stop.
// Walks of other threads that began before the stop may still hold a record: their change ends
// first, and none begins afterwards. A record whose change waits for this thread is left to it.
void ModuleMgr::StopAllModules() {
    uint64_t begin = XELDTimeGetTimeStampNS();
    SendDisableHookEvent();
    ScopeLock lock(&lock_);
    stopping_ = true;
    const std::vector<_xeld_module *> records = Snapshot();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (WaitWhileBusy(*it)) NotifyStopModule(*it);
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (WaitWhileBusy(*it)) StopModule(*it);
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
// that another thread's receive_event still holds up is waited for, unless that call waits for
// this thread (its last call then finishes it).
void ModuleMgr::ReleaseLocked() {
    uint64_t begin = XELDTimeGetTimeStampNS();
    stopping_ = true;
    const std::vector<_xeld_module *> records = Snapshot();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        _xeld_module *module = *it;
        if (!WaitWhileBusy(module)) continue;
        if (module->loaded) UnloadModule(module);
        WaitWhileRetiring(module);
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
        if (!ActiveModuleIds(active, ids)) {
            StoppingRefuses("change of features");
            return true;
        }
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
        if (!WaitWhileChanging(module)) {
            // The change in progress waits for this thread. A switch-off in progress is this one
            // already; a reload ends with this switch-off.
            if (module->reloading) module->off_after_reload = true;
            continue;
        }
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
        if (!WaitWhileBusy(module)) {
            XELD_LOG(LOG_ERR, LOAD_REFUSED_INSIDE_CALL, module->path.c_str());
            continue;
        }
        if (module->started || module->reloading || stopping_) continue;
        XELD_LOG(LOG_NOTICE, "[MODULE] Load and start module %s due to feature is on", module->path.c_str());
        UnloadModule(module);
        if (LoadModule(module)) StartModule(module);
    }
    if (!StoppingRefuses("change of features")) WriteModuleDumpFile();
    return true;
}

// While the modules are stopping they are not ready, and the source is not asked.
bool ModuleMgr::ActiveModulesReady() {
    ScopeLock lock(&lock_);
    std::vector<std::string> features;
    std::vector<uint32_t> ids;
    if (!ActiveModuleIds(features, ids)) return false;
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
    // Refused, before anything is stopped, when the change in progress waits for this thread, or
    // when the unload would wait for a call of the module that waits for this thread.
    if (!WaitWhileChanging(module)) {
        XELD_LOG(LOG_NOTICE, RELOAD_REFUSED_INSIDE_CALL, module->path.c_str());
        return false;
    }
    if (StoppingRefuses("reload")) return false;
    if (WouldWaitForItself(ModuleWaitKind::kCalls, module)) {
        XELD_LOG(LOG_NOTICE, RELOAD_REFUSED_INSIDE_CALL, module->path.c_str());
        return false;
    }
    bool reloaded = false;
    {
        ChangeMark mark(module->reloading, module->reload_by, &idle_cond_);
        UnloadModule(module);
        // The lock is let go in the unload and in the load's wait for it: a switch-off may come then.
        if (!SwitchedOffMeanwhile(module) && LoadModule(module)) {
            if (SwitchedOffMeanwhile(module))
                UnloadModule(module);
            else
                reloaded = StartModule(module);
        }
    }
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
    // The count and this thread's frame are given back on every way out. Counted before the
    // pointer is read, so an unload that clears the pointer and then finds no call in progress
    // knows that no delivery can still be using the instance.
    struct Call {
        ModuleMgr *mgr;
        _xeld_module *module;
        CallFrame frame;
        bool framed;
        Call(ModuleMgr *m, _xeld_module *r) : mgr(m), module(r), frame{r, t_calls}, framed(false) {
            module->calls.Begin();
        }
        ~Call() {
            if (framed) t_calls = frame.outer;
            mgr->EndCall(module);
        }
    } call(this, module);
    const ModuleInstance *instance = module->receiver.load();
    if (!instance) return 0;
    t_calls = &call.frame;
    call.framed = true;
    // A throw leaves the out-values as the module set them: the event's release frees them.
    int rc = -1;
    Guarded(module, "receive_event",
            [&] { rc = instance->ops->receive_event(instance->context, event, result, result_size); });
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
    // Ordered after End (both sequentially consistent): an unloader that stores &kLastCall and
    // then still finds a call in progress is sure that the call's end reads it.
    const void *owner = module->deferred_owner.load();
    if (!owner) return;
    if (owner == &kLastCall) {
        if (!module->calls.InProgress()) FinishForLastCall(module);
        return;
    }
    // This thread unloaded the module from inside its own receive_event; the outermost call has
    // now returned out of the module's code. The thread holds no manager lock here: it could not
    // have unloaded the module otherwise.
    if (owner == &t_thread_token && CallsOnThisThread(module) == 0) {
        ScopeLock lock(&lock_);
        FinishUnload(module);
    }
}

// The last call of a module whose unload was left to it has ended. A delivery made from init, start
// or destroy holds the lock already. Looked at again under the lock: another call's end may have
// finished it, and a later unload left to its last call may be pending by now.
void ModuleMgr::FinishForLastCall(_xeld_module *module) {
    ScopeLock lock(t_holds_lock ? nullptr : &lock_);
    if (module->deferred_owner.load() != &kLastCall || module->calls.InProgress()) return;
    module->deferred_owner.store(nullptr);
    DestroyRetiring(module);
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
        // The old instance's destroy must run before a new init; not waited for when the unload
        // waits for this thread, as when it is inside the module's own receive_event.
        if (!WaitWhileRetiring(module)) {
            XELD_LOG(LOG_ERR, LOAD_REFUSED_INSIDE_CALL, module->path.c_str());
            return false;
        }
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
    } else if (!Guarded(module, "get_xeld_operations", [&] { ops = get_operations(); })) {
        failure = "get_xeld_operations threw";
    } else if (!ops) {
        failure = "no operations record";
    } else if (!ops->init || !ops->destroy || !ops->start || !ops->stop || !ops->receive_event) {
        failure = "an init, destroy, start, stop or receive_event entry is missing";
    }
    if (failure) {
        XELD_LOG(LOG_CRIT, "[MODULE] Get module %s operations failed: %s", module->path.c_str(), failure);
        dlclose(library);
        return false;
    }
    uint32_t reported = 0;
    if (!ops->module_id || !Guarded(module, "module_id", [&] { reported = ops->module_id(); }) ||
        reported != module->id) {
        XELD_LOG(LOG_CRIT, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", module->path.c_str(),
                 module->id, reported);
        dlclose(library);
        return false;
    }
    // Allocated before init, so that nothing can fail after a successful init.
    ModuleInstance *instance = new (std::nothrow) ModuleInstance{library, ops, nullptr, nullptr};
    void *context = nullptr;
    if (instance) {
        EntryUnderLock entry;
        Guarded(module, "init", [&] { context = ops->init(module->args.c_str()); });
    }
    if (!context) {
        XELD_LOG(LOG_CRIT, "[MODULE] Load module %s failed", module->path.c_str());
        delete instance;
        dlclose(library);
        return false;
    }
    instance->context = context;
    module->loaded = instance;
    XELD_LOG(LOG_NOTICE, "[MODULE] Load module %s successfully", module->path.c_str());
    return true;
}

bool ModuleMgr::StartModule(_xeld_module *module) {
    if (!module->loaded) {
        XELD_LOG(LOG_DEBUG, "[MODULE] Invalid start module parameter");
        return false;
    }
    if (module->started || stopping_) return false;
    const ModuleInstance *instance = module->loaded;
    int rc = -1;
    {
        EntryUnderLock entry;
        Guarded(module, "start", [&] { rc = instance->ops->start(instance->context); });
    }
    if (rc != 0) {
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
        if (mgr->WaitWhileBusy(module) && module->loaded && !module->started && !mgr->stopping_) {
            const ModuleInstance *instance = module->loaded;
            int rc = -1;
            {
                EntryUnderLock entry;
                Guarded(module, "start", [&] { rc = instance->ops->start(instance->context); });
            }
            if (rc == 0)
                mgr->MarkStarted(module);
            else
                XELD_LOG(LOG_ERR, "Async start module %s failed: rc=%d", module->path.c_str(), rc);
        }
    }
    pthread_exit(nullptr);
}

// Lock held, the record not busy: runs one entry of its loaded instance without the lock; false
// when it threw.
bool ModuleMgr::CallUnlocked(_xeld_module *module, const char *name, int (*entry)(void *), void *context) {
    ChangeMark mark(module->busy, module->busy_by, &idle_cond_);
    Unlocked unlocked(lock_);
    return Guarded(module, name, [&] { entry(context); });
}

// Lock held. An instance whose stop or destroy threw may still have threads running its code: its
// library stays open and the instance is kept, never freed.
void ModuleMgr::Abandon(_xeld_module *module, ModuleInstance *instance) {
    instance->next_abandoned = abandoned_;
    abandoned_ = instance;
    XELD_LOG(LOG_ERR, "[MODULE] Module %s is left open: it is unloaded, its code stays mapped", module->path.c_str());
}

void ModuleMgr::NotifyStopModule(_xeld_module *module) {
    if (!module->started) return;
    uint64_t begin = XELDTimeGetTimeStampNS();
    if (module->loaded->ops->notify_stop)
        CallUnlocked(module, "notify_stop", module->loaded->ops->notify_stop, module->loaded->context);
    XELD_LOG(LOG_NOTICE, "[MODULE] Notify stop module %s successfully (%llu ns)", module->path.c_str(),
             (unsigned long long)(XELDTimeGetTimeStampNS() - begin));
}

// Deliveries go on while stop runs, as before it: the module is told first and stops after.
void ModuleMgr::StopModule(_xeld_module *module) {
    if (!module->started) return;
    uint64_t begin = XELDTimeGetTimeStampNS();
    const bool stopped = CallUnlocked(module, "stop", module->loaded->ops->stop, module->loaded->context);
    module->started = false;
    module->receiver.store(nullptr);
    if (!stopped) {
        Abandon(module, module->loaded);
        module->loaded = nullptr;
        return;
    }
    XELD_LOG(LOG_NOTICE, "[MODULE] Stop module %s successfully (%llu ns)", module->path.c_str(),
             (unsigned long long)(XELDTimeGetTimeStampNS() - begin));
}

// The record is not busy. From notify_stop to stop the lock is held or the record busy, so no
// other thread changes the record in between.
void ModuleMgr::UnloadModule(_xeld_module *module) {
    if (!module->loaded) return;
    NotifyStopModule(module);
    StopModule(module);
    if (!module->loaded) return;   // its stop threw: abandoned
    module->retiring = module->loaded;
    module->loaded = nullptr;
    if (CallsOnThisThread(module) > 0) {
        module->deferred_owner.store(&t_thread_token, std::memory_order_release);
        return;
    }
    FinishUnload(module);
}

// Called with the manager's lock held; drops it while the module's calls end, so that they may
// call the manager. Meanwhile the record reads as unloaded and a load of it waits. When a call of
// the module waits for this thread (through other threads' waits), this thread cannot wait for it
// and its stop has run: the unload is left to the module's last call to end.
void ModuleMgr::FinishUnload(_xeld_module *module) {
    bool waited = false;
    {
        // Entered before the check, so that a wait for this unload is seen to wait for this thread.
        WaitEntry entry(&waiters_, ModuleWaitKind::kCalls, module);
        module->deferred_owner.store(nullptr);
        if (!WouldWaitForItself(ModuleWaitKind::kCalls, module)) {
            Unlocked unlocked(lock_);
            module->WaitForCalls();
            waited = true;
        }
    }
    if (waited) {
        DestroyRetiring(module);
        return;
    }
    module->deferred_owner.store(&kLastCall);
    pthread_cond_broadcast(&idle_cond_);   // the waiters for this unload look at the record again
    XELD_LOG(LOG_NOTICE, "[MODULE] Unload module %s left to its last call: a call of it waits for this thread",
             module->path.c_str());
    // That call may have ended before the store: then nothing is left to wait for.
    if (!module->calls.InProgress()) {
        module->deferred_owner.store(nullptr);
        DestroyRetiring(module);
    }
}

// Lock held, no call of the retiring instance in progress.
void ModuleMgr::DestroyRetiring(_xeld_module *module) {
    ModuleInstance *instance = module->retiring;
    bool destroyed;
    {
        EntryUnderLock entry;
        destroyed = Guarded(module, "destroy", [&] { instance->ops->destroy(instance->context); });
    }
    module->retiring = nullptr;
    pthread_cond_broadcast(&idle_cond_);
    if (!destroyed) {
        Abandon(module, instance);
        return;
    }
    dlclose(instance->library);
    delete instance;
    XELD_LOG(LOG_NOTICE, "[MODULE] Unload module %s successfully", module->path.c_str());
}
