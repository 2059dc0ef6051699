// Filter compiler: logging policies. A "LoggingPolicy" element and its "Field" children make one
// log rule; the presets and ignore policies that the settings ask for are added when the packet
// engine closes. Slot values are host numbers in the union member that their kind's file layout
// converts (kvx_layout.cpp), so nothing here swaps bytes.
#include <stdint.h>
#include <string.h>

#include "kvc.h"

namespace {

// Rules are built along two paths that end in the same kind of record. From XML,
// start_logging_policy opens a rule and makes it current, parseLoggingPolicy fills one slot per
// "Field", and end_logging_policy looks for gaps, adds the automatic fields and closes the rule,
// so they must run in that order. buildSimpleLoggingPolicy writes a whole rule in one call without
// touching the current one; add_preset_log_policies calls it for table rows and ignored status
// codes. Both paths rely on slot 0 being the protocol match and on slot_count being the next free
// slot.
constexpr uint64_t kLogPduGiven = 1ull << 31;
constexpr uint64_t kLogSyslog = 1ull << 30;
constexpr uint64_t kLogIgnore = 1ull << 29;
constexpr uint64_t kLogBypass = 1ull << 28;
constexpr uint32_t kAllOnes = 0xffffffffu;
constexpr uint32_t kMemoryUnit = 48;
// Compared after the division by kMemoryUnit, which rounds down: 959 gives 19 and is reported, 960
// gives 20 and passes.
constexpr uint32_t kMemoryTooLow = 19; // units, and anything below
constexpr uint32_t kListLimit = 65535; // an IP field keeps its list positions in 16 bits
constexpr uint32_t kSlotDetectOnly = 16; // networkDriverGlobalDetectOnlyMode

// Field kinds. Kind 1 is slot 0's protocol match; 17 comes from presets only, 18 and 19 are
// added automatically.
enum : uint8_t {
    KIND_PROTOCOL = 1,
    KIND_INTERFACE = 2,
    KIND_DIRECTION = 3,
    KIND_STATUS = 6,
    KIND_SOURCE_IP = 9,
    KIND_DEST_IP = 10,
    KIND_DEST_PORT = 11,
    KIND_SOURCE_PORT = 12,
    KIND_DEST_MAC = 13,
    KIND_SOURCE_MAC = 14,
    KIND_PACKET_SIZE = 15,
    KIND_TIMESTAMP = 16,
    KIND_WIDE_RANGE = 17,
    KIND_AUTO_FLAG = 18, // range 0 to 1
    KIND_AUTO_ANY = 19,  // range 0 to all ones
};

// Slot 0 holds the protocol match in its high word: the frame type, the protocol byte and the
// bits that tell which of the two was given.
constexpr int kFrameTypeU16 = 2; // slot offset 12
// Indexes value.u8, while kFrameTypeU16 indexes value.u16. The value begins at slot offset 8, so
// the frame type fills bytes 4 and 5 and these two follow it.
constexpr int kProtocolByte = 6; // slot offset 14
constexpr int kGivenByte = 7;    // slot offset 15
constexpr uint8_t kProtocolGiven = 0x1;
constexpr uint8_t kFrameTypeGiven = 0x2;

// Kinds written as bare numbers get no special handling: they fall through to number_field, as
// direction and status do.
const struct {
    const char *name;
    uint8_t kind;
} field_names[] = {
    {"Interface", KIND_INTERFACE}, {"Direction", KIND_DIRECTION},   {"Action", 4},
    {"FilterID", 5},               {"Status", KIND_STATUS},         {"Note", 7},
    {"Flags", 8},                  {"SourceIP", KIND_SOURCE_IP},    {"DestIP", KIND_DEST_IP},
    {"DestPort", KIND_DEST_PORT},  {"SourcePort", KIND_SOURCE_PORT}, {"DestMAC", KIND_DEST_MAC},
    {"SourceMAC", KIND_SOURCE_MAC}, {"PacketSize", KIND_PACKET_SIZE}, {"TimeStamp", KIND_TIMESTAMP},
};

// The match is exact, including case. The result 0 is free to mean "unknown" because no kind uses
// it; the same 0 marks an unfilled slot.
uint8_t field_kind(const char *name) {
    for (const auto &row : field_names)
        if (strcmp(name, row.name) == 0)
            return row.kind;
    return 0;
}

// An interface is given as a MAC list too, so its two words are a position and a count, not a
// numeric range.
bool mac_kind(uint8_t kind) { return kind == KIND_INTERFACE || kind == KIND_DEST_MAC || kind == KIND_SOURCE_MAC; }
bool port_kind(uint8_t kind) { return kind == KIND_DEST_PORT || kind == KIND_SOURCE_PORT; }
bool ip_kind(uint8_t kind) { return kind == KIND_SOURCE_IP || kind == KIND_DEST_IP; }

// The open rule is kept as an index, with -1 for none, and turned into a pointer on each use.
kvx_log_rule *current_rule(pinfo *p) { return p->current_log_rule < 0 ? nullptr : &p->log_rules[p->current_log_rule]; }

void set_option(kvx_log_rule *rule, uint64_t bit, bool on) {
    rule->options = on ? rule->options | bit : rule->options & ~bit;
}

// Number kinds store low and high here; MAC and port kinds store the first list position and the
// entry count in the same two words.
void set_range(kvx_log_slot *slot, uint32_t low, uint32_t high) {
    slot->value.u32[0] = low;
    slot->value.u32[1] = high;
}

// The next free slot with its kind, or null (reported) when all slots are taken.
kvx_log_slot *append_slot(pinfo *p, kvx_log_rule *rule, uint8_t kind) {
    // Only the kind and the count are written. The slot's old value stays, which
    // buildSimpleLoggingPolicy depends on when it fills the values first.
    if (rule->slot_count >= KVX_LOG_SLOTS) {
        errf(p, "MAX FIELD LIMIT");
        return nullptr;
    }
    kvx_log_slot *slot = &rule->slots[rule->slot_count++];
    slot->kind = kind;
    return slot;
}

void append_range(pinfo *p, kvx_log_rule *rule, uint8_t kind, uint32_t low, uint32_t high) {
    if (kvx_log_slot *slot = append_slot(p, rule, kind))
        set_range(slot, low, high);
}

void append_empty_list(pinfo *p, kvx_log_rule *rule, uint8_t kind) {
    if (kvx_log_slot *slot = append_slot(p, rule, kind))
        memset(&slot->value, 0, sizeof slot->value);
}

// Kinds 16 and 17 of the presets: a 64-bit range.
void append_wide_range(pinfo *p, kvx_log_rule *rule, uint8_t kind) {
    if (kvx_log_slot *slot = append_slot(p, rule, kind)) {
        slot->value.u64[0] = 0;
        slot->value.u64[1] = ~0ull;
    }
}

// Reads the bytes that start_logging_policy wrote into slot 0. A frame type given beside the
// protocol does not change the answer.
bool is_icmp_match(const kvx_log_rule *rule) {
    const kvx_log_slot &match = rule->slots[0];
    return match.value.u8[kProtocolByte] == KVC_PROTOCOL_ICMP && (match.value.u8[kGivenByte] & kProtocolGiven);
}

// The attributes of a "Field" element.
struct Field {
    int64_t slot = 0; // 64 bits, so that no rank wraps around into the record
    uint8_t kind = 0;
    bool ignore = false;
    // These point at the attribute strings themselves, not at copies, so a Field is good only
    // while its element is being handled.
    const char *from = nullptr, *to = nullptr, *value = nullptr, *list_id = nullptr, *mask = nullptr;
};

void read_field(pinfo *p, const XML_Char **attributes, Field *f) {
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        const char *name = a[0], *value = a[1];
        if (strcmp(name, "rank") == 0) {
            // Ranks count from 0 behind the protocol slot: rank 0 is slot 1 and rank 18 is slot
            // 19.
            f->slot = numattr(p, name, value) + 1;
        } else if (strcmp(name, "ignore") == 0) {
            f->ignore = boolattr(value);
        } else if (strcmp(name, "from") == 0) {
            f->from = value;
        } else if (strcmp(name, "to") == 0) {
            f->to = value;
        } else if (strcmp(name, "value") == 0) {
            f->value = value;
        } else if (strcmp(name, "listId") == 0) {
            f->list_id = value;
        } else if (strcmp(name, "mask") == 0) {
            f->mask = value;
        } else if (strcmp(name, "name") == 0) {
            // An unknown name leaves the kind 0, which later makes parseLoggingPolicy drop the
            // field.
            f->kind = field_kind(value);
            if (!f->kind)
                errf(p, "unknown log policy field name");
        } else {
            errf(p, "unrecognised attribute");
        }
    }
}

