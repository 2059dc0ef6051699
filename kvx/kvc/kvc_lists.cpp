// Filter compiler: addresses, ports, MAC addresses, processes and users as the packet side stores
// them, and the numbered list elements of the packet engine. Every parser appends to its array of
// the compile state and returns a reference to what it appended. Addresses, masks, MAC bytes and
// the pool's user and process bytes are kept in network (big-endian) order: the image writer
// copies them as they are and converts only counts, offsets and flag words.
#include <ctype.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvc.h"

namespace {

constexpr size_t kAddressBytes = 16;
constexpr size_t kProcessNameChars = 1024;
constexpr int kUserPlatformHexSid = 1;
constexpr int kUserPlatformTextSid = 2;

// Calls f with each comma-separated item of text as a text of its own. An empty text has no
// item; a trailing comma adds none.
template <typename F> void for_each_item(const char *text, F f) {
    std::string item;
    for (const char *s = text; *s;) {
        const char *comma = strchr(s, ',');
        size_t n = comma ? size_t(comma - s) : strlen(s);
        item.assign(s, n);
        f(item.c_str());
        s += n;
        if (*s == ',')
            ++s;
    }
}

// A port: digits and at most 65535. The position behind it, or null after reporting.
const char *read_port(pinfo *p, const char *s, uint16_t *port) {
    char *end = nullptr;
    long n = isdigit(static_cast<unsigned char>(*s)) ? strtol(s, &end, 0) : -1;
    if (n < 0 || n > 65535) {
        errf(p, "port out of range 0-65535");
        return nullptr;
    }
    *port = uint16_t(n);
    return end;
}

// The leading bits of a mask of bytes bytes.
void prefix_mask(uint8_t *mask, size_t bytes, long bits) {
    memset(mask, 0, bytes);
    for (size_t i = 0; i < bytes && bits > 0; ++i, bits -= 8)
        mask[i] = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
}

// The decimal prefix length at *s, which starts with a digit; above max it is reported and max.
long read_prefix_length(pinfo *p, const char **s, long max, const char *too_long) {
    char *end = nullptr;
    long bits = strtol(*s, &end, 10);
    *s = end;
    if (bits > max) {
        errf(p, "%s", too_long);
        bits = max;
    }
    return bits;
}

bool ends_ipv6(char c) { return c == '\0' || c == '/' || c == '-'; }

// The dotted IPv4 tail of an IPv6 address: four decimal fields up to 255.
bool read_dotted_tail(const char **at, uint8_t *bytes) {
    const char *s = *at;
    for (int field = 0; field < 4; ++field) {
        if (field > 0 && *s++ != '.')
            return false;
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
        unsigned v = 0;
        for (int digits = 0; isdigit(static_cast<unsigned char>(*s)); ++s)
            if (++digits > 3 || (v = v * 10 + unsigned(*s - '0')) > 255)
                return false;
        bytes[field] = uint8_t(v);
    }
    *at = s;
    return true;
}

void add_ip_entry(Array<kvx_ip_entry> &to, const uint8_t *a, const uint8_t *b, bool v6) {
    kvx_ip_entry *e = to.add();
    memcpy(e->a, a, kAddressBytes);
    memcpy(e->b, b, kAddressBytes);
    e->flags = v6 ? KVC_IP_V6 : 0;
}

// One item of an IP list. False when the item makes the whole list void.
bool parse_ip_item(pinfo *p, const char *item) {
    const bool v6 = isIPv6(item);
    uint8_t address[kAddressBytes], mask[kAddressBytes];
    const char *s = parseIp(p, item, address, mask);
    if (!s)
        return true; // the item is skipped
    if (*s == '-') {
        uint8_t high[kAddressBytes], unused[kAddressBytes];
        s = v6 ? parseIpv6(p, s + 1, high, unused) : parseIpv4(p, s + 1, high, unused);
        if (!s)
            return true;
        if (*s == '\0') {
            add_ip_entry(p->ip_ranges, address, high, v6);
            return true;
        }
    } else if (*s == '/' && !v6) {
        ++s;
        if (strchr(s, '.')) {
            uint8_t unused[kAddressBytes];
            s = parseIpv4(p, s, mask, unused);
            if (!s)
                return true;
        } else if (isdigit(static_cast<unsigned char>(*s))) {
            prefix_mask(mask, 4, read_prefix_length(p, &s, 32, "invalid cidr > 32"));
        } else {
            errf(p, "invalid ip format, cidr/mask expected");
            return false;
        }
        // The consumer tells an address given with a mask or prefix by these bytes.
        memset(mask + 4, 0xff, kAddressBytes - 4);
        if (*s == '\0') {
            add_ip_entry(p->ip_masks, address, mask, false);
            return true;
        }
    } else if (*s == '\0') {
        add_ip_entry(p->ip_masks, address, mask, v6);
        return true;
    }
    errf(p, "invalid ip format, cidr/mask expected");
    return false;
}

// The attribute of that name (case-sensitive), or null.
const char *find_attribute(const XML_Char **attributes, const char *name) {
    for (const XML_Char **a = attributes; a[0]; a += 2)
        if (strcmp(a[0], name) == 0)
            return a[1];
    return nullptr;
}

// "id" and "items" of a list element; false after reporting what is missing.
bool list_attributes(pinfo *p, const XML_Char **attributes, int *number, const char **items) {
    const char *id = find_attribute(attributes, "id");
    *items = find_attribute(attributes, "items");
    if (!id)
        errf(p, "missing id attribute");
    if (!*items)
        errf(p, "missing items attribute");
    if (!id || !*items)
        return false;
    *number = int32_t(numattr(p, "id", id));
    return true;
}

template <typename Ref>
void list_element(pinfo *p, const XML_Char **attributes, NumberedLists<Ref> *lists,
                  void (*parse)(pinfo *, const char *, Ref *)) {
    int number = 0;
    const char *items = nullptr;
    if (!list_attributes(p, attributes, &number, &items))
        return;
    Ref ref = {};
    parse(p, items, &ref);
    lists->add(number, ref);
}

void require_advanced_firewall(pinfo *p, const char *message) {
    if (p->isAdvFWEnabled)
        return;
    errf(p, "%s", message);
    kvc_exit(1);
}

void add_big_endian_units(std::vector<uint8_t> *to, const wchar_t *chars, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = uint32_t(chars[i]);
        const uint8_t be[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
        to->insert(to->end(), be, be + 4);
    }
}

// The process names are UTF-8; a locale of that encoding is used for this conversion only.
// "C.UTF-8" is part of the C library where "en_US.UTF-8" is not installed.
size_t utf8_to_wide(wchar_t *to, const char *from, size_t max) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
    if (!utf8)
        utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    locale_t previous = utf8 ? uselocale(utf8) : locale_t(0);
    size_t n = mbstowcs(to, from, max);
    if (utf8) {
        uselocale(previous);
        freelocale(utf8);
    }
    return n;
}

} // namespace

