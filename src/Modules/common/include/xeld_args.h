// Argument lists: the modules' argument strings and the daemon's settings line, comma-separated
// key=value pairs. Only the first 511 characters count; a key ends at its first "=", its value at
// the next "=" or ","; the first pair without a key or a value ends the list.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

#define XELD_ARGS_MAX_LENGTH 511

typedef void (*xeld_args_pair_func)(const char *key, const char *value, void *arg);

// Calls func for each pair in list order; answers the number of pairs. NULL text has none.
XELD_API int xeld_args_foreach(const char *text, xeld_args_pair_func func, void *arg);

// Reads a value as a decimal number the way strtoll does (leading blanks, a sign, the digits up to
// the first other character; no digits read 0). 0 with *number set when it lies within lowest ..
// highest; -1, *number unchanged, when it lies outside or strtoll reports ERANGE: the one range
// check of every numeric module argument, whose caller names the text in its own line.
XELD_API int xeld_args_number(const char *value, int64_t lowest, int64_t highest, int64_t *number);

#define XELD_NUMBER_OK 0
#define XELD_NUMBER_OUT_OF_RANGE (-1)
#define XELD_NUMBER_NOT_A_NUMBER (-2)

// Reads a setting's value, all of whose text (blanks around it aside) is one number in base
// (0: automatic, so 0x hexadecimal and a leading 0 octal). XELD_NUMBER_OK with *number set when it
// lies within lowest .. highest; else *number unchanged and XELD_NUMBER_NOT_A_NUMBER or
// XELD_NUMBER_OUT_OF_RANGE (also beyond 64 bits), for the caller's line naming the text.
XELD_API int xeld_args_setting_number(const char *value, int base, int64_t lowest, int64_t highest, int64_t *number);

XELD_EXTERN_C_END
