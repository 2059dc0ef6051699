// Test and benchmark support: walks a pattern-set entry as the image reader hands it back (host
// order) over a text, the way the filter driver reads the tables. It knows only the encoding:
// dense cells (target x 4, + 2 sparse, + 1 matching), sparse branch words (byte, bit 12 matching,
// bit 13 sparse, target from bit 14, a list ends in 256), failure words (target x 2, + 1 sparse),
// and rule lists from the first-rule index up to the slot with bit 20.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvc_records.h"
#include "kvx_image.h"

namespace kvc_test {

class PatternWalker {
public:
    explicit PatternWalker(const kvx_pattern_set &set) : set_(set) {
        for (int c = 0; c < 256; ++c)
            fold_[c] = uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }

    // on_match(end, rule) for every match: end is the offset just past its last byte.
    template <typename OnMatch> void walk(const uint8_t *text, size_t n, OnMatch &&on_match) const {
        uint32_t state = 0;
        bool sparse = false;
        for (size_t i = 0; i < n; ++i) {
            bool matching = false;
            step(text[i], &state, &sparse, &matching);
            if (matching)
                for (uint32_t slot = set_.first_rule[state];; ++slot) {
                    const kvx_rule &rule = set_.match_rules[slot];
                    on_match(i + 1, rule);
                    if (rule.flags & kLastSlot)
                        break;
                }
        }
    }

    // Matches only, counted.
    uint64_t count(const uint8_t *text, size_t n) const {
        uint64_t matches = 0;
        walk(text, n, [&matches](size_t, const kvx_rule &) { ++matches; });
        return matches;
    }

private:
    static constexpr uint32_t kLastSlot = 1u << 20;
    static constexpr uint32_t kBranchEnd = 256;

    void step(uint8_t byte, uint32_t *state, bool *sparse, bool *matching) const {
        for (;;) {
            if (!*sparse) {
                uint32_t cell = set_.dense[size_t(*state) * KVX_DENSE_ROW_WORDS + byte];
                *state = cell >> 2;
                *sparse = cell & 2;
                *matching = cell & 1;
                return;
            }
            uint8_t c = fold_[byte];
            for (const uint32_t *w = set_.branches + set_.branch_index[*state]; *w != kBranchEnd; ++w) {
                if ((*w & 0xff) == c) {
                    *state = *w >> 14;
                    *sparse = *w & (1u << 13);
                    *matching = *w & (1u << 12);
                    return;
                }
            }
            uint32_t fail = set_.failure[*state];
            *state = fail >> 1;
            *sparse = fail & 1;
        }
    }

    const kvx_pattern_set &set_;
    uint8_t fold_[256];
};

} // namespace kvc_test
