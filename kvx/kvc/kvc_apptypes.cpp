// Filter compiler: application types and SSL configurations. Each element adds connection-type
// rules; an element without "more" completes its type, which then either merges into an earlier
// type with an equivalent rule list (cmp_contype decides) or takes the next internal number. That
// number never passes 255, so every type stays inside the 256-entry per-type tables.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "kvc.h"

namespace {

// Connection-type rule flags.
constexpr uint16_t kRuleSsl = 0x8000;
constexpr uint16_t kRuleInbound = 0x4000;
constexpr uint16_t kRuleTcp = 0x2000;
constexpr uint16_t kRuleUdp = 0x1000;
constexpr uint16_t kRuleIcmp = 0x0800;
constexpr uint16_t kRuleSslUmKey = 0x0100;
// Set by complete_type on every rule of a type that covers more than kManyPorts ports.
constexpr uint16_t kRuleManyPorts = 0x0080;
constexpr uint16_t kRuleHttpFom = 0x0040;

constexpr uint64_t kManyPorts = 10000;
constexpr int32_t kTooManyTypes = 255; // the first internal type that the tables cannot take
constexpr uint32_t kAllPortsHigh = 65535;
// analyze_contypes clips ranges to this port, so port 65535 itself is not examined.
constexpr uint32_t kLastCheckedPort = 65534;
// Applies to TCP and UDP separately, and to each direction separately.
constexpr int kMaxTypesPerPort = 16;

// Indexes into init_code_start.
enum { FWD = 0, BWD = 1 };

bool named(const char *name, const char *wanted) { return strcmp(name, wanted) == 0; }

// The casts bring the result back to 16 bits after integer promotion. Passing false clears the
// flag, so an attribute can undo a default set before it was read.
void set_flag(uint16_t *flags, uint16_t flag, bool on) { *flags = on ? uint16_t(*flags | flag) : uint16_t(*flags & ~flag); }

// Guards each use of a type as a table index; it also rejects -1, the value for no current type.
bool type_in_tables(int32_t type) { return type >= 0 && type < KVX_APPTYPES; }

void statistics(const char *format, int a, int b) {
    if (kvc_statsfp)
        fprintf(kvc_statsfp, format, a, b);
}

// What the attributes of one element gave.
struct Element {
    // Zeroed before the attributes are read, so a port or id that was not given reads as 0. The
    // has_ fields tell a missing attribute from one given as 0.
    kvx_conntype_rule rule;
    bool more;
    bool has_ctype;
    // The number from the ctype attribute. complete_type maps it to the internal type number
    // through apptype_ids.
    int32_t manager_id;
    bool has_port;
    bool has_dynport_id;
    uint32_t dynport_id;
    // Points into the parser's attribute array, so it must not be kept after the start handler
    // returns.
    const char *dynamic_port;
};

void read_specific_ip(pinfo *p, kvx_conntype_rule *r, const char *value) {
    uint8_t address[16], mask[16];
    const char *rest = parseIpv4(p, value, address, mask);
    if (!rest || *rest) {
        errf(p, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
        return;
    }
    if (mask[0] != 0xff || mask[1] != 0xff || mask[2] != 0xff || mask[3] != 0xff) {
        errf(p, "mask not allowed, exact ip address is required");
        return;
    }
    // The host number: the image writer puts it into the file as the bytes a.b.c.d.
    r->specific_ip = uint32_t(address[0]) << 24 | uint32_t(address[1]) << 16 | uint32_t(address[2]) << 8 | address[3];
}

void read_name(pinfo *p, kvx_conntype_rule *r, const char *value) {
    free(p->erfu.apptype);
    p->erfu.apptype = xstrdup(value);
    uint32_t at = addstr_nt(p, value);
    // The pool offset of the name becomes operand1 of the latest instruction, so that instruction
    // must already have been emitted when the name is read.
    if (p->instructions.count > 0)
        p->instructions[p->instructions.count - 1].operand1 = at;
    if (named(value, "http fom"))
        r->flags |= kRuleHttpFom;
}

void read_port(pinfo *p, Element *e, const char *value) {
    int low = 0, high = 0;
    // The number of values read tells the two forms apart: "80-90" gives 2 and the range 80 to 90,
    // "80" gives 1 and the range 80 to 80. Text that doesn't start with a number gives less than 1
    // and leaves has_port false.
    int n = sscanf(value, "%d-%d", &low, &high);
    if (n < 1) {
        errf(p, "error parsing port/port range");
        return;
    }
    e->rule.port_low = uint32_t(low);
    e->rule.port_high = uint32_t(n == 2 ? high : low);
    e->has_port = true;
}

// Applies one attribute to the element. Names not listed here are passed over without an error,
// and when two attributes touch the same field the later one wins.
void read_attribute(pinfo *p, Element *e, const char *name, const char *value) {
    kvx_conntype_rule &r = e->rule;
    if (strcasecmp(name, "specificIP") == 0)
        read_specific_ip(p, &r, value);
    else if (named(name, "inbound"))
        set_flag(&r.flags, kRuleInbound, numattr(p, name, value) & 1);
    else if (named(name, "more"))
        e->more = boolattr(value);
    else if (named(name, "sslUmKey"))
        set_flag(&r.flags, kRuleSslUmKey, boolattr(value));
    else if (named(name, "id"))
        r.ssl_id = uint32_t(numattr(p, name, value));
    else if (named(name, "interfaces"))
        r.interfaces = int32_t(numattr(p, name, value));
    else if (named(name, "icmp_type")) {
        // The presence of the attribute marks the rule as ICMP whatever its value, and check_ports
        // then skips the port checks.
        r.flags |= kRuleIcmp;
        r.icmp_type = uint16_t(numattr(p, name, value, 0, kU16Max));
    } else if (named(name, "ctype")) {
        e->has_ctype = true;
        e->manager_id = int32_t(numattr(p, name, value));
    } else if (named(name, "kvn_id")) {
        e->has_dynport_id = true;
        e->dynport_id = uint32_t(numattr(p, name, value));
    } else if (named(name, "name"))
        read_name(p, &r, value);
    else if (named(name, "udp"))
        set_flag(&r.flags, kRuleUdp, numattr(p, name, value) & 1);
    else if (named(name, "tcp"))
        set_flag(&r.flags, kRuleTcp, numattr(p, name, value) & 1);
    else if (named(name, "dynamic_port"))
        e->dynamic_port = value;
    else if (named(name, "port"))
        read_port(p, e, value);
}

// The first rule of a type fixes its direction and later rules must agree with it. The TCP and UDP
// bits add up instead, so a type with one TCP rule and one UDP rule ends with both.
void record_direction(pinfo *p, int32_t type, uint16_t rule_flags) {
    if (!type_in_tables(type))
        return;
    uint8_t &flags = p->apptype_flags[type];
    bool inbound = rule_flags & kRuleInbound;
    if (!(flags & APPTYPE_DIRECTION_KNOWN))
        flags |= uint8_t(APPTYPE_DIRECTION_KNOWN | (inbound ? APPTYPE_INBOUND : 0));
    else if (bool(flags & APPTYPE_INBOUND) != inbound)
        errf(p, "not all conType with same ctype are in the same direction");
    if (rule_flags & kRuleTcp)
        flags |= APPTYPE_TCP;
    if (rule_flags & kRuleUdp)
        flags |= APPTYPE_UDP;
}

// The dynamic-port number the rule gets, 0 for none.
uint32_t take_dynamic_port(pinfo *p, const Element &e, int32_t type) {
    if (!e.has_dynport_id)
        errf(p, "dynamic port but no dport_id defined");
    // A known name gets no second number. It is accepted again for the type that already holds it,
    // and the result 0 tells the caller to add no dynamic-port rule.
    int number = smap_find(&p->dynport_names, e.dynamic_port);
    if (number >= 0) {
        if (!type_in_tables(type) || p->apptype_dynport[type] != uint32_t(number))
            errf(p, "duplicate dynamic port definition");
        return 0;
    }
    // A name that drule_alloc referenced first keeps the number it was given there.
    number = smap_del(&p->dynport_forward, e.dynamic_port);
    // No forward reference was waiting for this name, so it takes the next unused number.
    if (number < 0)
        number = p->next_dynport++;
    if (smap_add(&p->dynport_names, e.dynamic_port, number) == -2)
        errf(p, "out of memory");
    if (type_in_tables(type))
        p->apptype_dynport[type] = uint32_t(number);
    // The two words form a pair, id first and then the number; dynport_ids keeps the same link for
    // lookup by number.
    if (e.has_dynport_id) {
        *p->dynport_words.add() = e.dynport_id;
        *p->dynport_words.add() = uint32_t(number);
        imap_add(&p->dynport_ids, number, int(e.dynport_id));
    }
    return uint32_t(number);
}

void check_ports(pinfo *p, const Element &e) {
    const kvx_conntype_rule &r = e.rule;
    if (r.flags & kRuleIcmp)
        return;
    if (e.has_port && !(r.flags & (kRuleTcp | kRuleUdp)))
        errf(p, "tcp or udp required for port range");
    // Refuses a reversed range and also 0 to 0, which is what remains when no port attribute was
    // given.
    if (r.port_high < r.port_low || (r.port_low == 0 && r.port_high == 0))
        errf(p, "invalid port range");
}

void check_ssl_config(pinfo *p, const Element &e) {
    const kvx_conntype_rule &r = e.rule;
    // A configuration bound to one address must name a single port.
    if (r.specific_ip && r.port_low != r.port_high)
        errf(p, "port range not supported for ssl config with specificip");
    if (r.ssl_id == 0)
        errf(p, "ssl config id cannot be 0");
    if (e.has_ctype)
        errf(p, "ssl config ctype should not be specified");
}

// Both ends count, so 80 to 89 gives 10. The sum is made in 64 bits because the full 32-bit range
// plus one would wrap to 0; a reversed range counts as 0.
uint64_t ports_of(const kvx_conntype_rule &r) {
    return r.port_high >= r.port_low ? uint64_t(r.port_high) - r.port_low + 1 : 0;
}

// A rule without ctype names ports of a type that the preload file brought: the first one empties
// the rules, so it is refused while this run's own rules are there to lose.
bool preloaded_type_rule(pinfo *p, Element *e) {
    // There must be a type to attach the rule to. Once preload_ctype is set the list has already
    // been restarted, so the test of apptype_count no longer applies.
    if (p->conntype_rules.count == 0 || (!p->preload_ctype && p->apptype_count <= 1)) {
        errf(p, "no ctype specified");
        return false;
    }
    if (!p->preload_ctype) {
        if (p->own_conntype_rules) {
            errf(p, "conType without ctype must precede every conType with ctype");
            return false;
        }
    }
    // The new rule takes its type, its "http fom" flag and both code addresses from rule 0. This
    // has to happen before append_preloaded_type_rule empties the list, or the link to the loaded
    // type would be lost.
    const kvx_conntype_rule first = p->conntype_rules[0];
    e->rule.apptype = first.apptype;
    set_flag(&e->rule.flags, kRuleHttpFom, first.flags & kRuleHttpFom);
    e->rule.fwd_code = first.fwd_code;
    e->rule.bwd_code = first.bwd_code;
    return true;
}

void append_preloaded_type_rule(pinfo *p, const kvx_conntype_rule &rule) {
    // Done once, for the first such rule. The keys in ctypes are index ranges into conntype_rules,
    // so they must go together with the rules they point at.
    if (!p->preload_ctype) {
        p->conntype_rules.count = 0;
        p->ctypes.entries.clear();
        p->preload_ctype = true;
    }
    add_ctype(&p->conntype_rules, rule);
    // Moves the start past the rule just added, so that the next type with a ctype doesn't count
    // it as its own.
    p->apptype_first_rule = p->conntype_rules.count;
}

// Code given inside an earlier element of the type sits on the type's first rule; a merged type
// takes it over where it has none of its own.
void take_over_code(pinfo *p, uint32_t code, uint32_t *into, const char *direction, int manager_id, int existing) {
    // Address 0 stands for no code.
    if (!code)
        return;
    if (*into)
        errf(p, "%s init code of kvn_ctype %d given before its last conType, which merges it into ctype %d",
             direction, manager_id, existing);
    else
        *into = code;
}

// Closes the list of rules gathered since apptype_first_rule: sorts it, looks for an equivalent
// earlier list, then either drops the new rules or records them under the type's number. The sort
// must come before ctmap_add, because cmp_contype compares the lists position by position.
void complete_type(pinfo *p, const Element &e, int32_t type, bool ssl) {
    Array<kvx_conntype_rule> &rules = p->conntype_rules;
    const int32_t first = p->apptype_first_rule, count = rules.count - first;
    p->apptype_more = false;
    if (count <= 0)
        return;
    // Init code belongs to the first position of the list, not to a particular rule. Sorting may
    // move the rule that carries it, so both addresses are saved, cleared everywhere and put back
    // on whichever rule is now first.
    const uint32_t fwd = rules[first].fwd_code, bwd = rules[first].bwd_code;
    qsort(&rules[first], size_t(count), sizeof(kvx_conntype_rule), cmp_contype_rule);
    for (int32_t i = first; i < rules.count; ++i)
        rules[i].fwd_code = rules[i].bwd_code = 0;
    rules[first].fwd_code = fwd;
    rules[first].bwd_code = bwd;
    // SSL configurations share slot 0, in the port count as well as in the first-rule table.
    const int32_t slot = ssl ? 0 : type;
    if (type_in_tables(slot) && p->apptype_ports[slot] > kManyPorts)
        for (int32_t i = first; i < rules.count; ++i)
            rules[i].flags |= kRuleManyPorts;

    // A non-null result is the earlier equivalent list. The new rules are cut off again and
    // apptype_first_rule stays where it is, so the next type reuses the same place.
    if (const ctmap::key *same = ctmap_add(&p->ctypes, first, count)) {
        kvx_conntype_rule &kept = rules[same->first];
        const int existing = kept.apptype;
        rules.count = first;
        imap_add(&p->apptype_ids, e.manager_id, existing);
        // Code in the rest of this element now goes to the type that was kept.
        p->current_apptype = existing;
        // apptype_count was not advanced, so the next type gets this same number and must not
        // inherit the flags, ports or dynamic port gathered for the merged one.
        if (type_in_tables(type)) {
            p->apptype_flags[type] = 0;
            p->apptype_ports[type] = 0;
            p->apptype_dynport[type] = 0;
        }
        take_over_code(p, fwd, &kept.fwd_code, "fwd", e.manager_id, existing);
        take_over_code(p, bwd, &kept.bwd_code, "bwd", e.manager_id, existing);
        statistics("compressing kvn_ctype %d to equivalent ctype %d (internal)\n", e.manager_id, existing);
        return;
    }
    p->tables->apptype_first_conntype_rule[slot] = uint32_t(first);
    p->apptype_first_rule = rules.count;
    if (ssl) {
        p->apptype_ports[0] = 0; // type 0 counts the ports of one SSL configuration at a time
        return;
    }
    statistics("mapping kvn_ctype %d to internal ctype %d (internal)\n", e.manager_id, type);
    if (imap_add(&p->apptype_ids, e.manager_id, type) != 0)
        errf(p, "duplicate or out of order contype definitions");
    // Each type past the last one the tables hold reports again, under the same number.
    if (type >= kTooManyTypes)
        errf(p, "too many application types");
    else
        p->apptype_count = type + 1;
}

// Handles both kinds of element: collect the attributes, choose the type, check, add the rules,
// then wait for more or complete the type. SSL configurations use type 0, a rule without ctype
// uses the preloaded type, and other rules use the number apptype_count is about to give out.
void start_rule_element(pinfo *p, const XML_Char **attributes, bool ssl) {
    Element e = {};
    e.rule.interfaces = -1;
    // Set before the attributes are read, so inbound or tcp given as 0 can still clear these
    // defaults.
    if (ssl)
        e.rule.flags = kRuleSsl | kRuleInbound | kRuleTcp;
    // State and scope change before the first possible return, because close_apptype undoes both
    // even for an element that was refused.
    p->state = PS_APPTYPE;
    scope_enter(p);
    p->current_apptype = -1;
    for (const XML_Char **a = attributes; a[0]; a += 2)
        read_attribute(p, &e, a[0], a[1]);

    kvx_conntype_rule &r = e.rule;
    const bool preloaded = !ssl && !e.has_ctype;
    if (preloaded && !preloaded_type_rule(p, &e))
        return;
    const int32_t type = ssl ? 0 : preloaded ? int32_t(r.apptype) : p->apptype_count;
    // Type 0 is shared by all SSL configurations, so no common direction is recorded for it.
    if (!ssl)
        record_direction(p, type, r.flags);
    uint32_t dynport = e.dynamic_port ? take_dynamic_port(p, e, type) : 0;
    check_ports(p, e);
    if (ssl)
        check_ssl_config(p, e);
    if (preloaded) {
        append_preloaded_type_rule(p, r);
        p->current_apptype = type;
        return;
    }

    r.apptype = uint16_t(type);
    uint64_t ports = 0;
    // With a new dynamic port, the range 0 to 65535 is left out and the dynamic rule stands alone.
    // With port 80 instead, two rules are added: 80 to 80 and the dynamic one.
    if (!dynport || !(r.port_low == 0 && r.port_high == kAllPortsHigh)) {
        add_ctype(&p->conntype_rules, r);
        ports = ports_of(r);
    }
    if (dynport) {
        kvx_conntype_rule d = r;
        // The assigned number takes the place of a real port. Such a rule doesn't add to the
        // type's port count.
        d.port_low = d.port_high = dynport;
        add_ctype(&p->conntype_rules, d);
    }
    // Adds up over all elements of the type; complete_type compares the total with kManyPorts.
    if (type_in_tables(type))
        p->apptype_ports[type] += ports;
    p->own_conntype_rules = true;
    // Must be set before complete_type, which may replace it with the type merged into. SSL
    // configurations get -1, so type_first_rule finds no rule to hang code on.
    p->current_apptype = ssl ? -1 : type;
    if (e.more) {
        p->apptype_more = true;
        return;
    }
    complete_type(p, e, type, ssl);
}

// The rule that holds the type's initialisation code: the first rule of the type.
kvx_conntype_rule *type_first_rule(pinfo *p) {
    const int32_t type = p->current_apptype;
    if (!type_in_tables(type))
        return nullptr;
    // While more elements are expected the type has no entry in the table yet, so the start of the
    // open list is used. After completion the table is right, including for a merged type.
    int64_t index = p->apptype_more ? p->apptype_first_rule : int64_t(p->tables->apptype_first_conntype_rule[type]);
    return index >= 0 && index < p->conntype_rules.count ? &p->conntype_rules[int32_t(index)] : nullptr;
}

// Newer code runs first and continues into the code given before it.
kvc_close_result close_init_code(pinfo *p, int direction) {
    // The start was noted by parseConType when the element opened. It is reset at once, so a
    // second close finds -1 and does nothing.
    const int32_t start = p->init_code_start[direction];
    p->init_code_start[direction] = -1;
    if (start < 0)
        return KVC_CLOSE_BLOCK;
    // No instruction was added between start and close.
    if (p->instructions.count == start) {
        errf(p, direction == FWD ? "empty fwd init code" : "empty bwd init code");
        return KVC_CLOSE_BLOCK;
    }
    if (kvx_conntype_rule *first = type_first_rule(p)) {
        uint32_t &code = direction == FWD ? first->fwd_code : first->bwd_code;
        // If fwd code at 10 is followed by another block at 20, the second block ends with a jump
        // to 10 and fwd_code becomes 20. The jump has to be emitted before end_code finishes the
        // block.
        if (code)
            emit(p, OP_JUMP, code);
        code = uint32_t(start);
    }
    end_code(p);
    return KVC_CLOSE_ENDED;
}

void start_sub(pinfo *p, const XML_Char **attributes) {
    const char *name = name_only(p, attributes);
    // Entered before the name is checked, so that the close has a scope to leave even when the sub
    // is refused.
    scope_enter(p);
    if (!name) {
        errf(p, "missing <name> for sub");
        return;
    }
    // The sub's address is the index of the next instruction, so nothing may be emitted between
    // this point and its body.
    int added = smap_add(&p->subs, name, p->instructions.count);
    if (added == -1)
        errf(p, "duplicate sub definition");
    else if (added == -2)
        errf(p, "out of memory");
    else
        p->state = PS_CODE;
}

void start_event(pinfo *p, const XML_Char **attributes) {
    const char *name = name_only(p, attributes);
    if (!name) {
        errf(p, "missing <name> for sub");
        name = "<missing>";
    }
    // The event's number is its index in event_names. The name is appended there after the map
    // accepted it, which keeps both in step: a duplicate uses up no number.
    int added = smap_add(&p->event_map, name, p->event_names.count);
    if (added == -1)
        errf(p, "duplicate event definition %s", name);
    else if (added == -2)
        errf(p, "out of memory");
    else
        *p->event_names.add() = xstrdup(name);
}

void start_var(pinfo *p, const XML_Char **attributes) {
    const char *name = nullptr, *scope = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (named(a[0], "name"))
            name = a[1];
        else if (named(a[0], "scope"))
            scope = a[1];
    }
    if (!name) {
        errf(p, "missing <name> for var");
        return;
    }
    // Reported, but the variable is still entered, unlike one with a missing name or an unknown
    // scope.
    if (!strchr(name, ':'))
        errf(p, "variable name %s is not of form prefix:name", name);
    bool global = scope && named(scope, "global");
    // "local" is accepted as another word for "connection".
    if (!global && !(scope && (named(scope, "connection") || named(scope, "local")))) {
        errf(p, "scope=connection|global must be specified for variable %s", name);
        return;
    }
    // Uniqueness is tested ahead of the split, so a global and a connection variable can't share a
    // name.
    if (!enter_unique(p, name, "variable %s is not globally unique"))
        return;
    if (global)
        enter_global(p, name);
    else
        enter_connection_var(p, name, p->current_apptype);
}

} // namespace

