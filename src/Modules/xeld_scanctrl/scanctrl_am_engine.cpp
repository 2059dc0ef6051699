// Scan engine manager: the root context of one scan-control object with its pattern families,
// and the engine instances that share it, one per configuration record. Only context creation,
// pattern sharing and quit take am_engine_mutex; lists change under sctrl_mutex (the callers').
// Every engine knows its manager, so deleting it never leaves it linked in another object's list.
#include "scanctrl_am_engine.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scanctrl_engine_versions.h"
#include "scanctrl_options.h"
#include "scanctrl_scan.h"
#include "xeld_cmd_handler.h"
#include "xeld_log.h"
#include "xeld_open_regular.h"

// The checks compare the address of this array, not its characters, so an equal text stored
// elsewhere does not pass.
const char SCANCTRL_AM_ENGINE_TYPE[] = "scanctrl_am_engine_t";
const char SCANCTRL_AM_ENGINE_MANAGER_TYPE[] = "scanctrl_am_engine_manager_t";

// Every scan takes it twice, for a few calls each time.
LockMutex am_engine_mutex{LockMutex::Adaptive{}};

namespace {

constexpr uint32_t kPagingFlag = 0xff00000au;  // SKCFG_PAGING_FLAG
constexpr int32_t kPagingValue = 7;
constexpr uint32_t kPelkHandle = 0xff000010u;
constexpr uint32_t kPlatformInfo = 0xff000048u;  // SKCFG_PLATFORM_INFO
constexpr uint32_t kPlatformNumber = 12;

// The optional families read into the root after the main one; "hulvex." only without the cloud.
struct OptionalFamily {
    // Given to ReadFamily as the family to look for.
    const char *prefix;
    // When true, the family is skipped for a manager created with pelk_enabled set.
    bool without_cloud_only;
};
const OptionalFamily kOptionalFamilies[] = {{"zrblack.", false}, {"zrwhite.", false}, {"hulvex.", true}};

// Used on the root and on each engine's context, in both cases before patterns are read into it. A
// refused setting is only logged and the context is used without it.
void SetPagingFlag(SKHandle context) {
    if (sctrl_orve_paging_enable) {
        int rc = SKSetConfig(context, kPagingFlag, kPagingValue);
        if (rc != 0) XELD_LOG(LOG_ERR, "SKSetConfig() SKCFG_PAGING_FLAG failed =0X%X", (unsigned)rc);
    } else {
        XELD_LOG(LOG_NOTICE, "Disable SKCFG_PAGING_FLAG");
    }
}

// Opening with "w" empties the file. This has to come before the first ReadFamily, which calls
// save_pattern_info for each family it loads.
void ClearPatternInfo() {
    // Written without following a link and only as a regular file: a FIFO there hung the start.
    FILE *file = xeld_fopen_regular(SCTRL_PATTERN_INFO_FILE, "w", nullptr);
    if (file == nullptr) {
        XELD_LOG(LOG_WARNING, "clear pattern info failed\n");
        return;
    }
    fclose(file);
}

// Asks twice, first without and then with validation, so the log can tell a missing file from one
// that is found but does not validate. Results other than 0 and SK_RC_NOT_FOUND are not logged.
void LogNewestPattern(const char *family) {
    static const char *const kKinds[] = {"no validate", "validate"};
    for (int32_t validate = 0; validate <= 1; validate++) {
        SKPatternDesc desc = {};
        int rc = SKGetLastPattern(SCTRL_PATTERN_DIR, family, &desc, validate);
        if (rc == SK_RC_NOT_FOUND)
            XELD_LOG(LOG_ERR, "(%s) Cannot find pattern file!", kKinds[validate]);
        else if (rc == 0)
            XELD_LOG(LOG_INFO, "(%s) The newest pattern:%s \tNumber:%d \tStatus:%d", kKinds[validate], desc.pd_FileName,
                     desc.pd_Number, desc.pd_Status);
    }
}

// Logs the versions of the families and compares the patterns' major types with the malware
// type table; nothing depends on the outcome.
void ShowPatternVersion(SKHandle root) {
    static const struct {
        const char *family;
        const char *format;
    } kLines[] = {
        {"zuk$bel.", "(1) zuk$bel Ptn Ver = %s"},   {"pelk$oth.", "(2) other Ptn Ver = %s"},
        {"zrblack.", "(3) black Ptn Ver = %s"},     {"zrwhite.", "(4) white Ptn Ver = %s"},
        {"rabq.", "(5) skarv rabq Ptn Ver = %s"},
    };
    XELD_LOG(LOG_CRIT, "[SCAN] SKARV pattern version List (%ld)", (long)root);
    for (const auto &line : kLines) {
        int64_t version = 0;
        // A family that gives no version, such as an optional one that was not read, is logged and
        // skipped; the others still get their line.
        int rc = SKGetPatternProperty(root, SK_PTN_PROPERTY_VERSION, line.family, &version);
        if (rc < 0) {
            XELD_LOG(LOG_ERR, "SKGetPatternProperty() failed = 0X%X", (unsigned)rc);
            continue;
        }
        char text[32];
        am_engine_pattern_version_text(version, text, sizeof text);
        if (XELD_LOG_ENABLED(LOG_CRIT)) {
            // The format comes from the table, so the line is built here and logged through a
            // fixed "%s". The longest format adds 25 characters to at most 31 of version text,
            // which fits in 96 bytes.
            char message[96];
            snprintf(message, sizeof message, line.format, text);
            XELD_LOG(LOG_CRIT, "%s", message);
        }
    }

    SKMajorTypeList list = {0, nullptr};
    // The first call passes no buffer and only learns the count; the second, with ml_Buffer set,
    // fills the entries.
    if (SKGetPatternProperty(root, SK_PTN_PROPERTY_MAJOR_TYPES, nullptr, &list) < 0 || list.ml_Count <= 0) return;
    SKMajorType *majors = static_cast<SKMajorType *>(calloc((size_t)list.ml_Count, sizeof(SKMajorType)));
    if (majors == nullptr) return;
    list.ml_Buffer = majors;
    if (SKGetPatternProperty(root, SK_PTN_PROPERTY_MAJOR_TYPES, nullptr, &list) >= 0) {
        for (int32_t i = 0; i < list.ml_Count; i++) {
            const char *name = majors[i].mt_Name;
            // Stays -1 when no table entry has the same name; the loop ends at the first match.
            int row = -1;
            for (int t = 0; t < XELD_MALWARE_TYPE_COUNT && row < 0; t++)
                if (strcmp(name, sctrl_malware_types[t]) == 0) row = t;
            if (row >= 0)
                XELD_LOG(LOG_INFO, "SKARV(%d)[%s] xeld:(%d)[%s]", majors[i].mt_Id, name, row, sctrl_malware_types[row]);
            else
                XELD_LOG(LOG_ERR, "BUG!!! (%d) Name:%s", majors[i].mt_Id, name);
        }
    }
    free(majors);
}

// Whether the pattern file may be handed to the engine, which opens it by its name: only a regular
// file within the engine's size (a device or a huge sparse file there took the daemon to gigabytes,
// a FIFO held its start). The engine opens the name again and checks it too; this keeps any engine
// call from naming such a file.
bool PatternFileFits(const char *name) {
    const std::string path = std::string(SCTRL_PATTERN_DIR) + "/" + name;
    struct stat st;
    int not_regular = 0;
    // The descriptor serves only to fill st and not_regular, so it is closed at once; both remain
    // valid afterwards.
    const int fd = xeld_open_regular(path.c_str(), O_RDONLY, 0, &st, &not_regular);
    if (fd >= 0) close(fd);
    if (not_regular) {
        XELD_LOG(LOG_ERR, "SKARV pattern %s is not a regular file: skipped", path.c_str());
        return false;
    }
    // A file of exactly SK_PATTERN_FILE_MAX bytes is still accepted.
    if (fd >= 0 && st.st_size > SK_PATTERN_FILE_MAX) {
        XELD_LOG(LOG_ERR, "SKARV pattern %s is too large: %lld bytes, at most %lld: skipped", path.c_str(),
                 (long long)st.st_size, (long long)SK_PATTERN_FILE_MAX);
        return false;
    }
    // Also reached when the file could not be opened for another reason, such as missing
    // permission. That case is left to the engine's own read, whose error ReadFamily logs.
    return true;
}

// Finds and reads the newest file of family into the root; false after logging. The main family's
// newest file is logged once it is judged fit for the engine.
bool ReadFamily(am_eng_info *manager, const char *family, bool main_family) {
    char name[SK_PATTERN_NAME_MAX] = {0};
    if (SKFindNewestPattern(manager->root, SCTRL_PATTERN_DIR, family, name) < 0) {
        if (main_family) LogNewestPattern(family);
        if (main_family)
            XELD_LOG(LOG_ERR, "SKARV pattern not found. %s", family);
        else
            XELD_LOG(LOG_ERR, "SKARV pattern %s not found.", family);
        return false;
    }
    // Has to come before SKReadVirusPattern, which opens the file itself.
    if (!PatternFileFits(name)) return false;
    if (main_family) {
        LogNewestPattern(family);
        XELD_LOG(LOG_NOTICE, "[SCAN] %s%s %s found.", "SKARV pattern ", family, name);
    }
    // The engine is given the family, not the name found above; a source of 0 makes it read from
    // the pattern path, whereas am_engine_new passes the root as source.
    int rc = SKReadVirusPattern(manager->root, 0, family, &manager->pattern_cookie);
    if (rc < 0) {
        XELD_LOG(LOG_ERR, "SKReadVirusPattern() failed. error: %s %d", family, rc);
        return false;
    }
    // Comes last, so only families that were really loaded are recorded.
    save_pattern_info(family, name);
    return true;
}

}  // namespace

