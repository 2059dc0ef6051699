// The Lua functions of pidroll in Lua states of this process, over a test monitor that answers
// from a real store: objects and their methods, the class in every state, errors that leave the
// stop gate, a stop that times out on a held call, a replaced monitor still in use, and several
// states querying while another stops.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_proc_mon.h"
#include "pidroll_lua.h"
#include "proc_table.h"
#include "trace_file.h"
#include "xeld_test_util.h"

// A stop of the monitor is for good: no later start in the process lifts it.
XELD_TEST_ONE_CASE_PER_PROCESS();

namespace {

// Refuses allocations once the bytes in use would pass the limit.
struct Budget {
    size_t used = 0;
    size_t limit = SIZE_MAX;
};

void *BudgetAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *budget = static_cast<Budget *>(ud);
    size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        budget->used -= old;
        return nullptr;
    }
    if (nsize > old && budget->used + (nsize - old) > budget->limit) return nullptr;
    void *p = realloc(ptr, nsize);
    if (p != nullptr) budget->used = budget->used - old + nsize;
    return p;
}

class LuaState {
public:
    LuaState() : L(lua_newstate(BudgetAlloc, &budget)) {
        luaL_openlibs(L);
        luaL_requiref(L, "pidroll", luaopen_pidroll, 0);
        lua_pop(L, 1);
    }
    ~LuaState() { lua_close(L); }
    LuaState(const LuaState &) = delete;
    LuaState &operator=(const LuaState &) = delete;

    // Runs a chunk; "" when it ran through, else its error message.
    std::string Run(const char *code) {
        std::string error;
        if (luaL_dostring(L, code) != LUA_OK) error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error";
        lua_settop(L, 0);
        return error;
    }

    Budget budget;
    lua_State *L;
};

// A store with three records for the test monitor to answer from.
class WithRecords : public ::testing::Test {
protected:
    void SetUp() override {
        table.Add(new Pidroll::ProcData(1, 0, "init", "init", "/sbin/init"));
        table.Add(new Pidroll::ProcData(2, 5, "sh -c true", "sh", "/bin/sh"));
        table.Add(new Pidroll::ProcData(3, 0, "cat", "cat", "/bin/cat"));
        FakeProcMon::SetSource(&table);
    }
    void TearDown() override { FakeProcMon::SetSource(nullptr); }

    Pidroll::ProcTable table{4, 3600, 3600};
};

}  // namespace

