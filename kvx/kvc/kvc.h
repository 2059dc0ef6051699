// Filter compiler `kvc`: the functions its parts call on one another, by the file that holds them.
#pragma once

#include <expat.h>
#include <openssl/bio.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "kvc_pinfo.h"

#define KVC_VERSION "12.6.0.5801"

// kvc_cli.cpp: command line, input stream and output file.
extern int kvc_use_bio;      // 1: the input is encrypted; -r sets 0
extern int kvc_is_guest;     // -g
extern FILE *kvc_statsfp;    // -s: "kvc.stats"
extern unsigned char trlower[256];
extern unsigned char trupper[256];
// Builds trlower and trupper (A-Z and a-z only). kvc_run does it first; whatever runs the core
// without kvc_run (tests, fuzz targets, benchmarks) calls it before anything else.
void kvc_build_case_tables();
int kvc_run(int argc, char **argv);

// kvc_crypto.cpp: the input stream, decrypting unless in raw mode.
BIO *kvc_crypto_setup(FILE *file);
void kvc_crypto_cleanup(BIO *stream);

// kvc_compile.cpp: the compile driver.
// The first steps of a compile: the result records under root (zeroed by the caller), the default
// settings, and a fresh compile state, the process's one, with the instruction table checked and
// the table functions entered. parsefilters starts with it; a harness that drives the element
// handlers itself starts here and ends with free_compile_state.
pinfo *begin_compile(kvx_root *root);
// Compiles the policy read from stream into root (zeroed by the caller); directory is where
// "preload.qrf" is looked for. Returns only after a successful compile; every failure ends the run.
void parsefilters(const char *directory, BIO *stream, kvx_root *root);
// Frees what is left of the compile state; for a harness that stays in the process after a run
// ended early.
void free_compile_state();

// kvc_read.cpp: creates the XML reader of the compile state and feeds it the whole input; a read
// error of the stream ends the run.
void read_policy(pinfo *p, BIO *in);

// kvc_preload.cpp: merges "preload.qrf" of directory into the compile state.
void preload(pinfo *p, const char *directory);

// kvc_report.cpp: the error and note reporters, and the program's small reporting functions.
// errf counts the error and ends the run after the 11th.
void errf(pinfo *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
void notef(pinfo *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Called by kvc_exit in place of exit() when set; it must not return. A test harness sets it to
// leave the compile without leaving the process.
extern void (*kvc_exit_hook)(int status);
[[noreturn]] void qr_panic();
void qr_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void QR_Fingerprint_Debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void produce_output(const int *flag, const void *data, size_t length);

// kvc_elements.cpp: the XML reader's callbacks; user data is the compile state.
void start(void *pinfo, const XML_Char *name, const XML_Char **attributes);
void end(void *pinfo, const XML_Char *name);
void text(void *pinfo, const XML_Char *characters, int length);
// A row of a table of elements: the name, whether it is matched without regard to case, and what
// its start does with the attributes.
struct kvc_element {
    const char *name;
    bool any_case;
    void (*start)(pinfo *p, const XML_Char **attributes);
};
// Starts the first element of the table that has that name; false when none has.
bool start_element(pinfo *p, const kvc_element *table, size_t rows, const XML_Char *name,
                   const XML_Char **attributes);

// kvc_attrs.cpp: readers of attribute values.
// The number with base detection as a 32-bit int; text without digits gives 0.
int32_t intattr(const char *text);
// The number of attribute read as intattr reads it (or in base), for a field that holds low to
// high: a number outside them (more than 32 bits, or beyond the field's width) is reported with the
// element, the attribute and the text, and gives 0.
int64_t numattr(pinfo *p, const char *attribute, const char *text, int64_t low = INT32_MIN,
                int64_t high = UINT32_MAX, int base = 0);
constexpr int64_t kU16Max = 65535;
constexpr int64_t kU8Max = 255;
// False for "false" (any case) and for "0", true for anything else.
bool boolattr(const char *text);
// The first comma-separated item as a number, or -1 when the text has no item.
int getFirstItemFromIdList(const char *text);
// True when the text contains ':'.
bool isIPv6(const char *text);
// The value of a hex digit of either case, -1 for any other character.
int hex_digit(char c);
// Reads a text of exactly 168 characters '0' or '1' into the hour bits (a '1' sets hour h's bit,
// a '0' clears it); reports what is wrong through errf. True when the bitmap mixes zeros and ones.
bool schedattr(pinfo *p, const char *text, uint8_t hours[KVC_SCHEDULE_BYTES]);
// Hands each comma-separated number of text (base detection) to visit until it returns true; an
// item without a number, or with anything after it, is reported with message and skipped. True
// when visit ended the walk.
template <typename Visit> bool walk_number_list(pinfo *p, const char *text, const char *message, Visit visit) {
    for (const char *s = text; *s;) {
        char *end = nullptr;
        long n = strtol(s, &end, 0);
        if (end == s || (*end != ',' && *end != '\0')) {
            errf(p, "%s", message);
            end += strcspn(end, ",");
        } else if (visit(n)) {
            return true;
        }
        s = *end == ',' ? end + 1 : end;
    }
    return false;
}

// kvc_lists.cpp: addresses, ports and the numbered lists of the packet engine. Each list parser
// appends to its array of the compile state and sets ref to what it appended; faults are reported
// through errf and skip an item, an address, or (a malformed IP item) the whole IP list.
void parsePortList(pinfo *p, const char *text, kvc_list_ref *ref);
void parseMacList(pinfo *p, const char *text, kvc_list_ref *ref);
// Fill a 16-byte address and mask in network order; the position behind what was read, or null
// after reporting the fault. parseIpv6 takes its prefix length too; parseIp picks the family.
const char *parseIpv4(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16]);
const char *parseIpv6(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16]);
const char *parseIp(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16]);
void parseIpv4List(pinfo *p, const char *text, kvc_ip_ref *ref);
void parseProcessList(pinfo *p, const char *text, kvc_list_ref *ref);
// The reference of the numbered list named by the text into *to, or the unknown message.
template <typename Ref>
void numbered_list(pinfo *p, const NumberedLists<Ref> &lists, const char *number, Ref *to, const char *unknown) {
    const Ref *list = lists.find(intattr(number));
    if (list)
        *to = *list;
    else
        errf(p, "%s", unknown);
}
// A "User" element inside a user list (the handler of that parse state).
void parseUserList(pinfo *p, const XML_Char *name, const XML_Char **attributes);
// The IP part of an endpoint from its attributes, each null when absent: an address with its mask,
// a range, or a numbered IP list.
void parseEmbeddedIpList(pinfo *p, const char *ip, const char *mask, const char *from, const char *to,
                         const char *list_id, kvc_ip_ref *ref);
