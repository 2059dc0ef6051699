// Filter compiler: system settings: the table of named slots of the root record with their value
// parsers, the settings kept in the compile state, the defaults and the adjustments made after the
// policy has been read. Arithmetic on values runs in 64 bits and is stored as 32-bit slots.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "kvc.h"

namespace {

// Turns name and value pairs from the policy into numbers in the compile state, then corrects some
// of them once the rules are known. parse_system_setting looks a name up first in the slot table,
// whose row tells which parser stores the value, and then in a shorter table of setters for other
// fields and for groups of slots. Values are stored as they are read, so where two settings write
// one slot the later write stands. override_system_settings has to come after the policy, because
// it reads rule counts and replaces slots whatever the policy gave. store_default_settings fills a
// root record directly, without the parsers.
struct SettingRow;
using SettingParser = void (*)(pinfo *p, const SettingRow &row, const char *value);

// The parser receives the whole row, so one function serves many slots. The slot is where it
// starts writing: a throttle or a 64-bit number also fills slot + 1, which no other row may then
// use.
struct SettingRow {
    uint32_t slot;
    const char *name;
    SettingParser parse;
};

// Numbers with base detection: decimal, "0x" hexadecimal, a leading "0" octal.
int64_t signed_number(const char *text) { return strtoll(text, nullptr, 0); }
// strtoull accepts a minus sign, so "-1" comes out as all ones; text that does not start with a
// number gives 0 without a report.
uint64_t unsigned_number(const char *text) { return strtoull(text, nullptr, 0); }

// Keeps the low 32 bits of the number: "0x10" is stored as 16, and "-1" as 0xffffffff, the same
// pattern that a default of -1 gets from its cast in store_default_settings.
void parse_syssetting_num(pinfo *p, const SettingRow &row, const char *value) {
    p->settings[row.slot] = uint32_t(unsigned_number(value));
}

// No unit is converted here: "60000" goes in as 60000, the form the defaults use too.
// set_stateful_period is the setter that divides its value.
void parse_syssetting_msec(pinfo *p, const SettingRow &row, const char *value) {
    parse_syssetting_num(p, row, value);
}

// Takes the two words in either case of letters; digits such as "1" are not accepted as true.
void parse_syssetting_bool(pinfo *p, const SettingRow &row, const char *value) {
    if (strcasecmp(value, "true") == 0) {
        p->settings[row.slot] = 1;
        return;
    }
    // A word that is neither of the two is an error, yet the slot is still set to 0: errf returns
    // until its error limit is passed, and the slot must then hold a definite value.
    if (strcasecmp(value, "false") != 0)
        errf(p, "invalid syntax for bool true/false setting");
    p->settings[row.slot] = 0;
}

// The two words stand for the ends of the range, "false" for 0 and "true" for 3; the steps
// between, 1 and 2, can be given only as numbers.
void parse_syssetting_check(pinfo *p, const SettingRow &row, const char *value) {
    if (strcasecmp(value, "false") == 0) {
        p->settings[row.slot] = 0;
        return;
    }
    if (strcasecmp(value, "true") == 0) {
        p->settings[row.slot] = 3;
        return;
    }
    // Parsed as signed so that -1 and other negative numbers can be told apart from large ones
    // before the range test.
    int64_t n = signed_number(value);
    // -1 means "leave it": the slot keeps whatever a default, a posture or an earlier setting put
    // there, and nothing is reported.
    if (n == -1)
        return;
    // A number outside 0 to 3 is reported and, unlike a bad boolean, leaves the slot as it was.
    if (n < 0 || n > 3) {
        errf(p, "invalid check setting value");
        return;
    }
    p->settings[row.slot] = uint32_t(n);
}

// The slot of "maxConnectionsPacketizedCleanup". Each throttle may write it too, so its final
// value depends on order: the plain number row replaces it, while a throttle only raises it.
constexpr uint32_t kSlotPacketizedCleanup = 38;

// The number is clamped to what a 32-bit slot holds, signed or unsigned, before any arithmetic:
// a huge value would overflow even 64 bits once multiplied.
void parse_syssetting_throttle(pinfo *p, const SettingRow &row, const char *value) {
    int64_t n = std::clamp<int64_t>(signed_number(value), INT32_MIN, UINT32_MAX);
    // Below 10 the value is reported but still stored, since errf normally returns; the clamp
    // above keeps the arithmetic below within range for such values too.
    if (n < 10)
        errf(p, "invalid throttle setting");
    // The lower mark is 8/10 of the limit and goes in the first slot, the limit itself in the
    // second. For "maxConnectionsTcp" of 500000, slot 31 gets 400000 and slot 32 gets 500000.
    // Multiplying before dividing keeps precision: 15 gives 12, where 15 / 10 * 8 would give 8.
    int64_t low = n * 8 / 10;
    p->settings[row.slot] = uint32_t(low);
    p->settings[row.slot + 1] = uint32_t(n);
    // One twentieth of the gap between the two marks: with 500000 and 400000 it is 5000. The slot
    // is shared by the three throttles, so it is only ever raised here and ends up large enough
    // for the biggest of them. The comparison is signed, so a negative result never replaces the
    // slot.
    int64_t cleanup = (n - low) / 20;
    if (cleanup > int64_t(p->settings[kSlotPacketizedCleanup]))
        p->settings[kSlotPacketizedCleanup] = uint32_t(cleanup);
}

// The value is split because a slot has 32 bits: 0x1122334455667788 puts 0x55667788 in the row's
// slot and 0x11223344 in the one after it. A reader has to join them in that order.
void parse_syssetting_num64(pinfo *p, const SettingRow &row, const char *value) {
    uint64_t n = unsigned_number(value);
    p->settings[row.slot] = uint32_t(n);
    p->settings[row.slot + 1] = uint32_t(n >> 32);
}

// The slot holds the address as the big-endian number the file carries: inet_addr's result is in
// network order in memory, so on a little-endian host it is turned into that number first.
void parse_syssetting_ip(pinfo *p, const SettingRow &row, const char *value) {
    p->settings[row.slot] = ntohl(inet_addr(value));
}

#define MSEC(slot, name) {slot, name, parse_syssetting_msec}
#define NUM(slot, name) {slot, name, parse_syssetting_num}
#define BOOL(slot, name) {slot, name, parse_syssetting_bool}
#define CHECK(slot, name) {slot, name, parse_syssetting_check}
#define THROTTLE(slot, name) {slot, name, parse_syssetting_throttle}
#define NUM64(slot, name) {slot, name, parse_syssetting_num64}
#define IP(slot, name) {slot, name, parse_syssetting_ip}

// Lookup ignores letter case and stops at the row with a null name, so that row must stay last.
// Two names may share a slot, as "logNodeMax" and "nodeMax" do with 41. Slots 32, 34, 36, 57 and
// 59 have no rows, because the throttle or 64-bit row just before each of them writes it.
const SettingRow systemsettings[] = {
    // Milliseconds, stored as given.
    MSEC(0, "TIMEOUTFRAGMENT"),
    MSEC(1, "TIMEOUTCLOSED"),
    MSEC(2, "TIMEOUTSYNSENT"),
    MSEC(3, "TIMEOUTSYNRCVD"),
    MSEC(4, "TIMEOUTFINWAIT"),
    MSEC(5, "TIMEOUTCLOSEWAIT"),
    MSEC(6, "TIMEOUTCLOSING"),
    MSEC(7, "TIMEOUTESTAB"),
    MSEC(8, "TIMEOUTLASTACK"),
    MSEC(9, "TIMEOUTUDP"),
    MSEC(10, "TIMEOUTICMP"),
    MSEC(11, "TIMEOUTDISCONNECT"),
    MSEC(12, "TIMEOUTERROR"),
    MSEC(13, "TIMEOUTBOOTSTART"),
    MSEC(14, "TIMEOUTCOLDSTART"),
    MSEC(17, "TIMEOUTCONNCLEANUP"),
    MSEC(27, "TIMEOUTENDPOINTHISTORY"),
    MSEC(63, "timeoutAckStorm"),
    MSEC(75, "SSLSessionTime"),
    MSEC(82, "TeredoConnTimeout"),
    // Numbers.
    NUM(18, "MAXIPFRAG"),
    NUM(25, "pcapMode"),
    NUM(26, "IDSCtrl"),
    NUM(28, "logsPerSec"),
    NUM(37, "maxConnectionsPeriodicCleanup"),
    NUM(38, "maxConnectionsPacketizedCleanup"),
    NUM(39, "tcpNsQueueMax"),
    NUM(40, "tcpMssLimit"),
    NUM(41, "logNodeMax"),
    NUM(41, "nodeMax"),
    NUM(45, "debugPacketMax"),
    NUM(46, "traceSeverity"),
    NUM(50, "pduSnapLength"),
    NUM(53, "standbyPulseInterval"),
    NUM(54, "standbyPulseTimeout"),
    NUM(55, "standbyStablePulse"),
    NUM(61, "standbyAdapter"),
    NUM(72, "fragMinOffset"),
    NUM(73, "fragMinSize"),
    NUM(74, "SSLSessionSize"),
    NUM(76, "filterIPv4Tunnels"),
    NUM(77, "filterIPv6Tunnels"),
    NUM(80, "maxTunnelDepth"),
    NUM(93, "fomBlockMode"),
    NUM(95, "tcpPAWSWindow"),
    NUM(113, "sslRawInspectionDepth"),
    NUM(120, "exclusiveInterfaces"),
    NUM(126, "sslUnknownRecordLimit"),
    NUM(129, "ConnectionMetricsLimit"),
    NUM(133, "SslUmKeyExtraBufferMaximum"),
    NUM(134, "SslUmKeyTimeout"),
    NUM(136, "SslUmKeyFwdScanLimit"),
    NUM(137, "SslUmKeyBwdScanLimit"),
    NUM(138, "SslUmKeyExtraBufferMaximumTls13"),
    NUM(143, "SslUmKeyOutboundRecordThrottle"),
    NUM(144, "SslUmKeyOutboundRecordTimeout"),
    NUM(145, "SslUmKeyAppCtrlRecordTimeout"),
    NUM(146, "sslUnknownRecordLimitFTP"),
    NUM(147, "dpiFwdScanLimit"),
    NUM(148, "dpiBwdScanLimit"),
    NUM(153, "SslUmKeyBwdBufferMaximum"),
    NUM(155, "SslUmKeyTotalBufferMaximum"),
    NUM(156, "SslUmKeyIdleTimeout"),
    NUM(161, "SslUmKeyOutboundFailureAllowed"),
    NUM(162, "fomTxTimeout"),
    NUM(163, "fomRxTimeout"),
    NUM(164, "httpTelemetryMode"),
    NUM(165, "httpTelemetricMaxUrlLength"),
    NUM(170, "http2MaxConcurrentStreams"),
    NUM(171, "http2CustomPseudoHeaderLimit"),
    NUM(172, "http2MaxInflightSettings"),
    // Booleans.
    BOOL(15, "vulnerabilityShieldPassiveMode"),
    BOOL(16, "networkDriverGlobalDetectOnlyMode"),
    BOOL(19, "IPFRAGSENDTIMEEXCEEDED"),
    BOOL(20, "BLOCKIPV6"),
    BOOL(21, "PASSNULLIP"),
    BOOL(22, "BLOCKSAMESRCDSTIP"),
    BOOL(43, "tcpSilentRst"),
    BOOL(44, "debugMode"),
    BOOL(47, "pduStateful"),
    BOOL(48, "pduStatefulFirst"),
    BOOL(51, "standby"),
    BOOL(52, "lightweightNormalization"),
    BOOL(62, "profileMode"),
    BOOL(64, "connectionEventsTcp"),
    BOOL(65, "connectionEventsUdp"),
    BOOL(66, "connectionEventsIcmp"),
    BOOL(67, "bypassWaasConnections"),
    BOOL(68, "reassemblyOverlapFragAct"),
    BOOL(69, "reassemblyFragStreaming"),
    BOOL(78, "strictTeredoPortCheck"),
    BOOL(79, "dropTeredoAnomalies"),
    BOOL(81, "dropTunnelDepthExceeded"),
    BOOL(83, "dropIPv6Type0"),
    BOOL(84, "dropIPZeroPayload"),
    BOOL(85, "dropIPv6SiteLocal"),
    BOOL(86, "dropIPv6Reserved"),
    BOOL(87, "dropIPv6Bogons"),
    BOOL(88, "drop6to4Bogons"),
    BOOL(89, "dropIPv6MinMTU"),
    BOOL(90, "firewallEnabled"),
    BOOL(91, "deepPackectInspectionEnabled"),
    BOOL(92, "allowEncryptedDataCollection"),
    BOOL(94, "dropUnknownSSLProtocol"),
    BOOL(115, "bypassUnconcernedMac"),
    BOOL(118, "virtualInterfaceFWEnabled"),
    BOOL(119, "virtualInterfaceDPIEnabled"),
    BOOL(121, "FOMJammedRetransmitEventEnabled"),
    BOOL(123, "firewallProvideProcessInformation"),
    BOOL(124, "firewallProvideContainerInformation"),
    BOOL(125, "sslDropUnknownRecord"),
    BOOL(127, "forbidPacketDataCollection"),
    BOOL(128, "ConnectionMetricsEnabled"),
    BOOL(130, "SslBypassNonTLS"),
    BOOL(131, "SslInboundUmKeyEnabled"),
    BOOL(132, "SslOutboundUmKeyEnabled"),
    BOOL(135, "AppIsolationEnabled"),
    BOOL(139, "SslUmKeyBwdBufferEnabled"),
    BOOL(140, "SslUmKeyBwdBufferEnabledTls13"),
    BOOL(141, "ConnectionReferenceCountEnabled"),
    BOOL(142, "ConnectionMetricsNonStateful"),
    BOOL(149, "dpiWideRangePortsScanLimitEnabled"),
    BOOL(150, "brimoEnabled"),
    BOOL(151, "allowUserNameInNetworkEvents"),
    BOOL(152, "advFwEnabled"),
    BOOL(154, "dpiEventNoMerge"),
    BOOL(157, "customizeForceAllowKVA"),
    BOOL(158, "customizeForceAllowKVN"),
    BOOL(159, "SslBypassLsaPPLPrecheck"),
    BOOL(160, "SslSniFomEnabled"),
    BOOL(166, "http2InboundEnabled"),
    BOOL(167, "http2OutboundEnabled"),
    BOOL(168, "http2ScanBeforeStreaming"),
    BOOL(169, "http2TransHttp1"),
    // Checks: 0 to 3.
    CHECK(70, "checkEvasiveRetransmit"),
    CHECK(71, "checkTcpChecksum"),
    CHECK(96, "checkTcpPAWSZero"),
    CHECK(97, "checkPAWS"),
    CHECK(98, "checkFragmentedPackets"),
    CHECK(99, "checkTCPZeroFlags"),
    CHECK(100, "checkTCPCongestionFlags"),
    CHECK(101, "checkTCPUrgentFlags"),
    CHECK(102, "checkTCPSYNFINFlags"),
    CHECK(103, "checkTCPSYNRSTFlags"),
    CHECK(104, "checkTCPRSTFINFlags"),
    CHECK(105, "checkTCPSYNWithData"),
    CHECK(106, "checkTCPSplitHandshake"),
    CHECK(107, "checkRSTnoconnection"),
    CHECK(108, "checkFINnoconnection"),
    CHECK(109, "checkOUTnoconnection"),
    CHECK(110, "failureHandlingHardLimitsExceeded"),
    CHECK(111, "failureHandlingSoftLimitsExceeded"),
    CHECK(112, "failureHandlingSystemErrors"),
    CHECK(114, "checkInvaidPacket"),
    CHECK(116, "checkFailOpenSystemFailure"),
    CHECK(117, "checkFailOpenSanityFailure"),
    CHECK(122, "checkIpv6HeaderLength"),
    // Throttles: two slots each.
    THROTTLE(31, "maxConnectionsTcp"),
    THROTTLE(33, "maxConnectionsUdp"),
    THROTTLE(35, "maxConnectionsIcmp"),
    // 64-bit numbers: low word in the slot, high word in the next.
    NUM64(56, "standbySecret1"),
    NUM64(58, "standbySecret2"),
    // IPv4 address.
    IP(60, "standbyDestIp"),
    {0, nullptr, nullptr},
};

#undef MSEC
#undef NUM
#undef BOOL
#undef CHECK
#undef THROTTLE
#undef NUM64
#undef IP

// The value is signed so that -1 or -999 can be written plainly; the cast on storing turns -1 into
// 0xffffffff.
struct SlotDefault {
    uint32_t slot;
    int32_t value;
};

// Slots missing from this list are not written by store_default_settings. The numbers bypass the
// parsers, so the 8/10 relation of a throttle does not hold for them: slots 31 and 32 start at
// 500000 and 1000000, while a policy value of 1000000 gives 800000 and 1000000.
const SlotDefault setting_defaults[] = {
    {0, 60000}, {1, 1000}, {2, 20000}, {3, 60000}, {4, 120000}, {5, 120000}, {6, 1000}, {7, 10800000},
    {8, 30000}, {9, 10000}, {10, 60000}, {11, 10000}, {12, 10000}, {13, 20000}, {14, 20000}, {17, 10000},
    {18, 1000}, {19, 1}, {21, 1}, {22, 1}, {25, 1}, {27, 3600000}, {28, 100}, {29, 4096},
    {30, 16182}, {31, 500000}, {32, 1000000}, {33, 500000}, {34, 1000000}, {35, 10000}, {36, 20000}, {37, 1000},
    {38, 10}, {39, 100}, {41, 10000}, {45, 8}, {46, 1}, {49, 60}, {50, 1500}, {53, 10000},
    {54, 8}, {55, 2}, {63, 1000}, {68, -1}, {72, 60}, {73, 120}, {74, 2500}, {75, 86400000},
    {76, 1}, {77, 1}, {78, 1}, {79, 1}, {80, 1}, {81, 1}, {82, 60000}, {83, 1},
    {86, 1}, {87, 1}, {88, 1}, {89, 1}, {92, 1}, {94, 1}, {95, -999}, {96, -1},
    {99, 3}, {102, 3}, {103, 3}, {104, 3}, {105, 3}, {106, 3}, {110, 3}, {111, 3},
    {112, 3}, {113, 20}, {114, 3}, {116, 3}, {117, 3}, {119, 1}, {126, 10}, {129, 10000},
    {134, 200000}, {136, 8192}, {137, 8192}, {140, 1}, {143, 10}, {144, 1800}, {146, 50}, {147, 65536},
    {148, 65536}, {155, 30}, {156, 500000}, {160, 1}, {161, 3}, {162, 250000}, {163, 500000}, {165, 4096},
    {169, 1}, {170, 100}, {171, 10}, {172, 100},
};

// Slots that a security posture sets, as ranges of slots.
struct PostureChange {
    // Compared with the number given in "securityPosture"; first and last are both included in the
    // range, so a single slot has them equal.
    int32_t posture;
    uint32_t first;
    uint32_t last;
    uint32_t value;
};

// Rows of one posture add up, and slots they do not name keep their values. Posture 100 sets slot
// 71, slots 97 to 106 and slot 114 to 2. A number without rows, such as 0, changes no slot.
const PostureChange posture_changes[] = {
    {1, 113, 113, 0}, {1, 70, 71, 3}, {1, 97, 97, 3}, {1, 101, 101, 3}, {1, 107, 109, 3},
    {2, 71, 71, 0}, {2, 101, 101, 0}, {2, 107, 108, 0}, {2, 113, 113, 1},
    {100, 71, 71, 2}, {100, 97, 106, 2}, {100, 114, 114, 2},
    {101, 71, 71, 0}, {101, 97, 106, 0}, {101, 114, 114, 0},
};

// This slot has no row in the slot table; the policy reaches it through "pduStatefulPeriod".
constexpr uint32_t kSlotStatefulPeriod = 49;
constexpr uint32_t kSlotsFailureHandling[] = {110, 111, 112};
constexpr uint32_t kSlotFirewallEnabled = 90;
// Cleared when there are no packet rules, even where the default or the policy had turned them on;
// slots 76 and 77, for instance, start at 1.
constexpr uint32_t kSlotsWithoutFirewall[] = {20, 76, 77, 85, 86, 87, 88};
constexpr uint32_t kSlotDeepPacketInspection = 91;
constexpr uint32_t kSlotFailOpenSystem = 116;
constexpr uint32_t kSlotFailOpenSanity = 117;

void set_failure_handling(pinfo *p, uint32_t value) {
    for (uint32_t slot : kSlotsFailureHandling)
        p->settings[slot] = value;
}

// The field owns its string, so it must be null or come from the heap. The old text is freed
// first, which means the new value must not point into it.
void replace_text(char **stored, const char *value) {
    free(*stored);
    *stored = xstrdup(value);
}

void set_manager_port(pinfo *p, const char *value) { replace_text(&p->managerPort, value); }
void set_agent_port(pinfo *p, const char *value) { replace_text(&p->agentPort, value); }

// Acts on the slots at once, so its place among the settings matters. Posture 101 puts 0 in slot
// 101; a "checkTCPUrgentFlags" of "true" read afterwards makes that 3, but read before the posture
// it would be lost.
void set_security_posture(pinfo *p, const char *value) {
    p->securityPosture = int32_t(signed_number(value));
    for (const PostureChange &c : posture_changes)
        if (c.posture == p->securityPosture)
            for (uint32_t slot = c.first; slot <= c.last; ++slot)
                p->settings[slot] = c.value;
}

void set_failure_handling_mode(pinfo *p, const char *value) {
    p->failureHandlingMode = int32_t(signed_number(value));
    // Mode 4 is only remembered and leaves slots 110 to 112 to their own settings. Another number
    // is copied into all three, so mode 2 gives 2 in each.
    if (p->failureHandlingMode != 4)
        set_failure_handling(p, uint32_t(p->failureHandlingMode));
}

void set_log_rules(pinfo *p, const char *value) { p->logRules = int32_t(signed_number(value)); }
void set_ignore_status0(pinfo *p, const char *value) { p->ignoreStatus[0] = int32_t(signed_number(value)); }
void set_ignore_status1(pinfo *p, const char *value) { p->ignoreStatus[1] = int32_t(signed_number(value)); }
void set_ignore_status2(pinfo *p, const char *value) { p->ignoreStatus[2] = int32_t(signed_number(value)); }

// The slot holds thousands of the given unit, rounded toward zero: "60000" gives 60, equal to the
// slot's default, and "1999" gives 1.
void set_stateful_period(pinfo *p, const char *value) {
    p->settings[kSlotStatefulPeriod] = uint32_t(signed_number(value) / 1000);
}

void set_force_allow_dhcp_dns(pinfo *p, const char *value) {
    p->forceAllowDhcpDns = int32_t(signed_number(value));
}
void set_force_allow_icmp(pinfo *p, const char *value) {
    p->forceAllowIcmpT3C4 = int32_t(signed_number(value));
}

// Settings kept in the compile state for the later steps of the compile.
struct NamedSetting {
    const char *name;
    void (*apply)(pinfo *p, const char *value);
};

// Searched only after the slot table has failed, so a name added to both would never get here.
const NamedSetting named_settings[] = {
    {"managerPort", set_manager_port},
    {"agentPort", set_agent_port},
    {"securityPosture", set_security_posture},
    {"failureHandlingMode", set_failure_handling_mode},
    {"logRules", set_log_rules},
    {"ignoreStatus0", set_ignore_status0},
    {"ignoreStatus1", set_ignore_status1},
    {"ignoreStatus2", set_ignore_status2},
    {"pduStatefulPeriod", set_stateful_period},
    {"forceAllowDhcpDns", set_force_allow_dhcp_dns},
    {"forceAllowIcmpT3C4", set_force_allow_icmp},
};

} // namespace

