// Stand-in for the outside wildcard matcher: match_wildcard_utf8(pattern, text), non-zero on a
// match. '*' matches any run of bytes, '/' and the empty run included; every other byte, '?' too,
// matches itself, case-sensitive. The test entry points count calls, slow each call down and run a
// hook in each.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int match_wildcard_utf8(const char *pattern, const char *text);

// Test only: calls of match_wildcard_utf8 since the last reset, from every thread.
unsigned long match_wildcard_test_calls(void);
void match_wildcard_test_reset(void);
// Test only: every later call sleeps this long before it matches; 0 ends the delay.
void match_wildcard_test_set_delay_ms(unsigned ms);
// Test only: every later call runs hook(arg) first, on the calling thread; NULL ends it.
void match_wildcard_test_set_hook(void (*hook)(void *arg), void *arg);

#ifdef __cplusplus
}
#endif
