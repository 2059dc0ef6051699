/* Filter configuration image: the three result records of a compile, the constants of the file,
 * and its writer and reader. In memory every record is in host order; in the file every multi-byte
 * integer is big-endian, converted field by field through the layouts of kvx_layout.h. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Header words at the start of the root record, readable without the scramble key. */
#define KVX_REVISION 5063u
#define KVX_VERSION_1 12u
#define KVX_VERSION_2 6u
#define KVX_VERSION_3 0u
#define KVX_VERSION_4 5801u

/* Marker word: first word of every section marker, tables-record word 0, end word of the mini
 * part, and (as the bytes AC FE ED AC) the plain trailer of the file. */
#define KVX_MAGIC 0xACFEEDACu

#define KVX_ROOT_SIZE 4344
#define KVX_TABLES_SIZE 3152
#define KVX_PACKET_FILTER_SIZE 160
#define KVX_PATTERN_SET_SIZE 112
#define KVX_MARKER_SIZE 8
#define KVX_TRAILER_SIZE 4
/* First byte after the root section and its marker; everything from here on is scrambled. */
#define KVX_SCRAMBLED_START (KVX_ROOT_SIZE + KVX_MARKER_SIZE)

#define KVX_SETTING_SLOTS 1024
#define KVX_MICRO_INTERFACES 32
#define KVX_MICRO_TABLE_SIZE 16416 /* protocol bitmap, TCP and UDP port bitmaps */
#define KVX_MICRO_TABLE_WORDS (KVX_MICRO_TABLE_SIZE / 4)
#define KVX_PATTERN_SETS 16 /* one per pattern tag 0 to 15 */
#define KVX_APPTYPES 256
#define KVX_LOG_BANDS 9
#define KVX_SINGLE_BYTE_TABLE_WORDS 1024 /* 256 rows of four 64-bit words: 8192 bytes */
#define KVX_MUNCH_TABLE_SIZE 256
#define KVX_BPREG_TABLE_WORDS 263
#define KVX_STRING_SEARCH_WORDS 259
#define KVX_DENSE_ROW_WORDS 256
#define KVX_COMPANION_WORDS 4

/* Flag word of the tables record. */
#define KVX_TFLAG_DEBUG_ALL (1ull << 63)     /* debugMode, no filter asked for debugging */
#define KVX_TFLAG_DEBUG_FILTERS (1ull << 62) /* debugMode, some filter asked for debugging */
#define KVX_TFLAG_PROFILE (1ull << 61)       /* debugMode or profileMode */

/* Reader results. */
#define KVX_OK 0
#define KVX_ERR_FORMAT (-1)  /* short image, bad marker, section past the end, bad count, digest */
#define KVX_ERR_TRAILER (-28) /* full read: no trailer; mini read: no end word */

#define KVX_SCRAMBLE_KEY_WORDS 9

/* Element records of the section arrays. Their native structs belong to the compiler code that
 * builds them; their file layouts (sizes, field offsets and widths) are in kvx_layout.h. */
struct kvx_log_rule;         /* 512 bytes */
struct kvx_conntype_rule;    /* 36 bytes */
struct kvx_interface_config; /* 56 bytes */
struct kvx_packet_rule;      /* 152 bytes */
struct kvx_schedule;         /* 24 bytes */
struct kvx_mac_entry;        /* 10 bytes */
struct kvx_user_entry;       /* 16 bytes */
struct kvx_process_entry;    /* 8 bytes */
struct kvx_port_range;       /* 4 bytes */
struct kvx_ip_entry;         /* 36 bytes: IP ranges and IP address-and-mask entries */
struct kvx_context;          /* 40 bytes */
struct kvx_rule;             /* 44 bytes: pattern match rules and event rules */
struct kvx_instruction;      /* 12 bytes */
struct kvx_type_entry;       /* 8 bytes */
struct kvx_filter_def;       /* 104 bytes */
struct kvx_uri_options;      /* 122 bytes */

