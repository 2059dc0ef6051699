// The module manager with fake module shared objects: lifecycle order, failures, the argument
// map, modules.dmp, reloads and unloads while events are delivered, and calls back into the
// manager from inside a receive_event.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "fixture.h"
#include "xeld_run.h"

namespace {

// Module ids of the notes of one kind, in the order they happened.
std::vector<uint32_t> ModulesThat(const char *what) {
    std::vector<uint32_t> ids;
    for (const ProbeNote &note : probe_notes())
        if (note.what == what) ids.push_back(note.module);
    return ids;
}

bool LibraryMapped(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

std::string Path(uint32_t id) {
    switch (id) {
    case FAKE_DISPATCHER: return FakePath("dispatcher");
    case FAKE_ALPHA: return FakePath("alpha");
    case FAKE_BETA: return FakePath("beta");
    default: return FakePath("gamma");
    }
}

xeld_event *NewFeaturesEvent(uint32_t module, const char *features, const char *gate,
                             uint32_t event = FAKE_EV_FEATURES) {
    xeld_event *e = xeld_event_alloc(sizeof(FakeFeatures));
    e->src = XELD_MODULE_ID_MAIN;
    e->dst = module;
    e->event_id = module + event;
    FakeFeatures *request = (FakeFeatures *)e->payload;
    snprintf(request->features, sizeof request->features, "%s", features);
    snprintf(request->gate, sizeof request->gate, "%s", gate);
    return e;
}

}  // namespace

class ModuleMgrTest : public EventsTest {
protected:
    static xeld_event *NewStepsEvent(uint32_t module, const std::string &steps) {
        return NewTextEvent(module, FAKE_EV_STEPS, steps.c_str());
    }

    ModuleMgr *mgr = ModuleMgr::GetInstance();
};

TEST_F(ModuleMgrTest, LifecycleRunsInAscendingAndStopInDescendingIdOrder) {
    // Rows in no particular order; the dispatcher has the lowest id.
    AddModule(FAKE_GAMMA, "gamma", "", "TEST");
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_DISPATCHER, "dispatcher");
    AddModule(FAKE_BETA, "beta", "", "TEST");
    const std::vector<uint32_t> ascending = {FAKE_DISPATCHER, FAKE_ALPHA, FAKE_BETA, FAKE_GAMMA};
    const std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());

    ASSERT_TRUE(Boot());
    EXPECT_EQ(ascending, ModulesThat("init"));
    EXPECT_EQ(ascending, ModulesThat("start"));
    EXPECT_EQ("[STARTED] MID=0x00119000\n[STARTED] MID=0x00200000\n"
              "[STARTED] MID=0x00300000\n[STARTED] MID=0x00400000\n",
              xeld_test::ReadFile(ModuleMgr::ModuleDumpFile));
    for (uint32_t id : ascending) EXPECT_TRUE(mgr->IsModuleStarted(id)) << id;
    EXPECT_TRUE(mgr->ActiveModulesReady());

    probe_clear();
    mgr->StopAllModules();
    // The disable-hook event reaches the dispatcher before any module is told to stop.
    auto notes = probe_notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(FAKE_DISPATCHER, notes[0].module);
    EXPECT_EQ("recv", notes[0].what);
    EXPECT_EQ((long)XELD_EVENT_DISPATCHER_DISABLE_HOOK, notes[0].value);
    EXPECT_EQ(descending, ModulesThat("notify_stop"));
    EXPECT_EQ(descending, ModulesThat("stop"));
    EXPECT_LT(probe_index(FAKE_DISPATCHER, "notify_stop"), probe_index(FAKE_GAMMA, "stop"));
    EXPECT_EQ("[STOPPED] MID=0x00119000\n[STOPPED] MID=0x00200000\n"
              "[STOPPED] MID=0x00300000\n[STOPPED] MID=0x00400000\n",
              xeld_test::ReadFile(ModuleMgr::ModuleDumpFile));
    EXPECT_TRUE(log_.Contains("Send disable hook event successfully"));
    EXPECT_TRUE(log_.Contains("[MODULE] Stop all modules done ("));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_TRUE(LibraryMapped(Path(FAKE_ALPHA)));

    mgr->ReleaseAllModules();
    EXPECT_EQ(descending, ModulesThat("destroy"));
    for (uint32_t id : ascending) EXPECT_FALSE(LibraryMapped(Path(id))) << id;
    EXPECT_TRUE(log_.Contains("[MODULE] Unload module " + Path(FAKE_ALPHA) + " successfully"));
    EXPECT_TRUE(log_.Contains("[MODULE] Release all modules done ("));
}

TEST_F(ModuleMgrTest, FirstFailingInitEndsInitAllModules) {
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_BETA, "beta", "init=null");
    AddModule(FAKE_GAMMA, "gamma");
    ASSERT_TRUE(mgr->Init());
    EXPECT_FALSE(mgr->InitAllModules());
    EXPECT_EQ((std::vector<uint32_t>{FAKE_ALPHA, FAKE_BETA}), ModulesThat("init"));
    EXPECT_TRUE(log_.Contains("[MODULE] Load module " + Path(FAKE_BETA) + " failed"));
    EXPECT_TRUE(LibraryMapped(Path(FAKE_ALPHA)));
    EXPECT_FALSE(LibraryMapped(Path(FAKE_BETA)));
}

TEST_F(ModuleMgrTest, FirstFailingStartEndsStartAllModules) {
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_BETA, "beta", "start_rc=3");
    AddModule(FAKE_GAMMA, "gamma");
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(mgr->InitAllModules());
    EXPECT_FALSE(mgr->StartAllModules());
    EXPECT_EQ((std::vector<uint32_t>{FAKE_ALPHA, FAKE_BETA}), ModulesThat("start"));
    EXPECT_TRUE(log_.Contains("[MODULE] Start module " + Path(FAKE_BETA) + " failed"));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_BETA));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_GAMMA));
    EXPECT_FALSE(mgr->ActiveModulesReady());
    EXPECT_TRUE(log_.Contains("[MODULE] module " + Path(FAKE_BETA) + " not ready"));
    EXPECT_TRUE(log_.Contains("[MODULE] module " + Path(FAKE_GAMMA) + " not ready"));
    EXPECT_NE(0, access(ModuleMgr::ModuleDumpFile, F_OK));   // written only once all have started
    // A module that did not start ignores its events without a call.
    EXPECT_EQ(-1, SendSync(FAKE_BETA, FAKE_EV_REPLY, 1));
    EXPECT_EQ(0u, probe_count(FAKE_BETA, "recv"));
}

