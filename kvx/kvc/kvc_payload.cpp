// Filter compiler: the elements nested in contexts, subs, execs (parse state 2) and payload filters
// (state 3): the if and for constructs with their label jumps, variables, options and rules. A
// rule's records wait uncounted behind its tag's rules until the rule ends, so the pattern sets
// see only rules that were read whole. Nothing here reads below the control stack.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "kvc.h"

namespace {

// Rule flags set here.
constexpr uint32_t kRuleTypeUdp = 0x10000; // copies of the application type's flags
constexpr uint32_t kRuleTypeTcp = 0x20000;
constexpr uint32_t kRuleInit = 0x100000;
constexpr uint32_t kRuleCase = 0x200000;
constexpr uint32_t kRuleOffsets = 0x800000;
// Each of the two fields is four bits wide: cmask sits in bits 28 to 31 of the rule's flags and
// ctest in bits 24 to 27. A cmask of 3 is stored as 0x30000000.
constexpr int kCmaskShift = 28;
constexpr int kCtestShift = 24;
// Connection-type rule flags: the type's forward and backward rules have patterns.
constexpr uint16_t kConntypeForwardPatterns = 0x0400;
constexpr uint16_t kConntypeBackwardPatterns = 0x0200;
constexpr int kTagForward = 0, kTagBackward = 1, kTagUri = 2, kTagUriQuery = 3;
constexpr int kInboundTagShift = 6; // tags 0 and 1 of an inbound type become 6 and 7

constexpr uint16_t kFilterPacketReset = 0x8000;
constexpr uint16_t kFilterMessageReset = 0x4000;
constexpr uint16_t kFilterDebug = 0x0040;

constexpr int kLogBandUri = 5, kLogBandSys = 2, kLogBandGlobal = 0, kLogBandLast = 8;
// The two top bits of a band's word. The log options change only these bits and keep the rest of
// the word.
constexpr uint32_t kBandDrop = 1u << 31;
constexpr uint32_t kBandData = 1u << 30;

const char *const rule_elements[] = {"rule", "fwd", "uri", "uriquery", "rev", "init", "bwd", "counter"};

bool named(const char *name, const char *wanted) { return strcmp(name, wanted) == 0; }

// The filter being read lies one place behind the counted ones, so it is reached through the count
// itself. Callers must handle null, which means that no filter is open.
kvx_filter_def *open_filter(pinfo *p) { return p->filter_open ? &p->filters.data[p->filters.count] : nullptr; }

// An index the label map takes for a later target; the first mapping of a key stays.
void set_label(pinfo *p, int32_t key, int32_t target) { imap_add(&p->labels, key, target); }

// The instruction an entry of the control stack names, or null: an entry that a type definition
// pushed holds type-table indexes.
kvx_instruction *instruction_at(pinfo *p, int32_t index) {
    return index >= 0 && index < p->instructions.count ? &p->instructions[index] : nullptr;
}

// "then", "else", "elseif" and "break"/"continue" name the construct they belong to.
kvc_control *open_if(pinfo *p) {
    // Only the innermost construct counts: a <then> inside a <for> is refused even when an <if>
    // encloses that loop.
    kvc_control *top = control_top(p);
    return top && top->kind == CTL_IF ? top : nullptr;
}

// The entry's then field tells how far the if has come: 0 while a <then> is awaited, the index of
// the IFTHEN while its branch is open, and start once an <else> has been seen. The if began at the
// current instruction count, so with the NOP in front the IFTHEN lands behind start and its index
// cannot be mistaken for the other two values.
void start_then(pinfo *p) {
    emit(p, OP_NOP);
    kvc_control *c = open_if(p);
    if (!c) {
        errf(p, "<then/> not directly inside <if>");
        return;
    }
    // After an <elseif> the field is 0 again, so the next <then> passes this test.
    if (c->then)
        errf(p, "misplaced <then/> clause");
    // The operand is provisional: start_else or end_if replaces it with the index to go to when
    // the condition fails.
    c->then = emit(p, OP_IFTHEN, uint32_t(c->start));
}

// Closes the branch before it with a label jump keyed by start, which end_if maps to the
// instruction behind the whole construct. With the IFTHEN at 13 and this jump at 20, a failed
// condition goes to 21, the first instruction of the next branch.
void start_else(pinfo *p, bool elseif) {
    emit(p, OP_NOP);
    kvc_control *c = if_for_else(p);
    if (!c)
        return;
    int32_t jump = emit(p, OP_LABEL_JUMP, uint32_t(c->start));
    if (kvx_instruction *ifthen = instruction_at(p, c->then))
        ifthen->operand1 = uint32_t(jump + 1);
    // An elseif sets 0, so that a new <then> is required before anything else; an else sets start,
    // which makes if_for_else refuse a second else.
    c->then = elseif ? 0 : c->start;
}

// Emits the TABLE_FIRST, fills its registers from the attributes, and then emits the IFTHEN that
// tests it. The two must stay neighbours: end_for and start_break reach the TABLE_FIRST as start -
// 1.
void start_for(pinfo *p, const XML_Char **attributes) {
    int32_t first = emit(p, OP_TABLE_FIRST, 1);
    int given[3] = {};
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        int reg = 0;
        // An unknown name gives -1, and the test below then skips isreg, so nothing is written for
        // it.
        int which = named(a[0], "map") ? 0 : named(a[0], "i") ? 1 : named(a[0], "v") ? 2 : -1;
        if (which < 0 || !isreg(p, a[1], &reg)) {
            errf(p, "unrecognised attribute");
            continue;
        }
        kvx_instruction &op = p->instructions[first];
        if (which == 0)
            op.operand_flags = uint16_t((op.operand_flags & 0x0fff) | (uint32_t(reg) << kDestShift));
        else if (which == 1)
            op.operand1 = uint32_t(reg);
        else {
            op.operand2 = uint32_t(reg);
            op.operand_flags |= kOperand2Reg;
        }
        // Counted and not just marked, so that a missing attribute and a repeated one both fail
        // the check behind the loop.
        given[which]++;
    }
    if (given[0] != 1 || given[1] != 1 || given[2] != 1)
        errf(p, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
    // Pushed before the IFTHEN is emitted, so that start is the index which that instruction is
    // about to take. Its operand stays 0 until end_for knows where the loop ends.
    control_push(p, CTL_FOR, p->instructions.count, 0);
    emit(p, OP_IFTHEN, 0);
}

// The jump carries a label key and no index, since the end of the loop is not compiled yet. With
// TABLE_FIRST at 10 and the IFTHEN at 11, a break uses key 11 and a continue key 10; end_for maps
// them to the TABLE_ENDFOR and the TABLE_NEXT.
void start_break(pinfo *p, bool is_break) {
    int32_t jump = emit(p, OP_LABEL_JUMP);
    // Searches outward from the innermost entry and passes over ifs, so a break inside an <if>
    // leaves the nearest loop around it.
    for (int32_t k = p->control_count - 1; k >= 0; --k) {
        const kvc_control &c = p->control[k];
        if (c.kind != CTL_FOR)
            continue;
        if (c.then)
            errf(p, "misplaced <break/continue> clause");
        p->instructions[jump].operand1 = uint32_t(is_break ? c.start : c.start - 1);
        return;
    }
    errf(p, "<break/continue> not inside <for>");
}

// A variable of a context, sub or exec: global, with a prefix:name name.
void start_code_var(pinfo *p, const XML_Char **attributes) {
    const char *name = nullptr;
    bool global = false;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (named(a[0], "name")) {
            name = a[1];
        } else if (named(a[0], "scope")) {
            // The attributes are read in document order: the message can show the variable's name
            // only if name came before scope, and shows the scope's value otherwise.
            global = named(a[1], "global");
            if (!global)
                errf(p, "variable name %s only global scope allowed in sub/context", name ? name : a[1]);
        } else {
            errf(p, "unrecognised attribute");
        }
    }
    if (!name) {
        errf(p, "missing <name> for var");
        return;
    }
    // This error does not end the function: a global name without a colon is still entered below.
    if (!strchr(name, ':'))
        errf(p, "variable name %s is not of form prefix:name", name);
    if (!global) {
        errf(p, "scope=global must be specified for variable %s", name);
        return;
    }
    // The name is claimed first, so a duplicate is reported once and takes no number among the
    // globals.
    if (enter_unique(p, name, "variable %s is not globally unique"))
        enter_global(p, name);
}

