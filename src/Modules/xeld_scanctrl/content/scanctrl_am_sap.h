// Entry points of the content inspection that the scan control module calls: start-up and
// shutdown from its init and destroy, and per scanned object the data-type check and the search
// for active content. They run on any scanning thread at once.
#pragma once

#include <stdint.h>

#include "xeld_export.h"
#include "sk_engine.h"
#include "xeld_scan.h"

XELD_EXTERN_C_BEGIN

// The inspection's tables: built once before any scan, freed after the last.
int am_engine_sap_init(void);
int am_engine_sap_fini(void);

// Sets result->true_type and sub_true_type (-2 when no type is known), from the metadata utility
// with the option filetype_cache_enable, else from the scan engine; with the request's
// XELD_SCAN_OPT_REFINE_DATA_TYPE refined by content (sapscan_check_dtype's result), else 0.
int am_engine_check_mime_type(SKHandle context, SKIOPlugIn *plugin, xeld_scan_result *result);

// Looks for active content in the object by its data type; on a find adds a detection and sets
// result->status to 12. Returns 0.
int am_engine_scan_active_content(SKIOPlugIn *plugin, xeld_scan_result *result);

XELD_EXTERN_C_END
