// Large policies of two shapes, shared by the filter compiler's tests and its benchmark: the whole
// policy on one line (a long attribute value, then many elements, then a long run of character
// data), or one element per line. Either ends with the setting kLastMssLimit, so that a reader of
// the result sees that the whole policy was read.
#pragma once

#include <stddef.h>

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

} // namespace kvc_shapes