// The list elements of the packet engine, given their attributes. A user list runs until its close,
// end_user_list, which records it under its number.
void start_program_list(pinfo *p, const XML_Char **attributes);
void start_user_list(pinfo *p, const XML_Char **attributes);
void end_user_list(pinfo *p);
void start_mac_list(pinfo *p, const XML_Char **attributes);
void start_ip_list(pinfo *p, const XML_Char **attributes);
void start_port_list(pinfo *p, const XML_Char **attributes);
void start_schedule(pinfo *p, const XML_Char **attributes);

// kvc_packet.cpp: the packet engine's elements and the packet rules.
// The handler of the packet engine's parse state: lists, logging policies and packet rules.
void parsePacketFilter(pinfo *p, const XML_Char *name, const XML_Char **attributes);
// The handler of a packet rule's parse state: its lists, flags and endpoints.
void parsePacketRule(pinfo *p, const XML_Char *name, const XML_Char **attributes);
// The close of a rule: its last adjustment; no rule is current afterwards.
void end_packet_rule(pinfo *p);
// 1 when the rule already lets one of the comma-separated ports in through that endpoint.
int ruleFilters3bPortList(pinfo *p, const kvx_packet_rule *rule, const kvc_endpoint *endpoint, const char *ports);

// kvc_interfaces.cpp: an "InterfaceConfig" element.
void parse_interface_config(pinfo *p, const XML_Char **attributes);

// kvc_contexts.cpp: the start of a "context" element; its close is the dispatcher's.
void start_context(pinfo *p, const XML_Char **attributes);

// What a close left of its element's code block (the end callback's common end of a block).
enum kvc_close_result {
    KVC_CLOSE_BLOCK,   // the common end applies
    KVC_CLOSE_ENDED,   // the close ended the code with two BREAKs itself
    KVC_CLOSE_REFUSED, // refused with an error: the block is left as it is
};

// kvc_asm.cpp: the payload-filter assembler.
// Assembles the pending text of the compile state (code inside a scope or a rule, else pragmas)
// and frees it.
void processTextData(pinfo *p);
// 1 and the register number (8 added for "c") when the token is a register, else 0. A number above
// 7 and a token that goes on after its digit are reported and are no register.
int isreg(pinfo *p, const char *token, int *number);
// A tag number 0-15: "#n", a non-zero number, or a tag name; anything else is reported and gives 0.
int get_tag(pinfo *p, const char *text);
// The state number the text spells (base detection); text that is no number gives 0.
int get_state(const char *text);
// Adds an edit string (escapes and hex runs translated, at most 255 bytes) to the payload pool as a
// length byte and the bytes; the offset of the length byte, or -1 after reporting the fault.
int32_t addprocstr(pinfo *p, const char *text);

