// Test support: a compile driven in process. The compile starts as the driver starts it
// (begin_compile on a root of its own), the XML reader's callbacks are called directly with element
// names, attributes and text, and what the reporters print is captured. A run that the compiler
// would end (the eleventh error) leaves through an exception instead of ending the test.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kvc.h"

namespace kvc_test {

struct RunEnded {
    int status;
};

class CompileState {
public:
    CompileState() : root_(static_cast<kvx_root *>(calloc(1, sizeof(kvx_root)))) {
        kvc_build_case_tables();
        kvc_exit_hook = [](int status) { throw RunEnded{status}; };
        p = begin_compile(root_);
    }
    ~CompileState() {
        free_compile_state();
        // The writer frees the result records; what it writes does not matter here, but it wants
        // the tables that only the end of a compile moves into them.
        kvx_tables *t = root_->tables;
        for (uint64_t **table : {&t->single_byte_0, &t->single_byte_1})
            if (!*table)
                *table = static_cast<uint64_t *>(calloc(KVX_SINGLE_BYTE_TABLE_WORDS, sizeof(uint64_t)));
        FILE *nowhere = fopen("/dev/null", "w");
        kvx_write_filters(root_, nowhere);
        if (nowhere)
            fclose(nowhere);
        free(root_);
        kvc_exit_hook = nullptr;
    }
    CompileState(const CompileState &) = delete;
    CompileState &operator=(const CompileState &) = delete;

    // An element start with name/value pairs, and its close.
    void open(const char *name, std::initializer_list<const char *> pairs = {}) {
        std::vector<const char *> attributes(pairs);
        attributes.push_back(nullptr);
        start(p, name, attributes.data());
    }
    void close(const char *name) { end(p, name); }
    // Character data, as the reader hands it over.
    void chars(const std::string &data) { text(p, data.data(), int(data.size())); }

    // What the reporters printed while f ran.
    template <typename F> std::string reported(F &&f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    // Instructions from index first on.
    std::vector<kvx_instruction> instructions_from(int32_t first) const {
        return std::vector<kvx_instruction>(p->instructions.data + first, p->instructions.data + p->instructions.count);
    }
    // Bytes of the payload pool at offset.
    std::string pool(uint32_t offset, size_t n) const { return std::string(p->tables->strings + offset, n); }
    const char *pool_string(uint32_t offset) const { return p->tables->strings + offset; }

    pinfo *p = nullptr;

private:
    kvx_root *root_;
};

} // namespace kvc_test
