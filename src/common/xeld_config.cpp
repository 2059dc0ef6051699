// Configuration records: construction with defaults, deep copy, equality and dump of a scan
// configuration, and the release functions. A record owns its texts; the engine paths of a scan
// configuration point at the shared constants below and are never freed.
#include "xeld_config.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "xeld_alloc.h"
#include "xeld_log.h"

// Layouts on x86_64: the outside readers take the records as they are.
static_assert(sizeof(xeld_am_config) == 408, "xeld_am_config layout");
// These checks see the total size only: exchanging two fields of equal size would pass here and
// still break the readers.
static_assert(sizeof(xeld_vm_config) == 352, "xeld_vm_config layout");
static_assert(sizeof(xeld_proxy_config) == 40, "xeld_proxy_config layout");
static_assert(sizeof(xeld_global_config) == 520, "xeld_global_config layout");

// Shared by address: xeld_event_new_am_config stores pointers to these arrays and
// same_engine_block compares the pointers, so two configurations with default paths match. The
// paths are relative and depend on the working directory of the process.
const char xeld_am_path_hospital[] = "./skarv/hospital";
const char xeld_am_path_tmp[] = "./skarv/tmp";
const char xeld_am_path_extract[] = "./skarv/extract";
const char xeld_am_path_log[] = "./skarv/log";

// The array takes its size from XELD_FEATURE_COUNT. More entries than that do not compile, while
// fewer leave zeroed entries at the end, so the constant and the list must change together.
const xeld_feature_bit xeld_feature_bits[XELD_FEATURE_COUNT] = {
    {"AC", XELD_FEATURE_AC},     {"AM", XELD_FEATURE_AM},   {"DPI", XELD_FEATURE_DPI},
    {"FW", XELD_FEATURE_FW},     {"ICAP", XELD_FEATURE_ICAP}, {"IM", XELD_FEATURE_IM},
    {"LI", XELD_FEATURE_LI},     {"RELAY", XELD_FEATURE_RELAY}, {"SAP", XELD_FEATURE_SAP},
    {"FOM", XELD_FEATURE_FOM},   {"SENSOR", XELD_FEATURE_SENSOR},
};

