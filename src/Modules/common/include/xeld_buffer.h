// Reference-counted buffer: a new buffer holds no reference; every holder, its creator included,
// takes one with xeld_buffer_addref, and the release that brings the count to 0 frees data and buffer.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

XELD_EXTERN_C_BEGIN

typedef struct _xeld_buffer {
    void *data;
    volatile int32_t refcount;
} xeld_buffer;

XELD_API xeld_buffer *xeld_buffer_alloc(void *data);
XELD_API xeld_buffer *xeld_buffer_addref(xeld_buffer *buffer);
XELD_API void xeld_buffer_release(xeld_buffer *buffer);

XELD_EXTERN_C_END
