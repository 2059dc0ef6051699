// File layouts of the image's records and elements, and the one conversion between host order and
// the file's big-endian order that both the writer and the reader run through them.
#include "kvx_layout.h"

#include <stddef.h>
#include <string.h>

#include "kvx_image.h"

// The records are the file's own layout on a 64-bit host: every offset is fixed.
#define KVX_AT(rec, member, offset) static_assert(offsetof(rec, member) == (offset), #rec "." #member)
// If a member moves or changes size, these checks stop the build, so a header edit cannot silently
// change the file layout. The digest starts at 28 and mini_size at 48, which leaves exactly the 20
// bytes of kDigestSize between them.
static_assert(sizeof(kvx_root) == KVX_ROOT_SIZE, "root record");
KVX_AT(kvx_root, revision, 0);
KVX_AT(kvx_root, reserved0, 4);
KVX_AT(kvx_root, version, 8);
KVX_AT(kvx_root, reserved1, 24);
KVX_AT(kvx_root, digest, 28);
KVX_AT(kvx_root, mini_size, 48);
KVX_AT(kvx_root, setting_count, 52);
KVX_AT(kvx_root, settings, 56);
KVX_AT(kvx_root, micro_table_count, 4152);
KVX_AT(kvx_root, micro_table_index, 4156);
KVX_AT(kvx_root, micro_in, 4288);
KVX_AT(kvx_root, micro_out, 4296);
KVX_AT(kvx_root, log_rules, 4304);
KVX_AT(kvx_root, log_rule_count, 4312);
KVX_AT(kvx_root, packet_filter, 4320);
KVX_AT(kvx_root, tables, 4328);
KVX_AT(kvx_root, reserved2, 4336);

// Entries of this record sit back to back inside the tables record, so its size is also the stride
// from one entry to the next. A wrong size would shift each entry after the first, even with the
// offsets below still right.
static_assert(sizeof(kvx_pattern_set) == KVX_PATTERN_SET_SIZE, "pattern-set entry");
KVX_AT(kvx_pattern_set, dense, 0);
KVX_AT(kvx_pattern_set, branch_index, 8);
KVX_AT(kvx_pattern_set, branches, 16);
KVX_AT(kvx_pattern_set, branch_count, 24);
KVX_AT(kvx_pattern_set, failure, 32);
KVX_AT(kvx_pattern_set, state_count, 40);
KVX_AT(kvx_pattern_set, first_rule, 48);
KVX_AT(kvx_pattern_set, match_rules, 56);
KVX_AT(kvx_pattern_set, companions, 64);
KVX_AT(kvx_pattern_set, counters, 72);
KVX_AT(kvx_pattern_set, counter_max, 80);
KVX_AT(kvx_pattern_set, match_slots, 84);
KVX_AT(kvx_pattern_set, extra_slots, 88);
KVX_AT(kvx_pattern_set, language_counters, 92);
KVX_AT(kvx_pattern_set, branch_states, 96);
KVX_AT(kvx_pattern_set, first_oneway, 100);
KVX_AT(kvx_pattern_set, first_matching, 104);
KVX_AT(kvx_pattern_set, dense_count, 108);

