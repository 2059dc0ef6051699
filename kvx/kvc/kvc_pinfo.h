// Filter compiler: the compile state `pinfo`, its growable arrays and its maps. One compile per
// process: the driver makes a fresh state at the start of the run and every element handler reaches
// it through the XML reader's user data. Arrays that end up in the image come from malloc, since the
// image writer frees them with free(); an array handed to a record is released from the state.
#pragma once

#include <expat.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "kvc_records.h"
#include "kvx_image.h"

// Ends the run with status. Every early end of a compile goes through here.
[[noreturn]] void kvc_exit(int status);

// realloc that ends the run with "memory allocation failur" when memory runs out.
void *xrealloc(void *p, size_t size);
// Zeroed memory for count elements of size bytes, ending the run the same way. Fresh pages stay
// untouched until used, so large tables that a compile mostly leaves empty cost next to nothing.
void *xzalloc(size_t count, size_t size);
char *xstrdup(const char *text);
void *xmemdup(const void *from, size_t bytes);
template <typename T> T *xcopy(const T *from, size_t count) {
    return static_cast<T *>(xmemdup(from, count * sizeof(T)));
}
template <typename T> T *xcalloc(size_t count) { return static_cast<T *>(xzalloc(count, sizeof(T))); }
// Room for one more element: nothing while count < capacity, else the capacity doubles (4 for an
// empty array) and the new elements are zeroed.
void grow(void **array, int32_t *capacity, int32_t count, size_t size);

// A growable array of the compile state. It owns its elements until release() hands them over.
template <typename T> struct Array {
    T *data = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { free(data); }

    T &operator[](int32_t i) { return data[i]; }
    const T &operator[](int32_t i) const { return data[i]; }

    // A zeroed element appended at the end. Growth zeroes only new room, and a slot given back by
    // a lower count may still hold its old element, so the slot is cleared here.
    T *add() {
        grow(reinterpret_cast<void **>(&data), &capacity, count, sizeof(T));
        memset(&data[count], 0, sizeof(T));
        return &data[count++];
    }
    // A zeroed element ahead places past the end, not counted: a record being built waits there
    // until it is complete, and its builder then counts it (and the spare ones before it).
    T *spare(int32_t ahead = 0) {
        while (count + ahead >= capacity)
            grow(reinterpret_cast<void **>(&data), &capacity, capacity, sizeof(T));
        memset(&data[count + ahead], 0, sizeof(T));
        return &data[count + ahead];
    }
    // The elements, for a record of the image; the array is left empty.
    T *release() {
        T *d = data;
        data = nullptr;
        count = capacity = 0;
        return d;
    }
    // Takes over n elements from malloc (count and capacity n).
    void replace(T *elements, int32_t n) {
        free(data);
        data = elements;
        count = capacity = n;
    }
};

// Character data not yet assembled: NUL-terminated, with its length kept, so that appending a
// piece costs only that piece however long the run of text grows.
struct kvc_text {
    char *data = nullptr; // null while empty
    size_t length = 0;
    size_t capacity = 0;
};
// Appends n bytes. When memory runs out the text and the piece are both dropped: false.
bool text_append(kvc_text *t, const char *bytes, size_t n);
void text_clear(kvc_text *t);

// Ordered maps of the compile state. Keys are copied.
struct smap {
    std::map<std::string, int> entries;
};
struct imap {
    std::map<int, int> entries;
};
struct fltmap {
    std::map<std::pair<uint32_t, uint32_t>, void *> entries;
};

// 0; -1 when the key exists (map unchanged); -2 out of memory.
int smap_add(smap *m, const char *key, int value);
// The value, or -1.
int smap_find(const smap *m, const char *key);
// Removes the key and returns its value, or -1 when absent.
int smap_del(smap *m, const char *key);
// 0; -1 when the key exists, or after "malloc error" when memory ran out.
int imap_add(imap *m, int key, int value);
int imap_find(const imap *m, int key);
// 0; -1 when the key exists; -2 out of memory.
int fltmap_add(fltmap *m, uint32_t first, uint32_t second, void *value);
// The pointer, or null.
void *fltmap_find(const fltmap *m, uint32_t first, uint32_t second);
// Removes the key and returns its pointer, or null when absent.
void *fltmap_del(fltmap *m, uint32_t first, uint32_t second);

