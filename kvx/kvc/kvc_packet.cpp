// Filter compiler: the packet engine's elements and the packet rules. A rule is the current one
// from its "PacketFilter" start to its close; its children fill it in. It is addressed by its row,
// never by a pointer, and a rule dropped in guest mode keeps its row, just past the rule count,
// until the next rule takes that row over.
#include <stdlib.h>
#include <string.h>

#include "kvc.h"

namespace {

// Indexes into p->settings. Each setting switches on one of the two port coverage checks in
// rule_endpoint.
constexpr uint32_t kSlotForceAllowAgent = 157;   // customizeForceAllowKVA
constexpr uint32_t kSlotForceAllowManager = 158; // customizeForceAllowKVN

// The address is worked out anew on each call, because adding a rule may move the array. The
// result is null between rules. For a rule dropped in guest mode the row equals the rule count, so
// the row must not be checked against that count.
kvx_packet_rule *current_rule(pinfo *p) {
    return p->current_packet_rule < 0 ? nullptr : &p->packet_rules.data[p->current_packet_rule];
}

// Bits outside the mask keep their value. The casts are needed because ~ and | work on int.
void set_bits(uint16_t *word, uint16_t bits, bool on) { *word = on ? uint16_t(*word | bits) : uint16_t(*word & ~bits); }
void set_bits(uint32_t *word, uint32_t bits, bool on) { *word = on ? *word | bits : *word & ~bits; }

// "filterAction" values: the stored action code, a priority (-1 keeps it) and a flag bit.
struct Action {
    // The code stored in the rule, which differs from the attribute's value: value 0 stores 3 and
    // value 2 stores 1.
    int32_t code;
    int priority;
    // Or-ed into the rule's flag bits; 0 adds nothing.
    uint16_t flag;
};
// Indexed by the attribute's value, so the order of the rows matters. Values 0 and 5 give the same
// code and priority, and only the flag tells them apart.
const Action actions[] = {
    {3, 4, 0}, {0, 0, 0}, {1, -1, 0}, {2, -1, 0}, {4, -1, 0}, {3, 4, KVC_RULE_ACTION_5},
};

void rule_action(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    int64_t n = numattr(p, name, value);
    // The test for a negative number comes first, so the cast to size_t cannot change the value. A
    // bad value leaves the rule's action, priority and flags as they were.
    if (n < 0 || size_t(n) >= sizeof actions / sizeof actions[0]) {
        errf(p, "invalid packet filter action");
        return;
    }
    const Action &a = actions[n];
    r->action = a.code;
    // This and the "priority" attribute write the same field, so the later one in the document
    // wins, except where the action keeps the priority.
    if (a.priority >= 0)
        r->priority = uint16_t(a.priority);
    r->flag_bits |= a.flag;
}

void rule_protocol(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    // For example 4358, which is 0x1106, gives protocol 6 (TCP) and second protocol 17 (UDP),
    // while a plain 6 gives protocol 6 and no second one.
    uint32_t n = uint32_t(numattr(p, name, value, 0, kU16Max));
    // A value above 255 holds two protocols, the first in its low byte.
    r->protocol = uint16_t(n > 255 ? n & 0xff : n);
    r->protocol2 = uint16_t(n > 255 ? (n >> 8) & 0xff : 0);
}

void rule_interfaces(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    // Bit k stands for interface k, so 6 selects interfaces 1 and 2, and -1 selects them all. A
    // mask of 0 could match no traffic and is reported.
    r->interfaces = int32_t(numattr(p, name, value));
    if (r->interfaces == 0)
        errf(p, "filter defined for 0 interfaces");
}

void rule_schedule(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    // The document's id is turned into a row, and the row is what the rule stores. The schedule
    // must therefore come before the rules that use it.
    int row = imap_find(&p->schedule_rows, int32_t(numattr(p, name, value)));
    if (row < 0)
        errf(p, "schedule list id not previously defined");
    else
        r->schedule = row;
}

// The name itself is not stored; it is only searched for two phrases that change how the rule is
// treated.
void rule_name(pinfo *p, kvx_packet_rule *r, const char *, const char *value) {
    if (strstr(value, "PCAP HDR"))
        r->flag_bits |= KVC_RULE_PCAP_HDR;
    // rule_flags uses this marker up when the rule's "Flags" child arrives, and parsePacketFilter
    // clears it before the next element starts.
    if (strstr(value, "Allow solicited ICMP replies"))
        p->icmp_reply_marker = true;
}

// Shared by the lookups by name and by id, which give a negative index for an unknown context. The
// text is needed only for the message.
void rule_context_index(pinfo *p, kvx_packet_rule *r, int index, const char *value) {
    if (index < 0)
        errf(p, "undefined context %s\n", value);
    else
        r->context = index;
}

void rule_context(pinfo *p, kvx_packet_rule *r, const char *, const char *value) {
    rule_context_index(p, r, smap_find(&p->context_names, value), value);
}

// Writes the same field as "context", so if a rule has both attributes, the later one that is
// found wins.
void rule_context_id(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    rule_context_index(p, r, imap_find(&p->context_ids, int32_t(numattr(p, name, value))), value);
}

void rule_type(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    r->type = int32_t(numattr(p, name, value));
    if (r->type == 1)
        r->flag_bits |= KVC_RULE_TYPE_1;
}

void rule_direction(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    // Only the value 1 means incoming; any other number makes the rule outgoing. The bit decides
    // which endpoint is the local one: the destination of an incoming rule, the source of an
    // outgoing one.
    set_bits(&r->flag_bits, KVC_RULE_INCOMING, numattr(p, name, value) == 1);
}

// "disableLog": true switches logging off.
void rule_log(pinfo *, kvx_packet_rule *r, const char *, const char *value) {
    // start_packet_rule has already switched logging on, so a rule without this attribute is
    // logged.
    set_bits(&r->flag_bits, KVC_RULE_LOG, !boolattr(value));
}

void rule_number(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) { r->number = int32_t(numattr(p, name, value)); }
void rule_frame_type(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    r->frame_type = uint16_t(numattr(p, name, value, 0, kU16Max));
}
void rule_priority(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    r->priority = uint16_t(numattr(p, name, value, 0, kU16Max));
}
void rule_log_period(pinfo *p, kvx_packet_rule *r, const char *name, const char *value) {
    r->log_first_pdu_period = uint32_t(numattr(p, name, value));
}

// A row has either a flag or a function, not both. A row with neither would make start_packet_rule
// call a null pointer.
struct RuleAttribute {
    const char *name;
    uint16_t flag; // a boolean that sets or clears this flag bit; 0: apply reads the value
    void (*apply)(pinfo *p, kvx_packet_rule *r, const char *name, const char *value);
};

// The attributes of "PacketFilter" (case-sensitive), applied in document order; others are ignored.
const RuleAttribute rule_attributes[] = {
    {"type", 0, rule_type},
    {"id", 0, rule_number},
    {"interfaces", 0, rule_interfaces},
    {"protocol", 0, rule_protocol},
    {"protocolNot", KVC_RULE_PROTOCOL_NOT, nullptr},
    {"frameType", 0, rule_frame_type},
    {"frameTypeNot", KVC_RULE_FRAME_TYPE_NOT, nullptr},
    {"priority", 0, rule_priority},
    {"packetDirection", 0, rule_direction},
    {"filterAction", 0, rule_action},
    {"log_data", KVC_RULE_LOG_DATA, nullptr},
    {"logData", KVC_RULE_LOG_DATA, nullptr},
    {"log_first_pdu", KVC_RULE_LOG_FIRST_PDU, nullptr},
    {"logPduFirst", KVC_RULE_LOG_FIRST_PDU, nullptr},
    {"log_first_pdu_time_interval", 0, rule_log_period},
    {"logPduPeriod", 0, rule_log_period},
    {"disableLog", 0, rule_log},
    {"scheduleId", 0, rule_schedule},
    {"name", 0, rule_name},
    {"context", 0, rule_context},
    {"ruleContextId", 0, rule_context_id},
};

void start_packet_rule(pinfo *p, const XML_Char **attributes) {
    // The pointer is good for the whole function because none of the attribute handlers adds a
    // packet rule.
    kvx_packet_rule *r = p->packet_rules.add();
    p->current_packet_rule = p->packet_rules.count - 1;
    p->packet_rule_dropped = false;
    // These defaults must be set before the loop, which may overwrite them: all interfaces, and
    // logging on.
    r->interfaces = -1;
    r->flag_bits = KVC_RULE_LOG;
    // Names and values alternate and a null name ends the array, hence the step of 2.
    for (const XML_Char **a = attributes; a[0]; a += 2)
        for (const RuleAttribute &row : rule_attributes)
            if (strcmp(a[0], row.name) == 0) {
                if (row.flag)
                    set_bits(&r->flag_bits, row.flag, boolattr(a[1]));
                else
                    row.apply(p, r, a[0], a[1]);
                break;
            }
    // Decided only after the loop, since the context may be given by any of the attributes. If the
    // rule took row 4, the count goes from 5 back to 4 but the current row stays 4, so the
    // children still have a place to be written to.
    if (kvc_is_guest && r->context != 0) {
        p->packet_rules.count--;
        p->packet_rule_dropped = true;
    }
    p->state = PS_PACKET_FILTER;
}

// The elements of the packet engine; any other does nothing.
const kvc_element engine_elements[] = {
    {"ProgramList", false, start_program_list},
    {"UserList", false, start_user_list},
    {"MacList", false, start_mac_list},
    {"IpList", true, start_ip_list},
    {"PortList", false, start_port_list},
    {"Schedule", false, start_schedule},
    {"LoggingPolicy", false, start_logging_policy},
    {"PacketFilter", false, start_packet_rule},
};

// The list is looked up at once, so it must be defined earlier in the document. Attributes other
// than "programListId" are ignored. An empty id list and an unknown id get different messages.
void rule_program(pinfo *p, kvx_packet_rule *r, const XML_Char **attributes) {
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (strcmp(a[0], "programListId") != 0)
            continue;
        int id = getFirstItemFromIdList(a[1]);
        if (id >= 0)
            id = int32_t(numattr(p, a[0], a[1]));
        const kvc_list_ref *list = id < 0 ? nullptr : p->process_lists.find(id);
        if (id < 0)
            errf(p, "process list id not provided in ProcessListsId");
        else if (!list)
            errf(p, "process list id not previously defined");
        else
            r->processes = *list;
    }
}

