// Hand-offs through GLib queues and pools, made visible to ThreadSanitizer: GLib's mutexes and
// conditions are futex-based and invisible to it. Outside a ThreadSanitizer build these are empty.
// Release on an address before handing data over; acquire on the same address after taking it.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define XELD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define XELD_TSAN 1
#endif
#endif

#ifdef XELD_TSAN
#include <sanitizer/tsan_interface.h>
#define XELD_TSAN_RELEASE(addr) __tsan_release((void *)(addr))
#define XELD_TSAN_ACQUIRE(addr) __tsan_acquire((void *)(addr))
#else
#define XELD_TSAN_RELEASE(addr) ((void)0)
#define XELD_TSAN_ACQUIRE(addr) ((void)0)
#endif
