/* Filter compiler: the native element records of the image's arrays. They are built in host order
 * at the offsets of their file layouts (kvx_layout.h); the writer turns them big-endian field by
 * field, so every field here must be one the layout names (or a byte, or padding left zero). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvx_image.h"
#include "kvx_layout.h"

/* A weekly schedule: 168 hour bits, hour h in bit h % 8 of byte h / 8. */
#define KVC_SCHEDULE_BYTES 21

/* List reference: first entry and number of entries of a packet-side array. */
typedef struct kvc_list_ref {
    /* An index, not a pointer, so the reference stays right when the array it counts into is moved
       by growth. */
    uint32_t first;
    uint32_t count;
} kvc_list_ref;

/* IP list reference: address-and-mask entries, then range entries. */
typedef struct kvc_ip_ref {
    /* The two runs count into different arrays, pinfo's ip_masks and ip_ranges, so an index from
       one means nothing in the other. */
    kvc_list_ref masks;
    kvc_list_ref ranges;
} kvc_ip_ref;

struct kvx_log_slot {
    uint8_t reserved0[3];
    /* Array::add and Array::spare zero a whole log rule, so each of its slots starts out as kind
       0, empty, until something is stored. */
    uint8_t kind; /* 0 = empty */
    uint8_t reserved1[4];
    /* One view per element width, because the writer swaps bytes by width: a value stored through
       u32 but converted as u16 would come out with its halves in the wrong order. Store through
       the view that the layout names for the kind. */
    union { /* split by kind; see kvx_layout.cpp */
        uint8_t u8[16];
        uint16_t u16[8];
        uint32_t u32[4];
        uint64_t u64[2];
    } value;
};

struct kvx_log_rule {
    uint16_t number;
    uint16_t priority;
    uint32_t memory; /* units of 48 bytes */
    uint32_t pdu_length;
    /* Fills bytes 12 to 15, so that the 64-bit options begin at 16 without hidden padding. */
    uint32_t reserved0;
    uint64_t options;
    struct kvx_log_slot slots[KVX_LOG_SLOTS];
    uint32_t slot_count;
    uint32_t reserved1;
};

struct kvx_conntype_rule {
    uint32_t port_low;
    uint32_t port_high;
    int32_t interfaces;
    uint32_t specific_ip;
    uint16_t flags;
    uint16_t icmp_type;
    uint32_t ssl_id;
    uint16_t apptype;
    uint16_t reserved;
    uint32_t fwd_code;
    uint32_t bwd_code;
};

struct kvx_interface_config {
    /* Counts the words from tcp_stateful_inspection to deny_tcp_ecn_flags, without itself and the
       reserved pair. The last of the 11 therefore sits at 11 * 4 = 44, the offset checked below. */
    uint32_t setting_count; /* 11 */
    uint32_t tcp_stateful_inspection;
    uint32_t tcp_stateful_logging;
    uint32_t udp_stateful_inspection;
    uint32_t udp_stateful_logging;
    uint32_t icmp_stateful_inspection;
    uint32_t icmp_stateful_logging;
    uint32_t incoming_connection_limit;
    uint32_t outgoing_connection_limit;
    uint32_t half_open_connection_limit;
    uint32_t deny_fragmented_packets;
    uint32_t deny_tcp_ecn_flags;
    uint32_t reserved[2];
};

struct kvc_endpoint {
    kvc_ip_ref ip;
    kvc_list_ref ports;
    kvc_list_ref macs;
    /* Holds the KVC_ENDPOINT_ bits. Each test has its own bit, so they combine: a negated IP test
       with a negated port test is 0xA0000000. */
    uint32_t flags;
};

struct kvx_packet_rule {
    int32_t type;
    int32_t number;
    uint16_t protocol;
    uint16_t protocol2;
    int32_t interfaces;
    /* Unsigned on purpose of range: KVC_FRAME_IPV6 is 34525, which is above the 32767 that a
       signed 16-bit field could hold. */
    uint16_t frame_type;
    uint16_t reserved0;
    /* Row 0 of pinfo's schedules stays unused, so the zero of a freshly cleared record already
       means no schedule. */
    int32_t schedule;
    uint32_t reserved1;
    int32_t context;
    int32_t action;
    uint16_t priority;
    uint16_t reserved2;
    struct kvc_endpoint source;
    struct kvc_endpoint dest;
    kvc_list_ref local_users;
    kvc_list_ref remote_users;
    kvc_list_ref processes;
    uint16_t icmp_type;
    uint16_t icmp_code;
    uint16_t tcp_flags;
    /* Holds the KVC_RULE_ bits; a logged incoming rule, for example, has 0x0200 | 0x0400 = 0x0600. */
    uint16_t flag_bits;
    uint32_t log_first_pdu_period;
    uint32_t reserved3;
};

