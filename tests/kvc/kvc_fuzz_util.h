// Fuzz support for the filter compiler: the start of a fuzz process, and one compile driven in
// process whose every end, the eleventh error included, gives back all it took. The compiler's
// reports go nowhere: libFuzzer keeps only its own lines and the sanitizer reports.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "kvc.h"

namespace kvc_fuzz {

struct RunEnded {};

[[noreturn]] inline void end_run(int) { throw RunEnded(); }

// For LLVMFuzzerInitialize: closes the target's standard output and error, builds the case
// tables and has an ended run throw.
inline void start(int *argc, char ***argv) {
    static std::vector<char *> args(*argv, *argv + *argc);
    static char close_output[] = "-close_fd_mask=3";
    args.insert(args.begin() + 1, close_output);
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
    kvc_build_case_tables();
    kvc_exit_hook = end_run;
}

// One stream to nowhere for every run, buffered so that an image leaves in a call or two.
inline FILE *nowhere() {
    static FILE *f = [] {
        FILE *n = fopen("/dev/null", "w");
        if (!n || setvbuf(n, nullptr, _IOFBF, 1 << 20) != 0)
            abort();
        return n;
    }();
    rewind(f);
    return f;
}

// A policy read from in through every step of the compile driver; the compile state is freed
// however the run ends, and the result is written to nowhere.
inline void parse(BIO *in) {
    kvx_root *root = static_cast<kvx_root *>(calloc(1, sizeof(kvx_root)));
    try {
        parsefilters("/nonexistent-kvc-fuzz", in, root);
    } catch (const RunEnded &) {
        free_compile_state();
    }
    kvx_write_filters(root, nowhere());
    free(root);
}

// Writes what is under root to nowhere, which frees it; tables that only the end of a compile
// fills are given first.
inline void free_result(kvx_root *root) {
    if (kvx_tables *t = root->tables)
        for (uint64_t **table : {&t->single_byte_0, &t->single_byte_1})
            if (!*table)
                *table = static_cast<uint64_t *>(calloc(KVX_SINGLE_BYTE_TABLE_WORDS, sizeof(uint64_t)));
    kvx_write_filters(root, nowhere());
    free(root);
}

// body(state) on a compile begun as the driver begins it; the state and the result are freed
// however the body ends.
template <typename Body> void compile(Body &&body) {
    kvx_root *root = static_cast<kvx_root *>(calloc(1, sizeof(kvx_root)));
    try {
        body(begin_compile(root));
    } catch (const RunEnded &) {
    }
    free_compile_state();
    free_result(root);
}

} // namespace kvc_fuzz
