// Fuzz target of the search for active content and the data-type refinement. Byte 0 picks the
// data type (one per route) and the name's extension, byte 1 the read unit; the rest is the file,
// read from a memory file through the file access plug-in. Every log line is formatted (and dropped),
// and the file is scanned once more without step lines, for the same verdict.
#include <climits>
#include <string.h>

#include "sapscan_check_dtype.h"
#include "scan_fuzz_util.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_options.h"

using scan_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    scan_fuzz::init_once();
    if (size < 2) return 0;
    static const int32_t kTypes[][2] = {{28, 1}, {18, 0}, {-1, 10}, {4002, -1}, {4049, -1},
                                        {6005, -1}, {6015, -1}, {-1, 1}, {-2, -2}, {29, 0}};
    static const char *const kExtensions[] = {nullptr, "js", "txt", "csv", "hta", "html"};
    const auto &type = kTypes[data[0] % 10];
    const char *extension = kExtensions[(data[0] / 10) % 6];
    sctrl_debug_read_unit = data[1] == 0 ? INT32_MAX : data[1];

    scan_fuzz::MemoryFile file(data + 2, size - 2);
    xeld_scan_result *result = xeld_event_new_scan_result();
    result->path = strdup(file.path());
    result->true_type = type[0];
    result->sub_true_type = type[1];
    check(am_engine_scan_active_content(file.plugin(), result) == 0);
    check(result->status == 0 || result->status == 12);
    check(result->nr_virus_info == (result->status == 12 ? 1 : 0));
    // Without step lines the readings take several steps a call and put off feeds: same verdict.
    xeld_scan_result *quiet = xeld_event_new_scan_result();
    quiet->path = strdup(file.path());
    quiet->true_type = type[0];
    quiet->sub_true_type = type[1];
    xeld_log_mask = 0x1f;
    check(am_engine_scan_active_content(file.plugin(), quiet) == 0);
    xeld_log_mask = 0xff;
    check(quiet->status == result->status);
    xeld_event_free_scan_result(quiet);
    int32_t t = type[0], sub = type[1];
    (void)sapscan_check_dtype(file.plugin(), extension, &t, &sub);
    xeld_event_free_scan_result(result);
    return 0;
}
