// Scan engine records of the scan control module: the engine manager (a root context holding the
// patterns) and one engine instance per configuration record, with the module state every scan
// reads. Lock rule: am_engine_mutex is held only around creating, pattern-sharing and quitting
// contexts, never around a scan.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <atomic>

#include "scanctrl_am_config.h"
#include "sk_engine.h"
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
    int32_t scan_mode;  // copy of the configuration's scan_mode
} scanctrl_am_engine;

extern LockMutex am_engine_mutex;

// SKARVX scan configuration, 0 to 3: bit 0 scanning on, bit 1 assessment mode. Written by the
// global configuration handler and read by scans without a lock.
#define SCTRL_SKARVX_SCAN 0x1
#define SCTRL_SKARVX_ASSESSMENT_MODE 0x2
extern std::atomic<int32_t> sctrl_skarvx_scan_config;

// A new context in *out sharing engine's patterns (a scan's private context, or a clone for the
// metadata inventory): 0, or 14 after logging, *out then 0. The caller quits it (am_engine_quit_skc).
int am_engine_clone_skc(SKHandle *out, const scanctrl_am_engine *engine);
// Quits a context under am_engine_mutex; 0 is ignored.
void am_engine_quit_skc(SKHandle context);