/* Pattern-set entry (inside the tables record): the automaton of one pattern tag. */
typedef struct kvx_pattern_set {
    uint32_t *dense;              /* 0: KVX_DENSE_ROW_WORDS words per dense state */
    uint32_t *branch_index;       /* 8: per state, start in the sparse branch list */
    uint32_t *branches;           /* 16: sparse branch list */
    uint32_t branch_count;        /* 24: words in the sparse branch list */
    uint32_t *failure;            /* 32: failure link per state */
    uint32_t state_count;         /* 40: 0 = entry not in use (its arrays take no bytes) */
    uint32_t *first_rule;         /* 48: per state, slot of its first match rule */
    struct kvx_rule *match_rules; /* 56: match_slots + extra_slots + 1 rules */
    uint32_t *companions;         /* 64: KVX_COMPANION_WORDS words per match-rule slot */
    uint32_t *counters;           /* 72: counter_max + 1 rule slots */
    uint32_t counter_max;         /* 80: counter-array size minus one */
    uint32_t match_slots;         /* 84: match-rule slots used by the matching states */
    uint32_t extra_slots;         /* 88: further match-rule slots */
    uint32_t language_counters;   /* 92: counters defined by the payload-filter language */
    uint32_t branch_states;       /* 96: states with a branch index */
    uint32_t first_oneway;        /* 100: first one-way state */
    uint32_t first_matching;      /* 104: first matching state */
    uint32_t dense_count;         /* 108: dense states */
} kvx_pattern_set;

/* Tables record: the payload-filter side. The compile driver allocates it zeroed. */
typedef struct kvx_tables {
    uint32_t magic;                                 /* 0: KVX_MAGIC, set by the writer */
    int32_t pattern_set_count;                      /* 4: highest tag used + 1, at most 16 */
    kvx_pattern_set pattern_sets[KVX_PATTERN_SETS]; /* 8 */
    int32_t apptype_count;                          /* 1800: shared by the three arrays below */
    uint32_t *apptype_first_filter;                 /* 1808 */
    uint32_t *apptype_filter_count;                 /* 1816 */
    uint32_t *apptype_var_slots;                    /* 1824 */
    int32_t global_var_count;                       /* 1832 */
    uint32_t *global_vars;                          /* 1840 */
    int32_t conntype_rule_count;                    /* 1848 */
    struct kvx_conntype_rule *conntype_rules;       /* 1856 */
    uint32_t apptype_first_conntype_rule[KVX_APPTYPES]; /* 1864 */
    void *consumer;                                 /* 2888: the consumer's own; 0 in the file */
    int32_t dynport_count;                          /* 2896 */
    uint32_t *dynports;                             /* 2904 */
    int32_t filter_count;                           /* 2912: including the unused row 0 */
    struct kvx_filter_def *filters;                 /* 2920 */
    char *strings;                                  /* 2928: payload-side string pool */
    uint32_t strings_size;                          /* 2936 */
    uint32_t log_bands[KVX_LOG_BANDS];              /* 2940 */
    int16_t word_pair_count;                        /* 2976: n */
    uint32_t *word_pairs;                           /* 2984: 2n words */
    uint32_t uri_options_size;                      /* 2992: 122 */
    struct kvx_uri_options *uri_options;            /* 3000 */
    uint32_t *event_index;                          /* 3008: first event rule per event */
    int32_t event_count;                            /* 3016 */
    struct kvx_rule *event_rules;                   /* 3024: ends in one terminator row */
    int32_t event_rule_count;                       /* 3032: including the terminator */
    struct kvx_type_entry *type_entries;            /* 3040 */
    int32_t type_entry_count;                       /* 3048 */
    struct kvx_instruction *instructions;           /* 3056 */
    int32_t instruction_count;                      /* 3064 */
    uint8_t *munch_tables;                          /* 3072: KVX_MUNCH_TABLE_SIZE bytes each */
    int32_t munch_table_count;                      /* 3080 */
    uint32_t *bpreg_tables;                         /* 3088: KVX_BPREG_TABLE_WORDS words each */
    int32_t bpreg_table_count;                      /* 3096 */
    uint32_t *string_searches;                      /* 3104: KVX_STRING_SEARCH_WORDS words each */
    int32_t string_search_count;                    /* 3112 */
    int32_t context_count;                          /* 3116 */
    struct kvx_context *contexts;                   /* 3120 */
    uint64_t *single_byte_0;                        /* 3128: KVX_SINGLE_BYTE_TABLE_WORDS */
    uint64_t *single_byte_1;                        /* 3136: KVX_SINGLE_BYTE_TABLE_WORDS */
    uint64_t flags;                                 /* 3144: KVX_TFLAG_... */
} kvx_tables;

