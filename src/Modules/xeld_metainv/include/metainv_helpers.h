// The metadata inventory's callbacks for the inventory engine (hashes, data type) and its own file
// access plug-in. Both callbacks run on many threads at once and share nothing; the records and
// the user context stay the caller's.
#pragma once

#include "kvinveng.h"
#include "sk_ioplugin.h"
#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Results of both callbacks (kvinv_metadata_func).
#define METAINV_HELPER_OK 0
#define METAINV_HELPER_FAILED 1     // I/O or engine failure; the result flags are as on entry
#define METAINV_HELPER_NO_MEMORY 2  // no event for the clone of an engine context
#define METAINV_HELPER_UNUSABLE 3   // no user context, plug-in or engine context

// MD5 (not in FIPS mode), SHA-1 and SHA-256 of the content in one pass, whenever any hash item is
// wanted, and the SHA-1 of the path when that is wanted.
int HashHelper(metadata_input_s *input, metadata_output_s *output, void *user_context);
// The scan engine's data type of the file, on the caller's engine context or on one cloned from
// scan control for this call and ended again.
int FileTypeHelper(metadata_input_s *input, metadata_output_s *output, void *user_context);

// A head-only (72-byte) plug-in over a regular file opened read-only; NULL for anything else.
XELD_API SKIOPlugIn *CreateMetaInvIOPlugin(const char *path);
// Closes the file and frees the record; NULL is ignored.
XELD_API void FreeMetaInvIOPlugin(SKIOPlugIn *plugin);

XELD_EXTERN_C_END
