// Module-wide state of the agent bridge: one instance per loaded copy of the shared object, made
// when it is loaded and destroyed when it is unloaded. Locks held together are taken in this
// order: parse turn, reload lock, store locks, conversion lock, configuration mutex; the CPU
// label's lock is taken last and alone. No other lock here is ever held together with another
// lock of the bridge.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "xeld_lock.h"

// One live connection thread of the command server; lives in that thread's frame.
struct cmd_thread_info {
    std::atomic<int32_t> code{0};   // request being served or served last; written by its thread only
    uint64_t thread_id = 0;         // gettid(): two pthread_t may share their low 32 bits
    uint64_t created = 0;           // wall clock, ns, when the thread started
    char name[16] = {0};            // "CMDFD_%.05d" with the connection's descriptor
};

// Thread id -> record, one entry per live connection thread, under procCmdThreadMutex.
typedef std::map<uint32_t, cmd_thread_info *> CmdThreadMap;
extern CmdThreadMap activeCmdThreadMap;
extern LockMutex procCmdThreadMutex;

// What the server loop reads of a connection to choose one to close for a newcomer at the thread
// cap: its phase, when that phase began or its last byte came, when its thread was given it, and
// when its current read began with the bytes it has had since (steady clock, ns). Written by the
// connection's thread only, but given (written before the thread starts).
struct CmdConnectionState {
    // Between requests, reading one, in its command, kept waiting by the daemon (for room in the
    // bodies' budget or the large-body read turn).
    enum Phase : int32_t { kIdle, kReading, kServing, kWaiting };
    std::atomic<int32_t> phase{kIdle};
    std::atomic<int64_t> since{0};
    std::atomic<int64_t> given{0};
    std::atomic<int64_t> read_start{0};
    std::atomic<uint64_t> read_bytes{0};
};

// Connection threads of the command server not yet joined, with the descriptor of each one still
// serving (-1 once it has closed it), and the server loop's wake-up event (-1 when none), under
// lock. state: owned by the entry, freed after the join; closing: shut down to admit a newcomer.
struct CmdConnections {
    struct Thread {
        pthread_t handle;
        int fd;
        bool finished;
        CmdConnectionState *state;
        bool closing;
    };
    std::mutex lock;
    std::vector<Thread> threads;
    int wake_fd = -1;
};
extern CmdConnections cmdConnections;

// Held for each whole send attempt on an event channel; recursive, since a sender may be called
// by code that already holds it.
extern std::recursive_mutex evtChannelLock;

// Under evtChannelLock: the cached descriptor of each event channel (-1 until its first event and
// after a failed write) and the one sequence counter of both channels.
struct EventChannels {
    int am_fd = -1;
    int ac_fd = -1;
    uint32_t seq = 0;
};
extern EventChannels evtChannels;

// Set by notify_stop and by the agent's stop request, for good; ends the command server and
// closes the commands' ready-state gate. An atomic: nothing reads and writes it as one step, so
// it needs no mutex of its own.
extern std::atomic<int32_t> am_cmd_handler_stop;

// The agent's notification texts per VM id, oldest first, at most 100 each; only in memory.
// amNotificationBytes: what the entries holding texts cost in all (am_notifications.cpp). The
// lock guards both and is never held while calling out.
typedef std::map<std::string, std::list<std::string>> NotificationStore;
extern NotificationStore amNotifications;
extern size_t amNotificationBytes;
extern std::mutex amNotificationsLock;

// The module main thread: started once by the state-ready event, joined by stop.
struct MainThread {
    std::mutex lock;
    pthread_t handle;
    bool started = false;
};
extern MainThread th_cmd_handler;

// Held for a whole replay of the stored configuration: replays never overlap.
extern std::mutex amReloadLock;

// Held while a converted global or VM configuration is applied, from the agent version to the
// last delivery to the modules; never across DoHealthCheck or a return. The last cloud-scan
// switch (pelk_enable of the last applied global configuration, -1 before the first) is read and
// written only under it.
extern std::mutex amConfigMutex;
extern int amLastPelkEnable;

// One lock around each store of a pushed configuration (its ".tmp" written, then renamed): two
// pushes never interleave their writes to one temporary file.
extern std::mutex amGlobalStoreLock;
extern std::mutex amVmStoreLock;

// How a wait for an allowance ended.
enum class Taken { kAtOnce, kAfterWait, kStopped };

// Room handed out in arrival order: a taker waits until every earlier one has its room and its
// own fits; a connection's state, when given, shows it kept waiting (not closable for a
// newcomer) meanwhile. The stop ends every wait.
class Allowance {
public:
    explicit Allowance(uint64_t capacity) : capacity_(capacity) {}
    Taken Take(uint64_t amount, CmdConnectionState *state);
    void Give(uint64_t amount);
    // Some taker waits.
    bool AnyWaiting();
    void WakeAll();

private:
    const uint64_t capacity_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::list<uint64_t> waiting_;   // tickets, oldest first
    uint64_t next_ticket_ = 0;
    uint64_t held_ = 0;
};

// One configuration parse at a time, whatever its size: a push holds the turn from its parse to
// the end of its apply, a replay for the whole replay, so that only one holds its several copies
// at a time and the worker's peak stays within the bodies' budget and one parse. The others wait
// their turn in arrival order; a stop ends their wait. The thread that holds the turn takes it
// again at once: a replay that a push's apply brings about on its own thread does not wait for
// itself. A replay on another thread waits for the push, which never waits for it (a replay
// takes the turn before the reload lock, and a push never takes the reload lock but inside its
// own apply, on its own thread).
class ParseTurn {
public:
    // False, without the turn, once the stop has begun.
    bool Take();
    void Give();
    // Another thread holds the turn or waits for it.
    bool Busy();

private:
    Allowance turn_{1};
    std::mutex lock_;   // of the holder's words
    bool held_ = false;
    pthread_t owner_;
    int depth_ = 0;
};
extern ParseTurn amParseTurn;

// Held by a configuration conversion for its whole work, so that the list files it writes and
// the record it returns come from one push. The push takes it before it converts and keeps it
// until it has released its configuration mutex; recursive, so the conversion's own take nests.
extern std::recursive_mutex amConfigConvertLock;

// The CPU label of the last global configuration, "UL" at load; every VM conversion reads it.
// Readers take a copy.
class CpuLabel {
public:
    std::string Get() const {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }
    void Set(const std::string &text) {
        std::lock_guard<std::mutex> hold(lock_);
        text_ = text;
    }

private:
    mutable std::mutex lock_;
    std::string text_ = "UL";
};
extern CpuLabel cpuLabel;

// The largest virtual and resident sizes of the worker in kilobytes that a metrics request has
// seen since load; only ever raised, by compare-and-swap, so that two requests at once keep the
// larger value.
struct MemoryMaxima {
    std::atomic<int32_t> virtual_kb{0};
    std::atomic<int32_t> physical_kb{0};
};
extern MemoryMaxima processMemoryMaxima;

// C names, so that tests and tools reach them with dlsym.
extern "C" {
// Connection-thread time-out in seconds from the module argument; 0: not set there.
extern uint32_t custom_ipc_conn_timeout;
// Seconds a connection thread may live before the watchdog calls it over time; 600 at load.
extern std::atomic<int32_t> xeld_ipc_conn_timeout;
// Seconds the recommendation scan may take, passed with each request; 570 at load, set from the
// global configuration.
extern std::atomic<int32_t> timeoutEpsecScanRequest;
}
