// Filter compiler: the compile driver. It makes the result records and a fresh compile state,
// has the whole policy read through the XML reader, then finishes every table in a fixed order and
// hangs it into the result records, which the image writer frees. Any counted error ends the run
// with status 1 before anything is written: a caller that loads whatever the compiler writes must
// never get a policy that the compiler itself called wrong.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvc.h"

pinfo::~pinfo() {
    if (parser)
        XML_ParserFree(parser);
    free(erfu.filter);
    free(erfu.apptype);
    free(erfu.context);
    text_clear(&pending_text);
    for (int32_t e = 0; e < event_names.count; ++e)
        free(event_names[e]);
    for (auto &name : filter_names.entries)
        free(name.second);
    free(managerPort);
    free(agentPort);
}

namespace {

// The state of the one compile of the process: freed when the compile returns; a run that ends
// early leaves it to the end of the process.
pinfo *compile_state = nullptr;

constexpr int kMicroTablesPerDirection = 32;
constexpr uint32_t kLogBandStartBits = 0xe0000000u; // bits 29, 30 and 31
constexpr int kBannedOutsidePayloadFilters = -9;    // every parse state but 3
const uint32_t banned_opcodes[] = {42, 43, 44, 45, 49, 51, 55, 56};
constexpr uint32_t kSlotDebugMode = 44;
constexpr uint32_t kSlotProfileMode = 62;
// Names of the tags 1 to 4.
const char *const preset_tags[] = {"bwd", "uri", "uriquery", "setcount"};

// The result records, hung into the root record.
void allocate_result(kvx_root *root) {
    root->tables = xcalloc<kvx_tables>(1);
    root->packet_filter = xcalloc<kvx_packet_filter>(1);
    root->micro_table_count = 1;
    memset(root->micro_table_index, 0, sizeof root->micro_table_index);
    root->micro_in = xcalloc<uint32_t>(size_t(kMicroTablesPerDirection) * KVX_MICRO_TABLE_WORDS);
    root->micro_out = xcalloc<uint32_t>(size_t(kMicroTablesPerDirection) * KVX_MICRO_TABLE_WORDS);
}

void start_pool(char **pool, uint32_t *size) {
    *pool = static_cast<char *>(xrealloc(nullptr, 1));
    **pool = 0x1c; // offset 0 never names a string
    *size = 1;
}

// A fresh compile state with its starting values.
pinfo *fresh_state(kvx_root *root) {
    free_compile_state();
    pinfo *p = compile_state = new pinfo();
    p->root = root;
    p->tables = root->tables;
    p->pf = root->packet_filter;
    p->settings = root->settings;
    p->filters.add(); // row 0 stays unused
    start_pool(&p->tables->strings, &p->tables->strings_size);
    start_pool(&p->pf->strings, &p->pf->strings_size);
    p->apptype_count = 1;
    p->apptype_filter_count.replace(xcalloc<uint32_t>(KVX_APPTYPES), KVX_APPTYPES);
    p->apptype_var_slots.replace(xcalloc<uint32_t>(KVX_APPTYPES), KVX_APPTYPES);
    p->next_dynport = 65537;
    p->instructions.add()->opcode = OP_BREAK;
    for (int band = 1; band < kLogBandWords; ++band)
        p->log_bands[band] |= kLogBandStartBits;
    p->forceAllowDhcpDns = 2;
    p->forceAllowIcmpT3C4 = 1;
    for (uint32_t op : banned_opcodes)
        p->opbar[op] = kBannedOutsidePayloadFilters;
    for (int slot = 1; slot <= int(sizeof preset_tags / sizeof preset_tags[0]); ++slot)
        strcpy(p->tag_names[slot], preset_tags[slot - 1]);
    return p;
}

void check_instruction_table(pinfo *p) {
    for (const kvc_opinit *row = opinit_tab; row->name; ++row) {
        if (row->opcode >= kOpcheckSize) {
            errf(p, "internal error in optable, invalid op");
            continue;
        }
        if (p->opcheck[row->opcode])
            errf(p, "internal error in optable, repeat entry");
        p->opcheck[row->opcode] = 1;
    }
}

void enter_table_functions(pinfo *p) {
    for (int row = 0; row < parsetab_count; ++row)
        smap_add(&p->parsemap, parsetab[row].name, row);
}

void note_pending_dynamic_ports(pinfo *p) {
    for (const auto &entry : p->dynport_forward.entries)
        notef(p, "dynamic port %s->%d is referenced but not defined (apptype not applied)", entry.first.c_str(),
              entry.second);
}

void move_parse_results(pinfo *p) {
    kvx_tables *t = p->tables;
    t->filter_count = p->filters.count;
    t->filters = p->filters.release();
    t->pattern_set_count = p->max_tag + 1;
    t->apptype_count = p->apptype_count;
    memcpy(t->log_bands, p->log_bands, sizeof t->log_bands);
    t->conntype_rule_count = p->conntype_rules.count;
    t->conntype_rules = p->conntype_rules.release();
    t->dynport_count = p->dynport_words.count;
    t->dynports = p->dynport_words.release();
}

void fix_type_labels(pinfo *p) {
    for (int32_t i = 0; i < p->type_entries.count; ++i) {
        kvx_type_entry &e = p->type_entries[i];
        if (e.kind != TK_LABEL_JUMP)
            continue;
        int value = imap_find(&p->type_labels, int(e.value));
        if (value == -1) {
            errf(p, "internal symbol fixup error");
            continue;
        }
        e.kind = TK_JUMP;
        e.value = uint32_t(value);
    }
}

// Filter definitions in type order, and where each type's filters begin.
void build_apptype_arrays(pinfo *p) {
    kvx_tables *t = p->tables;
    sort_rows(t->filters + 1, t->filter_count - 1, cmpfltdef);
    uint32_t *first = xcalloc<uint32_t>(size_t(t->apptype_count));
    const uint32_t *counts = p->apptype_filter_count.data;
    for (int32_t row = 1; row < t->filter_count;) {
        uint16_t type = t->filters[row].apptype;
        if (type < t->apptype_count)
            first[type] = uint32_t(row);
        // A type without counted filters still moves the walk on.
        row += type < KVX_APPTYPES && counts[type] ? int32_t(counts[type]) : 1;
    }
    t->apptype_first_filter = first;
    t->apptype_filter_count = p->apptype_filter_count.release();
    t->apptype_var_slots = p->apptype_var_slots.release();
    t->global_var_count = p->global_var_count;
    t->global_vars = xcalloc<uint32_t>(size_t(p->global_var_count));
}

// The error gate after the parse and after the last step.
void stop_on_errors(pinfo *p) {
    if (p->errors == 0)
        return;
    fprintf(stderr, "%d errors during parsing\n", p->errors);
    kvc_exit(1);
}

// Event rules by event, each event's first rule in the index, and a terminator.
void build_events(pinfo *p) {
    kvx_tables *t = p->tables;
    Array<kvx_rule> &rules = p->event_rules;
    sort_rows(rules.data, rules.count, cmp_eventrule);
    int32_t events = p->event_names.count;
    uint32_t *index = xcalloc<uint32_t>(size_t(events));
    int32_t next = 0;
    for (int32_t e = 0; e < events; ++e) {
        if (next < rules.count && int32_t(rules[next].pattern) == e) {
            index[e] = uint32_t(next);
            while (next < rules.count && int32_t(rules[next].pattern) == e)
                ++next;
        } else {
            fprintf(stderr, "note: event \"%s\" defined but never used\n", p->event_names[e]);
        }
    }
    rules.add()->pattern = uint32_t(events + 1);
    t->event_index = index;
    t->event_count = events;
    t->event_rule_count = rules.count;
    t->event_rules = rules.release();
}

void move_payload_tables(pinfo *p) {
    kvx_tables *t = p->tables;
    t->uri_options_size = KVX_URI_OPTIONS_SIZE;
    t->uri_options = xcopy(&p->uri_options, 1);
    t->word_pair_count = 1;
    t->word_pairs = xcalloc<uint32_t>(2);
    t->word_pairs[0] = 1;
    t->instruction_count = p->instructions.count;
    t->instructions = p->instructions.release();
    t->type_entry_count = p->type_entries.count;
    t->type_entries = p->type_entries.release();
    t->munch_table_count = p->munch_tables.count;
    t->munch_tables = reinterpret_cast<uint8_t *>(p->munch_tables.release());
    t->bpreg_table_count = p->bpreg_tables.count;
    t->bpreg_tables = reinterpret_cast<uint32_t *>(p->bpreg_tables.release());
    t->string_search_count = p->string_searches.count;
    t->string_searches = reinterpret_cast<uint32_t *>(p->string_searches.release());
    t->context_count = p->contexts.count;
    t->contexts = p->contexts.release();
    t->single_byte_0 = xcopy(p->single_byte[0], KVX_SINGLE_BYTE_TABLE_WORDS);
    t->single_byte_1 = xcopy(p->single_byte[1], KVX_SINGLE_BYTE_TABLE_WORDS);
}

// One configuration row per interface number; an interface without its own row gets the global
// one. The default global row is settled before the copies are made, so that every interface
// without a configuration gets the default too.
void build_interface_rows(pinfo *p) {
    kvx_interface_config global = {};
    int index = imap_find(&p->interface_index, 0);
    if (index >= 0)
        global = p->interfaces[index];
    if (global.setting_count == 0) {
        notef(p, "no global interface config provided, using default");
        global = {};
        global.setting_count = 11;
        p->default_interface_config = true;
        p->udp_stateful_off = true;
    }
    size_t rows = size_t(p->max_interface) + 1;
    kvx_interface_config *config = xcalloc<kvx_interface_config>(rows);
    config[0] = global;
    for (size_t k = 1; k < rows; ++k) {
        index = imap_find(&p->interface_index, int(k));
        config[k] = index >= 0 ? p->interfaces[index] : global;
    }
    if (p->securityPosture == 1 && config[0].tcp_stateful_inspection == 0) {
        notef(p, "overriding disabled global stateful configuration because of strict mode");
        config[0].tcp_stateful_inspection = 1;
        config[0].tcp_stateful_logging = 1;
    }
    p->pf->interfaces = config;
    p->pf->interface_count = int32_t(rows);
}

void move_packet_side(pinfo *p) {
    kvx_packet_filter *pf = p->pf;
    pf->rule_count = p->packet_rules.count;
    pf->rules = p->packet_rules.release();
    pf->schedule_count = p->schedules.count;
    pf->schedules = p->schedules.release();
    pf->port_count = p->ports.count;
    pf->ports = p->ports.release();
    pf->mac_count = p->macs.count;
    pf->macs = p->macs.release();
    pf->user_count = p->users.count;
    pf->users = p->users.release();
    pf->process_count = p->processes.count;
    pf->processes = p->processes.release();
    pf->ip_range_count = p->ip_ranges.count;
    pf->ip_ranges = p->ip_ranges.release();
    pf->ip_mask_count = p->ip_masks.count;
    pf->ip_masks = p->ip_masks.release();
}

// Dynamic-port ids and label targets, then every opcode against the table.
void finish_instructions(pinfo *p) {
    kvx_tables *t = p->tables;
    uint32_t dynport_id = 0;
    for (int32_t i = 0; i < t->instruction_count; ++i) {
        kvx_instruction &op = t->instructions[i];
        switch (op.opcode) {
        case OP_DRULE_ALLOC: {
            int id = imap_find(&p->dynport_ids, int(op.operand1));
            if (id == -1) {
                notef(p, "could not map virtual port %d", int(op.operand1));
                id = 0;
            }
            op.operand1 = dynport_id = uint32_t(id);
            break;
        }
        case OP_DRULE_ADD:
            op.operand1 = dynport_id;
            break;
        case OP_LABEL_JUMP: {
            int target = imap_find(&p->labels, int(op.operand1));
            if (target == -1) {
                errf(p, "internal symbol fixup error");
                break;
            }
            op.operand1 = uint32_t(target);
            op.opcode = OP_JUMP;
            break;
        }
        }
        if (op.opcode >= kOpcheckSize || !p->opcheck[op.opcode])
            errf(p, "internal consistency error on opcode %d\n", op.opcode);
    }
}

void set_table_flags(pinfo *p) {
    uint64_t &flags = p->tables->flags;
    flags &= ~(KVX_TFLAG_DEBUG_ALL | KVX_TFLAG_DEBUG_FILTERS);
    if (p->settings[kSlotDebugMode])
        flags |= ((p->scope & kScopeDebug) ? KVX_TFLAG_DEBUG_FILTERS : KVX_TFLAG_DEBUG_ALL) | KVX_TFLAG_PROFILE;
    if (p->settings[kSlotProfileMode])
        flags |= KVX_TFLAG_PROFILE;
}

// Frees what lives for one run only.
void end_run(pinfo *p) {
    XML_ParserFree(p->parser);
    p->parser = nullptr;
    p->icmp_reply_marker = false;
    memset(p->opcheck, 0, sizeof p->opcheck);
    memset(p->opbar, 0, sizeof p->opbar);
    for (int row = 0; row < parsetab_count; ++row)
        smap_del(&p->parsemap, parsetab[row].name);
}

} // namespace

