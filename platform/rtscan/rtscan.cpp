// Stand-in for the outside real-time scan module (0x319000): an inotify watcher thread sends each
// file closed after writing as a real-time close request to scan control. receive_event never
// waits on the watcher: the purge comes while scan control holds its lock.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scan_sender.h"
#include "xeld_args.h"
#include "xeld_event_ids.h"
#include "xeld_log.h"
#include "xeld_module.h"
#include "xeld_scan.h"
#include "xeld_scancache.h"
#include "xeld_types.h"

namespace {

struct RtScan {
    std::vector<std::string> folders;   // from "watch=<folder>" pairs
    std::map<int, std::string> watches; // inotify watch descriptor -> folder
    std::map<std::string, struct stat> scanned;  // each path as its last scan left it (watcher thread only)
    int inotify = -1;
    int wake = -1;                      // eventfd that ends the watcher
    std::thread watcher;
    std::atomic<uint32_t> purges{0};
    std::atomic<uint32_t> unloads{0};
    uint64_t scan_id = 0;
};

void AddPair(const char *key, const char *value, void *arg) {
    if (strcmp(key, "watch") == 0) static_cast<RtScan *>(arg)->folders.push_back(value);
}

// A synchronous close request of the local machine; the action logged.
void ScanRequest(RtScan *rt, const std::string &path) {
    xeld_scan_request *q = xeld_event_new_scan_request();
    if (q == nullptr) return;
    strncpy(q->uuid, XELD_LOCAL_VM_ID, sizeof q->uuid - 1);
    q->profile = XELD_SCAN_PROFILE_REALTIME;
    q->event_type = 2;  // close
    q->scan_id = ++rt->scan_id;
    q->path = strdup(path.c_str());
    const StandinScanAnswer answer = standin_send_scan(XELD_MODULE_ID_RTSCAN, XELD_EVENT_DISPATCHER_SCAN_FILE, q);
    if (answer.answered)
        XELD_LOG(LOG_INFO, "[RTSCAN] %s closed: action=%d scan_status=%d", path.c_str(), answer.action,
                 answer.scan_status);
    else
        XELD_LOG(LOG_INFO, "[RTSCAN] %s closed: no dispatch result", path.c_str());
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The scan's own plug-in opens the file read-write, so its close comes back as one more close
// after writing: a close that finds the file as its last scan left it, or finds it gone
// (quarantined, deleted), is not scanned. Nor is anything but a regular file: opening a FIFO
// or a device to scan it would act on whoever uses it.
void ScanClosed(RtScan *rt, const std::string &path) {
    struct stat now;
    if (stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
        rt->scanned.erase(path);
        return;
    }
    auto last = rt->scanned.find(path);
    if (last != rt->scanned.end() && SameFile(last->second, now)) return;
    ScanRequest(rt, path);
    if (stat(path.c_str(), &now) == 0)
        rt->scanned[path] = now;
    else
        rt->scanned.erase(path);
}

void Watch(RtScan *rt) {
    alignas(inotify_event) char buffer[16 * 1024];
    pollfd fds[2] = {{rt->inotify, POLLIN, 0}, {rt->wake, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const ssize_t n = read(rt->inotify, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const inotify_event *ev = reinterpret_cast<const inotify_event *>(buffer + at);
            at += sizeof *ev + ev->len;
            auto folder = rt->watches.find(ev->wd);
            if ((ev->mask & IN_CLOSE_WRITE) && ev->len > 0 && folder != rt->watches.end())
                ScanClosed(rt, folder->second + "/" + ev->name);
        }
    }
}

void *rtscan_init(const char *args) {
    RtScan *rt = new RtScan;
    xeld_args_foreach(args, AddPair, rt);
    return rt;
}

void rtscan_destroy(void *ctx) { delete static_cast<RtScan *>(ctx); }

// Folders are watched without their subfolders.
int rtscan_start(void *ctx) {
    RtScan *rt = static_cast<RtScan *>(ctx);
    rt->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    rt->wake = eventfd(0, EFD_CLOEXEC);
    if (rt->inotify < 0 || rt->wake < 0) {
        XELD_LOG(LOG_ERR, "[RTSCAN] Cannot watch: %s", strerror(errno));
        return -1;
    }
    for (const std::string &folder : rt->folders) {
        const int wd = inotify_add_watch(rt->inotify, folder.c_str(), IN_CLOSE_WRITE);
        if (wd < 0)
            XELD_LOG(LOG_ERR, "[RTSCAN] Cannot watch %s: %s", folder.c_str(), strerror(errno));
        else
            rt->watches[wd] = folder;
    }
    rt->watcher = std::thread(Watch, rt);
    return 0;
}

int rtscan_stop(void *ctx) {
    RtScan *rt = static_cast<RtScan *>(ctx);
    if (rt->watcher.joinable()) {
        const uint64_t one = 1;
        if (write(rt->wake, &one, sizeof one) != sizeof one) XELD_LOG(LOG_ERR, "[RTSCAN] Cannot wake the watcher");
        rt->watcher.join();
    }
    for (int fd : {rt->inotify, rt->wake})
        if (fd >= 0) close(fd);
    rt->inotify = rt->wake = -1;
    rt->watches.clear();
    rt->scanned.clear();
    return 0;
}

int OnPurge(RtScan *rt, xeld_event *) {
    XELD_LOG(LOG_INFO, "[RTSCAN] XELD_EVENT_RTSCAN_PURGE_ALL_CACHE #%u", ++rt->purges);
    scancache_flush(SCANCACHE_TYPE_AM_RT);
    return 0;
}

int OnModuleUnloaded(RtScan *rt, xeld_event *event) {
    XELD_LOG(LOG_INFO, "[RTSCAN] XELD_EVENT_COMMON_MODULE_UNLOADED #%u from 0x%x", ++rt->unloads, event->src);
    return 0;
}

const struct {
    XELD_EVENT_ID event;
    int (*handler)(RtScan *rt, xeld_event *event);
} kEvents[] = {
    {XELD_EVENT_RTSCAN_PURGE_ALL_CACHE, OnPurge},
    {XELD_EVENT_COMMON_MODULE_UNLOADED, OnModuleUnloaded},
};

int rtscan_receive_event(void *ctx, xeld_event *event, void **, uint64_t *) {
    for (const auto &row : kEvents)
        if (event->event_id == row.event) return row.handler(static_cast<RtScan *>(ctx), event);
    return 0;
}

XELD_MODULE_ID rtscan_module_id(void) { return XELD_MODULE_ID_RTSCAN; }

xeld_operations rtscan_module_ope = {
    rtscan_init,            // init
    rtscan_destroy,         // destroy
    rtscan_start,           // start
    rtscan_stop,            // stop
    NULL,                   // interested_event
    rtscan_receive_event,   // receive_event
    rtscan_module_id,       // module_id
    NULL,                   // crash
    NULL,                   // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &rtscan_module_ope; }
XELD_EXTERN_C_END
