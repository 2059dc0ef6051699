// Release of the exclusion-path report, kept here rather than in the module that makes it: the
// report's last release may come after that module has been unloaded.
#include "xeld_exception.h"

XELD_EXTERN_C_BEGIN

void bm_exclusion_delete(void *report) { delete static_cast<xeld_exclusion_path_report *>(report); }

XELD_EXTERN_C_END