// A variable of a payload filter, kept under the filter's id.
void start_filter_var(pinfo *p, const XML_Char **attributes) {
    // The scopes are counted so that exactly one must be given. "filter" and "local" mean the same
    // here, and an unknown scope counts as none.
    const char *name = nullptr;
    int global = 0, local = 0;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (named(a[0], "name")) {
            name = a[1];
            if (strchr(name, ':'))
                errf(p, "filter scoped variable '%s' does not have prefix:name form", name);
        } else if (named(a[0], "scope")) {
            global += named(a[1], "global");
            local += named(a[1], "filter") || named(a[1], "local");
        } else {
            errf(p, "unrecognised attribute");
        }
    }
    if (!name) {
        errf(p, "missing <name> for var");
        return;
    }
    // From here on the tables see only this stored form; the messages about the scope still show
    // the name as written.
    std::string stored = filter_variable_name(p, name);
    if (global + local != 1) {
        errf(p, "scope=filter|local must be specified for variable '%s'", name);
        return;
    }
    if (!enter_unique(p, stored.c_str(), "variable '%s' is not globally unique"))
        return;
    // A global is reported as an error here and entered nevertheless, under its stored name.
    if (global) {
        errf(p, "global variable '%s' must be defined in conType", name);
        enter_global(p, stored.c_str());
        return;
    }
    // The slot is counted per application type, which only an open filter supplies. Without one
    // the name stays claimed but gets no slot.
    const kvx_filter_def *f = open_filter(p);
    if (f)
        enter_connection_var(p, stored.c_str(), f->apptype);
}