TEST_F(ModuleMgrTest, StartingAStartedModuleAgainCallsNoStart) {
    AddModule(FAKE_ALPHA, "alpha");
    ASSERT_TRUE(Boot());
    EXPECT_FALSE(mgr->StartAllModules());
    EXPECT_EQ(1u, probe_count(FAKE_ALPHA, "start"));
    EXPECT_FALSE(mgr->InitAllModules());   // an already loaded module is not loaded again
    EXPECT_TRUE(log_.Contains("[MODULE] Invalid load module parameter"));
    EXPECT_EQ(1u, probe_count(FAKE_ALPHA, "init"));
}

TEST_F(ModuleMgrTest, UnusableSharedObjectsAreRefusedAndClosed) {
    struct Case {
        uint32_t id;
        std::string path;
        std::string line;
    } cases[] = {
        {FAKE_WRONG_ID, FakePath("wrong_id"),
         "[MODULE] Module ID of " + FakePath("wrong_id") + " mismatched: 0x00500000, 0x00500001"},
        {FAKE_NO_SYMBOL, FakePath("no_symbol"), "[MODULE] Get module " + FakePath("no_symbol") + " operations failed: "},
        {FAKE_NULL_OPS, FakePath("null_ops"),
         "[MODULE] Get module " + FakePath("null_ops") + " operations failed: no operations record"},
        {FAKE_NO_RECEIVE, FakePath("no_receive"),
         "[MODULE] Get module " + FakePath("no_receive") + " operations failed: an init, destroy, start, stop or "
                                                          "receive_event entry is missing"},
        {FAKE_ALPHA, FakePath("missing"), "[MODULE] Open shared object " + FakePath("missing") + " failed: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        probe_clear();
        source_.rows = {{c.id, c.path, ""}};
        source_.features = {{"CORE", {c.id}}};
        ASSERT_TRUE(mgr->Init());
        EXPECT_FALSE(mgr->InitAllModules());
        EXPECT_TRUE(log_.Contains(c.line));
        EXPECT_FALSE(LibraryMapped(c.path));
        EXPECT_EQ(0u, probe_count(c.id, "init"));
        EXPECT_EQ(-1, SendSync(c.id, FAKE_EV_REPLY, 1));
    }
}

TEST_F(ModuleMgrTest, ArgumentTextBecomesTheArgumentMap) {
    struct Case {
        const char *args;
        std::map<std::string, std::string> keys;   // present keys; "" marks one that must be absent
    } cases[] = {
        {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1,b,c=3", {{"a", "1"}, {"b", ""}, {"c", ""}}},   // a pair without "=" ends the text
        {"k=v=w", {{"k", "v"}}},                             // only the text between the two "="
        {"a=1,=2,c=3", {{"a", "1"}, {"c", ""}}},            // no key
        {"a=,c=3", {{"a", ""}, {"c", ""}}},                  // no value
        {"a=1,a=9", {{"a", "9"}}},                           // the last value stays
    };
    uint32_t id = FAKE_ALPHA;
    for (const Case &c : cases) source_.rows.push_back({id++, "/modules/" + std::string(c.args), c.args});
    std::string long_text = "a=" + std::string(502, 'x') + ",b=123456";   // character 511 ends b=1234
    source_.rows.push_back({id++, "/modules/long", long_text});
    source_.rows.push_back({id++, "", "a=1"});   // no path: not parsed
    ASSERT_TRUE(mgr->Init());
    for (const Case &c : cases) {
        for (const auto &key : c.keys) {
            std::string value;
            SCOPED_TRACE(std::string(c.args) + " " + key.first);
            EXPECT_EQ(!key.second.empty(), mgr->GetConfigIni("/modules/" + std::string(c.args), key.first, value));
            EXPECT_EQ(key.second, value);
        }
    }
    std::string value;
    EXPECT_TRUE(mgr->GetConfigIni("/modules/long", "b", value));
    EXPECT_EQ("1234", value);
    EXPECT_FALSE(mgr->GetConfigIni("", "a", value));
    EXPECT_FALSE(mgr->GetConfigIni("/modules/none", "a", value));
}

TEST_F(ModuleMgrTest, ReloadGivesAFreshlyMappedModule) {
    AddModule(FAKE_ALPHA, "alpha");
    ASSERT_TRUE(Boot());
    EXPECT_TRUE(mgr->ReloadModule(FAKE_ALPHA));
    auto inits = probe_notes();
    std::vector<long> loads;
    for (const ProbeNote &note : inits)
        if (note.what == "init") loads.push_back(note.value);
    // The load counter is static state of the module: 1 again means the library was unmapped.
    EXPECT_EQ((std::vector<long>{1, 1}), loads);
    EXPECT_LT(probe_index(FAKE_ALPHA, "destroy"), probe_index(FAKE_ALPHA, "init", 1));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_TRUE(log_.Contains("[MODULE] Reload module(" + Path(FAKE_ALPHA) + "(2097152)) done"));
    EXPECT_EQ(0, SendSync(FAKE_ALPHA, FAKE_EV_RECORD));

    EXPECT_FALSE(mgr->ReloadModule(0x00ffffff));
    EXPECT_TRUE(log_.Contains("[MODULE] Invalid module ID (0x00ffffff) requested"));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_ALPHA));
}

TEST_F(ModuleMgrTest, FailedReloadLeavesTheModuleIgnoringEvents) {
    // A private copy of the module, so that its shared object can go away between unload and load.
    std::string copy = dir_ / "libfake_alpha.so";
    std::string cp = "cp '" + FakePath("alpha") + "' '" + copy + "'";
    ASSERT_EQ(0, system(cp.c_str()));
    source_.rows.push_back({FAKE_ALPHA, copy, ""});
    source_.features["CORE"].push_back(FAKE_ALPHA);
    ASSERT_TRUE(Boot());
    ASSERT_EQ(0, unlink(copy.c_str()));
    EXPECT_FALSE(mgr->ReloadModule(FAKE_ALPHA));
    EXPECT_TRUE(log_.Contains("[MODULE] Open shared object " + copy + " failed: "));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_EQ(-1, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 1));
    ASSERT_EQ(0, system(cp.c_str()));
    EXPECT_TRUE(mgr->ReloadModule(FAKE_ALPHA));
    EXPECT_EQ(1, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 1));
}

