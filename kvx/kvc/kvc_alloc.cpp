// Filter compiler: memory of the compile state: the allocation that ends the run when memory runs
// out, growable arrays and the two string pools. Sizes are checked against the 32-bit counts the
// image carries, so a count can never wrap.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvc.h"

// Resizes or, for a null p, allocates. A size of zero becomes one byte, because realloc may answer
// null for zero bytes and that would be taken here for exhausted memory.
void *xrealloc(void *p, size_t size) {
    void *q = realloc(p, size ? size : 1);
    if (!q) {
        fprintf(stderr, "memory allocation failur\n");
        kvc_exit(1);
    }
    return q;
}

void *xzalloc(size_t count, size_t size) {
    void *q = calloc(count ? count : 1, size ? size : 1);
    if (!q) {
        fprintf(stderr, "memory allocation failur\n");
        kvc_exit(1);
    }
    return q;
}

void *xmemdup(const void *from, size_t bytes) {
    void *to = xrealloc(nullptr, bytes);
    if (bytes)
        memcpy(to, from, bytes);
    return to;
}

char *xstrdup(const char *text) { return static_cast<char *>(xmemdup(text, strlen(text) + 1)); }

// Makes room for the element at index count. Capacity goes 4, 8, 16 and so on, and the new half is
// zeroed: growing from 4 to 8 clears elements 4 to 7. Doubling is refused above INT32_MAX / 2,
// where it would overflow.
void grow(void **array, int32_t *capacity, int32_t count, size_t size) {
    if (count < *capacity)
        return;
    if (*capacity > INT32_MAX / 2) {
        fprintf(stderr, "memory allocation failur\n");
        kvc_exit(1);
    }
    int32_t old = *capacity;
    int32_t now = old ? old * 2 : 4;
    *array = xrealloc(*array, size_t(now) * size);
    memset(static_cast<char *>(*array) + size_t(old) * size, 0, size_t(now - old) * size);
    *capacity = now;
}

bool text_append(kvc_text *t, const char *bytes, size_t n) {
    // Keeps length + n + 1 and the doubling below within size_t. Failure here empties the text and
    // returns false instead of ending the run.
    if (n >= SIZE_MAX / 2 - t->length) {
        text_clear(t);
        return false;
    }
    size_t need = t->length + n + 1;
    if (need > t->capacity) {
        size_t capacity = t->capacity ? t->capacity : 64;
        while (capacity < need)
            capacity *= 2;
        char *grown = static_cast<char *>(realloc(t->data, capacity));
        if (!grown) {
            text_clear(t);
            return false;
        }
        t->data = grown;
        t->capacity = capacity;
    }
    memcpy(t->data + t->length, bytes, n);
    t->length += n;
    t->data[t->length] = '\0';
    return true;
}

void text_clear(kvc_text *t) {
    free(t->data);
    *t = kvc_text();
}

namespace {

// Returns the offset at which the bytes begin: with 10 bytes in the pool, adding 4 returns 10 and
// leaves the size at 14. Keep offsets, not pointers, since the pool can move on each append.
uint32_t pool_append(char **pool, uint32_t *size, const void *bytes, size_t n) {
    uint32_t at = *size;
    if (n > UINT32_MAX - at) {
        fprintf(stderr, "memory allocation failur\n");
        kvc_exit(1);
    }
    *pool = static_cast<char *>(xrealloc(*pool, size_t(at) + n));
    memcpy(*pool + at, bytes, n);
    *size = at + uint32_t(n);
    return at;
}

} // namespace

uint32_t addstr_nt(pinfo *p, const char *text) {
    return pool_append(&p->tables->strings, &p->tables->strings_size, text, strlen(text) + 1);
}

uint32_t addstrn(pinfo *p, const void *bytes, size_t n) {
    return pool_append(&p->tables->strings, &p->tables->strings_size, bytes, n);
}

uint32_t addpktstrn(pinfo *p, const void *bytes, size_t n) {
    return pool_append(&p->pf->strings, &p->pf->strings_size, bytes, n);
}

void scope_enter(pinfo *p) {
    // The depth sits in scope from bit kScopeDepthShift upwards, so one step adds a shifted 1 and
    // leaves the lower bits unchanged.
    if (scope_depth(p) < 0xffff)
        p->scope += 1ull << kScopeDepthShift;
}

// A close whose start was refused still leaves its scope; the depth stops at zero.
void scope_leave(pinfo *p) {
    if (scope_depth(p) > 0)
        p->scope -= 1ull << kScopeDepthShift;
}
