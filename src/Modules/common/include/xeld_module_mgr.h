// The module manager: loads, starts, stops, reloads and unloads the modules of the feature map, and
// hands each delivered event to its module. The manager's lock serialises every change of the
// module table and is held while init, start and destroy run; notify_stop and stop run without
// it, so a module's stop may wait for its own threads while they call ReactToActiveFeatures,
// IsModuleStarted, ActiveModulesReady or ReloadModule. From StopAllModules on, until the next Init,
// the modules are stopping: a change of features, a reload or a load changes nothing any more.
// HandleEvent never takes the lock, so modules may send synchronous events from their entries and
// from receive_event, and may call the manager from receive_event. Such a call never waits for a
// change that waits for it, over any number of threads: a reload is then refused (false), and a
// switch-off or switch-on gives way to the change in progress. An exception out of a module's entry
// is that entry's failure and never leaves the manager.
#pragma once

#ifdef __cplusplus
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "xeld_event.h"
#include "xeld_feature_mgr.h"
#include "xeld_lock.h"
#include "xeld_module.h"

// Where the manager takes its module list and the active module ids from: the feature manager
// unless another source is set (tests give a fixed table, ModuleMgr::SetModuleSource). The manager
// asks it until its modules are stopping, exit included.
class ModuleSource {
public:
    virtual ~ModuleSource() {}
    virtual bool GetModuleInfoList(std::vector<XELDModuleInfo_t> &modules) = 0;
    // Adds "CORE" and "TEST" to features and gives the sorted ids of the modules of all of them.
    virtual bool GetModuleIDByActiveFeatures(std::vector<std::string> &features,
                                             std::vector<uint32_t> &ids) = 0;
};

struct _xeld_module;
struct ModuleInstance;
struct ModuleWaiter;
enum class ModuleWaitKind : int;

class ModuleMgr {
public:
    static ModuleMgr *GetInstance();
    static const char ModuleDumpFile[];   // "modules.dmp", in the working directory

    virtual ~ModuleMgr();

    // The source that Init and the active-id queries ask; NULL: the feature manager again. The
    // caller keeps the source alive while it is set, and past exit when it is never taken back:
    // the manager has no way to tell that it is gone.
    void SetModuleSource(ModuleSource *source);

    // Once at start, before any module is loaded; a second call starts from a released table.
    bool Init();
    void ParseConfigIni();
    bool InitAllModules();
    bool StartAllModules();
    // notify_stop, then stop, of every started module in descending id order.
    void StopAllModules();
    // Returns with no module loaded.
    void ReleaseAllModules();
    void CleanUpModuleInstanceMap();
    bool ReactToActiveFeatures(const std::vector<std::string> &features);
    bool ActiveModulesReady();
    bool IsModuleStarted(XELD_MODULE_ID id);
    bool ReloadModule(XELD_MODULE_ID id);
    // A key of the module's argument text; takes no lock (the map is built by Init).
    bool GetConfigIni(const std::string &path, const std::string &key, std::string &value);
    // On the delivering thread: -1 for an id with no module, 0 for a module not started, else
    // what its receive_event returns (-1 when it threw).
    int HandleEvent(xeld_event *event, void **result, uint64_t *result_size);

private:
    typedef std::map<uint32_t, _xeld_module *> ModuleTable;
    friend class ModuleMgrTestPeer;   // the tests' way to one record (AsyncStartModule) and to the waits

    ModuleMgr();
    ModuleMgr(const ModuleMgr &) = delete;
    ModuleMgr &operator=(const ModuleMgr &) = delete;

    bool ActiveModuleIds(std::vector<std::string> &features, std::vector<uint32_t> &ids);
    std::vector<_xeld_module *> Snapshot() const;   // the table's records in ascending id order
    // Each false, without waiting, when the wait would close a cycle of waits (below).
    bool WaitWhileBusy(_xeld_module *module);
    bool WaitWhileChanging(_xeld_module *module);   // busy, or within a reload
    bool WaitWhileRetiring(_xeld_module *module);   // an unload waiting for its calls to end
    bool WaitFor(ModuleWaitKind kind, _xeld_module *module);
    // Whether this thread, waiting for `kind` of the module, would wait for itself through the
    // waits of other threads (the wait-for record, waiters_) and the changes in progress.
    bool WouldWaitForItself(ModuleWaitKind kind, const _xeld_module *module);
    bool StoppingRefuses(const char *what);
    bool SwitchedOffMeanwhile(_xeld_module *module);
    void ReleaseLocked();
    void WriteModuleDumpFile();
    bool LoadModule(_xeld_module *module);
    bool StartModule(_xeld_module *module);
    void MarkStarted(_xeld_module *module);
    bool CallUnlocked(_xeld_module *module, const char *name, int (*entry)(void *), void *context);
    void Abandon(_xeld_module *module, ModuleInstance *instance);
    void NotifyStopModule(_xeld_module *module);
    void StopModule(_xeld_module *module);
    void UnloadModule(_xeld_module *module);
    void FinishUnload(_xeld_module *module);
    void DestroyRetiring(_xeld_module *module);
    void FinishForLastCall(_xeld_module *module);
    void EndCall(_xeld_module *module);
    void SendDisableHookEvent();
    // Thread body (pthread_create's form) that starts one loaded record and ends its thread;
    // nothing in the daemon starts such a thread.
    [[noreturn]] static void *AsyncStartModule(void *record);

    std::atomic<ModuleTable *> table_;   // replaced only by Init and CleanUpModuleInstanceMap
    std::vector<ModuleTable *> retired_;  // replaced tables, kept for deliveries still reading them
    std::map<std::string, std::map<std::string, std::string>> args_;
    LockMutex lock_;
    pthread_cond_t idle_cond_;           // with lock_: a pending unload has finished or a record is no longer busy
    bool stopping_ = false;              // under lock_
    ModuleSource *source_;
    ModuleWaiter *waiters_ = nullptr;    // under lock_: the threads waiting in the manager
    ModuleInstance *abandoned_ = nullptr;     // under lock_: instances whose stop or destroy threw
};
#endif
