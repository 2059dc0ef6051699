// Fuzz target of the policy parse: the input is a policy in plain text, compiled through every step
// of the compile driver, and the result is written to nowhere (which frees it). A run that the
// compiler would end, such as the one with the eleventh error, leaves through a C++ exception
// thrown by the exit hook, and its compile state is freed here: every input gives back all it
// took, so the fuzzer never stops to hunt for a leak that is none.
#include <openssl/bio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "kvc.h"

namespace {

struct RunEnded {};

// One stream to nowhere for every run, buffered so that an image leaves in a call or two.
FILE *nowhere = nullptr;

[[noreturn]] void end_run(int) { throw RunEnded(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // The compiler prints its reports and notes on standard output and error; libFuzzer's own
    // lines and the sanitizer reports keep a copy of standard error.
    static std::vector<char *> args(*argv, *argv + *argc);
    static char close_output[] = "-close_fd_mask=3";
    args.insert(args.begin() + 1, close_output);
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
    kvc_build_case_tables();
    kvc_exit_hook = end_run;
    kvc_use_bio = 0;
    nowhere = fopen("/dev/null", "w");
    if (!nowhere || setvbuf(nowhere, nullptr, _IOFBF, 1 << 20) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    BIO *in = BIO_new_mem_buf(data, int(size));
    kvx_root *root = static_cast<kvx_root *>(calloc(1, sizeof(kvx_root)));
    try {
        parsefilters("/nonexistent-kvc-fuzz", in, root);
    } catch (const RunEnded &) {
        free_compile_state();
    }
    BIO_free(in);
    rewind(nowhere);
    kvx_write_filters(root, nowhere);
    free(root);
    return 0;
}
