// A fake daemon module for the tests, built once per id (FAKE_MODULE_ID). Its context counts the
// receive_event calls in progress, so a destroy during one is noted; a load counter in an inline
// function's static shows whether a reload got a freshly mapped library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_module.h"
#include "probe.h"
#include "xeld_args.h"
#include "xeld_event.h"
#include "xeld_module.h"
#include "xeld_module_mgr.h"

#ifndef FAKE_REPORTED_ID
// A build may define this separately, so the id the module reports through FakeId can differ from
// FAKE_MODULE_ID, which the notes and the event ids below keep using.
#define FAKE_REPORTED_ID FAKE_MODULE_ID
#endif

// Vague linkage on purpose: g++ would make this static a unique symbol and keep the library
// mapped across dlclose, were modules not built with -fno-gnu-unique.
inline int &LoadCount() {
    static int loads = 0;
    return loads;
}

namespace {

const uint32_t kAlive = 0xa11fe;

// One per successful FakeInit, freed by FakeDestroy. Everything but in_calls and alive is filled
// from the init arguments and only read afterwards.
struct FakeContext {
    uint32_t alive = kAlive;
    int start_rc = 0;
    bool ask_in_notify_stop = false;
    bool ask_in_stop = false;
    std::string stop_gate;   // empty: stop waits at no gate
    bool send_in_stop = false;
    // Atomic because receive_event calls may overlap on several threads, and destroy reads it from
    // whichever thread runs it.
    std::atomic<int> in_calls{0};
};

void Note(const char *what, long value = 0) { probe_note(FAKE_MODULE_ID, what, value); }

// A missing payload, or one under 4 bytes, reads as 0, so handlers cannot tell it from a payload
// that really holds 0.
uint32_t PayloadU32(const xeld_event *event) {
    return event->payload && event->payload_size >= 4 ? *(const uint32_t *)event->payload : 0;
}

// Into the sender's attached result when there is one, else a new block handed back.
void Reply(xeld_event *event, void **result, uint64_t *result_size, uint32_t status) {
    // On this path *result stays untouched, which OnReplyExtra relies on. Otherwise the malloc'ed
    // block passes to the caller, as nothing here frees it.
    if (event->result && event->result_size >= sizeof status) {
        memcpy(event->result, &status, sizeof status);
        return;
    }
    uint32_t *block = (uint32_t *)malloc(sizeof status);
    *block = status;
    *result = block;
    *result_size = sizeof status;
}

int OnRecord(FakeContext *, xeld_event *event, void **result, uint64_t *size) {
    Note("payload", PayloadU32(event));
    Reply(event, result, size, 0);
    return 0;
}

int OnReply(FakeContext *, xeld_event *event, void **result, uint64_t *size) {
    Reply(event, result, size, PayloadU32(event));
    return 0;
}

int OnReplyExtra(FakeContext *, xeld_event *event, void **result, uint64_t *size) {
    Reply(event, result, size, PayloadU32(event));
    // Still null only if Reply wrote into the sender's attached result. The sender then gets both
    // that status and a 64-byte block, whose contents are left unset.
    if (!*result) {
        *result = malloc(64);
        *size = 64;
    }
    return 0;
}

int OnSendSelf(FakeContext *, xeld_event *event, void **result, uint64_t *size) {
    // A synchronous send from inside receive_event, addressed to this same module's FAKE_EV_REPLY,
    // so the outer call is still counted in in_calls while the inner one is handled.
    xeld_event *inner = xeld_event_alloc(sizeof(uint32_t));
    inner->src = inner->dst = FAKE_MODULE_ID;
    inner->event_id = FAKE_MODULE_ID + FAKE_EV_REPLY;
    *(uint32_t *)inner->payload = PayloadU32(event);
    send_xeld_event_sync(inner);
    // 0xffffffff stands for no attached result after the send. The status is copied out before the
    // release because inner must not be touched after it.
    uint32_t status = inner->result ? *(uint32_t *)inner->result : 0xffffffff;
    xeld_event_release(inner);
    Reply(event, result, size, status);
    return 0;
}

// The "enter" note comes before the wait, so a test that sees it knows the call is in progress and
// can act before opening the gate.
void Block(const char *gate) {
    Note("enter");
    probe_gate_wait(gate);
    Note("leave");
}

int OnBlock(FakeContext *, xeld_event *event, void **, uint64_t *) {
    // The payload, when present, is used as a NUL-terminated gate name.
    Block(event->payload ? (const char *)event->payload : "block");
    return 0;
}

int OnReload(FakeContext *, xeld_event *event, void **result, uint64_t *size) {
    bool reloaded = ModuleMgr::GetInstance()->ReloadModule(PayloadU32(event));
    Note("reloaded", reloaded);
    Reply(event, result, size, reloaded);
    return 0;
}

int OnBlockThenReload(FakeContext *ctx, xeld_event *event, void **result, uint64_t *size) {
    OnBlock(ctx, event, result, size);
    // Reloads the very module whose receive_event is running: in_calls is at least 1 here, so a
    // destroy made now would be noted as destroy_during_call.
    Note("reloaded", ModuleMgr::GetInstance()->ReloadModule(FAKE_MODULE_ID));
    return 0;
}

int OnBlockThenAsk(FakeContext *ctx, xeld_event *event, void **result, uint64_t *size) {
    OnBlock(ctx, event, result, size);
    Note("asked", ModuleMgr::GetInstance()->IsModuleStarted(FAKE_MODULE_ID));
    ModuleMgr::GetInstance()->ActiveModulesReady();
    return 0;
}

void React(const FakeFeatures *request) {
    std::vector<std::string> features;
    std::string list = request->features;
    // Splits at commas: "a,,b" gives "a", "" and "b", while a trailing comma adds no empty entry
    // and an empty list gives an empty vector.
    for (size_t begin = 0; begin < list.size();) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        features.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    Note("reacted");
}

int OnFeatures(FakeContext *, xeld_event *event, void **, uint64_t *) {
    // The sender must attach a whole FakeFeatures with both strings terminated; it is read without
    // a size check.
    const FakeFeatures *request = (const FakeFeatures *)event->payload;
    React(request);
    if (request->gate[0]) Block(request->gate);
    return 0;
}

// The reverse order of OnFeatures: the wait comes first, so the test can change things between
// delivery and the feature call.
int OnBlockThenFeatures(FakeContext *, xeld_event *event, void **, uint64_t *) {
    const FakeFeatures *request = (const FakeFeatures *)event->payload;
    Block(request->gate);
    React(request);
    return 0;
}

// Runs a small script in order within one call. "react=a,b;gate=g;reload=1f" reacts to a and b,
// waits at gate g, then reloads module 0x1f. Unknown keys are skipped.
int OnSteps(FakeContext *, xeld_event *event, void **, uint64_t *) {
    const std::string steps = event->payload ? (const char *)event->payload : "";
    for (size_t begin = 0; begin < steps.size();) {
        size_t end = steps.find(';', begin);
        if (end == std::string::npos) end = steps.size();
        const std::string step = steps.substr(begin, end - begin);
        begin = end + 1;
        const size_t eq = step.find('=');
        // Without '=' eq is npos, so the whole step becomes the key and the value is empty. Only
        // the first '=' splits; later ones stay in the value.
        const std::string key = step.substr(0, eq), value = eq == std::string::npos ? "" : step.substr(eq + 1);
        if (key == "react") {
            FakeFeatures request{};
            snprintf(request.features, sizeof request.features, "%s", value.c_str());
            React(&request);
        } else if (key == "gate") {
            Block(value.c_str());
        } else if (key == "reload") {
            Note("reloaded", ModuleMgr::GetInstance()->ReloadModule((uint32_t)strtoul(value.c_str(), nullptr, 16)));
        }
    }
    return 0;
}

int OnThrow(FakeContext *, xeld_event *event, void **result, uint64_t *size) {
    // The block is handed over before the throw, so the caller's result pointer is already set
    // when the exception leaves.
    uint32_t *block = (uint32_t *)malloc(sizeof(uint32_t));
    *block = 0xbad;
    *result = block;
    *size = sizeof *block;
    // A nonzero payload is thrown as an int, which a handler for std::exception does not catch; 0
    // or no payload gives the runtime_error.
    if (PayloadU32(event) != 0) throw (int)PayloadU32(event);
    throw std::runtime_error("receive_event asked to throw");
}

// A throw the test asked for, once: of a std::exception, or of an int, which is none.
void ThrowWhenAsked(const char *entry) {
    if (probe_gate_take((std::string("throw_") + entry).c_str()))
        throw std::runtime_error(std::string(entry) + " asked to throw");
    if (probe_gate_take((std::string("throw_int_") + entry).c_str())) throw 7;
}

typedef int (*Handler)(FakeContext *, xeld_event *, void **, uint64_t *);
// The event values are offsets: FakeReceive adds FAKE_MODULE_ID to each before comparing.
const struct {
    uint32_t event;
    Handler handler;
} kHandlers[] = {
    {FAKE_EV_RECORD, OnRecord},
    {FAKE_EV_REPLY, OnReply},
    {FAKE_EV_REPLY_EXTRA, OnReplyExtra},
    {FAKE_EV_SEND_SELF, OnSendSelf},
    {FAKE_EV_BLOCK, OnBlock},
    {FAKE_EV_RELOAD, OnReload},
    {FAKE_EV_BLOCK_THEN_ASK, OnBlockThenAsk},
    {FAKE_EV_FEATURES, OnFeatures},
    {FAKE_EV_BLOCK_THEN_RELOAD, OnBlockThenReload},
    {FAKE_EV_BLOCK_THEN_FEATURES, OnBlockThenFeatures},
    {FAKE_EV_STEPS, OnSteps},
    {FAKE_EV_THROW, OnThrow},
};

// As the agent bridge's stop waits for its connection threads while they call the manager: a
// thread of the module asks the manager, and the entry waits for it.
void AskTheManagerFromAThreadAndWait() {
    std::thread asker([] {
        ModuleMgr *mgr = ModuleMgr::GetInstance();
        Note("asked_ready", mgr->ActiveModulesReady());
        Note("asked_started", mgr->IsModuleStarted(FAKE_MODULE_ID));
        Note("asked_react", mgr->ReactToActiveFeatures({}));
        Note("asked_reload", mgr->ReloadModule(FAKE_MODULE_ID));
    });
    // If the manager held a lock across the entry that these calls need, the join would never
    // return. It also keeps the thread from outliving the entry and running code of a library
    // being unloaded.
    asker.join();
}

// Called for each key and value of the init arguments: "stop=ask", "notify_stop=ask", "stop=send"
// and "stop_gate=name" are recognised, others ignored.
void TakeStopArgs(const char *key, const char *value, void *context) {
    FakeContext *ctx = (FakeContext *)context;
    const bool stop = strcmp(key, "stop") == 0;
    if (strcmp(value, "ask") == 0) {
        if (strcmp(key, "notify_stop") == 0) ctx->ask_in_notify_stop = true;
        if (stop) ctx->ask_in_stop = true;
    }
    if (strcmp(key, "stop_gate") == 0) ctx->stop_gate = value;
    if (stop && strcmp(value, "send") == 0) ctx->send_in_stop = true;
}

// As modules withdraw their registrations in stop: synchronous events, delivered meanwhile.
void SendToSelf() {
    long replies = 0;
    for (int i = 0; i < kFakeStopSends; i++) {
        xeld_event *e = xeld_event_alloc(sizeof(uint32_t));
        e->src = e->dst = FAKE_MODULE_ID;
        e->event_id = FAKE_MODULE_ID + FAKE_EV_REPLY;
        *(uint32_t *)e->payload = (uint32_t)i;
        send_xeld_event_sync(e);
        // Each event carries its own i and counts only if that number is echoed back, so a full
        // run notes kFakeStopSends.
        if (e->result && *(uint32_t *)e->result == (uint32_t)i) replies++;
        xeld_event_release(e);
    }
    Note("stop_sent", replies);
}

void *FakeInit(const char *args) {
    // 1 in a freshly mapped library; a second init in the same mapping notes 2.
    Note("init", ++LoadCount());
    // Thrown before the context is allocated, so nothing is left behind.
    ThrowWhenAsked("init");
    std::string text = args ? args : "";
    if (text.find("init=null") != std::string::npos) return nullptr;
    FakeContext *ctx = new FakeContext;
    size_t rc = text.find("start_rc=");
    // 9 is the length of "start_rc=", so atoi starts at the number: "start_rc=-3" gives -3.
    if (rc != std::string::npos) ctx->start_rc = atoi(text.c_str() + rc + 9);
    xeld_args_foreach(text.c_str(), TakeStopArgs, ctx);
    return ctx;
}

void FakeDestroy(void *context) {
    FakeContext *ctx = (FakeContext *)context;
    if (ctx->in_calls.load() != 0) Note("destroy_during_call");
    ctx->alive = 0;
    Note("destroy");
    delete ctx;
    // Last, after the delete, so the context is freed even when destroy throws.
    ThrowWhenAsked("destroy");
}

int FakeStart(void *context) {
    FakeContext *ctx = (FakeContext *)context;
    Note("start", ctx->start_rc);
    ThrowWhenAsked("start");
    return ctx->start_rc;
}

int FakeStop(void *context) {
    FakeContext *ctx = (FakeContext *)context;
    Note("stop");
    ThrowWhenAsked("stop");
    if (ctx->ask_in_stop) AskTheManagerFromAThreadAndWait();
    // The gate comes before the sends, so a test can hold stop here and then let it send to
    // itself.
    if (!ctx->stop_gate.empty()) probe_gate_wait(ctx->stop_gate.c_str());
    if (ctx->send_in_stop) SendToSelf();
    return 0;
}

int FakeNotifyStop(void *context) {
    Note("notify_stop");
    ThrowWhenAsked("notify_stop");
    if (((FakeContext *)context)->ask_in_notify_stop) AskTheManagerFromAThreadAndWait();
    return 0;
}

// Fills both the interested_event and the module_id slots of the table.
XELD_MODULE_ID FakeId() { return FAKE_REPORTED_ID; }

[[maybe_unused]] int FakeReceive(void *context, xeld_event *event, void **result, uint64_t *result_size) {
    FakeContext *ctx = (FakeContext *)context;
    // Its destructor touches ctx as the call returns or unwinds, so the context has to outlive the
    // whole call.
    struct InCall {   // left on a throw too
        FakeContext *ctx;
        ~InCall() { ctx->in_calls.fetch_sub(1); }
    } in_call{ctx};
    ctx->in_calls.fetch_add(1);
    if (ctx->alive != kAlive) Note("dead_context");
    Note("recv", event->event_id);
    int rc = 0;
    // An event that matches no row is still noted as "recv" and returns 0; exceptions from a
    // handler pass straight through to the caller.
    for (const auto &row : kHandlers)
        if (event->event_id == FAKE_MODULE_ID + row.event) rc = row.handler(ctx, event, result, result_size);
    return rc;
}

// Slots are filled by position, so the order must match xeld_operations.
[[maybe_unused]] xeld_operations fake_module_ope = {
    FakeInit,        // init
    FakeDestroy,     // destroy
    FakeStart,       // start
    FakeStop,        // stop
    FakeId,          // interested_event
#ifdef FAKE_WITHOUT_RECEIVE
    nullptr,         // receive_event
#else
    FakeReceive,     // receive_event
#endif
    FakeId,          // module_id
    nullptr,         // crash
    FakeNotifyStop,  // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) {
#ifdef FAKE_NULL_OPERATIONS
    return nullptr;
#else
    // The table lives in the library's own data, so the pointer is valid only while the library
    // stays mapped.
    return &fake_module_ope;
#endif
}
XELD_EXTERN_C_END