// kvc_filters.cpp: a payload filter's definition record, from its start to its close.
void start_filter(pinfo *p, const XML_Char **attributes);
kvc_close_result end_filter(pinfo *p);
// The name under which a variable of the open filter is kept: "%d:%s" with the filter id.
std::string filter_variable_name(const pinfo *p, const char *name);

// kvc_payload.cpp: the elements of contexts, subs, execs and payload filters, and the closes of
// rules and of the if and for constructs.
void parsePayloadFilter(pinfo *p, const XML_Char *name, const XML_Char **attributes);
bool is_rule_element(const char *name);
// Variables: a name enters the uniqueness map (not_unique is the message, with the name, when it
// is there already; false when refused), the global variables, or the connection-variable slots
// of an application type.
bool enter_unique(pinfo *p, const char *name, const char *not_unique);
void enter_global(pinfo *p, const char *name);
void enter_connection_var(pinfo *p, const char *name, int32_t type);
kvc_close_result end_rule(pinfo *p);
// The open if that an else or elseif continues, or null after the report: the top of the control
// stack must be an if whose then came and whose else did not.
kvc_control *if_for_else(pinfo *p);
kvc_close_result end_if(pinfo *p);
kvc_close_result end_for(pinfo *p);
// The control stack. A push on a full stack reports "nesting too deep" and pushes nothing (false);
// the top is null on an empty stack, and a pop there changes nothing.
bool control_push(pinfo *p, int32_t kind, int32_t start, int32_t then);
kvc_control *control_top(pinfo *p);
void control_pop(pinfo *p);
// The first record of the rule being read, or null; valid until the next record is added.
kvx_rule *current_payload_rule(pinfo *p);

// kvc_types.cpp: type definitions, as entries of the shared type table.
// Kinds of type-table entries (kvx_type_entry.kind).
enum TypeKind : uint32_t {
    TK_BYTE = 0,
    TK_INT2_LE = 1, // the 4-byte integers are one above the 2-byte ones
    TK_INT2_BE = 3,
    TK_BLOB = 5,
    TK_STRUCT = 6,
    TK_STRING = 7,
    TK_STRING_HOLD = 8,
    TK_DSTRING = 10,
    TK_DSTRING_NOCASE = 11,
    TK_DSTRING_END = 12,
    TK_REGEX = 13,
    TK_BYTESCAN = 14,
    TK_MUNCH = 15,
    TK_TOK = 16,
    TK_PEEK = 17,
    TK_BASE = 18,
    TK_CHOICE = 20,
    TK_CHOICE_END = 21,
    TK_CASE = 22,
    TK_CASE_DEFAULT = 23,
    TK_MIN = 24,
    TK_MAX = 25,
    TK_SCAN_BREAK = 26,
    TK_SCAN = 27, // also the first entry of a skip
    TK_SKIP = 28,
    TK_SCAN_TAG = 29,
    TK_CODE = 30,
    TK_LOOP = 31,
    TK_REP = 32,
    TK_CASE_END = 33,
    TK_ONERROR = 34,
    TK_LABEL_JUMP = 35, // the value is a key of the type label map until the final pass
    TK_JUMP = 36,
    TK_THEN = 37,
    TK_DO = 38,
    TK_LEAVE = 39,
    TK_LIMIT = 40,
    TK_LIMIT_END = 41,
    TK_TRY = 42,
    TK_TRY_AFTER = 43,
    TK_CATCH = 44,
    TK_TRY_END = 45,
    TK_TOKBUF = 46,
    TK_TOKBUF_END = 47,
    TK_TOKCLR = 48,
    TK_TOKCMP = 49,
    TK_NUMBER = 50,
    TK_PLUG = 51,
    TK_DBG = 52,
    TK_TRUE = 53,
    TK_FALSE = 54,
    TK_TYPE = 55, // opens and closes a type; also "ret"
    TK_HASH_START = 56, // to 60: hashstart, hashpause, hashresume, hashend, hashclear
};
// Plug-ins a type may hook: name, id and flags.
struct kvx_plugin {
    const char *name;
    uint32_t id;
    uint32_t flags;
};
extern const kvx_plugin kvx_plugtab[];
extern const size_t kvx_plugtab_count;
// Appends an entry to the type table; its index.
int32_t add_type_entry(pinfo *p, uint32_t kind, uint32_t value = 0);
// A type definition's opening inside an application type, and the handler of its parse state.
void start_typedef(pinfo *p, const XML_Char **attributes);
void parseTypedef(pinfo *p, const XML_Char *name, const XML_Char **attributes);
// Every close begins with this: a pending limit close, then code emitted in a type definition
// since the block start becomes a code entry.
void end_type_block(pinfo *p);
// The closes of the type constructs.
kvc_close_result close_case(pinfo *p);
kvc_close_result close_choice(pinfo *p);
kvc_close_result close_limit(pinfo *p);
kvc_close_result close_tokbuf(pinfo *p);
kvc_close_result close_while(pinfo *p);
kvc_close_result close_try(pinfo *p);
kvc_close_result close_type_if(pinfo *p);
kvc_close_result close_exec(pinfo *p);
kvc_close_result close_type(pinfo *p);

