// Test support for the filter configuration image: images in writable 8-aligned buffers, and the
// plain form of an image (its scrambled bytes turned back), in which tests and the fuzz target
// change counts and markers directly.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "kvx_image.h"
#include "kvx_scramble.h"

namespace kvx_test {

// A writable copy of an image aligned to 8 bytes.
class AlignedImage {
public:
    AlignedImage(const uint8_t *bytes, size_t n) : words_((n + 7) / 8 + 1), size_(n) {
        if (n > 0)
            memcpy(words_.data(), bytes, n);
    }
    explicit AlignedImage(const std::vector<uint8_t> &bytes) : AlignedImage(bytes.data(), bytes.size()) {}
    uint8_t *data() { return reinterpret_cast<uint8_t *>(words_.data()); }
    size_t size() const { return size_; }
    kvx_root *root() { return reinterpret_cast<kvx_root *>(data()); }
    uint64_t offset_of(const void *p) { return uint64_t(static_cast<const uint8_t *>(p) - data()); }

private:
    std::vector<uint64_t> words_;
    size_t size_;
};

// Plain form of a whole file (scrambled from the root's end up to the trailer) or of a mini image
// (scrambled up to its end). Both maps are one-to-one; images too short to hold a scrambled part
// stay as they are.
inline size_t scrambled_end(size_t n, bool whole_file) {
    size_t tail = whole_file ? KVX_TRAILER_SIZE : 0;
    return n < KVX_SCRAMBLED_START + tail ? 0 : n - tail;
}

inline void to_plain_form(uint8_t *image, size_t n, bool whole_file) {
    size_t end = scrambled_end(n, whole_file);
    if (end > KVX_SCRAMBLED_START)
        kvx::Scrambler().descramble(image + KVX_SCRAMBLED_START, end - KVX_SCRAMBLED_START);
}

inline void to_file_form(uint8_t *image, size_t n, bool whole_file) {
    size_t end = scrambled_end(n, whole_file);
    if (end > KVX_SCRAMBLED_START) {
        std::vector<uint8_t> plain(image + KVX_SCRAMBLED_START, image + end);
        kvx::Scrambler().scramble(image + KVX_SCRAMBLED_START, plain.data(), plain.size());
    }
}

} // namespace kvx_test
