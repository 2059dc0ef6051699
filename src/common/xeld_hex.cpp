// Hexadecimal text of digests. The reader parses digits only (no sign, blank or "0x" as a scanf
// pattern would take) and stops looking at the text at its NUL, whatever n says.
#include "xeld_hex.h"

#include <stddef.h>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void hash_binary_to_string(const unsigned char *bytes, char *out, int32_t n, int lower) {
    if (out == NULL)
        return;
    const char *digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    char *p = out;
    for (int32_t i = 0; bytes != NULL && i < n; i++) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0xf];
    }
    *p = '\0';
}

void hash_string_to_binary(const char *text, unsigned char *out, int32_t n) {
    if (out == NULL)
        return;
    const char *p = text;
    bool ended = p == NULL;
    unsigned char previous = 0;
    for (int32_t i = 0; i < n; i++) {
        int high = -1;
        int low = -1;
        if (!ended) {
            if (p[0] == '\0' || p[1] == '\0') {
                ended = true;
            } else {
                high = hex_value(p[0]);
                low = hex_value(p[1]);
                p += 2;
            }
        }
        if (high >= 0 && low >= 0)
            previous = static_cast<unsigned char>(high << 4 | low);
        out[i] = previous;
    }
}
