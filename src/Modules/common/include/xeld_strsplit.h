// The splitter of a configuration's comma-separated lists, shared by the modules that read them
// (scan control's extension, folder and MIME lists; the process exclusion list). A comma is
// written as three commas in a row.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

#define XELD_STRSPLIT_TOKEN_MAX 1023  // characters of one entry; one more fails the whole split

// The entries of text in order, as a NULL-terminated array of copies freed with g_strfreev.
// One or two commas separate once; the third of a run is a literal comma (so four are a comma
// and a separator). Empty entries are kept only with allow_blank: between a leading separator
// and the first entry, and after a trailing separator that follows an entry. NULL when text is
// NULL, yields no entry or holds an entry over XELD_STRSPLIT_TOKEN_MAX characters.
XELD_API char **xeld_strsplit_list(const char *text, int32_t allow_blank);

XELD_EXTERN_C_END