// Takes a band's name or "#" with a number from 0 to 8: "#7" gives 7. Any other value is reported
// and yields the global band, so the caller carries on with band 0 after the error.
int log_band(pinfo *p, const char *value) {
    if (named(value, "uri"))
        return kLogBandUri;
    if (named(value, "sys"))
        return kLogBandSys;
    if (named(value, "global"))
        return kLogBandGlobal;
    if (value[0] == '#' && value[1]) {
        int band = int(numattr(p, "band", value + 1));
        if (band >= 0 && band <= kLogBandLast)
            return band;
    }
    errf(p, "invalid log band");
    return kLogBandGlobal;
}

// The drop and data values are held back until the loop ends, because band may follow them in the
// element. "passive" is accepted and changes nothing here.
void start_log_options(pinfo *p, const XML_Char **attributes) {
    int band = -1;
    const char *drop = nullptr, *data = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (named(a[0], "band"))
            band = log_band(p, a[1]);
        else if (named(a[0], "drop"))
            drop = a[1];
        else if (named(a[0], "data"))
            data = a[1];
        else if (!named(a[0], "passive"))
            errf(p, "unrecognised log option");
    }
    if (band < 0) {
        errf(p, "no log band specified");
        return;
    }
    uint32_t &word = p->log_bands[band];
    // Only the low bit of the value counts, and an option that was not given leaves its bit as it
    // was.
    if (drop)
        word = (numattr(p, "drop", drop) & 1) ? word | kBandDrop : word & ~kBandDrop;
    if (data)
        word = (numattr(p, "data", data) & 1) ? word | kBandData : word & ~kBandData;
}

// "|hh hh ...|" into a byte set; false when the list is not that form.
bool read_hex_set(const char *value, uint8_t set[32]) {
    // hexpipe gets the text behind the opening bar and returns how many characters are left,
    // counted from the closing bar. For "|0a 41|" that is 1 with two bytes read, so a result of 1
    // proves that the bar is the last character.
    int length = int(strlen(value));
    if (length < 2 || value[0] != '|')
        return false;
    // hexpipe refuses a byte beyond this room, so a list of more than 256 bytes is a fault, even
    // if it repeats values.
    uint8_t bytes[256];
    int count = int(sizeof bytes);
    if (hexpipe(value + 1, length - 1, bytes, &count) != 1)
        return false; // no closing bar, a fault, or text after it
    // One bit per byte value: 0x41 is 65, so it sets bit 1 of set[8]. Bits are only added, so a
    // second list for the same set extends the first, and repeated bytes do no harm.
    for (int k = 0; k < count; ++k)
        set[bytes[k] / 8] |= uint8_t(1u << (bytes[k] % 8));
    return true;
}