// kvc_apptypes.cpp: application types and SSL configurations, their connection-type rules, and
// the elements nested in them.
void start_apptype(pinfo *p, const XML_Char **attributes);
void start_ssl_config(pinfo *p, const XML_Char **attributes);
// The handler of an application type's parse state.
void parseConType(pinfo *p, const XML_Char *name, const XML_Char **attributes);
// The name of an element that takes no other attribute ("unrecognised attribute" for each other);
// null when it has none.
const char *name_only(pinfo *p, const XML_Char **attributes);
kvc_close_result close_apptype(pinfo *p);
kvc_close_result close_sub(pinfo *p);
kvc_close_result close_fwd(pinfo *p);
kvc_close_result close_bwd(pinfo *p);
// Appends a copy of rule; its index.
int32_t add_ctype(Array<kvx_conntype_rule> *rules, const kvx_conntype_rule &rule);
// qsort order of two rules: lowest port, then highest port.
int cmp_contype_rule(const void *a, const void *b);
// Order of two rule lists of rules; 0 when they are equivalent (their types merge).
int cmp_contype(const kvx_conntype_rule *rules, int32_t first1, int32_t count1, int32_t first2, int32_t count2);
// Inserts the list; the equivalent list already there (the new one is not kept), or null when the
// list is new or memory ran out.
const ctmap::key *ctmap_add(ctmap *m, int32_t first, int32_t count);
// The port check after the parse: overlaps within a type and too many types on a port.
void analyze_contypes(pinfo *p);

// kvc_patterns.cpp: the pattern compiler of rules.
// Compiles text into the last record of the current rule, over the bytes at its pool offset, and
// into continuation records appended behind it; offset is where the segment starts within its
// extended pattern. The end offset of the pattern, or -1 after reporting the fault.
int parsepat(pinfo *p, const char *text, int length, int offset, int continuation);
// Hex byte pairs up to a closing "|" (blanks and "-" skipped); count holds the room on entry and
// the bytes written on return. The characters left from the closing bar on (at least 1), 0 when
// the text ended without a bar, -1 on a fault.
int hexpipe(const char *text, int length, uint8_t *out, int *count);
// The class code of a class letter, -1 for any other character.
int getclass(int letter);

// kvc_ops.cpp: the instruction table and the table functions.
struct kvc_opinit {
    const char *name; // null ends the table
    uint32_t opcode;
};
extern const kvc_opinit opinit_tab[];
enum { ARG_NUM = 1, ARG_STR = 2, ARG_REG = 4, ARG_TREG = 8 };
struct kvc_parsetab {
    const char *name;
    uint32_t opcode;
    int nargs;
    int kinds[3]; // allowed operand kinds (ARG_...) per operand
};
extern const kvc_parsetab parsetab[];
extern const int parsetab_count;
// A zeroed instruction at the current count; the caller increments the count.
kvx_instruction *growops(pinfo *p);
// Appends an instruction and returns its index.
int32_t emit(pinfo *p, uint16_t opcode, uint32_t operand1 = 0);
// Two BREAKs: the end of a code block.
void end_code(pinfo *p);
// Instruction flags: the destination register, and which operands are register numbers.
constexpr int kDestShift = 12;
constexpr uint16_t kOperand1Reg = 0x0800;
constexpr uint16_t kOperand2Reg = 0x0400;

// kvc_settings.cpp: system settings.
void store_default_settings(kvx_root *root);
void parse_system_setting(pinfo *p, const XML_Char **attributes);
void override_system_settings(pinfo *p);

