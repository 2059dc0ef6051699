// Scan engine records of the scan control module: the engine manager of one scan-control object
// (a root context holding the pattern families read from the working directory) and one engine
// instance per configuration record, sharing the root's patterns, with the module state scans
// read. Lock rules: am_engine_mutex is held only around creating, pattern-sharing and quitting
// contexts, never around a scan; engine lists and a record's engine pointer change only under
// sctrl_mutex.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <atomic>

#include "scanctrl_am_config.h"
#include "sk_engine.h"
#include "xeld_config.h"
#include "xeld_event.h"
#include "xeld_lock.h"

extern const char SCANCTRL_AM_ENGINE_TYPE[];          // "scanctrl_am_engine_t"
extern const char SCANCTRL_AM_ENGINE_MANAGER_TYPE[];  // "scanctrl_am_engine_manager_t"

// The engine manager of one scan-control object.
typedef struct am_eng_info {
    const char *tag;        // SCANCTRL_AM_ENGINE_MANAGER_TYPE
    SKHandle root;          // the patterns are read into it
    int64_t pattern_cookie; // from reading the main family, handed again for the optional ones
    GList *engines;         // scanctrl_am_engine *, newest first
    void *pelk_handle;      // NULL without cloud scanning at creation
} am_eng_info;

// One engine instance: its own context sharing the root's patterns, with the scan callbacks.
typedef struct scanctrl_am_engine {
    const char *tag;                   // SCANCTRL_AM_ENGINE_TYPE
    scanctrl_am_config_info *config;   // the record it serves; holds one reference on it
    SKHandle context;
    int32_t scan_mode;      // copy of the configuration's scan_mode
    am_eng_info *manager;   // whose list holds it; NULL for an engine of no manager
} scanctrl_am_engine;

extern LockMutex am_engine_mutex;

// ---- Module state shared with the global configuration handler (written under sctrl_mutex,
// read by scans without a lock).

// SKARVX scan configuration, 0 to 3: bit 0 scanning on, bit 1 assessment mode.
#define SCTRL_SKARVX_SCAN 0x1
#define SCTRL_SKARVX_ASSESSMENT_MODE 0x2
extern std::atomic<int32_t> sctrl_skarvx_scan_config;
extern std::atomic<int32_t> sctrl_skarvx_white_parent_process;
extern std::atomic<int32_t> final_hypersensitive_mode_enabled;   // 1 until a configuration says
extern std::atomic<uint32_t> final_suspicious_trigger_type;

// ---- Pattern families, in the order of the pattern-version reply.

#define SCTRL_PATTERN_FAMILY_COUNT 6
#define SCTRL_FAMILY_VIRUS "zuk$bel."     // main family without cloud scanning
#define SCTRL_FAMILY_PELK "pelk$oth."     // main family with cloud scanning
#define SCTRL_PATTERN_DIR "."             // patterns, "pattern.info" and "libskarv.so" live here
#define SCTRL_PATTERN_INFO_FILE "pattern.info"

typedef struct sctrl_pattern_family {
    const char *prefix;
    const char *display_name;
} sctrl_pattern_family;
extern const sctrl_pattern_family sctrl_pattern_families[SCTRL_PATTERN_FAMILY_COUNT];

// "%ld.%03d.%02d" of a pattern version number v: v / 100000, (v / 100) mod 1000, v mod 100.
void am_engine_pattern_version_text(int64_t version, char *text, size_t size);
// "major.minor.build" of SKGetVersion, a minor of 1 to 99 first scaled by 10 until it is 100 or
// more (9, 95, x, 1003 give "9.950.1003"); "" when the engine cannot tell.
void am_engine_version_text(char *text, size_t size);

// ---- The engine manager.

const char *am_engine_manager_check(const am_eng_info *manager);
// NULL when the root context, the pattern path or the main family fails; a failing optional
// family is left out. Truncates "pattern.info" and writes a line per family read, records the
// engine version for "engines.xml", and loads both custom detection lists.
am_eng_info *am_engine_manager_new(int32_t pelk_enabled, void *pelk_handle);
// Deletes every engine of the list, quits the root context, frees the manager.
void am_engine_manager_delete(am_eng_info *manager);
// Builds an engine in manager for every record of config_manager; 0.
int am_vm_engine_manager_start(scanctrl_am_config_manager *config_manager, am_eng_info *manager);

