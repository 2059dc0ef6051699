// The exclusion check: whether a file is skipped before the engine sees it, and why (scan
// directories, extension lists, wildcard rules for folders, names and processes, exact file and
// directory exceptions). It runs on the scanning thread without a lock: it reads only the
// immutable parts of a record that the scan's reference keeps alive and writes only the result.
#pragma once

#include <stdint.h>

#include "scanctrl_am_config.h"
#include "xeld_scan.h"

XELD_EXTERN_C_BEGIN

#define SCTRL_PATH_MAX 1024  // the work buffer of a path, whatever the platform's PATH_MAX

// The decision for one file: 0 (scan it), or the status SCTRL_STATUS_EXT_EXCLUDED (5),
// _DIR_EXCLUDED (6), _FILE_EXCLUDED (7), _EXT_BLOCKED (9) or _PROCESS_EXCLUDED (15). handle is
// the request's plug-in file handle, handed to the sender's DOS-name callback. An extension found
// in the path is stored, as a copy, in result->extension. An over-long path or a NULL record is
// logged and gives 0.
int file_in_exclude_table(int64_t handle, const scanctrl_am_config_info *info, xeld_scan_result *result);

// 0 when the file matches entry (dir_mode 0: the same path; 1: the path lies under the entry),
// both ignoring case; 1 otherwise. An entry "D:..." is matched against the volume-relative part
// and the drive name that the DOS-name callback gives.
int cmp_path(int64_t handle, xeld_scan_result *result, const char *entry, int dir_mode);

// The wildcard rules, only for volume_kind 0 or 2: 6 (folder), 7 (file name), 15 (process, asked
// of the process exclusion module) or 0. path is the work copy of the path, dir its directory part.
int wildcard_matching(int64_t handle, const char *path, const char *dir, const scanctrl_am_config_info *info,
                      xeld_scan_result *result);
int wildcard_folder_matching(int64_t handle, const char *path, const char *dir, const scanctrl_am_config_info *info,
                             xeld_scan_result *result);
int wildcard_filename_matching(const char *path, const scanctrl_am_config_info *info);
// Asks the process exclusion module synchronously (0x24b001): 15 when its one-byte reply is
// non-zero, else 0.
int wildcard_process_matching(const char *process_path, const scanctrl_am_config_info *info);

// 1 when a pattern of the NULL-terminated array matches text (match_wildcard_utf8), else 0.
int exclusion_matching(const char *text, char *const *patterns);

XELD_EXTERN_C_END
