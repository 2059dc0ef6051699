// Argument lists of key=value pairs, walked in list order.
#include "xeld_args.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

XELD_EXTERN_C_BEGIN

int xeld_args_foreach(const char *text, xeld_args_pair_func func, void *arg) {
    if (!text) return 0;
    const std::string list(text, strnlen(text, XELD_ARGS_MAX_LENGTH));
    int pairs = 0;
    for (size_t begin = 0; begin <= list.size();) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        const std::string pair = list.substr(begin, end - begin);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) break;
        const std::string value = pair.substr(eq + 1, pair.find('=', eq + 1) - eq - 1);
        if (value.empty()) break;
        func(pair.substr(0, eq).c_str(), value.c_str(), arg);
        pairs++;
        begin = end + 1;
    }
    return pairs;
}

int xeld_args_number(const char *value, int64_t lowest, int64_t highest, int64_t *number) {
    if (!value) return -1;
    errno = 0;
    const long long read = strtoll(value, nullptr, 10);
    if (errno == ERANGE || read < lowest || read > highest) return -1;
    *number = read;
    return 0;
}

XELD_EXTERN_C_END
