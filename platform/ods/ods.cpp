// Stand-in for the outside on-demand scan module (0x232000): a start request runs one VM scan on
// the module's own thread. receive_event never waits on that thread; only stop joins it, so a
// cancel request may come from any thread, the scan's own deliveries included. From notify_stop
// on, starts are refused, so the thread stop joins is the last one.
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scan_sender.h"
#include "xeld_args.h"
#include "xeld_event_ids.h"
#include "xeld_log.h"
#include "xeld_module.h"
#include "xeld_scan.h"

namespace {

struct Ods {
    uint32_t option = 0;       // XELD_SCAN_OPT_* bits of each request, from "scan_option=<bits>"
    bool bad_args = false;
    std::mutex mutex;          // guards worker and stopping
    std::thread worker;
    bool stopping = false;     // from notify_stop (or stop) until the next start
    std::atomic<bool> cancel{false};
    std::atomic<bool> running{false};
};

xeld_event *NewEvent(XELD_MODULE_ID dst, XELD_EVENT_ID id, void *payload, uint64_t size) {
    xeld_event *e = xeld_event_alloc(0);
    if (e == nullptr) return nullptr;
    e->src = XELD_MODULE_ID_ODS;
    e->dst = dst;
    e->event_id = id;
    e->payload = payload;
    e->payload_size = size;
    return e;
}

// The status record goes through the single-thread pool, as the scan results do, so that the
// bridge sees started, the results, finished in that order.
void SendStatus(XELD_EVENT_ID id, const xeld_amscan_start &start, int32_t profile, xeld_scan_vm_rc_t reason,
                uint32_t files, uint32_t detections) {
    xeld_scan_vm_status *s = static_cast<xeld_scan_vm_status *>(calloc(1, sizeof *s));
    if (s == nullptr) return;
    memcpy(s->vm_id, start.vm_id, sizeof s->vm_id);
    s->profile = profile;
    s->request_kind = (int32_t)start.scan_kind;
    s->reason = reason;
    s->c1 = files;
    s->c2 = detections;
    xeld_event *e = NewEvent(XELD_MODULE_ID_CMD_HANDLER, id, s, sizeof *s);
    if (e == nullptr) {
        free(s);
        return;
    }
    e->payload_release = free;
    e->flags = XELD_EVENT_FLAG_SINGLE_THREAD;
    send_xeld_event_async(e);
    xeld_event_release(e);
}

bool Excluded(const std::string &path, const xeld_text_list &dirs) {
    for (int32_t i = 0; i < dirs.count; i++) {
        const char *dir = dirs.items[i];
        if (dir == nullptr || *dir == '\0') continue;
        size_t n = strlen(dir);
        while (n > 1 && dir[n - 1] == '/') n--;
        if (path.compare(0, n, dir, n) == 0 && (path.size() == n || path[n] == '/')) return true;
    }
    return false;
}

// Regular files under dir, in name order (symbolic links are not followed), excluded folders left out.
void Collect(const std::string &dir, const xeld_rtscan_filter &filter, std::vector<std::string> *files) {
    if (Excluded(dir, filter.exclude_dirs)) return;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        XELD_LOG(LOG_WARNING, "[ODS] Cannot open %s", dir.c_str());
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(d))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            Collect(path, filter, files);
        else if (S_ISREG(st.st_mode))
            files->push_back(path);
    }
}