void rule_users(pinfo *p, kvx_packet_rule *r, const XML_Char **attributes) {
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        // Points to the field that the attribute fills, so that both kinds of user list share the
        // lookup below.
        kvc_list_ref *to = nullptr;
        int id = -1;
        if (strcmp(a[0], "localUserListId") == 0) {
            id = getFirstItemFromIdList(a[1]);
            if (id < 0) {
                errf(p, "user list id not provided in localUserListId");
                // Skips the lookup, which would otherwise report the missing id a second time as
                // an undefined list.
                continue;
            }
            id = int32_t(numattr(p, a[0], a[1]));
            to = &r->local_users;
        } else if (strcmp(a[0], "remoteUserListId") == 0) {
            id = int32_t(numattr(p, a[0], a[1]));
            to = &r->remote_users;
        } else {
            continue;
        }
        const kvc_list_ref *list = p->user_lists.find(id);
        if (list)
            *to = *list;
        else
            errf(p, "user list id not previously defined");
    }
}

void rule_flags(pinfo *p, kvx_packet_rule *r, const XML_Char **attributes) {
    // Assumed until an "icmpCode" attribute is seen. Without this bit, a rule for code 0 would
    // look the same as a rule that names no code.
    r->flag_bits |= KVC_RULE_FLAGS_NO_CODE;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        const char *name = a[0], *value = a[1];
        if (strcmp(name, "not") == 0)
            set_bits(&r->flag_bits, KVC_RULE_FLAGS_NOT, boolattr(value));
        else if (strcmp(name, "anyFlags") == 0)
            set_bits(&r->flag_bits, KVC_RULE_ANY_FLAGS, boolattr(value));
        else if (strcmp(name, "tcpFlags") == 0)
            r->tcp_flags = uint16_t(numattr(p, name, value, 0, kU16Max));
        else if (strcmp(name, "icmpType") == 0)
            r->icmp_type = uint16_t(numattr(p, name, value, 0, kU16Max));
        else if (strcmp(name, "icmpCode") == 0) {
            r->icmp_code = uint16_t(numattr(p, name, value, 0, kU16Max));
            r->flag_bits &= uint16_t(~KVC_RULE_FLAGS_NO_CODE);
        } else if (strcmp(name, "type") != 0)
            errf(p, "unrecognised attribute");
    }
    // Comes after the loop so that it overrides whatever the attributes have set.
    if (p->icmp_reply_marker) {
        // The rule that lets solicited ICMP replies in matches every type and code.
        r->flag_bits &= uint16_t(~(KVC_RULE_FLAGS_NO_CODE | KVC_RULE_ANY_FLAGS));
        r->icmp_type = r->icmp_code = 0;
        // Used once: a second "Flags" child of the same rule would be read in the normal way.
        p->icmp_reply_marker = false;
    }
}