namespace {

// Calls visit(char *&) on every text a scan configuration owns.
template <typename Visit>
void for_each_owned_text(xeld_am_config *c, Visit visit) {
    // One list serves both release and copy. An owned text missing here would leak when the record
    // is released, and a copied record would share it with its source. The engine paths must stay
    // out, as the release would hand constants to free.
    char **texts[] = {
        &c->extlist_ArchProcessExclude, &c->extlist_ArchProcessBlock, &c->extlist_ArchProcess,
        &c->extlist_ProcessExclude, &c->extlist_ProcessBlock, &c->extlist_Process,
        &c->scan_dir_list, &c->exception_file_list, &c->exception_dir_list,
        &c->exception_proc_list, &c->extra_text_1, &c->extra_text_2, &c->extra_text_3,
        &c->mime_typelist_ProcessExclude, &c->mime_typelist_ProcessBlock,
        &c->mime_typelist_Process, &c->orve_rule_exclusion, &c->bmConfig.path_exclusion,
        &c->bmConfig.rule_exclusion,
    };
    for (char **text : texts)
        visit(*text);
}

// Calls visit(char *&) on every text a global configuration owns, the proxies' texts included.
template <typename Visit>
void for_each_owned_text(xeld_global_config *g, Visit visit) {
    // The texts inside wenlo_proxy and kvn_proxy and the pelk_servers array are not listed here;
    // xeld_event_free_global_config releases them in separate steps.
    char **texts[] = {
        &g->pelk_global_server, &g->proxy_addr, &g->proxy_auth_user, &g->proxy_auth_pass,
        &g->kvn_guid, &g->agent_guid, &g->host_guid, &g->host_name, &g->tenant_guid,
        &g->tenant_name, &g->company_id, &g->wenlo_server, &g->database_key, &g->agent_version,
        &g->agent_harden_password, &g->qel_host_guid, &g->qel_tenant_guid, &g->qel_inv_url,
        &g->qel_hardcode_device_key, &g->qel_device_key, &g->qel_backend_url, &g->qel_device_id,
        &g->qel_server_key, &g->fast_track_status, &g->rts_skip_fs_types, &g->cpu_usage,
        &g->sys_root_ca, &g->filter_driver_ver, &g->vfs_filter_driver_ver,
    };
    // The visitor gets a reference to the pointer in the record, not a copy of it, so it could
    // also replace the text in place.
    for (char **text : texts)
        visit(*text);
}

// Two absent texts are equal, while an absent text differs from any present one, even an empty
// one. The NULL test has to come first because strcmp does not accept NULL.
bool same_text(const char *a, const char *b) {
    if (a == NULL || b == NULL)
        return a == b;
    return strcmp(a, b) == 0;
}

// The block from flags to scan_mode, compared field by field so that padding never counts.
bool same_engine_block(const xeld_am_config *a, const xeld_am_config *b) {
// Naming the field once keeps both sides on the same field. For the engine paths this compares
// addresses, which suits the shared constants: a path with the same text at another address counts
// as different.
#define SAME(field) (a->field == b->field)
// == on two arrays would compare their addresses, so the contents are compared over the array's
// full size.
#define SAME_BYTES(field) (memcmp(a->field, b->field, sizeof(a->field)) == 0)
    return SAME(flags) && SAME(scanlayer_decompress) && SAME(scanlayer_msg) &&
           SAME(scanlayer_ole) && SAME(scanlayer_rtf) && SAME(extract_file_count) &&
           SAME(extract_file_ratio) && SAME(extract_file_size) && SAME(cfg_spyware) &&
           SAME(cfg_greyarea) && SAME(cfg_product_id) && SAME(cfg_PETrapSensitivity) &&
           SAME(cfg_ScriptPatternOption) && SAME(cfg_MailTrap) && SAME(cfg_aggressive) &&
           SAME(cfg_strip_macro) && SAME(path_hospital) && SAME(path_tmp) &&
           SAME(path_extract) && SAME(path_log) && SAME(heuristic_level) &&
           SAME(memory_decompress_size) && SAME(verbose_level) && SAME(active_action_enable) &&
           SAME(action_1st) && SAME(action_2nd) && SAME(action_other) && SAME(action_generic) &&
           SAME_BYTES(first_action_by_type) && SAME_BYTES(second_action_by_type) &&
           SAME(cfg_scanole) && SAME(cfg_scanole_exploit) && SAME(cfg_scan_network_dir) &&
           SAME(cpu_limit) && SAME(cpu_usage_level) && SAME(extlist_flags) && SAME(scan_mode);
#undef SAME
#undef SAME_BYTES
}

// Dump lines; each XELD_LOG tests the debug bit again.
void dump_int(const char *label, long value) { XELD_LOG(LOG_DEBUG, "[AmConfig] %s %ld", label, value); }
// Passing NULL to %s is undefined behaviour, so an absent text is printed as a fixed word.
void dump_text(const char *label, const char *value) {
    XELD_LOG(LOG_DEBUG, "[AmConfig] %s %s", label, value ? value : "(null)");
}
void dump_hex(const char *label, uint32_t value) { XELD_LOG(LOG_DEBUG, "[AmConfig] %s %08X", label, value); }
// Prints 1 or 0 whatever the position of the bit: flags 0x06 tested with bit 0x04 gives 1 and not
// 4.
void dump_flag(const char *label, uint32_t flags, uint32_t bit) {
    XELD_LOG(LOG_DEBUG, "[AmConfig] %s  %d", label, (flags & bit) ? 1 : 0);
}

}  // namespace

// Offers the comparison under a name with external linkage; same_text is local to this unit.
bool equal_values(const char *a, const char *b) { return same_text(a, b); }