/* Flag bits of a packet rule (kvx_packet_rule.flag_bits). */
#define KVC_RULE_BUILTIN 0x0008u
#define KVC_RULE_LOG_FIRST_PDU 0x0010u
#define KVC_RULE_LOG_DATA 0x0020u
#define KVC_RULE_PCAP_HDR 0x0040u /* the rule's name holds "PCAP HDR" */
#define KVC_RULE_ACTION_5 0x0080u /* "filterAction" 5 was given */
#define KVC_RULE_TYPE_1 0x0100u
#define KVC_RULE_LOG 0x0200u
#define KVC_RULE_INCOMING 0x0400u
#define KVC_RULE_FRAME_TYPE_NOT 0x0800u
#define KVC_RULE_PROTOCOL_NOT 0x1000u
#define KVC_RULE_FLAGS_NO_CODE 0x2000u /* a "Flags" element named no ICMP code */
#define KVC_RULE_ANY_FLAGS 0x4000u
/* This is the top bit of the 16-bit flag_bits: a flag of 0x10000 would be lost when stored, so a
   further one cannot simply continue the sequence. */
#define KVC_RULE_FLAGS_NOT 0x8000u
/* Flag bits of an endpoint (kvc_endpoint.flags): the test is negated. */
#define KVC_ENDPOINT_IP_NOT 0x80000000u
#define KVC_ENDPOINT_MAC_NOT 0x40000000u
#define KVC_ENDPOINT_PORT_NOT 0x20000000u
/* Frame types, protocols and the rank of a bypass rule, as the compiler itself names them. */
#define KVC_FRAME_IPV4 2048
/* These are EtherType numbers in decimal: 2048 is 0x0800, 34525 is 0x86DD and 2054 is 0x0806. */
#define KVC_FRAME_IPV6 34525
#define KVC_FRAME_ARP 2054
#define KVC_PROTOCOL_ICMP 1
#define KVC_PROTOCOL_TCP 6
#define KVC_PROTOCOL_UDP 17
#define KVC_BYPASS_PRIORITY 4 /* with action code 4 */
#define KVC_ACTION_BYPASS 4
/* kvx_ip_entry.flags */
#define KVC_IP_V6 0x80000000u

struct kvx_schedule {
    /* 7 * 24 = 168 hours take 168 / 8 = 21 bytes. Hour 50 is in byte 50 / 8 = 6 at bit 50 % 8 = 2.
       The reserved bytes round the record up to 24. */
    uint8_t hours[KVC_SCHEDULE_BYTES];
    uint8_t reserved[3];
};

struct kvx_mac_entry {
    uint16_t count;
    uint8_t bytes[8];
};

struct kvx_user_entry {
    /* Strings added with addpktstrn get no terminating zero, so a length has to be kept beside
       each one. */
    uint32_t name;
    uint32_t name_length;
    uint32_t id;
    uint32_t id_length;
};

struct kvx_process_entry {
    uint32_t name;
    uint32_t length;
};

struct kvx_port_range {
    uint16_t low;
    uint16_t high;
};

/* Address and mask, or low and high address; network order. */
struct kvx_ip_entry {
    /* Nothing in the entry tells a mask from a high address. That follows only from the array it
       is in, and so from which half of a kvc_ip_ref refers to it. */
    uint8_t a[16];
    uint8_t b[16];
    uint32_t flags; /* bit 31: IPv6 */
};

struct kvx_context {
    /* Entry 0 of pinfo's contexts array is never used, so the index of a real context starts at 1. */
    uint32_t id;
    uint32_t cache;
    uint32_t reserved[3];
    uint32_t prefix;
    uint32_t code;
    uint32_t depends;
    uint32_t name;
    uint32_t flags;
};

/* Pattern rules and event rules. */
struct kvx_rule {
    uint16_t filter;
    /* One byte here, while kvx_filter_def and kvx_conntype_rule keep 16 bits: a type number above
       255 would be cut, 256 becoming 0. */
    uint8_t apptype;
    uint8_t length;
    uint32_t pattern; /* event rules: the event index */
    uint32_t code;
    uint16_t distmin;
    uint16_t distmax;
    uint8_t lead_classes;
    uint8_t trail_classes;
    uint8_t gap;
    uint8_t ext_pattern;
    uint8_t ext_end;
    /* Spelled out rather than left to the compiler: copying a record copies its members but need
       not keep padding bytes, and these must stay zero. */
    uint8_t reserved0[3];
    uint32_t end_mask;
    uint32_t class_mask;
    uint8_t state;
    uint8_t reserved1;
    /* Counter numbers end at kMaxCounters, 8191, which fits easily in 16 bits. */
    uint16_t counter;
    uint32_t flags;
    uint32_t reserved2;
};

