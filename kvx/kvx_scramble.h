// Running-key scrambler of the image: each byte is XORed with the low byte of a key sum that also
// takes in the plain bytes before it, so a changed byte changes what follows it in the file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvx_image.h"

namespace kvx {

class Scrambler {
public:
    void scramble(uint8_t *out, const uint8_t *plain, size_t n) {
        for (size_t j = 0; j < n; ++j) {
            uint32_t t = next_sum();
            out[j] = uint8_t(plain[j] ^ t);
            k_ = t + plain[j];
        }
    }

    void descramble(uint8_t *data, size_t n) {
        for (size_t j = 0; j < n; ++j) {
            uint32_t t = next_sum();
            data[j] = uint8_t(data[j] ^ t);
            k_ = t + data[j];
        }
    }

private:
    // Unsigned arithmetic: the key words are signed, the sum wraps around at 32 bits.
    uint32_t next_sum() {
        uint32_t t = k_ + uint32_t(kvx_scramble_key[i_]);
        i_ = (i_ + 1) % KVX_SCRAMBLE_KEY_WORDS;
        return t;
    }

    uint32_t k_ = 0;
    unsigned i_ = 0;
};

} // namespace kvx