// One synchronous scan request; true for a detection.
bool ScanFile(const Ods &ods, const xeld_amscan_start &start, int32_t profile, const std::string &path,
              uint64_t scan_id) {
    xeld_scan_request *q = xeld_event_new_scan_request();
    if (q == nullptr) return false;
    memcpy(q->uuid, start.vm_id, sizeof q->uuid);
    q->profile = (uint16_t)profile;
    q->option = ods.option;
    q->scan_id = scan_id;
    q->path = strdup(path.c_str());
    const StandinScanAnswer answer = standin_send_scan(XELD_MODULE_ID_ODS, XELD_EVENT_SCANENGINE_SCAN_SYNC, q);
    // Only a scan that found nothing is "clean": a file left out, or one whose scan failed, says so.
    // A file the plug-in does not open (a link in its place, a user's link on the way) is read by
    // no one: scan control finds no plug-in and its engine opens the path by the same rule.
    if (!answer.opened)
        XELD_LOG(LOG_INFO, "[ODS] %s not scanned: it cannot be opened", path.c_str());
    else if (!answer.answered)
        XELD_LOG(LOG_DEBUG, "[ODS] %s failed: no answer", path.c_str());
    else if (answer.scan_status == 2)
        XELD_LOG(LOG_DEBUG, "[ODS] %s detected", path.c_str());
    else if (answer.scan_status == 1)
        XELD_LOG(LOG_DEBUG, "[ODS] %s clean", path.c_str());
    else
        XELD_LOG(LOG_DEBUG, "[ODS] %s %s: status %d", path.c_str(),
                 answer.scan_status == 3 ? "failed" : !answer.engine_scanned ? "skipped" : "scanned", answer.scan_status);
    return answer.answered && answer.scan_status == 2;
}

void RunScan(Ods *ods, xeld_amscan_start start) {
    const int32_t profile = start.scan_type == 3 ? XELD_SCAN_PROFILE_SCHEDULED : XELD_SCAN_PROFILE_MANUAL;
    xeld_scan_query *query = static_cast<xeld_scan_query *>(calloc(1, sizeof *query));
    xeld_event *filter_event = query ? NewEvent(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_COMMON_START_ODS, query, sizeof *query) : nullptr;
    const xeld_rtscan_filter *filter = nullptr;
    if (filter_event != nullptr) {
        memcpy(query->vm_id, start.vm_id, sizeof query->vm_id);
        query->profile = profile;
        filter_event->payload_release = free;
        send_xeld_event_sync(filter_event);
        if (filter_event->result != nullptr && filter_event->result_release == xeld_event_free_rtscan_filter)
            filter = static_cast<const xeld_rtscan_filter *>(filter_event->result);
    } else {
        free(query);
    }
    SendStatus(XELD_EVENT_CMD_HANDLER_SCAN_VM_STARTED, start, profile, XELD_SCAN_VM_RC_COMPLETED, 0, 0);

    uint32_t files = 0, detections = 0;
    xeld_scan_vm_rc_t reason = XELD_SCAN_VM_RC_COMPLETED;
    if (filter == nullptr) {
        XELD_LOG(LOG_ERR, "[ODS] No scan filter for VM %.47s profile %d", start.vm_id, profile);
        reason = XELD_SCAN_VM_RC_START_FAILED;
    } else {
        std::vector<std::string> paths;
        for (int32_t i = 0; i < filter->scan_dirs.count; i++)
            if (filter->scan_dirs.items[i] != nullptr && *filter->scan_dirs.items[i] != '\0')
                Collect(filter->scan_dirs.items[i], *filter, &paths);
        for (const std::string &path : paths) {
            if (ods->cancel) {
                reason = XELD_SCAN_VM_RC_CANCELLED;
                break;
            }
            detections += ScanFile(*ods, start, profile, path, files + 1);
            files++;
        }
        if (ods->cancel) reason = XELD_SCAN_VM_RC_CANCELLED;
    }
    if (filter_event != nullptr) xeld_event_release(filter_event);

    xeld_event *stop = NewEvent(XELD_MODULE_ID_SCANCTRL, XELD_EVENT_COMMON_STOP_ODS, nullptr, 0);
    if (stop != nullptr) {
        send_xeld_event_sync(stop);
        xeld_event_release(stop);
    }
    XELD_LOG(LOG_INFO, "[ODS] Scan of VM %.47s finished: reason %d, %u files, %u detections", start.vm_id, reason,
             files, detections);
    // The scan is over before its end is told: a start that answers the stopped status is taken
    // (it joins this thread, so its own status follows this one).
    ods->running = false;
    SendStatus(XELD_EVENT_CMD_HANDLER_SCAN_VM_STOPPED, start, profile, reason, files, detections);
}