// The count covers the full range of slots, not just those with a default. The record is written
// directly, so p->settings is not touched by this call.
void store_default_settings(kvx_root *root) {
    root->setting_count = KVX_SETTING_SLOTS;
    for (const SlotDefault &d : setting_defaults)
        root->settings[d.slot] = uint32_t(d.value);
}

void parse_system_setting(pinfo *p, const XML_Char **attributes) {
    const char *name = nullptr;
    const char *value = nullptr;
    // The list alternates names and values and ends with a null name. An unknown attribute earns
    // only a note, so it does not make the element invalid.
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (strcasecmp(a[0], "name") == 0)
            name = a[1];
        else if (strcasecmp(a[0], "value") == 0)
            value = a[1];
        else
            notef(p, "unrecognised attribute");
    }
    if (!name || !value) {
        errf(p, "invalid system setting");
        return;
    }
    // This setting is kept twice: as a flag here and, because the lookup goes on, as slot 152. A
    // value that is no boolean makes the flag false, and the slot's parser then reports it.
    if (strcasecmp(name, "advFwEnabled") == 0)
        p->isAdvFWEnabled = strcasecmp(value, "true") == 0;
    for (const SettingRow *row = systemsettings; row->name; ++row)
        if (strcasecmp(name, row->name) == 0) {
            row->parse(p, *row, value);
            return;
        }
    for (const NamedSetting &s : named_settings)
        if (strcasecmp(name, s.name) == 0) {
            s.apply(p, value);
            return;
        }
    // Only a note, which leaves the error count alone, so a policy with settings unknown here
    // still compiles.
    notef(p, "unrecognised system setting %s=%s", name, value);
}

// Needs the final rule counts. The presence of rules decides the firewall and deep inspection
// slots, so what "firewallEnabled" or "deepPackectInspectionEnabled" said in the policy is
// replaced either way.
void override_system_settings(pinfo *p) {
    uint32_t *s = p->settings;
    if (p->packet_rules.count > 0) {
        s[kSlotFirewallEnabled] = 1;
    } else {
        s[kSlotFirewallEnabled] = 0;
        for (uint32_t slot : kSlotsWithoutFirewall)
            s[slot] = 0;
    }
    // The connection-type rules are in the tables record by now, preloaded ones included.
    s[kSlotDeepPacketInspection] = p->tables->conntype_rule_count > 0 ? 1 : 0;
    // Only the low two bits are compared, so a stored 0xffffffff also passes as 3. If either slot
    // fails the test, slots 110 to 112 all become 3, even after a failure handling mode of 0. This
    // must stay after the settings have been read, or a later one could undo it.
    if ((s[kSlotFailOpenSystem] & 3) != 3 || (s[kSlotFailOpenSanity] & 3) != 3)
        set_failure_handling(p, 3);
}