// ---- Engine instances. Callers hold sctrl_mutex, except for the scans that use one.

const char *am_engine_check(const scanctrl_am_engine *engine);
// An instance for info at the head of manager's list; info's engine then points at it and holds
// one more reference. NULL on failure, info untouched.
scanctrl_am_engine *am_engine_new(am_eng_info *manager, scanctrl_am_config_info *info);
// Maps the configuration onto the engine's settings; a failing setter is logged and skipped.
void am_engine_set_config(scanctrl_am_config_info *info, scanctrl_am_engine *engine);
// Quits the context, unlinks the engine from its own manager's list, clears the record's pointer
// when it is this engine, drops the engine's reference and frees it.
void am_engine_delete(scanctrl_am_engine *engine);
// The engine of manager that serves info, or NULL: what a scan pinned to that object runs on.
// The caller holds sctrl_mutex (the scans look it up through sctrl_obj_find_engine or
// sctrl_am_get_config_and_engine, which take it).
scanctrl_am_engine *am_engine_find(const am_eng_info *manager, const scanctrl_am_config_info *info);

// A new context in *out sharing engine's patterns (a scan's private context, or a clone for the
// metadata inventory): 0, or 14 after logging, *out then 0. The caller quits it (am_engine_quit_skc).
int am_engine_clone_skc(SKHandle *out, const scanctrl_am_engine *engine);
// Quits a context under am_engine_mutex; 0 is ignored.
void am_engine_quit_skc(SKHandle context);

// ---- Files of the working directory.

// Appends "<family><file_name>\n" to "pattern.info".
void save_pattern_info(const char *family, const char *file_name);
// Reads a custom detection list file (host byte order) into the engine's list record: *list
// (free it) of *size bytes. 0; 1 when the file does not exist (nothing allocated); minus an
// errno, or -1 when the record cannot be allocated or would not fit the engine's 32-bit size.
// A file cut short keeps its count, the missing entries zero.
int scanctrl_read_vasken_list(const char *file, int32_t source_type, void **list, uint32_t *size);
// Loads one list into root: 0 (also for a missing file), a negative error, or the engine's code.
int load_vasken_list(SKHandle root, const char *file, int32_t source_type);

// ---- Version replies (events 0x47d00a and 0x47d00b): attach the reply as the event's result.

int sctrl_get_engine_version(xeld_event *event);
int sctrl_get_patterns_version(const am_eng_info *manager, xeld_event *event);

// ---- SKARVX and suspicious-event settings of a global configuration; 1 when new engines are
// needed.

int on_skarvx_config_change(const xeld_global_config *config);
int on_suspicious_event_config_change(const xeld_global_config *config);

// ---- Telemetry service of the engine.

#define SCTRL_TELEMETRY_NO_ENABLED 0x80000001u
#define SCTRL_TELEMETRY_NO_METRICS 0x80000002u
#define SCTRL_TELEMETRY_NO_TELEMETRY 0x80000004u
#define SCTRL_TELEMETRY_TEXT_SIZE 6400

// SKStartService's thread count when below 1, else the engine-wide switch's result (0).
int am_engine_start_telemetry_service(int32_t threads, int32_t enable);
int am_engine_stop_telemetry_service(int32_t timeout);
// The SKARVX scan configuration, 0, whether telemetry is on and copies of the metrics and
// telemetry texts (free them). 0, or SCTRL_TELEMETRY_* bits for what failed or was not asked.
uint32_t am_engine_get_telemetry(uint32_t *scan_config, uint32_t *reserved, int32_t *enabled, char **metrics,
                                 char **telemetry);

// Prints the context's settings to standard output and quits it; 0, or -1 when a query failed.
int scanctrl_dump_skc(SKHandle context);
