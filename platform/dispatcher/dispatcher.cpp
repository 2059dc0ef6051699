// Stand-in for the outside event dispatcher (module 0x119000): a table of which modules want which
// event ids, and the delivery of every other event sent to it to each of them. The table's lock
// is never held across a delivery: deliveries run from a snapshot of the recipients, because a
// receiver re-enters the dispatcher on the same thread (it sends to it again, or a module it
// starts registers) and module starts and stops change the table meanwhile.
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <vector>

#include "xeld_dispatch.h"
#include "xeld_lock.h"
#include "xeld_log.h"
#include "xeld_module.h"
#include "xeld_module_mgr.h"

namespace {

struct Registration {
    XELD_MODULE_ID module;
    XELD_DISPATCH_PRIORITY priority;
    XELD_DISPATCH_MODE mode;
    XELD_DISPATCH_FLAG flag;
};

// Recipients of an event id in registration order; priority, mode and flag are kept for the dump
// only.
class Table {
public:
    void Add(XELD_EVENT_ID event, const Registration &row) {
        ScopeLock lock(&lock_);
        std::vector<Registration> &rows = rows_[event];
        auto it = Find(rows, row.module);
        if (it != rows.end())
            *it = row;   // a repeated registration updates the row and keeps its place
        else
            rows.push_back(row);
    }

    void Remove(XELD_EVENT_ID event, XELD_MODULE_ID module) {
        ScopeLock lock(&lock_);
        auto entry = rows_.find(event);
        if (entry == rows_.end()) return;
        auto it = Find(entry->second, module);
        if (it != entry->second.end()) entry->second.erase(it);
        if (entry->second.empty()) rows_.erase(entry);
    }

    void RemoveModule(XELD_MODULE_ID module) {
        ScopeLock lock(&lock_);
        for (auto entry = rows_.begin(); entry != rows_.end();) {
            auto it = Find(entry->second, module);
            if (it != entry->second.end()) entry->second.erase(it);
            entry = entry->second.empty() ? rows_.erase(entry) : std::next(entry);
        }
    }

    std::vector<XELD_MODULE_ID> Recipients(XELD_EVENT_ID event) {
        ScopeLock lock(&lock_);
        std::vector<XELD_MODULE_ID> modules;
        auto entry = rows_.find(event);
        if (entry != rows_.end())
            for (const Registration &row : entry->second) modules.push_back(row.module);
        return modules;
    }

    bool IsRegistered(XELD_EVENT_ID event, XELD_MODULE_ID module) {
        ScopeLock lock(&lock_);
        auto entry = rows_.find(event);
        return entry != rows_.end() && Find(entry->second, module) != entry->second.end();
    }

    void Dump() {
        ScopeLock lock(&lock_);
        XELD_LOG(LOG_INFO, "[DISPATCHER] %zu event ids registered", rows_.size());
        for (const auto &entry : rows_)
            for (const Registration &row : entry.second)
                XELD_LOG(LOG_INFO, "[DISPATCHER] eventID=0x%.08x moduleID=0x%.08x priority=%d mode=%d flag=%d",
                         entry.first, row.module, row.priority, row.mode, row.flag);
    }

private:
    static std::vector<Registration>::iterator Find(std::vector<Registration> &rows, XELD_MODULE_ID module) {
        return std::find_if(rows.begin(), rows.end(), [&](const Registration &row) { return row.module == module; });
    }