void free_compile_state() {
    delete compile_state;
    compile_state = nullptr;
}

pinfo *begin_compile(kvx_root *root) {
    allocate_result(root);
    store_default_settings(root);
    pinfo *p = fresh_state(root);
    check_instruction_table(p);
    enter_table_functions(p);
    return p;
}

void parsefilters(const char *directory, BIO *stream, kvx_root *root) {
    pinfo *p = begin_compile(root);
    preload(p, directory);
    read_policy(p, stream);
    note_pending_dynamic_ports(p);
    move_parse_results(p);
    fix_type_labels(p);
    analyze_contypes(p);
    build_apptype_arrays(p);
    stop_on_errors(p);
    build_events(p);
    build_pattern_sets(p);
    fprintf(stderr, "total subops %d\n", p->instructions.count);
    move_payload_tables(p);
    build_interface_rows(p);
    override_system_settings(p);
    add_builtin_rules(p);
    move_packet_side(p);
    finish_instructions(p);
    set_table_flags(p);
    sort_rows(p->pf->rules, p->pf->rule_count, cmp_pfrule);
    build_microtables(p);
    root->log_rule_count = p->log_rules.count;
    root->log_rules = p->log_rules.release();
    sort_rows(root->log_rules, root->log_rule_count, cmp_logrule);
    end_run(p);
    stop_on_errors(p);
    free_compile_state();
}