struct UriFlag {
    const char *name;
    uint16_t flag;
};
const UriFlag uri_flags[] = {
    {"latin1_raw", 0x4000}, {"ctrl_raw", 0x2000}, {"latin1_uri", 0x1000},
    {"latin1_query", 0x0800}, {"nocheck_traversal", 0x0400},
};
// A member pointer lets one loop store every numeric option. A new one needs only a row in the
// table below, provided its field is 16 bits wide.
struct UriNumber {
    const char *name;
    uint16_t kvx_uri_options::*field;
};
const UriNumber uri_numbers[] = {
    {"max_pathdepth", &kvx_uri_options::max_pathdepth},
    {"max_pathlen", &kvx_uri_options::max_pathlen},
    {"detect_pathdepth", &kvx_uri_options::detect_pathdepth},
    {"detect_traversal", &kvx_uri_options::detect_traversal},
    {"detect_illegalchar", &kvx_uri_options::detect_illegalchar},
    {"detect_invalidutf8", &kvx_uri_options::detect_invalidutf8},
    {"detect_invalidhex", &kvx_uri_options::detect_invalidhex},
    {"detect_uripathlen", &kvx_uri_options::detect_uripathlen},
    {"detect_disabledchar", &kvx_uri_options::detect_disabledchar},
    {"detect_doubledecode", &kvx_uri_options::detect_doubledecode},
};
// Set when a raw_disallowed list was read without fault; the other two sets have no such mark.
constexpr uint16_t kUriRawSetGiven = 0x8000;

// An attribute is tried as a byte set, then as a flag, then as a number, and is reported if none
// of them knows it. The results go into the one options block in p, so several elements add up and
// a later flag or number replaces an earlier one.
void start_uri_options(pinfo *p, const XML_Char **attributes) {
    kvx_uri_options &u = p->uri_options;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        uint8_t *set = named(a[0], "raw_disallowed")     ? u.raw_disallowed
                       : named(a[0], "uri_disallowed")   ? u.uri_disallowed
                       : named(a[0], "query_disallowed") ? u.query_disallowed
                                                         : nullptr;
        if (set) {
            if (!read_hex_set(a[1], set))
                errf(p, "invalid hex char list");
            else if (set == u.raw_disallowed)
                u.flags |= kUriRawSetGiven;
            continue;
        }
        bool known = false;
        for (const UriFlag &f : uri_flags)
            if (named(a[0], f.name)) {
                // The low bit decides: an odd value sets the flag and an even one clears it.
                u.flags = (numattr(p, a[0], a[1]) & 1) ? uint16_t(u.flags | f.flag) : uint16_t(u.flags & ~f.flag);
                known = true;
            }
        for (const UriNumber &n : uri_numbers)
            if (named(a[0], n.name)) {
                u.*n.field = uint16_t(numattr(p, a[0], a[1], 0, kU16Max));
                known = true;
            }
        if (!known)
            errf(p, "unrecognised attribute");
    }
}

void start_filter_options(pinfo *p, const XML_Char **attributes) {
    kvx_filter_def *f = open_filter(p);
    if (!f)
        return;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        // Zero stands for a name that is not one of the two reset flags and sends it on to the
        // tests below.
        uint16_t flag = named(a[0], "packet_reset")    ? kFilterPacketReset
                        : named(a[0], "message_reset") ? kFilterMessageReset
                                                       : 0;
        if (flag) {
            f->flags = (numattr(p, a[0], a[1]) & 1) ? uint16_t(f->flags | flag) : uint16_t(f->flags & ~flag);
        } else if (named(a[0], "debug_mode")) {
            f->flags |= kFilterDebug;
            p->scope |= kScopeDebug;
        } else {
            errf(p, "unrecognised attribute");
        }
    }
}

// Two decimal numbers "n,m" into both distances, or one number into both; 16 bits each.
void read_distances(pinfo *p, const char *name, const char *value, kvx_rule *r) {
    // These strtoll calls only find out whether the value has the form n,m; the numbers that are
    // stored come from numattr with its range check. "4,12" gives 4 and 12, while "6" gives 6 for
    // both.
    char *comma = nullptr, *end = nullptr;
    strtoll(value, &comma, 10);
    bool pair = comma != value && *comma == ',';
    if (pair)
        strtoll(comma + 1, &end, 10);
    // Digits must follow the comma. A value such as "5," is not a pair and goes to numattr whole,
    // as a single number.
    if (pair && end != comma + 1) {
        r->distmin = uint16_t(numattr(p, name, value, 0, kU16Max, 10));
        r->distmax = uint16_t(numattr(p, name, comma + 1, 0, kU16Max, 10));
    } else {
        r->distmin = r->distmax = uint16_t(numattr(p, name, value, 0, kU16Max));
    }
}