/* Packet-filter record: the packet side. */
typedef struct kvx_packet_filter {
    struct kvx_interface_config *interfaces; /* 0: row 0 is the global configuration */
    int32_t interface_count;                 /* 8 */
    struct kvx_packet_rule *rules;           /* 16 */
    int32_t rule_count;                      /* 24 */
    struct kvx_schedule *schedules;          /* 32 */
    int32_t schedule_count;                  /* 40 */
    struct kvx_mac_entry *macs;              /* 48 */
    int32_t mac_count;                       /* 56 */
    char *strings;                           /* 64: packet-side string pool */
    uint32_t strings_size;                   /* 72 */
    struct kvx_user_entry *users;            /* 80 */
    int32_t user_count;                      /* 88 */
    struct kvx_process_entry *processes;     /* 96 */
    int32_t process_count;                   /* 104 */
    struct kvx_port_range *ports;            /* 112 */
    int32_t port_count;                      /* 120 */
    struct kvx_ip_entry *ip_ranges;          /* 128 */
    int32_t ip_range_count;                  /* 136 */
    struct kvx_ip_entry *ip_masks;           /* 144 */
    int32_t ip_mask_count;                   /* 152 */
} kvx_packet_filter;

/* Root record: the head of the file. The compile driver fills it; the writer sets the header
 * words, the digest and zeroes the pointers. */
typedef struct kvx_root {
    uint32_t revision;                             /* 0: KVX_REVISION */
    uint32_t reserved0;                            /* 4 */
    uint32_t version[4];                           /* 8: KVX_VERSION_1 .. KVX_VERSION_4 */
    uint32_t reserved1;                            /* 24 */
    uint8_t digest[20];                            /* 28: SHA-1 of the hashed plain bytes */
    uint32_t mini_size;                            /* 48: 0 in the file; set by the full reader */
    uint32_t setting_count;                        /* 52: KVX_SETTING_SLOTS */
    uint32_t settings[KVX_SETTING_SLOTS];          /* 56 */
    int32_t micro_table_count;                     /* 4152: at least 1 */
    uint32_t micro_table_index[KVX_MICRO_INTERFACES]; /* 4156: per interface, 0 for none */
    uint32_t pad0;                                 /* 4284 */
    uint32_t *micro_in;                            /* 4288: KVX_MICRO_TABLE_WORDS per table */
    uint32_t *micro_out;                           /* 4296 */
    struct kvx_log_rule *log_rules;                /* 4304 */
    int32_t log_rule_count;                        /* 4312 */
    uint32_t pad1;                                 /* 4316 */
    kvx_packet_filter *packet_filter;              /* 4320 */
    kvx_tables *tables;                            /* 4328 */
    uint64_t reserved2;                            /* 4336 */
} kvx_root;

/* Writes the compile result under root to file, an open, writable, seekable stream at offset 0,
 * and prints "hash: xxxxxxxx" (first digest bytes) to standard output. Consumes the result: every
 * array and the tables and packet-filter records are freed with free(), the root's pointers are 0
 * on return and its digest field holds the digest; the root itself stays the caller's. Returns 0,
 * or -1 when any write came up short (each printed as an "obfwrite" line; writing goes on), when
 * a count is negative or a non-empty array is missing, or when the rewind for the digest failed.
 * Output is deterministic: pointer fields are written as 0. */
int kvx_write_filters(kvx_root *root, FILE *file);

/* Frees the compile result under root as kvx_write_filters does, without writing anything: for a
 * run whose output cannot be opened. */
void kvx_free_filters(kvx_root *root);

/* Reads a whole file held in image, a writable buffer aligned to 8 bytes, in place: descrambles
 * it, checks every marker and the digest, converts every record and array element to host order
 * and sets every pointer field to its section in the image (pointer fields without a section are
 * 0). root->mini_size then holds the mini size and root->digest the recomputed digest. The end
 * word just before mini_size and the string pools stay as file bytes. Returns KVX_OK,
 * KVX_ERR_TRAILER, or KVX_ERR_FORMAT. After a failure the image is partly converted: drop it. */
int kvx_read_filters(size_t length, void *image);

/* The same for an image that holds only the mini part (the file up to and including its end
 * word): no digest check; the sections behind the end word have their pointers and counts zeroed
 * and pattern_set_count is 0. Returns KVX_OK, KVX_ERR_TRAILER when the descrambled image does not
 * end in the end word, or the codes of the full read. */
int kvx_read_filters_mini(size_t length, void *image);

/* Non-zero: the reader traces sections, padding and markers on standard output. 0 by default. */
extern int kvx_debug;

/* The scramble key of the image, shared with the filter driver. */
extern const int32_t kvx_scramble_key[KVX_SCRAMBLE_KEY_WORDS];

/* A big-endian 32-bit word of the file, for consumers that look at raw file bytes (the header
 * words of a file that was not read, the end word). */
static inline uint32_t kvx_load_be32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

#ifdef __cplusplus
}
#endif