int OnStart(Ods *ods, xeld_event *event) {
    const xeld_amscan_start *start = event->payload && event->payload_size >= sizeof(xeld_amscan_start)
                                         ? static_cast<const xeld_amscan_start *>(event->payload)
                                         : nullptr;
    if (start == nullptr || (start->scan_type != 2 && start->scan_type != 3)) {
        XELD_LOG(LOG_ERR, "[ODS] Refused scan start: %s", start ? "scan type" : "no start record");
        return -1;
    }
    // The check and the thread's creation share the lock with stop's taking of the thread, so a
    // start racing the stop either runs before it (and is joined) or is refused.
    std::lock_guard<std::mutex> lock(ods->mutex);
    if (ods->stopping) {
        XELD_LOG(LOG_ERR, "[ODS] Refused scan start: the module is stopping");
        return -1;
    }
    // One scan at a time (our choice): a second start while one runs is refused.
    if (ods->running.exchange(true)) {
        XELD_LOG(LOG_ERR, "[ODS] Refused scan start: a scan is running");
        return -1;
    }
    if (ods->worker.joinable()) ods->worker.join();  // the previous scan's thread has ended or is ending
    xeld_amscan_start copy = *start;
    copy.vm_id[sizeof copy.vm_id - 1] = '\0';
    ods->cancel = false;
    ods->worker = std::thread(RunScan, ods, copy);
    return 0;
}

// Cancels the running scan, after the file being scanned, and refuses later starts.
void RefuseStarts(Ods *ods) {
    std::lock_guard<std::mutex> lock(ods->mutex);
    ods->stopping = true;
    ods->cancel = true;
}

void TakeArg(const char *key, const char *value, void *arg) {
    Ods *ods = static_cast<Ods *>(arg);
    if (strcmp(key, "scan_option") != 0) return;
    char *end = nullptr;
    errno = 0;
    const unsigned long bits = strtoul(value, &end, 0);
    if (errno != 0 || end == value || *end != '\0' || bits > UINT32_MAX || *value == '-') {
        XELD_LOG(LOG_ERR, "[ODS] Invalid argument scan_option=%s", value);
        ods->bad_args = true;
        return;
    }
    ods->option = (uint32_t)bits;
}

// A bad argument fails the load.
void *ods_init(const char *args) {
    Ods *ods = new Ods;
    xeld_args_foreach(args, TakeArg, ods);
    if (ods->bad_args) {
        delete ods;
        return nullptr;
    }
    return ods;
}

void ods_destroy(void *ctx) { delete static_cast<Ods *>(ctx); }

int ods_start(void *ctx) {
    Ods *ods = static_cast<Ods *>(ctx);
    std::lock_guard<std::mutex> lock(ods->mutex);
    ods->stopping = false;
    return 0;
}

// Joined outside the lock: a start meanwhile is refused at once instead of waiting for the scan.
int ods_stop(void *ctx) {
    Ods *ods = static_cast<Ods *>(ctx);
    RefuseStarts(ods);
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(ods->mutex);
        worker = std::move(ods->worker);
    }
    if (worker.joinable()) worker.join();
    return 0;
}

int OnCancel(Ods *ods, xeld_event *) {
    ods->cancel = true;
    return 0;
}

// The daemon tells every module before it stops any, and it stops scan control first: the scan
// is cancelled here, after the file being scanned, so that it sends nothing to a stopped scan
// control, and a start from now on is refused. The thread is left for stop to join.
int ods_notify_stop(void *ctx) {
    RefuseStarts(static_cast<Ods *>(ctx));
    return 0;
}

const struct {
    XELD_EVENT_ID event;
    int (*handler)(Ods *ods, xeld_event *event);
} kEvents[] = {
    {XELD_EVENT_AMSCAN_START, OnStart},
    {XELD_EVENT_AMSCAN_STOP, OnCancel},
};

int ods_receive_event(void *ctx, xeld_event *event, void **, uint64_t *) {
    for (const auto &row : kEvents)
        if (event->event_id == row.event) return row.handler(static_cast<Ods *>(ctx), event);
    return 0;
}

XELD_MODULE_ID ods_module_id(void) { return XELD_MODULE_ID_ODS; }

xeld_operations ods_module_ope = {
    ods_init,            // init
    ods_destroy,         // destroy
    ods_start,           // start
    ods_stop,            // stop
    NULL,                // interested_event
    ods_receive_event,   // receive_event
    ods_module_id,       // module_id
    NULL,                // crash
    ods_notify_stop,     // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &ods_module_ope; }
XELD_EXTERN_C_END
