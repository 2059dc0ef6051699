// Inside the log: the message record, the log file record and the writer's helpers.
// Records are built in the logging thread; everything else here runs in the writer thread only,
// except the direct write, which touches only the file its caller passes.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "xeld_log.h"

// One log call: built by the calling thread, queued, written and deleted by the writer thread.
typedef struct _xeld_log_message {
    int32_t level;  // GLib level flags of the call; kept, not printed
    int64_t sec;    // creation time, real-time clock
    long usec;
    char *uuid;     // the creating thread's valid log uuid, or NULL
    char *domain;   // GLib domain, "log" for direct lines, or NULL
    char *text;
    uint32_t pid;
    uint32_t tid;
    int32_t seq;    // created-messages counter after this record's increment
} xeld_log_message;

enum {
    XELD_LOG_TEXT_MAX = 2048,
    XELD_LOG_NAME_MAX = 48,
    XELD_LOG_UUID_BUFFER = 48,
    XELD_LOG_LINE_MAX = XELD_LOG_TEXT_MAX + 512,  // one formatted record with its newline
    XELD_LOG_BATCH_MAX = 64 * 1024,               // whole lines the writer gathers per write
};

// One log: the main log (uuid NULL) or a guest's log. The supervisor appends to the main log from
// its own process, so no line may reach the file in pieces: nothing is written through the
// stream's buffer, which flushes wherever it fills; each line, or each batch of whole lines, goes
// to the O_APPEND descriptor in one write(2).
typedef struct _xeld_log_info {
    char *uuid;
    char *name;         // process name, or "<process name>-guest-<uuid>"
    int32_t rotations;  // at most count - 1
    int32_t count;      // xeld_log_file_count when the record was made
    int32_t size;       // xeld_log_file_MB when the record was made
    FILE *file;         // "<log path>/<name>.log" opened for appending; NULL when that failed
    size_t batched;     // bytes of whole lines in batch, not yet written
    char batch[XELD_LOG_BATCH_MAX];
} xeld_log_info;

// Counters of the whole process, changed only atomically.
struct xeld_log_counters {
    int32_t created, deleted, failed, dropped;
};
XELD_API xeld_log_counters xeld_log_read_counters(void);
void xeld_log_count_drop(void);

// The copies to standard output and standard error, which never block (xeld_log_console.cpp).
// Opened by xeld_log_init; before that a line is written only when the stream has room for it.
enum xeld_console { XELD_CONSOLE_OUT, XELD_CONSOLE_ERR };
void xeld_log_console_open(void);
void xeld_log_console_write(xeld_console stream, const char *text, size_t length);
void xeld_log_console_printf(xeld_console stream, const char *format, ...) G_GNUC_PRINTF(2, 3);
// The calling thread (the writer) gathers its lines for standard output until the next flush;
// off writes what is gathered and stops gathering.
void xeld_log_console_gather(bool on);
void xeld_log_console_flush(void);
// Lines that standard output could not take, since the process started.
int32_t xeld_log_stdout_lost(void);

// Message records.
xeld_log_message *xeld_log_message_new(const char *domain, int32_t level, const char *text);
void xeld_log_message_delete(xeld_log_message *msg);
// The record's line with its newline into line (XELD_LOG_LINE_MAX bytes); its length.
size_t xeld_log_format_line(const xeld_log_message *msg, char *line);
// One whole line (or lines) to file's descriptor in one write(2), after anything the stream
// itself still holds; nothing for a NULL file.
void xeld_log_write_lines(FILE *file, const char *lines, size_t length);

// The calling thread's uuid when it is valid (letters, digits, '-'); the empty text as it is.
const char *xeld_log_get_uuid(void);

// Log files and rotation (exported for the tests, which drive them without a writer).
XELD_API xeld_log_info *xeld_log_info_new(const char *uuid);
XELD_API void xeld_log_info_delete(xeld_log_info *info);
XELD_API void xeld_log_rotate(xeld_log_info *info);
// The writer's batch of a log: a line (at most XELD_LOG_LINE_MAX bytes) joins it, the batch
// written first when the line does not fit, and a flush writes what it holds. Whatever else goes into the log's file (a direct line,
// a rotation) flushes the batch first, so the file keeps the order of the lines.
void xeld_log_info_put(xeld_log_info *info, const char *line, size_t length);
void xeld_log_info_flush(xeld_log_info *info);

// The guest list file, checked at most once a second by the writer (exported for the tests).
XELD_API void xeld_log_monitor(FILE *main_log);
XELD_API bool xeld_log_guest_listed(const char *uuid);

// The library's own direct lines: fixed severity 5 in the text, written at once into file.
#define XELD_LOG_DIRECT(file, fmt, ...) \
    xeld_log_log((file), "[kv_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, XELD_LOG_FILE, __LINE__, __func__)
