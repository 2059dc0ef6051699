// Scan configuration records: the set of records of one scan-control manager, each record with its
// nine lists split once, and the two matchers the scan pass uses. Tags are compared as pointers,
// never as texts. A record's configuration and arrays never change once it is in the list, so
// scans read them without a lock; the list itself changes only under sctrl_mutex.
#include "scanctrl_am_config.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_objects.h"
#include "xeld_log.h"
#include "xeld_strsplit.h"
#include "xeld_tsan.h"
#include "xeld_wildcard.h"

const char SCANCTRL_AM_CONFIG_INFO_TYPE[] = "scanctrl_am_config_info_t";
const char SCANCTRL_AM_CONFIG_MANAGER_TYPE[] = "scanctrl_am_config_manager_t";

namespace {

// The nine lists of a configuration and the arrays they become, in the record's order.
struct ListField {
    size_t text;   // offset of the list text in xeld_am_config
    size_t array;  // offset of the array in scanctrl_am_config_info
    const char *name;
};
#define SCTRL_LIST(list) {offsetof(xeld_am_config, list), offsetof(scanctrl_am_config_info, list##_array), #list "_array"}
const ListField kLists[] = {
    {offsetof(xeld_am_config, scan_dir_list), offsetof(scanctrl_am_config_info, scan_dir_array), "scan_dir_array"},
    SCTRL_LIST(exception_file_list),
    SCTRL_LIST(exception_dir_list),
    SCTRL_LIST(extlist_ProcessExclude),
    SCTRL_LIST(extlist_ProcessBlock),
    SCTRL_LIST(extlist_Process),
    SCTRL_LIST(mime_typelist_ProcessExclude),
    SCTRL_LIST(mime_typelist_ProcessBlock),
    SCTRL_LIST(mime_typelist_Process),
};
#undef SCTRL_LIST

char *ListText(const xeld_am_config *config, const ListField &field) {
    return *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(config) + field.text);
}
char **&ListArray(scanctrl_am_config_info *info, const ListField &field) {
    return *reinterpret_cast<char ***>(reinterpret_cast<char *>(info) + field.array);
}

// Adds delta by compare-and-swap and fences; the value stored.
int32_t AddCount(int32_t *count, int32_t delta) {
    int32_t old = __atomic_load_n(count, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(count, &old, old + delta, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
#ifndef XELD_TSAN  // ThreadSanitizer models no fences; the sequentially consistent CAS orders alike
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
    return old + delta;
}

}  // namespace

const char *am_config_info_check(const scanctrl_am_config_info *info) {
    return info != nullptr && info->tag == SCANCTRL_AM_CONFIG_INFO_TYPE ? SCANCTRL_AM_CONFIG_INFO_TYPE : nullptr;
}

const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager *manager) {
    return manager != nullptr && manager->tag == SCANCTRL_AM_CONFIG_MANAGER_TYPE ? SCANCTRL_AM_CONFIG_MANAGER_TYPE
                                                                                 : nullptr;
}

scanctrl_am_config_manager *scanctrl_am_config_manager_new(void) {
    scanctrl_am_config_manager *manager =
        static_cast<scanctrl_am_config_manager *>(calloc(1, sizeof(scanctrl_am_config_manager)));
    if (manager == nullptr) {
        XELD_LOG(LOG_ERR, "pconfig_manager calloc() failed.");
        return nullptr;
    }
    manager->tag = SCANCTRL_AM_CONFIG_MANAGER_TYPE;
    return manager;
}

void scanctrl_am_config_manager_delete(scanctrl_am_config_manager *manager) {
    if (scanctrl_am_config_manager_check(manager) == nullptr) {
        XELD_LOG(LOG_ERR, "scanctrl_am_config_manager_check() failed.");
        return;
    }
    for (GList *item = manager->configs; item != nullptr; item = item->next)
        am_config_info_delete(static_cast<scanctrl_am_config_info *>(item->data));
    g_list_free(manager->configs);
    free(manager);
}

int32_t xeld_am_config_get_new_id(scanctrl_am_config_manager *manager) {
    if (manager == nullptr) {
        XELD_LOG(LOG_ERR, "SCTRL object has NOT been initialized.");
        return -1;
    }
    return AddCount(&manager->id_counter, 1);
}

int32_t am_config_grey_flag(const xeld_am_config *config) { return config->cfg_spyware != 0 ? 255 : 0; }

