// Filter compiler: the small readers of attribute values that every element parser uses. Numbers
// are read with base detection (decimal, "0x" hexadecimal, a leading "0" octal) and kept as the
// low 32 bits of what was written, so "0xffffffff" and "-1" give the same value; numattr refuses,
// with a line, what its field cannot hold.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kvc.h"

namespace {

constexpr int kHoursOfWeek = 168;

} // namespace

int32_t intattr(const char *text) { return int32_t(uint32_t(strtoll(text, nullptr, 0))); }

int64_t numattr(pinfo *p, const char *attribute, const char *text, int64_t low, int64_t high, int base) {
    errno = 0;
    long long n = strtoll(text, nullptr, base);
    if (errno != ERANGE && n >= low && n <= high)
        return n;
    errf(p, "%s %s=\"%s\": number outside %lld to %lld", p->element ? p->element : "?", attribute, text,
         (long long)low, (long long)high);
    return 0;
}

bool boolattr(const char *text) { return strcasecmp(text, "false") != 0 && strcmp(text, "0") != 0; }

int getFirstItemFromIdList(const char *text) {
    text += strspn(text, " \t\r\n");
    if (*text == '\0' || *text == ',')
        return -1;
    return intattr(text);
}

bool isIPv6(const char *text) { return strchr(text, ':') != nullptr; }

bool schedattr(pinfo *p, const char *text, uint8_t hours[KVC_SCHEDULE_BYTES]) {
    int ones = 0;
    for (int h = 0; h < kHoursOfWeek; ++h) {
        const uint8_t bit = uint8_t(1u << (h % 8));
        switch (text[h]) {
        case '1':
            hours[h / 8] |= bit;
            ++ones;
            break;
        case '0':
            hours[h / 8] &= uint8_t(~bit);
            break;
        case '\0':
            errf(p, "bitmap attribute too short");
            return false;
        default:
            errf(p, "invalid bit in bitmap");
            return false;
        }
    }
    if (text[kHoursOfWeek] != '\0')
        errf(p, "bitmap schedule too long");
    if (ones == 0)
        errf(p, "schedule makes filter null");
    return ones > 0 && ones < kHoursOfWeek;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
