// Fuzz target of the byte-pattern expression compiler: the input, cut at its first NUL, is compiled;
// a table that compiles is run over the input bytes in two calls that carry the state.
#include <stdint.h>
#include <string.h>

#include <string>

#include "kvc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kvc_build_case_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string expression(reinterpret_cast<const char *>(data), size);
    uint32_t table[KVX_BPREG_TABLE_WORDS] = {};
    if (bpreg_compile(expression.c_str(), int(size), table) != 0)
        return 0;
    uint32_t state = 0;
    int half = int(size / 2);
    bpreg_scan(table, &state, data, half);
    bpreg_scan(table, &state, data + half, int(size) - half);
    return 0;
}