TEST_F(ModuleMgrTest, ReloadWhileOtherThreadsSendNeverDestroysDuringACall) {
    AddModule(FAKE_ALPHA, "alpha");
    ASSERT_TRUE(Boot());
    std::atomic<bool> stop{false};
    std::atomic<long> replies{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++) {
        senders.emplace_back([&, t] {
            while (!stop) {
                if (xeld_atomic_read_32(&get_xeld_ctx()->pending) > 1000)
                    std::this_thread::yield();
                else if (t % 2)
                    SendAsync(FAKE_ALPHA, FAKE_EV_RECORD, 1, t == 1 ? 0 : XELD_EVENT_FLAG_ASYNC_POOL);
                else if (SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 5) == 5)
                    replies++;
            }
        });
    }
    for (int i = 0; i < 20; i++) {
        EXPECT_TRUE(mgr->ReloadModule(FAKE_ALPHA));
        EXPECT_TRUE(xeld_test::WaitUntil([&] { return replies.load() >= (i + 1) * 10; })) << "round " << i;
    }
    stop = true;
    for (auto &t : senders) t.join();
    WaitIdle();
    EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "destroy_during_call"));
    EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "dead_context"));
    EXPECT_EQ(20u, probe_count(FAKE_ALPHA, "destroy"));
}

// The receive_event in progress calls the manager while another thread unloads its module: the
// unload waits for the call without holding the manager's lock.
TEST_F(ModuleMgrTest, UnloadWaitsForACallThatCallsTheManager) {
    AddModule(FAKE_ALPHA, "alpha");
    ASSERT_TRUE(Boot());
    std::thread caller([] {
        xeld_event *e = NewTextEvent(FAKE_ALPHA, FAKE_EV_BLOCK_THEN_ASK, "ask");
        send_xeld_event_sync(e);
        xeld_event_release(e);
    });
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "enter", 1));
    auto reload = std::async(std::launch::async, [this] { return mgr->ReloadModule(FAKE_ALPHA); });
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "stop", 1));   // the unload is under way
    // Its stop has returned (stop runs without the manager's lock, the module started until then);
    // the unload now waits for the call.
    EXPECT_TRUE(xeld_test::WaitUntil([&] { return !mgr->IsModuleStarted(FAKE_ALPHA); }));
    probe_gate_open("ask");
    caller.join();
    EXPECT_TRUE(reload.get());
    auto asked = probe_index(FAKE_ALPHA, "asked");
    ASSERT_GE(asked, 0);
    EXPECT_EQ(0, probe_notes()[asked].value);   // not started while being unloaded
    EXPECT_LT(asked, probe_index(FAKE_ALPHA, "destroy"));
    EXPECT_LT(probe_index(FAKE_ALPHA, "destroy"), probe_index(FAKE_ALPHA, "init", 1));
    EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "destroy_during_call"));
}

TEST_F(ModuleMgrTest, ModuleReloadsAnotherFromItsReceiveEvent) {
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_BETA, "beta");
    ASSERT_TRUE(Boot());
    EXPECT_EQ(1, SendSync(FAKE_ALPHA, FAKE_EV_RELOAD, FAKE_BETA));
    EXPECT_EQ(1u, probe_count(FAKE_BETA, "destroy"));
    EXPECT_EQ(2u, probe_count(FAKE_BETA, "start"));
    EXPECT_EQ(1, SendSync(FAKE_BETA, FAKE_EV_REPLY, 1));
}

// Unloading a module from inside its own receive_event: destroy and dlclose wait until that call
// has returned out of the module's code; loading it again meanwhile is refused on that thread.
TEST_F(ModuleMgrTest, ModuleReloadingItselfIsUnloadedAfterItsCallReturns) {
    AddModule(FAKE_ALPHA, "alpha");
    ASSERT_TRUE(Boot());
    EXPECT_EQ(0, SendSync(FAKE_ALPHA, FAKE_EV_RELOAD, FAKE_ALPHA));
    EXPECT_TRUE(log_.Contains("[MODULE] Load module " + Path(FAKE_ALPHA) + " refused"));
    EXPECT_LT(probe_index(FAKE_ALPHA, "reloaded"), probe_index(FAKE_ALPHA, "destroy"));
    EXPECT_FALSE(LibraryMapped(Path(FAKE_ALPHA)));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_TRUE(mgr->ReloadModule(FAKE_ALPHA));
    EXPECT_EQ(3, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 3));
}

// A reload or a switch-off asked from inside a call of a module that another thread is reloading:
// that reload waits for the call, in the module's stop or afterwards, so the call must not wait
// for the reload. A reload asked so is refused; a switch-off is left to the reload, which then
// leaves the module unloaded.
TEST_F(ModuleMgrTest, ChangeAskedInsideACallOfAModuleBeingReloadedDoesNotWaitForIt) {
    const struct {
        const char *name;
        bool in_stop;      // asked while the reload's stop runs, else while the unload waits for the call
        bool switch_off;   // ReactToActiveFeatures without the module's feature, else ReloadModule
    } rows[] = {
        {"reload_in_stop", true, false},
        {"reload_after_stop", false, false},
        {"off_in_stop", true, true},
        {"off_after_stop", false, true},
    };
    xeld_test::Watchdog watchdog(90, "a change asked inside a call of a module being reloaded");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string inside_gate = std::string("inside_") + row.name;
        const std::string stop_gate = std::string("stop_") + row.name;
        const std::string args = row.in_stop ? "stop_gate=" + stop_gate : "";
        source_ = FixedSource();
        probe_clear();
        AddModule(FAKE_GAMMA, "gamma", args.c_str(), "EXTRA");
        ASSERT_TRUE(Boot());
        ASSERT_TRUE(mgr->ReactToActiveFeatures({"EXTRA"}));
        const std::string off_line = "[MODULE] Unload module " + Path(FAKE_GAMMA) + " due to feature is off";
        const std::string refused_line = "[MODULE] Reload module " + Path(FAKE_GAMMA) +
                                         " refused: a change of it in progress waits for this receive_event";
        const size_t offs = log_.Count(off_line), refusals = log_.Count(refused_line);

        std::thread inside([&] {
            xeld_event *e = row.switch_off
                                ? NewFeaturesEvent(FAKE_GAMMA, "", inside_gate.c_str(), FAKE_EV_BLOCK_THEN_FEATURES)
                                : NewTextEvent(FAKE_GAMMA, FAKE_EV_BLOCK_THEN_RELOAD, inside_gate.c_str());
            send_xeld_event_sync(e);
            xeld_event_release(e);
        });
        ASSERT_TRUE(probe_wait(FAKE_GAMMA, "enter", 1));
        auto outside = std::async(std::launch::async, [this] { return mgr->ReloadModule(FAKE_GAMMA); });
        ASSERT_TRUE(probe_wait(FAKE_GAMMA, "stop", 1));
        if (!row.in_stop)
            while (mgr->IsModuleStarted(FAKE_GAMMA)) std::this_thread::yield();   // past its stop
        probe_gate_open(inside_gate.c_str());
        // Answered while the reload still waits, in the stop or for this very call.
        EXPECT_TRUE(probe_wait(FAKE_GAMMA, row.switch_off ? "reacted" : "reloaded", 1));
        probe_gate_open(stop_gate.c_str());
        inside.join();
        const bool reloaded = outside.get();

        EXPECT_EQ(1u, probe_count(FAKE_GAMMA, "destroy"));
        EXPECT_EQ(0u, probe_count(FAKE_GAMMA, "destroy_during_call"));
        EXPECT_LT(probe_index(FAKE_GAMMA, "leave"), probe_index(FAKE_GAMMA, "destroy"));
        if (row.switch_off) {
            EXPECT_FALSE(reloaded);
            EXPECT_FALSE(mgr->IsModuleStarted(FAKE_GAMMA));
            EXPECT_FALSE(LibraryMapped(Path(FAKE_GAMMA)));
            EXPECT_EQ(1u, probe_count(FAKE_GAMMA, "init"));
            EXPECT_EQ(offs + 1, log_.Count(off_line));
            EXPECT_TRUE(mgr->ReactToActiveFeatures({"EXTRA"}));   // and on again
        } else {
            EXPECT_TRUE(reloaded);
            const long answer = probe_index(FAKE_GAMMA, "reloaded");
            ASSERT_GE(answer, 0);
            EXPECT_EQ(0, probe_notes()[answer].value);
            EXPECT_EQ(refusals + 1, log_.Count(refused_line));
            EXPECT_EQ(2u, probe_count(FAKE_GAMMA, "init"));
        }
        EXPECT_TRUE(mgr->IsModuleStarted(FAKE_GAMMA));
        EXPECT_EQ(7, SendSync(FAKE_GAMMA, FAKE_EV_REPLY, 7));
        mgr->StopAllModules();
        mgr->ReleaseAllModules();
    }
}

