// Reference-counted buffer; the count changes only by compare-and-swap.
#include "xeld_buffer.h"

#include <stdlib.h>

XELD_EXTERN_C_BEGIN

xeld_buffer *xeld_buffer_alloc(void *data) {
    xeld_buffer *buffer = (xeld_buffer *)calloc(1, sizeof(*buffer));
    if (buffer) buffer->data = data;
    return buffer;
}

xeld_buffer *xeld_buffer_addref(xeld_buffer *buffer) {
    int32_t old = __atomic_load_n(&buffer->refcount, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&buffer->refcount, &old, old + 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
    }
    return buffer;
}

void xeld_buffer_release(xeld_buffer *buffer) {
    if (!buffer) return;
    int32_t old = __atomic_load_n(&buffer->refcount, __ATOMIC_RELAXED);
    // A buffer nobody holds (count 0) is left alone: only the release from 1 to 0 frees.
    while (old > 0 && !__atomic_compare_exchange_n(&buffer->refcount, &old, old - 1, true,
                                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    if (old != 1) return;
    free(buffer->data);
    free(buffer);
}

XELD_EXTERN_C_END
