// The agent's notifications per VM, kept in memory until a module fetches them. The store's lock
// (cmd_handler_globals.h) is held for each whole map operation and for nothing else: the line is
// logged after it is released. One text and the whole store are bounded, so that made-up VM ids or
// long texts cannot grow the worker.
#include <algorithm>

#include "am_commands.h"
#include "cmd_handler_globals.h"
#include "xeld_cmd_handler.h"
#include "xeld_event.h"
#include "xeld_log.h"

namespace {

const size_t kMaxNotificationsPerVm = 100;
// Past the store's 100 texts per VM: notifications are short, and a VM id costs nothing to make
// up, so one text (kMaxNotificationLen) and all texts together have bounds of their own.
const size_t kMaxStoreBytes = 16u << 20;
// What the store spends on a text and on a VM's entry besides their bytes (list node, string,
// map node), so that many empty texts or short ids are counted too.
const size_t kTextCost = 64;
const size_t kVmCost = 128;

size_t TextCost(const std::string &text) { return text.size() + kTextCost; }
size_t VmCost(const std::string &vm) { return vm.size() + kVmCost; }

// Takes the texts of an entry out of the count; the entry then counts nothing.
void Uncount(const std::string &vm, const std::list<std::string> &texts) {
    if (texts.empty()) return;
    amNotificationBytes -= VmCost(vm);
    for (const std::string &text : texts) amNotificationBytes -= TextCost(text);
}

}  // namespace

int32_t am_notify(const char *vm, const void *data, uint32_t len) {
    if (!should_execute_ipc_command(__func__)) return -1;
    if (len > kMaxNotificationLen) {
        XELD_LOG(LOG_ERR, "vm[%s] notification of %u bytes refused: longer than %u", vm, len, kMaxNotificationLen);
        return -1;
    }
    std::string text = data ? std::string((const char *)data, len) : std::string();
    size_t before, after, held = 0;
    bool duplicate, full = false;
    {
        std::lock_guard<std::mutex> lock(amNotificationsLock);
        auto entry = amNotifications.find(vm);
        const std::list<std::string> none;
        const std::list<std::string> &current = entry != amNotifications.end() ? entry->second : none;
        before = current.size();
        duplicate = std::find(current.begin(), current.end(), text) != current.end();
        if (!duplicate) {
            // The oldest text that makes room is not counted: it goes when this one comes.
            const size_t cost = TextCost(text) + (current.empty() ? VmCost(vm) : 0);
            const size_t freed = current.size() >= kMaxNotificationsPerVm ? TextCost(current.front()) : 0;
            full = amNotificationBytes - freed + cost > kMaxStoreBytes;
            held = amNotificationBytes;
            if (!full) {
                std::list<std::string> &texts = entry != amNotifications.end() ? entry->second : amNotifications[vm];
                texts.push_back(std::move(text));
                amNotificationBytes += cost;
                if (texts.size() > kMaxNotificationsPerVm) {
                    amNotificationBytes -= TextCost(texts.front());
                    texts.pop_front();
                }
            }
        }
        after = before + (duplicate || full ? 0 : 1);
    }
    if (full) {
        XELD_LOG(LOG_ERR, "vm[%s] notification of %u bytes refused: the store holds %zu of its %zu bytes", vm, len,
                 held, kMaxStoreBytes);
        return -1;
    }
    // after as counted before the oldest text went.
    XELD_LOG(LOG_INFO, "vm[%s] notifications before:%d after:%d duplicate:%d", vm, (int)before, (int)after,
             duplicate ? 1 : 0);
    return 0;
}

extern "C" int32_t kvam_get_notifications(const char *vm, std::list<std::string> &list) {
    if (!should_execute_ipc_command(__func__)) return -1;
    std::lock_guard<std::mutex> lock(amNotificationsLock);
    std::list<std::string> &texts = amNotifications[vm];
    Uncount(vm, texts);
    list.splice(list.end(), texts);
    return 0;
}

extern "C" void kvam_erase_notifications(const char *vm) {
    std::lock_guard<std::mutex> lock(amNotificationsLock);
    auto entry = amNotifications.find(vm);
    if (entry == amNotifications.end()) return;
    Uncount(entry->first, entry->second);
    amNotifications.erase(entry);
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