// Pattern sets are embedded here, not pointed to: they take the 1792 bytes from offset 8 up to
// apptype_count at 1800. Changing the entry size or KVX_PATTERN_SETS therefore moves each member
// that follows, and the checks after pattern_sets catch it.
static_assert(sizeof(kvx_tables) == KVX_TABLES_SIZE, "tables record");
KVX_AT(kvx_tables, magic, 0);
KVX_AT(kvx_tables, pattern_set_count, 4);
KVX_AT(kvx_tables, pattern_sets, 8);
KVX_AT(kvx_tables, apptype_count, 1800);
KVX_AT(kvx_tables, apptype_first_filter, 1808);
KVX_AT(kvx_tables, apptype_filter_count, 1816);
KVX_AT(kvx_tables, apptype_var_slots, 1824);
KVX_AT(kvx_tables, global_var_count, 1832);
KVX_AT(kvx_tables, global_vars, 1840);
KVX_AT(kvx_tables, conntype_rule_count, 1848);
KVX_AT(kvx_tables, conntype_rules, 1856);
KVX_AT(kvx_tables, apptype_first_conntype_rule, 1864);
KVX_AT(kvx_tables, consumer, 2888);
KVX_AT(kvx_tables, dynport_count, 2896);
KVX_AT(kvx_tables, dynports, 2904);
KVX_AT(kvx_tables, filter_count, 2912);
KVX_AT(kvx_tables, filters, 2920);
KVX_AT(kvx_tables, strings, 2928);
KVX_AT(kvx_tables, strings_size, 2936);
KVX_AT(kvx_tables, log_bands, 2940);
KVX_AT(kvx_tables, word_pair_count, 2976);
KVX_AT(kvx_tables, word_pairs, 2984);
KVX_AT(kvx_tables, uri_options_size, 2992);
KVX_AT(kvx_tables, uri_options, 3000);
KVX_AT(kvx_tables, event_index, 3008);
KVX_AT(kvx_tables, event_count, 3016);
KVX_AT(kvx_tables, event_rules, 3024);
KVX_AT(kvx_tables, event_rule_count, 3032);
KVX_AT(kvx_tables, type_entries, 3040);
KVX_AT(kvx_tables, type_entry_count, 3048);
KVX_AT(kvx_tables, instructions, 3056);
KVX_AT(kvx_tables, instruction_count, 3064);
KVX_AT(kvx_tables, munch_tables, 3072);
KVX_AT(kvx_tables, munch_table_count, 3080);
KVX_AT(kvx_tables, bpreg_tables, 3088);
KVX_AT(kvx_tables, bpreg_table_count, 3096);
KVX_AT(kvx_tables, string_searches, 3104);
KVX_AT(kvx_tables, string_search_count, 3112);
KVX_AT(kvx_tables, context_count, 3116);
KVX_AT(kvx_tables, contexts, 3120);
KVX_AT(kvx_tables, single_byte_0, 3128);
KVX_AT(kvx_tables, single_byte_1, 3136);
KVX_AT(kvx_tables, flags, 3144);

// Pointers and counts alternate in steps of 16 bytes: a pointer at 0, its count at 8, the next
// pointer at 16. The pointers' 8-byte alignment leaves room after each count.
static_assert(sizeof(kvx_packet_filter) == KVX_PACKET_FILTER_SIZE, "packet-filter record");
KVX_AT(kvx_packet_filter, interfaces, 0);
KVX_AT(kvx_packet_filter, interface_count, 8);
KVX_AT(kvx_packet_filter, rules, 16);
KVX_AT(kvx_packet_filter, rule_count, 24);
KVX_AT(kvx_packet_filter, schedules, 32);
KVX_AT(kvx_packet_filter, schedule_count, 40);
KVX_AT(kvx_packet_filter, macs, 48);
KVX_AT(kvx_packet_filter, mac_count, 56);
KVX_AT(kvx_packet_filter, strings, 64);
KVX_AT(kvx_packet_filter, strings_size, 72);
KVX_AT(kvx_packet_filter, users, 80);
KVX_AT(kvx_packet_filter, user_count, 88);
KVX_AT(kvx_packet_filter, processes, 96);
KVX_AT(kvx_packet_filter, process_count, 104);
KVX_AT(kvx_packet_filter, ports, 112);
KVX_AT(kvx_packet_filter, port_count, 120);
KVX_AT(kvx_packet_filter, ip_ranges, 128);
KVX_AT(kvx_packet_filter, ip_range_count, 136);
KVX_AT(kvx_packet_filter, ip_masks, 144);
KVX_AT(kvx_packet_filter, ip_mask_count, 152);
#undef KVX_AT

