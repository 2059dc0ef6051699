// The exclusion check of one file: the path split into directory part and extension in a work
// buffer of fixed size, then the rules in their fixed order, first hit wins. Nothing here takes a
// lock or allocates on the way to a verdict but the extension stored in the result; the process
// question is a synchronous event whose payload lives on this stack.
#include "scanctrl_exclude.h"

#include <stdlib.h>
#include <string.h>

#include "scanctrl_scan.h"
#include "xeld_event.h"
#include "xeld_event_ids.h"
#include "xeld_exception.h"
#include "xeld_log.h"
#include "xeld_wildcard.h"

namespace {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A sender's volume prefix that does not end within text counts as none.
int32_t VolumePrefix(const xeld_scan_result *r, size_t text_length) {
    const int32_t prefix = r->volume_prefix_len;
    return prefix > 0 && (size_t)prefix <= text_length ? prefix : 0;
}

// ASCII case folding, as strcasecmp does for these texts; inline, since a check compares a
// file with every entry and most comparisons end at the first byte.
inline unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c; }

inline bool CaseEqual(const char *a, const char *b) {
    for (;; a++, b++) {
        if (Fold((unsigned char)*a) != Fold((unsigned char)*b)) return false;
        if (*a == '\0') return true;
    }
}

// Whether path matches entry in the mode asked, ignoring case (see cmp_path).
inline __attribute__((always_inline)) bool PathMatches(const char *path, const char *entry, int dir_mode) {
    if (!dir_mode) return CaseEqual(path, entry);
    const char *e = entry;
    for (; *e != '\0'; e++, path++)
        if (Fold((unsigned char)*e) != Fold((unsigned char)*path)) return false;
    if (e > entry && IsSeparator(e[-1])) return true;
    return IsSeparator(*path);  // the path's NUL when it equals the entry
}

bool ExtensionMatches(const scanctrl_am_config_info *info, char *const *entries, const char *extension) {
    if (entries == nullptr) return false;
    const bool wildcard = (info->extlist_flags & 0x2u) != 0;
    for (char *const *entry = entries; *entry != nullptr; entry++)
        if (wildcard ? match_wildcard_utf8(*entry, extension) != 0 : CaseEqual(*entry, extension)) return true;
    return false;
}

// Asks the sender for the DOS volume name; true when it answered.
bool FetchDosName(int64_t handle, xeld_scan_result *r) {
    if (r->dos_name_callback == nullptr) return false;
    int32_t size = sizeof r->dos_volume;
    return r->dos_name_callback(handle, r->dos_volume, &size, &r->volume_kind) == 0;
}

inline bool IsDriveForm(const char *entry) { return entry[0] != '\\' && entry[0] != '\0' && entry[1] == ':'; }

// Whether cmp_path must be asked about entry: with debug lines off, an entry that is no drive form
// and does not match has its answer (no match) and nothing to log. A check walks every entry of
// its lists for every file, and most differ from the path in the first bytes; the call, the drive
// test and the log check per entry cost more than that comparison.
inline bool MustAsk(const char *path, const char *entry, int dir_mode, bool debug) {
    return debug || IsDriveForm(entry) || PathMatches(path, entry, dir_mode);
}

bool AnyPathMatches(int64_t handle, xeld_scan_result *r, char *const *entries, int dir_mode) {
    if (entries == nullptr) return false;
    const char *path = r->path != nullptr ? r->path : "";
    const bool debug = XELD_LOG_ENABLED(LOG_DEBUG);
    for (char *const *entry = entries; *entry != nullptr; entry++)
        if (MustAsk(path, *entry, dir_mode, debug) && cmp_path(handle, r, *entry, dir_mode) == 0) return true;
    return false;
}

// The scan-directory rule: false when the file lies outside every plain entry; entries with a
// wildcard restrict nothing.
bool InScanDirectories(int64_t handle, const scanctrl_am_config_info *info, xeld_scan_result *r, const char *dir) {
    bool restricted = false;
    const char *path = r->path != nullptr ? r->path : "";
    const bool debug = XELD_LOG_ENABLED(LOG_DEBUG);
    for (char *const *entry = info->scan_dir_array; *entry != nullptr; entry++) {
        if (strchr(*entry, '*') != nullptr) {
            XELD_LOG(LOG_DEBUG, "[SCAN/%X] scan_dir_array %s has wildcard, ignore.", r->scan_id, *entry);
            continue;
        }
        restricted = true;
        if (MustAsk(path, *entry, 1, debug) && cmp_path(handle, r, *entry, 1) == 0) return true;
    }
    if (!restricted) return true;
    XELD_LOG(LOG_INFO, "[SCAN/%X] Not in the scan_dir_array [%s]", r->scan_id, dir);
    return false;
}

void StoreExtension(xeld_scan_result *r, const char *extension) {
    char *copy = strdup(extension);
    if (copy == nullptr) return;  // the check goes on with its own copy
    free(r->extension);
    r->extension = copy;
}

}  // namespace

