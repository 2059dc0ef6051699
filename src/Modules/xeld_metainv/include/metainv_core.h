// The metadata inventory module's core: state, core lock, credential cache, in-flight counter and
// hash size limit. Lock order: the core lock, then the cache's. Only init, stop and each event's
// state test hold the core lock; the work of an event runs outside it, counted as in flight.
#pragma once

#include <stdint.h>

#include <atomic>

#include "metainv_credential.h"
#include "xeld_event.h"
#include "xeld_export.h"
#include "xeld_lock.h"

XELD_EXTERN_C_BEGIN
// Settings of the argument string that the module exports (read by nothing in it).
XELD_API extern int32_t process_info_table_enable_from_parse;  // 1
XELD_API extern int32_t process_info_table_debug;              // 0
XELD_EXTERN_C_END

// The module's other settings of the argument string, process-wide.
extern int32_t pidroll_table_enable;    // 1
extern int32_t pidroll_table_capacity;  // 20000
extern char procfs_path[1024];          // "/proc"

// Reads the argument string (its first 511 characters) into the settings and logs them.
void parse_arg(const char *args);

// The inventory engine's log sink: its levels 0 to 4 become severities 2, 3, 4, 6 and 7.
void KVInvLogCallback(uint32_t level, uint32_t line, const char *function, const char *file, const char *message);

class MetaInvCore {
public:
    static constexpr uint64_t kDefaultHashSizeLimit = 134217728;

    MetaInvCore() = default;
    ~MetaInvCore() = default;  // releases the cache's maps, lists and the lock; stops nothing
    MetaInvCore(const MetaInvCore &) = delete;
    MetaInvCore &operator=(const MetaInvCore &) = delete;

    int Init(const char *args);  // 0, or -1 when the engine fails
    int Stop();                  // notify_stop and stop; 0
    void Destroy();              // before the delete: whatever stop left undone
    int RecvEvent(xeld_event *event);

    // The handlers of the module's event table; each answers the event's reply.
    int OnVmConfig(xeld_event *event);
    int OnMetrics(xeld_event *event);
    int OnQuery(xeld_event *event);
    int OnCredential(xeld_event *event);

    uint64_t HashSizeLimit() const { return hash_size_limit_.load(std::memory_order_relaxed); }

private:
    void Teardown();  // the cache, then the engine

    int32_t state_ = 0;  // 1 from a successful init to the start of a stop
    LockMutex lock_;
    CredentialCache cache_;
    volatile int32_t in_flight_ = 0;
    std::atomic<uint64_t> hash_size_limit_{kDefaultHashSizeLimit};
    bool teardown_pending_ = false;  // a forced stop left the engine and the cache up
};
