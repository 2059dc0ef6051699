// Fuzz target of the image reader. The input is an image in plain form and is scrambled here:
// mutations then hit counts, markers and sizes directly, and since scrambling is one-to-one every
// file the reader can be given is still some input.
#include <stddef.h>
#include <stdint.h>

#include "kvx_image.h"
#include "kvx_image_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvx_test::AlignedImage whole(data, size);
    kvx_test::to_file_form(whole.data(), whole.size(), true);
    kvx_read_filters(whole.size(), whole.data());

    kvx_test::AlignedImage mini(data, size);
    kvx_test::to_file_form(mini.data(), mini.size(), false);
    kvx_read_filters_mini(mini.size(), mini.data());
    return 0;
}