// The same, found by chance: one thread reloads the module while others send it an event whose
// receive_event reloads it; every reload ends, and no call ever meets a destroyed context.
TEST_F(ModuleMgrTest, ReloadsFromInsideTheModuleAgainstReloadsFromOutsideAllEnd) {
    AddModule(FAKE_ALPHA, "alpha");
    ASSERT_TRUE(Boot());
    xeld_test::Watchdog watchdog(90, "reloads from inside alpha against reloads from outside");
    std::atomic<bool> quit{false};
    std::atomic<long> asked{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; t++)
        senders.emplace_back([&] {
            while (!quit) {
                SendSync(FAKE_ALPHA, FAKE_EV_RELOAD, FAKE_ALPHA);
                asked++;
            }
        });
    for (int i = 0; i < 200; i++) {
        mgr->ReloadModule(FAKE_ALPHA);
        const long until = asked.load() + 3;
        while (asked.load() < until) std::this_thread::yield();
    }
    quit = true;
    for (auto &t : senders) t.join();
    EXPECT_TRUE(mgr->ReloadModule(FAKE_ALPHA));
    EXPECT_EQ(5, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 5));
    EXPECT_EQ(probe_count(FAKE_ALPHA, "init"), probe_count(FAKE_ALPHA, "destroy") + 1);
    EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "destroy_during_call"));
    EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "dead_context"));
}

TEST_F(ModuleMgrTest, FeaturesSwitchModulesOnAndOff) {
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_BETA, "beta", "", "TEST");
    AddModule(FAKE_GAMMA, "gamma", "", "EXTRA");
    ASSERT_TRUE(Boot());
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_GAMMA));   // not of CORE or TEST

    EXPECT_TRUE(mgr->ReactToActiveFeatures({"EXTRA"}));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_GAMMA));
    EXPECT_TRUE(log_.Contains("[MODULE] Load and start module " + Path(FAKE_GAMMA) + " due to feature is on"));
    EXPECT_TRUE(log_.Contains("Active features: EXTRA CORE TEST "));
    EXPECT_TRUE(log_.Contains("Enable modules: 0x00200000 0x00300000 0x00400000 "));
    EXPECT_EQ("[STARTED] MID=0x00200000\n[STARTED] MID=0x00300000\n[STARTED] MID=0x00400000\n",
              xeld_test::ReadFile(ModuleMgr::ModuleDumpFile));
    EXPECT_EQ(1u, probe_count(FAKE_ALPHA, "init"));   // running modules are left alone

    EXPECT_TRUE(mgr->ReactToActiveFeatures({}));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_GAMMA));
    EXPECT_FALSE(LibraryMapped(Path(FAKE_GAMMA)));
    EXPECT_TRUE(log_.Contains("[MODULE] Unload module " + Path(FAKE_GAMMA) + " due to feature is off"));
    EXPECT_EQ("[STARTED] MID=0x00200000\n[STARTED] MID=0x00300000\n[STOPPED] MID=0x00400000\n",
              xeld_test::ReadFile(ModuleMgr::ModuleDumpFile));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_BETA));
}

// A module switched off from inside its own receive_event, and switched on again by another
// thread before that call has returned: the new init waits for the old destroy.
TEST_F(ModuleMgrTest, LoadWaitsForAPendingUnloadOfTheSameModule) {
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_GAMMA, "gamma", "", "EXTRA");
    ASSERT_TRUE(Boot());
    ASSERT_TRUE(mgr->ReactToActiveFeatures({"EXTRA"}));
    std::thread inside([] {
        xeld_event *e = NewFeaturesEvent(FAKE_GAMMA, "", "hold");
        send_xeld_event_sync(e);
        xeld_event_release(e);
    });
    ASSERT_TRUE(probe_wait(FAKE_GAMMA, "enter", 1));   // switched off, its call still running
    EXPECT_EQ(0u, probe_count(FAKE_GAMMA, "destroy"));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_GAMMA));
    auto on = std::async(std::launch::async, [this] { return mgr->ReactToActiveFeatures({"EXTRA"}); });
    EXPECT_TRUE(xeld_test::WaitUntil([&] { return log_.Count("[MODULE] Load and start module " + Path(FAKE_GAMMA)) >= 2; }));
    probe_gate_open("hold");
    inside.join();
    EXPECT_TRUE(on.get());
    EXPECT_LT(probe_index(FAKE_GAMMA, "leave"), probe_index(FAKE_GAMMA, "destroy"));
    EXPECT_LT(probe_index(FAKE_GAMMA, "destroy"), probe_index(FAKE_GAMMA, "init", 1));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_GAMMA));
    EXPECT_EQ(4, SendSync(FAKE_GAMMA, FAKE_EV_REPLY, 4));
}

