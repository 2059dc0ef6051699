// Shell command lines with single-quoted words, for the scripts the daemon starts.
#pragma once

#include <stddef.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

// Copies text into buf, each single quote written as '\'' so the text can stand inside single
// quotes; stops where the buffer ends. Returns the characters written (terminator not counted).
XELD_API int escape_snprintf(char *buf, size_t size, const char *text);

// 'dir/file' 'arg1' 'arg2' ... suffix; 0 when it all fitted with its NUL, -1 when cut.
XELD_API int xeld_gen_cmdline(char *buf, size_t size, const char *dir, const char *file,
                              const char *const *args, const char *suffix);

XELD_EXTERN_C_END