// Fields not set below keep the zeros of the allocation, so the owned lists start as NULL, meaning
// absent. The caller owns the record and releases it with xeld_event_free_am_config.
xeld_am_config *xeld_event_new_am_config(void) {
    xeld_am_config *c = static_cast<xeld_am_config *>(xeld_calloc(1, sizeof(xeld_am_config)));
    if (c == NULL) {
        XELD_LOG(LOG_ERR, "xeld_event_new_am_config(): calloc() failed.");
        return NULL;
    }
    c->flags = XELD_AM_CONFIG_DEFAULT_FLAGS;
    c->scanlayer_decompress = 20;
    c->scanlayer_msg = 5;
    c->scanlayer_ole = 20;
    c->scanlayer_rtf = 5;
    c->extract_file_count = 10;
    // The largest signed 32-bit value, 2^31 - 1; adding to it in 32 bits would overflow.
    c->extract_file_size = 2147483647;
    c->cfg_spyware = 1;
    c->cfg_greyarea = 255;
    c->cfg_product_id = 2;
    c->cfg_PETrapSensitivity = 1;
    c->cfg_MailTrap = 1;
    c->cfg_aggressive = 1;
    // These fields are not freed with the record, so a heap text stored in one of them would leak
    // unless its producer frees it.
    c->path_hospital = xeld_am_path_hospital;
    c->path_tmp = xeld_am_path_tmp;
    c->path_extract = xeld_am_path_extract;
    c->path_log = xeld_am_path_log;
    c->heuristic_level = 2;
    c->memory_decompress_size = 409600;
    c->active_action_enable = 1;
    c->action_1st = XELD_ACTION_PASS;
    c->action_2nd = XELD_ACTION_PASS;
    // memset repeats one byte over the whole array, so every element gets the action code only as
    // long as the elements are one byte wide or the code is the same in all its bytes. The arrays
    // of the ORVE levels below depend on this too.
    memset(c->first_action_by_type, XELD_ACTION_PASS, sizeof(c->first_action_by_type));
    memset(c->second_action_by_type, XELD_ACTION_PASS, sizeof(c->second_action_by_type));
    c->cfg_scanole = 1;
    c->cfg_scanole_exploit = 1;
    c->cfg_scan_network_dir = 1;
    c->cpu_usage_level = 3;
    c->extlist_flags = 1;
    c->scan_mode = 3;
    c->cfg_orve_aggressive_level = 4;
    memset(c->action_orve_level, XELD_ACTION_PASS, sizeof(c->action_orve_level));
    memset(c->action2_orve_level, XELD_ACTION_PASS, sizeof(c->action2_orve_level));
    c->overwrite_vkf_act = XELD_ACTION_NONE;
    c->overwrite_udf_act = XELD_ACTION_NONE;
    c->cfg_orve_detection_level = 2;
    c->cfg_orve_prevention_level = 2;
    return c;
}

// Takes void * and accepts NULL, so it can be called on empty slots of a VM's array and on a
// half-made copy.
void xeld_event_free_am_config(void *config) {
    xeld_am_config *c = static_cast<xeld_am_config *>(config);
    if (c == NULL)
        return;
    // The pointers are not cleared here, because the record that holds them is freed right after.
    for_each_owned_text(c, [](char *&text) { free(text); });
    free(c);
}

// Works in two steps: a struct assignment carries over all fields, then the owned texts are
// replaced by duplicates. A new plain field therefore needs no work here, and a new owned text
// needs only its entry in for_each_owned_text. The caller owns the copy.
xeld_am_config *xeld_am_config_copy(const xeld_am_config *config) {
    if (config == NULL) {
        XELD_LOG(LOG_ERR, "xeld_am_config_t_copy(): pold_config is NULL.");
        return NULL;
    }
    xeld_am_config *copy = static_cast<xeld_am_config *>(xeld_calloc(1, sizeof(xeld_am_config)));
    if (copy == NULL) {
        XELD_LOG(LOG_ERR, "xeld_am_config_t_copy(): calloc() failed.");
        return NULL;
    }
    *copy = *config;
    // Every owned text is replaced by a duplicate; a copy that runs out of memory part-way is
    // freed whole instead of being returned with texts that still belong to the source.
    bool complete = true;
    // The list is walked to its end even after a failure, since every owned text must stop
    // pointing at the source before the copy may be released.
    for_each_owned_text(copy, [&complete](char *&text) {
        // At this point the field still holds the source's pointer. It is kept to duplicate from
        // and to tell an absent text from a failed duplicate.
        const char *source = text;
        // After the first failure the remaining texts become NULL. If the third duplicate fails,
        // two duplicates and otherwise NULL are left, so the release below frees those two and
        // nothing of the source.
        text = complete ? xeld_strdup(source) : NULL;
        if (source != NULL && text == NULL)
            complete = false;
    });
    if (!complete) {
        XELD_LOG(LOG_ERR, "xeld_am_config_t_copy(): strdup() failed.");
        xeld_event_free_am_config(copy);
        return NULL;
    }
    // The path pointers came over with the assignment and are shared, not duplicated. A source
    // without one of these paths gets the default in its copy, so xeld_am_config_t_equal then
    // reports the two as different.
    if (copy->path_hospital == NULL)
        copy->path_hospital = xeld_am_path_hospital;
    if (copy->path_log == NULL)
        copy->path_log = xeld_am_path_log;
    if (copy->path_tmp == NULL)
        copy->path_tmp = xeld_am_path_tmp;
    return copy;
}