// The tests' way to one record of the manager and to its waits.
class ModuleMgrTestPeer {
public:
    // Starts the record of id on a thread of its own with AsyncStartModule, to its end.
    static void AsyncStart(ModuleMgr *mgr, uint32_t id) {
        pthread_t thread;
        ASSERT_EQ(0, pthread_create(&thread, nullptr, &ModuleMgr::AsyncStartModule, mgr->table_.load()->at(id)));
        ASSERT_EQ(0, pthread_join(thread, nullptr));
    }
    // A thread waits in the manager: with the lock taken here, it is inside its wait.
    static bool AnyoneWaits(ModuleMgr *mgr) {
        ScopeLock lock(&mgr->lock_);
        return mgr->waiters_ != nullptr;
    }
};

// A switch-on passes a module whose reload is in its stop, and waits for the reload to end. That
// reload unloads nothing after its stop (it was asked from inside the module's own call, which is
// left to finish the unload, and the load it would wait for is refused): only the reload's end
// wakes the switch-on, which then starts its module while that call still runs.
TEST_F(ModuleMgrTest, ASwitchOnWaitingForAReloadThatUnloadsNothingMoreIsWokenByItsEnd) {
    AddModule(FAKE_ALPHA, "alpha", "", "ONE");
    AddModule(FAKE_GAMMA, "gamma", "stop_gate=reload_stop", "EXTRA");
    ASSERT_TRUE(Boot());
    ASSERT_TRUE(mgr->ReactToActiveFeatures({"EXTRA"}));
    xeld_test::Watchdog watchdog(90, "a switch-on waiting for a reload");
    std::thread inside([] {
        xeld_event *e = NewStepsEvent(FAKE_GAMMA, "reload=400000;gate=after_reload");
        send_xeld_event_sync(e);
        xeld_event_release(e);
    });
    ASSERT_TRUE(probe_wait(FAKE_GAMMA, "stop", 1));
    auto on = std::async(std::launch::async, [this] { return mgr->ReactToActiveFeatures({"ONE"}); });
    EXPECT_TRUE(xeld_test::WaitUntil([&] { return ModuleMgrTestPeer::AnyoneWaits(mgr); }));
    EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "init"));
    probe_gate_open("reload_stop");
    EXPECT_TRUE(probe_wait(FAKE_ALPHA, "start", 1)) << "the switch-on was not woken by the reload's end";
    EXPECT_EQ(0u, probe_count(FAKE_GAMMA, "destroy"));   // the call that reloaded still runs
    probe_gate_open("after_reload");
    inside.join();
    EXPECT_TRUE(on.get());
    const long answer = probe_index(FAKE_GAMMA, "reloaded");
    ASSERT_GE(answer, 0);
    EXPECT_EQ(0, probe_notes()[answer].value);
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_GAMMA));   // switched off by the switch-on's features
    EXPECT_EQ(1u, probe_count(FAKE_GAMMA, "destroy"));
    EXPECT_EQ(0u, probe_count(FAKE_GAMMA, "destroy_during_call"));
}

TEST_F(ModuleMgrTest, AsyncStartModuleStartsALoadedModuleOnItsOwnThread) {
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_BETA, "beta", "start_rc=3");
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(mgr->InitAllModules());
    const struct {
        uint32_t id;
        bool started;
        std::string line;  // empty: none
    } rows[] = {
        {FAKE_ALPHA, true, ""},
        {FAKE_BETA, false, "Async start module " + Path(FAKE_BETA) + " failed: rc=3"},
    };
    for (const auto &row : rows) {
        ModuleMgrTestPeer::AsyncStart(mgr, row.id);
        EXPECT_EQ(row.started, mgr->IsModuleStarted(row.id)) << row.id;
        EXPECT_EQ(1u, probe_count(row.id, "start")) << row.id;
        if (!row.line.empty()) {
            EXPECT_EQ(1u, log_.Count(LOG_ERR, row.line));
        }
    }
    EXPECT_EQ(9, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 9));
    EXPECT_EQ(-1, SendSync(FAKE_BETA, FAKE_EV_REPLY, 9));

    // Started already, or the modules stopping: no start at all.
    ModuleMgrTestPeer::AsyncStart(mgr, FAKE_ALPHA);
    mgr->StopAllModules();
    ModuleMgrTestPeer::AsyncStart(mgr, FAKE_BETA);
    EXPECT_EQ(1u, probe_count(FAKE_ALPHA, "start"));
    EXPECT_EQ(1u, probe_count(FAKE_BETA, "start"));
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_BETA));
}

// A module whose notify_stop or stop waits for its own thread while that thread asks the manager
// (as the agent bridge waits for its connection threads): the stop runs those entries without the
// manager's lock, so the thread gets its answers, and nothing is reloaded or switched on meanwhile.
TEST_F(ModuleMgrTest, StopOfAModuleThatWaitsForItsThreadAskingTheManagerEnds) {
    for (const char *args : {"notify_stop=ask", "stop=ask"}) {
        SCOPED_TRACE(args);
        source_ = FixedSource();
        AddModule(FAKE_ALPHA, "alpha");
        AddModule(FAKE_BETA, "beta", args);
        AddModule(FAKE_GAMMA, "gamma", "", "EXTRA");
        ASSERT_TRUE(Boot());
        probe_clear();
        const size_t refusals = log_.Count("[MODULE] The modules are stopping: ");
        {
            xeld_test::Watchdog watchdog(60, "the stop");
            mgr->StopAllModules();
            mgr->ReleaseAllModules();
        }
        EXPECT_EQ(1u, probe_count(FAKE_BETA, "asked_ready"));
        EXPECT_EQ(1u, probe_count(FAKE_BETA, "asked_react"));
        const long asked_started = probe_index(FAKE_BETA, "asked_started");
        const long asked_reload = probe_index(FAKE_BETA, "asked_reload");
        ASSERT_GE(asked_started, 0);
        ASSERT_GE(asked_reload, 0);
        EXPECT_EQ(1, probe_notes()[asked_started].value);  // still started within its own stop
        EXPECT_EQ(0, probe_notes()[asked_reload].value);
        EXPECT_EQ(refusals + 2, log_.Count("[MODULE] The modules are stopping: "));
        EXPECT_TRUE(log_.Contains("[MODULE] The modules are stopping: reload refused"));
        EXPECT_TRUE(log_.Contains("[MODULE] The modules are stopping: change of features refused"));
        EXPECT_EQ(0u, probe_count(FAKE_BETA, "init"));
        EXPECT_EQ(0u, probe_count(FAKE_GAMMA, "init"));
        EXPECT_EQ(1u, probe_count(FAKE_BETA, "destroy"));
        EXPECT_EQ((std::vector<uint32_t>{FAKE_BETA, FAKE_ALPHA}), ModulesThat("stop"));
    }
}

