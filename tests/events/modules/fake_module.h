// The fake modules' ids and events, shared with the tests. Every fake module notes each entry
// call and each received event ("recv", event id) in the probe.
#pragma once

#include <stdint.h>

enum : uint32_t {
    FAKE_DISPATCHER = 0x119000,
    FAKE_ALPHA = 0x200000,
    FAKE_BETA = 0x300000,
    FAKE_GAMMA = 0x400000,
    FAKE_WRONG_ID = 0x500000,      // reports 0x500001
    FAKE_NO_RECEIVE = 0x600000,    // its record lacks receive_event
    FAKE_NULL_OPS = 0x700000,      // get_xeld_operations returns NULL
    FAKE_NO_SYMBOL = 0x800000,     // exports no get_xeld_operations
};

// Event id = module id + one of these.
enum : uint32_t {
    FAKE_EV_RECORD = 1,            // notes ("payload", u32 payload) and replies status 0
    FAKE_EV_REPLY = 2,             // replies the u32 payload as status
    FAKE_EV_REPLY_EXTRA = 3,       // as REPLY, and always hands back a second block as well
    FAKE_EV_SEND_SELF = 4,         // sends REPLY(u32 payload) to itself synchronously, replies its status
    FAKE_EV_BLOCK = 5,             // notes "enter", waits at the gate named by the payload text, notes "leave"
    FAKE_EV_RELOAD = 6,            // ReloadModule(u32 payload); replies 1 or 0 and notes ("reloaded", it)
    FAKE_EV_BLOCK_THEN_ASK = 7,    // as BLOCK, then notes ("asked", IsModuleStarted(self)) and asks ActiveModulesReady
    FAKE_EV_FEATURES = 8,          // ReactToActiveFeatures(payload FakeFeatures), then BLOCK at its gate when named
    FAKE_EV_BLOCK_THEN_RELOAD = 9, // as BLOCK, then ReloadModule(self), noting ("reloaded", its answer)
    FAKE_EV_BLOCK_THEN_FEATURES = 10,  // BLOCK at the gate of the payload FakeFeatures, then as FEATURES
    // Runs the steps of the payload text in turn, separated by ";": "react=A,B" as FEATURES (empty:
    // no feature), "gate=NAME" as BLOCK, "reload=HEXID" as RELOAD (noting ("reloaded", answer)).
    FAKE_EV_STEPS = 11,
    FAKE_EV_THROW = 12,            // hands back a block of status 0xbad, then throws (the u32 payload when not 0)
};

struct FakeFeatures {
    char features[64];   // comma-separated names, may be empty
    char gate[32];       // empty: no wait afterwards
};

// Arguments a fake module understands: "init=null" (init fails), "start_rc=N" (start returns N),
// "notify_stop=ask" or "stop=ask" (that entry waits for a thread of the module that asks the
// manager ActiveModulesReady, IsModuleStarted(self), ReactToActiveFeatures({}) and
// ReloadModule(self), noting "asked_ready", "asked_started", "asked_react", "asked_reload"),
// "stop_gate=NAME" (stop notes "stop", then waits at the gate NAME), "stop=send" (stop sends
// kFakeStopSends REPLY events to the module itself and notes ("stop_sent", the replies that came)).
// An entry throws once the test opens the gate "throw_" + its name (init, start, notify_stop, stop,
// destroy), or throws an int at the gate "throw_int_" + its name; taking the request closes the gate.
const int kFakeStopSends = 100;
