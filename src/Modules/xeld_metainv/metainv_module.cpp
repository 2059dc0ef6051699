// The metadata inventory module (0x419000): its argument string, operations record and the table
// of events that receive_event dispatches through. receive_event never fills its two
// out-parameters: a block handed back there would become the sender's result.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "metainv_core.h"
#include "xeld_args.h"
#include "xeld_atomic.h"
#include "xeld_dispatch.h"
#include "xeld_log.h"
#include "xeld_module.h"

int32_t process_info_table_enable_from_parse = 1;
int32_t process_info_table_debug = 0;
int32_t pidroll_table_enable = 1;
int32_t pidroll_table_capacity = 20000;
char procfs_path[1024] = "/proc";

namespace {

// A number past 32 bits, wrapped by the cast before, keeps the default with a line naming the text.
void TakeNumber(const char *key, const char *value, int32_t *target) {
    int64_t number = 0;
    if (xeld_args_number(value, INT32_MIN, INT32_MAX, &number) != 0) {
        XELD_LOG(LOG_WARNING, "%s: '%s' is out of range, read as %d", key, value, (int)*target);
        return;
    }
    *target = (int32_t)number;
}

void TakeArg(const char *key, const char *value, void *) {
    if (strcmp(key, "pidroll_table_enable") == 0) {
        TakeNumber(key, value, &pidroll_table_enable);
        process_info_table_enable_from_parse = pidroll_table_enable;
    } else if (strcmp(key, "pidroll_table_capacity") == 0) {
        TakeNumber(key, value, &pidroll_table_capacity);
    } else if (strcmp(key, "procfs_path") == 0) {
        memset(procfs_path, 0, sizeof procfs_path);
        strncpy(procfs_path, value, sizeof procfs_path - 1);
    } else if (strcmp(key, "debug") == 0) {
        TakeNumber(key, value, &process_info_table_debug);
    }
}

}  // namespace

void parse_arg(const char *args) {
    xeld_args_foreach(args, TakeArg, nullptr);
    XELD_LOG(LOG_NOTICE, "pidroll_table_enable=%d", pidroll_table_enable);
    XELD_LOG(LOG_NOTICE, "pidroll_table_capacity=%d", pidroll_table_capacity);
    XELD_LOG(LOG_NOTICE, "procfs_path=%s", procfs_path);
}

namespace {

typedef int (MetaInvCore::*EventHandler)(xeld_event *event);

// The events answered; a row without a handler is ignored silently (0x11900d is registered for
// but not used).
const struct {
    XELD_EVENT_ID first, last;
    EventHandler handler;
} kEvents[] = {
    {XELD_EVENT_DISPATCHER_VM_CONFIG, XELD_EVENT_DISPATCHER_VM_CONFIG, &MetaInvCore::OnVmConfig},
    {XELD_EVENT_DISPATCHER_GET_METRICS, XELD_EVENT_DISPATCHER_GET_METRICS, &MetaInvCore::OnMetrics},
    {XELD_EVENT_METAINV_QUERY, XELD_EVENT_METAINV_QUERY, &MetaInvCore::OnQuery},
    {XELD_EVENT_METAINV_QUERY_CREDENTIAL, XELD_EVENT_METAINV_QUERY_CREDENTIAL, &MetaInvCore::OnCredential},
    {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, nullptr},
    {0x119102, 0x119102, nullptr},
    {0x119104, 0x119104, nullptr},
    {0x119108, 0x119108, nullptr},
    {0x34b003, 0x34b005, nullptr},
    {0x419003, 0x419005, nullptr},
};

// The dispatcher rows of start.
const xeld_dispatch_row kRows[] = {
    {XELD_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {XELD_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
    {XELD_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
};

// The event's share of the in-flight counter, given back on every way out.
class InFlight {
public:
    explicit InFlight(volatile int32_t *counter) : counter_(counter) {}
    ~InFlight() { xeld_atomic_decrement_32(counter_); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    volatile int32_t *counter_;
};

MetaInvCore *CoreOf(void *ctx) {
    if (!ctx) XELD_LOG(LOG_ERR, "[METAINV] Can not find module ctx");
    return static_cast<MetaInvCore *>(ctx);
}

void *metainv_init(const char *args) {
    MetaInvCore *core = new (std::nothrow) MetaInvCore;
    if (!core) {
        XELD_LOG(LOG_ERR, "[METAINV] Create module context failed");
        return nullptr;
    }
    if (core->Init(args) != 0) {
        delete core;
        return nullptr;
    }
    return core;
}

void metainv_destroy(void *ctx) {
    MetaInvCore *core = static_cast<MetaInvCore *>(ctx);
    if (!core) return;
    core->Destroy();
    delete core;
}

int metainv_start(void *ctx) {
    if (!CoreOf(ctx)) return -1;
    XELDDispatchEventRegister(XELD_MODULE_ID_METAINV, sizeof kRows / sizeof kRows[0], kRows);
    return 0;
}

int metainv_stop(void *ctx) {
    MetaInvCore *core = CoreOf(ctx);
    if (!core) return -1;
    XELDDispatchEventUnregister(XELD_MODULE_ID_METAINV, 0, NULL);
    return core->Stop();
}

XELD_MODULE_ID metainv_interested_event(void) { return XELD_MODULE_ID_METAINV; }

int metainv_receive_event(void *ctx, xeld_event *event, void **, uint64_t *) {
    MetaInvCore *core = CoreOf(ctx);
    if (!core || !event) return -1;
    return core->RecvEvent(event);
}

XELD_MODULE_ID metainv_module_id(void) { return XELD_MODULE_ID_METAINV; }

void metainv_crash(void *) {}

int metainv_notify_stop(void *ctx) {
    MetaInvCore *core = CoreOf(ctx);
    return core ? core->Stop() : -1;
}

xeld_operations metainv_module_ope = {
    metainv_init,              // init
    metainv_destroy,           // destroy
    metainv_start,             // start
    metainv_stop,              // stop
    metainv_interested_event,  // interested_event
    metainv_receive_event,     // receive_event
    metainv_module_id,         // module_id
    metainv_crash,             // crash
    metainv_notify_stop,       // notify_stop
};

}  // namespace

int MetaInvCore::RecvEvent(xeld_event *event) {
    {
        ScopeLock lock(&lock_);
        if (state_ != 1) {
            XELD_LOG(LOG_WARNING, "[METAINV] Reject event due to state is not active, state=%d", state_);
            return -1;
        }
        // Counted before the lock is released: a stop that takes it next waits for this event.
        xeld_atomic_increment_32(&in_flight_);
    }
    InFlight in_flight(&in_flight_);
    for (const auto &row : kEvents) {
        if (event->event_id < row.first || event->event_id > row.last) continue;
        return row.handler ? (this->*row.handler)(event) : 0;
    }
    XELD_LOG(LOG_WARNING, "[METAINV] Unsupported event: %x", event->event_id);
    return 0;
}

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &metainv_module_ope; }
XELD_EXTERN_C_END
