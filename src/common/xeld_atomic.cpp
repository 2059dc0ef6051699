// Atomic counters of the library (sequentially consistent additions).
#include "xeld_atomic.h"

// Generates the same four operations for signed and unsigned integers of two widths, with the
// suffix telling the functions apart. Add, increment and decrement return the value after the
// change, so the caller that takes a counter from 1 to 0 is the one that sees 0. The arithmetic
// wraps: xeld_atomic_decrement_u32 on 0 yields 4294967295.
#define XELD_ATOMIC_FAMILY(suffix, type)                                                        \
    type xeld_atomic_add_##suffix(volatile type *p, type v) {                                   \
        return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);                                      \
    }                                                                                           \
    type xeld_atomic_increment_##suffix(volatile type *p) { return xeld_atomic_add_##suffix(p, 1); } \
    type xeld_atomic_decrement_##suffix(volatile type *p) {                                     \
        return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);                                      \
    }                                                                                           \
    type xeld_atomic_read_##suffix(volatile type *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

XELD_EXTERN_C_BEGIN
XELD_ATOMIC_FAMILY(64, int64_t)
XELD_ATOMIC_FAMILY(32, int32_t)
XELD_ATOMIC_FAMILY(u64, uint64_t)
XELD_ATOMIC_FAMILY(u32, uint32_t)
XELD_EXTERN_C_END
