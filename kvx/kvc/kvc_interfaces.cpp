// Filter compiler: the interface configurations of the policy. Each is kept under its interface
// id (the first of two with one id wins the map, both stay in the array); the driver expands them
// into one row per interface after the parse.
#include <strings.h>

#include "kvc.h"

namespace {

// Turns one interface element into a configuration record, driven by a table that pairs attribute
// names with record fields. parse_interface_config sorts each attribute into the interface id, a
// retired name, an ignored name or a setting for read_setting. The record is built locally and
// joins the array only once an id is known, since attributes may come in any order. Names are
// matched without regard to case.
constexpr uint32_t kInterfaceSettings = 11;

struct InterfaceSetting {
    const char *name;
    uint32_t kvx_interface_config::*field;
    bool is_bool; // else a number
};

const InterfaceSetting interface_settings[] = {
    {"EnableTCPStatefulInspection", &kvx_interface_config::tcp_stateful_inspection, true},
    {"EnableTCPStatefulLogging", &kvx_interface_config::tcp_stateful_logging, true},
    {"EnableUDPStatefulInspection", &kvx_interface_config::udp_stateful_inspection, true},
    {"EnableUDPStatefulLogging", &kvx_interface_config::udp_stateful_logging, true},
    {"EnableICMPStatefulInspection", &kvx_interface_config::icmp_stateful_inspection, true},
    {"EnableICMPStatefulLogging", &kvx_interface_config::icmp_stateful_logging, true},
    {"IncomingConnectionLimit", &kvx_interface_config::incoming_connection_limit, false},
    {"OutgoingConnectionLimit", &kvx_interface_config::outgoing_connection_limit, false},
    {"HalfOpenConnectionLimit", &kvx_interface_config::half_open_connection_limit, false},
    {"DenyFragmentedPackets", &kvx_interface_config::deny_fragmented_packets, true},
    {"DenyTcpEcnFlags", &kvx_interface_config::deny_tcp_ecn_flags, true},
};

// "id" is among these: the key of a configuration comes from "interface" alone.
const char *const accepted_and_ignored[] = {"interfaceName", "name", "statefulConfiguration", "id"};

// These names draw a note instead of the error for an unknown attribute, and their values are
// dropped.
const char *const no_longer_supported[] = {
    "AllowIncomingActiveFTP",      "AllowOutgoingActiveFTP", "AllowIncomingPassiveFTP",     "AllowOutgoingPassiveFTP",
    "SynFloodProtectionThreshold", "AckStormDropConnection", "AckStormProtectionThreshold",
};

template <size_t N> bool named_in(const char *const (&names)[N], const char *name) {
    for (const char *n : names)
        if (strcasecmp(n, name) == 0)
            return true;
    return false;
}

// Reads one attribute into the configuration; false when its name is unknown.
bool read_setting(pinfo *p, kvx_interface_config *config, const char *name, const char *value) {
    for (const InterfaceSetting &s : interface_settings)
        if (strcasecmp(s.name, name) == 0) {
            config->*s.field = s.is_bool ? uint32_t(boolattr(value)) : uint32_t(numattr(p, name, value));
            // One interface that switches UDP inspection off explicitly sets this flag for the
            // whole policy, and nothing here clears it. Leaving the attribute out also gives a
            // zero field but does not set the flag.
            if (s.field == &kvx_interface_config::udp_stateful_inspection && !boolattr(value))
                p->udp_stateful_off = true;
            return true;
        }
    return false;
}

} // namespace

void parse_interface_config(pinfo *p, const XML_Char **attributes) {
    // Settings that are not given stay zero.
    kvx_interface_config config = {};
    // Equals the number of rows in interface_settings, so the two have to change together.
    config.setting_count = kInterfaceSettings;
    bool has_id = false;
    int id = 0;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        const char *name = a[0], *value = a[1];
        if (strcasecmp(name, "interface") == 0) {
            id = int32_t(numattr(p, name, value));
            has_id = true;
        } else if (named_in(no_longer_supported, name)) {
            notef(p, "Interface setting is no longer supported '%s'", name);
        } else if (!named_in(accepted_and_ignored, name) && !read_setting(p, &config, name, value)) {
            errf(p, "unexpected attribute");
        }
    }
    // Without an id neither the array nor the map changes, though udp_stateful_off may already
    // have been set by an attribute.
    if (!has_id) {
        errf(p, "no interface id specified");
        return;
    }
    *p->interfaces.add() = config;
    // The record must already be in the array, because count - 1 is its index: the first
    // configuration gets 0.
    imap_add(&p->interface_index, id, p->interfaces.count - 1);
    if (id > p->max_interface)
        p->max_interface = id;
}
