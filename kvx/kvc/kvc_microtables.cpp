// Filter compiler: the micro tables, per-interface bitmaps of protocols and ports whose traffic the
// driver lets through before it looks at any rule. Bit n of a bitmap is bit n % 32 of host word
// n / 32; the image writer turns the words big-endian. Table 0 of each array is for every
// interface; one header numbers the interface tables of both arrays alike.
#include <stdio.h>
#include <string.h>

#include "kvc.h"

namespace {

constexpr size_t kProtocolWord = 0; // 256 protocol bits
constexpr size_t kTcpWord = 8;      // 65536 TCP port bits
constexpr size_t kUdpWord = 8 + 2048;
constexpr size_t kTcpWords = 2048;
constexpr int kMicroInterfaces = 31; // interfaces 1 to 31 may have tables of their own

uint32_t *table(uint32_t *array, uint32_t index) { return array + size_t(index) * KVX_MICRO_TABLE_WORDS; }

size_t port_bitmap(uint16_t protocol) { return protocol == KVC_PROTOCOL_TCP ? kTcpWord : kUdpWord; }

// The table of interface k, made on first use: the next free index serves both arrays.
uint32_t interface_table(kvx_root *root, int k) {
    uint32_t &index = root->micro_table_index[k];
    if (index == 0)
        index = uint32_t(root->micro_table_count++);
    return index;
}

bool on_interface(int32_t interfaces, int k) { return (uint32_t(interfaces) >> k) & 1u; }

// Only rules that name nothing but protocols, local ports and interfaces fit a micro table.
bool fits_micro_table(const kvx_packet_rule &r) {
    if (r.frame_type != KVC_FRAME_IPV4 || r.schedule != 0 || r.tcp_flags != 0 ||
        (r.flag_bits & (KVC_RULE_FRAME_TYPE_NOT | KVC_RULE_PROTOCOL_NOT | KVC_RULE_FLAGS_NOT)))
        return false;
    for (const kvc_endpoint *e : {&r.source, &r.dest})
        if (e->ip.masks.count || e->ip.ranges.count || e->macs.count ||
            (e->flags & (KVC_ENDPOINT_IP_NOT | KVC_ENDPOINT_MAC_NOT)))
            return false;
    return true;
}

void port_bypass(pinfo *p, const kvx_packet_rule &r, const kvc_endpoint &local, uint32_t *array) {
    if (r.protocol != KVC_PROTOCOL_TCP && r.protocol != KVC_PROTOCOL_UDP)
        return;
    fprintf(stderr, "note: bypass rule %d will be handled by micro packet filter as port bypass\n", r.number);
    const bool tcp = r.protocol == KVC_PROTOCOL_TCP || r.protocol2 == KVC_PROTOCOL_TCP;
    const bool udp = r.protocol == KVC_PROTOCOL_UDP || r.protocol2 == KVC_PROTOCOL_UDP;
    if (r.interfaces != -1 && !tcp && !udp) {
        errf(p, "invalid proto for bypass rule");
        return;
    }
    // Every interface: the bitmaps of both protocols; one interface: TCP's when either is TCP.
    const size_t first = port_bitmap(r.protocol);
    const bool second_named = r.protocol2 == KVC_PROTOCOL_TCP || r.protocol2 == KVC_PROTOCOL_UDP;
    const size_t second = second_named ? port_bitmap(r.protocol2) : first;
    const size_t own = tcp ? kTcpWord : kUdpWord;
    kvx_root *root = p->root;
    for (uint32_t i = 0; i < local.ports.count; ++i) {
        const kvx_port_range &range = p->pf->ports[local.ports.first + i];
        // 32 bits, so that a range up to 65535 ends; a downward range sets nothing.
        for (uint32_t port = range.low; port <= range.high; ++port) {
            if (r.interfaces == -1) {
                qr_bitarray_set_bit(table(array, 0) + first, port);
                qr_bitarray_set_bit(table(array, 0) + second, port);
                continue;
            }
            for (int k = 1; k <= kMicroInterfaces; ++k)
                if (on_interface(r.interfaces, k))
                    qr_bitarray_set_bit(table(array, interface_table(root, k)) + own, port);
        }
    }
}

void set_protocols(uint32_t *table_words, const kvx_packet_rule &r) {
    qr_bitarray_set_bit(table_words + kProtocolWord, r.protocol);
    qr_bitarray_set_bit(table_words + kProtocolWord, r.protocol2); // bit 0 when there is no second protocol
}

void protocol_bypass(pinfo *p, const kvx_packet_rule &r, uint32_t *array) {
    fprintf(stderr, "bypass rule %d will be handled by micro packet filter as ip bypass\n", r.number);
    if (r.interfaces == -1) {
        set_protocols(table(array, 0), r);
        return;
    }
    for (int k = 1; k <= kMicroInterfaces; ++k)
        if (on_interface(r.interfaces, k))
            set_protocols(table(array, interface_table(p->root, k)), r);
}

} // namespace

bool qr_bitarray_set_bit(uint32_t *bitmap, uint32_t n) {
    uint32_t &word = bitmap[n / 32];
    const uint32_t bit = 1u << (n % 32);
    const bool was = word & bit;
    word |= bit;
    return was;
}

void micro_pass_everything(kvx_root *root) {
    for (uint32_t *array : {root->micro_in, root->micro_out})
        memset(table(array, 0), 0xff, (kTcpWord + kTcpWords) * sizeof(uint32_t));
}

void build_microtables(pinfo *p) {
    kvx_root *root = p->root;
    const kvx_packet_filter *pf = p->pf;
    for (int32_t i = 0; i < pf->rule_count; ++i) {
        const kvx_packet_rule &r = pf->rules[i];
        if (r.priority != KVC_BYPASS_PRIORITY || r.action != KVC_ACTION_BYPASS)
            break;
        if (!fits_micro_table(r))
            continue;
        const bool incoming = r.flag_bits & KVC_RULE_INCOMING;
        const kvc_endpoint &local = incoming ? r.dest : r.source;
        const kvc_endpoint &remote = incoming ? r.source : r.dest;
        if (remote.ports.count != 0 || (local.flags & KVC_ENDPOINT_PORT_NOT))
            continue;
        uint32_t *array = incoming ? root->micro_in : root->micro_out;
        if (local.ports.count != 0)
            port_bypass(p, r, local, array);
        else if (r.protocol != 0)
            protocol_bypass(p, r, array);
    }
    // Global bypasses hold on every interface.
    for (uint32_t *array : {root->micro_in, root->micro_out})
        for (int32_t t = 1; t < root->micro_table_count; ++t) {
            const uint32_t *all = table(array, 0);
            uint32_t *own = table(array, uint32_t(t));
            for (size_t w = 0; w < KVX_MICRO_TABLE_WORDS; ++w)
                own[w] |= all[w];
        }
}
