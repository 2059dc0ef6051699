// Quarantine: encoded backups of files in "../guests/<VM id>/quarantined/" (relative to the working
// directory), the space they use, the quarantine-full notice, restore and delete. Lock first:
// qtn_info_lock serialises every change of the usage record and every copy, encoding, removal and
// count; the space check reads used_kb and full_state without it, so those two are atomics.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "xeld_config.h"
#include "xeld_export.h"
#include "xeld_scan.h"

#ifdef __cplusplus
#include <atomic>

#include "xeld_lock.h"
#endif

XELD_EXTERN_C_BEGIN

// Results of the quarantine operations besides 0 and the plug-in's, engine's or system's own codes.
#define QTN_RC_ENCODE_FAILED (-72)  // the engine could not make the backup
#define QTN_RC_NO_ROOM (-77)        // the file is too large or the quarantine is full
#define QTN_RC_CREATE_FAILED (-95)  // a file of the entry cannot be created
#define QTN_RC_COPY_FAILED (-96)    // reading the file through the plug-in failed or ended early
#define QTN_RC_WRITE_FAILED (-97)   // writing a file of the entry failed
#define QTN_RC_NOT_FOUND 404        // no such entry, or a name that cannot be one
// A restore refused: the target's folder cannot be reached without a user's link, its name is
// taken, or the file cannot be made there; the entry is kept.
#define QTN_RC_RESTORE_REFUSED (-2)

#define QTN_ID_SIZE 64  // room for any quarantine id with its NUL (the id buffer of quarantine_file)

#define QTN_GUESTS_DIR "../guests"
#define QTN_FOLDER_FORMAT "../guests/%s/quarantined/"

// Settings (quarantine_set_config): configuration values are 32-bit signed numbers widened to 64
// bits and compared unsigned, so a negative one is no limit.
extern uint64_t qtn_max_file_size;  // bytes; 100000
extern uint64_t qtn_max_space_mb;   // MiB, all quarantine folders together; 10
extern bool qtn_auto_purge;         // someone else purges: no usage count, no space check
extern uint64_t dedup_cache_ttl;    // seconds handed to the copy cache; 43200, no setting changes it

// How long the thread that waits for a guest file's encoding sleeps between force ticks, in
// milliseconds; 10000. Tests shorten it.
extern uint32_t qtn_force_tick_ms;

// How a restore makes the file in its folder: unnamed and then linked (the route every file
// system that allows it takes), or, where unnamed files are refused, under an exclusive name of
// its own, then linked, or renamed without replacing. Tests force the fall-back routes.
#define QTN_RESTORE_ROUTE_TMPFILE 0
#define QTN_RESTORE_ROUTE_LINK 1
#define QTN_RESTORE_ROUTE_RENAME 2
extern int32_t qtn_restore_route;

// Tests' seams: the random bytes an entry's id is drawn from (getrandom), and a call made when a
// restore's file is written and about to be named (stage 0; temporary is its name in folder, ""
// when it has none), and on the rename route once more just before the rename (stage 1).
extern ssize_t (*qtn_id_random)(void *bytes, size_t length);
extern void (*qtn_restore_naming)(int folder, const char *temporary, int stage);

// Copies the quarantine limits and auto_purge_quarantine of the global configuration; no recount.
void quarantine_set_config(const xeld_global_config *config);

// Recounts the usage of every "../guests/*/quarantined" (one level, regular files, whole 4 KiB
// blocks) into the usage record; skipped while auto-purge is on.
void quarantine_check_usage(void);

// Quarantines (backup 0) or backs up as a suspicious file (backup 1) the file behind plugin, which
// the caller keeps and releases. id receives the entry's name (at least QTN_ID_SIZE bytes of room;
// the empty text when refused for room), size the backup's size in bytes; a suspicious-file copy
// that the copy cache already holds leaves both untouched. A quarantine then removes or empties the
// infected file through the plug-in. 0, or a QTN_RC_* or the failing call's code.
int quarantine_file(SKIOPlugIn *plugin, xeld_scan_result *result, char *id, int64_t *size, int backup);

// Restores the local machine's entry id (one path component) to where it came from, through that
// folder reached without a user's link, never over a file that holds the name now. 0, 404 for a
// missing entry or a refused id, -4 for a link at the name, QTN_RC_RESTORE_REFUSED, or the failing
// step's code; every failure keeps the entry.
int restore_file(const char *id);

// The path an ".inf" file's bytes keep: its length with the path and its NUL in path (room bytes),
// 0 for none (no bytes, or an empty path), -1 for bytes without a NUL or a path past room.
int quarantine_parse_inf(const char *bytes, size_t length, char *path, size_t room);

// Whether the plug-in's attribute record says its file changed since the scan opened it: every
// action then leaves the file alone.
bool quarantine_file_changed(SKIOPlugIn *plugin);

// Removes the working files (an id alone, without suffix) that a killed quarantine or restore left
// in the local machine's folder; for the module's init, before anything quarantines.
void quarantine_remove_leftovers(void);

// Removes the entry "../guests/<VM id>/quarantined/<id>" (no suffix; any other form is 404) with
// its ".qtn", ".inf" and ".meta" files. 0, 404 or the failing call's result.
int delete_file(const char *path);

// One query-VM event has passed: a sent notice (1) becomes 2, 2 becomes 0 (notices allowed again).
void quarantine_reset_status(void);

XELD_EXTERN_C_END

#ifdef __cplusplus
// The usage record. Every write happens under qtn_info_lock.
class qtn_info {
public:
    qtn_info() : last_update(0), full_state(0), used_kb(0) {}

    std::atomic<int64_t> last_update;  // seconds since the epoch of the last change of used_kb
    std::atomic<int32_t> full_state;   // 0 no notice pending, 1 a notice sent, 2 and one query since
    std::atomic<uint64_t> used_kb;     // KiB in whole 4096-byte blocks
};

extern qtn_info qtn_status;
extern LockMutex qtn_info_lock;
#endif