void store_list(kvx_log_slot *slot, const kvc_list_ref &ref) { set_range(slot, ref.first, ref.count); }

// MAC kinds: a MAC list written out or by number. A mask is refused here even beside a value:
// it has no meaning for MAC addresses.
void mac_field(pinfo *p, const Field &f, kvx_log_slot *slot) {
    kvc_list_ref ref = {};
    if (f.from || f.to || f.mask)
        errf(p, "unrecognised attribute");
    // parseLoggingPolicy has already refused a value beside a list id. With neither of them, ref
    // stays zero and the slot gets an empty list.
    if (f.value)
        parseMacList(p, f.value, &ref);
    else if (f.list_id)
        numbered_list(p, p->mac_lists, f.list_id, &ref, "mac list id not previously defined");
    store_list(slot, ref);
}

// Port kinds: a port list by number or written out, or one range from "from" to "to".
void port_field(pinfo *p, const Field &f, kvx_log_slot *slot) {
    kvc_list_ref ref = {};
    if (f.mask)
        errf(p, "unrecognised attribute");
    if (f.list_id) {
        numbered_list(p, p->port_lists, f.list_id, &ref, "port list id not previously defined");
    } else if (f.value) {
        parsePortList(p, f.value, &ref);
    } else {
        // A missing bound is left open: "from" 1024 alone gives 1024 to 65535, and a field with no
        // bounds covers every port.
        kvx_port_range *range = p->ports.add();
        range->low = uint16_t(f.from ? numattr(p, "from", f.from, 0, kU16Max) : 0);
        range->high = uint16_t(f.to ? numattr(p, "to", f.to, 0, kU16Max) : kU16Max);
        // The range just added is the last one in p->ports, so it is referred to as a list of one
        // entry at count - 1.
        ref = {uint32_t(p->ports.count - 1), 1};
    }
    store_list(slot, ref);
}

