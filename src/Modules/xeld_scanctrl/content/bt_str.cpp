// Pattern and keyword-group compile and match. Compares load 4 bytes at a time through memcpy, so
// input at any alignment is read safely; a caseless compare ORs the fold word into the input word.
#include "bt_str.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bt_text.h"

namespace {

constexpr size_t kMaxPatternBytes = 255;
constexpr size_t kMaxPrefix = 32;
// Bucket entries and `last` are bytes, so a group holds at most 255 items.
constexpr size_t kMaxGroupItems = 255;

bool is_ascii_letter(uint8_t c) { return (uint8_t)((c | 0x20) - 'a') < 26; }

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// True when the n bytes at in equal pat, the input ORed with fold first when fold is given.
// Inlined: a group match compares a few short keywords, and the call cost more than the compare.
[[gnu::always_inline]] inline bool bytes_equal(const uint8_t *in, const uint8_t *pat, const uint8_t *fold, size_t n) {
    size_t i = 0;
    if (fold) {
        for (; i + 4 <= n; i += 4)
            if ((load32(in + i) | load32(fold + i)) != load32(pat + i)) return false;
        for (; i < n; ++i)
            if ((uint8_t)(in[i] | fold[i]) != pat[i]) return false;
        return true;
    }
    for (; i + 4 <= n; i += 4)
        if (load32(in + i) != load32(pat + i)) return false;
    for (; i < n; ++i)
        if (in[i] != pat[i]) return false;
    return true;
}

// Fold mask of a stored pattern: 0x20 at every byte that is an ASCII letter (in UTF-16 the low byte
// of a unit whose high byte is 0), whose stored byte becomes lower case.
void fold_pattern(uint8_t *bytes, uint8_t *fold, size_t size, int encoding) {
    memset(fold, 0, size);
    size_t unit = bt_unit_size(encoding);
    size_t low = encoding == BT_ENC_UTF16BE ? 1 : 0;
    for (size_t i = 0; i + unit <= size; i += unit) {
        int c = bt_unit_char(bytes + i, encoding);
        if (c < 0 || !is_ascii_letter((uint8_t)c)) continue;
        fold[i + low] = 0x20;
        bytes[i + low] |= 0x20;
    }
}

void clear_group(bt_gstrs_t *g) { memset(g, 0, sizeof *g); }

// Common prefix of the sorted items: the first item's leading bytes that every item shares, capped
// at 32 and at one byte less than any item, so that a byte always follows it.
uint32_t common_prefix(const bt_gstrs_t *g) {
    const bt_str_t &first = g->items[0];
    size_t len = kMaxPrefix;
    for (uint32_t i = 0; i < g->count && len > 0; ++i) {
        const bt_str_t &item = g->items[i];
        size_t cap = std::min<size_t>({len, (size_t)first.size - 1, (size_t)item.size - 1});
        size_t n = 0;
        while (n < cap && first.bytes[n] == item.bytes[n]) ++n;
        len = n;
    }
    return (uint32_t)len;
}

void build_buckets(bt_gstrs_t *g) {
    for (uint32_t i = 0; i < g->count; ++i) {
        uint8_t b = g->items[i].bytes[g->prefix_len];
        if (g->bucket[b] == 0) {
            g->bucket[b] = (uint8_t)(i + 1);
            g->items[i].last = (uint8_t)i;
        } else {
            ++g->items[g->bucket[b] - 1].last;
        }
    }
    if (g->flags & BT_STR_CASELESS)
        for (int c = 'A'; c <= 'Z'; ++c) g->bucket[c] = g->bucket[c | 0x20];
    // Every byte that matches an item's next byte as bytes_equal compares it, fold included.
    const uint32_t k = g->prefix_len + 1;
    for (uint32_t i = 0; i < g->count; ++i) {
        const bt_str_t &item = g->items[i];
        if (item.size <= k) continue;  // none_at then never looks this far
        const uint8_t fold = item.fold ? item.fold[k] : 0;
        for (int c = 0; c < 256; ++c)
            if ((uint8_t)(c | fold) == item.bytes[k]) g->follow[c] = 1;
    }
}

}  // namespace

int bt_str_init(bt_str_t *p, const void *text, size_t len, unsigned flags) {
    memset(p, 0, sizeof *p);
    if (!text || len == 0) return -22;
    int encoding = bt_str_flags_encoding(flags);
    uint8_t encoded[kMaxPatternBytes + 1];
    size_t size;
    if (encoding == BT_ENC_UTF8) {
        if (len > kMaxPatternBytes) return -22;
        memcpy(encoded, text, len);
        size = len;
    } else {
        // The capacity is one byte over the limit, so a text too long to fit shows as unconsumed.
        size = sizeof encoded;
        size_t consumed = bt_convert(text, len, BT_ENC_UTF8, encoded, &size, encoding);
        if (consumed != len || size > kMaxPatternBytes) return -22;
    }
    uint8_t *bytes = static_cast<uint8_t *>(malloc(size));
    uint8_t *fold = nullptr;
    if (bytes && (flags & BT_STR_CASELESS)) fold = static_cast<uint8_t *>(malloc(size));
    if (!bytes || ((flags & BT_STR_CASELESS) && !fold)) {
        free(bytes);
        return -12;
    }
    memcpy(bytes, encoded, size);
    if (fold) fold_pattern(bytes, fold, size, encoding);
    p->bytes = bytes;
    p->fold = fold;
    p->size = (uint8_t)size;
    return 0;
}