void parsePortList(pinfo *p, const char *text, kvc_list_ref *ref) {
    ref->first = uint32_t(p->ports.count);
    for_each_item(text, [p](const char *item) {
        uint16_t low = 0, high = 0;
        const char *s = read_port(p, item, &low);
        if (!s)
            return;
        high = low;
        if (*s == '-') {
            // A range may run downwards; it is stored as written.
            s = read_port(p, s + 1, &high);
            if (!s)
                return;
        }
        if (*s != '\0') {
            errf(p, "invalid port/port range format");
            return;
        }
        kvx_port_range *r = p->ports.add();
        r->low = low;
        r->high = high;
    });
    ref->count = uint32_t(p->ports.count) - ref->first;
}

void parseMacList(pinfo *p, const char *text, kvc_list_ref *ref) {
    ref->first = uint32_t(p->macs.count);
    for_each_item(text, [p](const char *item) {
        kvx_mac_entry *e = p->macs.add();
        for (const char *s = item;;) {
            if (e->count == 7) {
                errf(p, "mac address too long");
                break;
            }
            char *end = nullptr;
            long byte = strtol(s, &end, 16);
            if (end == s || byte < 0 || byte > 255)
                errf(p, "invalid mac address");
            e->bytes[e->count++] = uint8_t(byte); // stored truncated all the same
            s = end;
            if (*s == '\0')
                break;
            if (*s != ':') {
                errf(p, "invalid mac seperator");
                break;
            }
            ++s;
        }
    });
    ref->count = uint32_t(p->macs.count) - ref->first;
}

const char *parseIpv4(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16]) {
    if (!text || !address || !mask) {
        errf(p, "invalid argument - null pointer");
        return nullptr;
    }
    memset(address, 0, kAddressBytes);
    memset(mask, 0, kAddressBytes);
    const char *s = text;
    for (int field = 0; field < 4; ++field) {
        if (*s == '*') {
            ++s; // address and mask byte 0: any value
        } else {
            char *end = nullptr;
            long n = strtol(s, &end, 0);
            if (end == s) {
                errf(p, "invalid ip field"); // also an address that ended before four fields
                return nullptr;
            }
            if (n < 0 || n > 255) {
                errf(p, "invalid ip - field out of range 1-255");
                return nullptr;
            }
            address[field] = uint8_t(n);
            mask[field] = 0xff;
            s = end;
        }
        if (field == 3)
            break;
        // A "*" may follow a field without a dot; it is the next field then.
        if (*s == '.')
            ++s;
        else if (*s == '\0') {
            errf(p, "invalid ip field");
            return nullptr;
        } else if (*s != '*') {
            errf(p, "invalid ip field seperator");
            return nullptr;
        }
    }
    return s;
}

