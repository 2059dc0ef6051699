// Atomic counters of the library: each does one atomic addition and returns the new value.
#pragma once

#include <stdint.h>

#include "xeld_export.h"

// Declares add, increment, decrement and read for counters of 32 and 64 bits, signed and unsigned,
// so that threads can share a counter without a lock around each step.
XELD_EXTERN_C_BEGIN

XELD_API int64_t xeld_atomic_add_64(volatile int64_t *p, int64_t v);
XELD_API int32_t xeld_atomic_add_32(volatile int32_t *p, int32_t v);
XELD_API int64_t xeld_atomic_increment_64(volatile int64_t *p);
XELD_API int32_t xeld_atomic_increment_32(volatile int32_t *p);
// The returned value belongs to this very step, so a caller that must know who reached 0 tests it;
// a separate read could already see another thread's change.
XELD_API int64_t xeld_atomic_decrement_64(volatile int64_t *p);
XELD_API int32_t xeld_atomic_decrement_32(volatile int32_t *p);
XELD_API int64_t xeld_atomic_read_64(volatile int64_t *p);
XELD_API int32_t xeld_atomic_read_32(volatile int32_t *p);

XELD_API uint64_t xeld_atomic_add_u64(volatile uint64_t *p, uint64_t v);
// With no subtract function, taking away relies on wrap-around: adding 4294967295 to 5 gives 4.
XELD_API uint32_t xeld_atomic_add_u32(volatile uint32_t *p, uint32_t v);
XELD_API uint64_t xeld_atomic_increment_u64(volatile uint64_t *p);
XELD_API uint32_t xeld_atomic_increment_u32(volatile uint32_t *p);
XELD_API uint64_t xeld_atomic_decrement_u64(volatile uint64_t *p);
XELD_API uint32_t xeld_atomic_decrement_u32(volatile uint32_t *p);
XELD_API uint64_t xeld_atomic_read_u64(volatile uint64_t *p);
XELD_API uint32_t xeld_atomic_read_u32(volatile uint32_t *p);

XELD_EXTERN_C_END