namespace {

// This relies on the enumerators for plain integers having their width in bytes as their numeric
// value; KVX_PTR is the exception and is mapped to 8. MEMBER divides a member's size by this width
// to get its element count, so a 16-byte array taken as KVX_U32 yields 4. KVX_SUB has no width
// here, which is why sub-record entries are written out by hand.
constexpr uint32_t width_of(kvx_field_type type) { return type == KVX_PTR ? 8 : uint32_t(type); }

// A named member of a record of kvx_image.h, arrays included.
#define MEMBER(rec, member, type) {offsetof(rec, member), sizeof(rec::member) / width_of(type), type, nullptr}
// count fields of one width at a fixed offset of an element record.
#define AT(offset, type, count) {offset, count, type, nullptr}
// Expands to two comma-separated values, the array and its length, so it can fill two initialisers
// of a layout or two arguments of convert_fields. The argument must be a real array, because
// sizeof on a pointer would give a wrong count.
#define FIELDS(list) list, sizeof(list) / sizeof(list[0])

// The digest has no entry, so its bytes 28 to 47 pass through conversion unchanged; it is a byte
// string, and swapping it as words would scramble it. The padding members are listed like the
// others. Entries may stand in any order, since each carries its own offset.
const kvx_field root_fields[] = {
    MEMBER(kvx_root, revision, KVX_U32),
    MEMBER(kvx_root, reserved0, KVX_U32),
    MEMBER(kvx_root, version, KVX_U32),
    MEMBER(kvx_root, reserved1, KVX_U32),
    MEMBER(kvx_root, mini_size, KVX_U32),
    MEMBER(kvx_root, setting_count, KVX_U32),
    MEMBER(kvx_root, settings, KVX_U32),
    MEMBER(kvx_root, micro_table_count, KVX_U32),
    MEMBER(kvx_root, micro_table_index, KVX_U32),
    MEMBER(kvx_root, pad0, KVX_U32),
    MEMBER(kvx_root, micro_in, KVX_PTR),
    MEMBER(kvx_root, micro_out, KVX_PTR),
    MEMBER(kvx_root, log_rules, KVX_PTR),
    MEMBER(kvx_root, log_rule_count, KVX_U32),
    MEMBER(kvx_root, pad1, KVX_U32),
    MEMBER(kvx_root, packet_filter, KVX_PTR),
    MEMBER(kvx_root, tables, KVX_PTR),
    MEMBER(kvx_root, reserved2, KVX_U64),
};

// A member added to the record needs an entry here as well as an offset check above. Without the
// entry its bytes would stay in host order, and a pointer would keep its host address instead of
// being cleared.
const kvx_field pattern_set_fields[] = {
    MEMBER(kvx_pattern_set, dense, KVX_PTR),
    MEMBER(kvx_pattern_set, branch_index, KVX_PTR),
    MEMBER(kvx_pattern_set, branches, KVX_PTR),
    MEMBER(kvx_pattern_set, branch_count, KVX_U32),
    MEMBER(kvx_pattern_set, failure, KVX_PTR),
    MEMBER(kvx_pattern_set, state_count, KVX_U32),
    MEMBER(kvx_pattern_set, first_rule, KVX_PTR),
    MEMBER(kvx_pattern_set, match_rules, KVX_PTR),
    MEMBER(kvx_pattern_set, companions, KVX_PTR),
    MEMBER(kvx_pattern_set, counters, KVX_PTR),
    MEMBER(kvx_pattern_set, counter_max, KVX_U32),
    MEMBER(kvx_pattern_set, match_slots, KVX_U32),
    MEMBER(kvx_pattern_set, extra_slots, KVX_U32),
    MEMBER(kvx_pattern_set, language_counters, KVX_U32),
    MEMBER(kvx_pattern_set, branch_states, KVX_U32),
    MEMBER(kvx_pattern_set, first_oneway, KVX_U32),
    MEMBER(kvx_pattern_set, first_matching, KVX_U32),
    MEMBER(kvx_pattern_set, dense_count, KVX_U32),
};

// The width given to each member matters: word_pair_count is swapped as 16 bits and flags as 64,
// and another width would put the value in the wrong bytes. The pattern_sets entry names a layout
// and a repeat count, so conversion descends into each embedded entry. It takes just the address
// of kvx_layout_pattern_set, which can therefore be defined further down.
const kvx_field tables_fields[] = {
    MEMBER(kvx_tables, magic, KVX_U32),
    MEMBER(kvx_tables, pattern_set_count, KVX_U32),
    {offsetof(kvx_tables, pattern_sets), KVX_PATTERN_SETS, KVX_SUB, &kvx_layout_pattern_set},
    MEMBER(kvx_tables, apptype_count, KVX_U32),
    MEMBER(kvx_tables, apptype_first_filter, KVX_PTR),
    MEMBER(kvx_tables, apptype_filter_count, KVX_PTR),
    MEMBER(kvx_tables, apptype_var_slots, KVX_PTR),
    MEMBER(kvx_tables, global_var_count, KVX_U32),
    MEMBER(kvx_tables, global_vars, KVX_PTR),
    MEMBER(kvx_tables, conntype_rule_count, KVX_U32),
    MEMBER(kvx_tables, conntype_rules, KVX_PTR),
    MEMBER(kvx_tables, apptype_first_conntype_rule, KVX_U32),
    MEMBER(kvx_tables, consumer, KVX_PTR),
    MEMBER(kvx_tables, dynport_count, KVX_U32),
    MEMBER(kvx_tables, dynports, KVX_PTR),
    MEMBER(kvx_tables, filter_count, KVX_U32),
    MEMBER(kvx_tables, filters, KVX_PTR),
    MEMBER(kvx_tables, strings, KVX_PTR),
    MEMBER(kvx_tables, strings_size, KVX_U32),
    MEMBER(kvx_tables, log_bands, KVX_U32),
    MEMBER(kvx_tables, word_pair_count, KVX_U16),
    MEMBER(kvx_tables, word_pairs, KVX_PTR),
    MEMBER(kvx_tables, uri_options_size, KVX_U32),
    MEMBER(kvx_tables, uri_options, KVX_PTR),
    MEMBER(kvx_tables, event_index, KVX_PTR),
    MEMBER(kvx_tables, event_count, KVX_U32),
    MEMBER(kvx_tables, event_rules, KVX_PTR),
    MEMBER(kvx_tables, event_rule_count, KVX_U32),
    MEMBER(kvx_tables, type_entries, KVX_PTR),
    MEMBER(kvx_tables, type_entry_count, KVX_U32),
    MEMBER(kvx_tables, instructions, KVX_PTR),
    MEMBER(kvx_tables, instruction_count, KVX_U32),
    MEMBER(kvx_tables, munch_tables, KVX_PTR),
    MEMBER(kvx_tables, munch_table_count, KVX_U32),
    MEMBER(kvx_tables, bpreg_tables, KVX_PTR),
    MEMBER(kvx_tables, bpreg_table_count, KVX_U32),
    MEMBER(kvx_tables, string_searches, KVX_PTR),
    MEMBER(kvx_tables, string_search_count, KVX_U32),
    MEMBER(kvx_tables, context_count, KVX_U32),
    MEMBER(kvx_tables, contexts, KVX_PTR),
    MEMBER(kvx_tables, single_byte_0, KVX_PTR),
    MEMBER(kvx_tables, single_byte_1, KVX_PTR),
    MEMBER(kvx_tables, flags, KVX_U64),
};

// Converting this record clears its pointers and swaps its counts, but does not follow the
// pointers. The interface, rule, schedule and other arrays need their own kvx_layout_convert calls
// with their own layouts.
const kvx_field packet_filter_fields[] = {
    MEMBER(kvx_packet_filter, interfaces, KVX_PTR),
    MEMBER(kvx_packet_filter, interface_count, KVX_U32),
    MEMBER(kvx_packet_filter, rules, KVX_PTR),
    MEMBER(kvx_packet_filter, rule_count, KVX_U32),
    MEMBER(kvx_packet_filter, schedules, KVX_PTR),
    MEMBER(kvx_packet_filter, schedule_count, KVX_U32),
    MEMBER(kvx_packet_filter, macs, KVX_PTR),
    MEMBER(kvx_packet_filter, mac_count, KVX_U32),
    MEMBER(kvx_packet_filter, strings, KVX_PTR),
    MEMBER(kvx_packet_filter, strings_size, KVX_U32),
    MEMBER(kvx_packet_filter, users, KVX_PTR),
    MEMBER(kvx_packet_filter, user_count, KVX_U32),
    MEMBER(kvx_packet_filter, processes, KVX_PTR),
    MEMBER(kvx_packet_filter, process_count, KVX_U32),
    MEMBER(kvx_packet_filter, ports, KVX_PTR),
    MEMBER(kvx_packet_filter, port_count, KVX_U32),
    MEMBER(kvx_packet_filter, ip_ranges, KVX_PTR),
    MEMBER(kvx_packet_filter, ip_range_count, KVX_U32),
    MEMBER(kvx_packet_filter, ip_masks, KVX_PTR),
    MEMBER(kvx_packet_filter, ip_mask_count, KVX_U32),
};

// Describes a single word; an array of words is handled by passing its length as the element
// count.
const kvx_field word_fields[] = {AT(0, KVX_U32, 1)};
// Here the whole table is one element, so the element count passed to kvx_layout_convert is a
// number of tables, not of words.
const kvx_field micro_table_fields[] = {AT(0, KVX_U32, KVX_MICRO_TABLE_WORDS)};
// These are 64-bit words, so the matching layout size below multiplies the word count by 8, where
// the byte-pattern and string-search tables use 4.
const kvx_field single_byte_table_fields[] = {AT(0, KVX_U64, KVX_SINGLE_BYTE_TABLE_WORDS)};
const kvx_field bpreg_table_fields[] = {AT(0, KVX_U32, KVX_BPREG_TABLE_WORDS)};
const kvx_field string_search_fields[] = {AT(0, KVX_U32, KVX_STRING_SEARCH_WORDS)};
// Written as zeros by the compiler; taken as words so that a consumer's use keeps its order.
const kvx_field companion_fields[] = {AT(0, KVX_U32, KVX_COMPANION_WORDS)};

// Policy number, priority; memory, PDU length; option bits; field slots; slots in use.
const kvx_field log_rule_fields[] = {
    AT(0, KVX_U16, 2),
    AT(4, KVX_U32, 2),
    AT(16, KVX_U64, 1),
    {24, KVX_LOG_SLOTS, KVX_SUB, &kvx_layout_log_slot},
    AT(504, KVX_U32, 1),
};

// The slot's kind (byte 3) decides how its 16 value bytes at offset 8 are split.
// IP kinds: address-and-mask first and count, range count, one free position.
const kvx_field log_slot_u16x4[] = {AT(8, KVX_U16, 4)};
// Ranges and the other lists: low and high. Kind 16 (TimeStamp) takes this form, the one a
// "Field" element stores; the preset builder's 64-bit 0 and all ones read the same either way.
const kvx_field log_slot_u32x2[] = {AT(8, KVX_U32, 2)};
// Kind 17, added by presets only: a 64-bit range.
const kvx_field log_slot_u64x2[] = {AT(8, KVX_U64, 2)};
// Slot 0: the preset's low word, then the frame type; the protocol and its flag bits are bytes.
const kvx_field log_slot_protocol[] = {AT(8, KVX_U32, 1), AT(12, KVX_U16, 1)};

// Lowest and highest port, interface mask, IPv4 address; flags, ICMP type; SSL id; internal
// application type; forward and backward initialisation code.
const kvx_field conntype_rule_fields[] = {
    AT(0, KVX_U32, 4), AT(16, KVX_U16, 2), AT(20, KVX_U32, 1), AT(24, KVX_U16, 1), AT(28, KVX_U32, 2),
};
// Fourteen words cover bytes 0 to 55 of each element.
const kvx_field interface_config_fields[] = {AT(0, KVX_U32, 14)};
// IP list reference (4 words), port and MAC list references (2 words each), flags.
const kvx_field endpoint_fields[] = {AT(0, KVX_U32, 9)};
// Type and number; two protocols; interfaces; frame type; schedule; context and action;
// priority; the two endpoints; user, user and process list references; ICMP type and code, TCP
// flags value and flag bits; first-PDU log period.
const kvx_field packet_rule_fields[] = {
    AT(0, KVX_U32, 2),  AT(8, KVX_U16, 2), AT(12, KVX_U32, 1), AT(16, KVX_U16, 1),
    AT(20, KVX_U32, 1), AT(28, KVX_U32, 2), AT(36, KVX_U16, 1),
    {40, 2, KVX_SUB, &kvx_layout_endpoint},
    AT(112, KVX_U32, 6), AT(136, KVX_U16, 4), AT(144, KVX_U32, 1),
};
// Bytes from offset 2 onwards are left alone, so the address keeps its byte order.
const kvx_field mac_entry_fields[] = {AT(0, KVX_U16, 1)}; // number of address bytes given
const kvx_field user_entry_fields[] = {AT(0, KVX_U32, 4)};
const kvx_field process_entry_fields[] = {AT(0, KVX_U32, 2)};
const kvx_field port_range_fields[] = {AT(0, KVX_U16, 2)};
// The addresses in bytes 0 to 31 are already big-endian, and swapping them would reverse them, so
// just the word at 32 is converted.
const kvx_field ip_entry_fields[] = {AT(32, KVX_U32, 1)}; // two 16-byte addresses in network order, flags
const kvx_field context_fields[] = {AT(0, KVX_U32, 10)};
// Filter ordinal; pattern offset and code start; distances; segment-end and class masks; counter
// number; flags. The bytes between are single-byte fields.
const kvx_field rule_fields[] = {
    AT(0, KVX_U16, 1), AT(4, KVX_U32, 2), AT(12, KVX_U16, 2), AT(24, KVX_U32, 2), AT(34, KVX_U16, 1), AT(36, KVX_U32, 1),
};
// The two 16-bit fields must not be merged into one word. On a little-endian host the values 1 and
// 2 lie as 01 00 02 00; swapped separately they become 00 01 00 02, but as one word they would
// become 00 02 00 01, which exchanges them.
const kvx_field instruction_fields[] = {AT(0, KVX_U16, 2), AT(4, KVX_U32, 2)};
const kvx_field type_entry_fields[] = {AT(0, KVX_U32, 2)};
// Application type, ordinal, initial state; id, context, interfaces; page counters; flags; the
// 168-bit schedule bitmap at 26 stays bytes; time, date and day bounds; log interval; pool base.
const kvx_field filter_def_fields[] = {
    AT(0, KVX_U16, 3), AT(8, KVX_U32, 3), AT(20, KVX_U16, 1), AT(24, KVX_U16, 1),
    AT(50, KVX_U16, 13), AT(80, KVX_U32, 1), AT(88, KVX_U32, 1),
};
// Three 32-byte byte sets, then path limits, flags and the detect numbers.
const kvx_field uri_options_fields[] = {AT(96, KVX_U16, 13)};

// Declared ahead because the calls form a loop: convert_fields reaches kvx_layout_convert for a
// sub-record, which may call convert_log_slot, which calls convert_fields again with a plain field
// list.
void convert_fields(const kvx_field *fields, uint32_t field_count, uint8_t *element);

// Picks the field list from the slot's own kind byte. A single byte reads the same in either byte
// order, and the four lists start at offset 8, so the kind is readable before and after conversion
// and the same switch serves both directions.
void convert_log_slot(uint8_t *slot) {
    // These values are compared with bytes stored in the image, so they are part of the file
    // format and cannot be renumbered freely.
    enum { kind_protocol = 1, kind_source_ip = 9, kind_dest_ip = 10, kind_wide_range = 17 };
    switch (slot[3]) {
    // The list covers bytes 8 to 13; the single-byte values after them need no swap.
    case kind_protocol:
        convert_fields(FIELDS(log_slot_protocol), slot);
        break;
    case kind_source_ip:
    case kind_dest_ip:
        convert_fields(FIELDS(log_slot_u16x4), slot);
        break;
    // The bounds must be swapped as whole 64-bit values. A low bound of 1 taken as two 32-bit
    // words would put its set byte at offset 11 instead of 15, and would read back from big-endian
    // order as 4294967296.
    case kind_wide_range:
        convert_fields(FIELDS(log_slot_u64x2), slot);
        break;
    // Kinds without a case of their own are treated as two 32-bit values. A new kind with another
    // split needs its own case, or its value bytes would be swapped at the wrong width.
    default:
        convert_fields(FIELDS(log_slot_u32x2), slot);
        break;
    }
}

// Reverses the bytes of count consecutive values in place. The swap is its own inverse, so one
// routine turns host order into file order and back. On a big-endian host the two orders agree and
// the body does nothing.
template <typename T> void swap_words(uint8_t *p, uint32_t count) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian host the 32-bit value 80 lies as 50 00 00 00 in hexadecimal and leaves
    // the loop as 00 00 00 50. A count of zero changes nothing.
    for (uint32_t i = 0; i < count; ++i, p += sizeof(T)) {
        T v;
        // Copying through a local value works at any alignment and avoids reading the byte buffer
        // through a pointer of another type.
        memcpy(&v, p, sizeof v);
        // The last branch takes any other width as 64 bits, so T has to be a 16-, 32- or 64-bit
        // unsigned type.
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
        memcpy(p, &v, sizeof v);
    }
#else
    (void)p;
    (void)count;
#endif
}