// Feature changes, reloads and questions from other threads while the daemon stops and releases:
// the release returns with every module unloaded, and none is loaded again afterwards.
TEST_F(ModuleMgrTest, FeatureChangesAndReloadsFromOtherThreadsNeverOutliveTheRelease) {
    AddModule(FAKE_ALPHA, "alpha");
    AddModule(FAKE_BETA, "beta", "", "EXTRA");
    AddModule(FAKE_GAMMA, "gamma", "", "EXTRA");
    ASSERT_TRUE(Boot());
    std::atomic<bool> quit{false};
    std::atomic<long> turns{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!quit) {
            mgr->ReactToActiveFeatures({"EXTRA"});
            mgr->ReactToActiveFeatures({});
            turns++;
        }
    });
    threads.emplace_back([&] {
        while (!quit) {
            mgr->ReloadModule(FAKE_GAMMA);
            mgr->ReloadModule(FAKE_ALPHA);
            turns++;
        }
    });
    threads.emplace_back([&] {
        while (!quit) {
            mgr->IsModuleStarted(FAKE_BETA);
            mgr->ActiveModulesReady();
            SendSync(FAKE_BETA, FAKE_EV_REPLY, 1);
            turns++;
        }
    });
    auto wait_turns = [&](long more) {
        const long until = turns.load() + more;
        EXPECT_TRUE(xeld_test::WaitUntil([&] { return turns.load() >= until; }));
    };
    wait_turns(30);
    mgr->StopAllModules();
    mgr->ReleaseAllModules();
    const std::vector<uint32_t> ids = {FAKE_ALPHA, FAKE_BETA, FAKE_GAMMA};
    for (uint32_t id : ids) {
        EXPECT_FALSE(LibraryMapped(Path(id))) << id;
        EXPECT_FALSE(mgr->IsModuleStarted(id)) << id;
    }
    const size_t inits = ModulesThat("init").size();
    wait_turns(30);
    quit = true;
    for (auto &t : threads) t.join();
    WaitIdle();
    EXPECT_EQ(inits, ModulesThat("init").size());
    for (uint32_t id : ids) {
        EXPECT_FALSE(LibraryMapped(Path(id))) << id;
        EXPECT_EQ(probe_count(id, "init"), probe_count(id, "destroy")) << id;
        EXPECT_EQ(0u, probe_count(id, "destroy_during_call")) << id;
        EXPECT_EQ(0u, probe_count(id, "dead_context")) << id;
    }
}

namespace {

std::string ReloadRefusedLine(uint32_t id) {
    return "[MODULE] Reload module " + Path(id) + " refused: a change of it in progress waits for this receive_event";
}

std::string LoadRefusedLine(uint32_t id) { return "[MODULE] Load module " + Path(id) + " refused"; }

}  // namespace

// Two modules changing each other from inside their receive_event: alpha's call reloads or
// switches off beta, whose unload waits (in beta's stop, or after it for beta's calls) while beta's
// call asks the same of alpha, which would wait for alpha's call, which waits for it. A reload is
// refused before alpha is stopped. A switch-off has stopped alpha by the time its unload would
// wait: that unload is left to alpha's last call; each list also switches the other module on
// again, which its pending unload refuses, and a later change from outside starts both.
TEST_F(ModuleMgrTest, ModulesChangingEachOtherFromTheirCallsNeverWaitForEachOther) {
    const struct {
        const char *name;
        bool switch_off;   // ReactToActiveFeatures without the other's feature, else ReloadModule
        bool in_stop;      // alpha's change of beta waits in beta's stop, else for beta's calls
    } rows[] = {
        {"reload_in_stop", false, true},
        {"reload_after_stop", false, false},
        {"off_in_stop", true, true},
        {"off_after_stop", true, false},
    };
    xeld_test::Watchdog watchdog(120, "modules changing each other from their calls");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string gate = std::string("beta_") + row.name, stop_gate = std::string("stop_") + row.name;
        const std::string beta_args = row.in_stop ? "stop_gate=" + stop_gate : "";
        source_ = FixedSource();
        probe_clear();
        AddModule(FAKE_ALPHA, "alpha", "", "A");
        AddModule(FAKE_BETA, "beta", beta_args.c_str(), "B");
        ASSERT_TRUE(Boot());
        ASSERT_TRUE(mgr->ReactToActiveFeatures({"A", "B"}));
        const std::string left_line = "[MODULE] Unload module " + Path(FAKE_ALPHA) + " left to its last call";
        const size_t refusals = log_.Count(ReloadRefusedLine(FAKE_ALPHA)), left = log_.Count(left_line);

        auto in_beta = std::async(std::launch::async, [&] {
            return SendAndRelease(NewStepsEvent(FAKE_BETA, "gate=" + gate + (row.switch_off ? ";react=B" : ";reload=200000")));
        });
        ASSERT_TRUE(probe_wait(FAKE_BETA, "enter", 1));
        auto in_alpha = std::async(std::launch::async, [&] {
            return SendAndRelease(NewStepsEvent(FAKE_ALPHA, row.switch_off ? "react=A" : "reload=300000"));
        });
        ASSERT_TRUE(probe_wait(FAKE_BETA, "stop", 1));
        if (!row.in_stop) {
            ASSERT_TRUE(xeld_test::WaitUntil([&] { return !mgr->IsModuleStarted(FAKE_BETA); }));
        }
        probe_gate_open(gate.c_str());
        // Answered while alpha's change of beta still waits.
        ASSERT_TRUE(probe_wait(FAKE_BETA, row.switch_off ? "reacted" : "reloaded", 1));
        probe_gate_open(stop_gate.c_str());
        in_beta.get();
        in_alpha.get();

        EXPECT_LT(probe_index(FAKE_BETA, "leave"), probe_index(FAKE_BETA, "destroy"));
        for (uint32_t id : {FAKE_ALPHA, FAKE_BETA}) EXPECT_EQ(0u, probe_count(id, "destroy_during_call")) << id;
        if (row.switch_off) {
            EXPECT_EQ(left + 1, log_.Count(left_line));
            EXPECT_TRUE(log_.Contains(LoadRefusedLine(FAKE_ALPHA)));
            EXPECT_TRUE(log_.Contains(LoadRefusedLine(FAKE_BETA)));
            for (uint32_t id : {FAKE_ALPHA, FAKE_BETA}) {
                EXPECT_FALSE(mgr->IsModuleStarted(id)) << id;
                EXPECT_FALSE(LibraryMapped(Path(id))) << id;
                EXPECT_EQ(1u, probe_count(id, "destroy")) << id;
            }
            EXPECT_LT(probe_index(FAKE_ALPHA, "reacted"), probe_index(FAKE_ALPHA, "destroy"));
            EXPECT_TRUE(mgr->ReactToActiveFeatures({"A", "B"}));
        } else {
            EXPECT_EQ(0, probe_notes()[probe_index(FAKE_BETA, "reloaded")].value);
            EXPECT_EQ(1, probe_notes()[probe_index(FAKE_ALPHA, "reloaded")].value);
            EXPECT_EQ(refusals + 1, log_.Count(ReloadRefusedLine(FAKE_ALPHA)));
            EXPECT_EQ(1u, probe_count(FAKE_ALPHA, "init"));
            EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "stop"));
            EXPECT_EQ(2u, probe_count(FAKE_BETA, "init"));
        }
        EXPECT_EQ(5, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 5));
        EXPECT_EQ(6, SendSync(FAKE_BETA, FAKE_EV_REPLY, 6));
        mgr->StopAllModules();
        mgr->ReleaseAllModules();
    }
}

