// Large policies, shared by the filter compiler's tests and its benchmark: two shapes of settings
// alone, the whole policy on one line (a long attribute value, then many elements, then a long run
// of character data) or one element per line, either ending with the setting kLastMssLimit so that
// a reader of the result sees that the whole policy was read; and a policy of every part of the
// vocabulary made up from a fixed seed, sized by a number of units.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>

namespace kvc_shapes {

constexpr unsigned kLastMssLimit = 77; // slot 40 of the compiled file
constexpr unsigned kMssLimitSlot = 40;

inline const std::string &agent_port() {
    static const std::string element = "<SystemSetting name=\"agentPort\" value=\"4118\"/>";
    return element;
}

inline const std::string &filler_setting() {
    static const std::string element = "<SystemSetting name=\"tcpMssLimit\" value=\"5\"/>";
    return element;
}

inline std::string last_setting() {
    return "<SystemSetting name=\"tcpMssLimit\" value=\"" + std::to_string(kLastMssLimit) + "\"/>";
}

// About bytes long, on one line: a third each of attribute value, elements and blanks.
inline std::string one_line_policy(size_t bytes) {
    std::string text = "<fset note=\"" + std::string(bytes / 3, 'n') + "\">" + agent_port();
    while (text.size() < 2 * bytes / 3)
        text += filler_setting();
    text.append(bytes / 3, ' ');
    return text + last_setting() + "</fset>\n";
}

// About bytes long, one element per line.
inline std::string many_line_policy(size_t bytes) {
    std::string text = "<fset>\n" + agent_port() + "\n";
    while (text.size() < bytes)
        text += filler_setting() + "\n";
    return text + last_setting() + "\n</fset>\n";
}

// What a generated policy of some units holds; the counts its compile shows.
struct GeneratedCounts {
    unsigned packet_rules, log_policies, filters, contexts, apptypes, ssl_configs;
};

inline GeneratedCounts generated_counts(unsigned units) {
    // Types and SSL configurations each on ports of their own: at most 254 types in a file.
    return {40 * units, 4 * units, 4 * units, units, units < 200 ? units : 200, units < 100 ? units : 100};
}

// A policy as a manager would write one, from a fixed seed: packet rules over port and address
// lists, logging policies, contexts, application types with type definitions and initialisation
// code, SSL configurations, and payload filters whose rules, answers and URI patterns fill several
// tags (those of inbound types fill tags 6 and 7). It stays inside the format's limits.
inline std::string generated_policy(unsigned units) {
    const GeneratedCounts n = generated_counts(units);
    std::mt19937 random(20240611u);
    auto pick = [&random](uint32_t below) { return uint32_t(random() % below); };
    auto word = [&](unsigned length) {
        std::string w;
        for (unsigned i = 0; i < length; ++i)
            w += char('a' + pick(26));
        return w;
    };
    auto num = [](uint32_t v) { return std::to_string(v); };
    std::string text = "<fset>\n" + agent_port() + "\n";
    text += "<SystemSetting name=\"logRules\" value=\"1\"/>\n";
    text += "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\"/>\n";
    for (unsigned c = 1; c <= n.contexts; ++c)
        text += "<context id=\"" + num(c) + "\" name=\"ctx" + num(c) + "\">\nloadimm r1 " + num(c) +
                "\n<if> eq r1 " + num(pick(9)) + " <then/> add r1 1 <else/> sub r1 1 </if>\n</context>\n";

    text += "<PacketEngine>\n";
    const unsigned lists = n.packet_rules / 10 + 1;
    for (unsigned l = 1; l <= lists; ++l) {
        text += "<PortList id=\"" + num(l) + "\" items=\"" + num(1 + pick(60000)) + "," + num(1 + pick(60000)) + "-" +
                num(60001 + pick(5000)) + "\"/>\n";
        text += "<IpList id=\"" + num(lists + l) + "\" items=\"10." + num(pick(256)) + ".0.0/16,192.168." +
                num(pick(256)) + "." + num(pick(256)) + "\"/>\n";
    }
    for (unsigned r = 1; r <= n.packet_rules; ++r) {
        text += "<PacketFilter id=\"" + num(r) + "\" priority=\"" + num(pick(5)) + "\" filterAction=\"" +
                num(pick(6)) + "\" protocol=\"" + (pick(2) ? "6" : "17") + "\" packetDirection=\"" + num(pick(2)) +
                "\">";
        text += "<SourceInfo ipListId=\"" + num(lists + 1 + pick(lists)) + "\"/>";
        if (pick(2))
            text += "<DestInfo portListId=\"" + num(1 + pick(lists)) + "\"/>";
        else
            text += "<DestInfo ports=\"" + num(1 + pick(65000)) + "\" ip=\"172.16." + num(pick(256)) + "." +
                    num(pick(256)) + "\"/>";
        text += "</PacketFilter>\n";
    }
    for (unsigned l = 1; l <= n.log_policies; ++l) {
        const uint32_t from = 1 + pick(60000);
        text += "<LoggingPolicy id=\"" + num(l) + "\" priority=\"" + num(pick(10)) + "\" protocol=\"6\">" +
                "<Field name=\"DestPort\" from=\"" + num(from) + "\" to=\"" + num(from + pick(100)) +
                "\"/></LoggingPolicy>\n";
    }
    text += "</PacketEngine>\n";

    for (unsigned t = 1; t <= n.apptypes; ++t) {
        const std::string id = num(t), prefix = "a" + id + ":";
        const bool inbound = t % 4 == 0;
        text += "<conType ctype=\"" + id + "\" port=\"" + num(1000 + 2 * t) + "\" tcp=\"1\"" +
                (inbound ? " inbound=\"1\"" : "") + " name=\"app" + id + "\">\n";
        text += "<fwd>loadimm r1 " + id + "\n</fwd>\n<event name=\"" + prefix + "seen\"/>\n";
        text += "<var name=\"" + prefix + "state\" scope=\"connection\"/>\n";
        text += "<type name=\"" + prefix + "field\"><be/><int2 min=\"1\" max=\"" + num(100 + pick(900)) +
                "\"/><blob len=\"" + num(pick(16)) + "\"/></type>\n";
        text += "<type name=\"" + prefix + "msg\"><le/><int/><" + prefix + "field/><string pat=\"" + word(6) +
                "\"/><munch pat=\"^\r\n\"/><limit len=\"" + num(4 + pick(60)) + "\"><tok delim=\" ;\"/>" +
                "<tokcmp pat=\"" + word(4) + "\"/></limit><while><byte/><do/><try><istr pat=\"" + word(5) +
                "\"/><catch/><break/></try></while><choice><case val=\"1\"><dec/></case><case default=\"1\">" +
                "<hex/></case></choice><if><peek/><then/><regex pat=\"" + word(3) + "+" + word(2) +
                "\"/><else/><skip/></if><exec>loadimm r2 " + id + "\n</exec></type>\n";
        text += "</conType>\n";
    }
    for (unsigned s = 1; s <= n.ssl_configs; ++s)
        text += "<sslConfig id=\"" + num(s) + "\" port=\"" + num(20000 + s) + "\"" +
                (s % 2 ? " specificIP=\"10.9." + num(s / 256) + "." + num(s % 256) + "\"" : "") + "/>\n";

    for (unsigned f = 1; f <= n.filters; ++f) {
        const unsigned type = 1 + f % n.apptypes, context = 1 + f % n.contexts;
        text += "<filter id=\"" + num(f) + "\" name=\"f" + num(f) + "\" ctype=\"" + num(type) + "\" context=\"ctx" +
                num(context) + "\" log=\"drop\">\n";
        for (unsigned r = 0; r < 3; ++r)
            text += "<rule pat=\"" + word(6 + pick(8)) + "\">\nlex a" + num(type) + ":msg\n<if> eq r1 " +
                    num(pick(9)) + " <then/> drop \"" + word(4) + "\" <else/> log \"" + word(4) + "\" </if>\n</rule>\n";
        text += "<bwd pat=\"" + word(8) + "\">signal a" + num(type) + ":seen\ncancel</bwd>\n";
        text += "<rule event=\"a" + num(type) + ":seen\">log \"" + word(5) + "\"</rule>\n";
        if (f % 2)
            text += "<uri pat=\"/" + word(5) + "/" + word(4) + "\">signal a" + num(type) + ":seen\n</uri>\n";
        text += "</filter>\n";
    }
    return text + "</fset>\n";
}

} // namespace kvc_shapes