// IP kinds: the endpoint forms of a packet rule. The slot keeps the first address-and-mask entry,
// the range count and the address-and-mask count, each in 16 bits.
bool ip_field(pinfo *p, const Field &f, kvx_log_slot *slot) {
    kvc_ip_ref ref = {};
    parseEmbeddedIpList(p, f.value, f.mask, f.from, f.to, f.list_id, &ref);
    // This must come before the casts below: position 65536 would be cut to 0 and point at another
    // entry.
    if (ref.masks.first > kListLimit || ref.masks.count > kListLimit || ref.ranges.first > kListLimit ||
        ref.ranges.count > kListLimit) {
        errf(p, "max iplist limit for log policy reached");
        return false;
    }
    slot->value.u16[0] = uint16_t(ref.masks.first);
    slot->value.u16[1] = uint16_t(ref.ranges.count);
    slot->value.u16[2] = uint16_t(ref.masks.count);
    return true;
}

// Number kinds: "*", one value, or a range from "from" to "to".
void number_field(pinfo *p, const Field &f, kvx_log_slot *slot) {
    if (f.mask || f.list_id)
        errf(p, "unrecognised attribute");
    if (f.value) {
        // "*" is tested first because it is not a number; it becomes the full range 0 to
        // 4294967295.
        if (strcmp(f.value, "*") == 0)
            set_range(slot, 0, kAllOnes);
        else
            set_range(slot, uint32_t(numattr(p, "value", f.value)), uint32_t(intattr(f.value)));
        return;
    }
    // Bounds are stored and compared as unsigned words, so negative codes keep their order among
    // themselves: -207 becomes 4294967089 and -200 becomes 4294967096, a valid range.
    uint32_t low = f.from ? uint32_t(numattr(p, "from", f.from)) : 0;
    uint32_t high = f.to ? uint32_t(numattr(p, "to", f.to)) : kAllOnes;
    if (high < low)
        errf(p, "%u is smaller then %u", high, low);
    set_range(slot, low, high);
}

