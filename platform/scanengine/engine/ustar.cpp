// ustar containers of the stand-in engine: reading members out of an archive held in memory and
// writing it back after members changed. The archive comes from scanned files: outside input,
// checked block by block before a member's content is taken.
#include <stdio.h>
#include <string.h>

#include "engine.h"

namespace sk {
namespace {

// Parses a ustar archive in memory into members and turns a member list back into archive bytes.
// read_tar goes from header to header, checking magic, checksum and size before it copies content.
// write_tar skips deleted members and reuses each kept header, renewing only its size and
// checksum. A caller can therefore change content freely, but a changed name does not reach the
// output.
constexpr size_t kBlock = 512;
constexpr size_t kSizeField = 124, kChecksumField = 148, kTypeField = 156, kMagicField = 257,
                 kPrefixField = 345;

// The checksum field counts as eight spaces whatever it holds, so the sum can be taken before the
// field is filled.
unsigned header_sum(const uint8_t *header) {
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; i++)
        sum += i >= kChecksumField && i < kChecksumField + 8 ? ' ' : header[i];
    return sum;
}

// An octal field: digits, led by spaces and ended by a space or NUL; false for anything else.
bool octal(const uint8_t *field, size_t width, uint64_t &value) {
    size_t i = 0;
    while (i < width && field[i] == ' ')
        i++;
    value = 0;
    size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; i++, digits++) {
        // Above this bound the multiplication by 8 would overflow; at it, a last digit of 7 gives
        // exactly UINT64_MAX.
        if (value > (UINT64_MAX >> 3))
            return false;
        value = value * 8 + (field[i] - '0');
    }
    for (; i < width; i++)
        if (field[i] != ' ' && field[i] != '\0')
            return false;
    return digits > 0;
}

bool valid_header(const uint8_t *header) {
    uint64_t stored;
    return memcmp(header + kMagicField, "ustar", 5) == 0 && octal(header + kChecksumField, 8, stored) &&
           stored == header_sum(header);
}

std::string field_text(const uint8_t *field, size_t width) {
    return std::string(reinterpret_cast<const char *>(field), strnlen(reinterpret_cast<const char *>(field), width));
}

}  // namespace

bool is_tar(const Bytes &bytes) { return bytes.size() >= kBlock && valid_header(bytes.data()); }

// On false, members keeps what was read before the bad block. Empty input gives true and no
// members.
bool read_tar(const Bytes &bytes, std::vector<TarMember> &members) {
    members.clear();
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kBlock)
            return false;
        const uint8_t *header = bytes.data() + at;
        bool zero = true;
        for (size_t i = 0; i < kBlock && zero; i++)
            zero = header[i] == 0;
        if (zero)
            return true;  // the end-of-archive blocks; what follows is padding
        uint64_t size;
        if (!valid_header(header) || !octal(header + kSizeField, 12, size))
            return false;
        at += kBlock;
        // Compared with the bytes left, since at + size could wrap for a huge size.
        if (size > bytes.size() - at)
            return false;
        TarMember m;
        memcpy(m.header.data(), header, kBlock);
        std::string prefix = field_text(header + kPrefixField, 155);
        m.name = (prefix.empty() ? "" : prefix + "/") + field_text(header, 100);
        m.regular = header[kTypeField] == '0' || header[kTypeField] == '\0';
        m.content.assign(bytes.begin() + at, bytes.begin() + at + size);
        members.push_back(std::move(m));
        // Rounds up to whole blocks: 513 gives 1024, 512 stays 512. The next line stops at the end
        // of the input, so the last member's padding may be missing.
        size_t padded = (size + kBlock - 1) / kBlock * kBlock;
        at += padded < bytes.size() - at ? padded : bytes.size() - at;
    }
    return true;
}

Bytes write_tar(const std::vector<TarMember> &members) {
    Bytes out;
    for (const TarMember &m : members) {
        if (m.deleted)
            continue;
        uint8_t header[kBlock];
        memcpy(header, m.header.data(), kBlock);
        char field[16];
        // Eleven octal digits and the NUL fill the 12-byte field: 1000 bytes give "00000001750".
        snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(m.content.size()));
        memcpy(header + kSizeField, field, 12);
        // Must follow the size update, which the sum covers. The largest sum, 512 x 255, is 377000
        // in octal and fits six digits.
        snprintf(field, sizeof field, "%06o", header_sum(header));
        memcpy(header + kChecksumField, field, 7);
        header[kChecksumField + 7] = ' ';
        out.insert(out.end(), header, header + kBlock);
        out.insert(out.end(), m.content.begin(), m.content.end());
        // The outer remainder avoids an extra block: 1000 bytes get 24 of padding, 1024 get none.
        out.resize(out.size() + (kBlock - m.content.size() % kBlock) % kBlock, 0);
    }
    out.resize(out.size() + 2 * kBlock, 0);
    return out;
}

}  // namespace sk
