// Argument lists: the modules' argument strings and the daemon's settings line, comma-separated
// key=value pairs. Only the first 511 characters count; a key ends at its first "=", its value at
// the next "=" or ","; the first pair without a key or a value ends the list.
#pragma once

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

#define XELD_ARGS_MAX_LENGTH 511

typedef void (*xeld_args_pair_func)(const char *key, const char *value, void *arg);

// Calls func for each pair in list order; answers the number of pairs. NULL text has none.
XELD_API int xeld_args_foreach(const char *text, xeld_args_pair_func func, void *arg);

XELD_EXTERN_C_END