// One row of the preset table: the arguments of buildSimpleLoggingPolicy after the number.
struct Preset {
    uint16_t priority;
    uint8_t protocol;
    // -1 leaves the direction open. Otherwise the rule matches the pair starting here: 0 gives 0
    // to 1, and 2 gives 2 to 3.
    int32_t direction;
    uint32_t status_low, status_high;
    uint32_t options;
};

// Bits of the preset's own options argument, not of kvx_log_rule::options;
// buildSimpleLoggingPolicy translates bypass and ignore and turns the others into slots.
constexpr uint32_t kBypass = 0x1, kIgnore = 0x2, kPacketSize = 0x4, kTimeStamp = 0x8, kWideRange = 0x10,
                   kNothing = 0x100;
constexpr uint32_t kAllFields = kPacketSize | kTimeStamp | kWideRange;
constexpr uint32_t kStatusAll = kAllOnes;

// One row per bit of logRules.
const Preset presets[] = {
    {1, 0, -1, 0, kStatusAll, kTimeStamp},
    {2, 1, 0, 0, kStatusAll, kTimeStamp},
    {3, 6, 0, 0, kStatusAll, kTimeStamp},
    {4, 17, 0, 0, kStatusAll, kTimeStamp},
    {5, 1, 2, 0, kStatusAll, kTimeStamp},
    {6, 6, 2, 0, kStatusAll, kTimeStamp},
    {7, 17, 2, 0, kStatusAll, kTimeStamp},
    {0, 0, 0, 0, 0, kNothing},
    {1, 0, -1, 0, kStatusAll, kAllFields},
    {2, 1, 0, 0, kStatusAll, kAllFields},
    {3, 6, 0, 0, kStatusAll, kAllFields},
    {4, 17, 0, 0, kStatusAll, kAllFields},
    {5, 1, 2, 0, kStatusAll, kAllFields},
    {6, 6, 2, 0, kStatusAll, kAllFields},
    {7, 17, 2, 0, kStatusAll, kAllFields},
    {0, 0, 0, 0, 0, kNothing},
    {10, 0, -1, 100, 100, kIgnore},
    {10, 0, -1, 101, 103, kIgnore},
    {10, 0, -1, 121, 123, kIgnore},
    {10, 0, -1, 105, 119, kIgnore},
    {10, 0, -1, 126, 134, kIgnore},
    {10, 0, -1, uint32_t(-207), uint32_t(-200), kIgnore},
    {10, 0, -1, uint32_t(-314), uint32_t(-300), kIgnore},
    {10, 0, -1, uint32_t(-508), uint32_t(-500), kIgnore},
    {10, 0, -1, uint32_t(-714), uint32_t(-700), kIgnore},
    {10, 0, -1, uint32_t(-806), uint32_t(-801), kIgnore},
    {10, 0, -1, 137, 139, kIgnore},
    {10, 0, -1, 139, 139, kIgnore},
    {10, 0, -1, 100, 139, kIgnore},
};
static_assert(sizeof presets / sizeof presets[0] == 29, "one preset per bit 0 to 28");

