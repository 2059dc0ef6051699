// Filter compiler: the packet rules added to every policy, which keep the agent, the manager,
// address resolution, name resolution, address configuration and path-MTU discovery working
// whatever the policy says. A rule pair is a rule and its copy right behind it; rules are
// addressed by row, since adding one may move the array.
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "kvc.h"

namespace {

constexpr int32_t kBuiltinAction = 2;
constexpr uint16_t kBuiltinPriority = 4;
constexpr uint16_t kTcpSyn = 2;
constexpr uint16_t kDnsPort = 53;

kvc_list_ref port_range(pinfo *p, uint16_t low, uint16_t high) {
    kvx_port_range *r = p->ports.add();
    r->low = low;
    r->high = high;
    return {uint32_t(p->ports.count - 1), 1};
}

// Rule number 0, every interface, logging off.
kvx_packet_rule *builtin_rule(pinfo *p, uint16_t frame_type, uint16_t protocol, uint16_t flags) {
    kvx_packet_rule *r = p->packet_rules.add();
    // The row may be one a rule dropped in guest mode left behind.
    memset(r, 0, sizeof *r);
    r->type = 1;
    r->interfaces = -1;
    r->frame_type = frame_type;
    r->protocol = protocol;
    r->action = kBuiltinAction;
    r->priority = kBuiltinPriority;
    r->flag_bits = uint16_t(KVC_RULE_TYPE_1 | KVC_RULE_BUILTIN | flags);
    return r;
}

// The copy of the last rule; with exchange its endpoints trade places.
kvx_packet_rule *add_copy(pinfo *p, bool exchange) {
    kvx_packet_rule rule = p->packet_rules[p->packet_rules.count - 1];
    if (exchange)
        std::swap(rule.source, rule.dest);
    kvx_packet_rule *copy = p->packet_rules.add();
    *copy = rule;
    return copy;
}

// The ports of a setting's list; a number that is not a port is reported with the setting's name
// and skipped, so that no built-in rule lets in a port nobody named.
template <typename Add> void each_port(pinfo *p, const char *setting, const char *list, Add add) {
    walk_number_list(p, list, "error in kvn port list", [&](long port) {
        if (port < 0 || port > 65535)
            errf(p, "%s=\"%s\": a port outside 0 to 65535", setting, list);
        else
            add(uint16_t(port));
        return false;
    });
}

void add_agent_rules(pinfo *p) {
    if (p->agent_ports_covered)
        return;
    if (!p->agentPort) {
        errf(p, "agent port not defined");
        return;
    }
    if (p->packet_rules.count == 0 && p->tables->conntype_rule_count == 0) {
        micro_pass_everything(p->root);
        return;
    }
    each_port(p, "agentPort", p->agentPort, [p](uint16_t port) {
        kvc_list_ref ports = port_range(p, port, port);
        builtin_rule(p, KVC_FRAME_IPV4, KVC_PROTOCOL_TCP, KVC_RULE_INCOMING | KVC_RULE_ANY_FLAGS)->dest.ports = ports;
        add_copy(p, true)->flag_bits &= uint16_t(~KVC_RULE_INCOMING);
    });
}

// The copy admits incoming segments from the manager's port, except connection openings.
void add_manager_rules(pinfo *p) {
    if (p->manager_ports_covered || !p->managerPort)
        return;
    each_port(p, "managerPort", p->managerPort, [p](uint16_t port) {
        kvc_list_ref ports = port_range(p, port, port);
        builtin_rule(p, KVC_FRAME_IPV4, KVC_PROTOCOL_TCP, KVC_RULE_ANY_FLAGS)->dest.ports = ports;
        kvx_packet_rule *copy = add_copy(p, true);
        copy->flag_bits = uint16_t((copy->flag_bits | KVC_RULE_INCOMING | KVC_RULE_FLAGS_NOT) & ~KVC_RULE_ANY_FLAGS);
        copy->tcp_flags = kTcpSyn;
    });
}

void add_arp_rules(pinfo *p) {
    builtin_rule(p, KVC_FRAME_ARP, 0, KVC_RULE_ANY_FLAGS);
    add_copy(p, false)->flag_bits |= KVC_RULE_INCOMING;
}

// The answers need a rule of their own only where UDP stateful inspection does not let them in.
void add_dns_rules(pinfo *p) {
    if (p->forceAllowDhcpDns == 0)
        return;
    kvc_list_ref ports = port_range(p, kDnsPort, kDnsPort);
    builtin_rule(p, KVC_FRAME_IPV4, KVC_PROTOCOL_UDP, KVC_RULE_ANY_FLAGS)->dest.ports = ports;
    if (p->udp_stateful_off)
        add_copy(p, true)->flag_bits |= KVC_RULE_INCOMING;
}

void add_icmp_rule(pinfo *p) {
    if (p->forceAllowIcmpT3C4 == 0)
        return;
    kvx_packet_rule *r = builtin_rule(p, KVC_FRAME_IPV4, KVC_PROTOCOL_ICMP, KVC_RULE_INCOMING);
    r->icmp_type = 3;
    r->icmp_code = 4;
}

} // namespace

void add_antiAgentOffLine_DHCPClient(pinfo *p, uint16_t frame_type, uint16_t client_port, uint16_t server_port) {
    kvc_list_ref client = port_range(p, client_port, client_port);
    kvc_list_ref server = port_range(p, server_port, server_port);
    kvx_packet_rule *r = builtin_rule(p, frame_type, KVC_PROTOCOL_UDP, KVC_RULE_ANY_FLAGS);
    r->source.ports = client;
    r->dest.ports = server;
    add_copy(p, true)->flag_bits |= KVC_RULE_INCOMING;
}

void add_builtin_rules(pinfo *p) {
    add_agent_rules(p);
    add_manager_rules(p);
    add_arp_rules(p);
    add_dns_rules(p);
    if (p->forceAllowDhcpDns >= 2) {
        add_antiAgentOffLine_DHCPClient(p, KVC_FRAME_IPV4, 68, 67);
        add_antiAgentOffLine_DHCPClient(p, KVC_FRAME_IPV6, 546, 547);
    }
    add_icmp_rule(p);
}