// Numbered lists of one kind: each list's reference, and the map from the list's number to its
// row of refs.
template <typename Ref> struct NumberedLists {
    Array<Ref> refs;
    imap rows;

    // The list of that number, or null.
    const Ref *find(int number) const {
        int row = imap_find(&rows, number);
        return row < 0 ? nullptr : &refs[row];
    }
    // Records ref under number; a number already taken keeps its first list.
    void add(int number, const Ref &ref) {
        *refs.add() = ref;
        if (imap_add(&rows, number, refs.count - 1) != 0)
            refs.count--;
    }
};

// Parse states: which handler the nested elements go to.
enum ParseState {
    PS_TOP = 0,
    PS_TYPEDEF = 1,
    PS_CODE = 2, // context, sub or exec
    PS_PAYLOAD_FILTER = 3,
    PS_PACKET_ENGINE = 4,
    PS_PACKET_FILTER = 5,
    PS_APPTYPE = 6,
    PS_LOGGING_POLICY = 7,
    PS_USER_LIST = 9,
    PS_COUNT = 10,
};

// Scope word: the top 16 bits count the open code scopes, the bits below are flags.
constexpr int kScopeDepthShift = 48;
constexpr uint64_t kScopeRule = 1ull << 47;      // inside a rule
constexpr uint64_t kScopeEventRule = 1ull << 46; // the rule is an event rule
constexpr uint64_t kScopeTypedef = 1ull << 45;   // inside a type definition
constexpr uint64_t kScopeChoice = 1ull << 44;    // inside a choice
constexpr uint64_t kScopeLimit = 1ull << 43;     // a limit is pending
constexpr uint64_t kScopeDebug = 1ull << 42;     // a filter asked for debugging

// Opcodes the compiler itself emits or rewrites.
enum {
    OP_NOP = 0x00,
    OP_BREAK = 0x01,
    OP_CLOSE = 0x3a,
    OP_JUMP = 0x40,
    OP_IFTHEN = 0x41,
    OP_LABEL_JUMP = 0x42, // target known only at the end: operand 1 is a key of the label map
    OP_MODINSERT = 0x46,
    OP_MODREMOVE = 0x47,
    OP_DRULE_ALLOC = 0x58,
    OP_DRULE_ADD = 0x62,
    OP_TABLE_FIRST = 0x77,
    OP_TABLE_NEXT = 0x78,
    OP_TABLE_ENDFOR = 0x79,
};
constexpr uint16_t kOpNegated = 0x80; // the "!" form of a test
constexpr int kOpcheckSize = 250;
constexpr int kOpbarSize = 122;

constexpr int kLogBandWords = KVX_LOG_BANDS;

// Error context printed in front of every message: each name a heap copy or null.
struct erfu {
    char *filter = nullptr;
    char *apptype = nullptr;
    char *context = nullptr;
    int rule = 0;
};

// Counter numbers of a tag run from 1 to this; the counter array of a pattern set has room for them.
constexpr int kMaxCounters = 8191;

// The pattern rules of one tag, and the counters their code defines. The pattern-set automaton of
// the tag is built from these after the whole policy is read. rules.count counts the rules that
// ended; the records of the rule being read wait uncounted behind them.
struct kvc_tag_rules {
    Array<kvx_rule> rules;
    int32_t counters = 0;                       // counters defined so far (numbers 1 to counters)
    int32_t counter_rule[kMaxCounters + 1] = {}; // per counter number: index in rules of its rule
    int32_t init_rules = 0;                     // init rules started
    int32_t init_counter_rules = 0;             // init and counter rules whose code ended
};

// An open construct: the payload-filter language's if and for, and the constructs of type
// definitions, which share the stack. A type definition's while has the kind of a for.
enum {
    CTL_IF = 37,
    CTL_FOR = 38,
    CTL_WHILE = 38,
    CTL_LIMIT = 40,
    CTL_TRY = 42,
    CTL_CATCH = 44, // a try once its catch began
    CTL_TOKBUF = 46,
};
struct kvc_control {
    int32_t kind;
    int32_t start; // instruction index (type definitions: type-table index)
    int32_t then;  // index of the IFTHEN, the start once an else was seen, 0 for none
};
constexpr int kControlDepth = 64;
static_assert(sizeof(kvc_control) == 12, "control stack entry");

constexpr int kTagNameMax = 32;

// Flag bytes of an internal application type.
enum {
    APPTYPE_INBOUND = 1,
    APPTYPE_DIRECTION_KNOWN = 2,
    APPTYPE_TCP = 4,
    APPTYPE_UDP = 8,
};