// Bits 0 to 6, 16, 17 and 26: the seven plain rules plus the ignore rows for status 100, 101 to
// 103 and 137 to 139.
constexpr uint32_t kAllPresetsDetectOnly = 0x0403007f;
constexpr uint32_t kAllPresets = 127;
// The row index is added, giving numbers 100 to 128, clear of the 200 to 202 used for ignored
// status codes.
constexpr uint16_t kPresetNumbers = 100;
constexpr uint16_t kIgnoreNumbers = 200;
constexpr uint16_t kIgnorePriority = 100;

} // namespace

void start_logging_policy(pinfo *p, const XML_Char **attributes) {
    kvx_log_rule *rule = p->log_rules.add();
    // The zeroes carry meaning: kind 0 is how end_logging_policy finds a slot that no field
    // filled, and the given bits of slot 0 are OR-ed onto them.
    memset(rule, 0, sizeof *rule);
    p->current_log_rule = p->log_rules.count - 1;
    rule->options = kLogSyslog;
    rule->slots[0].kind = KIND_PROTOCOL;
    // Without a "memory" attribute this value stays and passes the minimum check below.
    rule->memory = kAllOnes;
    // Slot 0 is taken from the start, so the first field without a rank lands in slot 1.
    rule->slot_count = 1;
    kvx_log_slot &match = rule->slots[0];
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        const char *name = a[0], *value = a[1];
        // The protocol and the frame type keep their own readings of a value too wide.
        auto n = [&](int64_t low = INT32_MIN, int64_t high = UINT32_MAX) {
            return uint32_t(numattr(p, name, value, low, high));
        };
        if (strcmp(name, "id") == 0) {
            rule->number = uint16_t(n(0, kU16Max));
        } else if (strcmp(name, "priority") == 0) {
            rule->priority = uint16_t(n(0, kU16Max));
        } else if (strcmp(name, "memory") == 0) {
            rule->memory = n() / kMemoryUnit;
        } else if (strcmp(name, "pdu") == 0) {
            rule->pdu_length = n();
            rule->options |= kLogPduGiven;
        } else if (strcmp(name, "syslog") == 0) {
            set_option(rule, kLogSyslog, boolattr(value));
        } else if (strcmp(name, "bypass") == 0) {
            set_option(rule, kLogBypass, boolattr(value));
        } else if (strcmp(name, "ignore") == 0) {
            set_option(rule, kLogIgnore, boolattr(value));
        } else if (strcmp(name, "protocol") == 0) {
            // Read with the wide default limits, so 256 gets through n() and is reported by the
            // check below.
            uint32_t protocol = n();
            if (protocol > 255)
                errf(p, "invalid protocol");
            match.value.u8[kProtocolByte] = uint8_t(protocol);
            // OR-ed, because a frame type may already have set its own bit; attributes come in any
            // order.
            match.value.u8[kGivenByte] |= kProtocolGiven;
        } else if (strcmp(name, "frameType") == 0) {
            uint32_t frame_type = n();
            if (frame_type > 65535)
                errf(p, "invalid frametype");
            match.value.u16[kFrameTypeU16] = uint16_t(frame_type);
            match.value.u8[kGivenByte] |= kFrameTypeGiven;
        } else if (strcmp(name, "name") != 0) {
            errf(p, "unrecognised attribute");
        }
    }
    if (rule->memory <= kMemoryTooLow)
        errf(p, "memory is set too low");
    p->state = PS_LOGGING_POLICY;
}