TEST_F(WithRecords, QueriesHandOutObjectsWithEveryMethod) {
    LuaState lua;
    EXPECT_EQ("", lua.Run(R"lua(
        local p = SLB.pidroll
        p.StartProcMon()
        local o = p.QueryProcData(2)
        assert(getmetatable(o).__class == "SLB.pidroll.ProcData")
        assert(o:GetPID() == 2 and o:GetContainerType() == 5)
        assert(o:GetCmdLine() == "sh -c true" and o:GetCmdName() == "sh" and o:GetCmdPath() == "/bin/sh")
        assert(o:GetRefCount() == 1 and o:GetDelTime() == 0)
        assert(math.abs(o:GetRefTime() - os.time() % 2^32) < 60)
        assert(p.QueryProcData("2"):GetRefCount() == 2, "a numeric string is a pid")
        assert(select("#", p.QueryProcData(9)) == 0)
        assert(select("#", p.QueryProcData({})) == 0, "a non-number is pid 0")

        local list = p.QueryProcDataList({3, "x", 9, "1", 2.9, 0/0, 1/0})
        assert(#list == 3 and list[1]:GetPID() == 3 and list[2]:GetPID() == 1 and list[3]:GetPID() == 2)
        assert(#p.QueryProcDataList({9}) == 0)
        assert(select("#", p.QueryProcDataList({"x", {}})) == 0)

        local all = p.EnumProcData(true)
        assert(#all == 3 and all.count == nil)
        local counted = p.EnumProcData(false)
        assert(#counted == 0 and counted.count == 3)
        assert(not pcall(o.GetPID, {}), "methods check their object")
    )lua"));
}

TEST_F(WithRecords, EveryStateDefinesTheClassItself) {
    LuaState first;
    LuaState second;
    ASSERT_EQ("", first.Run("SLB.pidroll.StartProcMon()"));
    EXPECT_EQ("", second.Run(R"lua(
        debug.getregistry()["SLB.pidroll.ProcData"] = nil
        local o = SLB.pidroll.QueryProcData(1)
        assert(o:GetCmdName() == "init")
        local mt = debug.getregistry()["SLB.pidroll.ProcData"]
        assert(mt.__class == "SLB.pidroll.ProcData" and type(mt.__gc) == "function")
    )lua"));
    EXPECT_EQ("", first.Run("assert(SLB.pidroll.QueryProcData(3):GetPID() == 3)"));
}

// Errors raised after entering leave the gate: the stop finds nothing in flight and deletes the
// monitor, and no list's mutex is left locked.
TEST_F(WithRecords, ArgumentAndMemoryErrorsLeaveTheGate) {
    LuaState lua;
    ASSERT_EQ("", lua.Run(R"lua(
        local p = SLB.pidroll
        p.StartProcMon()
        local ok, err = pcall(function() return p.QueryProcDataList(5) end)
        assert(not ok and err:find("bad argument #1 to 'QueryProcDataList' %(table expected, got number%)"), err)
        ok, err = pcall(p.QueryProcDataList)
        assert(not ok and err:find("table expected, got no value"), err)
        function probe()
            local a = p.EnumProcData(true)
            local b = p.QueryProcDataList({1, 2, 3})
            local c = p.QueryProcData(2)
            local d = p.EnumProcData(false)
            return #a + #b + d.count
        end
    )lua"));

    int failures = 0;
    int successes = 0;
    for (size_t extra = 0; extra < 8192; extra += 24) {
        lua_gc(lua.L, LUA_GCCOLLECT, 0);
        lua_getglobal(lua.L, "probe");
        lua.budget.limit = lua.budget.used + extra;
        int status = lua_pcall(lua.L, 0, 1, 0);
        lua.budget.limit = SIZE_MAX;
        if (status == LUA_OK) {
            EXPECT_EQ(9, lua_tointeger(lua.L, -1));
            ++successes;
        } else {
            // Lua reports a stack that cannot grow for want of memory as an overflow.
            std::string error = lua_tostring(lua.L, -1);
            EXPECT_TRUE(error == "not enough memory" || error.find("stack overflow") == 0) << error;
            ++failures;
        }
        lua_settop(lua.L, 0);
    }
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);

    std::thread other([&] {
        Pidroll::ProcData out;
        EXPECT_TRUE(table.Find(2, out));
    });
    other.join();

    EXPECT_EQ("", lua.Run("SLB.pidroll.StopProcMon()"));
    EXPECT_EQ(1, FakeProcMon::Stopped());
    EXPECT_EQ(1, FakeProcMon::Deleted());
}

// One EnumProcData call held inside the monitor, in a thread and a Lua state of its own.
class HeldCall {
public:
    HeldCall() {
        FakeProcMon::HoldEnumerate(true);
        thread_ = std::thread([this] { result_ = lua_.Run("assert(SLB.pidroll.EnumProcData(false).count == 0)"); });
        FakeProcMon::WaitForHeldCalls(1);
    }
    ~HeldCall() {
        if (thread_.joinable()) Release();
    }
    // Lets the call finish: "" when it ran through, with its monitor still there.
    std::string Release() {
        FakeProcMon::HoldEnumerate(false);
        thread_.join();
        return result_;
    }

private:
    LuaState lua_;
    std::thread thread_;
    std::string result_;
};

TEST(PidrollLua, StopTimesOutWhileACallIsHeldAndKeepsTheMonitor) {
    LuaState stopper;
    ASSERT_EQ("", stopper.Run("SLB.pidroll.StartProcMon()"));
    HeldCall held;

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ("", stopper.Run("SLB.pidroll.StopProcMon()"));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(3000));  // the wait's deadline, not a speed figure
    EXPECT_EQ(1, FakeProcMon::Stopped());
    EXPECT_EQ(0, FakeProcMon::Deleted());

    EXPECT_EQ("", held.Release());

    EXPECT_EQ("", stopper.Run(R"lua(
        local p = SLB.pidroll
        local t = p.EnumProcData(false)
        assert(next(t) == nil, "refused after the stop")
        p.StartProcMon()
        assert(p.EnumProcData(false).count == nil, "a new start does not lift the stop")
        p.StopProcMon()
    )lua"));
    // The kept monitor went at the new start, with nothing in flight; the new one at the stop.
    EXPECT_EQ(2, FakeProcMon::Deleted());
}

TEST(PidrollLua, ASecondStartKeepsTheMonitorACallStillUses) {
    LuaState starter;
    ASSERT_EQ("", starter.Run("SLB.pidroll.StartProcMon()"));
    HeldCall held;

    ASSERT_EQ("", starter.Run("SLB.pidroll.StartProcMon()"));
    EXPECT_EQ(2, FakeProcMon::Created());
    EXPECT_EQ(0, FakeProcMon::Deleted());
    EXPECT_EQ(0, FakeProcMon::Stopped());

    EXPECT_EQ("", held.Release());

    ASSERT_EQ("", starter.Run("SLB.pidroll.StartProcMon()"));  // nothing in flight: both old ones go
    EXPECT_EQ(2, FakeProcMon::Deleted());
    EXPECT_EQ(2, FakeProcMon::Stopped());
}

// Rounds each Lua thread has run, reported by a function the thread's state calls.
class Rounds {
public:
    void Add(int thread) {
        std::lock_guard<std::mutex> lock(lock_);
        ++done_[thread];
        changed_.notify_all();
    }
    // False when some thread has not done its rounds within the bound.
    bool WaitAll(int rounds) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, xeld_test::kWaitBound, [&] {
            for (int d : done_)
                if (d < rounds) return false;
            return true;
        });
    }
    static int Report(lua_State *L) {
        auto *rounds = static_cast<Rounds *>(lua_touserdata(L, lua_upvalueindex(1)));
        rounds->Add(static_cast<int>(lua_tointeger(L, lua_upvalueindex(2))));
        return 0;
    }
    std::vector<int> done_ = std::vector<int>(4, 0);

private:
    std::mutex lock_;
    std::condition_variable changed_;
};

TEST_F(WithRecords, StatesQueryInThreadsWhileAnotherStops) {
    const int kThreads = 4;
    Rounds rounds;
    std::atomic<bool> stopped{false};
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            LuaState lua;
            lua_pushlightuserdata(lua.L, &rounds);
            lua_pushinteger(lua.L, t);
            lua_pushcclosure(lua.L, Rounds::Report, 2);
            lua_setglobal(lua.L, "report");
            results[t] = lua.Run(R"lua(
                local p = SLB.pidroll
                p.StartProcMon()
                local deadline = os.time() + 120  -- past the test's own wait for the rounds
                while true do
                    local t = p.EnumProcData(false)
                    if t.count == nil then break end
                    assert(os.time() < deadline, "the stop never came")
                    assert(t.count >= 3)
                    local all = p.EnumProcData(true)
                    assert(#all == 0 or #all >= 3)
                    local one = p.QueryProcData(2)
                    assert(one == nil or one:GetPID() == 2)
                    local list = p.QueryProcDataList({1, 2, 3})
                    assert(list == nil or #list == 3)
                    report()
                end
            )lua");
        });
    }
    // Records come and go beside the queries.
    std::thread writer([&] {
        for (int i = 0; !stopped; ++i) {
            table.Add(new Pidroll::ProcData(100 + i % 40, 0, "w", "w", "/w"));
            table.Remove(100 + (i + 20) % 40);
        }
    });
    // On a timeout the stop still comes, so that the threads end.
    EXPECT_TRUE(rounds.WaitAll(20)) << "a state never got its rounds";
    LuaState stopper;
    EXPECT_EQ("", stopper.Run("SLB.pidroll.StopProcMon()"));
    for (auto &thread : threads) thread.join();
    stopped = true;
    writer.join();
    for (const auto &result : results) EXPECT_EQ("", result);
    EXPECT_EQ(FakeProcMon::Created(), FakeProcMon::Deleted());
}

TEST(PidrollLua, LoadTrace) {
    TraceFile trace;
    LuaState lua;
    std::vector<std::string> texts = trace.Texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("luaopen_pidroll", texts[0]);
}