// Returns 1 for equal and 0 otherwise, in three stages: identity, lists and ORVE settings first,
// then the engine block, then the wildcard switch. A NULL argument gives 0, even when both are
// NULL.
int xeld_am_config_t_equal(const xeld_am_config *a, const xeld_am_config *b) {
    if (a == NULL) {
        XELD_LOG(LOG_ERR, "[AmConfig] xeld_am_config_t_equal(): a is NULL.");
        return 0;
    }
    if (b == NULL) {
        XELD_LOG(LOG_ERR, "[AmConfig] xeld_am_config_t_equal(): b is NULL.");
        return 0;
    }
    // Owned texts are compared by content, so a configuration and its copy match although their
    // blocks differ. The chain stops at the first difference, with plain numbers tested before the
    // longer lists.
    bool same = a->config_id == b->config_id &&
                a->list_allow_blank_item == b->list_allow_blank_item &&
                same_text(a->exception_dir_list, b->exception_dir_list) &&
                same_text(a->scan_dir_list, b->scan_dir_list) &&
                same_text(a->exception_file_list, b->exception_file_list) &&
                same_text(a->exception_proc_list, b->exception_proc_list) &&
                same_text(a->extlist_ArchProcess, b->extlist_ArchProcess) &&
                same_text(a->extlist_ArchProcessExclude, b->extlist_ArchProcessExclude) &&
                same_text(a->extlist_Process, b->extlist_Process) &&
                same_text(a->extlist_ProcessBlock, b->extlist_ProcessBlock) &&
                same_text(a->extlist_ProcessExclude, b->extlist_ProcessExclude) &&
                equal_values(a->extra_text_3, b->extra_text_3) &&
                equal_values(a->extra_text_1, b->extra_text_1) &&
                equal_values(a->mime_typelist_Process, b->mime_typelist_Process) &&
                equal_values(a->mime_typelist_ProcessBlock, b->mime_typelist_ProcessBlock) &&
                equal_values(a->mime_typelist_ProcessExclude, b->mime_typelist_ProcessExclude) &&
                a->cfg_orve_aggressive_level == b->cfg_orve_aggressive_level &&
                a->soDetectionEnabled == b->soDetectionEnabled &&
                a->soSubmissionEnabled == b->soSubmissionEnabled &&
                same_text(a->orve_rule_exclusion, b->orve_rule_exclusion) &&
                a->orve_rule_exclusion_enabled == b->orve_rule_exclusion_enabled &&
                a->cfg_orve_detection_level == b->cfg_orve_detection_level &&
                a->cfg_orve_prevention_level == b->cfg_orve_prevention_level &&
                memcmp(a->action_orve_level, b->action_orve_level, sizeof(a->action_orve_level)) == 0 &&
                memcmp(a->action2_orve_level, b->action2_orve_level, sizeof(a->action2_orve_level)) == 0 &&
                a->overwrite_vkf_act == b->overwrite_vkf_act &&
                a->overwrite_udf_act == b->overwrite_udf_act && a->hash_flags == b->hash_flags &&
                a->maxHashFileSizeMB == b->maxHashFileSizeMB &&
                same_text(a->bmConfig.path_exclusion, b->bmConfig.path_exclusion);
    if (!same)
        return 0;
    // Kept apart from the chain above so that a difference in the engine block leaves a log line;
    // differences in the other stages return 0 silently.
    if (!same_engine_block(a, b)) {
        XELD_LOG(LOG_INFO, "xeld_am_config_t_equal(): flags are not equal!\n");
        return 0;
    }
    return a->exception_proc_wildcard_enabled == b->exception_proc_wildcard_enabled ? 1 : 0;
}