// The pattern and the event name are only remembered here. Both are handled after the last
// attribute, because tag, distances and flags may follow them and the pattern compiler needs those
// in the record.
void read_rule_attribute(pinfo *p, kvx_rule *r, int *tag, const char **pattern, const char **event, const char *name,
                         const char *value) {
    if (named(name, "pat")) {
        *pattern = value;
    } else if (named(name, "event")) {
        *event = value;
    } else if (named(name, "state")) {
        r->state = uint8_t(numattr(p, name, value, 0, kU8Max));
    } else if (named(name, "cmask")) {
        // The old four bits are cleared first, so the attribute replaces the filter's default
        // instead of mixing with it. Only the low four bits of the value are kept: 0x12 is stored
        // as 2.
        r->flags = (r->flags & ~(0xfu << kCmaskShift)) | ((uint32_t(numattr(p, name, value)) & 0xf) << kCmaskShift);
    } else if (named(name, "ctest")) {
        r->flags = (r->flags & ~(0xfu << kCtestShift)) | ((uint32_t(numattr(p, name, value)) & 0xf) << kCtestShift);
    } else if (named(name, "distmin")) {
        r->distmin = uint16_t(numattr(p, name, value, 0, kU16Max));
    } else if (named(name, "distmax") || named(name, "within")) {
        // parsepat later adds the pattern's length to a distance that is not zero: a distmax of 10
        // with a pattern of 4 bytes ends as 14.
        r->distmax = uint16_t(numattr(p, name, value, 0, kU16Max));
    } else if (named(name, "gap")) {
        // The class letter follows its backslash; a shorter value has none.
        int code = value[0] && value[1] ? getclass(static_cast<unsigned char>(value[1])) : -1;
        // An unknown letter and a value of fewer than two characters both arrive as -1. A gap of
        // "\d" stores 2.
        if (code < 1)
            errf(p, "invalid gap class");
        else
            r->gap = uint8_t(code);
    } else if (named(name, "dist")) {
        read_distances(p, name, value, r);
    } else if (named(name, "offset")) {
        read_distances(p, name, value, r);
        // The flag makes the pattern compiler take one off each nonzero distance after it has
        // added the length: offset 5 with a pattern of 3 bytes ends as 7.
        r->flags |= kRuleOffsets;
    } else if (named(name, "case")) {
        r->flags = (numattr(p, name, value) & 1) ? r->flags | kRuleCase : r->flags & ~kRuleCase;
    } else if (named(name, "reverse")) {
        *tag = get_tag(p, "bwd");
    } else if (named(name, "tag")) {
        *tag = get_tag(p, value);
    } else {
        errf(p, "unrecognised attribute\n");
    }
}

