// Scan contexts: creation with the tree limit and inheritance, freeing, forks and buffer growth.
// The root counts the live contexts of its tree; every context reaches it through `root`, so a
// context is counted out even when it is freed after its parent started freeing.
#include "scan_ctx.h"

#include <stdlib.h>
#include <string.h>

namespace {

void copy_words(scan_ctx *to, const scan_ctx *from) {
    to->flags = from->flags;
    to->state = from->state;
    to->substate = from->substate;
    to->tag = from->tag;
    to->element = from->element;
}

// A spare 128-byte context of the tree, cleared but for its buffer, or none.
scan_ctx *take_spare(scan_ctx *root) {
    scan_ctx *ctx = root->spare;
    if (!ctx) return nullptr;
    root->spare = ctx->spare;
    // Copied from a cleared constant: plain stores, where a memset of the struct is a string
    // instruction slow to start, paid at every quote and comment.
    static const scan_ctx kClean{};
    uint8_t *buf = ctx->buf;
    memcpy(ctx, &kClean, sizeof kClean);
    ctx->buf = buf;
    return ctx;
}

void free_spares(scan_ctx *root) {
    while (scan_ctx *ctx = root->spare) {
        root->spare = ctx->spare;
        free(ctx->buf);
        free(ctx);
    }
    while (scan_fork *fork = root->spare_forks) {
        root->spare_forks = fork->next;
        free(fork);
    }
}

// The first voidable reading under ctx, an outermost one, that holds contexts under it.
scan_ctx *voidable_holding(scan_ctx *ctx) {
    if (ctx->child)
        if (scan_ctx *v = voidable_holding(ctx->child)) return v;
    for (scan_fork *fork = ctx->forks; fork; fork = fork->next) {
        scan_ctx *f = fork->ctx;
        if (!f->voidable) {
            if (scan_ctx *v = voidable_holding(f)) return v;
        } else if (f->child || f->forks) {
            return f;
        }
    }
    return nullptr;
}

// A voidable reading's contexts go to a reading that counts: its forks and child are freed and it
// is finished (its parent destroys it at its next feed). Which ones it holds depends on where the
// reads cut (fed before its quote ends at small reads, not at whole ones): without this, they
// took the room a reading that counts needed, at some read units only. Never the requester's
// own line: no voidable reading is above it, so none of the contexts freed is in a call below.
bool free_voidable(scan_ctx *root) {
    scan_ctx *v = voidable_holding(root);
    if (!v) return false;
    scan_free_child(v);
    while (scan_fork *fork = v->forks) {
        v->forks = fork->next;
        scan_free_fork(fork);
    }
    v->owed = nullptr;
    v->unfed = 0;
    if (!(v->flags & SCAN_FLAG_FINISHED)) scan_count_cut(v, 1, 0);
    v->flags |= SCAN_FLAG_FINISHED;
    return true;
}

}  // namespace

scan_ctx *scan_new_ctx(scan_ctx *parent, size_t size, unsigned inherit) {
    if (size <= SCAN_LOOKBACK || size > UINT32_MAX) return nullptr;
    // The side readings stop short of the main reading's reserve, so that its value scanners
    // always find their contexts, however many forks the markup asks for.
    const bool side = parent && (parent->side || (inherit & SCAN_SIDE_READING));
    if (parent) {
        const size_t limit = SCAN_MAX_CONTEXTS - (side ? SCAN_MAIN_RESERVE : 0);
        while (parent->root->count >= limit)
            if (parent->voidable || !free_voidable(parent->root)) return nullptr;
    }
    scan_ctx *ctx = parent && size == SCAN_CHILD_SIZE ? take_spare(parent->root) : nullptr;
    if (!ctx) {
        ctx = static_cast<scan_ctx *>(calloc(1, sizeof *ctx));
        if (!ctx) return nullptr;
        ctx->buf = static_cast<uint8_t *>(malloc(size));
        if (!ctx->buf) {
            free(ctx);
            return nullptr;
        }
    }
    ctx->size = (uint32_t)size;
    ctx->data = ctx->hist = ctx->fill = ctx->buf + SCAN_LOOKBACK;
    ctx->end = ctx->buf + size;
    ctx->sniffed = -1;
    if (!parent) {
        ctx->root = ctx;
        ctx->count = 1;
        return ctx;
    }
    ctx->parent = parent;
    ctx->root = parent->root;
    ctx->depth = (uint8_t)(parent->depth + 1);
    ctx->side = side;
    ctx->voidable = parent->voidable;
    ctx->root->count++;
    ctx->element = parent->element;
    ctx->flags = parent->flags & SCAN_FLAGS_INHERITED;
    if (inherit & SCAN_INHERIT_STATE) {
        copy_words(ctx, parent);
        if (parent->child) {
            ctx->child = scan_new_ctx(ctx, SCAN_CHILD_SIZE, 0);
            if (!ctx->child) {
                scan_free_ctx(ctx);
                return nullptr;
            }
            copy_words(ctx->child, parent->child);
        }
    }
    return ctx;
}

