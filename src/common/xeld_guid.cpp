// GUID texts. The 16 random bytes come from OpenSSL's generator, not rand(): two hosts started
// in the same second must not produce the same ids.
#include "xeld_guid.h"

#include <openssl/rand.h>
#include <stdlib.h>

#include "xeld_log.h"

XELD_EXTERN_C_BEGIN

char *xeld_gen_guid(void) {
    static const char hex[] = "0123456789ABCDEF";
    char *guid = (char *)malloc(37);
    if (!guid) {
        XELD_LOG(LOG_ERR, "[XELDCommon] Memory allocation failed");
        return NULL;
    }
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        XELD_LOG(LOG_ERR, "[XELDCommon] RAND_bytes failed");
        free(guid);
        return NULL;
    }
    // 32 nibbles fill the 32 digit positions; the dashes, the version digit and the variant digit
    // are then put in their places.
    int nibble = 0;
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            guid[i] = '-';
            continue;
        }
        unsigned value = (bytes[nibble / 2] >> ((nibble % 2) ? 0 : 4)) & 0xf;
        nibble++;
        if (i == 14)
            guid[i] = '4';
        else if (i == 19)
            guid[i] = "89AB"[value % 4];
        else
            guid[i] = hex[value];
    }
    guid[36] = '\0';
    XELD_LOG(LOG_DEBUG, "[XELDCommon] Generated GUID -> %s", guid);
    return guid;
}

XELD_EXTERN_C_END
