// Argument lists of key=value pairs, walked in list order.
#include "xeld_args.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Splits a comma-separated list into pairs for a callback, and turns value text into range-checked
// integers in a lenient and a strict way. The walk ends at the first malformed item, when earlier
// pairs have already been delivered. Both number readers share one strtoll step and write the
// result only on success.
XELD_EXTERN_C_BEGIN

int xeld_args_foreach(const char *text, xeld_args_pair_func func, void *arg) {
    if (!text) return 0;
    const std::string list(text, strnlen(text, XELD_ARGS_MAX_LENGTH));
    int pairs = 0;
    // A trailing comma leaves begin equal to the size: the empty item has no '=' and ends the
    // walk.
    for (size_t begin = 0; begin <= list.size();) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        const std::string pair = list.substr(begin, end - begin);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) break;
        // The value ends at a second '=': "a=b=c" gives "b". Without one, the huge length is
        // clipped to the end of the pair.
        const std::string value = pair.substr(eq + 1, pair.find('=', eq + 1) - eq - 1);
        if (value.empty()) break;
        func(pair.substr(0, eq).c_str(), value.c_str(), arg);
        pairs++;
        begin = end + 1;
    }
    return pairs;
}

namespace {

// strtoll's reading within the range; end, when given, gets the first character not read.
int ReadInRange(const char *value, int base, int64_t lowest, int64_t highest, int64_t *number, char **end) {
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    const long long read = strtoll(value, end, base);
    if (errno == ERANGE || read < lowest || read > highest) return XELD_NUMBER_OUT_OF_RANGE;
    *number = read;
    return XELD_NUMBER_OK;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Text after the digits is ignored: "12ab" reads as 12, and "ab" as 0.
int xeld_args_number(const char *value, int64_t lowest, int64_t highest, int64_t *number) {
    if (!value) return -1;
    return ReadInRange(value, 10, lowest, highest, number, nullptr);
}

int xeld_args_setting_number(const char *value, int base, int64_t lowest, int64_t highest, int64_t *number) {
    if (!value) return XELD_NUMBER_NOT_A_NUMBER;
    const char *digits = value;
    while (Blank(*digits)) digits++;
    if (*digits == '+' || *digits == '-') digits++;
    // strtoll would take blanks after the sign, and "0x" alone for the number 0.
    if (!isdigit((unsigned char)*digits)) return XELD_NUMBER_NOT_A_NUMBER;
    if (base == 0 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') &&
        !isxdigit((unsigned char)digits[2]))
        return XELD_NUMBER_NOT_A_NUMBER;
    char *end = nullptr;
    int64_t read = 0;
    // The full range is used here so that trailing text is judged first: with a highest of 10,
    // "50x" is not a number, while "50" is out of range.
    const int status = ReadInRange(value, base, INT64_MIN, INT64_MAX, &read, &end);
    while (Blank(*end)) end++;
    if (*end != '\0') return XELD_NUMBER_NOT_A_NUMBER;
    if (status != XELD_NUMBER_OK || read < lowest || read > highest) return XELD_NUMBER_OUT_OF_RANGE;
    *number = read;
    return XELD_NUMBER_OK;
}

XELD_EXTERN_C_END