const char *am_engine_manager_check(const am_eng_info *manager) {
    return manager != nullptr && manager->tag == SCANCTRL_AM_ENGINE_MANAGER_TYPE ? SCANCTRL_AM_ENGINE_MANAGER_TYPE
                                                                                 : nullptr;
}

const char *am_engine_check(const scanctrl_am_engine *engine) {
    if (engine == nullptr) {
        XELD_LOG(LOG_ERR, "am_engine_check() faile, pam_engine = NULL.");
        return nullptr;
    }
    if (engine->tag != SCANCTRL_AM_ENGINE_TYPE) {
        // The tag of a stranger is not ours to read as a text.
        XELD_LOG(LOG_ERR, "am_engine_check() failed pam_engine=%p (%p)", static_cast<const void *>(engine),
                 static_cast<const void *>(engine->tag));
        return nullptr;
    }
    return SCANCTRL_AM_ENGINE_TYPE;
}

// Builds the root context and loads it. A failure up to and including the main family ends in null
// with everything released; later failures leave a usable manager. It starts without engines,
// which am_engine_new adds.
am_eng_info *am_engine_manager_new(int32_t pelk_enabled, void *pelk_handle) {
    am_eng_info *manager = static_cast<am_eng_info *>(calloc(1, sizeof(am_eng_info)));
    if (manager == nullptr) {
        XELD_LOG(LOG_ERR, "pengine_manager calloc() failed.");
        return nullptr;
    }
    manager->tag = SCANCTRL_AM_ENGINE_MANAGER_TYPE;
    char version[64];
    am_engine_version_text(version, sizeof version);
    XELD_LOG(LOG_CRIT, "[SCAN] SKARV engine: %s", version);

    bool created = SKInit(0, "XEL", 0, &manager->root) == 0;
    // Otherwise the handle stays null from calloc, which am_engine_new takes to mean that there is
    // none to set.
    if (pelk_enabled) manager->pelk_handle = pelk_handle;
    bool ok = created;
    if (!created) XELD_LOG(LOG_ERR, "am_vm_engine_manager_new(): SKInit() failed.");
    if (ok) {
        ClearPatternInfo();
        SetScanEngineVersion(version);
        WriteEngineVersions();
        SetPagingFlag(manager->root);
        if (SKSetPatternPath(manager->root, SCTRL_PATTERN_DIR) != 0) {
            XELD_LOG(LOG_ERR, "am_vm_engine_manager_new(): SKSetPatternPath() failed.");
            ok = false;
        }
    }
    if (ok) {
        // pelk_enabled chooses the main family, and further down it also leaves out "hulvex.".
        const char *family = pelk_enabled ? SCTRL_FAMILY_PELK : SCTRL_FAMILY_VIRUS;
        ok = ReadFamily(manager, family, true);
    }
    if (!ok) {
        // created is kept apart from ok because the root may be quit only if SKInit succeeded,
        // while ok also turns false for later steps.
        if (created) SKQuit(manager->root);
        free(manager);
        return nullptr;
    }
    // A family that cannot be read is left out and the manager goes on: the root keeps the
    // patterns it had, and the main family decides whether scanning is possible.
    for (const OptionalFamily &optional : kOptionalFamilies)
        if (!(optional.without_cloud_only && pelk_enabled)) ReadFamily(manager, optional.prefix, false);
    // Runs after all families have been tried, so the versions logged are those the root ended up
    // with.
    ShowPatternVersion(manager->root);
    // Both lists go into the root before the manager is returned, and so before any engine is
    // built from it.
    load_vasken_list(manager->root, XELD_VASKEN_LIST_VKF_FILE, SK_SOURCE_MAKER_LIST);
    load_vasken_list(manager->root, XELD_VASKEN_LIST_UDF_FILE, SK_SOURCE_USER_LIST);
    return manager;
}