// Builds the record on the stack and stores it only when tag, defaults and attributes are settled.
// The position is kept in p (rule_tag, rule_index, rule_records), from which end_rule later counts
// the records. An event rule goes into an array of its own.
void start_rule(pinfo *p, const XML_Char *element, const XML_Char **attributes) {
    kvx_rule r = {};
    // The rule's code begins at the next instruction to be emitted. end_rule compares this with
    // the count to see whether any code followed.
    r.code = uint32_t(p->instructions.count);
    p->erfu.rule++;
    // The uri elements win over the filter's own tag, and that wins over the direction the element
    // names. A tag or reverse attribute, read later, replaces them all.
    int tag = named(element, "uri")        ? kTagUri
              : named(element, "uriquery") ? kTagUriQuery
              : p->tag != 0                ? p->tag
              : named(element, "bwd") || named(element, "rev") ? kTagBackward
                                                               : kTagForward;
    bool init = named(element, "init");
    bool counter = false;
    if (init)
        r.flags |= kRuleInit;
    // While a counter is pending the next rule must be its <counter>. Another element is reported
    // but still handled as the counter, on the pending tag.
    if (p->counter_pending) {
        if (!named(element, "counter"))
            errf(p, "missing counter");
        counter = true;
        tag = p->pending_counter_tag;
    } else if (named(element, "counter")) {
        errf(p, "counter without rule");
        return;
    }
    p->scope |= kScopeRule;
    // An element without attributes that is neither init nor counter starts no rule: the scope bit
    // is taken back and the rule fields of p keep their values.
    if (!attributes[0] && !init && !counter) {
        p->scope &= ~kScopeRule;
        return;
    }
    p->rule_init_or_counter = init || counter;
    p->rule_code = r.code;
    // Stays -1 until a record is stored, so after an undefined event name end_rule counts no
    // records and current_payload_rule returns null.
    p->rule_index = -1;
    p->rule_records = 0;
    p->rule_is_event = false;

    const kvx_filter_def *f = open_filter(p);
    uint16_t type = f ? f->apptype : 0;
    uint8_t type_flags = type < KVX_APPTYPES ? p->apptype_flags[type] : 0;
    r.filter = f ? f->ordinal : 0;
    r.apptype = uint8_t(type);
    r.state = uint8_t(p->filter_state);
    // The filter's defaults must go in before the attributes are read, since state, cmask and
    // ctest attributes replace them.
    r.flags |= ((p->filter_cmask & 0xf) << kCmaskShift) | ((p->filter_ctest & 0xf) << kCtestShift);
    const char *pattern = nullptr, *event = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2)
        read_rule_attribute(p, &r, &tag, &pattern, &event, a[0], a[1]);

    // A distmax of zero means that no limit was given.
    if (r.gap && !r.distmax)
        errf(p, "must specify (max)distance constraint with gap");
    if (type_flags & APPTYPE_TCP)
        r.flags |= kRuleTypeTcp;
    if (type_flags & APPTYPE_UDP)
        r.flags |= kRuleTypeUdp;
    // Records on the type's first connection-type rule which directions have patterns; an init
    // rule marks both. This must run before the inbound shift below: with tag 6 or 7 a pattern
    // would match neither direction and leave no mark.
    if (p->conntype_rules.count > 0 && type < KVX_APPTYPES) {
        uint32_t first = p->tables->apptype_first_conntype_rule[type];
        uint16_t mark = 0;
        if (pattern)
            mark = tag == kTagForward ? kConntypeForwardPatterns : tag == kTagBackward ? kConntypeBackwardPatterns : 0;
        else if (init)
            mark = kConntypeForwardPatterns | kConntypeBackwardPatterns;
        if (mark && first < uint32_t(p->conntype_rules.count))
            p->conntype_rules[int32_t(first)].flags |= mark;
    }
    // Moves the two directions of an inbound type to tags of their own, 0 to 6 and 1 to 7, but
    // only if the filter names no tag itself.
    if ((tag == kTagForward || tag == kTagBackward) && p->tag == 0 && (type_flags & APPTYPE_INBOUND))
        tag += kInboundTagShift;
    p->rule_tag = tag;
    if (tag > p->max_tag)
        p->max_tag = tag;
    kvc_tag_rules &rules = p->tags[tag];
    if (init)
        rules.init_rules++;

    if (event) {
        int index = smap_find(&p->event_map, event);
        if (index < 0)
            errf(p, "event name '%s' not defined", event);
        if (pattern)
            errf(p, "pattern cannot be specified for event rule");
        p->scope |= kScopeEventRule;
        p->rule_is_event = true;
        if (index >= 0) {
            // In an event rule this field holds the index of the event and not an offset into the
            // payload pool. The record is counted at once, unlike a tag's records.
            r.pattern = uint32_t(index);
            *p->event_rules.add() = r;
            p->rule_index = p->event_rules.count - 1;
        }
        return;
    }

    *rules.rules.spare() = r;
    // The record just written lies behind the counted ones, so the count is its index. It stays
    // uncounted until end_rule, while parsepat may append further segments after it and raise
    // rule_records.
    p->rule_index = rules.rules.count;
    p->rule_records = 1;
    // Ties the pending counter to this rule and settles it. An init element leaves the counter
    // pending.
    if (!init && counter) {
        rules.counter_rule[p->pending_counter] = p->rule_index;
        p->counter_pending = false;
    }
    if (pattern) {
        rules.rules[p->rule_index].pattern = addstr_nt(p, pattern);
        parsepat(p, pattern, int(strlen(pattern)), 0, 0);
        // Looked up again because parsepat may have moved the array while appending segments.
        const kvx_rule &last = rules.rules.data[p->rule_index + p->rule_records - 1];
        // Gives back the part of the raw text that the compiled bytes do not need: a\x41b takes 6
        // characters but compiles to 3 bytes, so the pool ends 3 bytes behind the pattern's
        // offset. The minimum keeps the pool from growing here.
        p->tables->strings_size = std::min(p->tables->strings_size, last.pattern + last.length);
    }
}

using ElementStart = void (*)(pinfo *p, const XML_Char **attributes);

