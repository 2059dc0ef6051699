// Filter compiler: the ordered maps of the compile state (names, numbers and filter keys).
#include <stdio.h>

#include <new>

#include "kvc.h"

// Wraps ordered maps in add, find and delete calls that report through return values instead of
// exceptions. Adding never replaces: a key already present keeps its value and the call returns
// -1. The integer lookups also return -1 for a missing key, so a stored -1 cannot be told from
// absence.
int smap_add(smap *m, const char *key, int value) {
    try {
        return m->entries.emplace(key, value).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

int smap_find(const smap *m, const char *key) {
    auto it = m->entries.find(key);
    return it == m->entries.end() ? -1 : it->second;
}

int smap_del(smap *m, const char *key) {
    auto it = m->entries.find(key);
    if (it == m->entries.end())
        return -1;
    int value = it->second;
    m->entries.erase(it);
    return value;
}

// Returns -1 both for a duplicate and when memory runs out; only the message tells them apart.
int imap_add(imap *m, int key, int value) {
    try {
        return m->entries.emplace(key, value).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "malloc error\n");
        return -1;
    }
}

int imap_find(const imap *m, int key) {
    auto it = m->entries.find(key);
    return it == m->entries.end() ? -1 : it->second;
}

int fltmap_add(fltmap *m, uint32_t first, uint32_t second, void *value) {
    try {
        return m->entries.emplace(std::make_pair(first, second), value).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

void *fltmap_find(const fltmap *m, uint32_t first, uint32_t second) {
    auto it = m->entries.find(std::make_pair(first, second));
    return it == m->entries.end() ? nullptr : it->second;
}

// Hands back the stored pointer and removes just the entry; the object it points to is not freed.
void *fltmap_del(fltmap *m, uint32_t first, uint32_t second) {
    auto it = m->entries.find(std::make_pair(first, second));
    if (it == m->entries.end())
        return nullptr;
    void *value = it->second;
    m->entries.erase(it);
    return value;
}