// Returns 0 on every path, so the result says nothing about whether lines were printed.
int dump_am_config(const xeld_am_config *c) {
    // Testing the level once here spares the whole run of calls below when debug logging is off.
    if (c == NULL || !XELD_LOG_ENABLED(LOG_DEBUG))
        return 0;
    XELD_LOG(LOG_DEBUG, "[AmConfig] %s(%p)", "-->dump_am_config", static_cast<const void *>(c));
    // The helpers print the label as it is given, so the marks and the equals sign belong to the
    // label. dump_int takes a long, which lets fields of smaller integer types share it.
    dump_int("==config_id =", c->config_id);
    dump_int("==list_allow_blank_item =", c->list_allow_blank_item);
    dump_text("==scan_dir_list =", c->scan_dir_list);
    dump_text("==extlist_ArchProcessExclude =", c->extlist_ArchProcessExclude);
    dump_text("==extlist_ArchProcessBlock =", c->extlist_ArchProcessBlock);
    dump_text("==extlist_ArchProcess =", c->extlist_ArchProcess);
    dump_text("==extlist_ProcessExclude =", c->extlist_ProcessExclude);
    dump_text("==extlist_ProcessBlock =", c->extlist_ProcessBlock);
    dump_text("==extlist_Process =", c->extlist_Process);
    dump_text("==mime_typelist_ProcessExclude =", c->mime_typelist_ProcessExclude);
    dump_text("==mime_typelist_ProcessBlock =", c->mime_typelist_ProcessBlock);
    dump_text("==mime_typelist_Process =", c->mime_typelist_Process);
    dump_text("==exception_file_list =", c->exception_file_list);
    dump_text("==exception_dir_list =", c->exception_dir_list);
    dump_text("==exception_proc_list =", c->exception_proc_list);
    dump_int("==exception_proc_wildcard_enabled =", c->exception_proc_wildcard_enabled);
    XELD_LOG(LOG_DEBUG, "[AmConfig] %s  %08X", "==flags =", c->flags);
    // Breaks single bits out of the flags word printed just above; bits without a line here can
    // still be read from its hex value.
    dump_flag("==SFLAG_ACTIVE_SCAN =", c->flags, SFLAG_ACTIVE_SCAN);
    dump_flag("==SFLAG_PROCESS_ALL_FILE =", c->flags, SFLAG_PROCESS_ALL_FILE);
    dump_flag("==SFLAG_EXTRACT_ARCHIVE =", c->flags, SFLAG_EXTRACT_ARCHIVE);
    dump_flag("==SFLAG_EXPAND_LITE =", c->flags, SFLAG_EXPAND_LITE);
    dump_int("==scanlayer_decompress =", c->scanlayer_decompress);
    dump_int("==scanlayer_msg =", c->scanlayer_msg);
    dump_int("==scanlayer_ole =", c->scanlayer_ole);
    dump_int("==scanlayer_rtf =", c->scanlayer_rtf);
    dump_int("==extract_file_count =", c->extract_file_count);
    dump_int("==extract_file_ratio =", c->extract_file_ratio);
    dump_int("==extract_file_size =", c->extract_file_size);
    dump_int("==cfg_spyware =", c->cfg_spyware);
    dump_int("==cfg_greyarea =", c->cfg_greyarea);
    // dump_hex takes an unsigned value, hence the cast; the default of 2 prints as 00000002.
    dump_hex("==cfg_product_id =", static_cast<uint32_t>(c->cfg_product_id));
    dump_int("==cfg_PETrapSensitivity =", c->cfg_PETrapSensitivity);
    dump_int("==cfg_ScriptPatternOption =", c->cfg_ScriptPatternOption);
    dump_int("==cfg_MailTrap =", c->cfg_MailTrap);
    dump_int("==cfg_aggressive =", c->cfg_aggressive);
    dump_int("==cfg_orve_detection_level=", c->cfg_orve_detection_level);
    dump_int("==cfg_orve_prevention_level=", c->cfg_orve_prevention_level);
    dump_int("==ORVE rule exclusion enabled =", c->orve_rule_exclusion_enabled);
    dump_text("==ORVE rule exclusion =", c->orve_rule_exclusion);
    dump_int("==cfg_orve_aggressive_level=", c->cfg_orve_aggressive_level);
    dump_int("==soDetectionEnabled=", c->soDetectionEnabled);
    dump_int("==soSubmissionEnabled=", c->soSubmissionEnabled);
    dump_text("==path_hospital =", c->path_hospital);
    dump_text("==path_tmp =", c->path_tmp);
    dump_text("==path_log =", c->path_log);
    dump_int("==heuristic_level =", c->heuristic_level);
    dump_int("==memory_decompress_size =", c->memory_decompress_size);
    dump_int("==verbose_level =", c->verbose_level);
    dump_int("==active_action_enable =", c->active_action_enable);
    dump_int("==action_1st =", c->action_1st);
    dump_int("==action_2nd =", c->action_2nd);
    dump_int("==action_other =", c->action_other);
    dump_int("==action_generic =", c->action_generic);
    // The labels count levels from 1 and the array from 0, so level 4 is element 3.
    dump_int("==action ORVE aggressive level 1 =", c->action_orve_level[0]);
    dump_int("==action ORVE aggressive level 2 =", c->action_orve_level[1]);
    dump_int("==action ORVE aggressive level 3 =", c->action_orve_level[2]);
    dump_int("==action ORVE aggressive level 4 =", c->action_orve_level[3]);
    dump_int("==overwrite_vkf_act =", c->overwrite_vkf_act);
    dump_int("==overwrite_udf_act =", c->overwrite_udf_act);
    dump_int("==scan_mode =", c->scan_mode);
    dump_int("==cpu_usage_level =", c->cpu_usage_level);
    dump_int("==cpu_limit =", c->cpu_limit);
    dump_int("==config->cfg_scanole =", c->cfg_scanole);
    dump_int("==cfg_scanole_exploit =", c->cfg_scanole_exploit);
    dump_text("==BM path exclusion =", c->bmConfig.path_exclusion);
    XELD_LOG(LOG_DEBUG, "[AmConfig] %s(%p)", "<--dump_am_config", static_cast<const void *>(c));
    return 0;
}

