// The daemon's log convention: every line of the worker goes through g_log into the default
// handler's queue and the one writer thread. A call whose severity bit is clear in xeld_log_mask
// costs one load and one branch: nothing is formatted.
#pragma once

#include <glib.h>
#include <stdio.h>
#include <syslog.h>  // LOG_EMERG (0) ... LOG_DEBUG (7): the severities of the convention

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

XELD_API extern int xeld_log_mask;         // bit (1 << severity) enables a severity; 0x1f
XELD_API extern int xeld_log_queue_size;   // queued records at which new ones are dropped; 10000
XELD_API extern int xeld_log_file_count;   // files kept per log, the live one included; 5
XELD_API extern int xeld_log_file_MB;      // size in MiB from which a log file is rotated; 10
XELD_API extern int xeld_log_stop;         // 0 while the writer runs
XELD_API extern char *xeld_log_path;       // log directory; "." once logging starts without one
XELD_API extern char *xeld_watchdog_log_path;  // file that receives the supervisor's lines
XELD_API extern const char *xeld_log_prinames[8];
XELD_API extern const char XELD_LOG_DOM0[];

XELD_API void xeld_log_key_init(void);
XELD_API void xeld_log_init(void);
XELD_API void xeld_log_fini(void);
XELD_API void xeld_log_set_uuid(const char *uuid);
XELD_API FILE *xeld_log_log(FILE *file, const char *format, ...) G_GNUC_PRINTF(2, 3);
XELD_API void xeld_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                               gpointer user_data);
XELD_API unsigned int get_thread_ID(void);
XELD_API void xfree(void *p);

XELD_EXTERN_C_END

#ifdef __FILE_NAME__
#define XELD_LOG_FILE __FILE_NAME__
#else
#define XELD_LOG_FILE __FILE__
#endif

#define XELD_LOG_ENABLED(sev) ((xeld_log_mask & (1 << (sev))) != 0)

// One line of the worker's log at severity sev (LOG_EMERG .. LOG_DEBUG).
#define XELD_LOG(sev, fmt, ...)                                                                  \
    do {                                                                                         \
        if (XELD_LOG_ENABLED(sev))                                                               \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kv_am/%d] | " fmt " | %s:%d:%s", (int)(sev),      \
                  ##__VA_ARGS__, XELD_LOG_FILE, __LINE__, __func__);                             \
    } while (0)
