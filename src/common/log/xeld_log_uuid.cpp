// The per-thread log uuid: a 48-byte buffer in thread-specific storage, so setting it takes no lock.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "xeld_log_internal.h"

namespace {

pthread_key_t uuid_key;
pthread_once_t uuid_key_once = PTHREAD_ONCE_INIT;
bool uuid_key_ready;

void CreateUuidKey() { uuid_key_ready = pthread_key_create(&uuid_key, xfree) == 0; }

bool IsUuidChar(char c) { return g_ascii_isalnum(c) || c == '-'; }

}  // namespace

XELD_EXTERN_C_BEGIN

void xfree(void *p) { free(p); }

unsigned int get_thread_ID(void) { return (unsigned int)gettid(); }

// Once only, whoever calls first: a uuid set before the key exists must not use a stray key.
void xeld_log_key_init(void) { pthread_once(&uuid_key_once, CreateUuidKey); }

void xeld_log_set_uuid(const char *uuid) {
    xeld_log_key_init();
    if (!uuid_key_ready) return;
    char *buffer = (char *)pthread_getspecific(uuid_key);
    if (!buffer) {
        buffer = (char *)calloc(1, XELD_LOG_UUID_BUFFER);
        if (!buffer) return;
        int err = pthread_setspecific(uuid_key, buffer);
        if (err != 0) {
            XELD_LOG(LOG_CRIT, "pthread_setspecific(): %s", g_strerror(err));
            free(buffer);
            return;
        }
    }
    if (!uuid) uuid = "";
    if (buffer[0] && strcmp(buffer, uuid) != 0)
        XELD_LOG(LOG_NOTICE, "thread uuid change '%s' -> '%s'", buffer, uuid);
    g_strlcpy(buffer, uuid, XELD_LOG_UUID_BUFFER);
}

XELD_EXTERN_C_END

const char *xeld_log_get_uuid(void) {
    xeld_log_key_init();
    if (!uuid_key_ready) return NULL;
    const char *buffer = (const char *)pthread_getspecific(uuid_key);
    if (!buffer) return NULL;
    for (const char *p = buffer; *p; p++)
        if (!IsUuidChar(*p)) return NULL;
    return buffer;
}
