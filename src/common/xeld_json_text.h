// Inside the library: JSON texts that leave it are heap copies the caller frees with free(),
// whatever allocator cJSON has been given.
#pragma once

#include <cJSON.h>

#include "xeld_alloc.h"

// The item printed without formatting, or NULL when printing or the copy fails.
inline char *xeld_json_print_unformatted(const cJSON *item) {
    char *printed = cJSON_PrintUnformatted(item);
    if (printed == NULL)
        return NULL;
    char *text = xeld_strdup(printed);
    cJSON_free(printed);
    return text;
}
