// Allocation of the library's records. Every record function allocates through these, so that a
// test can make one allocation fail and check that nothing leaks and nothing is shared.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

XELD_API void *xeld_calloc(size_t count, size_t size);
// Zeroed memory at a multiple of alignment (a power of two, at least sizeof(void *)), for free().
XELD_API void *xeld_aligned_calloc(size_t alignment, size_t size);
// A copy of text; NULL for a NULL text or when memory runs out.
XELD_API char *xeld_strdup(const char *text);
// A copy of size bytes; NULL for NULL data or when memory runs out.
XELD_API void *xeld_memdup(const void *data, size_t size);

// A copy of an array of count texts; NULL entries stay NULL. NULL for count 0 or a NULL array,
// and when memory runs out (then nothing is left allocated).
XELD_API char **xeld_text_array_dup(char *const *texts, int32_t count);
// Frees count texts and the array; NULL is ignored.
XELD_API void xeld_text_array_free(char **texts, int32_t count);

// Test hook: the allocation that follows `successes` more successful ones on the calling thread
// fails, once; -1 disarms. xeld_test_allocation_failed() tells whether the armed failure happened.
XELD_API void xeld_test_fail_allocation(int successes);
XELD_API int xeld_test_allocation_failed(void);

XELD_EXTERN_C_END
