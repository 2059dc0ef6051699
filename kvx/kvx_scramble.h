// Running-key scrambler of the image: each byte is XORed with the low byte of a key sum that also
// takes in the plain bytes before it, so a changed byte changes what follows it in the file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvx_image.h"

// The scrambler's loops have no branch worth a fuzzer's attention, and a coverage hook on every
// byte made up most of a fuzz run's time: they are left out of the coverage instrumentation.
#if defined(__clang__)
#define KVX_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define KVX_NO_COVERAGE
#endif

namespace kvx {

class Scrambler {
public:
    void scramble(uint8_t *out, const uint8_t *plain, size_t n) { run<false>(out, plain, n); }
    void descramble(uint8_t *data, size_t n) { run<true>(data, data, n); }

private:
    // The key sum takes in the plain byte: the input when scrambling, the output when
    // descrambling. Unsigned arithmetic: the key words are signed, the sum wraps at 32 bits. The
    // state lives in locals for the loop, so that it stays in registers in instrumented builds.
    template <bool kDescramble> KVX_NO_COVERAGE void run(uint8_t *out, const uint8_t *in, size_t n) {
        uint32_t k = k_;
        unsigned i = i_;
        for (size_t j = 0; j < n; ++j) {
            uint32_t t = k + uint32_t(kvx_scramble_key[i]);
            if (++i == KVX_SCRAMBLE_KEY_WORDS)
                i = 0;
            uint8_t c = in[j];
            uint8_t x = uint8_t(c ^ t);
            out[j] = x;
            k = t + (kDescramble ? x : c);
        }
        k_ = k;
        i_ = i;
    }

    uint32_t k_ = 0;
    unsigned i_ = 0;
};

} // namespace kvx