// Applies each field entry to one element, in place. Bytes that no entry covers keep their value,
// which is how single-byte members and gaps pass through. Entries must not overlap: bytes covered
// twice would be swapped twice and end up in their old order.
void convert_fields(const kvx_field *fields, uint32_t field_count, uint8_t *element) {
    for (uint32_t f = 0; f < field_count; ++f) {
        // Offsets count from the start of the element, and for a sub-record from the start of that
        // sub-record, so one field list works wherever its record is embedded.
        const kvx_field &field = fields[f];
        uint8_t *p = element + field.offset;
        switch (field.type) {
        case KVX_U16:
            swap_words<uint16_t>(p, field.count);
            break;
        case KVX_U32:
            swap_words<uint32_t>(p, field.count);
            break;
        case KVX_U64:
            swap_words<uint64_t>(p, field.count);
            break;
        // Pointer slots are cleared in both directions, so no host address reaches the file. A
        // reader must set its pointers after converting the record, and a writer must finish using
        // them before, because their values are lost here. The cast makes the product size_t
        // arithmetic.
        case KVX_PTR:
            memset(p, 0, size_t(field.count) * 8);
            break;
        // Recurses over field.count sub-records laid end to end. In a packet rule the two
        // endpoints start at 40 and each has nine words, 36 bytes, so they end at 112, where the
        // next field begins. The recursion ends because no layout contains itself.
        case KVX_SUB:
            kvx_layout_convert(field.sub, p, field.count);
            break;
        }
    }
}

} // namespace