void scan_free_ctx(scan_ctx *ctx) {
    if (!ctx) return;
    scan_ctx *root = ctx->root;
    root->count--;
    scan_free_child(ctx);
    for (scan_fork *fork = ctx->forks; fork;) {
        scan_fork *next = fork->next;
        scan_free_fork(fork);
        fork = next;
    }
    ctx->forks = nullptr;
    free(ctx->capture);
    if (ctx != root && ctx->size == SCAN_CHILD_SIZE) {
        ctx->spare = root->spare;
        root->spare = ctx;
        return;
    }
    free(ctx->buf);
    if (ctx == root) free_spares(root);
    free(ctx);
}

scan_fork *scan_new_fork(scan_ctx *ctx, unsigned inherit, scan_feed_fn feed, scan_fn scan) {
    scan_ctx *root = ctx->root;
    scan_fork *fork = root->spare_forks;
    if (fork) {
        root->spare_forks = fork->next;
        *fork = scan_fork();
    } else {
        fork = static_cast<scan_fork *>(calloc(1, sizeof *fork));
        if (!fork) return nullptr;
    }
    fork->ctx = scan_new_ctx(ctx, SCAN_CHILD_SIZE, inherit);
    if (!fork->ctx) {
        fork->next = root->spare_forks;
        root->spare_forks = fork;
        return nullptr;
    }
    fork->feed = feed;
    fork->scan = scan;
    return fork;
}

void scan_free_fork(scan_fork *fork) {
    if (!fork) return;
    scan_ctx *root = fork->ctx->root;
    scan_free_ctx(fork->ctx);
    fork->next = root->spare_forks;
    root->spare_forks = fork;
}

void scan_push_fork(scan_ctx *ctx, scan_fork *fork) {
    fork->prev = nullptr;
    fork->next = ctx->forks;
    if (ctx->forks) ctx->forks->prev = fork;
    ctx->forks = fork;
}

void scan_unlink_fork(scan_ctx *ctx, scan_fork *fork) {
    if (fork->prev)
        fork->prev->next = fork->next;
    else
        ctx->forks = fork->next;
    if (fork->next) fork->next->prev = fork->prev;
    fork->prev = fork->next = nullptr;
}

scan_fork *scan_find_fork(const scan_ctx *ctx, uint8_t kind) {
    for (scan_fork *fork = ctx->forks; fork; fork = fork->next)
        if (fork->ctx->kind == kind) return fork;
    return nullptr;
}

scan_ctx *scan_new_child(scan_ctx *ctx) {
    scan_free_child(ctx);
    ctx->child = scan_new_ctx(ctx, SCAN_CHILD_SIZE, 0);
    return ctx->child;
}


int scan_increase_buf(scan_ctx *ctx, size_t n) {
    if (n > UINT32_MAX - ctx->size) return -12;
    size_t hist = ctx->hist - ctx->buf, fill = ctx->fill - ctx->buf;
    uint8_t *buf = static_cast<uint8_t *>(realloc(ctx->buf, ctx->size + n));
    if (!buf) return -12;
    ctx->buf = buf;
    ctx->size += (uint32_t)n;
    ctx->data = buf + SCAN_LOOKBACK;
    ctx->end = buf + ctx->size;
    ctx->hist = buf + hist;
    ctx->fill = buf + fill;
    return 0;
}

int scan_make_room(scan_ctx *ctx, size_t want) {
    size_t room = ctx->end - ctx->fill;
    if (room >= want) return 0;
    int n = (int)(want - room);
    int rc = scan_increase_buf(ctx, want - room);
    if (rc != 0) {
        SCAN_LOG(ctx, "scan_increase_buf(%d) failed: %d", n, rc);
        return rc;
    }
    SCAN_LOG(ctx, "scan_increase_buf(%d) done: %ld/%d", n, (long)(ctx->end - ctx->fill), (int)ctx->size);
    return 0;
}

size_t bt_char_find_units(const void *buf, size_t len, int c, int encoding) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t unit = bt_unit_size(encoding);
    len = bt_whole_units(len, encoding);
    size_t i = 0;
    while (i < len && !bt_char_equal(p + i, c, encoding)) i += unit;
    return i;
}
