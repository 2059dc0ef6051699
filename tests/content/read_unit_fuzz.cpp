// Fuzz target of the read size's and the log level's independence: the search for active content
// gives the same verdict at whole reads as at two read units the input picks, and the same with
// step lines on (mask 0x3f) as off (0x1f, production's). Near the tree's limit, whether a reading
// is cut short may still hang on the read size (README): such a reading counts the object
// unscannable, never clean, so the read units' verdicts must agree where both were read whole. Byte 0 picks the data type (one per
// route), byte 1 a unit of 1 to 256, byte 2 one of 18 to 4353; the rest is the file.
#include <climits>
#include <string.h>

#include <string>

#include "scan_fuzz_util.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_options.h"

using scan_fuzz::check;

namespace {

// The status, the detection's name and whether the object counts as unscannable, at that read unit.
struct Verdict {
    int32_t status;
    std::string name;
    int32_t unscannable;
    bool operator==(const Verdict &o) const {
        return status == o.status && name == o.name && unscannable == o.unscannable;
    }
};

Verdict verdict(const scan_fuzz::MemoryFile &file, const int32_t (&type)[2], int32_t unit) {
    sctrl_debug_read_unit = unit;
    xeld_scan_result *result = xeld_event_new_scan_result();
    result->path = strdup(file.path());
    result->true_type = type[0];
    result->sub_true_type = type[1];
    check(am_engine_scan_active_content(file.plugin(), result) == 0);
    Verdict v{result->status, result->virus_info_head ? result->virus_info_head->name : "", result->nr_unscannable};
    xeld_event_free_scan_result(result);
    return v;
}

// Equal, unless one of the two was cut short: that one counts the object unscannable, no clean verdict.
bool agree(const Verdict &a, const Verdict &b) {
    return a == b || a.unscannable || b.unscannable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    scan_fuzz::init_once();
    if (size < 3) return 0;
    static const int32_t kTypes[][2] = {{28, 1}, {-1, 10}, {-2, -2}, {4002, -1}, {6005, -1}, {6015, -1}};
    const int32_t(&type)[2] = kTypes[data[0] % 6];
    const int32_t small = 1 + data[1], large = 18 + 17 * data[2];
    scan_fuzz::MemoryFile file(data + 3, size - 3);
    xeld_log_mask = 0x3f;  // every step line formatted (and dropped)
    const Verdict stepped = verdict(file, type, INT32_MAX);
    xeld_log_mask = 0x1f;  // production's
    const Verdict whole = verdict(file, type, INT32_MAX);
    check(whole == stepped);
    check(agree(verdict(file, type, small), whole));
    check(agree(verdict(file, type, large), whole));
    sctrl_debug_read_unit = INT32_MAX;
    return 0;
}
