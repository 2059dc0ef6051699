// Filter compiler: the sort orders of the result tables. Rows that compare equal keep no
// particular order.
#include "kvc.h"

namespace {

template <typename T> int order(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

} // namespace

// Priority high first, then action code high first.
int cmp_pfrule(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_packet_rule *>(a);
    const auto *y = static_cast<const kvx_packet_rule *>(b);
    if (int c = order(y->priority, x->priority))
        return c;
    return order(y->action, x->action);
}

// Priority high first.
int cmp_logrule(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_log_rule *>(a);
    const auto *y = static_cast<const kvx_log_rule *>(b);
    return order(y->priority, x->priority);
}

// Event, then code start, both ascending and signed.
int cmp_eventrule(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_rule *>(a);
    const auto *y = static_cast<const kvx_rule *>(b);
    if (int c = order(int32_t(x->pattern), int32_t(y->pattern)))
        return c;
    return order(int32_t(x->code), int32_t(y->code));
}

// Application type, then ordinal, ascending.
int cmpfltdef(const void *a, const void *b) {
    const auto *x = static_cast<const kvx_filter_def *>(a);
    const auto *y = static_cast<const kvx_filter_def *>(b);
    if (int c = order(x->apptype, y->apptype))
        return c;
    return order(x->ordinal, y->ordinal);
}