// Makes room for count scan configurations without creating them: the slots are NULL until the
// caller fills them. A count of 0 is valid and leaves am_config NULL. The record is released with
// xeld_event_free_vm_config.
xeld_vm_config *xeld_event_new_vm_config(const char *vm_id, int32_t count) {
    // Tested before any allocation, since a negative count converted to an unsigned size would be
    // huge.
    if (count < 0) {
        XELD_LOG(LOG_ERR, "xeld_event_new_vm_config(): invalid count %d.", count);
        return NULL;
    }
    xeld_vm_config *vm = static_cast<xeld_vm_config *>(xeld_calloc(1, sizeof(xeld_vm_config)));
    if (vm == NULL) {
        XELD_LOG(LOG_ERR, "xeld_event_new_vm_config(): calloc() failed.");
        return NULL;
    }
    // At most one byte less than the array is copied into zeroed memory, so uuid ends with a NUL
    // even when vm_id is too long and gets cut. Without a vm_id it stays empty.
    if (vm_id != NULL)
        strncpy(vm->uuid, vm_id, sizeof(vm->uuid) - 1);
    if (count > 0) {
        vm->am_config = static_cast<xeld_am_config **>(xeld_calloc(count, sizeof(xeld_am_config *)));
        if (vm->am_config == NULL) {
            XELD_LOG(LOG_ERR, "xeld_event_new_vm_config(): calloc() failed.");
            // Nothing else hangs on the record yet, so plain free is enough.
            free(vm);
            return NULL;
        }
        // Set only after the array exists, so the count never promises slots that are not there;
        // the release loop relies on it.
        vm->n_am_config = count;
    }
    // The zeros of the allocation would read as index 0, so having no index must be written
    // explicitly.
    vm->schedule_scan_index = XELD_VM_CONFIG_NO_INDEX;
    vm->manual_scan_index = XELD_VM_CONFIG_NO_INDEX;
    // memset stores the low byte of the value in every byte. That agrees with the two assignments
    // above for one-byte elements, or for a value whose bytes are all alike, such as -1.
    memset(vm->realtime_scan_index, XELD_VM_CONFIG_NO_INDEX, sizeof(vm->realtime_scan_index));
    return vm;
}

