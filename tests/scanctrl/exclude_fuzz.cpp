// Fuzz target of the exclusion check: a configuration whose six path and extension lists and the
// file's path come from the input, with the sender's volume fields (kind, prefix length, whether
// the DOS name is known) from its first bytes. The check must never read or write outside its
// texts and buffers, whatever the sender claims.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "scanctrl_am_config.h"
#include "scanctrl_exclude.h"
#include "xeld_config.h"
#include "xeld_log.h"
#include "xeld_scan.h"

namespace {

int DosName(int64_t, char *buffer, int32_t *size, uint8_t *volume_kind) {
    if (*size < 3) return -1;
    memcpy(buffer, "D:", 3);
    volume_kind[1] = 1;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    xeld_log_mask = 0;
    // Lines: six lists, then the path; a missing line leaves its list unset.
    std::vector<std::string> lines;
    std::string rest((const char *)data + 4, size - 4);
    for (size_t at; lines.size() < 7 && (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1))
        lines.push_back(rest.substr(0, at).c_str());
    const std::string path = (lines.size() == 7 ? lines.back() : rest).c_str();
    lines.resize(6);

    xeld_am_config *config = xeld_event_new_am_config();
    char **lists[] = {&config->scan_dir_list, &config->exception_file_list, &config->exception_dir_list,
                      &config->extlist_ProcessExclude, &config->extlist_ProcessBlock, &config->extlist_Process};
    for (size_t i = 0; i < 6; i++)
        if (!lines[i].empty()) *lists[i] = strdup(lines[i].c_str());
    config->list_allow_blank_item = data[0] & 1;
    config->extlist_flags = (data[0] >> 1) & 3;
    scanctrl_am_config_info *info = am_config_info_new(config);
    if (info == nullptr) {
        xeld_event_free_am_config(config);
        return 0;
    }

    xeld_scan_result *r = xeld_event_new_scan_result();
    r->path = strdup(path.c_str());
    r->volume_kind = data[1] & 3;
    r->volume_prefix_len = (int8_t)data[2] * 9;  // negative, within and far past the path
    r->dos_name_fetched = data[3] & 1;
    if (data[3] & 1) memcpy(r->dos_volume, "e:", 3);
    r->dos_name_callback = (data[3] & 2) ? DosName : nullptr;
    r->location_kind = (data[3] >> 2) & 1;
    r->profile = (data[3] >> 3) & 3;
    const int rc = file_in_exclude_table(1, info, r);
    if (rc != 0 && rc != 5 && rc != 6 && rc != 7 && rc != 9) __builtin_trap();  // no process here
    xeld_event_free_scan_result(r);
    am_config_info_delete(info);
    return 0;
}
