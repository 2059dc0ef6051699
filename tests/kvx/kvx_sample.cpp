// Sample compile results for the image tests and the fuzz seeds.
#include "kvx_sample.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvx_sections.h"

namespace kvx_test {

uint8_t sample_byte(uint32_t id, uint64_t i) {
    uint32_t x = (id + 1) * 2654435761u ^ uint32_t(i) * 40503u ^ uint32_t(i >> 13);
    return uint8_t(x ^ (x >> 11) ^ (x >> 23));
}

uint32_t pattern_array_id(int entry, size_t array) { return 1000 + 8 * uint32_t(entry) + uint32_t(array); }

namespace {

void *sample_array(uint32_t id, uint64_t bytes) {
    if (bytes == 0)
        return nullptr;
    uint8_t *p = static_cast<uint8_t *>(malloc(bytes));
    for (uint64_t i = 0; i < bytes; ++i)
        p[i] = sample_byte(id, i);
    return p;
}

// Entry 1 is unused but has counts: it must take no bytes.
void sample_pattern_sets(kvx_tables *t) {
    t->pattern_set_count = 3;
    kvx_pattern_set &a = t->pattern_sets[0];
    a.state_count = 3;
    a.dense_count = 1;
    a.branch_states = 3;
    a.branch_count = 4;
    a.counter_max = 1;
    a.match_slots = 2;
    a.extra_slots = 1;
    a.language_counters = 5;
    a.first_oneway = 1;
    a.first_matching = 1;
    kvx_pattern_set &unused = t->pattern_sets[1];
    unused.dense_count = 7;
    unused.branch_count = 9;
    unused.match_slots = 3;
    kvx_pattern_set &b = t->pattern_sets[2];
    b.state_count = 2;
    b.dense_count = 2;
    b.branch_states = 2;
    b.branch_count = 3;
    b.match_slots = 1;
    b.first_oneway = 2;
    b.first_matching = 2;
    for (int e = 0; e < t->pattern_set_count; ++e) {
        kvx_pattern_set &entry = t->pattern_sets[e];
        if (entry.state_count == 0)
            continue;
        for (size_t n = 0; n < kvx::kPatternArrayCount; ++n) {
            const kvx::PatternArray &array = kvx::kPatternArrays[n];
            void *data = sample_array(pattern_array_id(e, n), array.count(entry) * array.unit);
            memcpy(reinterpret_cast<uint8_t *>(&entry) + array.pointer, &data, sizeof data);
        }
    }
}

} // namespace

std::unique_ptr<kvx_root> sample_build(const SampleOptions &options) {
    auto root = std::make_unique<kvx_root>();
    auto *t = static_cast<kvx_tables *>(calloc(1, sizeof(kvx_tables)));
    auto *p = static_cast<kvx_packet_filter *>(calloc(1, sizeof(kvx_packet_filter)));
    root->tables = t;
    root->packet_filter = p;

    root->setting_count = KVX_SETTING_SLOTS;
    for (uint32_t s = 0; s < KVX_SETTING_SLOTS; ++s)
        root->settings[s] = s * 0x01010101u + 0x10203;
    root->micro_table_count = options.micro_tables;
    root->micro_table_index[1] = 1;
    root->micro_table_index[31] = 0xa1b2c3d4;
    for (uint32_t b = 0; b < KVX_LOG_BANDS; ++b)
        t->log_bands[b] = 0xe0000000u | b;
    t->flags = KVX_TFLAG_DEBUG_FILTERS | KVX_TFLAG_PROFILE;  // the reader refuses other bits
    t->uri_options_size = KVX_URI_OPTIONS_SIZE;
    t->word_pair_count = 1;

    if (options.full) {
        root->log_rule_count = 2;
        t->apptype_count = 3;
        t->global_var_count = 2;
        t->conntype_rule_count = 2;
        for (uint32_t a = 0; a < KVX_APPTYPES; ++a)
            t->apptype_first_conntype_rule[a] = a % 2;  // below the rule count, as the reader checks
        t->dynport_count = 1;
        t->filter_count = 2;
        t->strings_size = 13;
        t->event_count = 2;
        t->event_rule_count = 3;
        t->type_entry_count = 3;
        t->instruction_count = 4;
        t->munch_table_count = 1;
        t->bpreg_table_count = 1;
        t->string_search_count = 1;
        t->context_count = 2;
        p->interface_count = 2;
        p->rule_count = 2;
        p->schedule_count = 2;
        p->mac_count = 3;
        p->strings_size = 21;
        p->user_count = 1;
        p->process_count = 2;
        p->port_count = 2;
        p->ip_range_count = 1;
        p->ip_mask_count = 1;
        sample_pattern_sets(t);
    }

    // Every array the counts call for, filled with its sample bytes.
    kvx::Owners owners = {reinterpret_cast<uint8_t *>(root.get()), reinterpret_cast<uint8_t *>(t),
                          reinterpret_cast<uint8_t *>(p)};
    for (size_t n = 0; n < kvx::kSectionCount; ++n) {
        const kvx::Section &s = kvx::kSections[n];
        uint64_t bytes = 0;
        if (s.pointer == kvx::kNoField || s.layout == &kvx_layout_tables || s.layout == &kvx_layout_packet_filter ||
            !kvx::section_bytes(owners, s, &bytes))
            continue;
        kvx::set_section_data(owners, s, sample_array(uint32_t(n), bytes));
    }
    return root;
}

std::vector<uint8_t> write_image(kvx_root *root, int *rc) {
    std::vector<uint8_t> bytes;
    FILE *f = tmpfile();
    if (!f) {
        *rc = -2;
        return bytes;
    }
    *rc = kvx_write_filters(root, f);
    if (fseek(f, 0, SEEK_END) == 0) {
        long n = ftell(f);
        bytes.resize(size_t(n > 0 ? n : 0));
        rewind(f);
        if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
            bytes.clear();
    }
    fclose(f);
    return bytes;
}

} // namespace kvx_test
