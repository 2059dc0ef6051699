// Scan configuration records: their type tags and the two matchers the scan pass uses on a record's
// MIME lists and on a member's name. Tags are compared as pointers, never as texts.
#include "scanctrl_am_config.h"

#include "xeld_wildcard.h"

const char SCANCTRL_AM_CONFIG_INFO_TYPE[] = "scanctrl_am_config_info_t";
const char SCANCTRL_AM_CONFIG_MANAGER_TYPE[] = "scanctrl_am_config_manager_t";

const char *am_config_info_check(const scanctrl_am_config_info *info) {
    return info != nullptr && info->tag == SCANCTRL_AM_CONFIG_INFO_TYPE ? SCANCTRL_AM_CONFIG_INFO_TYPE : nullptr;
}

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