// The rule lists of the application types defined so far, each {first rule, rule count} in the
// connection-type rules, ordered by cmp_contype over those rules: equivalent lists are one key.
struct ctmap {
    struct key {
        int32_t first;
        int32_t count;
    };
    struct order {
        const Array<kvx_conntype_rule> *rules;
        bool operator()(const key &a, const key &b) const;
    };
    explicit ctmap(const Array<kvx_conntype_rule> *rules) : entries(order{rules}) {}
    std::set<key, order> entries;
};

struct pinfo {
    pinfo() = default;
    pinfo(const pinfo &) = delete;
    pinfo &operator=(const pinfo &) = delete;
    ~pinfo();

    XML_Parser parser = nullptr;
    const char *element = nullptr; // the element being started, for messages about its attributes
    kvx_root *root = nullptr;
    kvx_tables *tables = nullptr;          // owns the payload string pool
    kvx_packet_filter *pf = nullptr;       // owns the packet string pool
    uint32_t *settings = nullptr;          // root->settings: the system-setting slots

    int errors = 0;
    struct erfu erfu;

    // Element dispatch.
    int32_t state = PS_TOP;
    uint64_t scope = 0;
    int32_t block_start = 0;        // instruction count at the last element boundary
    kvc_text pending_text;          // character data not yet assembled
    int32_t tag = 0;                // pattern tag chosen by pragma; 0 at start and after every filter
    int32_t max_tag = 0;            // largest tag used
    char tag_names[KVX_PATTERN_SETS][kTagNameMax + 1] = {}; // slot 0 unnamed
    kvc_control control[kControlDepth] = {};
    int32_t control_count = 0;
    int32_t current_log_rule = -1;  // index of the log rule being defined

    // Instruction set checks.
    uint8_t opcheck[kOpcheckSize] = {};
    int32_t opbar[kOpbarSize] = {};
    smap parsemap; // names of the table functions

    // Payload side.
    Array<kvx_filter_def> filters;
    Array<kvx_instruction> instructions;
    imap labels; // label jump key -> target instruction
    Array<kvx_type_entry> type_entries;
    imap type_labels; // label of a type-table entry of kind 35 -> value
    Array<kvx_context> contexts; // entry 0 never used
    Array<kvx_rule> event_rules;
    Array<char *> event_names; // by event index; heap copies
    kvc_tag_rules tags[KVX_PATTERN_SETS];
    uint32_t max_jump_target = 0; // largest target of a relative jump so far

    // The payload filter being read: its record waits uncounted at filters[filters.count].
    bool filter_open = false;
    uint32_t filter_cmask = 0;
    uint32_t filter_ctest = 0;
    uint32_t filter_state = 255;
    int32_t ext_patterns = 0; // extended patterns of the filter
    int32_t filter_rules = 0; // rules the filter received

    // The rule being read. A pattern rule's first record is tags[rule_tag].rules[rule_index] and its
    // continuation records follow it; an event rule's record is event_rules[rule_index]. -1: none.
    // Held by index: the arrays grow while the rule is read.
    int32_t rule_tag = 0;
    int32_t rule_index = -1;
    int32_t rule_records = 0;
    bool rule_is_event = false;
    bool rule_init_or_counter = false;
    uint32_t rule_code = 0; // instruction count when the rule began
    // A startcount's counter, waiting for the counter rule that follows.
    bool counter_pending = false;
    int32_t pending_counter = 0;
    int32_t pending_counter_tag = 0;

    // Variables: names for global uniqueness, the global variables (name -> index), and the
    // connection variables (name -> slot, name -> application type).
    smap var_names;
    smap global_vars;
    smap conn_var_slots;
    smap conn_var_types;
    // (application type, ordinal) of a filter -> its name, a heap copy the map owns; the pattern
    // statistics name a rule's filter through it.
    fltmap filter_names;
    Array<kvc_munch_table> munch_tables;
    Array<kvc_bpreg_table> bpreg_tables;
    Array<kvc_string_search> string_searches;
    kvx_uri_options uri_options = {};
    uint32_t log_bands[kLogBandWords] = {};
    uint64_t single_byte[2][KVX_SINGLE_BYTE_TABLE_WORDS] = {};
    int32_t global_var_count = 0;

    // Type definitions: the default byte order (0 none, 1 little-endian, 3 big-endian), the open
    // loop (index after its entry, 0 for none; it outlives its type) and the entry of the open
    // exec (-1 for none).
    int32_t byte_order = 0;
    int32_t open_loop = 0;
    int32_t exec_entry = -1;

