// The file layout of the image: its sections in write order, each with the record field that
// points at it, the count that sizes it and the layout of its elements. The writer and the reader
// both walk this one table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvx_image.h"
#include "kvx_layout.h"

namespace kvx {

enum class Owner : uint8_t { Root, Tables, PacketFilter };

enum class CountType : uint8_t { One, S32, U32, S16 };

enum class Kind : uint8_t {
    Marked,      // padded to 8 and followed by a marker with the next tag
    Padded,      // padded to 8, no marker
    Unmarked,    // neither: the next section follows at once
    EndWord,     // the mini part's end word
    PatternSets, // the arrays of each used pattern-set entry, back to back
};

constexpr uint16_t kNoField = 0xffff;

struct Section {
    const char *name;
    Kind kind;
    bool hashed;
    Owner owner;
    uint16_t pointer; // offset of the pointer field in the owner record, or kNoField
    CountType count_type;
    uint16_t count;   // offset of the count field in the owner record, or kNoField
    uint32_t unit;    // bytes per count
    const kvx_layout *layout;
};

extern const Section kSections[];
extern const size_t kSectionCount;

// One of the eight arrays of a used pattern-set entry.
struct PatternArray {
    const char *name;
    uint16_t pointer; // offset of its pointer in the entry
    uint32_t unit;
    const kvx_layout *layout;
    uint64_t (*count)(const kvx_pattern_set &entry);
};

constexpr size_t kPatternArrayCount = 8;
extern const PatternArray kPatternArrays[kPatternArrayCount];

// The records a section's fields live in, in host order.
struct Owners {
    uint8_t *root;
    uint8_t *tables;
    uint8_t *packet_filter;

    uint8_t *of(const Section &s) const {
        return s.owner == Owner::Root ? root : s.owner == Owner::Tables ? tables : packet_filter;
    }
};

// Section size in bytes; false for a negative count.
bool section_bytes(const Owners &owners, const Section &s, uint64_t *bytes);
void *section_data(const Owners &owners, const Section &s);
void set_section_data(const Owners &owners, const Section &s, void *data);
// Clears the section's pointer and count (sections that a mini read leaves out).
void clear_section(const Owners &owners, const Section &s);

// Index words of the element records, by their offsets in the file layouts: what the reader
// judges against the tables they name.
constexpr uint32_t kBranchEnd = 256;      // end word of a sparse state's branches
constexpr uint32_t kRulePattern = 4;      // rule: pattern offset; event rule: its event
constexpr uint32_t kRuleCode = 8;         // rule: first instruction of its code
constexpr uint32_t kRuleCounter = 34;     // rule: counter number, 0 for none
constexpr uint32_t kConntypeApptype = 24; // connection-type rule: internal application type
constexpr uint32_t kConntypeForward = 28; // connection-type rule: forward and backward init code
constexpr uint32_t kConntypeBackward = 32;
constexpr uint32_t kContextCode = 24;     // context: its code, 0 for none
constexpr uint32_t kContextDepends = 28;  // context: the context it depends on, 0 for none
constexpr uint32_t kPacketSchedule = 20;  // packet rule: schedule row, 0 for none
constexpr uint32_t kPacketContext = 28;   // packet rule: context, 0 for none
constexpr uint32_t kPacketSource = 40;    // packet rule: endpoints (IP, port and MAC list references)
constexpr uint32_t kPacketDest = 76;
constexpr uint32_t kPacketLocalUsers = 112; // packet rule: user and process list references
constexpr uint32_t kPacketRemoteUsers = 120;
constexpr uint32_t kPacketProcesses = 128;
constexpr uint32_t kFilterContext = 12;     // filter definition: context, 0 for none
constexpr uint32_t kFilterStringBase = 88;  // filter definition: its base in the string pool

// Padding after a section that ends at offset.
inline uint64_t padding_after(uint64_t offset) { return (8 - offset % 8) % 8; }

} // namespace kvx