// Returns the value of the name attribute, or null if there is none, and reports each other
// attribute. The result points into the attribute array, so callers that keep the name must copy
// it.
const char *name_only(pinfo *p, const XML_Char **attributes) {
    const char *name = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (named(a[0], "name"))
            name = a[1];
        else
            errf(p, "unrecognised attribute");
    }
    return name;
}

void start_apptype(pinfo *p, const XML_Char **attributes) { start_rule_element(p, attributes, false); }
void start_ssl_config(pinfo *p, const XML_Char **attributes) { start_rule_element(p, attributes, true); }

// Dispatches the elements inside a connection type. For fwd and bwd it just notes where the next
// instruction will go; close_init_code later measures from there.
void parseConType(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    if (named(name, "fwd"))
        p->init_code_start[FWD] = p->instructions.count;
    else if (named(name, "bwd"))
        p->init_code_start[BWD] = p->instructions.count;
    else if (named(name, "sub"))
        start_sub(p, attributes);
    else if (named(name, "type"))
        start_typedef(p, attributes);
    else if (named(name, "event"))
        start_event(p, attributes);
    else if (named(name, "var"))
        start_var(p, attributes);
    else
        errf(p, "unrecognised element");
}

kvc_close_result close_apptype(pinfo *p) {
    p->state = PS_TOP;
    scope_leave(p);
    free(p->erfu.apptype);
    p->erfu.apptype = nullptr;
    p->current_apptype = -1;
    // Forgets any init code block still open, so its start can't carry over into the next element.
    p->init_code_start[FWD] = p->init_code_start[BWD] = -1;
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_sub(pinfo *p) {
    scope_leave(p);
    // A sub sits inside a connection type, so parsing goes back to that level and not to the top.
    p->state = PS_APPTYPE;
    end_code(p);
    return KVC_CLOSE_ENDED;
}

kvc_close_result close_fwd(pinfo *p) { return close_init_code(p, FWD); }
kvc_close_result close_bwd(pinfo *p) { return close_init_code(p, BWD); }

int32_t add_ctype(Array<kvx_conntype_rule> *rules, const kvx_conntype_rule &rule) {
    *rules->add() = rule;
    return rules->count - 1;
}

namespace {
// Masking both sides with the same bit gives 0 when both rules have the flag or both lack it.
int flag_order(const kvx_conntype_rule &a, const kvx_conntype_rule &b, uint16_t flag) {
    return cmp_values(a.flags & flag, b.flags & flag);
}
} // namespace

// Sorts by low port, then high port: 80-85, 80-90, 443-443. Types that list the same distinct
// ranges in a different order thus end up with the same sequence.
int cmp_contype_rule(const void *a, const void *b) {
    const kvx_conntype_rule *x = static_cast<const kvx_conntype_rule *>(a);
    const kvx_conntype_rule *y = static_cast<const kvx_conntype_rule *>(b);
    if (int c = cmp_values(x->port_low, y->port_low))
        return c;
    return cmp_values(x->port_high, y->port_high);
}

// Returns 0 when two sorted lists are equivalent. Lists of different length differ at once;
// otherwise protocol, direction and ports must match at each position. Init code is not compared,
// which is why take_over_code has to settle it after a merge.
int cmp_contype(const kvx_conntype_rule *rules, int32_t first1, int32_t count1, int32_t first2, int32_t count2) {
    if (count1 != count2)
        return cmp_values(count1, count2);
    if (count1 == 0)
        return 0;
    const kvx_conntype_rule *a = rules + first1, *b = rules + first2;
    if (int c = flag_order(a[0], b[0], kRuleIcmp))
        return c;
    // An SSL configuration is equivalent only to itself, whichever list comes first: looked at in
    // the first list alone, an SSL configuration would merge into a type with the same ports.
    if ((a[0].flags | b[0].flags) & kRuleSsl)
        return cmp_values(first1, first2);
    for (int32_t i = 0; i < count1; ++i) {
        // Rule 0 had its ICMP and SSL tests before the loop.
        if (i > 0) {
            if (int c = flag_order(a[i], b[i], kRuleIcmp))
                return c;
            if ((a[i].flags | b[i].flags) & kRuleSsl)
                return cmp_values(first1, first2);
        }
        for (uint16_t flag : {kRuleTcp, kRuleUdp, kRuleInbound})
            if (int c = flag_order(a[i], b[i], flag))
                return c;
        if (int c = cmp_values(a[i].port_low, b[i].port_low))
            return c;
        if (int c = cmp_values(a[i].port_high, b[i].port_high))
            return c;
    }
    return 0;
}

// The set needs a strict weak order, and SSL lists ordered among the others by index would break
// it: they sort after every other list, by index, and cmp_contype orders the rest.
bool ctmap::order::operator()(const key &a, const key &b) const {
    // Keys hold indexes, and the rules are reached through the array on each comparison, so the
    // set still works after the array has moved.
    const bool ssl_a = a.count > 0 && (rules->data[a.first].flags & kRuleSsl);
    const bool ssl_b = b.count > 0 && (rules->data[b.first].flags & kRuleSsl);
    // If one list is SSL, the other one sorts first. If both are, the lower index does, so two SSL
    // lists at different positions are never equal.
    if (ssl_a || ssl_b)
        return ssl_a != ssl_b ? ssl_b : a.first < b.first;
    return cmp_contype(rules->data, a.first, a.count, b.first, b.count) < 0;
}

// Returns null if the list is new and otherwise the equal key already in the set. The rules must
// be in the array before the call, since the comparison reads them. Running out of memory also
// gives null, so the type is then kept as a new one.
const ctmap::key *ctmap_add(ctmap *m, int32_t first, int32_t count) {
    try {
        auto added = m->entries.insert(ctmap::key{first, count});
        return added.second ? nullptr : &*added.first;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

namespace {

// What the rules containing one port add up to.
struct PortRules {
    std::vector<int> duplicate_types; // a type per pair of its rules in a row
    size_t rules = 0;
    int tcp[2] = {}, udp[2] = {}, ssl[2] = {}; // [1] inbound
};

PortRules summarise(const kvx_conntype_rule *rules, const std::set<int32_t> &active) {
    PortRules s;
    s.rules = active.size();
    int previous = -1;
    for (int32_t i : active) {
        const kvx_conntype_rule &r = rules[i];
        // The set runs in index order and the rules of one type lie next to each other, so
        // comparing with the previous rule finds overlaps inside a type. Three rules of type 7 on
        // one port put 7 in the list twice. Type 0 is left out because separate SSL configurations
        // share it.
        if (r.apptype != 0 && int(r.apptype) == previous)
            s.duplicate_types.push_back(r.apptype);
        previous = r.apptype;
        const int in = (r.flags & kRuleInbound) ? 1 : 0;
        if (r.flags & kRuleSsl) {
            // A configuration bound to one address doesn't count towards the ambiguity check in
            // report_port.
            if (!r.specific_ip)
                s.ssl[in]++;
            // SSL rules carry the TCP flag by default, so without this they would also count as
            // TCP types.
            continue;
        }
        if (r.flags & kRuleTcp)
            s.tcp[in]++;
        if (r.flags & kRuleUdp)
            s.udp[in]++;
    }
    return s;
}

void report_port(pinfo *p, uint32_t port, const PortRules &s) {
    for (int type : s.duplicate_types)
        errf(p, "application type %d has duplicate ports or overlapping port ranges for port %d", type, int(port));
    if (s.rules > 1 && kvc_statsfp) {
        fprintf(kvc_statsfp, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), s.tcp[1], s.udp[1], s.ssl[1]);
        fprintf(kvc_statsfp, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), s.tcp[0], s.udp[0],
                s.ssl[0]);
    }
    // The 17th type in one protocol and direction is too many. The break keeps it to one report
    // per port when both directions are over the limit.
    for (int in = 0; in < 2; ++in)
        if (s.tcp[in] > kMaxTypesPerPort || s.udp[in] > kMaxTypesPerPort) {
            errf(p, "too many application types apply to port %d", int(port));
            break;
        }
    if (s.ssl[0] > 1 || s.ssl[1] > 1)
        errf(p, "ambiguous ssl config, multiple apply to %d", int(port));
}

} // namespace

// A sweep over the ends of the ranges: between two ends the same rules contain every port, so
// each stretch is summed up once and then reported port by port, in port order.
void analyze_contypes(pinfo *p) {
    // Reads the rule list in tables, not p->conntype_rules, so that list must be filled in before
    // this runs.
    const kvx_conntype_rule *rules = p->tables->conntype_rules;
    const int32_t count = p->tables->conntype_rule_count;
    std::vector<std::pair<uint32_t, int32_t>> changes; // port, rule + 1 entering or -(rule + 1) leaving
    for (int32_t i = 0; i < count; ++i) {
        uint32_t low = rules[i].port_low, high = std::min(rules[i].port_high, kLastCheckedPort);
        // Drops rules that lie wholly above the last checked port after clipping, as well as
        // reversed ranges.
        if (low > high)
            continue;
        // Rule numbers are shifted by one so that rule 0 has a sign too: rule 0 over 80 to 90
        // gives (80, 1) and (91, -1).
        changes.push_back({low, i + 1});
        changes.push_back({high + 1, -(i + 1)});
    }
    std::sort(changes.begin(), changes.end());
    std::set<int32_t> active;
    size_t next_change = 0;
    for (uint32_t port = 0; port <= kLastCheckedPort;) {
        // Applies every change up to this port before anything is summed up. With 80-89 and 90-99
        // in one type, the first rule leaves and the second enters at 90, so no overlap is
        // reported.
        for (; next_change < changes.size() && changes[next_change].first <= port; ++next_change) {
            int32_t rule = changes[next_change].second;
            if (rule > 0)
                active.insert(rule - 1);
            else
                active.erase(-rule - 1);
        }
        // The loop above used up all changes at or below port, so end is greater than port and the
        // sweep moves on. Ranges 80-90 and 85-100 give the stretches 80-84, 85-90 and 91-100.
        uint32_t end = next_change < changes.size() ? changes[next_change].first : kLastCheckedPort + 1;
        if (!active.empty()) {
            const PortRules s = summarise(rules, active);
            for (uint32_t q = port; q < end; ++q)
                report_port(p, q, s);
        }
        port = end;
    }
}
