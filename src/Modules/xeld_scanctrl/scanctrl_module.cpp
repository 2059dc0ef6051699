// The scan control module (0x47d000), libxeld_scanctrl.so: its operations record and the lines it
// logs when the library is mapped and unmapped. Everything else lives in xeld_scanctrl_lib; the
// library is built without unique symbols, so an unload really unmaps it and a reload starts with
// every module-wide value at its default.
#include "scanctrl_module.h"
#include "xeld_log.h"
#include "xeld_module.h"

namespace {

__attribute__((constructor)) void scanctrl_so_loaded(void) {
    XELD_LOG(LOG_WARNING, "[SCAN] %s", "*** scanctrl_so_loaded() ***\n");
}

__attribute__((destructor)) void scanctrl_so_unloading(void) {
    XELD_LOG(LOG_WARNING, "[SCAN] %s", "*** scanctrl_so_unloading() ***\n");
}

xeld_operations scanctrl_xeld_module_ope = {
    scanctrl_xeld_module_init,            // init
    scanctrl_xeld_module_destroy,         // destroy
    scanctrl_xeld_module_start,           // start
    scanctrl_xeld_module_stop,            // stop
    scanctrl_xeld_module_interested_event,  // interested_event
    scanctrl_xeld_module_receive_event,   // receive_event
    scanctrl_xeld_module_id,              // module_id
    nullptr,                              // crash
    scanctrl_xeld_module_notify_stop,     // notify_stop
};

}  // namespace

XELD_EXTERN_C_BEGIN
XELD_API xeld_operations *get_xeld_operations(void) { return &scanctrl_xeld_module_ope; }
XELD_EXTERN_C_END
