// Content-inspection entry points of the scan control module. The inspection's scanners are not
// in the tree yet: start-up and shutdown do nothing, the data type is the engine's (or the
// metadata utility's) without refinement by content, and no active content is ever found.
#include "scanctrl_am_sap.h"

#include "scanctrl_metainv.h"
#include "scanctrl_options.h"
#include "xeld_log.h"

int am_engine_sap_init(void) { return 0; }

int am_engine_sap_fini(void) { return 0; }

int am_engine_check_mime_type(SKHandle context, SKIOPlugIn *plugin, xeld_scan_result *result) {
    if (!result) return 0;
    int32_t type = -2, subtype = -2;
    result->true_type = type;
    result->sub_true_type = subtype;
    if (sctrl_filetype_cache_enable) {
        am_engine_metainv_filetype_query(context, plugin, result, result->path, 1, &type, &subtype);
    } else {
        int16_t pair[2] = {-2, -2};
        int rc = SKResourceDataType(context, plugin, SK_RESOURCE_PLUGIN, 0, 0, pair);
        if (rc < 0) {
            XELD_LOG(LOG_NOTICE, "SKResourceDataType() failed: %d", rc);
        } else {
            type = pair[0];
            subtype = pair[1];
        }
    }
    result->true_type = type;
    result->sub_true_type = subtype;
    XELD_LOG(LOG_NOTICE, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]", type, subtype,
             result->path ? result->path : "");
    // Refinement by content (XELD_SCAN_OPT_REFINE_DATA_TYPE) arrives with the inspection's scanners.
    return 0;
}

int am_engine_scan_active_content(SKIOPlugIn *plugin, xeld_scan_result *result) {
    (void)plugin;
    (void)result;
    return 0;
}
