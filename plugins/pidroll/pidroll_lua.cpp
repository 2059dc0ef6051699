// Lua interface of the process-information module: the functions of SLB.pidroll and the class
// ProcData. The state below is process-wide and shared by every Lua state that loads the library.
// A query that entered the stop gate runs its Lua work in a protected inner call, so a Lua error
// (a bad argument, no memory) leaves the gate before it goes on; monitor callbacks run inside the
// store's locking and create their objects through a protected call too, so no Lua error ever
// unwinds through C++ frames. Lock order: g_mon_lock, then the gate's stop_lock, then its cond_lock.
#include "pidroll_lua.h"

#include <math.h>
#include <stdint.h>

#include <atomic>
#include <new>
#include <vector>

#include "pidroll_trace.h"
#include "proc_mon.h"
#include "slb.h"
#include "stop_gate.h"

using Pidroll::ProcData;
using Pidroll::ProcMon;

namespace {

const char kClassName[] = "SLB.pidroll.ProcData";
const char kNamespace[] = "SLB.pidroll";
const unsigned kStopWaitMs = 3000;

Pidroll::StopGate g_gate;
// Read without a lock by the queries once they entered; replaced and deleted only under g_mon_lock.
std::atomic<ProcMon *> g_p_mon{nullptr};
LockMutex g_mon_lock;
// Monitors replaced by a later StartProcMon while calls were in flight: they may still be in use,
// so they are stopped and deleted only when no call is in flight, at the latest at unload.
std::vector<ProcMon *> g_retired_mons;

void StopAndDelete(ProcMon *mon) {
    mon->Stop();
    delete mon;
}

// Under g_mon_lock. A retired monitor was only reachable by calls that entered before it was
// replaced; once the count is 0 all of those have left.
void DeleteIdleRetiredMonitors() {
    if (g_gate.InFlight() != 0) return;
    for (ProcMon *mon : g_retired_mons) StopAndDelete(mon);
    g_retired_mons.clear();
}

struct UnloadCleanup {
    ~UnloadCleanup() {
        ScopeLock lock(&g_mon_lock);
        if (ProcMon *mon = g_p_mon.exchange(nullptr)) StopAndDelete(mon);
        for (ProcMon *mon : g_retired_mons) StopAndDelete(mon);
        g_retired_mons.clear();
    }
} g_unload_cleanup;  // defined after the state it frees, so destroyed before it

// ---- conversions and errors

// Lua numbers become pids by truncation toward zero, clamped to the 32-bit range; NaN counts as 0.
int32_t ToPid(lua_Number n) {
    if (isnan(n)) return 0;
    if (n <= lua_Number(INT32_MIN)) return INT32_MIN;
    if (n >= lua_Number(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(n);
}

int RaiseNoMemory(lua_State *L) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
}

// Runs C++ code that may fail to allocate; a Lua error may only be raised after it returned.
template <typename F>
bool Allocated(F &&f) {
    try {
        f();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// ---- the class ProcData

struct ProcDataObject {
    ProcData *record;  // owned; null until filled and after collection
};

const ProcData &SelfRecord(lua_State *L) {
    auto *self = static_cast<ProcDataObject *>(luaL_checkudata(L, 1, kClassName));
    if (self->record == nullptr) luaL_argerror(L, 1, "ProcData object without a record");
    return *self->record;
}

int PushString(lua_State *L, const std::string &s) {
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}
int PushInteger(lua_State *L, lua_Integer n) {
    lua_pushinteger(L, n);
    return 1;
}
int PushNumber(lua_State *L, lua_Number n) {
    lua_pushnumber(L, n);
    return 1;
}

int l_GetContainerType(lua_State *L) { return PushInteger(L, SelfRecord(L).GetContainerType()); }
int l_GetCmdLine(lua_State *L) { return PushString(L, SelfRecord(L).GetCmdLine()); }
int l_GetCmdName(lua_State *L) { return PushString(L, SelfRecord(L).GetCmdName()); }
int l_GetCmdPath(lua_State *L) { return PushString(L, SelfRecord(L).GetCmdPath()); }
int l_GetPID(lua_State *L) { return PushInteger(L, SelfRecord(L).GetPID()); }
// The times and the count are unsigned 32-bit values, which a Lua number holds exactly.
int l_GetRefTime(lua_State *L) { return PushNumber(L, SelfRecord(L).GetRefTime()); }
int l_GetDelTime(lua_State *L) { return PushNumber(L, SelfRecord(L).GetDelTime()); }
int l_GetRefCount(lua_State *L) { return PushNumber(L, SelfRecord(L).GetRefCount()); }

int l_ProcDataGc(lua_State *L) {
    auto *self = static_cast<ProcDataObject *>(luaL_checkudata(L, 1, kClassName));
    delete self->record;
    self->record = nullptr;
    return 0;
}

const luaL_Reg kProcDataMethods[] = {
    {"GetContainerType", l_GetContainerType},
    {"GetCmdLine", l_GetCmdLine},
    {"GetCmdName", l_GetCmdName},
    {"GetCmdPath", l_GetCmdPath},
    {"GetPID", l_GetPID},
    {"GetRefTime", l_GetRefTime},
    {"GetDelTime", l_GetDelTime},
    {"GetRefCount", l_GetRefCount},
    {nullptr, nullptr},
};

// The class is per Lua state: every state that pushes objects defines it first.
void EnsureProcDataClass(lua_State *L) {
    if (!SLB::ClassExists(L, kClassName)) SLB::DefineClass(L, kClassName, kProcDataMethods, l_ProcDataGc);
}

// Pushes a new ProcData object holding a copy of source, or a default record. The metatable is set
// before the record is made, so an object whose record could not be made is still collected.
ProcDataObject *PushProcData(lua_State *L, const ProcData *source) {
    auto *self = static_cast<ProcDataObject *>(lua_newuserdata(L, sizeof(ProcDataObject)));
    self->record = nullptr;
    luaL_setmetatable(L, kClassName);
    if (!Allocated([&] { self->record = source ? new ProcData(*source) : new ProcData(); })) RaiseNoMemory(L);
    return self;
}

// ---- monitor callbacks

struct Collector {
    lua_State *L;
    int table;        // stack index of the result table
    lua_Integer next;  // its next index
    bool objects;      // false: only count
    lua_Integer count;
    bool failed;  // a Lua error is on top of the stack, raised once the monitor has returned
};

// Protected: arguments table, index, record (light userdata).
int StoreProcData(lua_State *L) {
    PushProcData(L, static_cast<const ProcData *>(lua_touserdata(L, 3)));
    lua_rawseti(L, 1, static_cast<int>(lua_tointeger(L, 2)));
    return 0;
}

// Runs inside the monitor's locking: it must never raise.
bool CollectProcData(const ProcData &record, void *context) {
    auto *c = static_cast<Collector *>(context);
    if (c->failed) return false;
    ++c->count;
    if (!c->objects) return true;
    lua_State *L = c->L;
    lua_pushcfunction(L, StoreProcData);
    lua_pushvalue(L, c->table);
    lua_pushinteger(L, c->next);
    lua_pushlightuserdata(L, const_cast<ProcData *>(&record));
    if (lua_pcall(L, 3, 0, 0) != LUA_OK) {
        c->failed = true;
        return false;
    }
    ++c->next;
    return true;
}

const int kCollectorStack = 5;  // the values CollectProcData pushes, plus one

// ---- gated calls

// Calls body protected with every value on the stack as its arguments, leaves the gate, then
// raises the body's error again or returns its results.
int RunEntered(lua_State *L, lua_CFunction body) {
    int nargs = lua_gettop(L);
    lua_pushcfunction(L, body);
    lua_insert(L, 1);
    int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
    g_gate.Leave();
    if (status != LUA_OK) return lua_error(L);
    return lua_gettop(L);
}

// Arguments pid, monitor.
int FindBody(lua_State *L) {
    int32_t pid = static_cast<int32_t>(lua_tointeger(L, 1));
    auto *mon = static_cast<ProcMon *>(lua_touserdata(L, 2));
    EnsureProcDataClass(L);
    ProcDataObject *found = PushProcData(L, nullptr);
    bool ok = false;
    if (!Allocated([&] { ok = mon->Find(pid, *found->record); })) return RaiseNoMemory(L);
    return ok ? 1 : 0;
}

// Arguments pids table, monitor.
int FindListBody(lua_State *L) {
    auto *mon = static_cast<ProcMon *>(lua_touserdata(L, 2));
    size_t len = lua_rawlen(L, 1);
    int *pids = static_cast<int *>(lua_newuserdata(L, len * sizeof(int)));
    unsigned count = 0;
    for (size_t i = 1; i <= len; ++i) {
        lua_rawgeti(L, 1, static_cast<int>(i));
        int isnum = 0;
        lua_Number n = lua_tonumberx(L, -1, &isnum);
        if (isnum) pids[count++] = ToPid(n);
        lua_pop(L, 1);
    }
    if (count == 0) return 0;
    EnsureProcDataClass(L);
    lua_newtable(L);
    luaL_checkstack(L, kCollectorStack, nullptr);
    Collector c{L, lua_gettop(L), 1, true, 0, false};
    if (!Allocated([&] { mon->FindList(pids, count, CollectProcData, &c); })) return RaiseNoMemory(L);
    if (c.failed) return lua_error(L);
    return 1;
}

// Arguments result table, objects, monitor.
int EnumBody(lua_State *L) {
    bool objects = lua_toboolean(L, 2);
    auto *mon = static_cast<ProcMon *>(lua_touserdata(L, 3));
    EnsureProcDataClass(L);
    luaL_checkstack(L, kCollectorStack, nullptr);
    Collector c{L, 1, 1, objects, 0, false};
    if (!Allocated([&] { mon->Enumerate(CollectProcData, &c); })) return RaiseNoMemory(L);
    if (c.failed) return lua_error(L);
    if (!objects) {
        lua_pushinteger(L, c.count);
        lua_setfield(L, 1, "count");
    }
    lua_settop(L, 1);
    return 1;
}

// A query that entered and found no monitor.
int LeaveWith(int results) {
    g_gate.Leave();
    return results;
}

// ---- the functions of SLB.pidroll

int l_StartProcMon(lua_State *) {
    ProcMon *mon = new (std::nothrow) ProcMon();
    if (mon == nullptr) return 0;
    mon->Start();
    ScopeLock lock(&g_mon_lock);
    if (ProcMon *old = g_p_mon.exchange(mon)) {
        // Without room to keep it, a monitor that a call may still use is left alone, never freed.
        Allocated([&] { g_retired_mons.push_back(old); });
    }
    DeleteIdleRetiredMonitors();
    return 0;
}

int l_StopProcMon(lua_State *) {
    bool drained = g_gate.Stop(kStopWaitMs);
    ScopeLock lock(&g_mon_lock);
    ProcMon *mon = g_p_mon.load();
    if (mon == nullptr) return 0;
    mon->Stop();
    if (drained) {
        // Every later call is refused and none is in flight: nothing can reach a monitor again.
        g_p_mon.store(nullptr);
        delete mon;
        DeleteIdleRetiredMonitors();
    }
    return 0;
}

// A non-number pid counts as 0; numeric strings count as numbers, as everywhere in Lua.
int l_QueryProcData(lua_State *L) {
    int isnum = 0;
    lua_Number n = lua_tonumberx(L, 1, &isnum);
    int32_t pid = isnum ? ToPid(n) : 0;
    if (!g_gate.Enter()) return 0;
    ProcMon *mon = g_p_mon.load();
    if (mon == nullptr) return LeaveWith(0);
    lua_settop(L, 0);
    lua_pushinteger(L, pid);
    lua_pushlightuserdata(L, mon);
    return RunEntered(L, FindBody);
}

int l_QueryProcDataList(lua_State *L) {
    if (!g_gate.Enter()) return 0;
    ProcMon *mon = g_p_mon.load();
    if (mon == nullptr) return LeaveWith(0);
    if (!lua_istable(L, 1)) {
        g_gate.Leave();
        luaL_checktype(L, 1, LUA_TTABLE);  // raises the usual type error
    }
    lua_settop(L, 1);
    lua_pushlightuserdata(L, mon);
    return RunEntered(L, FindListBody);
}

int l_EnumProcData(lua_State *L) {
    bool objects = lua_toboolean(L, 1);
    lua_settop(L, 0);
    lua_newtable(L);
    if (!g_gate.Enter()) return 1;
    ProcMon *mon = g_p_mon.load();
    if (mon == nullptr) return LeaveWith(1);
    lua_pushboolean(L, objects);
    lua_pushlightuserdata(L, mon);
    return RunEntered(L, EnumBody);
}

const luaL_Reg kFunctions[] = {
    {"StartProcMon", l_StartProcMon},
    {"StopProcMon", l_StopProcMon},
    {"QueryProcData", l_QueryProcData},
    {"QueryProcDataList", l_QueryProcDataList},
    {"EnumProcData", l_EnumProcData},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_pidroll(lua_State *L) {
    PIDROLL_TRACE("luaopen_pidroll");
    EnsureProcDataClass(L);
    SLB::PushNamespace(L, kNamespace);
    luaL_setfuncs(L, kFunctions, 0);
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
    return 1;
}