int bt_str_match(const bt_str_t *p, const void *buf, size_t len, int *matched) {
    *matched = 0;
    if (!p->bytes) return 1;
    if (len < p->size) return 0;
    if (!bytes_equal(static_cast<const uint8_t *>(buf), p->bytes, p->fold, p->size)) return 1;
    *matched = 1;
    return 0;
}

size_t bt_str_search(const bt_str_t *p, const void *buf, size_t len, int encoding, int *matched) {
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    len = bt_whole_units(len, encoding);
    if (!p->bytes) return len;
    size_t low = encoding == BT_ENC_UTF16BE ? 1 : 0;
    uint8_t first = p->bytes[low];
    // A caseless pattern that starts with a letter has two first characters; the next hit of each
    // is kept until the scan passes it, so the buffer is read once per character.
    bool folded = p->fold && p->fold[low];
    uint8_t upper = (uint8_t)(first & ~0x20);
    auto next_hit = [&](uint8_t c, size_t from) {
        const void *hit = from < len ? memchr(in + from, c, len - from) : nullptr;
        return hit ? (size_t)(static_cast<const uint8_t *>(hit) - in) : len;
    };
    size_t hit_lower = next_hit(first, 0);
    size_t hit_upper = folded ? next_hit(upper, 0) : len;
    for (;;) {
        size_t at = std::min(hit_lower, hit_upper);
        if (at >= len) break;
        if (at == hit_lower)
            hit_lower = next_hit(first, at + 1);
        else
            hit_upper = next_hit(upper, at + 1);
        size_t pos;
        if (encoding == BT_ENC_UTF16LE) {
            if ((at & 1) || in[at + 1] != 0) continue;
            pos = at;
        } else if (encoding == BT_ENC_UTF16BE) {
            if (!(at & 1) || in[at - 1] != 0) continue;
            pos = at - 1;
        } else {
            pos = at;
        }
        int m;
        if (bt_str_match(p, in + pos, len - pos, &m) == 0) {
            *matched = m;
            return pos;
        }
    }
    return len;
}

void bt_str_fini(bt_str_t *p) {
    free(p->fold);
    free(p->bytes);
    memset(p, 0, sizeof *p);
}

int bt_gstrs_compare(const bt_str_t *a, const bt_str_t *b) {
    size_t n = std::min(a->size, b->size);
    int c = n ? memcmp(a->bytes, b->bytes, n) : 0;
    if (c != 0) return c;
    return (int)a->size - (int)b->size;
}

int bt_gstrs_init(bt_gstrs_t *g, const bt_tag_t *rows, size_t count, unsigned flags) {
    clear_group(g);
    if (count == 0 || count > kMaxGroupItems || !rows) return -22;
    bt_str_t *items = static_cast<bt_str_t *>(calloc(count, sizeof *items));
    if (!items) return -12;
    g->flags = flags;
    g->items = items;
    g->shortest = UINT32_MAX;
    for (size_t i = 0; i < count; ++i) {
        if (bt_str_init(&items[i], rows[i].text, rows[i].len, flags) != 0) {
            g->count = (uint32_t)i;
            bt_gstrs_fini(g);
            return -1;
        }
        items[i].id = rows[i].id;
        g->longest = std::max<uint32_t>(g->longest, items[i].size);
        g->shortest = std::min<uint32_t>(g->shortest, items[i].size);
    }
    g->count = (uint32_t)count;
    std::stable_sort(items, items + count,
                     [](const bt_str_t &a, const bt_str_t &b) { return bt_gstrs_compare(&a, &b) < 0; });
    g->prefix_len = common_prefix(g);
    memcpy(g->prefix, items[0].bytes, g->prefix_len);
    if (items[0].fold) memcpy(g->prefix_fold, items[0].fold, g->prefix_len);
    build_buckets(g);
    return 0;
}

int bt_gstrs_match(const bt_gstrs_t *g, const void *buf, size_t len, int final, const bt_str_t **row) {
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    if (g->count == 0) return 1;
    len = bt_whole_units(len, bt_str_flags_encoding(g->flags));
    if (len < g->shortest) return 0;
    const uint8_t *fold = g->flags & BT_STR_CASELESS ? g->prefix_fold : nullptr;
    if (!bytes_equal(in, g->prefix, fold, g->prefix_len)) return 1;
    uint8_t first = g->bucket[in[g->prefix_len]];
    if (first == 0) return 1;
    int result = 1;
    // The bounds are read once: the stores through row could alias them.
    const bt_str_t *items = g->items;
    const size_t last = items[first - 1].last;
    for (size_t i = first - 1; i <= last; ++i) {
        const bt_str_t &item = items[i];
        if (item.size > len) {
            if (bytes_equal(in, item.bytes, item.fold, len)) {
                if (!final) *row = nullptr;
                result = 0;
            }
        } else {
            // Its last byte first: the items of a bucket mostly differ there, and it is one compare.
            const size_t k = item.size - 1;
            if ((uint8_t)(in[k] | (item.fold ? item.fold[k] : 0)) != item.bytes[k]) continue;
            if (bytes_equal(in, item.bytes, item.fold, item.size)) {
                *row = &item;
                result = 0;
            }
        }
    }
    return result;
}

void bt_gstrs_clear(bt_gstrs_t *g) {
    for (uint32_t i = 0; i < g->count; ++i) bt_str_fini(&g->items[i]);
    free(g->items);
    g->items = nullptr;
    g->count = 0;
}

void bt_gstrs_fini(bt_gstrs_t *g) {
    bt_gstrs_clear(g);
    clear_group(g);
}
