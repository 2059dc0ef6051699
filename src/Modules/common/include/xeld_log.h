// The daemon's log convention: every line of the worker goes through g_log into the default
// handler's queue and the one writer thread. A call whose severity bit is clear in xeld_log_mask
// costs one load and one branch: nothing is formatted.
#pragma once

#include <glib.h>
#include <stdio.h>
#include <syslog.h>  // LOG_EMERG (0) ... LOG_DEBUG (7): the severities of the convention

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Settings: the daemon sets them before xeld_log_init; the library reads them when it opens a log
// file or handles a message.
XELD_API extern int xeld_log_mask;         // bit (1 << severity) enables a severity; 0x1f
XELD_API extern int xeld_log_queue_size;   // queued records at which new ones are dropped; 10000
XELD_API extern int xeld_log_file_count;   // files kept per log, the live one included; 5
XELD_API extern int xeld_log_file_MB;      // size in MiB from which a log file is rotated; 10
XELD_API extern int xeld_log_stop;         // 0 while the writer runs
// Log directory; "." once logging starts without one. A malloc'ed text: xeld_log_fini frees it.
XELD_API extern char *xeld_log_path;
// File that receives the supervisor's lines (xeld_log_supervisor); none: the lines are dropped.
XELD_API extern char *xeld_watchdog_log_path;
XELD_API extern const char *xeld_log_prinames[8];  // "DEBUG" .. "EMERG" (index 0 is severity 7)
XELD_API extern const char XELD_LOG_DOM0[];        // "DOM0"

XELD_API void xeld_log_key_init(void);
XELD_API void xeld_log_init(void);
XELD_API void xeld_log_fini(void);
// Waits until every record queued before the call is in the log files, at most timeout_ms: 1 when
// they are (or no writer runs), 0 when the writer did not get there in time. For an end that
// must come on time whatever the log does.
XELD_API int xeld_log_flush(int timeout_ms);
// The calling thread's log uuid: lines of a thread whose uuid is in the guest list file
// ("<process name>-guest.ini" in the working directory) also go to that guest's own log file.
XELD_API void xeld_log_set_uuid(const char *uuid);
// Mutes the calling thread's wx messages (on: one more scope, else one fewer): while any scope is
// open, the daemon's wx log bridge drops what the thread logs through wx. Scopes nest.
XELD_API void xeld_log_wx_mute(int on);
XELD_API int xeld_log_wx_muted(void);
// Direct write of one line (cut to 2047 characters) to file, when given, and to standard output;
// no queue, no lock. Returns file.
XELD_API FILE *xeld_log_log(FILE *file, const char *format, ...) G_GNUC_PRINTF(2, 3);
XELD_API void xeld_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                               gpointer user_data);
XELD_API unsigned int get_thread_ID(void);
XELD_API void xfree(void *p);

// The log mask of a debug level: 0 or less gives 0, 1 to 7 give (1 << level) - 1, 8 or more 0xff.
XELD_API int xeld_log_mask_from_level(int level);

// One supervisor line: when the severity's bit is set in xeld_log_mask and xeld_watchdog_log_path
// is set, opens that file for appending, writes the line with xeld_log_log and closes it again.
// The format carries its own "[kv_am-M/%d] | " head (XELD_LOG_SUPERVISOR builds it).
XELD_API void xeld_log_supervisor(int severity, const char *format, ...) G_GNUC_PRINTF(2, 3);

// Test hook: runs hook(arg) in the writer thread at the top of every turn of its loop, before it
// waits for records (a test pauses the writer by blocking in the hook). NULL removes it.
XELD_API void xeld_log_set_writer_hook(void (*hook)(void *arg), void *arg);

XELD_EXTERN_C_END

#ifdef __FILE_NAME__
#define XELD_LOG_FILE __FILE_NAME__
#else
#define XELD_LOG_FILE __FILE__
#endif

// A relaxed atomic load: still one load and one branch, and the mask may change under running
// threads (the debug-level signals) without a data race.
#define XELD_LOG_ENABLED(sev) ((__atomic_load_n(&xeld_log_mask, __ATOMIC_RELAXED) & (1 << (sev))) != 0)

// One line of the worker's log at severity sev (LOG_EMERG .. LOG_DEBUG).
#define XELD_LOG(sev, fmt, ...)                                                                  \
    do {                                                                                         \
        if (XELD_LOG_ENABLED(sev))                                                               \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kv_am/%d] | " fmt " | %s:%d:%s", (int)(sev),      \
                  ##__VA_ARGS__, XELD_LOG_FILE, __LINE__, __func__);                             \
    } while (0)

// One line of the supervisor process, which has no writer thread (xeld_log_supervisor).
#define XELD_LOG_SUPERVISOR(sev, fmt, ...)                                                       \
    do {                                                                                         \
        if (XELD_LOG_ENABLED(sev))                                                               \
            xeld_log_supervisor((int)(sev), "[kv_am-M/%d] | " fmt " | %s:%d:%s", (int)(sev),     \
                                ##__VA_ARGS__, XELD_LOG_FILE, __LINE__, __func__);               \
    } while (0)