// The start index also serves as the label key for the jumps out of the branches; then is 0
// because no <then> has been seen.
void start_if(pinfo *p, const XML_Char **) { control_push(p, CTL_IF, p->instructions.count, 0); }
void start_then_element(pinfo *p, const XML_Char **) { start_then(p); }
void start_else_element(pinfo *p, const XML_Char **) { start_else(p, false); }
void start_elseif_element(pinfo *p, const XML_Char **) { start_else(p, true); }
void start_break_element(pinfo *p, const XML_Char **) { start_break(p, true); }
void start_continue_element(pinfo *p, const XML_Char **) { start_break(p, false); }

// Elements of code in both parse states, in the order they are compared.
const kvc_element control_elements[] = {
    {"if", false, start_if},
    {"then", false, start_then_element},
    {"else", false, start_else_element},
    {"elseif", false, start_elseif_element},
    {"for", false, start_for},
    {"break", false, start_break_element},
    {"continue", false, start_continue_element},
};

// Elements of payload filters besides the rules.
const kvc_element filter_elements[] = {
    {"var", false, start_filter_var},
    {"log_options", false, start_log_options},
    {"urioptions", false, start_uri_options},
    {"filter_options", false, start_filter_options},
    {"SystemSetting", false, parse_system_setting},
};

} // namespace

// The format must take the name as its only argument. Callers enter the variable elsewhere only on
// true, so a name that is taken or finds no memory goes no further.
bool enter_unique(pinfo *p, const char *name, const char *not_unique) {
    int added = smap_add(&p->var_names, name, 0);
    if (added == -1)
        errf(p, not_unique, name);
    else if (added == -2)
        errf(p, "out of memory");
    return added == 0;
}

// The variable's number is the count before it is added, and the count grows only on success, so
// the numbers run on without gaps.
void enter_global(pinfo *p, const char *name) {
    if (smap_add(&p->global_vars, name, p->global_var_count) != 0)
        errf(p, "duplicate var definition %s", name);
    else
        p->global_var_count++;
}

void enter_connection_var(pinfo *p, const char *name, int32_t type) {
    if (type < 0 || type >= KVX_APPTYPES)
        return;
    // Slots are numbered from 0 within each type: a type's third variable gets slot 2. A duplicate
    // returns before the counter moves and uses none up.
    int slot = int(p->apptype_var_slots[type]);
    if (smap_add(&p->conn_var_slots, name, slot) != 0) {
        errf(p, "duplicate var definition %s", name);
        return;
    }
    smap_add(&p->conn_var_types, name, type);
    p->apptype_var_slots[type]++;
}

// Returns the entry only while a <then> branch is open. The three refusals follow the then field:
// no if on top, 0 for a missing <then>, and start for an else already seen.
kvc_control *if_for_else(pinfo *p) {
    kvc_control *c = open_if(p);
    if (!c)
        errf(p, "else/elsif not directly inside <if>");
    else if (c->then == 0)
        errf(p, "else without preceding <then> clause");
    else if (c->then == c->start)
        errf(p, "extraneous else clause");
    else
        return c;
    return nullptr;
}

bool is_rule_element(const char *name) {
    for (const char *e : rule_elements)
        if (named(name, e))
            return true;
    return false;
}

// The control elements are tried first because both parse states share them. Code then accepts
// only var, while a payload filter goes on to its options and finally to the rule elements.
void parsePayloadFilter(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    if (start_element(p, control_elements, sizeof control_elements / sizeof control_elements[0], name, attributes))
        return;
    if (p->state == PS_CODE) {
        if (named(name, "var"))
            start_code_var(p, attributes);
        else
            errf(p, "unrecognised element %s", name);
        return;
    }
    if (start_element(p, filter_elements, sizeof filter_elements / sizeof filter_elements[0], name, attributes))
        return;
    if (is_rule_element(name))
        start_rule(p, name, attributes);
    else
        errf(p, "unexpected element");
}

kvc_close_result end_rule(pinfo *p) {
    p->scope &= ~kScopeRule;
    kvc_tag_rules &tag = p->tags[p->rule_tag];
    // This is where the records become visible: a rule at index 4 with three segments sets the
    // count to 7. Event rules are left out, since they were counted when they were added.
    if (!(p->scope & kScopeEventRule) && p->rule_index >= 0 && !p->rule_is_event)
        tag.rules.count = p->rule_index + p->rule_records;
    p->scope &= ~kScopeEventRule;
    if (p->rule_init_or_counter)
        tag.init_counter_rules++;
    // A target must be the index of an existing instruction, so one that equals the count is
    // refused too.
    if (p->max_jump_target >= uint32_t(p->instructions.count))
        errf(p, "jump outside instruction block");
    if (p->rule_code == uint32_t(p->instructions.count))
        notef(p, "rule does not have code block");
    p->filter_rules++;
    end_code(p);
    // With the index back at -1, current_payload_rule returns null until the next rule is stored.
    p->rule_index = -1;
    p->rule_records = 0;
    p->rule_is_event = false;
    p->rule_init_or_counter = false;
    return KVC_CLOSE_ENDED;
}