int exclusion_matching(const char *text, char *const *patterns) {
    if (text == nullptr || patterns == nullptr) return 0;
    for (char *const *pattern = patterns; *pattern != nullptr; pattern++)
        if (match_wildcard_utf8(*pattern, text)) {
            XELD_LOG(LOG_DEBUG, "MATCH - target string %s, filter %s", text, *pattern);
            return 1;
        }
    return 0;
}

int cmp_path(int64_t handle, xeld_scan_result *r, const char *entry, int dir_mode) {
    const char *path = r->path != nullptr ? r->path : "";
    // An empty entry has no second character to look at.
    const bool drive_form = IsDriveForm(entry);
    const int32_t prefix = drive_form ? VolumePrefix(r, strlen(path)) : 0;
    if (drive_form && prefix > 0) {
        if (r->volume_kind != 0) return 1;
        if (!PathMatches(path + prefix, entry + 2, dir_mode)) {
            XELD_LOG(LOG_DEBUG, "[SCAN/%X] compare path(%s,%s): not matched", r->scan_id, path + prefix, entry);
            return 1;
        }
        if (r->dos_name_fetched == 0 && !FetchDosName(handle, r)) return 1;
        if (Fold(r->dos_volume[0]) == Fold(entry[0]) && Fold(r->dos_volume[1]) == Fold(entry[1])) {
            XELD_LOG(LOG_DEBUG, "[SCAN/%X] compare dos_volume(%s,%.*s): matched", r->scan_id, path, 2, entry);
            return 0;
        }
        XELD_LOG(LOG_DEBUG, "[SCAN/%X] compare dos_volume(%s,%.*s): not matched", r->scan_id, path, 2, entry);
        return 1;
    }
    if (PathMatches(path, entry, dir_mode)) {
        XELD_LOG(LOG_DEBUG, "[SCAN/%X] compare path(%s,%s): matched", r->scan_id, path, entry);
        return 0;
    }
    XELD_LOG(LOG_DEBUG, "[SCAN/%X] compare path(%s,%s): not matched", r->scan_id, path, entry);
    return 1;
}

int wildcard_folder_matching(int64_t handle, const char *path, const char *dir, const scanctrl_am_config_info *info,
                             xeld_scan_result *r) {
    const size_t length = strlen(dir);
    if (length >= SCTRL_PATH_MAX - 1) {
        XELD_LOG(LOG_ERR, "target length %d >= PATH_MAX, skip wildcard matching.", (int)length);
        return 0;
    }
    char subject_buffer[SCTRL_PATH_MAX];
    memcpy(subject_buffer, dir, length + 1);
    const char *subject = subject_buffer;
    if (subject_buffer[0] == '/') {
        subject_buffer[length] = '/';
        subject_buffer[length + 1] = '\0';
    } else {
        if (r->dos_name_fetched == 0 && r->dos_name_callback != nullptr && !FetchDosName(handle, r))
            XELD_LOG(LOG_DEBUG, "[SCAN] %s - Can't get the dos name", path);
        if (r->dos_name_fetched != 0) {
            subject_buffer[length] = '\\';
            subject_buffer[length + 1] = '\0';
            // 'D:\dir\': the volume-relative part behind the drive name.
            const int32_t prefix = VolumePrefix(r, length + 1);
            if (prefix >= 2) {
                subject_buffer[prefix - 2] = r->dos_volume[0];
                subject_buffer[prefix - 1] = r->dos_volume[1];
                subject = subject_buffer + prefix - 2;
            }
        }
    }
    if (info->exception_dir_list_array != nullptr && exclusion_matching(subject, info->exception_dir_list_array)) {
        XELD_LOG(LOG_DEBUG, "exception_dir_list FOUND: %s", subject);
        return SCTRL_STATUS_DIR_EXCLUDED;
    }
    return 0;
}

int wildcard_filename_matching(const char *path, const scanctrl_am_config_info *info) {
    const char *slash = strrchr(path, '/');
    const char *separator = path[0] == '/' ? slash : strrchr(path, '\\');
    if (separator == nullptr) separator = slash;
    if (separator == nullptr || separator[1] == '\0' || info->exception_file_list_array == nullptr) return 0;
    if (exclusion_matching(separator + 1, info->exception_file_list_array)) {
        XELD_LOG(LOG_DEBUG, "exception_file_list FOUND: %s", separator + 1);
        return SCTRL_STATUS_FILE_EXCLUDED;
    }
    return 0;
}

int wildcard_process_matching(const char *process_path, const scanctrl_am_config_info *info) {
    (void)info;
    if (process_path == nullptr) return 0;
    xeld_event *event = xeld_event_alloc(0);
    if (event == nullptr) return 0;
    // The request lives on this stack: the event must not free it, so it leaves before release.
    xeld_exception_match_request request = {XELD_EXCEPTION_MATCH_EVALUATE, process_path};
    event->dst = XELD_MODULE_ID_EXCEPTION;
    event->src = XELD_MODULE_ID_SCANCTRL;
    event->event_id = XELD_EVENT_EXCEPTION_WILDCARD_MATCH;
    event->payload = &request;
    event->payload_size = sizeof request;
    event->payload_release = nullptr;
    send_xeld_event_sync(event);
    event->payload = nullptr;
    event->payload_size = 0;
    const bool excluded =
        event->result != nullptr && event->result_size >= 1 && *static_cast<const uint8_t *>(event->result) != 0;
    xeld_event_release(event);
    return excluded ? SCTRL_STATUS_PROCESS_EXCLUDED : 0;
}