scanctrl_am_config_info *scanctrl_am_config_add(scanctrl_am_config_manager *manager, const xeld_am_config *config) {
    if (scanctrl_am_config_manager_check(manager) == nullptr) {
        XELD_LOG(LOG_ERR, "ERROR xeld_am_config_t_add(): pconfig_manager type error.\n");
        return nullptr;
    }
    if (config == nullptr) {
        XELD_LOG(LOG_ERR, "xeld_am_config_t_add(): pconfig is NULL.");
        return nullptr;
    }
    // A stored copy carries the grey value its engine wrote back; compare as if config had it
    // too, or a configuration with cfg_spyware 0 would never equal its own record. The copy is
    // shallow and local: other modules read the caller's payload.
    xeld_am_config compared = *config;
    compared.cfg_greyarea = am_config_grey_flag(config);
    const guint length = g_list_length(manager->configs);
    for (GList *item = manager->configs; item != nullptr; item = item->next) {
        scanctrl_am_config_info *info = static_cast<scanctrl_am_config_info *>(item->data);
        if (xeld_am_config_t_equal(info->config, &compared)) {
            XELD_LOG(LOG_NOTICE, "scanctrl_am_config_add() old: %d", (int)length);
            return info;
        }
    }

    xeld_am_config *copy = xeld_am_config_copy(config);
    if (copy == nullptr) {
        XELD_LOG(LOG_ERR, "xeld_am_config_t_copy() ERROR.");
        return nullptr;
    }
    // Stored as its engine will set it, so the record equals its configuration whether or not
    // an engine gets built; the write precedes publication.
    copy->cfg_greyarea = am_config_grey_flag(copy);
    scanctrl_am_config_info *info = am_config_info_new(copy);
    if (info == nullptr) {
        xeld_event_free_am_config(copy);
        XELD_LOG(LOG_ERR, "am_config_info_new() ERROR.");
        return nullptr;
    }
    // Older objects that requests still pin get an engine too: a request pinned there before a
    // restart may be given this record and scans only with its own object's engines. The object
    // in use comes last, so that its engine is the record's.
    sctrl_obj *object = sctrl_manager_current(manager->owner);
    if (manager->owner != nullptr)
        for (sctrl_obj *pinned : manager->owner->objs)
            if (pinned != nullptr && pinned != object && pinned->threads > 0 && pinned->engine_manager != nullptr)
                am_engine_new(pinned->engine_manager, info);
    if (object != nullptr && object->engine_manager != nullptr) am_engine_new(object->engine_manager, info);
    manager->configs = g_list_prepend(manager->configs, info);
    XELD_LOG(LOG_NOTICE, "scanctrl_am_config_add() new: %d", (int)(length + 1));
    return info;
}

void scanctrl_am_config_remove(scanctrl_am_config_manager *manager, scanctrl_am_config_info *info) {
    if (scanctrl_am_config_manager_check(manager) == nullptr || am_config_info_check(info) == nullptr) return;
    // Engines of a draining object serve the record too; each unlinks itself from its own list.
    if (manager->owner != nullptr)
        for (sctrl_obj *object : manager->owner->objs) {
            if (object == nullptr || object->engine_manager == nullptr) continue;
            while (scanctrl_am_engine *engine = am_engine_find(object->engine_manager, info)) am_engine_delete(engine);
        }
    if (info->engine != nullptr) am_engine_delete(info->engine);
    manager->configs = g_list_remove(manager->configs, info);
    am_config_info_delete(info);
}

scanctrl_am_config_info *am_config_info_new(xeld_am_config *config) {
    scanctrl_am_config_info *info = static_cast<scanctrl_am_config_info *>(calloc(1, sizeof(scanctrl_am_config_info)));
    if (info == nullptr) {
        XELD_LOG(LOG_ERR, "pconfig_info_new() failed");
        return nullptr;
    }
    info->config = config;
    info->extlist_flags = config->extlist_flags;
    for (const ListField &field : kLists) {
        const char *text = ListText(config, field);
        if (text == nullptr) continue;
        char **array = am_config_strsplit(text, config->list_allow_blank_item);
        if (array == nullptr) {
            XELD_LOG(LOG_NOTICE, "am_config_strsplit() failed");
            continue;
        }
        for (char **entry = array; *entry != nullptr; entry++)
            XELD_LOG(LOG_DEBUG, "add %s [%s]", field.name, *entry);
        ListArray(info, field) = array;
    }
    info->tag = SCANCTRL_AM_CONFIG_INFO_TYPE;
    gettimeofday(&info->created, nullptr);
    info->updated = info->created;
    return info;
}

void am_config_info_delete(scanctrl_am_config_info *info) {
    if (info == nullptr) return;
    const int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
    if (ref > 0) XELD_LOG(LOG_ERR, "pconfig_info_delete() but ref=%d", ref);
    xeld_event_free_am_config(info->config);
    for (const ListField &field : kLists) g_strfreev(ListArray(info, field));
    free(info);
}

int32_t am_config_info_ref_inc(scanctrl_am_config_info *info) { return info ? AddCount(&info->ref, 1) : 0; }

int32_t am_config_info_ref_dec(scanctrl_am_config_info *info) { return info ? AddCount(&info->ref, -1) : 0; }

char **am_config_strsplit(const char *text, int8_t allow_blank) { return xeld_strsplit_list(text, allow_blank); }

int scanctrl_mime_type_matching(const char *mime, char *const *patterns) {
    if (mime == nullptr || patterns == nullptr) return 0;
    for (char *const *pattern = patterns; *pattern != nullptr; pattern++)
        if (match_wildcard_utf8(*pattern, mime)) return 1;
    return 0;
}

const char *scanctrl_get_fname_offset(const char *path, int32_t *sep, int32_t *dot, int32_t *colon) {
    if (path == nullptr) return path;
    for (int32_t i = 0; path[i] != '\0'; i++) {
        char c = path[i];
        if ((c == '/' || c == '\\') && sep) *sep = i + 1;
        else if (c == '.' && dot) *dot = i + 1;
        else if (c == ':' && colon) *colon = i + 1;
    }
    return path;
}