void am_engine_manager_delete(am_eng_info *manager) {
    if (am_engine_manager_check(manager) == nullptr) return;
    // am_engine_delete unlinks the engine from this list, so the loop takes the head each time;
    // stepping through next would follow a freed node.
    while (manager->engines != nullptr) {
        scanctrl_am_engine *engine = static_cast<scanctrl_am_engine *>(manager->engines->data);
        if (am_engine_check(engine) == nullptr) {
            // am_engine_delete returns early for an entry that fails the check and would not
            // unlink it, so without this the loop would never end.
            manager->engines = g_list_delete_link(manager->engines, manager->engines);
            continue;
        }
        am_engine_delete(engine);
    }
    // The engines go first because they share the root's patterns.
    SKQuit(manager->root);
    free(manager);
}

// Gives each record already in the list an engine in this manager. The result is 0 even if some
// could not be built; am_engine_new logs those, and the remaining records are still tried.
int am_vm_engine_manager_start(scanctrl_am_config_manager *config_manager, am_eng_info *manager) {
    if (scanctrl_am_config_manager_check(config_manager) == nullptr) return 0;
    for (GList *item = config_manager->configs; item != nullptr; item = item->next)
        am_engine_new(manager, static_cast<scanctrl_am_config_info *>(item->data));
    return 0;
}

