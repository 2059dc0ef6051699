// A shared object that is no module: it exports no get_xeld_operations.
#include "xeld_export.h"

XELD_EXTERN_C_BEGIN
XELD_API int fake_not_a_module(void) { return 0; }
XELD_EXTERN_C_END