void rule_endpoint(pinfo *p, kvx_packet_rule *r, kvc_endpoint *e, bool destination, const XML_Char **attributes) {
    // The address parts are only collected in the loop, as they may come in any order and are
    // parsed together at the end. One that is absent stays null. MAC addresses, ports and the
    // "not" flags go straight into the endpoint.
    const char *ip = nullptr, *mask = nullptr, *from = nullptr, *to = nullptr, *list_id = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        const char *name = a[0], *value = a[1];
        if (strcmp(name, "ipNot") == 0)
            set_bits(&e->flags, KVC_ENDPOINT_IP_NOT, boolattr(value));
        else if (strcmp(name, "ipFrom") == 0)
            from = value;
        else if (strcmp(name, "ipTo") == 0)
            to = value;
        else if (strcmp(name, "ip") == 0)
            ip = value;
        else if (strcmp(name, "ipMask") == 0)
            mask = value;
        else if (strcmp(name, "ipListId") == 0)
            list_id = value;
        else if (strcmp(name, "mac") == 0)
            parseMacList(p, value, &e->macs);
        else if (strcmp(name, "macListId") == 0)
            numbered_list(p, p->mac_lists, value, &e->macs, "mac list id not previously defined");
        else if (strcmp(name, "macNot") == 0)
            set_bits(&e->flags, KVC_ENDPOINT_MAC_NOT, boolattr(value));
        else if (strcmp(name, "ports") == 0)
            parsePortList(p, value, &e->ports);
        else if (strcmp(name, "portListId") == 0)
            numbered_list(p, p->port_lists, value, &e->ports, "port list id not previously defined");
        else if (strcmp(name, "portNot") == 0)
            set_bits(&e->flags, KVC_ENDPOINT_PORT_NOT, boolattr(value));
        else if (strcmp(name, "ipType") != 0 && strcmp(name, "macType") != 0 && strcmp(name, "portType") != 0)
            errf(p, "unrecognised attribute");
    }
    // A rule dropped in guest mode is not in the output, so it covers no port: else the built-in
    // rules that keep the agent and the manager reachable would be left out.
    if (destination && !p->packet_rule_dropped) {
        // The check has to follow the loop, because it needs the complete port list and the
        // "portNot" flag. It looks at destinations only: the agent's ports are the target of
        // incoming traffic, the manager's of outgoing traffic. Once a rule covers the ports, later
        // rules are not tested for them.
        const bool incoming = r->flag_bits & KVC_RULE_INCOMING;
        if (!p->agent_ports_covered && p->agentPort && incoming && p->settings[kSlotForceAllowAgent])
            p->agent_ports_covered = ruleFilters3bPortList(p, r, e, p->agentPort);
        if (!p->manager_ports_covered && p->managerPort && !incoming && p->settings[kSlotForceAllowManager])
            p->manager_ports_covered = ruleFilters3bPortList(p, r, e, p->managerPort);
    }
    parseEmbeddedIpList(p, ip, mask, from, to, list_id, &e->ip);
}

} // namespace

