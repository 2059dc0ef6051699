// Fuzz target of the pattern compiler: the input, cut at its first NUL, is the pattern of a rule in
// a payload filter; the rule's records then go through the pattern-set step, which reads their
// lengths and class counts back against the pool.
#include <stdint.h>

#include <string>

#include "kvc_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    kvc_fuzz::start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string pattern(reinterpret_cast<const char *>(data), size);
    pattern = pattern.c_str();
    kvc_fuzz::compile([&](pinfo *p) {
        const char *filter[] = {"id", "1", nullptr};
        const char *rule[] = {"pat", pattern.c_str(), nullptr};
        start(p, "filter", filter);
        start(p, "rule", rule);
        end(p, "rule");
        end(p, "filter");
        build_pattern_sets(p);
    });
    return 0;
}