// Frees the text but not the sensor record: xeld_vm_config holds it by value, so its address is
// not one that free may take. The argument is returned, NULL included.
xeld_sensor_config *xeld_event_free_sensor_config(xeld_sensor_config *sensor) {
    if (sensor != NULL) {
        free(sensor->filteringRulesOverride);
        // Cleared because the record lives on after this call, and a second call must not free the
        // text again.
        sensor->filteringRulesOverride = NULL;
    }
    return sensor;
}

// The VM record owns the configurations in its slots, so one configuration must not sit in two
// slots or in two VM records: it would be freed twice.
void xeld_event_free_vm_config(void *config) {
    xeld_vm_config *vm = static_cast<xeld_vm_config *>(config);
    if (vm == NULL)
        return;
    if (vm->am_config != NULL) {
        // Slots that were never filled are NULL and pass through the release without effect, so a
        // partly filled array is fine here.
        for (int32_t i = 0; i < vm->n_am_config; i++)
            xeld_event_free_am_config(vm->am_config[i]);
        free(vm->am_config);
    }
    xeld_event_free_sensor_config(&vm->sensor);
    free(vm->kernel_exclude_folder);
    free(vm->kernel_exclude_file);
    free(vm->kernel_exclude_process);
    free(vm->kernel_exclude_folder_all);
    free(vm->kernel_exclude_file_all);
    free(vm->kernel_exclude_process_all);
    free(vm);
}

// count is the number of servers to make room for; their slots and all other texts start as NULL
// for the caller to fill with heap copies. With a count of 0 there is no array at all, not one
// holding just the end marker.
xeld_global_config *xeld_event_new_global_config(int32_t count) {
    if (count < 0) {
        XELD_LOG(LOG_ERR, "xeld_event_new_global_config(): invalid count %d.", count);
        return NULL;
    }
    xeld_global_config *g =
        static_cast<xeld_global_config *>(xeld_calloc(1, sizeof(xeld_global_config)));
    if (g == NULL) {
        XELD_LOG(LOG_ERR, "xeld_event_new_global_config(): calloc() failed.");
        return NULL;
    }
    if (count > 0) {
        // One slot more than the servers: the array ends with NULL.
        g->pelk_servers = static_cast<char **>(xeld_calloc(count + 1, sizeof(char *)));
        if (g->pelk_servers == NULL) {
            XELD_LOG(LOG_ERR, "xeld_event_new_global_config(): calloc() failed.");
            free(g);
            return NULL;
        }
        // Holds the number of servers without the end slot: a count of 3 allocates 4 slots and
        // stores 3 here.
        g->n_pelk_server = count;
    }
    return g;
}

// Frees the three texts and leaves the record, which the global configuration holds by value.
void xeld_event_free_proxy_config(xeld_proxy_config *proxy) {
    if (proxy == NULL)
        return;
    free(proxy->address);
    free(proxy->user);
    free(proxy->password);
    // With the pointers cleared, the record can be filled again or released a second time without
    // touching freed memory.
    proxy->address = proxy->user = proxy->password = NULL;
}

void xeld_event_free_global_config(void *config) {
    xeld_global_config *g = static_cast<xeld_global_config *>(config);
    if (g == NULL)
        return;
    // The servers are an array of texts released by its count, so they need a step of their own
    // beside the single texts below.
    xeld_text_array_free(g->pelk_servers, g->n_pelk_server);
    for_each_owned_text(g, [](char *&text) { free(text); });
    // The proxies lie inside g, so their texts must be freed before g itself.
    xeld_event_free_proxy_config(&g->wenlo_proxy);
    xeld_event_free_proxy_config(&g->kvn_proxy);
    free(g);
}
