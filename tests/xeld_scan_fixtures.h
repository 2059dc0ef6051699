// Fixtures for tests that scan: ustar archives built in memory, the EICAR test text (made at run
// time so that no file of the tree holds it in clear), and pattern files of the stand-in engine.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>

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