    // Application types. apptype_count is the next internal type; the per-type arrays hold
    // KVX_APPTYPES entries.
    int32_t apptype_count = 0;
    Array<uint32_t> apptype_filter_count;
    Array<uint32_t> apptype_var_slots;
    Array<kvx_conntype_rule> conntype_rules;
    uint8_t apptype_flags[KVX_APPTYPES] = {};   // APPTYPE_... per internal type
    uint64_t apptype_ports[KVX_APPTYPES] = {};  // ports its ranges cover
    uint32_t apptype_dynport[KVX_APPTYPES] = {}; // its dynamic-port number, 0 for none
    ctmap ctypes{&conntype_rules};
    int32_t current_apptype = -1;   // the type the children of the open element add to; -1 none
    bool apptype_more = false;      // the type being defined has more elements to come
    int32_t apptype_first_rule = 0; // first rule of the type being defined
    bool own_conntype_rules = false; // this run recorded connection-type rules of its own
    bool preload_ctype = false;      // a rule without ctype emptied the rules for a preloaded type
    int32_t init_code_start[2] = {-1, -1}; // first instruction of the open fwd and bwd code
    imap apptype_ids;                          // manager's application-type id -> internal type
    smap subs;                                 // sub name -> first instruction
    smap type_names;                           // type name -> type-table index after its opening
    smap event_map;                            // event name -> index in event_names
    smap dynport_names;                        // dynamic-port names of application types -> number
    Array<uint32_t> dynport_words; // {dynamic-port id, number} pairs
    smap dynport_forward;          // names referenced before any type defined them -> number
    imap dynport_ids;              // number -> dynamic-port id
    int32_t next_dynport = 0;

    // Packet side.
    Array<kvx_interface_config> interfaces;
    imap interface_index; // interface id -> index in interfaces
    int32_t max_interface = 0;
    bool udp_stateful_off = false; // some interface has UDP stateful inspection off
    bool default_interface_config = false;
    bool icmp_reply_marker = false;
    Array<kvx_packet_rule> packet_rules;
    Array<kvx_schedule> schedules;
    Array<kvx_port_range> ports;
    Array<kvx_mac_entry> macs;
    Array<kvx_user_entry> users;
    Array<kvx_process_entry> processes;
    Array<kvx_ip_entry> ip_ranges;
    Array<kvx_ip_entry> ip_masks;
    Array<kvx_log_rule> log_rules;
    // Numbered lists by kind; a schedule's number maps to its row of schedules, whose row 0
    // stays unused so that schedule 0 means none.
    NumberedLists<kvc_list_ref> process_lists;
    NumberedLists<kvc_list_ref> user_lists;
    NumberedLists<kvc_list_ref> mac_lists;
    NumberedLists<kvc_ip_ref> ip_lists;
    NumberedLists<kvc_list_ref> port_lists;
    imap schedule_rows;
    int32_t user_list_number = -1; // the user list being read; -1 for none or one without id
    uint32_t user_list_first = 0;  // its first user entry
    // The packet rule being read, -1 for none; a rule dropped in guest mode stays current (its
    // slot just past the rule count) until its element ends.
    int32_t current_packet_rule = -1;
    bool packet_rule_dropped = false;
    // The policy's own rules already let the agent's or the manager's ports in.
    bool agent_ports_covered = false;
    bool manager_ports_covered = false;
    imap context_ids;   // context id -> index in contexts
    smap context_names; // context name -> index in contexts

    // System settings kept outside the slots.
    char *managerPort = nullptr;
    char *agentPort = nullptr;
    int32_t securityPosture = 0;
    int32_t failureHandlingMode = 0;
    int32_t logRules = 0;
    int32_t ignoreStatus[3] = {};
    int32_t forceAllowDhcpDns = 0;
    int32_t forceAllowIcmpT3C4 = 0;
    bool isAdvFWEnabled = false;
};

// Appends text and its terminating zero to the payload string pool; returns its offset.
uint32_t addstr_nt(pinfo *p, const char *text);
// Appends n raw bytes to the payload string pool; returns their offset.
uint32_t addstrn(pinfo *p, const void *bytes, size_t n);
// Appends n raw bytes to the packet string pool; returns their offset.
uint32_t addpktstrn(pinfo *p, const void *bytes, size_t n);

// Scope depth of the scope word; it never goes below zero.
inline int scope_depth(const pinfo *p) { return int(p->scope >> kScopeDepthShift); }
void scope_enter(pinfo *p);
void scope_leave(pinfo *p);
// Code text is assembled only inside a scope or a rule.
inline bool in_code(const pinfo *p) { return p->scope >= kScopeRule; }