    LockMutex lock_;
    std::map<XELD_EVENT_ID, std::vector<Registration>> rows_;
};

// A module id that may be registered: not none, and not the dispatcher itself, which would
// deliver to itself without end.
bool ValidModule(XELD_MODULE_ID module) { return module != 0 && module != XELD_MODULE_ID_DISPATCHER; }

template <typename T>
const T *PayloadOf(const xeld_event *event) {
    return event->payload && event->payload_size >= sizeof(T) ? (const T *)event->payload : NULL;
}

int Refuse(const xeld_event *event) {
    XELD_LOG(LOG_ERR, "[DISPATCHER] Refused request 0x%.08x from moduleID=0x%.08x", event->event_id, event->src);
    return -1;
}

// The rows are the sender's and live only during this call: they are copied.
int OnRegisterList(Table *table, xeld_event *event) {
    const xeld_dispatch_list_payload *list = PayloadOf<xeld_dispatch_list_payload>(event);
    if (!list || !ValidModule(list->module_id) || list->count == 0 || !list->rows) return Refuse(event);
    for (uint32_t i = 0; i < list->count; i++) {
        const xeld_dispatch_row &row = list->rows[i];
        table->Add(row.event_id, {list->module_id, row.priority, row.mode, row.flag});
    }
    XELD_LOG(LOG_DEBUG, "[DISPATCHER] moduleID=0x%.08x registered %u event ids", list->module_id, list->count);
    return 0;
}

// No rows withdraw every registration of the module.
int OnUnregisterList(Table *table, xeld_event *event) {
    const xeld_dispatch_list_payload *list = PayloadOf<xeld_dispatch_list_payload>(event);
    if (!list || list->module_id == 0) return Refuse(event);
    if (list->count == 0 || !list->rows) {
        table->RemoveModule(list->module_id);
    } else {
        for (uint32_t i = 0; i < list->count; i++) table->Remove(list->rows[i].event_id, list->module_id);
    }
    XELD_LOG(LOG_DEBUG, "[DISPATCHER] moduleID=0x%.08x unregistered", list->module_id);
    return 0;
}

int OnRegister(Table *table, xeld_event *event) {
    const xeld_dispatch_register_payload *row = PayloadOf<xeld_dispatch_register_payload>(event);
    if (!row || !ValidModule(row->module_id)) return Refuse(event);
    table->Add(row->event_id, {row->module_id, row->priority, row->mode, row->flag});
    XELD_LOG(LOG_DEBUG, "[DISPATCHER] moduleID=0x%.08x registered eventID=0x%.08x", row->module_id, row->event_id);
    return 0;
}

int OnUnregister(Table *table, xeld_event *event) {
    const xeld_dispatch_unregister_payload *request = PayloadOf<xeld_dispatch_unregister_payload>(event);
    if (!request || request->module_id == 0) return Refuse(event);
    table->RemoveModule(request->module_id);
    XELD_LOG(LOG_DEBUG, "[DISPATCHER] moduleID=0x%.08x unregistered", request->module_id);
    return 0;
}

int OnDump(Table *table, xeld_event *) {
    table->Dump();
    return 0;
}

void ReleaseBlock(void *block, xeld_release_func release) { (release ? release : free)(block); }

// Hands the event to each recipient through the module manager, which skips a module that is not
// started and keeps its library mapped during the call. The receivers see the sender's payload and
// the result it attached. Of the blocks they hand back, the first becomes the event's result; the
// others, and every one when the sender attached its own, are freed.
int Deliver(Table *table, xeld_event *event, void **result, uint64_t *result_size) {
    const std::vector<XELD_MODULE_ID> recipients = table->Recipients(event->event_id);
    if (recipients.empty())
        XELD_LOG(LOG_DEBUG, "[DISPATCHER] No module registered for eventID=0x%.08x", event->event_id);
    for (XELD_MODULE_ID module : recipients) {
        // Withdrawn during an earlier delivery of this event.
        if (!table->IsRegistered(event->event_id, module)) continue;
        void *block = NULL;
        uint64_t size = 0;
        // The manager routes by destination; the receiver sees its own id there during its call.
        event->dst = module;
        ModuleMgr::GetInstance()->HandleEvent(event, &block, &size);
        event->dst = XELD_MODULE_ID_DISPATCHER;
        if (!block || block == event->result) continue;
        if (event->result || *result) {
            ReleaseBlock(block, event->result_release);
        } else {
            *result = block;
            *result_size = size;
        }
    }
    return 0;
}

typedef int (*RequestHandler)(Table *table, xeld_event *event);
const struct {
    XELD_EVENT_ID event;
    RequestHandler handler;
} kRequests[] = {
    {XELD_EVENT_DISPATCHER_REGISTER, OnRegister},
    {XELD_EVENT_DISPATCHER_UNREGISTER, OnUnregister},
    {XELD_EVENT_DISPATCHER_DUMP, OnDump},
    {XELD_EVENT_DISPATCHER_REGISTER_LIST, OnRegisterList},
    {XELD_EVENT_DISPATCHER_UNREGISTER_LIST, OnUnregisterList},
};

void *dispatcher_init(const char *) { return new Table; }

void dispatcher_destroy(void *ctx) { delete (Table *)ctx; }

int dispatcher_start(void *) { return 0; }

int dispatcher_stop(void *) { return 0; }

int dispatcher_receive_event(void *ctx, xeld_event *event, void **result, uint64_t *result_size) {
    Table *table = (Table *)ctx;
    for (const auto &request : kRequests)
        if (event->event_id == request.event) return request.handler(table, event);
    return Deliver(table, event, result, result_size);
}

XELD_MODULE_ID dispatcher_module_id(void) { return XELD_MODULE_ID_DISPATCHER; }

xeld_operations dispatcher_module_ope = {
    dispatcher_init,            // init
    dispatcher_destroy,         // destroy
    dispatcher_start,           // start
    dispatcher_stop,            // stop
    NULL,                       // interested_event
    dispatcher_receive_event,   // receive_event
    dispatcher_module_id,       // module_id
    NULL,                       // crash
    NULL,                       // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &dispatcher_module_ope; }
XELD_EXTERN_C_END
