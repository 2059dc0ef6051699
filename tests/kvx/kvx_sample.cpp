// Sample compile results for the image tests and the fuzz seeds.
#include "kvx_sample.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvx_sections.h"

namespace kvx_test {

// The byte depends only on id and i, so expected contents can be recomputed without keeping a
// copy. The id + 1 keeps id 0 from cancelling the first term, and i >> 13 changes the pattern from
// one 8 KiB block to the next. For id 0 and i 0, x is 0x9e3779b1 and the result is 0xb1 ^ 0xef ^
// 0x3c = 0x62.
uint8_t sample_byte(uint32_t id, uint64_t i) {
    uint32_t x = (id + 1) * 2654435761u ^ uint32_t(i) * 40503u ^ uint32_t(i >> 13);
    return uint8_t(x ^ (x >> 11) ^ (x >> 23));
}

// Ids start at 1000 to stay clear of the section numbers that sample_build uses as ids. Each entry
// gets eight, so entry 2, array 3 is 1000 + 16 + 3 = 1019; a ninth array would run into the next
// entry's ids.
uint32_t pattern_array_id(int entry, size_t array) { return 1000 + 8 * uint32_t(entry) + uint32_t(array); }

namespace {

void *sample_array(uint32_t id, uint64_t bytes) {
    // An empty array is a null pointer, not a zero-sized allocation. Otherwise the caller owns the
    // malloc'd block.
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
    a.language_counters = 1;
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
        // The skipped entry keeps the null pointers that calloc gave it, even though its other
        // counts are set.
        if (entry.state_count == 0)
            continue;
        for (size_t n = 0; n < kvx::kPatternArrayCount; ++n) {
            const kvx::PatternArray &array = kvx::kPatternArrays[n];
            void *data = sample_array(pattern_array_id(e, n), array.count(entry) * array.unit);
            // The array table gives each pointer field as a byte offset, so the pointer is copied
            // in as bytes whatever its element type.
            memcpy(reinterpret_cast<uint8_t *>(&entry) + array.pointer, &data, sizeof data);
        }
    }
}

// Fields are reached by byte offset within packed rows, and memcpy works at any alignment.
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }

// The word at p brought into [0, bound) when bound > 0; the sample's bytes pick where.
void fit_index(uint8_t *p, uint64_t bound) { put32(p, bound ? uint32_t(get32(p) % bound) : 0); }
// The run {first, count} at p brought inside rows.
void fit_run(uint8_t *p, uint32_t rows) {
    // The count has to be settled first, because it limits where the run may start. With 3 rows
    // and the words {9, 6}, count becomes 6 % 4 = 2 and first 9 % 2 = 1, so the run covers rows 1
    // and 2. With no rows both become 0.
    uint32_t count = get32(p + 4) % (rows + 1);
    put32(p + 4, count);
    put32(p, get32(p) % (rows - count + 1));
}

// A count of zero or less visits nothing, so rows may then be null. The offset is computed in 64
// bits.
template <typename F> void each_row(void *rows, int32_t count, uint32_t size, F f) {
    for (int32_t i = 0; i < count; ++i)
        f(static_cast<uint8_t *>(rows) + uint64_t(i) * size);
}