// Resolves the exits of the construct. With the closing NOP at 25, both the label and the IFTHEN
// of a last branch without else lead to 26.
kvc_close_result end_if(pinfo *p) {
    kvc_control *c = control_top(p);
    if (!c) {
        errf(p, "closed element without matching start");
        return KVC_CLOSE_REFUSED;
    }
    // Also catches an <elseif> that got no <then>, since start_else puts the field back to 0. A
    // refusal leaves the entry on the stack.
    if (c->then == 0) {
        errf(p, "missing <then> clause");
        return KVC_CLOSE_REFUSED;
    }
    int32_t after = emit(p, OP_NOP) + 1;
    kvx_instruction *ifthen = instruction_at(p, c->then);
    // When then equals start an else was seen, and start_else has already given the last IFTHEN
    // its target.
    if (c->then != c->start && ifthen)
        ifthen->operand1 = uint32_t(after);
    set_label(p, c->start, after);
    control_pop(p);
    return KVC_CLOSE_BLOCK;
}

// Lays the end of the loop behind its body. For a loop with start 11 and a body ending at 19,
// TABLE_NEXT takes 20, the jump back to 11 takes 21 and TABLE_ENDFOR takes 22; continue (key 10)
// then leads to 20 and break (key 11) to 22.
kvc_close_result end_for(pinfo *p) {
    kvc_control *c = control_top(p);
    if (!c) {
        errf(p, "closed element without matching start");
        return KVC_CLOSE_REFUSED;
    }
    if (c->kind != CTL_FOR) {
        errf(p, "misplace end of <for> construct");
        return KVC_CLOSE_REFUSED;
    }
    int32_t start = c->start;
    control_pop(p);
    const kvx_instruction *first = instruction_at(p, start - 1);
    if (!first || !instruction_at(p, start))
        return KVC_CLOSE_BLOCK; // a loop of a type definition: no instructions of its own
    set_label(p, start - 1, p->instructions.count);
    // TABLE_NEXT works on the same registers as TABLE_FIRST, so the whole instruction is copied
    // and only the opcode changes. The copy is made before growops is called, and first is not
    // read after it.
    kvx_instruction next = *first;
    next.opcode = OP_TABLE_NEXT;
    *growops(p) = next;
    p->instructions.count++;
    // Goes back to the IFTHEN and not to the TABLE_FIRST, which would begin the walk again.
    emit(p, OP_JUMP, uint32_t(start));
    set_label(p, start, p->instructions.count);
    int32_t endfor = emit(p, OP_TABLE_ENDFOR);
    kvx_instruction &loop = p->instructions[start];
    p->instructions[endfor].operand_flags = uint16_t(loop.operand_flags & (0xfu << kDestShift));
    // Fills in the operand that start_for left at 0: when no entry is left, the test leads to the
    // TABLE_ENDFOR.
    loop.operand1 = uint32_t(endfor);
    return KVC_CLOSE_BLOCK;
}

// With kControlDepth entries on the stack the push is refused, an error is reported and the stack
// stays as it was.
bool control_push(pinfo *p, int32_t kind, int32_t start, int32_t then) {
    if (p->control_count == kControlDepth) {
        errf(p, "nesting too deep");
        return false;
    }
    p->control[p->control_count++] = {kind, start, then};
    return true;
}

kvc_control *control_top(pinfo *p) { return p->control_count > 0 ? &p->control[p->control_count - 1] : nullptr; }

void control_pop(pinfo *p) {
    if (p->control_count > 0)
        p->control_count--;
}

// For a pattern of several segments this is the first record. The pointer leads into an array that
// moves when records are added, so it must not be kept across that.
kvx_rule *current_payload_rule(pinfo *p) {
    if (p->rule_index < 0)
        return nullptr;
    return p->rule_is_event ? &p->event_rules.data[p->rule_index] : &p->tags[p->rule_tag].rules.data[p->rule_index];
}
