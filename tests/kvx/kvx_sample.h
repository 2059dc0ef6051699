// Test support for the filter configuration image: compile results with known contents in every
// section, written to a file and read back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "kvx_image.h"
#include "kvx_image_buffer.h"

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

// Brings every index word of root's arrays inside the table it names, as the reader requires; the
// other bytes stay the sample's. sample_build ends with it; a test that replaces arrays calls it
// again.
void sample_fit_indexes(kvx_root *root);

// Writes root (consuming its arrays) to a temporary file and returns the file's bytes.
std::vector<uint8_t> write_image(kvx_root *root, int *rc);

} // namespace kvx_test