// The automaton's state numbers, branch starts, rule slots and counter numbers inside their
// arrays, with their low flag bits as the sample made them.
void fit_automaton(kvx_pattern_set &e, int32_t instructions) {
    using namespace kvx;
    // The extra 1 means there is at least one rule slot; set a has 2 + 1 + 1 = 4. The moduli below
    // also need states to be non-zero, which the caller checks.
    const uint32_t states = e.state_count, slots = e.match_slots + e.extra_slots + 1;
    // A cell holds a state number above two flag bits. With 3 states, 31 splits into state 7 and
    // flags 3, and becomes state 1 with flags 3, which is 7.
    for (uint64_t c = 0; c < uint64_t(e.dense_count) * KVX_DENSE_ROW_WORDS; ++c)
        e.dense[c] = ((e.dense[c] >> 2) % states) << 2 | (e.dense[c] & 3);
    // The last branch is always the end marker, so a walk from any start within the array meets
    // one. The others keep the bits in 0x30ff and get a valid state from bit 14 up.
    for (uint32_t b = 0; b < e.branch_count; ++b)
        e.branches[b] = b + 1 == e.branch_count ? kBranchEnd : ((e.branches[b] >> 14) % states) << 14 | (e.branches[b] & 0x30ff);
    // A state with a dense row may start at branch_count itself, one past the last branch; a state
    // without one must start on a real branch. In set a, state 0 gets 0 to 4 and states 1 and 2
    // get 0 to 3.
    for (uint32_t s = 0; s < e.branch_states; ++s)
        e.branch_index[s] %= s < e.dense_count ? e.branch_count + 1 : e.branch_count;
    for (uint32_t s = 0; s < states; ++s) {
        e.failure[s] = ((e.failure[s] >> 1) % states) << 1 | (e.failure[s] & 1);
        e.first_rule[s] %= slots;
    }
    // counter_max is the highest counter number, not a count, so a maximum of 0 still has one
    // counter.
    for (uint32_t c = 0; c <= e.counter_max; ++c)
        e.counters[c] %= slots;
    each_row(e.match_rules, int32_t(slots), KVX_RULE_SIZE, [&](uint8_t *rule) {
        uint16_t counter;
        memcpy(&counter, rule + kRuleCounter, sizeof counter);
        put16(rule + kRuleCounter, uint16_t(counter % (e.counter_max + 1)));
        fit_index(rule + kRuleCode, uint64_t(instructions));
    });
}

} // namespace

// Reduces the raw sample bytes to references that stay inside their arrays. All counts must be set
// and all arrays filled before this runs, since the counts are the moduli.
void sample_fit_indexes(kvx_root *root) {
    using namespace kvx;
    kvx_tables *t = root->tables;
    kvx_packet_filter *p = root->packet_filter;
    const uint64_t code = uint64_t(t->instruction_count);
    for (int32_t a = 0; a < t->apptype_count; ++a) {
        // Count before first, as in fit_run: with 2 filters, a count of 2 leaves 0 as the only
        // start.
        t->apptype_filter_count[a] %= uint32_t(t->filter_count) + 1;
        t->apptype_first_filter[a] %= uint32_t(t->filter_count) - t->apptype_filter_count[a] + 1;
    }
    each_row(t->conntype_rules, t->conntype_rule_count, KVX_CONNTYPE_RULE_SIZE, [&](uint8_t *r) {
        // Four bytes are read but only two written back, so the field after this one influences
        // the value and stays unchanged.
        put16(r + kConntypeApptype, uint16_t(get32(r + kConntypeApptype) % uint32_t(t->apptype_count)));
        fit_index(r + kConntypeForward, code);
        fit_index(r + kConntypeBackward, code);
    });
    each_row(t->contexts, t->context_count, KVX_CONTEXT_SIZE, [&](uint8_t *c) {
        fit_index(c + kContextCode, code);
        fit_index(c + kContextDepends, uint64_t(t->context_count));
    });
    each_row(t->filters, t->filter_count, KVX_FILTER_DEF_SIZE, [&](uint8_t *f) {
        fit_index(f + kFilterContext, uint64_t(t->context_count));
        // The extra 1 also allows the offset just past the last string byte.
        fit_index(f + kFilterStringBase, uint64_t(t->strings_size) + 1);
    });
    for (int32_t e = 0; e < t->event_count; ++e)
        t->event_index[e] %= uint32_t(t->event_rule_count);
    // The last rule is left with its sample bytes, although event_index can still select it. With
    // no rules the count passed is -1 and nothing is visited.
    each_row(t->event_rules, t->event_rule_count - 1, KVX_RULE_SIZE, [&](uint8_t *r) {
        fit_index(r + kRulePattern, uint64_t(t->event_count));
        fit_index(r + kRuleCode, code);
    });
    each_row(p->rules, p->rule_count, KVX_PACKET_RULE_SIZE, [&](uint8_t *r) {
        fit_index(r + kPacketSchedule, uint64_t(p->schedule_count));
        fit_index(r + kPacketContext, uint64_t(t->context_count));
        // Each end holds four {first, count} runs of 8 bytes, in the order masks, ranges, ports,
        // MACs.
        for (uint32_t end : {kPacketSource, kPacketDest}) {
            fit_run(r + end, uint32_t(p->ip_mask_count));
            fit_run(r + end + 8, uint32_t(p->ip_range_count));
            fit_run(r + end + 16, uint32_t(p->port_count));
            fit_run(r + end + 24, uint32_t(p->mac_count));
        }
        fit_run(r + kPacketLocalUsers, uint32_t(p->user_count));
        fit_run(r + kPacketRemoteUsers, uint32_t(p->user_count));
        fit_run(r + kPacketProcesses, uint32_t(p->process_count));
    });
    each_row(p->users, p->user_count, KVX_USER_ENTRY_SIZE, [&](uint8_t *u) {
        fit_run(u, p->strings_size);
        fit_run(u + 8, p->strings_size);
    });
    each_row(p->processes, p->process_count, KVX_PROCESS_ENTRY_SIZE, [&](uint8_t *e) { fit_run(e, p->strings_size); });
    for (int32_t e = 0; e < t->pattern_set_count; ++e)
        if (t->pattern_sets[e].state_count != 0)
            fit_automaton(t->pattern_sets[e], t->instruction_count);
}