void parsePacketFilter(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    // Must precede start_element, which may run rule_name and set the marker again for the new
    // rule.
    p->icmp_reply_marker = false;
    start_element(p, engine_elements, sizeof engine_elements / sizeof engine_elements[0], name, attributes);
}

// Handles a child element of the open rule. Outside a rule, and for a name not listed here,
// nothing happens. The row of a dropped rule is still filled in, which has no effect on the
// output.
void parsePacketRule(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    kvx_packet_rule *r = current_rule(p);
    if (!r)
        return;
    if (strcmp(name, "ProgramInfo") == 0)
        rule_program(p, r, attributes);
    else if (strcmp(name, "UserInfo") == 0)
        rule_users(p, r, attributes);
    else if (strcmp(name, "Flags") == 0)
        rule_flags(p, r, attributes);
    else if (strcmp(name, "SourceInfo") == 0)
        rule_endpoint(p, r, &r->source, false, attributes);
    else if (strcmp(name, "DestInfo") == 0)
        rule_endpoint(p, r, &r->dest, true, attributes);
}

void end_packet_rule(pinfo *p) {
    kvx_packet_rule *r = current_rule(p);
    // Tested at the close, when the flag and the period are both final, whichever of the two
    // attributes came first.
    if (r && (r->flag_bits & KVC_RULE_LOG_FIRST_PDU) && r->log_first_pdu_period == 0) {
        // Without a period the first PDU is logged as data.
        r->flag_bits &= uint16_t(~KVC_RULE_LOG_FIRST_PDU);
        r->flag_bits |= KVC_RULE_LOG_DATA;
    }
    // From here on current_rule returns null, so a child element outside a rule changes nothing.
    p->current_packet_rule = -1;
    p->packet_rule_dropped = false;
}