// Builds an engine for one record: a context of its own, then the settings, the root's patterns
// and the scan callbacks. The record and the manager's list are touched only after every step that
// can fail, so neither ever points at a half-built engine.
scanctrl_am_engine *am_engine_new(am_eng_info *manager, scanctrl_am_config_info *info) {
    if (am_engine_manager_check(manager) == nullptr || am_config_info_check(info) == nullptr) return nullptr;
    scanctrl_am_engine *engine = static_cast<scanctrl_am_engine *>(calloc(1, sizeof(scanctrl_am_engine)));
    if (engine == nullptr) {
        XELD_LOG(LOG_ERR, "am_engine_new()(%p)", static_cast<void *>(engine));
        return nullptr;
    }
    engine->tag = SCANCTRL_AM_ENGINE_TYPE;
    engine->config = info;
    engine->manager = manager;
    bool ok = true;
    {
        // The block releases the mutex as soon as the context exists; the settings that follow
        // touch only this engine's own context and need no lock.
        ScopeLock lock(&am_engine_mutex);
        if (SKInit(0, "XEL", 0, &engine->context) < 0) {
            XELD_LOG(LOG_ERR, "am_vm_engine_manager_init(): SKInit() failed.");
            // Zero means no context, so the am_engine_quit_skc call on the failure path skips it.
            engine->context = 0;
            ok = false;
        }
    }
    if (ok) {
        SetPagingFlag(engine->context);
        if (manager->pelk_handle != nullptr) {
            int rc = SKSetConfigEx(engine->context, kPelkHandle, manager->pelk_handle, 0);
            if (rc != 0) {
                XELD_LOG(LOG_ERR, "SKSetConfigEx() failed =0X%X", (unsigned)rc);
                // A refused handle ends the build, unlike the paging flag and platform
                // information, whose failures are only logged.
                ok = false;
            }
        } else {
            XELD_LOG(LOG_INFO, "pengine_manager->m_ppelk_handle == NULL");
        }
    }
    if (ok) {
        SKPlatformInfo platform = {sizeof(SKPlatformInfo), kPlatformNumber, {0, 0, 0}};
        int rc = SKSetConfigEx(engine->context, kPlatformInfo, &platform, 0);
        if (rc == 0) {
            // Cleared before reading back, so the log shows the engine's value and not the one
            // just passed in.
            platform.pi_Platform = 0;
            SKGetConfigEx(engine->context, kPlatformInfo, &platform, 0);
            XELD_LOG(LOG_DEBUG, "SKCFG_PLATFORM_INFO platform=%u", platform.pi_Platform);
        } else {
            XELD_LOG(LOG_ERR, "SKSetConfigEx() SKCFG_PLATFORM_INFO failed =0X%X", (unsigned)rc);
        }
        ScopeLock lock(&am_engine_mutex);
        // Takes the patterns from the root instead of from files, so am_engine_manager_new must
        // have loaded the root first.
        rc = SKReadVirusPattern(engine->context, manager->root, nullptr, nullptr);
        if (rc != 0) {
            XELD_LOG(LOG_ERR, "am_vm_engine_manager_init(): SKReadVirusPattern() failed. error code: %d", rc);
            ok = false;
        }
    }
    if (ok && sctrl_register_scan_callbacks(engine->context) != 0) ok = false;
    if (!ok) {
        XELD_LOG(LOG_ERR, "am_engine_new()(%p)", static_cast<void *>(engine));
        // Takes am_engine_mutex itself; both locked scopes above have ended by now.
        am_engine_quit_skc(engine->context);
        free(engine);
        return nullptr;
    }
    am_engine_set_config(info, engine);
    // The engine built last becomes the record's own. With several objects, the order of the calls
    // therefore decides which engine info->engine names.
    info->engine = engine;
    // The engine holds this reference for as long as it exists; am_engine_delete gives it back.
    am_config_info_ref_inc(info);
    manager->engines = g_list_prepend(manager->engines, engine);
    return engine;
}