// Three threads: inside alpha's call a thread switches alpha off (its unload waits for that call)
// and then reloads gamma, whose unload waits for the call of gamma in which another thread asks to
// reload alpha; meanwhile a thread outside any call switches alpha on and waits for its unload.
// The reload of alpha would wait for the unload that waits for it: refused. Then every change
// ends, the outside switch-on last.
TEST_F(ModuleMgrTest, ThreeThreadCycleWithAnOutsideSwitchOnEnds) {
    AddModule(FAKE_ALPHA, "alpha", "", "A");
    AddModule(FAKE_GAMMA, "gamma");
    ASSERT_TRUE(Boot());
    ASSERT_TRUE(mgr->ReactToActiveFeatures({"A"}));
    xeld_test::Watchdog watchdog(90, "a three-thread cycle with an outside switch-on");
    auto in_gamma = std::async(std::launch::async, [] {
        return SendAndRelease(NewStepsEvent(FAKE_GAMMA, "gate=in_gamma;reload=200000"));
    });
    ASSERT_TRUE(probe_wait(FAKE_GAMMA, "enter", 1));
    auto in_alpha = std::async(std::launch::async, [] {
        return SendAndRelease(NewStepsEvent(FAKE_ALPHA, "react=;gate=in_alpha;reload=400000"));
    });
    ASSERT_TRUE(probe_wait(FAKE_ALPHA, "enter", 1));   // switched off, its unload left to this call
    EXPECT_FALSE(mgr->IsModuleStarted(FAKE_ALPHA));
    const std::string on_line = "[MODULE] Load and start module " + Path(FAKE_ALPHA);
    const size_t ons = log_.Count(on_line);
    auto outside = std::async(std::launch::async, [this] { return mgr->ReactToActiveFeatures({"A"}); });
    ASSERT_TRUE(xeld_test::WaitUntil([&] { return log_.Count(on_line) > ons; }));
    probe_gate_open("in_alpha");
    ASSERT_TRUE(probe_wait(FAKE_GAMMA, "stop", 1));
    ASSERT_TRUE(xeld_test::WaitUntil([&] { return !mgr->IsModuleStarted(FAKE_GAMMA); }));
    probe_gate_open("in_gamma");
    in_gamma.get();
    in_alpha.get();
    EXPECT_TRUE(outside.get());

    EXPECT_EQ(0, probe_notes()[probe_index(FAKE_GAMMA, "reloaded")].value);
    EXPECT_EQ(1, probe_notes()[probe_index(FAKE_ALPHA, "reloaded")].value);
    EXPECT_TRUE(log_.Contains(ReloadRefusedLine(FAKE_ALPHA)));
    EXPECT_LT(probe_index(FAKE_ALPHA, "reloaded"), probe_index(FAKE_ALPHA, "destroy"));
    EXPECT_LT(probe_index(FAKE_ALPHA, "destroy"), probe_index(FAKE_ALPHA, "init", 1));
    EXPECT_EQ(2u, probe_count(FAKE_GAMMA, "init"));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_ALPHA));
    EXPECT_TRUE(mgr->IsModuleStarted(FAKE_GAMMA));
    EXPECT_EQ(7, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 7));
    EXPECT_EQ(8, SendSync(FAKE_GAMMA, FAKE_EV_REPLY, 8));
}

// The cycles above found by chance: threads loop over changes asked from inside calls that change
// each other's modules, with changes from outside any call beside them. Every change ends; at the
// end every module can be started again and none was ever destroyed during a call. The rounds are
// bounded here; XELD_STRESS_SECONDS runs each shape that long instead (a stress run by hand).
TEST_F(ModuleMgrTest, CyclesOfChangesFromInsideCallsFoundByChanceAllEnd) {
    struct Loop {
        uint32_t module;      // sent the steps; 0: the steps are a change from outside any call
        std::string steps;    // "react=..." or "reload=..." (outside: the same words)
    };
    const struct {
        const char *name;
        std::vector<Loop> loops;
    } shapes[] = {
        {"reload_each_other", {{FAKE_ALPHA, "reload=300000"}, {FAKE_BETA, "reload=200000"}}},
        {"switch_each_other_off",
         {{FAKE_ALPHA, "react=A,C"}, {FAKE_BETA, "react=B,C"}, {0, "react=A,B,C"}}},
        {"ring_of_three_with_outside_reload",
         {{FAKE_ALPHA, "reload=300000"}, {FAKE_BETA, "reload=400000"}, {FAKE_GAMMA, "reload=200000"},
          {0, "reload=200000"}}},
        {"reloads_against_switch_offs",
         {{FAKE_ALPHA, "reload=300000"}, {FAKE_BETA, "react=B,C"}, {FAKE_GAMMA, "reload=200000"},
          {0, "react=A,B,C"}}},
    };
    const char *stress = getenv("XELD_STRESS_SECONDS");
    const int seconds = stress ? atoi(stress) : 0;
    const int rounds = 150;
    xeld_test::Watchdog watchdog(seconds + 240, "cycles of changes from inside calls");
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        source_ = FixedSource();
        probe_clear();
        AddModule(FAKE_ALPHA, "alpha", "", "A");
        AddModule(FAKE_BETA, "beta", "", "B");
        AddModule(FAKE_GAMMA, "gamma", "", "C");
        ASSERT_TRUE(Boot());
        ASSERT_TRUE(mgr->ReactToActiveFeatures({"A", "B", "C"}));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (const Loop &loop : shape.loops)
            threads.emplace_back([&, loop] {
                for (int i = 0; seconds ? std::chrono::steady_clock::now() < until : i < rounds; i++) {
                    if (loop.module) {
                        SendAndRelease(NewStepsEvent(loop.module, loop.steps));
                    } else if (loop.steps.rfind("reload=", 0) == 0) {
                        mgr->ReloadModule((uint32_t)strtoul(loop.steps.c_str() + 7, nullptr, 16));
                    } else {
                        mgr->ReactToActiveFeatures({"A", "B", "C"});
                    }
                    // Modules left stopped by a refused load come back, so that the loops go on.
                    if (i % 8 == 7) mgr->ReactToActiveFeatures({"A", "B", "C"});
                }
            });
        for (auto &t : threads) t.join();
        WaitIdle();
        EXPECT_TRUE(mgr->ReactToActiveFeatures({"A", "B", "C"}));
        for (uint32_t id : {FAKE_ALPHA, FAKE_BETA, FAKE_GAMMA}) {
            if (!mgr->IsModuleStarted(id)) {
                EXPECT_TRUE(mgr->ReloadModule(id)) << id;
            }
            EXPECT_EQ(9, SendSync(id, FAKE_EV_REPLY, 9)) << id;
            EXPECT_EQ(probe_count(id, "init"), probe_count(id, "destroy") + 1) << id;
            EXPECT_EQ(0u, probe_count(id, "destroy_during_call")) << id;
            EXPECT_EQ(0u, probe_count(id, "dead_context")) << id;
        }
        mgr->StopAllModules();
        mgr->ReleaseAllModules();
    }
}

