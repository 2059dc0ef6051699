// Settings of an engine instance, mapped from its configuration record step by step in a fixed
// order. A failing setter is logged and the mapping goes on: settings never fail an instance.
// The only write into the record is the grey value, and only when it differs, which happens
// before the record is published (a restart's rebuild writes nothing into a record scans read).
#include <stdlib.h>
#include <string.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_options.h"
#include "xeld_log.h"

namespace {

// Carries one configuration record over to the context of one engine instance.
// am_engine_set_config walks through the record and passes each value to a small helper that calls
// the engine's setter and logs a refusal, so one bad value does not stop the rest. Extension
// tables are cleared before they are filled, because filling only adds entries. Module options can
// override the three extraction limits, and a few settings are fixed here and do not come from the
// record.
constexpr uint32_t kGreyFlag = 0x3000001u;           // SKCFG_GREY_FLAG
constexpr uint32_t kPolicyCategoryFlag = 0xff000028u;
constexpr uint32_t kVaskenFlag = 0xff000029u;
constexpr uint32_t kMultiDetectionFlag = 0xff00002eu;
constexpr uint32_t kOrveAggressiveLevel = 0x1010002u;
constexpr uint32_t kAfiEventEnable = 0x100fffdu;
constexpr int32_t kAfiPasswordProtected = 25;        // AFI_PW_PROTECT_ID
constexpr uint32_t kRuleExclusion = 0x1010008u;

// Step 1: configuration flag bits 0 to 10 in the engine's flag order.
const struct {
    // An entry has no mask of its own: its position in the table is its bit number in the
    // configuration flags. Inserting or reordering entries would shift the meaning of stored
    // configurations. Flags of 0x9, for example, turn on entries 0 and 3, ACTIVE_SCAN and
    // CLEAN_ZIP.
    int32_t flag;
    const char *name;
} kFlagBits[] = {
    {SK_FLAG_ACTIVE_SCAN, "ACTIVE_SCAN"},       {SK_FLAG_BACKUP_ENCODE, "BACKUP_ENCODE"},
    {SK_FLAG_CLEAN_BACKUP, "CLEAN_BACKUP"},     {SK_FLAG_CLEAN_ZIP, "CLEAN_ZIP"},
    {SK_FLAG_DECODE, "DECODE"},                 {SK_FLAG_ENCRYPT_TEMP_FILE, "ENCRYPT_TEMP_FILE"},
    {SK_FLAG_EXPAND_LITE, "EXPAND_LITE"},       {SK_FLAG_EXTRACT_AMG, "EXTRACT_AMG"},
    {SK_FLAG_EXTRACT_ARCHIVE, "EXTRACT_ARCHIVE"}, {SK_FLAG_KEEP_DECOMPRESSED_FILE, "KEEP_DECOMPRESSED_FILE"},
    {SK_FLAG_LOG, "LOG"},
};

// Step 5: flags from configuration bits 14 to 18.
const struct {
    int32_t flag;
    // Here the mask is explicit, so the order of this table does not decide which bit is read.
    uint32_t bit;
    const char *name;
} kScanFlags[] = {
    {SK_FLAG_RED_ALERT, SFLAG_RED_ALERT, "RED_ALERT"},
    {SK_FLAG_SCAN_BP, SFLAG_SCAN_BP, "SCAN_BP"},
    {SK_FLAG_SCAN_MEMORY, SFLAG_SCAN_MEMORY, "SCAN_MEMORY"},
    {SK_FLAG_SMART_DECOMPRESS, SFLAG_SMART_DECOMPRESS, "SMART_DECOMPRESS"},
    {SK_FLAG_DRAVIK, SFLAG_DRAVIK, "DRAVIK"},
};

void SetFlag(SKHandle context, int32_t flag, int32_t value, const char *name) {
    // Flags and limits count as failed only below zero, whereas SetConfig takes any nonzero result
    // as a failure. Keep the two tests apart when adding a setter.
    if (SKSetFlag(context, flag, value) < 0) XELD_LOG(LOG_ERR, "am_engine_set_config() failed: %s", name);
}

void SetConfig(SKHandle context, uint32_t id, int32_t value, const char *name) {
    if (SKSetConfig(context, id, value) != 0) XELD_LOG(LOG_ERR, "am_engine_set_config() failed: %s", name);
}

void SetLimit(SKHandle context, int32_t limit, int64_t value, const char *name) {
    if (SKSetLimit(context, limit, value) < 0) XELD_LOG(LOG_ERR, "am_engine_set_config() failed: %s", name);
}

void FillExtTable(SKHandle context, int32_t table, char *const *entries, const char *name) {
    // The array ends with a null pointer, and a null array counts as empty. Entries are added to
    // what the table already holds, so the caller clears it first. A refused entry is logged and
    // the next one is still tried.
    for (char *const *entry = entries; entry && *entry; entry++)
        if (SKAddExtTable(context, table, *entry) < 0)
            XELD_LOG(LOG_ERR, "am_engine_set_config(): SKAddExtTable(%s) failed: %s", name, *entry);
}

// Step 8: the module option when set, else the configuration's value.
void SetExtractLimit(SKHandle context, int32_t limit, int32_t option, int32_t configured, const char *name) {
    // Only -1 means that the option is unset. Any other value, 0 included, replaces the configured
    // one: with option 500 and a configured 100, the engine is given 500.
    if (option == -1) {
        SetLimit(context, limit, configured, name);
        return;
    }
    SetLimit(context, limit, option, name);
    int64_t value = 0;
    // Read back so that the log shows the limit the engine really holds, which may differ from the
    // option if the setter refused it.
    SKGetLimit(context, limit, &value);
    XELD_LOG(LOG_INFO, "am_engine_set_config(): %s=%lld", name, (long long)value);
}

void AddRuleExclusions(SKHandle context, const char *text) {
    // strtok_r overwrites separators with terminators, so it works on a copy and the record's own
    // text stays whole.
    char *copy = strdup(text);
    if (copy == nullptr) {
        XELD_LOG(LOG_ERR, "Add ORVE rule exclusion failed, rule_name=%s", text);
        return;
    }
    char *save = nullptr;
    // Empty pieces are skipped: "R1;;R2" gives R1 and R2. Names are not trimmed, so a space next
    // to a semicolon becomes part of the rule name.
    for (char *token = strtok_r(copy, ";", &save); token != nullptr; token = strtok_r(nullptr, ";", &save)) {
        if (SKSetConfigEx(context, kRuleExclusion, token, 0) != 0)
            XELD_LOG(LOG_ERR, "Add ORVE rule exclusion failed, rule_name=%s", token);
        else
            XELD_LOG(LOG_INFO, "[SCAN] successfull set exclusion rule %s", token);
    }
    free(copy);
}

}  // namespace