void parseLoggingPolicy(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    if (strcmp(name, "Field") != 0) {
        errf(p, "unknown log policy element");
        return;
    }
    kvx_log_rule *rule = current_rule(p);
    if (!rule)
        return;
    Field f;
    // The default is the slot after the highest one used; a "rank" attribute overrides it in
    // read_field.
    f.slot = rule->slot_count;
    read_field(p, attributes, &f);
    // An ignored field takes no slot and needs neither a name nor a valid rank, but its attributes
    // have been read, so faults found there are still reported.
    if (f.ignore)
        return;
    if (!f.kind) {
        errf(p, "Missing log policy field");
        return;
    }
    // Slot 0 is the protocol match and slot 19 the last: a rank below 0 or above 18 would write
    // outside the fields, so it ends the run like one past the end.
    if (f.slot < 1 || f.slot >= KVX_LOG_SLOTS) {
        errf(p, "invalid rank");
        kvc_exit(1);
    }
    // Bounds, a value and a list id exclude one another. A mask may stand beside a value, as IP
    // fields need; the other kinds refuse it themselves.
    if (((f.from || f.to) && (f.mask || f.value || f.list_id)) || ((f.value || f.mask) && f.list_id)) {
        errf(p, "multiple values");
        return;
    }
    kvx_log_slot *slot = &rule->slots[f.slot];
    // A rank used twice replaces the earlier field instead of mixing with its value.
    memset(slot, 0, sizeof *slot);
    if (mac_kind(f.kind))
        mac_field(p, f, slot);
    else if (port_kind(f.kind))
        port_field(p, f, slot);
    else if (ip_kind(f.kind)) {
        // On failure the kind stays 0 and slot_count is not raised, so the slot does not count as
        // filled.
        if (!ip_field(p, f, slot))
            return;
    } else
        number_field(p, f, slot);
    slot->kind = f.kind;
    // Ranks may come in any order and leave gaps: a first field of rank 4 fills slot 5 and raises
    // the count to 6, with slots 1 to 4 still open. A lower rank later must not shrink the count.
    if (rule->slot_count < uint32_t(f.slot + 1))
        rule->slot_count = uint32_t(f.slot + 1);
}

void end_logging_policy(pinfo *p) {
    kvx_log_rule *rule = current_rule(p);
    if (!rule) {
        errf(p, "closed element without matching start");
        return;
    }
    // Gaps left by explicit ranks show up here, before the automatic fields are added behind the
    // last slot.
    for (uint32_t j = 0; j < rule->slot_count; ++j)
        if (rule->slots[j].kind == 0)
            errf(p, "Missing field of rank %d", int(j));
    // Rules that bypass or ignore get no automatic fields. Others need two free slots, or one for
    // ICMP, so a field at rank 18 leaves no room and append_slot reports it.
    if (!(rule->options & (kLogBypass | kLogIgnore))) {
        if (!is_icmp_match(rule))
            append_range(p, rule, KIND_AUTO_FLAG, 0, 1);
        append_range(p, rule, KIND_AUTO_ANY, 0, kAllOnes);
    }
    p->current_log_rule = -1;
}

