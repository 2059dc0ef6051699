// Content-inspection entry points of the scan control module: start-up and shutdown of the
// inspection and the data type of an object (refined by content on request). The search for active
// content is in scanctrl_am_sap_scan.cpp, apart from the engine and metadata calls, so that the
// fuzz build can run it alone.
#include "scanctrl_am_sap.h"

#include "sapscan.h"
#include "sapscan_check_dtype.h"
#include "scanctrl_metainv.h"
#include "scanctrl_options.h"
#include "xeld_log.h"

int am_engine_sap_init(void) { return sapscan_scan_init(); }

int am_engine_sap_fini(void) {
    sapscan_scan_fini();
    return 0;
}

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
    if (result->option & XELD_SCAN_OPT_REFINE_DATA_TYPE)
        return sapscan_check_dtype(plugin, result->extension, &result->true_type, &result->sub_true_type);
    return 0;
}
