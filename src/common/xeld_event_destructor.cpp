// Release-callback registry by event id, kept in the event-bus context under its registry mutex.
// Delivery never reads it; the roles of the two callbacks belong to whoever registers them.
#include <stdlib.h>

#include "xeld_event.h"
#include "xeld_event_ctx.h"

namespace {

// Keeps one entry of two callbacks per event id. Each function fetches the context, which is
// created if need be, then holds a RegistryLock from before its table access until it returns. The
// table owns keys and entries, so clearing an id frees both.
class RegistryLock {
public:
    explicit RegistryLock(xeld_ctx *ctx) : ctx_(ctx) { pthread_mutex_lock(&ctx_->destructors_mutex); }
    ~RegistryLock() { pthread_mutex_unlock(&ctx_->destructors_mutex); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;

private:
    xeld_ctx *ctx_;
};

}  // namespace

XELD_EXTERN_C_BEGIN

int set_xeld_event_destructor(XELD_EVENT_ID id, xeld_release_func first, xeld_release_func second) {
    xeld_ctx *ctx = get_xeld_ctx();
    if (!ctx) return -1;
    int32_t key_value = (int32_t)id;
    RegistryLock lock(ctx);
    xeld_event_destructor *entry =
        (xeld_event_destructor *)g_hash_table_lookup(ctx->destructors, &key_value);
    if (!entry) {
        // The table keeps the key's address, so an inserted key must outlive this call; lookups
        // compare values and can use a local.
        int32_t *key = (int32_t *)malloc(sizeof *key);
        entry = (xeld_event_destructor *)calloc(1, sizeof *entry);
        if (!key || !entry) {
            free(key);
            free(entry);
            return -1;
        }
        *key = key_value;
        entry->event_id = key_value;
        g_hash_table_insert(ctx->destructors, key, entry);
    }
    // NULL leaves the stored callback alone, so the two can be registered by separate calls.
    if (first) entry->first = first;
    if (second) entry->second = second;
    return 0;
}

// The entry still belongs to the table: a caller must not free it or use it after its id is
// cleared.
xeld_event_destructor *get_xeld_event_destructor(XELD_EVENT_ID id) {
    xeld_ctx *ctx = get_xeld_ctx();
    if (!ctx) return NULL;
    int32_t key = (int32_t)id;
    RegistryLock lock(ctx);
    return (xeld_event_destructor *)g_hash_table_lookup(ctx->destructors, &key);
}

int clear_xeld_event_destructor(XELD_EVENT_ID id) {
    xeld_ctx *ctx = get_xeld_ctx();
    if (!ctx) return 0;
    int32_t key = (int32_t)id;
    RegistryLock lock(ctx);
    g_hash_table_remove(ctx->destructors, &key);
    return 0;
}

XELD_EXTERN_C_END
