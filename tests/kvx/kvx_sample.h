// Test support for the filter configuration image: compile results with known contents in every
// section, images held in 8-aligned buffers, and the plain form of an image (scrambled bytes
// turned back), in which tests and the fuzz target change counts and markers directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "kvx_image.h"

namespace kvx_test {

struct SampleOptions {
    bool full = true;         // every section non-empty; else every array empty
    int32_t micro_tables = 2; // tables per direction
};

// The byte at offset i of the array with the given id, in host order. Ids: the section's index in
// the file layout table, or 1000 + 8 x entry + array for the pattern-set arrays.
uint8_t sample_byte(uint32_t id, uint64_t i);
uint32_t pattern_array_id(int entry, size_t array);

// A compile result as the compile driver hands it to the writer: every array from malloc.
std::unique_ptr<kvx_root> sample_build(const SampleOptions &options);

// Writes root (consuming its arrays) to a temporary file and returns the file's bytes.
std::vector<uint8_t> write_image(kvx_root *root, int *rc);

// A writable copy of an image aligned to 8 bytes.
class AlignedImage {
public:
    AlignedImage(const uint8_t *bytes, size_t n) : words_((n + 7) / 8 + 1), size_(n) {
        if (n > 0)
            __builtin_memcpy(words_.data(), bytes, n);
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
void to_plain_form(uint8_t *image, size_t n, bool whole_file);
void to_file_form(uint8_t *image, size_t n, bool whole_file);

} // namespace kvx_test