// Undoes am_engine_new: quits the context, leaves the manager's list, then drops the reference on
// the record. The record itself is not freed, even when its count reaches 0.
void am_engine_delete(scanctrl_am_engine *engine) {
    if (am_engine_check(engine) == nullptr) return;
    am_engine_quit_skc(engine->context);
    if (engine->manager != nullptr) engine->manager->engines = g_list_remove(engine->manager->engines, engine);
    scanctrl_am_config_info *info = engine->config;
    if (info != nullptr) {
        // The record may already name an engine of another object, and that link must survive.
        if (info->engine == engine) info->engine = nullptr;
        am_config_info_ref_dec(info);
    }
    engine->tag = nullptr;
    free(engine);
}

// Returns the newest engine for the record, as engines are prepended. scanctrl_am_config_remove
// calls it repeatedly and deletes what it finds until null says that none is left.
scanctrl_am_engine *am_engine_find(const am_eng_info *manager, const scanctrl_am_config_info *info) {
    if (manager == nullptr || info == nullptr) return nullptr;
    for (GList *item = manager->engines; item != nullptr; item = item->next) {
        scanctrl_am_engine *engine = static_cast<scanctrl_am_engine *>(item->data);
        if (engine->config == info) return engine;
    }
    return nullptr;
}

// Makes a context from the engine's one, with the engine's patterns. On success the caller owns
// *out and ends it with am_engine_quit_skc; on failure *out is 0, which that function ignores.
int am_engine_clone_skc(SKHandle *out, const scanctrl_am_engine *engine) {
    if (out == nullptr || engine == nullptr) return SCTRL_RC_ENGINE_FAILED;
    *out = 0;
    // Held over both calls, so no other holder of the mutex can create or quit a context between
    // the creation and the pattern sharing.
    ScopeLock lock(&am_engine_mutex);
    int rc = SKInit(0, "XEL", engine->context, out);
    if (rc < 0) {
        XELD_LOG(LOG_ERR, "sctrl_engine_scanfile_local(): SKIinit() failed. error code: %d", rc);
        *out = 0;
        return SCTRL_RC_ENGINE_FAILED;
    }
    rc = SKReadVirusPattern(*out, engine->context, nullptr, nullptr);
    if (rc != 0) {
        XELD_LOG(LOG_ERR, "sctrl_engine_scanfile_local(): SKReadVirusPattern() failed. error code: %d", rc);
        // Calls SKQuit directly because the mutex is already held here and am_engine_quit_skc
        // would take it again.
        SKQuit(*out);
        *out = 0;
        return SCTRL_RC_ENGINE_FAILED;
    }
    return 0;
}

void am_engine_quit_skc(SKHandle context) {
    // Lets failure paths pass a context that was never created; the mutex is not taken for it.
    if (context == 0) return;
    ScopeLock lock(&am_engine_mutex);
    SKQuit(context);
}
