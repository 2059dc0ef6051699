// Watchdog over the command server's connection threads: an outside monitor asks with event
// 0x132013 and restarts the daemon when a thread has lived too long in a command that may hang.
// Live times are measured from the thread's start, not from its current request.
#include <inttypes.h>
#include <string.h>

#include "am_cmd_server.h"
#include "cmd_handler_globals.h"
#include "xeld_log.h"
#include "xeld_time.h"

namespace {

// Commands that may legitimately run longer than the time-out.
bool MayRunLong(int32_t code) { return code == 18 || code == 30; }   // recommendation scan, process check

}  // namespace

void get_xeld_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info) {
    uint64_t now = XELDTimeGetTimeStampNS();
    const int32_t timeout = xeld_ipc_conn_timeout.load();
    // Seconds read as unsigned: a time-out above 2^31 s from the unsigned module argument stays
    // long rather than turning negative.
    const uint64_t limit = XELDTimeSecToNs((uint32_t)timeout);
    info = cmd_handler_ipc_info_t();

    ScopeLock lock(&procCmdThreadMutex);
    info.numOfActiveCmdThreads = (int64_t)activeCmdThreadMap.size();
    int summary_level = LOG_NOTICE;
    for (const auto &entry : activeCmdThreadMap) {
        const cmd_thread_info &thread = *entry.second;
        if (thread.created >= now) {   // started after the time was taken
            const uint64_t fresh = XELDTimeGetTimeStampNS();
            XELD_LOG(LOG_WARNING, "Warning: Get a new currentTime. %ju (ns) -> %ju (ns)", (uintmax_t)now,
                     (uintmax_t)fresh);
            now = fresh;
        }
        // A creation time still ahead of the fresh reading (the clock was set back) counts as a
        // thread that has just started.
        const uint64_t live = thread.created < now ? now - thread.created : 0;
        const bool over = live > limit;
        const int32_t code = thread.code.load(std::memory_order_relaxed);
        const bool restart = over && !MayRunLong(code);
        int level = LOG_DEBUG;
        if (over) {
            info.numOfActiveCmdThreadsOverTimeout++;
            if (restart) info.shouldRestart = 1;
            level = summary_level = restart ? LOG_CRIT : LOG_WARNING;
        }
        XELD_LOG(level,
                 "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), liveTime=%ju (ns), "
                 "timedout=%d, shouldRestart=%d",
                 (unsigned)(uint32_t)thread.thread_id, thread.name, code, (uintmax_t)thread.created, (uintmax_t)live,
                 over ? 1 : 0, restart ? 1 : 0);
    }
    if (!activeCmdThreadMap.empty())
        XELD_LOG(summary_level,
                 "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
                 "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
                 timeout, (intmax_t)info.numOfActiveCmdThreads, (intmax_t)info.numOfActiveCmdThreadsOverTimeout,
                 info.shouldRestart);
}

// A result smaller than the word it receives counts as missing: it would be written past its end.
int handle_check_cmd_thread_status(xeld_event *event) {
    if (!event || !event->result || event->result_size < sizeof(uint32_t)) return -1;
    cmd_handler_ipc_info_t info;
    get_xeld_ipc_cmd_thread_info(info);
    const uint32_t restart = (uint32_t)info.shouldRestart;
    memcpy(event->result, &restart, sizeof restart);
    if (restart == 1) XELD_LOG(LOG_CRIT, "[CmdHandler] Forced to restart XELD since one of IPC thread is over timeout.");
    return 0;
}