void buildSimpleLoggingPolicy(pinfo *p, uint16_t number, uint16_t priority, uint8_t protocol, int32_t direction,
                              uint32_t status_low, uint32_t status_high, uint32_t options) {
    // Must precede add(), or the empty table rows would leave blank rules behind.
    if (options & kNothing)
        return;
    kvx_log_rule *rule = p->log_rules.add();
    memset(rule, 0, sizeof *rule);
    rule->number = number;
    rule->priority = priority;
    rule->memory = kAllOnes;
    rule->options = kLogPduGiven | kLogSyslog;
    set_option(rule, kLogIgnore, options & kIgnore);
    set_option(rule, kLogBypass, options & kBypass);
    // Every slot starts as the full range, so the slots appended next match anything until
    // narrowed below.
    for (kvx_log_slot &slot : rule->slots)
        set_range(&slot, 0, kAllOnes);
    // Kinds 1 to 8 go to slots 0 to 7, so a slot's index is its kind minus 1: interface is slot 1,
    // direction slot 2 and status slot 5. The fullest preset, TCP or UDP with all fields, uses 8 +
    // 6 + 3 + 2 = 19 slots.
    for (uint8_t kind = KIND_PROTOCOL; kind <= 8; ++kind)
        append_slot(p, rule, kind);
    if (protocol != 0) {
        kvx_log_slot &match = rule->slots[0];
        match.value.u16[kFrameTypeU16] = KVC_FRAME_IPV4;
        match.value.u8[kProtocolByte] = protocol;
        // Assigned rather than OR-ed, since the fill above left all bits of this byte set.
        match.value.u8[kGivenByte] = kProtocolGiven | kFrameTypeGiven;
    }
    // Interface is a list kind: the full range would read as a list of 4294967295 entries, so it
    // is made an empty list.
    memset(&rule->slots[1].value, 0, sizeof rule->slots[1].value);
    if (direction >= 0)
        set_range(&rule->slots[2], uint32_t(direction), uint32_t(direction) + 1);
    set_range(&rule->slots[5], status_low, status_high);

    // The address slots: the local side's first, as the direction sees it.
    const bool icmp = protocol == KVC_PROTOCOL_ICMP;
    if (direction < 0) {
        for (uint8_t kind : {KIND_SOURCE_MAC, KIND_DEST_MAC})
            append_empty_list(p, rule, kind);
    } else if (direction & 2) {
        for (uint8_t kind : {KIND_SOURCE_MAC, KIND_DEST_IP, KIND_DEST_MAC})
            append_empty_list(p, rule, kind);
        // ICMP has no ports, so only the remaining address follows.
        if (icmp)
            append_empty_list(p, rule, KIND_SOURCE_IP);
        else
            for (uint8_t kind : {KIND_SOURCE_PORT, KIND_SOURCE_IP, KIND_DEST_PORT})
                append_empty_list(p, rule, kind);
    } else {
        for (uint8_t kind : {KIND_DEST_MAC, KIND_SOURCE_IP, KIND_SOURCE_MAC})
            append_empty_list(p, rule, kind);
        if (icmp)
            append_empty_list(p, rule, KIND_DEST_IP);
        else
            for (uint8_t kind : {KIND_DEST_PORT, KIND_DEST_IP, KIND_SOURCE_PORT})
                append_empty_list(p, rule, kind);
    }

    if (options & kPacketSize)
        append_range(p, rule, KIND_PACKET_SIZE, 0, kAllOnes);
    if (options & kTimeStamp)
        append_wide_range(p, rule, KIND_TIMESTAMP);
    if (options & kWideRange)
        append_wide_range(p, rule, KIND_WIDE_RANGE);
    // The same rule as in end_logging_policy, repeated because preset rules never pass through it.
    if (!(options & (kBypass | kIgnore))) {
        if (!icmp)
            append_range(p, rule, KIND_AUTO_FLAG, 0, 1);
        append_range(p, rule, KIND_AUTO_ANY, 0, kAllOnes);
    }
}

void add_preset_log_policies(pinfo *p) {
    if (p->logRules == 0)
        return;
    uint32_t bits = uint32_t(p->logRules);
    // -1 asks for the default set, not for all bits: taken as a mask it would also select every
    // ignore row. Other values are used bit by bit, and bits above 28 have no row.
    if (p->logRules == -1)
        bits = p->settings[kSlotDetectOnly] ? kAllPresetsDetectOnly : kAllPresets;
    for (int i = 0; i < int(sizeof presets / sizeof presets[0]); ++i) {
        if (!(bits & (1u << i)))
            continue;
        notef(p, "adding preset log policy %d", i);
        const Preset &row = presets[i];
        buildSimpleLoggingPolicy(p, uint16_t(kPresetNumbers + i), row.priority, row.protocol, row.direction,
                                 row.status_low, row.status_high, row.options);
    }
    for (int i = 0; i < 3; ++i) {
        int32_t code = p->ignoreStatus[i];
        // 0 marks an unused entry. Any other code becomes a range of one value, so -200 gives
        // 4294967096 for both ends.
        if (code == 0)
            continue;
        notef(p, "adding log ignore policy %d: code=%d", i, code);
        buildSimpleLoggingPolicy(p, uint16_t(kIgnoreNumbers + i), kIgnorePriority, 0, -1, uint32_t(code),
                                 uint32_t(code), kIgnore);
    }
}
