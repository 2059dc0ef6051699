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

// info when it is a configuration record, else NULL.
const char *am_config_info_check(const scanctrl_am_config_info *info);

// 1 when any pattern of the NULL-terminated array matches mime (match_wildcard_utf8), else 0.
int scanctrl_mime_type_matching(const char *mime, char *const *patterns);

// Walks the whole path and stores, through each non-NULL pointer, the 1-based position of the
// last '/' or '\\', of the last '.' and of the last ':'; a position not found keeps the caller's
// value. Returns path.
const char *scanctrl_get_fname_offset(const char *path, int32_t *sep, int32_t *dot, int32_t *colon);

XELD_EXTERN_C_END