// Converts count consecutive elements in place, the same way for writing and reading. A second
// call restores the integers but not the cleared pointers. On a little-endian host a caller must
// read counts while the record is in host order: before the call when writing, after it when
// reading. The buffer must be writable and hold count times the layout's size in bytes.
void kvx_layout_convert(const kvx_layout *layout, void *elements, uint64_t count) {
    // Byte-only layouts have nothing to swap, so even a long run returns at once. The second test
    // is needed for the log slot, which has no fixed fields but does have a conversion function.
    if (layout->field_count == 0 && !layout->convert_variant)
        return;
    uint8_t *element = static_cast<uint8_t *>(elements);
    // The step is the layout's declared size, not the end of its last field, so trailing bytes
    // without an entry are skipped correctly.
    for (uint64_t i = 0; i < count; ++i, element += layout->size) {
        convert_fields(layout->fields, layout->field_count, element);
        // The function runs after the fixed fields, so for a layout with both it would see those
        // fields already converted. The log slot has a null field list with a count of zero, so
        // the call above does nothing for it.
        if (layout->convert_variant)
            layout->convert_variant(element);
    }
}

// The initialisers are positional: name, element size, field list, field count, conversion
// function, with FIELDS supplying the middle two. The size is stated apart from the field list, so
// a change to an element must update both.
#define LAYOUT(name, size, fields) {name, size, FIELDS(fields), nullptr}
// With no fields and no function, kvx_layout_convert leaves such elements untouched. It suits data
// made of single bytes, which reads the same in either byte order.
#define OPAQUE(name, size) {name, size, nullptr, 0, nullptr}