// Works in a fixed order: counts first, then arrays sized from them, then indexes fitted to both.
// Without options.full most counts stay at the zero from calloc, giving a nearly empty image.
std::unique_ptr<kvx_root> sample_build(const SampleOptions &options) {
    auto root = std::make_unique<kvx_root>();
    auto *t = static_cast<kvx_tables *>(calloc(1, sizeof(kvx_tables)));
    auto *p = static_cast<kvx_packet_filter *>(calloc(1, sizeof(kvx_packet_filter)));
    root->tables = t;
    root->packet_filter = p;

    root->setting_count = KVX_SETTING_SLOTS;
    // The multiplier is odd, so no two slots share a value and a misplaced setting shows up. Slot
    // 1 holds 0x01020304.
    for (uint32_t s = 0; s < KVX_SETTING_SLOTS; ++s)
        root->settings[s] = s * 0x01010101u + 0x10203;
    root->micro_table_count = options.micro_tables;
    // Slots 1 and 31 refer to the last micro table and the rest stay at 0; with 3 tables both hold
    // 2.
    root->micro_table_index[1] = uint32_t(options.micro_tables - 1);
    root->micro_table_index[31] = uint32_t(options.micro_tables - 1);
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
        // The tables and packet filter structs already exist and carry the counts, so filling them
        // here would replace them with sample bytes.
        if (s.pointer == kvx::kNoField || s.layout == &kvx_layout_tables || s.layout == &kvx_layout_packet_filter ||
            !kvx::section_bytes(owners, s, &bytes))
            continue;
        kvx::set_section_data(owners, s, sample_array(uint32_t(n), bytes));
    }
    sample_fit_indexes(root.get());
    return root;
}

// On return *rc is the writer's result, or -2 if no temporary file could be opened. A failed read
// back does not change it and shows only as an empty vector.
std::vector<uint8_t> write_image(kvx_root *root, int *rc) {
    std::vector<uint8_t> bytes;
    FILE *f = tmpfile();
    if (!f) {
        *rc = -2;
        return bytes;
    }
    *rc = kvx_write_filters(root, f);
    // Moving to the end gives the size, and a seek is also required between writing and reading
    // the same stream.
    if (fseek(f, 0, SEEK_END) == 0) {
        long n = ftell(f);
        bytes.resize(size_t(n > 0 ? n : 0));
        rewind(f);
        // A short read yields no bytes at all, so a caller never gets a cut-off image.
        if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
            bytes.clear();
    }
    fclose(f);
    return bytes;
}

} // namespace kvx_test
