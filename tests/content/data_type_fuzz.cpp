// Fuzz target of the data-type refinement and the data-type table's override file. Byte 0 picks
// the engine's pair, byte 1 the extension, byte 2 the read unit; the rest is the file, read from a
// memory file through the file access plug-in and also loaded as an override file. Every log line
// is formatted (and dropped).
#include <climits>

#include "data_type_table.h"
#include "sapscan_check_dtype.h"
#include "scan_fuzz_util.h"
#include "scanctrl_options.h"

using scan_fuzz::check;

namespace {

// The pairs the refinement reads, and some it leaves alone.
const int32_t kPairs[][2] = {{5, -1},  {18, -1}, {28, -1}, {28, 1},  {117, -1}, {-2, -1},
                             {-1, 16}, {-1, 10}, {-1, 11}, {4003, -1}, {4002, -1}, {29, -1}};
const char *const kExtensions[] = {nullptr, "txt", "js", "ES", ".csv", "com", "alf", "otf", "sap", "sapc", "xap", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    scan_fuzz::init_once();
    if (size < 3) return 0;
    const size_t npairs = sizeof kPairs / sizeof kPairs[0], nexts = sizeof kExtensions / sizeof kExtensions[0];
    int32_t type = kPairs[data[0] % npairs][0], subtype = kPairs[data[0] % npairs][1];
    const char *extension = kExtensions[data[1] % nexts];
    sctrl_debug_read_unit = data[2] == 0 ? INT32_MAX : data[2];

    scan_fuzz::MemoryFile file(data + 3, size - 3);
    check(sapscan_check_dtype(file.plugin(), extension, &type, &subtype) == 0);
    check(type != -1 || (subtype >= 1 && subtype <= 17));

    // Loaded rows only replace or add: never fewer than the built-in ones, and lookups still work.
    InitDataTypeTable(file.path());
    check(g_ulNumOfDtTable >= DT_BUILTIN_ROWS);
    const dt_row *row = FindDataTypeRow(28, 1);
    check(row && row->mime_type && row->exts && row->claimed_exts);
    ResetDataTypeTable();
    return 0;
}
