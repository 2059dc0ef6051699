// Filter compiler: the sort orders of the result tables, and the one sort they are used with.
// The sort is stable, so rows that compare equal keep their order and a file does not depend on
// the C library's sort.
#include <string.h>

#include <algorithm>

#include "kvc.h"

// Priority high first, then action code high first.
int cmp_pfrule(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_packet_rule *>(a);
    const auto *y = static_cast<const kvx_packet_rule *>(b);
    if (int c = cmp_values(y->priority, x->priority))
        return c;
    return cmp_values(y->action, x->action);
}

// Priority high first.
int cmp_logrule(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_log_rule *>(a);
    const auto *y = static_cast<const kvx_log_rule *>(b);
    return cmp_values(y->priority, x->priority);
}

// Event, then code start, both ascending and signed.
int cmp_eventrule(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_rule *>(a);
    const auto *y = static_cast<const kvx_rule *>(b);
    if (int c = cmp_values(int32_t(x->pattern), int32_t(y->pattern)))
        return c;
    return cmp_values(int32_t(x->code), int32_t(y->code));
}

// Application type, then ordinal, ascending.
int cmpfltdef(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_filter_def *>(a);
    const auto *y = static_cast<const kvx_filter_def *>(b);
    if (int c = cmp_values(x->apptype, y->apptype))
        return c;
    return cmp_values(x->ordinal, y->ordinal);
}

void sort_rows(void *rows, int32_t count, size_t size, int (*compare)(const void *, const void *)) {
    if (count < 2)
        return;
    char *base = static_cast<char *>(rows);
    size_t *order = xcalloc<size_t>(size_t(count));
    for (int32_t i = 0; i < count; ++i)
        order[i] = size_t(i);
    std::stable_sort(order, order + count,
                     [&](size_t a, size_t b) { return compare(base + a * size, base + b * size) < 0; });
    char *sorted = static_cast<char *>(xrealloc(nullptr, size_t(count) * size));
    for (int32_t i = 0; i < count; ++i)
        memcpy(sorted + size_t(i) * size, base + order[i] * size, size);
    memcpy(base, sorted, size_t(count) * size);
    free(sorted);
    free(order);
}
