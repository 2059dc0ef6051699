// Fuzz target of the payload-filter assembler: the input, cut at its first line feed or NUL, is one
// line of code assembled inside a context, or, when its first byte is odd, inside a rule of a
// payload filter, where the rule-only mnemonics (pg, startcount, the edit strings) apply too.
#include <stdint.h>
#include <string.h>

#include <string>

#include "kvc_fuzz_util.h"

namespace {

void open(pinfo *p, const char *name, std::initializer_list<const char *> pairs) {
    std::vector<const char *> attributes(pairs);
    attributes.push_back(nullptr);
    start(p, name, attributes.data());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    kvc_fuzz::start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const bool in_rule = data[0] & 1;
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    line = line.substr(0, line.find_first_of(std::string("\n\0", 2))) + "\n";
    kvc_fuzz::compile([&](pinfo *p) {
        if (in_rule) {
            open(p, "filter", {"id", "3", "name", "f"});
            open(p, "rule", {"pat", "x"});
        } else {
            open(p, "context", {"id", "1", "name", "c"});
        }
        text(p, line.data(), int(line.size()));
        end(p, in_rule ? "rule" : "context");
        if (in_rule)
            end(p, "filter");
    });
    return 0;
}
