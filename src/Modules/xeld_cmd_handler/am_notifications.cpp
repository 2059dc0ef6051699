// The agent's notifications per VM, kept in memory until a module fetches them. The store's lock
// (cmd_handler_globals.h) is held for each whole map operation and for nothing else: the line is
// logged after it is released.
#include <algorithm>

#include "am_commands.h"
#include "cmd_handler_globals.h"
#include "xeld_cmd_handler.h"
#include "xeld_event.h"
#include "xeld_log.h"

namespace {

const size_t kMaxNotificationsPerVm = 100;

}  // namespace

int32_t am_notify(const char *vm, const void *data, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    std::string text = data ? std::string((const char *)data, len) : std::string();
    size_t before, after;
    bool duplicate;
    {
        std::lock_guard<std::mutex> lock(amNotificationsLock);
        std::list<std::string> &texts = amNotifications[vm];
        before = texts.size();
        duplicate = std::find(texts.begin(), texts.end(), text) != texts.end();
        if (!duplicate) texts.push_back(std::move(text));
        after = texts.size();
        if (after > kMaxNotificationsPerVm) texts.pop_front();
    }
    // after as counted before the oldest text went.
    XELD_LOG(LOG_INFO, "vm[%s] notifications before:%d after:%d duplicate:%d", vm, (int)before, (int)after,
             duplicate ? 1 : 0);
    return 0;
}

extern "C" int32_t kvam_get_notifications(const char *vm, std::list<std::string> &list) {
    if (!should_execute_ipc_command(__func__)) return -1;
    std::lock_guard<std::mutex> lock(amNotificationsLock);
    list.splice(list.end(), amNotifications[vm]);
    return 0;
}

extern "C" void kvam_erase_notifications(const char *vm) {
    std::lock_guard<std::mutex> lock(amNotificationsLock);
    amNotifications.erase(vm);
}

int handle_kvam_get_notification_event(xeld_event *event) {
    const xeld_notification_request_t *request =
        event && event->payload && (event->payload_size == 0 || event->payload_size >= sizeof *request)
            ? (const xeld_notification_request_t *)event->payload
            : nullptr;
    if (!request || !request->uuid || !request->list) {
        XELD_LOG(LOG_ERR, "%s: event 0x%X without a VM id and a list", __func__, event ? event->event_id : 0u);
        return -1;
    }
    return kvam_get_notifications(request->uuid, *request->list);
}