int wildcard_matching(int64_t handle, const char *path, const char *dir, const scanctrl_am_config_info *info,
                      xeld_scan_result *r) {
    if (r->volume_kind != 0 && r->volume_kind != 2) return 0;
    int rc = wildcard_folder_matching(handle, path, dir, info, r);
    if (rc == 0) rc = wildcard_filename_matching(path, info);
    if (rc == 0 && r->process_path != nullptr) rc = wildcard_process_matching(r->process_path, info);
    return rc;
}

int file_in_exclude_table(int64_t handle, const scanctrl_am_config_info *info, xeld_scan_result *r) {
    if (r == nullptr) return 0;
    const char *path = r->path;
    if (path == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] file_in_exclude_table() failed.", r->scan_id);
        return 0;
    }

    // Decomposition: separators and dots up to an alternate data stream's colon, the first ':'
    // behind a separator (one before any separator names a drive). Most paths hold no ':', and
    // only the name behind the last separator can hold the extension: the path is walked by the
    // C library's scans and from its end, not byte by byte.
    const size_t length = strnlen(path, SCTRL_PATH_MAX);
    if (length >= SCTRL_PATH_MAX) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] i >= PATH_MAX", r->scan_id);
        XELD_LOG(LOG_ERR, "file_in_exclude_table() failed.");
        return 0;
    }
    char buffer[SCTRL_PATH_MAX];
    memcpy(buffer, path, length + 1);
    int32_t last_separator = -1, last_dot = -1, stream = -1;
    if (const char *colon = static_cast<const char *>(memchr(buffer, ':', length))) {
        const size_t first_separator = strcspn(buffer, "/\\");
        for (; colon != nullptr; colon = static_cast<const char *>(memchr(colon + 1, ':', buffer + length - colon - 1))) {
            const int32_t at = (int32_t)(colon - buffer);
            if (first_separator < (size_t)at) {
                stream = at;
                XELD_LOG(LOG_DEBUG, "[SCAN/%X] ADS pos=%d", r->scan_id, at);
                break;
            }
            XELD_LOG(LOG_DEBUG, "[SCAN/%X] file in disk %c (%d)", r->scan_id, at > 0 ? path[at - 1] : ' ', at);
        }
    }
    for (int32_t i = stream >= 0 ? stream : (int32_t)length; i-- > 0;) {
        if (IsSeparator(buffer[i])) {
            last_separator = i;
            break;
        }
        if (buffer[i] == '.' && last_dot < 0) last_dot = i;
    }
    if (stream >= 0) {
        buffer[stream] = '\0';
        XELD_LOG(LOG_INFO, "[SCAN/%X] [%s] FOUND: ADS stream ", r->scan_id, path);
    }

    char dir[SCTRL_PATH_MAX];
    if (last_separator < 0) {
        strcpy(dir, "\\");
    } else if (last_separator == 0 && buffer[0] == '/') {
        strcpy(dir, "/");
    } else {
        memcpy(dir, buffer, (size_t)last_separator);
        dir[last_separator] = '\0';
    }

    const char *extension = "";
    if (last_dot > last_separator) {
        extension = buffer + last_dot + 1;
        StoreExtension(r, extension);
    }

    if (info == nullptr) {
        XELD_LOG(LOG_ERR, "[SCAN/%X] pam_config_info == NULL", r->scan_id);
        XELD_LOG(LOG_ERR, "file_in_exclude_table() failed.");
        return 0;
    }

    const bool has_stream = stream >= 0;
    if (info->scan_dir_array != nullptr && !(r->location_kind == 1 && (r->profile == 2 || r->profile == 3)) &&
        !InScanDirectories(handle, info, r, dir))
        return SCTRL_STATUS_DIR_EXCLUDED;
    if (!has_stream && ExtensionMatches(info, info->extlist_ProcessExclude_array, extension))
        return SCTRL_STATUS_EXT_EXCLUDED;
    if (!has_stream && ExtensionMatches(info, info->extlist_ProcessBlock_array, extension))
        return SCTRL_STATUS_EXT_BLOCKED;
    if (int rc = wildcard_matching(handle, buffer, dir, info, r)) return rc;
    if (AnyPathMatches(handle, r, info->exception_file_list_array, 0)) return SCTRL_STATUS_FILE_EXCLUDED;
    if (AnyPathMatches(handle, r, info->exception_dir_list_array, 1)) return SCTRL_STATUS_DIR_EXCLUDED;
    if (!has_stream && info->extlist_Process_array != nullptr)
        return ExtensionMatches(info, info->extlist_Process_array, extension) ? 0 : SCTRL_STATUS_EXT_EXCLUDED;
    return 0;
}
