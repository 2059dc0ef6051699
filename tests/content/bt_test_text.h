// Test helpers of the content toolkit: ASCII text widened into each encoding, byte strings.
#pragma once

#include <stdint.h>

#include <string>

#include "xeld_test_util.h"

// A byte string from a literal, NUL bytes included.
#define BT_BYTES(literal) std::string(literal, sizeof(literal) - 1)

namespace bt_test {

// The three encodings, for tests that run a table in each.
inline constexpr int kEncodings[] = {0, 1, 2};

// Each byte of ascii as one unit of encoding (1 little-endian, 2 big-endian, else unchanged).
inline std::string Widen(const std::string &ascii, int encoding) {
    if (encoding != 1 && encoding != 2) return ascii;
    std::string out;
    for (char c : ascii) {
        if (encoding == 1) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

inline size_t UnitSize(int encoding) { return encoding == 1 || encoding == 2 ? 2 : 1; }

// Hexadecimal text of a byte string, for failure messages.
inline std::string Hex(const std::string &s) { return xeld_test::Hex(s.data(), s.size()); }

inline const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace bt_test
