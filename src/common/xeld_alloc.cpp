// Allocation of the library's records, with a per-thread test hook that fails one allocation.
#include "xeld_alloc.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Zeroed blocks and copies pass through one countdown, which a test arms for its own thread and
// which turns a chosen request into NULL before the heap is asked. Text and array copies are built
// on the same allocators, so they count as well. Blocks come from the malloc family and are
// released with free.
thread_local int successes_before_failure = -1;
thread_local bool failure_happened = false;

bool fail_now() {
    if (successes_before_failure < 0)
        return false;
    // Armed with 2, the counter lets two requests through (2 to 1, 1 to 0), fails the third and
    // rests at -1, which disarms it.
    if (successes_before_failure-- > 0)
        return false;
    failure_happened = true;
    return true;
}

}  // namespace

void *xeld_calloc(size_t count, size_t size) {
    if (fail_now())
        return NULL;
    return calloc(count, size);
}

void *xeld_aligned_calloc(size_t alignment, size_t size) {
    if (fail_now())
        return NULL;
    void *memory = NULL;
    if (posix_memalign(&memory, alignment, size) != 0)
        return NULL;
    memset(memory, 0, size);
    return memory;
}

char *xeld_strdup(const char *text) {
    if (text == NULL)
        return NULL;
    return static_cast<char *>(xeld_memdup(text, strlen(text) + 1));
}

void *xeld_memdup(const void *data, size_t size) {
    if (data == NULL || fail_now())
        return NULL;
    // malloc(0) may return NULL, which a caller would take for a failed allocation.
    void *copy = malloc(size ? size : 1);
    if (copy != NULL)
        memcpy(copy, data, size);
    return copy;
}

char **xeld_text_array_dup(char *const *texts, int32_t count) {
    if (texts == NULL || count <= 0)
        return NULL;
    char **copy = static_cast<char **>(xeld_calloc(count, sizeof(char *)));
    if (copy == NULL)
        return NULL;
    for (int32_t i = 0; i < count; i++) {
        copy[i] = xeld_strdup(texts[i]);
        if (texts[i] != NULL && copy[i] == NULL) {
            // Only the i texts before the failed one are freed, then the array; a NULL text stays
            // NULL and is no failure.
            xeld_text_array_free(copy, i);
            return NULL;
        }
    }
    return copy;
}

void xeld_text_array_free(char **texts, int32_t count) {
    if (texts == NULL)
        return;
    for (int32_t i = 0; i < count; i++)
        free(texts[i]);
    free(texts);
}

void xeld_test_fail_allocation(int successes) {
    successes_before_failure = successes;
    failure_happened = false;
}

int xeld_test_allocation_failed(void) { return failure_happened ? 1 : 0; }