// kvc_matchers.cpp: byte-pattern expressions and Horspool search (tables of kvc_records.h).
// 0; -1 for a syntax error; ~position for a class without its "]". The expression ends at its NUL
// (length is not used). An empty expression leaves the table as it was.
int bpreg_compile(const char *expression, int length, uint32_t table[KVX_BPREG_TABLE_WORDS]);
// Adds the members of a class letter ("a", "d", "w", "s", "p", "c", "."; a capital gives the
// complement) to the byte masks at position, or, with set given, to a 256-byte membership set.
void fillspecial(uint32_t *table, int position, int letter, uint8_t *set);
// Runs the expression over count bytes from *state; returns the index of the byte at which a final
// position was reached (or an anchored expression died), else -1; *state holds the state after it.
int bpreg_scan(const uint32_t *table, uint32_t *state, const uint8_t *data, int count);
// The shift table (words 0 to 256 of a string-search entry) of the m pattern bytes; with
// ignore_case the pattern is lower-cased in place first.
void hp_prep(uint8_t *pattern, int m, uint32_t *table, int ignore_case);
// The index just past the first occurrence of pattern in text at or after start, or -1. table is a
// whole string-search entry: its word 258 (1) selects the search without regard to case.
int hp_scan(const uint32_t *table, const uint8_t *pattern, const uint8_t *text, int length, int start);

// kvc_automata.cpp: the pattern-set automata, built per tag from the tag's rules and written into
// the tag's pattern-set entry of the tables record.
struct ptrie; // the build-time trie of one tag
// Enters length bytes, folded A-Z, for rule (an index in the tag's rules); the first call makes
// the root in *trie.
void addpattern1(ptrie **trie, const uint8_t *bytes, int length, int32_t rule);
// Failure links, and the matches each node inherits through them.
void add_faillinks(ptrie *trie);
// Completes the rows of the dense nodes.
void optimizepattern(ptrie *trie);
// Numbers the states and writes the entry of tag from the trie, counter slots and cells included.
void compilepattern(pinfo *p, ptrie *trie, kvx_pattern_set *entry, int tag);
void freepattern(ptrie *trie);
void initpattern(kvx_pattern_set *entry);
// Every node with its links and failure target, for a reader of the trie.
void dumppset(const ptrie *trie, FILE *out);
// The automaton of one tag (its entry zeroed first) with its statistics, and the single-byte
// tables; build_pattern_sets does it for every tag that has rules.
void build_pattern_set(pinfo *p, int tag);
void build_pattern_sets(pinfo *p);

// -1, 0 or 1 as a is below, equal to or above b: the sort orders' building block.
template <typename T> int cmp_values(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

// kvc_sort.cpp: sort orders of the result tables, and the stable sort of count rows of size bytes
// that takes them; rows that compare equal keep their order.
int cmp_pfrule(const void *a, const void *b);
int cmp_logrule(const void *a, const void *b);
int cmp_eventrule(const void *a, const void *b);
int cmpfltdef(const void *a, const void *b);
void sort_rows(void *rows, int32_t count, size_t size, int (*compare)(const void *, const void *));
template <typename T> void sort_rows(T *rows, int32_t count, int (*compare)(const void *, const void *)) {
    sort_rows(static_cast<void *>(rows), count, sizeof(T), compare);
}

// kvc_logging.cpp: logging policies. A "LoggingPolicy" start makes the current log rule and enters
// its parse state, whose handler takes the "Field" elements; its close checks and completes it.
void start_logging_policy(pinfo *p, const XML_Char **attributes);
void parseLoggingPolicy(pinfo *p, const XML_Char *name, const XML_Char **attributes);
void end_logging_policy(pinfo *p);
// Appends one complete log rule; options: 0x1 bypass, 0x2 ignore, 0x4 a PacketSize field, 0x8 a
// TimeStamp field, 0x10 a kind-17 field, 0x100 nothing at all.
void buildSimpleLoggingPolicy(pinfo *p, uint16_t number, uint16_t priority, uint8_t protocol, int32_t direction,
                              uint32_t status_low, uint32_t status_high, uint32_t options);
// The presets of logRules and the ignore policies of ignoreStatus0 to 2; at the packet engine's close.
void add_preset_log_policies(pinfo *p);

// kvc_builtin.cpp: the built-in packet rules, after the settings' last adjustment.
void add_builtin_rules(pinfo *p);
void add_antiAgentOffLine_DHCPClient(pinfo *p, uint16_t frame_type, uint16_t client_port, uint16_t server_port);

// kvc_microtables.cpp: the micro tables, from the sorted packet rules of the packet-filter record.
void build_microtables(pinfo *p);
// Table 0 of both arrays lets every protocol and every TCP port through.
void micro_pass_everything(kvx_root *root);
// Sets bit n; true when it was set before.
bool qr_bitarray_set_bit(uint32_t *bitmap, uint32_t n);
