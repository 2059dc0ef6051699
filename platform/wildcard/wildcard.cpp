// Stand-in for the outside wildcard matcher: '*' patterns on byte strings, matched greedily with
// one backtrack point (the last '*'), so a match costs at most pattern length times text length.
#include "xeld_wildcard.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<unsigned long> g_calls{0};
std::atomic<unsigned> g_delay_ms{0};
std::atomic<void (*)(void *)> g_hook{nullptr};
std::atomic<void *> g_hook_arg{nullptr};

void Delay(unsigned ms) {
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

}  // namespace

extern "C" {

int match_wildcard_utf8(const char *pattern, const char *text) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (void (*hook)(void *) = g_hook.load()) hook(g_hook_arg.load());
    if (const unsigned ms = g_delay_ms.load(std::memory_order_relaxed)) Delay(ms);
    if (!pattern || !text) return 0;
    const char *star = nullptr;   // the last '*' seen in the pattern
    const char *resume = nullptr; // where the text goes on when that '*' takes one more byte
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == *text) {
            pattern++;
            text++;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return 0;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == '\0';
}

unsigned long match_wildcard_test_calls(void) { return g_calls.load(); }

void match_wildcard_test_reset(void) { g_calls.store(0); }

void match_wildcard_test_set_delay_ms(unsigned ms) { g_delay_ms.store(ms); }

// The argument first: a call that sees the hook sees its argument.
void match_wildcard_test_set_hook(void (*hook)(void *), void *arg) {
    if (hook) g_hook_arg.store(arg);
    g_hook.store(hook);
}

}  // extern "C"