// The four record layouts take their sizes from the constants that the checks at the top compare
// with sizeof, so the conversion stride equals the size of the C++ record.
const kvx_layout kvx_layout_root = LAYOUT("root record", KVX_ROOT_SIZE, root_fields);
const kvx_layout kvx_layout_tables = LAYOUT("tables record", KVX_TABLES_SIZE, tables_fields);
const kvx_layout kvx_layout_pattern_set = LAYOUT("pattern-set entry", KVX_PATTERN_SET_SIZE, pattern_set_fields);
const kvx_layout kvx_layout_packet_filter = LAYOUT("packet-filter record", KVX_PACKET_FILTER_SIZE, packet_filter_fields);

// With an element size of 1, the element count is simply a length in bytes.
const kvx_layout kvx_layout_bytes = OPAQUE("bytes", 1);
const kvx_layout kvx_layout_word = LAYOUT("word", 4, word_fields);
const kvx_layout kvx_layout_micro_table = LAYOUT("micro table", KVX_MICRO_TABLE_SIZE, micro_table_fields);
const kvx_layout kvx_layout_single_byte_table =
    LAYOUT("single-byte pattern table", KVX_SINGLE_BYTE_TABLE_WORDS * 8, single_byte_table_fields);
const kvx_layout kvx_layout_munch_table = OPAQUE("munch table", KVX_MUNCH_TABLE_SIZE);
const kvx_layout kvx_layout_bpreg_table = LAYOUT("byte-pattern table", KVX_BPREG_TABLE_WORDS * 4, bpreg_table_fields);
const kvx_layout kvx_layout_string_search =
    LAYOUT("string-search entry", KVX_STRING_SEARCH_WORDS * 4, string_search_fields);
