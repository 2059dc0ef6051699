// A diagnostic that prints an engine context's settings to standard output, section by section,
// every line prefixed "[SKC]". Nothing in the module calls it; it quits the context it is given.
#include <stdio.h>

#include "scanctrl_am_engine.h"
#include "xeld_log.h"

namespace {

// Walks fixed tables of ids and names and asks the engine for the value behind each id, so a
// section's lines and their order come from its table. Dump runs the sections in sequence and
// gives up at the first query that fails, which leaves the earlier lines printed and the later
// ones absent. DumpConfigs serves the two sections whose settings are read through SKGetConfig.
// The entry point flushes what was printed and turns the outcome into 0 or -1.
const struct {
    int32_t id;
    const char *name;
} kFlags[] = {
    {SK_FLAG_ACTIVE_SCAN, "ACTIVE_SCAN"},
    {SK_FLAG_BACKUP_ENCODE, "BACKUP_ENCODE"},
    {SK_FLAG_CLEAN_BACKUP, "CLEAN_BACKUP"},
    {SK_FLAG_CLEAN_ZIP, "CLEAN_ZIP"},
    {SK_FLAG_DECODE, "DECODE"},
    {SK_FLAG_ENCRYPT_TEMP_FILE, "ENCRYPT_TEMP_FILE"},
    {SK_FLAG_EXPAND_LITE, "EXPAND_LITE"},
    {SK_FLAG_EXTRACT_AMG, "EXTRACT_AMG"},
    {SK_FLAG_EXTRACT_ARCHIVE, "EXTRACT_ARCHIVE"},
    {SK_FLAG_KEEP_DECOMPRESSED_FILE, "KEEP_DECOMPRESSED_FILE"},
    {SK_FLAG_LOG, "LOG"},
    {SK_FLAG_PROCESS_ALL_FILES, "PROCESS_ALL_FILES"},
    {SK_FLAG_PROCESS_ALL_FILES_IN_ARC, "PROCESS_ALL_FILES_IN_ARC"},
    {SK_FLAG_RED_ALERT, "RED_ALERT"},
    {SK_FLAG_SCAN_BP, "SCAN_BP"},
    {SK_FLAG_SCAN_MEMORY, "SCAN_MEMORY"},
    {SK_FLAG_SMART_DECOMPRESS, "SMART_DECOMPRESS"},
    {SK_FLAG_DRAVIK, "DRAVIK"},
    {SK_FLAG_SCAN_MACRO, "SCAN_MACRO"},
    {SK_FLAG_STRIP_MACRO, "STRIP_MACRO"},
};

// One unnamed row type serves four tables. The ids of kExtTables, kPaths and kLimits are passed to
// the engine, while those of kActions are compared with the value it returns.
const struct {
    int32_t id;
    const char *name;
} kExtTables[] = {
    {SK_EXT_ARC_PROCESS, "ARC_PROCESS"},
    {SK_EXT_ARC_PROCESS_EXCLUDE, "ARC_PROCESS_EXCLUDE"},
    {SK_EXT_PROCESS_EXCLUDE, "PROCESS_EXCLUDE"},
    {SK_EXT_SPYWARE_EXCLUDE, "SPYWARE_EXCLUDE"},
}, kPaths[] = {
    {SK_PATH_VIRUS_HOSPITAL, "VIRUS_HOSPITAL"},
    {SK_PATH_TEMP, "TEMP"},
}, kLimits[] = {
    {SK_LIMIT_EXTRACT_FILE_COUNT, "EXTRACT_FILE_COUNT"},
    {SK_LIMIT_EXTRACT_FILE_RATIO, "EXTRACT_FILE_RATIO"},
    {SK_LIMIT_EXTRACT_FILE_SIZE, "EXTRACT_FILE_SIZE"},
    {SK_LIMIT_MEMORY_DECOMPRESS_SIZE, "MEMORY_DECOMPRESS_SIZE"},
    {SK_LIMIT_HEURISTIC_LEVEL, "HEURISTIC_LEVEL"},
    {SK_LIMIT_VERBOSE_LEVEL, "VERBOSE_LEVEL"},
}, kActions[] = {
    {0, "UNCHANGE"}, {1, "RENAME"}, {2, "MOVE"}, {3, "CLEAN"}, {4, "DELETE"}, {9, "ASK"}, {-99, "parameter error"},
};

// The id is unsigned because values such as 0xff000002 do not fit int32_t and would be rejected as
// narrowing in the braces. The type has a name so that DumpConfigs can take its rows.
struct ConfigRow {
    uint32_t id;
    const char *name;
};
// kGreyBits borrows the row type, but its ids are bit masks within one setting's value and are not
// passed to SKGetConfig.
const ConfigRow kConfigs[] = {
    {0x2000001u, "SPYWARE"},
    {0x3000001u, "GREYWARE"},
    {0x11000001u, "PRODUCT_ID"},
    {0x22000001u, "PETRAP_SENSITIVITY"},
    {0xff000002u, "PTN_OPTION_FLAG"},
    {0xff000003u, "MAILTRAP_FLAG"},
    {0xff000007u, "AGGRESSIVE_FLAG"},
    {0xff00000fu, "SILENT_PATTERN_REPORT"},
}, kOthers[] = {
    {0xff00000au, "PAGING_FLAG"},
    {0xff000028u, "POLICY_CATEGORY_FLAG"},
    {0xff000029u, "VASKEN_FLAG"},
    {0xff00002eu, "ENABLE_MULTI_DETECTION_FLAG"},
    {0x1010002u, "ORVE_AGGRESSIVE_LEVEL"},
    {0x100fffdu, "AFI_EVENT_ENABLE"},
}, kGreyBits[] = {
    {0x1u, "SKGREY_SPYWARE"},     {0x2u, "SKGREY_ADWARE"},       {0x4u, "SKGREY_DIALER"},
    {0x8u, "SKGREY_HACKTOOL"},    {0x10u, "SKGREY_JOKE"},        {0x20u, "SKGREY_REMOTEACCESS"},
    {0x40u, "SKGREY_PASSWDCRACK"},
};

// Must equal the id of the GREYWARE row in kConfigs, or the breakdown by bit is not printed.
constexpr uint32_t kGreyFlag = 0x3000001u;

// Taking the array by reference lets N be deduced, so tables of different lengths need no separate
// count.
template <size_t N>
bool DumpConfigs(SKHandle context, const ConfigRow (&rows)[N]) {
    for (const ConfigRow &row : rows) {
        int32_t value = 0;
        // Here any nonzero status ends the dump, while the flag, path and limit queries below fail
        // only on a negative one.
        if (SKGetConfig(context, row.id, &value) != 0) return false;
        printf("[SKC] %s = %d\n", row.name, value);
        // A value of 5 (binary 101) prints 1 for SKGREY_SPYWARE and SKGREY_DIALER and 0 for the
        // other bits.
        if (row.id == kGreyFlag)
            for (const auto &bit : kGreyBits)
                printf("[SKC]   %s = %d\n", bit.name, (value & (int32_t)bit.id) ? 1 : 0);
    }
    return true;
}

// A heading is printed before its section's first query and a value only after its query
// succeeded, so the last line shown tells where a failed dump stopped.
bool Dump(SKHandle context) {
    printf("[SKC] [Version]\n");
    uint32_t words[4];
    if (SKGetVersion(&words[0], &words[1], &words[2], &words[3]) != 0) return false;
    printf("[SKC] engine %u.%u.%u.%u\n", words[0], words[1], words[2], words[3]);

    printf("[SKC] [Ext]\n");
    // Shared with the path section below; each query overwrites it, so a text must be printed
    // before the next call.
    char text[4096];
    for (const auto &table : kExtTables) {
        if (SKGetExtTable(context, table.id, text, sizeof text) < 0) return false;
        printf("[SKC] %s = %s\n", table.name, text);
    }

    printf("[SKC] [Flags]\n");
    for (const auto &flag : kFlags) {
        int32_t value = 0;
        if (SKGetFlag(context, flag.id, &value) < 0) return false;
        printf("[SKC] %s = %d\n", flag.name, value);
    }

    printf("[SKC] [Scan Layers]\n");
    int32_t layers = 0;
    if (SKGetDecompressLayer(context, &layers) < 0) return false;
    printf("[SKC] DECOMPRESS_LAYER = %d\n", layers);
    if (SKGetOleEmbedLayer(context, &layers) < 0) return false;
    printf("[SKC] OLE_EMBED_LAYER = %d\n", layers);

    printf("[SKC] [Config]\n");
    if (!DumpConfigs(context, kConfigs)) return false;

    printf("[SKC] [Path]\n");
    for (const auto &path : kPaths) {
        if (SKGetPath(context, path.id, text, sizeof text) < 0) return false;
        printf("[SKC] %s = %s\n", path.name, text);
    }

    printf("[SKC] [Limits]\n");
    for (const auto &limit : kLimits) {
        int64_t value = 0;
        if (SKGetLimit(context, limit.id, &value) < 0) return false;
        // The cast makes the argument match %lld on platforms where int64_t is long.
        printf("[SKC] %s = %lld\n", limit.name, (long long)value);
    }

    printf("[SKC] [Others]\n");
    if (!DumpConfigs(context, kOthers)) return false;

    printf("[SKC] [Action]\n");
    int32_t action = 0;
    if (SKGetAction(context, &action) < 0) return false;
    // Stays when no row matches: action 9 prints ASK, action 5 prints unknown.
    const char *name = "unknown";
    for (const auto &row : kActions)
        if (row.id == action) name = row.name;
    printf("[SKC] ACTION = %d (%s)\n", action, name);

    int32_t count = 0;
    if (SKGetVirusCount(context, &count) < 0) return false;
    printf("[SKC] %d viruses can be detected\n", count);
    return true;
}

}  // namespace

int scanctrl_dump_skc(SKHandle context) {
    XELD_LOG(LOG_ERR, "dump_skc() test: ACTIVE_SCAN");
    const bool ok = Dump(context);
    // Standard output is usually fully buffered when it goes to a file or pipe; flushing here also
    // pushes out the lines of a dump that failed partway.
    fflush(stdout);
    // Reached after a failed dump too, so the caller must not use the context again, whatever is
    // returned.
    am_engine_quit_skc(context);
    return ok ? 0 : -1;
}
