// Scan configuration records of the scan control module: one reference-counted record per distinct
// scan configuration, its lists split into arrays, with the engine instance built for it. A record
// never changes once built, so any holder of a reference reads it without a lock.
#pragma once

#include <glib.h>
#include <stdint.h>
#include <sys/time.h>

#include "xeld_config.h"
#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

struct scanctrl_am_engine;
struct sctrl_manager;

// Type tags: a record's first field points at its type's constant; checks compare the pointer.
extern const char SCANCTRL_AM_CONFIG_INFO_TYPE[];     // "scanctrl_am_config_info_t"
extern const char SCANCTRL_AM_CONFIG_MANAGER_TYPE[];  // "scanctrl_am_config_manager_t"

// One distinct scan configuration. Each array is NULL-terminated and NULL when its list is NULL or
// yields no entry.
typedef struct scanctrl_am_config_info {
    const char *tag;         // SCANCTRL_AM_CONFIG_INFO_TYPE
    xeld_am_config *config;  // owned private copy
    struct timeval created;
    struct timeval updated;
    int32_t ref;  // reference count; changed only with atomic operations
    struct scanctrl_am_engine *engine;  // NULL when building it failed
    char **scan_dir_array;
    char **exception_file_list_array;
    char **exception_dir_list_array;
    char **extlist_ProcessExclude_array;
    char **extlist_ProcessBlock_array;
    char **extlist_Process_array;
    char **mime_typelist_ProcessExclude_array;
    char **mime_typelist_ProcessBlock_array;
    char **mime_typelist_Process_array;
    uint32_t extlist_flags;  // bit 0: the lists steer archive members; bit 1: wildcard entries
} scanctrl_am_config_info;

// The module's set of configuration records (one per scan-control manager).
typedef struct scanctrl_am_config_manager {
    const char *tag;        // SCANCTRL_AM_CONFIG_MANAGER_TYPE
    GList *configs;         // scanctrl_am_config_info *, newest first
    int32_t id_counter;     // changed only with atomic operations
    struct sctrl_manager *owner;
} scanctrl_am_config_manager;

// The tag checks: the type's constant, or NULL for NULL or a record of another type.
const char *am_config_info_check(const scanctrl_am_config_info *info);
const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager *manager);

// ---- The set of records. Its list is read and changed only under sctrl_mutex.

scanctrl_am_config_manager *scanctrl_am_config_manager_new(void);
// Deletes every record (whatever its count; engines are not touched, so the objects that hold
// engines end first), the list and the manager. A manager of another type is left alone.
void scanctrl_am_config_manager_delete(scanctrl_am_config_manager *manager);
// Atomically the next id (1, 2, ...); -1 for a NULL manager.
int32_t xeld_am_config_get_new_id(scanctrl_am_config_manager *manager);

// The record for config: the newest equal one, returned without taking a reference, or a new one
// around a copy of config with its engine built in the engine manager of the object in use (the
// engine takes the record's first reference; without an object or when the build fails the
// record has no engine and a count of 0). NULL on failure. config itself is neither kept nor
// changed.
scanctrl_am_config_info *scanctrl_am_config_add(scanctrl_am_config_manager *manager, const xeld_am_config *config);

// Removes a record that nothing but engines holds: deletes every engine that serves it in any
// object of the manager's owner (each unlinks itself from its own engine manager and drops its
// reference), then unlinks and deletes the record.
void scanctrl_am_config_remove(scanctrl_am_config_manager *manager, scanctrl_am_config_info *info);

// ---- One record.

// A record around config, which it then owns: the nine lists split, the time values set. NULL
// on allocation failure (config is then not freed).
scanctrl_am_config_info *am_config_info_new(xeld_am_config *config);
// Frees the configuration, the arrays and the record; the engine is not touched.
void am_config_info_delete(scanctrl_am_config_info *info);
// Atomic +1 and -1 (compare-and-swap, then a full fence); the count stored, 0 for NULL. Neither
// frees anything.
int32_t am_config_info_ref_inc(scanctrl_am_config_info *info);
int32_t am_config_info_ref_dec(scanctrl_am_config_info *info);

// The entries of a configuration list as a NULL-terminated array freed with g_strfreev; NULL for
// none or when an entry is longer than 1023 characters (xeld_strsplit_list).
char **am_config_strsplit(const char *text, int8_t allow_blank);

// What the engine's grey flag is set to for config, and what it writes back into cfg_greyarea:
// 255 when cfg_spyware is non-zero, else 0.
int32_t am_config_grey_flag(const xeld_am_config *config);

// ---- Matchers the scan pass uses.

// 1 when any pattern of the NULL-terminated array matches mime (match_wildcard_utf8), else 0.
int scanctrl_mime_type_matching(const char *mime, char *const *patterns);

// Walks the whole path and stores, through each non-NULL pointer, the 1-based position of the
// last '/' or '\\', of the last '.' and of the last ':'; a position not found keeps the caller's
// value. Returns path.
const char *scanctrl_get_fname_offset(const char *path, int32_t *sep, int32_t *dot, int32_t *colon);

XELD_EXTERN_C_END
