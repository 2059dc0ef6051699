// Writes the seed corpus of the image reader's fuzz target: written sample images, whole and cut
// to their mini part, in the plain form the target takes.
#include <stdio.h>

#include <string>
#include <vector>

#include "kvx_sample.h"

using namespace kvx_test;

namespace {

bool save(const std::string &path, std::vector<uint8_t> bytes, bool whole_file) {
    to_plain_form(bytes.data(), bytes.size(), whole_file);
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && fclose(f) != 0)
        ok = false;
    if (!ok)
        fprintf(stderr, "kvx_fuzz_seeds: cannot write %s\n", path.c_str());
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    struct Seed {
        const char *name;
        bool full;
        int32_t micro_tables;
    };
    const Seed seeds[] = {{"full", true, 1}, {"empty", false, 1}}; // an image has at least one micro table
    bool ok = true;
    for (const Seed &s : seeds) {
        SampleOptions options;
        options.full = s.full;
        options.micro_tables = s.micro_tables;
        auto root = sample_build(options);
        int rc = 0;
        std::vector<uint8_t> file = write_image(root.get(), &rc);
        if (rc != 0 || file.empty())
            return 1;
        AlignedImage image(file);
        if (kvx_read_filters(image.size(), image.data()) != KVX_OK)
            return 1;
        std::vector<uint8_t> mini(file.begin(), file.begin() + image.root()->mini_size);
        std::string base = std::string(argv[1]) + "/" + s.name;
        ok = save(base + ".qrf", file, true) && save(base + "-mini.qrf", mini, false) && ok;
    }
    return ok ? 0 : 1;
}
