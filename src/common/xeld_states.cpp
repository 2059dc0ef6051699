// XELDStates: opens, maps, updates and prints the daemon-state record shared by supervisor and
// worker. The file is the processes' only shared memory, so it is opened without following a
// link, kept private to the daemon's user, and never mapped beyond its end.
#include "xeld_states.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "xeld_atomic.h"
#include "xeld_log.h"
#include "xeld_prefix.h"
#include "xeld_scancache.h"

const char *const xeld_restart_reason_string[XELD_RESTART_REASON_COUNT] = {
    "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};

namespace {

const char *const kScanCacheNames[SCANCACHE_TYPE_COUNT] = {"AM", "AM-S", "AM-RT", "IM"};

// The counters that the print shows; reason 4 is not shown.
const struct {
    const char *label;
    XELD_RESTART_REASON reason;
} kPrintedCounters[] = {
    {"\tOut of memory: %d", XELD_RESTART_REASON_OOM},
    {"\tIPC command hang: %d", XELD_RESTART_REASON_IPC_HANG},
    {"\tChange thread pool mode: %d", XELD_RESTART_REASON_CHANGE_THREAD_POOL},
};

const mode_t kRecordMode = 0600;

// Another process changes the record at any time: each field is read and written whole.
int32_t Load(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
void Store(int32_t *field, int32_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }

}  // namespace

#define STATES_LOG(sev, ...) Logger((sev), __LINE__, __func__, XELD_LOG_FILE, __VA_ARGS__)

// Built on first use and never destroyed, like the other managers: a thread still running while
// the process exits may still log through it.
XELDStates *XELDStates::GetInstance() {
    static XELDStates *instance = new XELDStates();
    return instance;
}

XELDStates::XELDStates() {
    working_folder_ = g_strdup(XELDPrefix::GetInstance()->GetWorkDir().c_str());
}

// Leaves the record mapped: only DeinitSharedMem unmaps it.
XELDStates::~XELDStates() { g_free(working_folder_); }

void XELDStates::SetProcessType(PROCESS_TYPE type) { process_type_ = type; }

void XELDStates::SetWorkingFolder(const char *folder) {
    if (!folder) return;
    g_free(working_folder_);
    working_folder_ = g_strdup(folder);
}

void XELDStates::ReleaseMapping() {
    if (record_) {
        // A worker's caches count into the mapping: unbind them before it goes.
        for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++)
            scancache_cfgstats(kind, nullptr);
        munmap(record_, sizeof *record_);
    }
    record_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// A file of another user, or one that is not a plain file, is not the daemon's record. Writers
// make the file private and long enough to map; a reader never changes it and takes a short
// file as no record at all.
bool XELDStates::CheckRecordFile(const char *path, bool read_only) {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        STATES_LOG(LOG_ERR, "Stat %s failed: %s(%d)", path, strerror(errno), errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        STATES_LOG(LOG_ERR, "%s is not a regular file", path);
        return false;
    }
    if (read_only) {
        if (st.st_size < (off_t)sizeof(xeld_states_record)) {
            STATES_LOG(LOG_ERR, "Daemon state unavailable: %s holds %lld of %d bytes", path,
                       (long long)st.st_size, (int)sizeof(xeld_states_record));
            return false;
        }
        return true;
    }
    if (st.st_uid != geteuid()) {
        STATES_LOG(LOG_ERR, "%s is owned by uid %d, not by uid %d", path, (int)st.st_uid,
                   (int)geteuid());
        return false;
    }
    if ((st.st_mode & 07777 & ~kRecordMode) != 0 && fchmod(fd_, kRecordMode) != 0) {
        STATES_LOG(LOG_ERR, "Restrict %s to mode %o failed: %s(%d)", path, kRecordMode,
                   strerror(errno), errno);
        return false;
    }
    if (st.st_size < (off_t)sizeof(xeld_states_record) &&
        ftruncate(fd_, sizeof(xeld_states_record)) != 0) {
        STATES_LOG(LOG_ERR, "Extend %s to %d bytes failed: %s(%d)", path,
                   (int)sizeof(xeld_states_record), strerror(errno), errno);
        return false;
    }
    return true;
}

bool XELDStates::InitSharedMem() {
    // A worker inherits the supervisor's mapping across fork; it maps the file anew.
    ReleaseMapping();
    const std::string path = XELDPrefix::GetInstance()->GetUnixSHMPath();
    const bool read_only =
        process_type_ != PROCESS_TYPE_SUPERVISOR && process_type_ != PROCESS_TYPE_WORKER;
    // O_NONBLOCK: a FIFO planted at the path must not hang the open; fstat then rejects it.
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (read_only ? O_RDONLY : O_RDWR | O_CREAT);
    fd_ = open(path.c_str(), flags, kRecordMode);
    if (fd_ < 0) {
        STATES_LOG(LOG_ERR, "Open %s failed: %s(%d)", path.c_str(), strerror(errno), errno);
        DeinitSharedMem();
        return false;
    }
    if (!CheckRecordFile(path.c_str(), read_only)) {
        DeinitSharedMem();
        return false;
    }
    void *mapped = mmap(nullptr, sizeof(xeld_states_record),
                        read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) {
        STATES_LOG(LOG_ERR, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), fd_, strerror(errno),
                   errno);
        DeinitSharedMem();
        return false;
    }
    record_ = static_cast<xeld_states_record *>(mapped);
    read_only_ = read_only;
    STATES_LOG(LOG_CRIT, "Init shared memory successfully");
    return true;
}

void XELDStates::DeinitSharedMem() {
    ReleaseMapping();
    STATES_LOG(LOG_CRIT, "Deinit shared memory successfully");
}

bool XELDStates::InitStates() {
    if (!InitSharedMem()) {
        STATES_LOG(LOG_ERR, "Init XELD states failed");
        return false;
    }
    // Every supervisor start begins a fresh record; the worker's scan caches count straight into
    // their blocks.
    if (process_type_ == PROCESS_TYPE_SUPERVISOR) memset(record_, 0, sizeof *record_);
    if (process_type_ == PROCESS_TYPE_WORKER)
        for (scancache_type_t kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++)
            scancache_cfgstats(kind, &record_->scancache[kind]);
    STATES_LOG(LOG_ERR, "Init XELD states successfully");
    return true;
}

void XELDStates::DeinitStates() {
    DeinitSharedMem();
    STATES_LOG(LOG_CRIT, "Deinit XELD states successfully");
}

// The print type maps the record read-only: a write there would fault.
bool XELDStates::WritableRecord() {
    if (record_ && !read_only_) return true;
    STATES_LOG(LOG_ERR, "Invalid shared memory address");
    return false;
}

bool XELDStates::SetRestartReason(XELD_RESTART_REASON reason) {
    if (!WritableRecord()) return false;
    if (reason <= XELD_RESTART_REASON_NONE || reason >= XELD_RESTART_REASON_COUNT) {
        Store(&record_->restart_reason, XELD_RESTART_REASON_NONE);
        return true;
    }
    Store(&record_->restart_reason, reason);
    const int32_t count = xeld_atomic_increment_32(&record_->restart_count.count[reason - 1]);
    STATES_LOG(LOG_CRIT, "Update restart count for %s, count=%d", xeld_restart_reason_string[reason],
               count);
    return true;
}

XELD_RESTART_REASON XELDStates::GetAndClearRestartReason() {
    if (!WritableRecord()) return XELD_RESTART_REASON_NONE;
    return __atomic_exchange_n(&record_->restart_reason, XELD_RESTART_REASON_NONE, __ATOMIC_RELAXED);
}

bool XELDStates::GetRestartReasonCount(xeld_restart_reason_count_t *count) {
    if (!record_) {
        STATES_LOG(LOG_ERR, "Invalid shared memory address");
        return false;
    }
    for (int i = 0; i < XELD_RESTART_REASON_COUNT - 1; i++)
        count->count[i] = Load(&record_->restart_count.count[i]);
    return true;
}

void XELDStates::PrintStates() {
    if (!record_) {
        STATES_LOG(LOG_ERR, "Can not access shared memory");
        return;
    }
    for (int kind = 0; kind < SCANCACHE_TYPE_COUNT; kind++) {
        const scancache_stats *s = &record_->scancache[kind];
        STATES_LOG(LOG_DEBUG, "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d",
                   kScanCacheNames[kind], Load(&s->max), Load(&s->size), Load(&s->add),
                   Load(&s->expire), Load(&s->evict), Load(&s->collision));
        STATES_LOG(LOG_DEBUG, "  \t query=%d \thit=%d \tmiss=%d", Load(&s->query), Load(&s->hit),
                   Load(&s->miss));
    }
    STATES_LOG(LOG_DEBUG, "Restart reason (%d) count:", Load(&record_->restart_reason));
    for (const auto &c : kPrintedCounters)
        STATES_LOG(LOG_DEBUG, c.label, Load(&record_->restart_count.count[c.reason - 1]));
}

void XELDStates::Logger(int severity, int line, const char *function, const char *file,
                        const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    switch (process_type_) {
    case PROCESS_TYPE_SUPERVISOR:
        XELD_LOG_SUPERVISOR(severity, "[DAEMON] %s [%s:%d:%s]", text, file, line, function);
        break;
    case PROCESS_TYPE_WORKER:
        XELD_LOG(severity, "%s [%s:%d:%s]", text, file, line, function);
        break;
    default:
        fputs(text, stdout);
        fputc('\n', stdout);
        break;
    }
}
