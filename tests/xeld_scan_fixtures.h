// Fixtures for tests that scan: ustar archives built in memory, the EICAR test text (made at run
// time so that no file of the tree holds it in clear), and pattern files of the stand-in engine.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "xeld_test_util.h"

namespace xeld_test {

// A ustar archive: members in the order added, regular files unless another type flag is given.
class Tar {
public:
    Tar &Add(const std::string &name, const std::string &content, char type = '0') {
        char header[512] = {};
        size_t split = name.size() > 100 ? name.rfind('/', 155) : std::string::npos;
        std::string prefix = split == std::string::npos ? "" : name.substr(0, split);
        std::string own = split == std::string::npos ? name : name.substr(split + 1);
        memcpy(header, own.data(), own.size() < 100 ? own.size() : 100);
        memcpy(header + 100, "0000644", 8);
        memcpy(header + 108, "0000000", 8);
        memcpy(header + 116, "0000000", 8);
        snprintf(header + 124, 12, "%011o", static_cast<unsigned>(content.size()));
        snprintf(header + 136, 12, "%011o", 0u);
        header[156] = type;
        memcpy(header + 257, "ustar", 6);
        memcpy(header + 263, "00", 2);
        memcpy(header + 345, prefix.data(), prefix.size() < 155 ? prefix.size() : 155);
        memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        snprintf(header + 148, 8, "%06o", sum);
        bytes_.append(header, sizeof header);
        bytes_ += content;
        bytes_.append((512 - content.size() % 512) % 512, '\0');
        return *this;
    }
    std::string Bytes() const { return bytes_ + std::string(1024, '\0'); }

private:
    std::string bytes_;
};

// The standard anti-malware test text, 68 characters.
inline std::string EicarText() {
    static const unsigned char folded[] = {
        0x78, 0x15, 0x6f, 0x01, 0x70, 0x05, 0x60, 0x61, 0x70, 0x7b, 0x14, 0x7c, 0x70, 0x7a, 0x78, 0x15, 0x14,
        0x08, 0x70, 0x7e, 0x09, 0x17, 0x63, 0x63, 0x09, 0x17, 0x5d, 0x04, 0x65, 0x69, 0x63, 0x61, 0x72, 0x0d,
        0x73, 0x74, 0x61, 0x6e, 0x64, 0x61, 0x72, 0x64, 0x0d, 0x61, 0x6e, 0x74, 0x69, 0x76, 0x69, 0x72, 0x75,
        0x73, 0x0d, 0x74, 0x65, 0x73, 0x74, 0x0d, 0x66, 0x69, 0x6c, 0x65, 0x01, 0x04, 0x68, 0x0b, 0x68, 0x0a};
    std::string text;
    for (unsigned char c : folded)
        text += static_cast<char>(c ^ 0x20);
    return text;
}

// Objects of the active-content routes, typed by the stand-in engine from their first bytes: a
// page with a script, a PDF with a script action, a GIF (its header and screen descriptor) and a
// GIF followed by a zip archive's local header, a GIFAR.
inline std::string ScriptHtml() { return "<p><script>x</script>"; }
inline std::string ScriptPdf() { return "%PDF-1.4\n/JS (app.alert(1))"; }
inline std::string Gif() { return std::string("GIF89a\x10\x00\x10\x00\x80\x00\x00PP", 15); }
inline std::string Gifar() { return Gif() + std::string("PK\x03\x04\x14\x00rest", 10); }

// Lines of text in charsets that pages are written in, each with its name: UTF-8, legacy 8-bit
// ones (bytes of 0x80 and above that are no UTF-8), and UTF-8 with a Windows-1252 paragraph pasted
// into it.
struct CharsetLine {
    const char *charset;
    std::string line;
};
inline std::vector<CharsetLine> CharsetLines() {
    return {
        {"UTF-8", "<p>Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x94 \xe2\x80\x9egut\xe2\x80\x9c</p>\n"},
        {"Windows-1252", "<p>Caf\xe9 \x93" "cr\xe8me br\xfbl\xe9" "e\x94 \x96 na\xefve fa\xe7" "ade \x80 5 \x89 \x8cuvre</p>\n"},
        {"ISO-8859-1", "<p>Gr\xfc\xdf" "e aus K\xf6ln, \xa9 Stra\xdf" "e \xbd \xbfSe\xf1or?</p>\n"},
        // Trail bytes 0x5C and ASCII letters among them.
        {"Shift_JIS", "<p>\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x81" "A\x90\xa2\x8a" "E\x81" "B\x95\x5c\x8e\xa6"
                      "\x82\xcc\x83" "e\x83X\x83g\x82\xc5\x82\xb7\x81" "B\x83\x5c\x83t\x83g\x83" "E\x83" "F\x83" "A</p>\n"},
        // Four-byte sequences with ASCII digits in them.
        {"GB18030", "<p>\xc4\xe3\xba\xc3\xa3\xac\xca\xc0\xbd\xe7\xa1\xa3\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xb2\xe2"
                    "\xca\xd4\xd2\xb3\xc3\xe6\xa1\xa3\x95" "2\x82" "6\x81" "0\x81" "0\xa2\xe3</p>\n"},
        {"EUC-KR", "<p>\xbe\xc8\xb3\xe7\xc7\xcf\xbc\xbc\xbf\xe4, \xbc\xbc\xb0\xe8. \xbd\xc3\xc7\xe8 \xc6\xe4\xc0\xcc"
                   "\xc1\xf6\xc0\xd4\xb4\xcf\xb4\xd9.</p>\n"},
        {"UTF-8 with Windows-1252 pasted", "<p>K\xc3\xb6ln \xe2\x80\x94 gut</p>\n<p>K\xf6ln \x93ja\x94 \x96 na\xefv</p>\n"},
    };
}

// Text as UTF-16 units in either byte order, no byte-order mark.
inline std::string Utf16(const std::u16string &text, bool little_endian) {
    std::string out;
    for (char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xff), high = static_cast<char>(unit >> 8);
        out += little_endian ? low : high;
        out += little_endian ? high : low;
    }
    return out;
}

// A line of CJK text whose units hold bytes that are control bytes when read one by one (U+4E01,
// U+4E03, U+4E0E, U+4E1A, U+4E1C), and a surrogate pair.
inline std::u16string CjkLine() { return u"<p>\u4e2d\u6587\u6d4b\u8bd5\u9875\u9762 \u4e1c\u4e1a\u4e0e\u4e01\u4e03 \U00020000</p>\n"; }

inline std::string HexOf(const std::string &bytes) { return Hex(bytes.data(), bytes.size()); }

// Pattern lines of the stand-in engine that detect the test text as "EICAR_TEST" (major type
// Test_Virus, actions 3 and 4); tests add their own lines after them.
inline std::string EicarPatterns() {
    return "major 3 Test_Virus\nsig EICAR_TEST " + HexOf(EicarText()) + " Test_Virus 3 4 0\n";
}

// Writes the pattern file "<prefix><NNN>" of the stand-in engine into dir, with the version
// line its number asks for (NNN the middle part of the version) and the given lines after it.
inline std::string WritePatternFile(const std::string &dir, const std::string &prefix, int number,
                                    const std::string &lines) {
    char name[16];
    snprintf(name, sizeof name, "%03d", number);
    std::string path = dir + "/" + prefix + name;
    WriteFile(path, "version " + std::to_string(100000 + number * 100 + 1) + "\n" + lines);
    return path;
}

}  // namespace xeld_test