// Never writes past the 16 bytes: an address that would need more is an error.
const char *parseIpv6(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16]) {
    if (!text || !address || !mask) {
        errf(p, "invalid argument - null pointer");
        return nullptr;
    }
    uint8_t bytes[kAddressBytes] = {};
    size_t length = 0;
    long gap = -1; // where "::" stands
    const char *s = text;
    if (*s == ':') {
        if (s[1] != ':') {
            errf(p, "invalid start sequence\n");
            return nullptr;
        }
        gap = 0;
        s += 2;
    }
    while (!ends_ipv6(*s)) {
        const char *group = s;
        unsigned value = 0;
        int digits = 0;
        for (int d; (d = hex_digit(*s)) >= 0; ++s, ++digits)
            value = (value << 4 | unsigned(d)) & 0xfffff;
        if (*s == '.') {
            if (length + 4 > kAddressBytes || !read_dotted_tail(&group, bytes + length) || !ends_ipv6(*group)) {
                errf(p, "IPv6 addr error");
                return nullptr;
            }
            length += 4;
            s = group;
            break;
        }
        if (digits == 0 || digits > 4 || length + 2 > kAddressBytes) {
            errf(p, "IPv6 addr error");
            return nullptr;
        }
        bytes[length++] = uint8_t(value >> 8);
        bytes[length++] = uint8_t(value);
        if (ends_ipv6(*s))
            break;
        if (*s != ':') {
            errf(p, "IPv6 addr error");
            return nullptr;
        }
        ++s;
        if (*s == ':') {
            if (gap >= 0) {
                errf(p, "IPv6 addr error");
                return nullptr;
            }
            if (length == kAddressBytes) {
                errf(p, "IPv6 address len error");
                return nullptr;
            }
            gap = long(length);
            ++s;
        } else if (ends_ipv6(*s)) {
            errf(p, "IPv6 input buffer error");
            return nullptr;
        }
    }
    if (gap >= 0) {
        // "::" stands for at least one group of zeros.
        if (length + 2 > kAddressBytes) {
            errf(p, "IPv6 addr error");
            return nullptr;
        }
        size_t tail = length - size_t(gap);
        memmove(bytes + kAddressBytes - tail, bytes + gap, tail);
        memset(bytes + gap, 0, kAddressBytes - tail - size_t(gap));
    } else if (length != kAddressBytes) {
        errf(p, "IPv6 addr error");
        return nullptr;
    }
    memcpy(address, bytes, kAddressBytes);
    memset(mask, 0xff, kAddressBytes);
    if (*s == '/') {
        ++s;
        // A prefix length of 0, or none, keeps the full mask.
        if (isdigit(static_cast<unsigned char>(*s))) {
            long bits = read_prefix_length(p, &s, 128, "invalid cidr > 128");
            if (bits > 0)
                prefix_mask(mask, kAddressBytes, bits);
        }
    }
    return s;
}

const char *parseIp(pinfo *p, const char *text, uint8_t address[16], uint8_t mask[16]) {
    return text && isIPv6(text) ? parseIpv6(p, text, address, mask) : parseIpv4(p, text, address, mask);
}

void parseIpv4List(pinfo *p, const char *text, kvc_ip_ref *ref) {
    ref->masks.first = uint32_t(p->ip_masks.count);
    ref->ranges.first = uint32_t(p->ip_ranges.count);
    bool whole = true;
    for_each_item(text, [p, &whole](const char *item) {
        if (whole)
            whole = parse_ip_item(p, item);
    });
    // A list with a malformed item covers nothing at all.
    ref->masks.count = whole ? uint32_t(p->ip_masks.count) - ref->masks.first : 0;
    ref->ranges.count = whole ? uint32_t(p->ip_ranges.count) - ref->ranges.first : 0;
}

void parseProcessList(pinfo *p, const char *text, kvc_list_ref *ref) {
    ref->first = uint32_t(p->processes.count);
    std::vector<wchar_t> chars(kProcessNameChars);
    std::vector<uint8_t> units;
    for_each_item(text, [&](const char *item) {
        if (!*item)
            return;
        size_t n = utf8_to_wide(chars.data(), item, kProcessNameChars);
        if (n == size_t(-1) || n == 0) {
            fprintf(stderr, "Process [%s] convert to byte array failed\n", item);
            return;
        }
        units.clear();
        add_big_endian_units(&units, chars.data(), n);
        kvx_process_entry *e = p->processes.add();
        e->name = addpktstrn(p, units.data(), units.size());
        e->length = uint32_t(units.size());
    });
    ref->count = uint32_t(p->processes.count) - ref->first;
}

