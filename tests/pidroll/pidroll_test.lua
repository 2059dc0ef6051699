-- The module pidroll in the stock interpreter, on this platform's monitor, which finds nothing:
-- loading, every function before a start, after a start and after a stop, and the load trace.
local trace_path = assert(os.getenv("KVA_TRACE_FILE"), "KVA_TRACE_FILE must be set")
os.remove(trace_path)

local function results(...) return select("#", ...), ... end

local function empty(t)
    return type(t) == "table" and next(t) == nil
end

local loaded = require "pidroll"
assert(loaded == true, "require returns true")
assert(package.loaded.pidroll == true)

local p = SLB.pidroll
for _, name in ipairs({"StartProcMon", "StopProcMon", "QueryProcData", "QueryProcDataList", "EnumProcData"}) do
    assert(type(p[name]) == "function", name)
end
local mt = debug.getregistry()["SLB.pidroll.ProcData"]
assert(type(mt) == "table" and mt.__class == "SLB.pidroll.ProcData" and type(mt.__gc) == "function")
for _, name in ipairs({"GetContainerType", "GetCmdLine", "GetCmdName", "GetCmdPath", "GetPID",
                       "GetRefTime", "GetDelTime", "GetRefCount"}) do
    assert(type(mt.__index[name]) == "function", name)
end

local f = io.open(trace_path)
assert(f, "tracing on: the load is traced")
local traced = f:read("*a")
f:close()
assert(traced:find(": luaopen_pidroll\n", 1, true), traced)

-- Before any start: no monitor.
assert(empty(p.EnumProcData()), "no count field without a monitor")
assert(empty(p.EnumProcData(false)))
assert(empty(p.EnumProcData(true)))
assert(results(p.QueryProcData(1)) == 0)
assert(results(p.QueryProcDataList({1, 2})) == 0)
assert(results(p.QueryProcDataList(5)) == 0, "without a monitor the argument is not examined")

-- Started: the monitor answers, and finds nothing.
assert(results(p.StartProcMon()) == 0)
local t = p.EnumProcData(false)
assert(t.count == 0 and #t == 0)
assert(empty(p.EnumProcData(true)))
local n, list = results(p.QueryProcDataList({1, 2}))
assert(n == 1 and empty(list))
assert(results(p.QueryProcDataList({"12"})) == 1, "a numeric string is a pid")
assert(results(p.QueryProcDataList({"a", "b", {}})) == 0, "no pid collected: nothing")
assert(results(p.QueryProcDataList({})) == 0)
for _, pid in ipairs({1, "1", "x", 0/0, 1/0, -1/0, 2^40, -2^40, 2.5}) do
    assert(results(p.QueryProcData(pid)) == 0, tostring(pid))
end
local ok, err = pcall(function() return p.QueryProcDataList(5) end)
assert(not ok and err:find("bad argument #1 to 'QueryProcDataList' (table expected, got number)", 1, true), err)
assert(p.EnumProcData(false).count == 0, "still answering after the error")
assert(results(p.StartProcMon()) == 0, "a second start")
assert(p.EnumProcData(false).count == 0)

-- Stopped: every query is refused, for good.
assert(results(p.StopProcMon()) == 0)
assert(empty(p.EnumProcData(false)))
assert(empty(p.EnumProcData(true)))
assert(results(p.QueryProcData(1)) == 0)
assert(results(p.QueryProcDataList({1})) == 0)
assert(results(p.QueryProcDataList(5)) == 0, "refused before the argument is examined")
p.StartProcMon()
assert(empty(p.EnumProcData(false)), "a new start does not lift the stop")
assert(results(p.StopProcMon()) == 0)
print("pidroll: ok")