struct kvx_instruction {
    /* Adding kOpNegated (0x80) gives the "!" form of a test. The opcodes named in kvc_pinfo.h end
       at 0x79, so they leave that bit free. */
    uint16_t opcode;
    uint16_t operand_flags;
    /* While the opcode is OP_LABEL_JUMP this is a key of pinfo's label map and not yet a target. */
    uint32_t operand1;
    uint32_t operand2;
};

struct kvx_type_entry {
    uint32_t kind;
    uint32_t value;
};

struct kvx_filter_def {
    /* Together with ordinal this forms the key under which pinfo's filter_names keeps the filter's
       name. */
    uint16_t apptype;
    uint16_t ordinal;
    uint16_t init_state;
    uint16_t reserved0;
    uint32_t id;
    uint32_t context;
    int32_t interfaces;
    uint16_t page_counters;
    uint16_t reserved1;
    uint16_t flags;
    /* The hour bits themselves, unlike the schedule number of a packet rule. They start at 26 and
       end at 47, and three reserved bytes bring the 16-bit times to the even offset 50. */
    uint8_t schedule[KVC_SCHEDULE_BYTES];
    uint8_t reserved2[3];
    int16_t time_start_hour;
    int16_t time_start_minute;
    int16_t year_first;
    int16_t date_first_day;
    int16_t date_first_month;
    int16_t day_first;
    uint16_t negated;
    int16_t time_end_hour;
    int16_t time_end_minute;
    int16_t year_second;
    int16_t date_second_day;
    int16_t date_second_month;
    int16_t day_second;
    uint16_t reserved3[2];
    uint32_t log_first_pdu_interval;
    uint32_t reserved4;
    uint32_t string_base;
    uint32_t reserved5[3];
};

struct kvx_uri_options {
    uint8_t raw_disallowed[32];
    uint8_t uri_disallowed[32];
    uint8_t query_disallowed[32];
    uint16_t max_pathdepth;
    uint16_t max_pathlen;
    uint16_t flags;
    uint16_t detect_pathdepth;
    uint16_t detect_traversal;
    uint16_t detect_illegalchar;
    uint16_t reserved0;
    uint16_t detect_invalidutf8;
    uint16_t detect_invalidhex;
    uint16_t detect_uripathlen;
    uint16_t detect_disabledchar;
    uint16_t detect_doubledecode;
    uint16_t reserved1;
};

/* Fixed-size blocks of the payload side. */
typedef struct kvc_munch_table {
    /* Plain bytes look the same in either byte order, whereas the two word tables below depend on
       it. */
    uint8_t bytes[KVX_MUNCH_TABLE_SIZE];
} kvc_munch_table;
typedef struct kvc_bpreg_table {
    uint32_t words[KVX_BPREG_TABLE_WORDS];
} kvc_bpreg_table;
typedef struct kvc_string_search {
    uint32_t words[KVX_STRING_SEARCH_WORDS];
} kvc_string_search;

#ifdef __cplusplus
/* Each record sits on the offsets its file layout converts. */
#define KVC_AT(rec, member, offset) static_assert(offsetof(rec, member) == (offset), #rec "." #member)
/* The size checks catch a field added or dropped, the offset checks one that moved while the size
   stayed the same. Only the listed fields are pinned, so a reorder between them must be compared
   with the layout by hand. */
static_assert(sizeof(kvx_log_slot) == KVX_LOG_SLOT_SIZE, "log slot");
KVC_AT(kvx_log_slot, kind, 3);
KVC_AT(kvx_log_slot, value, 8);
static_assert(sizeof(kvx_log_rule) == KVX_LOG_RULE_SIZE, "log rule");
KVC_AT(kvx_log_rule, memory, 4);
KVC_AT(kvx_log_rule, options, 16);
KVC_AT(kvx_log_rule, slots, 24);
/* Also fixes the number of slots: they start at 24 and take 24 bytes each, so 504 means (504 - 24)
   / 24 = 20 of them. */