// Tells whether this endpoint lets the given ports through for TCP ahead of the other rules. That
// takes the bypass priority, one of two actions, and TCP as either protocol without a "not". A
// rule that fails this gives 0 without the ports being read.
int ruleFilters3bPortList(pinfo *p, const kvx_packet_rule *r, const kvc_endpoint *e, const char *ports) {
    const bool tcp = r->protocol == KVC_PROTOCOL_TCP || r->protocol2 == KVC_PROTOCOL_TCP;
    if (r->priority != KVC_BYPASS_PRIORITY || (r->action != 2 && r->action != KVC_ACTION_BYPASS) || !tcp ||
        (r->flag_bits & KVC_RULE_PROTOCOL_NOT))
        return 0;
    const bool negated = e->flags & KVC_ENDPOINT_PORT_NOT;
    return walk_number_list(p, ports, "error in agent port list", [&](long port) {
        bool found = false;
        // The endpoint holds only a start and a count; the ranges themselves lie in the array that
        // all port lists share. An empty list finds nothing.
        for (uint32_t i = 0; i < e->ports.count; ++i)
            found = found || p->ports[int32_t(e->ports.first + i)].low == port;
        // With "portNot" the answer turns round: a listed port is not covered and an unlisted one
        // is.
        return found != negated;
    });
}
