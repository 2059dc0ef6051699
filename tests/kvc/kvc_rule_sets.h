// Test and benchmark support: pattern rules put straight into the per-tag rule sets of a compile
// state, their automata built by the compiler's own step, and the result written as an image and
// read back with the image reader. The tables record comes from an empty sample result, so that
// everything but the pattern sets is a valid, empty image.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kvc.h"
#include "kvx_image_buffer.h"
#include "kvx_sample.h"

namespace kvc_test {

// A written result read back in place; tables() points into the image.
class ReadBack {
public:
    explicit ReadBack(const std::vector<uint8_t> &bytes) : image_(bytes) {
        ok_ = !bytes.empty() && kvx_read_filters(image_.size(), image_.data()) == KVX_OK;
    }
    bool ok() const { return ok_; }
    size_t size() const { return image_.size(); }
    kvx_tables *tables() { return image_.root()->tables; }

private:
    kvx_test::AlignedImage image_;
    bool ok_ = false;
};

class RuleSets {
public:
    RuleSets() : state_(new pinfo()), root_(kvx_test::sample_build(kvx_test::SampleOptions{false, 1})) {
        kvc_build_case_tables();
        state_->tables = root_->tables;
        pool_.assign(1, '\x1c'); // offset 0 never names a string
    }
    ~RuleSets() {
        if (root_->tables) {
            int rc = 0;
            kvx_test::write_image(root_.get(), &rc); // frees the result
        }
    }
    RuleSets(const RuleSets &) = delete;
    RuleSets &operator=(const RuleSets &) = delete;

    pinfo *state() { return state_.get(); }
    kvx_tables *tables() { return root_->tables; }
    kvx_pattern_set &entry(int tag) { return root_->tables->pattern_sets[tag]; }

    // A rule of tag whose pattern is bytes, nothing left out; valid until the tag's next rule.
    kvx_rule &add(int tag, const std::string &bytes) {
        kvx_rule *rule = state_->tags[tag].rules.add();
        rule->pattern = uint32_t(pool_.size());
        rule->length = uint8_t(bytes.size());
        pool_ += bytes;
        return *rule;
    }

    void name_filter(uint32_t apptype, uint32_t ordinal, const char *name) {
        fltmap_add(&state_->filter_names, apptype, ordinal, xstrdup(name));
    }

    // The compile driver's step over every tag, with the string pool and the pattern-set count
    // in place as the driver has them, and the single-byte tables copied as it copies them.
    void build() {
        kvx_tables *t = root_->tables;
        free(t->strings);
        t->strings = static_cast<char *>(xmemdup(pool_.data(), pool_.size()));
        t->strings_size = uint32_t(pool_.size());
        for (int tag = 0; tag < KVX_PATTERN_SETS; ++tag)
            if (state_->tags[tag].rules.count > 0)
                t->pattern_set_count = tag + 1;
        build_pattern_sets(state_.get());
        // The rules' codes name instructions of the result, as a compile's codes do.
        uint32_t instructions = 0;
        for (int tag = 0; tag < KVX_PATTERN_SETS; ++tag)
            for (int32_t r = 0; r < state_->tags[tag].rules.count; ++r)
                instructions = std::max(instructions, state_->tags[tag].rules.data[r].code + 1);
        free(t->instructions);
        t->instructions = static_cast<kvx_instruction *>(calloc(instructions + 1, KVX_INSTRUCTION_SIZE));
        t->instruction_count = int32_t(instructions);
        memcpy(t->single_byte_0, state_->single_byte[0], sizeof state_->single_byte[0]);
        memcpy(t->single_byte_1, state_->single_byte[1], sizeof state_->single_byte[1]);
    }

    // Writes the result (consuming it): the image's bytes, none when the writer failed.
    std::vector<uint8_t> write() {
        int rc = -1;
        std::vector<uint8_t> bytes = kvx_test::write_image(root_.get(), &rc);
        if (rc != 0)
            bytes.clear();
        return bytes;
    }
    std::unique_ptr<ReadBack> write_and_read() { return std::make_unique<ReadBack>(write()); }

private:
    std::unique_ptr<pinfo> state_; // large: never on the stack
    std::unique_ptr<kvx_root> root_;
    std::string pool_;
};

} // namespace kvc_test