void am_engine_set_config(scanctrl_am_config_info *info, scanctrl_am_engine *engine) {
    if (am_config_info_check(info) == nullptr || engine == nullptr) return;
    xeld_am_config *c = info->config;
    const SKHandle ctx = engine->context;

    // The shift and mask give exactly 0 or 1, and a clear bit is sent as 0 too, so each flag of
    // the table is set explicitly.
    for (size_t bit = 0; bit < sizeof kFlagBits / sizeof kFlagBits[0]; bit++)
        SetFlag(ctx, kFlagBits[bit].flag, (c->flags >> bit) & 1u, kFlagBits[bit].name);
    SetFlag(ctx, SK_FLAG_PROCESS_ALL_FILES, 1, "PROCESS_ALL_FILES");
    // This table is emptied and not filled again here; the record's extension lists go only to the
    // archive tables below.
    if (SKClearExtTable(ctx, SK_EXT_PROCESS_EXCLUDE) < 0)
        XELD_LOG(LOG_ERR, "am_engine_set_config(): SKClearExtTable(PROCESS_EXCLUDE) failed.");

    const bool lists_steer_archives = (info->extlist_flags & 0x1u) != 0;
    // Three cases follow from the switch bit and the lists. With the bit set and a process list,
    // only that list is given for archives, and an exclusion list is ignored. With the bit set and
    // no process list, all files are on and the exclusions apply. With the bit clear, all files
    // are on and neither list is used.
    if (info->extlist_Process_array != nullptr && lists_steer_archives) {
        SetFlag(ctx, SK_FLAG_PROCESS_ALL_FILES_IN_ARC, 0, "PROCESS_ALL_FILES_IN_ARC");
        if (SKClearExtTable(ctx, SK_EXT_ARC_PROCESS) < 0)
            XELD_LOG(LOG_ERR, "am_engine_set_config(): SKClearExtTable(ARC_PROCESS) failed.");
        FillExtTable(ctx, SK_EXT_ARC_PROCESS, info->extlist_Process_array, "ARC_PROCESS");
        XELD_LOG(LOG_INFO, "Disable all files flag in compressed file.");
    } else {
        SetFlag(ctx, SK_FLAG_PROCESS_ALL_FILES_IN_ARC, 1, "PROCESS_ALL_FILES_IN_ARC");
        // Cleared even when nothing will be added, so that entries from an earlier mapping do not
        // stay in force.
        if (SKClearExtTable(ctx, SK_EXT_ARC_PROCESS_EXCLUDE) < 0)
            XELD_LOG(LOG_ERR, "am_engine_set_config(): SKClearExtTable(ARC_PROCESS_EXCLUDE) failed.");
        if (info->extlist_ProcessExclude_array != nullptr && lists_steer_archives)
            FillExtTable(ctx, SK_EXT_ARC_PROCESS_EXCLUDE, info->extlist_ProcessExclude_array, "ARC_PROCESS_EXCLUDE");
        XELD_LOG(LOG_INFO, "Enable all files flag in compressed file.");
    }

    // A masked bit such as 1 << 14 is reduced to 1 before it reaches the setter.
    for (const auto &scan : kScanFlags) SetFlag(ctx, scan.flag, (c->flags & scan.bit) ? 1 : 0, scan.name);
    // The value is passed on unchecked; the engine judges the range, and a refusal leaves only the
    // log line.
    if (SKSetDecompressLayer(ctx, c->scanlayer_decompress) < 0)
        XELD_LOG(LOG_ERR, "am_engine_set_config(): SKSetDecompressLayer() failed. (It should be 1~20) value: %d",
                 c->scanlayer_decompress);
    if (SKSetOleEmbedLayer(ctx, c->scanlayer_ole) < 0)
        XELD_LOG(LOG_ERR, "am_engine_set_config(): SKSetOleEmbedLayer() failed. value: %d", c->scanlayer_ole);
    SetExtractLimit(ctx, SK_LIMIT_EXTRACT_FILE_COUNT, sctrl_extract_file_count, c->extract_file_count,
                    "EXTRACT_FILE_COUNT");
    SetExtractLimit(ctx, SK_LIMIT_EXTRACT_FILE_RATIO, sctrl_extract_file_ratio, c->extract_file_ratio,
                    "EXTRACT_FILE_RATIO");
    SetExtractLimit(ctx, SK_LIMIT_EXTRACT_FILE_SIZE, sctrl_extract_file_size, c->extract_file_size,
                    "EXTRACT_FILE_SIZE");

    // The engine gets the value worked out by am_config_grey_flag, not the raw cfg_greyarea, and
    // the record is then brought into line with it.
    const int32_t grey = am_config_grey_flag(c);
    SetConfig(ctx, kGreyFlag, grey, "SKCFG_GREY_FLAG");
    if (c->cfg_greyarea != grey) c->cfg_greyarea = grey;

    SetConfig(ctx, 0x11000001u, c->cfg_product_id, "SKCFG_PRODUCT_ID");
    SetConfig(ctx, 0x22000001u, c->cfg_PETrapSensitivity, "SKCFG_PETRAP_SENSITIVITY");
    SetConfig(ctx, 0xff000002u, c->cfg_ScriptPatternOption, "SKCFG_PTN_OPTION_FLAG");
    SetConfig(ctx, 0xff000003u, c->cfg_MailTrap, "SKCFG_MAILTRAP_FLAG");
    SetConfig(ctx, 0xff000007u, c->cfg_aggressive, "SKCFG_AGGRESSIVE_FLAG");
    // Fixed at 1 whatever the record says, like the multi-detection setting further down.
    SetConfig(ctx, kPolicyCategoryFlag, 1, "SKCFG_POLICY_CATEGORY_FLAG");

    if (SKSetPath(ctx, SK_PATH_VIRUS_HOSPITAL, c->path_hospital) < 0)
        XELD_LOG(LOG_ERR, "am_engine_set_config(): SKSetPath(VIRUS_HOSPITAL) failed.");
    if (SKSetPath(ctx, SK_PATH_TEMP, c->path_tmp) < 0) XELD_LOG(LOG_ERR, "am_engine_set_config(): SKSetPath(TEMP) failed.");
    SetLimit(ctx, SK_LIMIT_HEURISTIC_LEVEL, c->heuristic_level, "HEURISTIC_LEVEL");
    SetLimit(ctx, SK_LIMIT_MEMORY_DECOMPRESS_SIZE, c->memory_decompress_size, "MEMORY_DECOMPRESS_SIZE");
    SetLimit(ctx, SK_LIMIT_VERBOSE_LEVEL, c->verbose_level, "VERBOSE_LEVEL");
    SetFlag(ctx, SK_FLAG_STRIP_MACRO, c->cfg_strip_macro ? 1 : 0, "STRIP_MACRO");
    // The engine is queried only when the line will be printed. The flag shown was set from
    // configuration bit 9 in the first loop.
    if (XELD_LOG_ENABLED(LOG_DEBUG)) {
        int32_t keep = 0;
        SKGetFlag(ctx, SK_FLAG_KEEP_DECOMPRESSED_FILE, &keep);
        XELD_LOG(LOG_DEBUG, "am_engine_set_config(): KEEP_DECOMPRESSED_FILE=%d", keep);
    }

    // Kept in the instance only; no setter passes the scan mode to the context.
    engine->scan_mode = c->scan_mode;
    SetFlag(ctx, SK_FLAG_SCAN_MACRO, c->cfg_scanole ? 1 : 0, "SCAN_MACRO");
    // Sent only when enabled. Otherwise no call is made and the context keeps the value it has.
    if (c->soDetectionEnabled) SetConfig(ctx, kVaskenFlag, 1, "SKCFG_VASKEN_FLAG");
    SetConfig(ctx, kMultiDetectionFlag, 1, "SKCFG_ENABLE_MULTI_DETECTION_FLAG");
    SetConfig(ctx, kOrveAggressiveLevel, c->cfg_orve_aggressive_level, "SKCFG_ORVE_AGGRESSIVE_LEVEL");
    SetConfig(ctx, kAfiEventEnable, kAfiPasswordProtected, "SKCFG_AFI_EVENT_ENABLE");
    // The switch alone is not enough: the null test protects the strdup in AddRuleExclusions,
    // which needs a string.
    if (c->orve_rule_exclusion_enabled && c->orve_rule_exclusion != nullptr)
        AddRuleExclusions(ctx, c->orve_rule_exclusion);
}
