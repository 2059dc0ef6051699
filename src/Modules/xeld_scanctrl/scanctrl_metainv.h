// The scan control module's calls into the metadata utility library: the private user data it
// gives every query, and the data-type query that stands in for the engine's when the option
// filetype_cache_enable is set.
#pragma once

#include <stdint.h>

#include "xeld_export.h"
#include "sk_engine.h"
#include "xeld_scan.h"

#ifdef __cplusplus
#include "MetaInvUtil.h"

// {plug-in, result, path, size, file time, 0, 0}: what a query of the utility learns of the file.
MetaInvPrivateUserData scanctrl_metainv_user_data(SKIOPlugIn *plugin, xeld_scan_result *result,
                                                  const char *path);
#endif

XELD_EXTERN_C_BEGIN

// Asks the utility for the data type of the object behind plugin (top_level non-zero: the file
// itself). 0 with *type and *subtype set; otherwise the failure is logged and its code returned,
// the outputs untouched.
int am_engine_metainv_filetype_query(SKHandle context, SKIOPlugIn *plugin, xeld_scan_result *result,
                                     const char *path, int32_t top_level, int32_t *type,
                                     int32_t *subtype);

XELD_EXTERN_C_END
