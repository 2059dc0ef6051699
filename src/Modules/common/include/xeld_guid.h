// Random version-4 GUID texts ("XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX", upper-case hexadecimal).
#pragma once

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// A new 36-character text the caller frees with free(), or NULL (logged).
XELD_API char *xeld_gen_guid(void);

XELD_EXTERN_C_END
