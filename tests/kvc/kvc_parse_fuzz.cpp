// Fuzz target of the policy parse: the input is a policy in plain text, compiled through every step
// of the compile driver, and the result is written to nowhere (which frees it). A run that the
// compiler would end, such as the one with the eleventh error, leaves through a C++ exception
// thrown by the exit hook, and its compile state is freed: every input gives back all it took, so
// the fuzzer never stops to hunt for a leak that is none.
#include <openssl/bio.h>
#include <stdint.h>
#include <stdlib.h>

#include "kvc_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    kvc_fuzz::start(argc, argv);
    kvc_use_bio = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    BIO *in = BIO_new_mem_buf(data, int(size));
    kvc_fuzz::parse(in);
    BIO_free(in);
    return 0;
}
