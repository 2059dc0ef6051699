// Content-inspection entry points of the scan control module. The inspection's scanners are not
// in the tree yet: start-up and shutdown do nothing, the data type is the engine's (or the
// metadata utility's) without refinement, and no active content is ever found.
#include "scanctrl_am_sap.h"

#include "xeld_log.h"

int am_engine_sap_init(void) { return 0; }

int am_engine_sap_fini(void) { return 0; }

int am_engine_scan_active_content(SKIOPlugIn *plugin, xeld_scan_result *result) {
    (void)plugin;
    (void)result;
    return 0;
}
