// File hashes of a scan result: the settings taken from its scan configuration, and the hashes
// computed through the metadata utility library over the request's file access plug-in.
#pragma once

#include <stdint.h>

#include "xeld_config.h"
#include "xeld_export.h"
#include "xeld_scan.h"

XELD_EXTERN_C_BEGIN

#define HASH_VALUE_FILE_DEFAULT_SIZE_MB 128u  // limit when the configuration's is out of range
#define HASH_VALUE_FILE_MIN_SIZE_MB 64u
#define HASH_VALUE_FILE_MAX_SIZE_MB 512u

// Results of the hash calculation.
#define SCTRL_HASH_OK 0
#define SCTRL_HASH_INVALID_PARAMETER 1
#define SCTRL_HASH_FILE_TOO_LARGE 2
#define SCTRL_HASH_NO_MEMORY 3
#define SCTRL_HASH_QUERY_FAILED 4
#define SCTRL_HASH_READ_FAILED 5

// Fills hash_config from the configuration's hash_flags and maxHashFileSizeMB; MD5 is never
// wanted while FIPS mode is on.
void SctrlHashSetConfig(const xeld_am_config *config, xeld_scan_hash_config *hash_config);

// Computes the types of wanted that are not yet in result->hashes_done, into the result's hash
// outputs (allocated on demand, owned by the result). A failure while SHA-256 was to be computed
// drops every hash of the result; any other failure keeps what was computed.
int _SctrlCalculateFileHashes(SKIOPlugIn *plugin, xeld_scan_result *result, uint32_t wanted);

// The wanted types of the result's own hash settings.
int SctrlCalculateFileHashes(SKIOPlugIn *plugin, xeld_scan_result *result);

// SHA-1 of the file and of its path only (the quarantine's names).
int SctrlCalculateFileSHA1Hash(SKIOPlugIn *plugin, xeld_scan_result *result);

XELD_EXTERN_C_END