void parseUserList(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    if (strcmp(name, "User") != 0)
        return;
    int platform = 0;
    const char *user = nullptr, *sid = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (strcmp(a[0], "platform") == 0)
            platform = int32_t(numattr(p, a[0], a[1]));
        else if (strcmp(a[0], "name") == 0)
            user = a[1];
        else if (strcmp(a[0], "sid") == 0)
            sid = a[1];
    }
    if (!user || !*user || !sid || !*sid)
        return;
    kvx_user_entry entry = {};
    if (platform == kUserPlatformHexSid || platform == kUserPlatformTextSid) {
        entry.name_length = uint32_t(strlen(user));
        entry.name = addpktstrn(p, user, entry.name_length);
        std::string id;
        if (platform == kUserPlatformHexSid) {
            // Two hexadecimal digits a byte; a character that is no digit counts as 0.
            for (size_t i = 0; sid[i] && sid[i + 1]; i += 2)
                id += char(std::max(hex_digit(sid[i]), 0) << 4 | std::max(hex_digit(sid[i + 1]), 0));
        } else {
            id = sid;
        }
        entry.id_length = uint32_t(id.size());
        entry.id = addpktstrn(p, id.data(), id.size());
    } else {
        errf(p, "The user name is in not supported platform");
    }
    *p->users.add() = entry;
}

void parseEmbeddedIpList(pinfo *p, const char *ip, const char *mask, const char *from, const char *to,
                         const char *list_id, kvc_ip_ref *ref) {
    // Built whole: a long attribute is neither cut nor written past a buffer.
    std::string text;
    if (ip) {
        if (list_id || from || to)
            errf(p, "multiple ip definitions");
        text = std::string(ip) + "/" + (mask ? mask : isIPv6(ip) ? "128" : "255.255.255.255");
    } else if (from || to) {
        if (list_id || mask)
            errf(p, "multiple ip definitions");
        if (from && to) {
            text = std::string(from) + "-" + to;
        } else {
            errf(p, "missing ipTo or ipFrom");
            text = "0.0.0.0";
        }
    }
    if (list_id) {
        const kvc_ip_ref *list = p->ip_lists.find(int32_t(numattr(p, "ipListId", list_id)));
        if (list)
            *ref = *list;
        else
            errf(p, "ip list id not previously defined");
        return;
    }
    if (!text.empty())
        parseIpv4List(p, text.c_str(), ref);
}

void start_program_list(pinfo *p, const XML_Char **attributes) {
    require_advanced_firewall(p, "Application Firewall not enabled, should not have ProgramList in the rule\n");
    list_element(p, attributes, &p->process_lists, parseProcessList);
}

void start_user_list(pinfo *p, const XML_Char **attributes) {
    require_advanced_firewall(p, "User-based Firewall not enabled, should not have UserList in the rule\n");
    const char *id = find_attribute(attributes, "id");
    if (!id)
        errf(p, "missing id attribute");
    p->user_list_number = id ? int32_t(numattr(p, "id", id)) : -1;
    p->user_list_first = uint32_t(p->users.count);
    p->state = PS_USER_LIST;
}

void end_user_list(pinfo *p) {
    if (p->user_list_number != -1) {
        kvc_list_ref ref = {p->user_list_first, uint32_t(p->users.count) - p->user_list_first};
        p->user_lists.add(p->user_list_number, ref);
    }
    p->user_list_number = -1;
}

void start_mac_list(pinfo *p, const XML_Char **attributes) { list_element(p, attributes, &p->mac_lists, parseMacList); }

void start_ip_list(pinfo *p, const XML_Char **attributes) { list_element(p, attributes, &p->ip_lists, parseIpv4List); }

void start_port_list(pinfo *p, const XML_Char **attributes) {
    list_element(p, attributes, &p->port_lists, parsePortList);
}

void start_schedule(pinfo *p, const XML_Char **attributes) {
    const char *id = nullptr, *hours = nullptr;
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (strcmp(a[0], "hourOfWeek") == 0)
            hours = a[1];
        else if (strcmp(a[0], "id") == 0)
            id = a[1];
        else if (strcmp(a[0], "name") != 0)
            errf(p, "unrecognised schedule attribute");
    }
    if (!id)
        errf(p, "missing id attribute"); // stored all the same, under -1
    if (p->schedules.count == 0)
        p->schedules.add(); // row 0: no schedule
    int32_t row = p->schedules.count;
    p->schedules.add();
    if (hours)
        schedattr(p, hours, p->schedules[row].hours);
    else
        errf(p, "missing items attribute");
    imap_add(&p->schedule_rows, id ? int32_t(numattr(p, "id", id)) : -1, row);
}
