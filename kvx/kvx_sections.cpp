// The file layout of the image, section by section in write order (the root record comes first and
// is handled on its own), and the arrays of a pattern-set entry.
#include "kvx_sections.h"

#include <string.h>

namespace kvx {

// ROOT, TABLES and PF each expand to two initialisers, the owner and the offset of its pointer
// field; COUNT and ONE expand to the count type and the count offset. So the seven written items
// of the first row fill the nine members of Section in order. The offsets land in uint16_t
// members: one that does not fit is a narrowing error inside the braces, and 65535 itself is taken
// by kNoField.
#define ROOT(member) Owner::Root, offsetof(kvx_root, member)
#define TABLES(member) Owner::Tables, offsetof(kvx_tables, member)
#define PF(member) Owner::PacketFilter, offsetof(kvx_packet_filter, member)
#define COUNT(type, rec, member) CountType::type, offsetof(rec, member)
// For rows that no record field sizes: section_bytes then counts one unit, and clear_section finds
// no count to clear.
#define ONE CountType::One, kNoField

// Row order is part of the file format. The writer walks the rows from first to last and each
// Marked row takes the next tag: the root's marker has tag 1, so the first row is followed by tag
// 2, and adding or removing a Marked row shifts the tags behind it. free_result walks the rows
// backwards, so the two record rows must stay ahead of the rows whose pointers live in those
// records, or they would be freed too early.
const Section kSections[] = {
    // name, kind, hashed, owner and pointer field, count, bytes per count, element layout
    {"micro tables in", Kind::Marked, true, ROOT(micro_in), COUNT(S32, kvx_root, micro_table_count), KVX_MICRO_TABLE_SIZE, &kvx_layout_micro_table},
    {"micro tables out", Kind::Marked, true, ROOT(micro_out), COUNT(S32, kvx_root, micro_table_count), KVX_MICRO_TABLE_SIZE, &kvx_layout_micro_table},
    {"log rules", Kind::Marked, true, ROOT(log_rules), COUNT(S32, kvx_root, log_rule_count), KVX_LOG_RULE_SIZE, &kvx_layout_log_rule},
    // The two records that carry the counts of everything after them; not hashed.
    {"tables record", Kind::Marked, false, ROOT(tables), ONE, KVX_TABLES_SIZE, &kvx_layout_tables},
    {"packet-filter record", Kind::Marked, false, ROOT(packet_filter), ONE, KVX_PACKET_FILTER_SIZE, &kvx_layout_packet_filter},
    {"apptype first filter", Kind::Marked, true, TABLES(apptype_first_filter), COUNT(S32, kvx_tables, apptype_count), 4, &kvx_layout_word},
    {"apptype filter count", Kind::Marked, true, TABLES(apptype_filter_count), COUNT(S32, kvx_tables, apptype_count), 4, &kvx_layout_word},
    {"apptype variable slots", Kind::Marked, true, TABLES(apptype_var_slots), COUNT(S32, kvx_tables, apptype_count), 4, &kvx_layout_word},
    {"global variables", Kind::Marked, true, TABLES(global_vars), COUNT(S32, kvx_tables, global_var_count), 4, &kvx_layout_word},
    {"connection-type rules", Kind::Marked, true, TABLES(conntype_rules), COUNT(S32, kvx_tables, conntype_rule_count), KVX_CONNTYPE_RULE_SIZE, &kvx_layout_conntype_rule},
    {"dynamic ports", Kind::Marked, true, TABLES(dynports), COUNT(S32, kvx_tables, dynport_count), 4, &kvx_layout_word},
    {"interface configurations", Kind::Marked, true, PF(interfaces), COUNT(S32, kvx_packet_filter, interface_count), KVX_INTERFACE_CONFIG_SIZE, &kvx_layout_interface_config},
    {"packet rules", Kind::Marked, true, PF(rules), COUNT(S32, kvx_packet_filter, rule_count), KVX_PACKET_RULE_SIZE, &kvx_layout_packet_rule},
    {"schedules", Kind::Marked, true, PF(schedules), COUNT(S32, kvx_packet_filter, schedule_count), KVX_SCHEDULE_SIZE, &kvx_layout_schedule},
    {"MAC entries", Kind::Marked, true, PF(macs), COUNT(S32, kvx_packet_filter, mac_count), KVX_MAC_ENTRY_SIZE, &kvx_layout_mac_entry},
    {"port ranges", Kind::Marked, true, PF(ports), COUNT(S32, kvx_packet_filter, port_count), KVX_PORT_RANGE_SIZE, &kvx_layout_port_range},
    {"IP ranges", Kind::Marked, true, PF(ip_ranges), COUNT(S32, kvx_packet_filter, ip_range_count), KVX_IP_ENTRY_SIZE, &kvx_layout_ip_entry},
    {"IP masks", Kind::Marked, true, PF(ip_masks), COUNT(S32, kvx_packet_filter, ip_mask_count), KVX_IP_ENTRY_SIZE, &kvx_layout_ip_entry},
    {"contexts", Kind::Marked, true, TABLES(contexts), COUNT(S32, kvx_tables, context_count), KVX_CONTEXT_SIZE, &kvx_layout_context},
    {"single-byte table 0", Kind::Marked, true, TABLES(single_byte_0), ONE, KVX_SINGLE_BYTE_TABLE_WORDS * 8, &kvx_layout_single_byte_table},
    {"single-byte table 1", Kind::Marked, true, TABLES(single_byte_1), ONE, KVX_SINGLE_BYTE_TABLE_WORDS * 8, &kvx_layout_single_byte_table},
    // The mini part ends here; a loader of the mini part gets nothing below.
    {"end word", Kind::EndWord, true, Owner::Root, kNoField, ONE, 4, nullptr},
    {"packet string pool", Kind::Padded, true, PF(strings), COUNT(U32, kvx_packet_filter, strings_size), 1, &kvx_layout_bytes},
    {"user entries", Kind::Marked, true, PF(users), COUNT(S32, kvx_packet_filter, user_count), KVX_USER_ENTRY_SIZE, &kvx_layout_user_entry},
    {"process entries", Kind::Marked, true, PF(processes), COUNT(S32, kvx_packet_filter, process_count), KVX_PROCESS_ENTRY_SIZE, &kvx_layout_process_entry},
    {"payload string pool", Kind::Padded, true, TABLES(strings), COUNT(U32, kvx_tables, strings_size), 1, &kvx_layout_bytes},
    // One padded block: n word pairs, then the URI options record.
    {"word pairs", Kind::Unmarked, true, TABLES(word_pairs), COUNT(S16, kvx_tables, word_pair_count), 8, &kvx_layout_word},
    {"URI options", Kind::Padded, true, TABLES(uri_options), COUNT(U32, kvx_tables, uri_options_size), 1, &kvx_layout_uri_options},
    {"event index", Kind::Marked, true, TABLES(event_index), COUNT(S32, kvx_tables, event_count), 4, &kvx_layout_word},
    {"event rules", Kind::Marked, true, TABLES(event_rules), COUNT(S32, kvx_tables, event_rule_count), KVX_RULE_SIZE, &kvx_layout_rule},
    {"instructions", Kind::Marked, true, TABLES(instructions), COUNT(S32, kvx_tables, instruction_count), KVX_INSTRUCTION_SIZE, &kvx_layout_instruction},
    {"type-table entries", Kind::Marked, true, TABLES(type_entries), COUNT(S32, kvx_tables, type_entry_count), KVX_TYPE_ENTRY_SIZE, &kvx_layout_type_entry},
    {"munch tables", Kind::Marked, true, TABLES(munch_tables), COUNT(S32, kvx_tables, munch_table_count), KVX_MUNCH_TABLE_SIZE, &kvx_layout_munch_table},
    {"byte-pattern tables", Kind::Marked, true, TABLES(bpreg_tables), COUNT(S32, kvx_tables, bpreg_table_count), KVX_BPREG_TABLE_WORDS * 4, &kvx_layout_bpreg_table},
    {"string-search entries", Kind::Marked, true, TABLES(string_searches), COUNT(S32, kvx_tables, string_search_count), KVX_STRING_SEARCH_WORDS * 4, &kvx_layout_string_search},
    {"filter definitions", Kind::Marked, true, TABLES(filters), COUNT(S32, kvx_tables, filter_count), KVX_FILTER_DEF_SIZE, &kvx_layout_filter_def},
    // Written last, without padding or markers; the count is the number of entries to look at.
    {"pattern sets", Kind::PatternSets, true, Owner::Tables, kNoField, COUNT(S32, kvx_tables, pattern_set_count), 0, nullptr},
};
// The header declares kSections without a bound, so sizeof can count the rows just here, where the
// initialiser is visible; the loops in other files depend on this value.
const size_t kSectionCount = sizeof kSections / sizeof kSections[0];

#undef ROOT
#undef TABLES
#undef PF
#undef COUNT
#undef ONE

#define ENTRY(member) offsetof(kvx_pattern_set, member)

// The writer puts these arrays out in this order for each entry whose state_count is not 0. Counts
// are functions because some are derived: 10 match slots and 2 extra slots give 13 rules and 13
// companions, and a counter_max of 0 still gives one counter word. The sums are made in 64 bits,
// so they do not wrap at 32. Keep the number of rows equal to kPatternArrayCount: a missing row
// would be zero-filled, with a null count function that the writer would call.
const PatternArray kPatternArrays[kPatternArrayCount] = {
    {"dense table", ENTRY(dense), KVX_DENSE_ROW_WORDS * 4, &kvx_layout_word,
     [](const kvx_pattern_set &e) -> uint64_t { return e.dense_count; }},
    {"branch index", ENTRY(branch_index), 4, &kvx_layout_word,
     [](const kvx_pattern_set &e) -> uint64_t { return e.branch_states; }},
    {"sparse branches", ENTRY(branches), 4, &kvx_layout_word,
     [](const kvx_pattern_set &e) -> uint64_t { return e.branch_count; }},
    {"failure links", ENTRY(failure), 4, &kvx_layout_word,
     [](const kvx_pattern_set &e) -> uint64_t { return e.state_count; }},
    {"first-rule index", ENTRY(first_rule), 4, &kvx_layout_word,
     [](const kvx_pattern_set &e) -> uint64_t { return e.state_count; }},
    {"match rules", ENTRY(match_rules), KVX_RULE_SIZE, &kvx_layout_rule,
     [](const kvx_pattern_set &e) -> uint64_t { return uint64_t(e.match_slots) + e.extra_slots + 1; }},
    {"match companions", ENTRY(companions), KVX_COMPANION_WORDS * 4, &kvx_layout_companion,
     [](const kvx_pattern_set &e) -> uint64_t { return uint64_t(e.match_slots) + e.extra_slots + 1; }},
    {"counter array", ENTRY(counters), 4, &kvx_layout_word,
     [](const kvx_pattern_set &e) -> uint64_t { return uint64_t(e.counter_max) + 1; }},
};

#undef ENTRY

namespace {

// T sets both the bytes read and the sign: the field bytes ff ff ff ff give -1 as int32_t but
// 4294967295 as uint32_t, and int64_t holds both. The copy avoids reading the record through a
// pointer of another type.
template <typename T> int64_t load(const uint8_t *field) {
    T v;
    memcpy(&v, field, sizeof v);
    return v;
}

} // namespace

// Multiplies the count found in the owner record by the row's unit: 3 word pairs of 8 bytes give
// 24, while a string pool has unit 1, so its count is already in bytes. The owner record must be
// in host byte order. On false *bytes stays untouched, so a caller that goes on, as the writer
// does, has to set it beforehand.
bool section_bytes(const Owners &owners, const Section &s, uint64_t *bytes) {
    const uint8_t *field = owners.of(s) + s.count;
    int64_t count = 1;
    switch (s.count_type) {
    // Such rows may have kNoField as their count offset, so nothing is read through field here.
    case CountType::One:
        break;
    case CountType::S32:
        count = load<int32_t>(field);
        break;
    case CountType::U32:
        count = load<uint32_t>(field);
        break;
    case CountType::S16:
        count = load<int16_t>(field);
        break;
    }
    // Just the signed types can get here with a negative value; a U32 count above 2^31 was widened
    // without a sign and passes.
    if (count < 0)
        return false;
    // At most 2^32 x 16416: 64 bits never overflow.
    *bytes = uint64_t(count) * s.unit;
    return true;
}

// Rows with kNoField as pointer must not come here, since the offset would be taken as real. The
// writer handles the end word and the pattern sets, which have no pointer field, before it calls
// this. The array still belongs to the record, and the result is null if the field is.
void *section_data(const Owners &owners, const Section &s) {
    void *data;
    memcpy(&data, owners.of(s) + s.pointer, sizeof data);
    return data;
}

// Stores the pointer alone: the count is left as it is, and an array the field pointed at before
// is not freed. As with section_data, the row must have a pointer field.
void set_section_data(const Owners &owners, const Section &s, void *data) {
    memcpy(owners.of(s) + s.pointer, &data, sizeof data);
}

// Frees nothing, so an array still held here must be released or kept elsewhere first. A count can
// serve two rows: clearing "micro tables in" also zeroes the count of "micro tables out". For the
// pattern sets just the number of entries goes to 0 and the entries themselves stay.
void clear_section(const Owners &owners, const Section &s) {
    uint8_t *owner = owners.of(s);
    if (s.pointer != kNoField)
        memset(owner + s.pointer, 0, sizeof(void *));
    // The width has to match the count type: clearing 4 bytes for an S16 count would also wipe the
    // two bytes behind it.
    if (s.count != kNoField)
        memset(owner + s.count, 0, s.count_type == CountType::S16 ? 2 : 4);
}

} // namespace kvx
