/* File layouts of the image's records and array elements: for each type, where its multi-byte
 * integers lie and how wide they are. The writer and the reader convert every section through
 * these descriptions, so that a type's byte order is stated once. Converting is its own inverse
 * (host order <-> big-endian), so one function serves both directions.
 *
 * Adding or changing an element type: describe every 16-, 32- and 64-bit field (signed or not) at
 * its offset; bytes not listed are copied as they are. Keep the native struct that the compiler
 * builds at the same offsets (static_assert them against the numbers here). A field whose width
 * depends on the element's own content goes into a variant hook (see the log rule's slots). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kvx_field_type {
    KVX_U16 = 2,
    KVX_U32 = 4,
    KVX_U64 = 8,
    KVX_PTR, /* 8 bytes holding an address: no meaning in the file, written and read as 0 */
    KVX_SUB, /* embedded records of the layout sub */
} kvx_field_type;

typedef struct kvx_layout kvx_layout;

/* count fields of one type back to back from offset (count records of sub for KVX_SUB). */
typedef struct kvx_field {
    uint32_t offset;
    uint32_t count;
    kvx_field_type type;
    const kvx_layout *sub;
} kvx_field;

struct kvx_layout {
    const char *name;
    uint32_t size; /* bytes of one element */
    const kvx_field *fields;
    uint32_t field_count;
    /* Converts the fields whose width the element's content selects. It sees the element in
     * either byte order, so it may only decide on single bytes. */
    void (*convert_variant)(uint8_t *element);
};

/* Converts count elements in place between host order and file order and clears their pointer
 * fields. */
void kvx_layout_convert(const kvx_layout *layout, void *elements, uint64_t count);

/* Element sizes. */
#define KVX_LOG_RULE_SIZE 512
#define KVX_LOG_SLOT_SIZE 24
#define KVX_LOG_SLOTS 20
#define KVX_CONNTYPE_RULE_SIZE 36
#define KVX_INTERFACE_CONFIG_SIZE 56
#define KVX_PACKET_RULE_SIZE 152
#define KVX_ENDPOINT_SIZE 36
#define KVX_SCHEDULE_SIZE 24
#define KVX_MAC_ENTRY_SIZE 10
#define KVX_USER_ENTRY_SIZE 16
#define KVX_PROCESS_ENTRY_SIZE 8
#define KVX_PORT_RANGE_SIZE 4
#define KVX_IP_ENTRY_SIZE 36
#define KVX_CONTEXT_SIZE 40
#define KVX_RULE_SIZE 44
#define KVX_INSTRUCTION_SIZE 12
#define KVX_TYPE_ENTRY_SIZE 8
#define KVX_FILTER_DEF_SIZE 104
#define KVX_URI_OPTIONS_SIZE 122

/* The three records of kvx_image.h and the pattern-set entry. */
extern const kvx_layout kvx_layout_root;
extern const kvx_layout kvx_layout_tables;
extern const kvx_layout kvx_layout_pattern_set;
extern const kvx_layout kvx_layout_packet_filter;

/* Uniform arrays. */
extern const kvx_layout kvx_layout_bytes;              /* string pools, schedules' bitmaps */
extern const kvx_layout kvx_layout_word;               /* one u32: index and word arrays */
extern const kvx_layout kvx_layout_micro_table;        /* KVX_MICRO_TABLE_WORDS u32 */
extern const kvx_layout kvx_layout_single_byte_table;  /* KVX_SINGLE_BYTE_TABLE_WORDS u64 */
extern const kvx_layout kvx_layout_munch_table;        /* 256 bytes */
extern const kvx_layout kvx_layout_bpreg_table;        /* KVX_BPREG_TABLE_WORDS u32 */
extern const kvx_layout kvx_layout_string_search;      /* KVX_STRING_SEARCH_WORDS u32 */
extern const kvx_layout kvx_layout_companion;          /* KVX_COMPANION_WORDS u32 */

/* Element records. */
extern const kvx_layout kvx_layout_log_rule;
extern const kvx_layout kvx_layout_log_slot;
extern const kvx_layout kvx_layout_conntype_rule;
extern const kvx_layout kvx_layout_interface_config;
extern const kvx_layout kvx_layout_packet_rule;
extern const kvx_layout kvx_layout_endpoint;
extern const kvx_layout kvx_layout_schedule;
extern const kvx_layout kvx_layout_mac_entry;
extern const kvx_layout kvx_layout_user_entry;
extern const kvx_layout kvx_layout_process_entry;
extern const kvx_layout kvx_layout_port_range;
extern const kvx_layout kvx_layout_ip_entry;
extern const kvx_layout kvx_layout_context;
extern const kvx_layout kvx_layout_rule;
extern const kvx_layout kvx_layout_instruction;
extern const kvx_layout kvx_layout_type_entry;
extern const kvx_layout kvx_layout_filter_def;
extern const kvx_layout kvx_layout_uri_options;

#ifdef __cplusplus
}
#endif