// A module entry that throws, a std::exception or something else (an int): the manager catches at
// the module's boundary, logs it with the module's name, takes it as that entry's failure and puts
// every flag and count back, so the module can be reloaded and the manager stops cleanly. A stop or
// destroy that threw leaves the library open (the module's threads may still run its code).
TEST_F(ModuleMgrTest, AnEntryThatThrowsIsThatEntrysFailureAndTheManagerGoesOn) {
    const std::string path = Path(FAKE_ALPHA);
    const std::string left_open = "[MODULE] Module " + path + " is left open";
    const struct {
        const char *entry;
        bool thrown_in_boot;   // asked before Boot, which then fails; else thrown by a reload
        std::string failure;   // the entry's own failure line, beside the throw's
    } rows[] = {
        {"init", true, "[MODULE] Load module " + path + " failed"},
        {"start", true, "[MODULE] Start module " + path + " failed"},
        {"notify_stop", false, "[MODULE] Stop module " + path + " successfully"},
        {"receive_event", false, ""},
        {"stop", false, left_open},
        {"destroy", false, left_open},
    };
    xeld_test::Watchdog watchdog(240, "a module whose entries throw");
    // An abandoned library stays mapped for good: the rows that leave one open come last.
    for (const auto &row : rows) {
        for (const bool an_int : {false, true}) {
            SCOPED_TRACE(std::string(row.entry) + (an_int ? ", an int" : ", a std::exception"));
            const std::string entry = row.entry;
            const std::string gate = (an_int ? "throw_int_" : "throw_") + entry;
            // What is no std::exception has no text to log.
            const std::string thrown = "[MODULE] " + entry + " of module " + path + " threw" +
                                       (an_int ? "" : ": " + entry + " asked to throw");
            source_ = FixedSource();
            probe_clear();
            AddModule(FAKE_ALPHA, "alpha");
            const size_t failures = row.failure.empty() ? 0 : log_.Count(row.failure);
            if (row.thrown_in_boot) {
                probe_gate_open(gate.c_str());
                EXPECT_FALSE(Boot());
                EXPECT_FALSE(mgr->IsModuleStarted(FAKE_ALPHA));
            } else if (entry == "receive_event") {
                ASSERT_TRUE(Boot());
                const uint32_t payload = an_int ? 9 : 0;   // the int thrown, 0 for a std::exception
                xeld_event *e = NewEvent(FAKE_ALPHA, FAKE_EV_THROW, payload);
                void *result = nullptr;
                uint64_t size = 0;
                EXPECT_EQ(-1, mgr->HandleEvent(e, &result, &size));
                ASSERT_NE(nullptr, result);   // as the module set it
                EXPECT_EQ(0xbadu, *(uint32_t *)result);
                free(result);
                xeld_event_release(e);
                EXPECT_EQ(0xbad, SendSync(FAKE_ALPHA, FAKE_EV_THROW, payload));   // the event's release frees it
            } else {
                ASSERT_TRUE(Boot());
                probe_gate_open(gate.c_str());
                EXPECT_TRUE(mgr->ReloadModule(FAKE_ALPHA));
            }
            const std::vector<std::string> lines = log_.lines();
            EXPECT_GE(std::count(lines.begin(), lines.end(), thrown), 1) << thrown;
            if (!row.failure.empty()) {
                EXPECT_EQ(failures + 1, log_.Count(row.failure));
            }
            // From this very thread, which a frame left behind would make wait for itself.
            EXPECT_TRUE(mgr->ReloadModule(FAKE_ALPHA));
            EXPECT_EQ(2, SendSync(FAKE_ALPHA, FAKE_EV_REPLY, 2));
            mgr->StopAllModules();
            mgr->ReleaseAllModules();
            EXPECT_FALSE(mgr->IsModuleStarted(FAKE_ALPHA));
            EXPECT_EQ(row.failure == left_open, LibraryMapped(path));
            EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "destroy_during_call"));
            EXPECT_EQ(0u, probe_count(FAKE_ALPHA, "dead_context"));
        }
    }
}

// At exit the module manager's handler and the feature manager's destructor run in an order
// that depends on who was used first; a change of features asked by an exit handler in either
// order never reads a destroyed feature manager (the sanitizers' build reports that read).
TEST(ModuleMgrAtExit, FeaturesAskedByAnExitHandlerNeverReadADestroyedFeatureManager) {
    for (const char *order : {"after", "before"}) {
        SCOPED_TRACE(order);
        xeld_test::TempDir dir;
        xeld_test::RunResult run =
            xeld_test::RunningProgram(std::string(XELD_BUILD_BIN_DIR) + "/events_exit_features_program",
                                      {"events_exit_features_program", dir.path(), order})
                .Finish(60);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ("features asked at exit\n", run.out);
        EXPECT_EQ(std::string::npos, run.err.find("runtime error")) << run.err;
    }
}