const kvx_layout kvx_layout_companion = LAYOUT("match companion", KVX_COMPANION_WORDS * 4, companion_fields);

// The field slots fill the 480 bytes from 24 to 503. Bytes 12 to 15 have no entry and pass through
// unchanged.
const kvx_layout kvx_layout_log_rule = LAYOUT("log rule", KVX_LOG_RULE_SIZE, log_rule_fields);
// Written without LAYOUT because the split of a slot depends on its content; convert_log_slot does
// the whole conversion. Log rules reach it through their sub-record entry.
const kvx_layout kvx_layout_log_slot = {"log field slot", KVX_LOG_SLOT_SIZE, nullptr, 0, convert_log_slot};
// Bytes 26 and 27 have no entry; the two words after them start at 28.
const kvx_layout kvx_layout_conntype_rule = LAYOUT("connection-type rule", KVX_CONNTYPE_RULE_SIZE, conntype_rule_fields);
const kvx_layout kvx_layout_interface_config =
    LAYOUT("interface configuration", KVX_INTERFACE_CONFIG_SIZE, interface_config_fields);
// Bytes 18, 19, 24 to 27, 38 and 39 are not converted. A multi-byte value placed there would need
// its own entry in the field list.
const kvx_layout kvx_layout_packet_rule = LAYOUT("packet rule", KVX_PACKET_RULE_SIZE, packet_rule_fields);
const kvx_layout kvx_layout_endpoint = LAYOUT("endpoint", KVX_ENDPOINT_SIZE, endpoint_fields);
const kvx_layout kvx_layout_schedule = OPAQUE("schedule", KVX_SCHEDULE_SIZE);
const kvx_layout kvx_layout_mac_entry = LAYOUT("MAC entry", KVX_MAC_ENTRY_SIZE, mac_entry_fields);
const kvx_layout kvx_layout_user_entry = LAYOUT("user entry", KVX_USER_ENTRY_SIZE, user_entry_fields);
const kvx_layout kvx_layout_process_entry = LAYOUT("process entry", KVX_PROCESS_ENTRY_SIZE, process_entry_fields);
const kvx_layout kvx_layout_port_range = LAYOUT("port range", KVX_PORT_RANGE_SIZE, port_range_fields);
const kvx_layout kvx_layout_ip_entry = LAYOUT("IP entry", KVX_IP_ENTRY_SIZE, ip_entry_fields);
const kvx_layout kvx_layout_context = LAYOUT("context", KVX_CONTEXT_SIZE, context_fields);
// Bytes 2, 3, 16 to 23, 32 and 33 have no entry and keep their order.
const kvx_layout kvx_layout_rule = LAYOUT("rule", KVX_RULE_SIZE, rule_fields);
const kvx_layout kvx_layout_instruction = LAYOUT("instruction", KVX_INSTRUCTION_SIZE, instruction_fields);
const kvx_layout kvx_layout_type_entry = LAYOUT("type-table entry", KVX_TYPE_ENTRY_SIZE, type_entry_fields);
// The 168-bit bitmap takes 21 bytes, 26 to 46, and the next converted field starts at 50, so none
// of its bytes are swapped.
const kvx_layout kvx_layout_filter_def = LAYOUT("filter definition", KVX_FILTER_DEF_SIZE, filter_def_fields);
// The three byte sets fill bytes 0 to 95 and stay as they are; the thirteen 16-bit values that
// follow take bytes 96 to 121.
const kvx_layout kvx_layout_uri_options = LAYOUT("URI options", KVX_URI_OPTIONS_SIZE, uri_options_fields);
