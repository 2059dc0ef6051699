// A module for the daemon tests, built once per id (TEST_MODULE_ID). It logs every entry call as
// "[TESTMOD 0x<id>] <entry>" through the daemon log, so a test reads what happened from the log
// file. Arguments (comma-separated key=value pairs):
//   init=fail           init answers NULL
//   start_rc=N          start answers N
//   stop=hang           stop never returns
//   hooks=open          init opens three descriptors into the program's exported hook slots
//   send_event=ID       on the reload-all event, send ID asynchronously to the daemon core,
//   send_payload=N        with the u32 N as payload,
//   send_payload_size=S   of S bytes (4 unless given; 0 without send_payload)
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "xeld_args.h"
#include "xeld_event.h"
#include "xeld_event_ids.h"
#include "xeld_log.h"
#include "xeld_module.h"
#include "xeld_process.h"

namespace {

struct TestContext {
    int start_rc = 0;
    bool stop_hangs = false;
    bool open_hooks = false;
    uint32_t send_event = 0;
    bool has_payload = false;
    uint32_t payload = 0;
    uint32_t payload_size = 4;
};

void TakeArg(const char *key, const char *value, void *arg) {
    TestContext *ctx = (TestContext *)arg;
    const unsigned long number = strtoul(value, nullptr, 0);
    if (strcmp(key, "start_rc") == 0) ctx->start_rc = (int)number;
    if (strcmp(key, "stop") == 0) ctx->stop_hangs = strcmp(value, "hang") == 0;
    if (strcmp(key, "hooks") == 0) ctx->open_hooks = strcmp(value, "open") == 0;
    if (strcmp(key, "send_event") == 0) ctx->send_event = (uint32_t)number;
    if (strcmp(key, "send_payload") == 0) {
        ctx->has_payload = true;
        ctx->payload = (uint32_t)number;
    }
    if (strcmp(key, "send_payload_size") == 0) ctx->payload_size = (uint32_t)number;
}

void OpenHooks() {
    int32_t *const slots[] = {&xeld_rtscan_hook_fd, &xeld_bm_hook_fd, &xeld_fanotify_hook_fd};
    for (int32_t *slot : slots) *slot = open("/dev/null", O_RDONLY | O_CLOEXEC);
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] hooks %d %d %d", TEST_MODULE_ID, xeld_rtscan_hook_fd, xeld_bm_hook_fd,
             xeld_fanotify_hook_fd);
}

void SendToMain(const TestContext *ctx) {
    const uint32_t size = ctx->has_payload ? ctx->payload_size : 0;
    xeld_event *event = xeld_event_alloc(size);
    event->src = TEST_MODULE_ID;
    event->dst = XELD_MODULE_ID_MAIN;
    event->event_id = ctx->send_event;
    if (size > 0) memcpy(event->payload, &ctx->payload, size < sizeof ctx->payload ? size : sizeof ctx->payload);
    send_xeld_event_async(event);
    xeld_event_release(event);
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] sent 0x%x", TEST_MODULE_ID, ctx->send_event);
}

// Returns once a stop signal waits, blocked as during the start (at most a minute): the modules
// initialised after this one then read their files with the stop pending.
void WaitForPendingStop() {
    for (int i = 0; i < 6000; i++) {
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1) {
            XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] init saw the stop", TEST_MODULE_ID);
            return;
        }
        usleep(10000);
    }
}

void *TestInit(const char *args) {
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] init %s", TEST_MODULE_ID, args ? args : "");
    if (args && strstr(args, "init=fail")) return nullptr;
    if (args && strstr(args, "init=wait_stop")) WaitForPendingStop();
    TestContext *ctx = new TestContext;
    xeld_args_foreach(args, TakeArg, ctx);
    if (ctx->open_hooks) OpenHooks();
    return ctx;
}

void TestDestroy(void *context) {
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] destroy", TEST_MODULE_ID);
    delete (TestContext *)context;
}

int TestStart(void *context) {
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] start", TEST_MODULE_ID);
    return ((TestContext *)context)->start_rc;
}

int TestStop(void *context) {
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] stop", TEST_MODULE_ID);
    if (((TestContext *)context)->stop_hangs)
        for (;;) pause();
    return 0;
}

int TestNotifyStop(void *) {
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] notify_stop", TEST_MODULE_ID);
    return 0;
}

int TestReceive(void *context, xeld_event *event, void **result, uint64_t *result_size) {
    XELD_LOG(LOG_CRIT, "[TESTMOD 0x%x] recv 0x%x", TEST_MODULE_ID, event->event_id);
    const TestContext *ctx = (const TestContext *)context;
    if (event->event_id == XELD_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG && ctx->send_event) SendToMain(ctx);
    if (event->synchronous) {
        uint32_t *status = (uint32_t *)calloc(1, sizeof *status);
        *result = status;
        *result_size = sizeof *status;
    }
    return 0;
}

XELD_MODULE_ID TestId() { return TEST_MODULE_ID; }

xeld_operations test_module_ope = {
    TestInit,        // init
    TestDestroy,     // destroy
    TestStart,       // start
    TestStop,        // stop
    nullptr,         // interested_event
    TestReceive,     // receive_event
    TestId,          // module_id
    nullptr,         // crash
    TestNotifyStop,  // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &test_module_ope; }
XELD_EXTERN_C_END