KVC_AT(kvx_log_rule, slot_count, 504);
static_assert(sizeof(kvx_conntype_rule) == KVX_CONNTYPE_RULE_SIZE, "connection-type rule");
KVC_AT(kvx_conntype_rule, flags, 16);
KVC_AT(kvx_conntype_rule, ssl_id, 20);
KVC_AT(kvx_conntype_rule, apptype, 24);
KVC_AT(kvx_conntype_rule, fwd_code, 28);
static_assert(sizeof(kvx_interface_config) == KVX_INTERFACE_CONFIG_SIZE, "interface configuration");
KVC_AT(kvx_interface_config, deny_tcp_ecn_flags, 44);
static_assert(sizeof(kvc_endpoint) == KVX_ENDPOINT_SIZE, "endpoint");
KVC_AT(kvc_endpoint, ports, 16);
KVC_AT(kvc_endpoint, flags, 32);
static_assert(sizeof(kvx_packet_rule) == KVX_PACKET_RULE_SIZE, "packet rule");
KVC_AT(kvx_packet_rule, protocol, 8);
KVC_AT(kvx_packet_rule, interfaces, 12);
KVC_AT(kvx_packet_rule, frame_type, 16);
KVC_AT(kvx_packet_rule, schedule, 20);
KVC_AT(kvx_packet_rule, context, 28);
KVC_AT(kvx_packet_rule, priority, 36);
KVC_AT(kvx_packet_rule, source, 40);
/* An endpoint is 36 bytes, so dest follows source at 40 + 36 = 76 and the user lists start at 76 +
   36 = 112. */
KVC_AT(kvx_packet_rule, dest, 76);
KVC_AT(kvx_packet_rule, local_users, 112);
KVC_AT(kvx_packet_rule, icmp_type, 136);
KVC_AT(kvx_packet_rule, flag_bits, 142);
KVC_AT(kvx_packet_rule, log_first_pdu_period, 144);
static_assert(sizeof(kvx_schedule) == KVX_SCHEDULE_SIZE, "schedule");
static_assert(sizeof(kvx_mac_entry) == KVX_MAC_ENTRY_SIZE, "MAC entry");
static_assert(sizeof(kvx_user_entry) == KVX_USER_ENTRY_SIZE, "user entry");
static_assert(sizeof(kvx_process_entry) == KVX_PROCESS_ENTRY_SIZE, "process entry");
static_assert(sizeof(kvx_port_range) == KVX_PORT_RANGE_SIZE, "port range");
static_assert(sizeof(kvx_ip_entry) == KVX_IP_ENTRY_SIZE, "IP entry");
KVC_AT(kvx_ip_entry, flags, 32);
static_assert(sizeof(kvx_context) == KVX_CONTEXT_SIZE, "context");
KVC_AT(kvx_context, prefix, 20);
KVC_AT(kvx_context, flags, 36);
static_assert(sizeof(kvx_rule) == KVX_RULE_SIZE, "rule");
KVC_AT(kvx_rule, pattern, 4);
KVC_AT(kvx_rule, distmin, 12);
KVC_AT(kvx_rule, lead_classes, 16);
KVC_AT(kvx_rule, ext_end, 20);
KVC_AT(kvx_rule, end_mask, 24);
KVC_AT(kvx_rule, state, 32);
KVC_AT(kvx_rule, counter, 34);
KVC_AT(kvx_rule, flags, 36);
static_assert(sizeof(kvx_instruction) == KVX_INSTRUCTION_SIZE, "instruction");
static_assert(sizeof(kvx_type_entry) == KVX_TYPE_ENTRY_SIZE, "type-table entry");
static_assert(sizeof(kvx_filter_def) == KVX_FILTER_DEF_SIZE, "filter definition");
KVC_AT(kvx_filter_def, id, 8);
KVC_AT(kvx_filter_def, interfaces, 16);
KVC_AT(kvx_filter_def, page_counters, 20);
KVC_AT(kvx_filter_def, flags, 24);
KVC_AT(kvx_filter_def, schedule, 26);
KVC_AT(kvx_filter_def, time_start_hour, 50);
KVC_AT(kvx_filter_def, negated, 62);
KVC_AT(kvx_filter_def, day_second, 74);
KVC_AT(kvx_filter_def, log_first_pdu_interval, 80);
KVC_AT(kvx_filter_def, string_base, 88);
static_assert(sizeof(kvx_uri_options) == KVX_URI_OPTIONS_SIZE, "URI options");
KVC_AT(kvx_uri_options, max_pathdepth, 96);
KVC_AT(kvx_uri_options, detect_invalidutf8, 110);
/* The last field ends at 122. The widest member has 16 bits, so the compiler does not round the
   size up to 124. */
KVC_AT(kvx_uri_options, reserved1, 120);
/* These blocks must match the image's block sizes exactly, since the preload casts image arrays to
   them and copies by element count; a larger struct would shift every block after the first. */
static_assert(sizeof(kvc_munch_table) == KVX_MUNCH_TABLE_SIZE, "munch table");
static_assert(sizeof(kvc_bpreg_table) == KVX_BPREG_TABLE_WORDS * 4, "byte-pattern table");
static_assert(sizeof(kvc_string_search) == KVX_STRING_SEARCH_WORDS * 4, "string-search entry");
#undef KVC_AT
#endif
