// Reader of the filter configuration image. It works in place: descrambles, checks every marker
// and the digest, converts each section to host order after hashing its file bytes, and points
// the records' fields at their sections. Every size comes from the file, so every size is checked
// against what is left of the image in 64-bit arithmetic before a byte of it is touched.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "kvx_digest.h"
#include "kvx_image.h"
#include "kvx_layout.h"
#include "kvx_scramble.h"
#include "kvx_sections.h"

int kvx_debug = 0;

namespace kvx {
namespace {

#define TRACE(...)                                                                                                     \
    do {                                                                                                               \
        if (kvx_debug)                                                                                                 \
            printf(__VA_ARGS__);                                                                                       \
    } while (0)

constexpr uint8_t kTrailer[KVX_TRAILER_SIZE] = {0xac, 0xfe, 0xed, 0xac};
constexpr size_t kMinFull = KVX_SCRAMBLED_START + KVX_TRAILER_SIZE;
constexpr size_t kMinMini = KVX_SCRAMBLED_START;


class Reader {
public:
    Reader(uint8_t *image, uint64_t length, bool mini) : image_(image), length_(length), mini_(mini) {
        owners_.root = image;
    }

    int run() {
        if (!mini_) {
            if (length_ < KVX_TRAILER_SIZE)
                return KVX_ERR_FORMAT;
            if (memcmp(image_ + length_ - KVX_TRAILER_SIZE, kTrailer, KVX_TRAILER_SIZE) != 0)
                return KVX_ERR_TRAILER;
        }
        if (length_ < (mini_ ? kMinMini : kMinFull))
            return KVX_ERR_FORMAT;
        if (!take_root())
            return KVX_ERR_FORMAT;
        Scrambler().descramble(image_ + KVX_SCRAMBLED_START, length_ - KVX_SCRAMBLED_START);
        cursor_ = KVX_SCRAMBLED_START;
        for (size_t n = 0; n < kSectionCount; ++n) {
            const Section &s = kSections[n];
            hashing_ = s.hashed;
            if (s.kind == Kind::EndWord && mini_) {
                for (size_t later = n + 1; later < kSectionCount; ++later)
                    clear_section(owners_, kSections[later]);
                return references_fit() ? KVX_OK : KVX_ERR_FORMAT;
            }
            if (!take(s))
                return KVX_ERR_FORMAT;
        }
        // The sections end where the trailer begins: bytes between them (another image, any
        // junk followed by a trailer) are damage, not a longer image.
        if (cursor_ != length_ - KVX_TRAILER_SIZE) {
            TRACE("%lu bytes between the last section and the trailer\n", (unsigned long)(length_ - KVX_TRAILER_SIZE - cursor_));
            return KVX_ERR_FORMAT;
        }
        return check_digest() && references_fit() ? KVX_OK : KVX_ERR_FORMAT;
    }

private:
    kvx_root *root() { return reinterpret_cast<kvx_root *>(image_); }

    bool fail() {
        TRACE("structure integrity check failed at tag %d\n", int(tag_));
        return false;
    }

    // The marker at offset; the caller has checked that it lies inside the image.
    bool check_marker(uint64_t offset) {
        uint32_t magic = kvx_load_be32(image_ + offset);
        uint32_t tag = kvx_load_be32(image_ + offset + 4);
        TRACE("check @%lx magic=%x tag=%d\n", (unsigned long)offset, magic, int(tag));
        if (magic != KVX_MAGIC || tag != tag_)
            return fail();
        ++tag_;
        return true;
    }

    void hash(uint64_t offset, uint64_t bytes) {
        if (hashing_)
            digest_.update(image_ + offset, bytes);
    }

    // The plain root section: the digest is taken out, the marker checked, the bytes hashed as
    // written, and only then is the record turned to host order.
    bool take_root() {
        if ((reinterpret_cast<uintptr_t>(image_) & 7) != 0)
            return false;
        memcpy(saved_digest_, root()->digest, sizeof saved_digest_);
        memset(root()->digest, 0, sizeof saved_digest_);
        if (!digest_.ok())
            return false;
        TRACE("ptrread @%lx sz %d tag %d\n", 0ul, KVX_ROOT_SIZE, int(tag_));
        if (!check_marker(KVX_ROOT_SIZE))
            return false;
        hash(0, KVX_SCRAMBLED_START);
        kvx_layout_convert(&kvx_layout_root, image_, 1);
        return true;
    }

    bool take(const Section &s) {
        switch (s.kind) {
        case Kind::EndWord:
            if (length_ - cursor_ < 4)
                return fail();
            hash(cursor_, 4);
            cursor_ += 4;
            root()->mini_size = uint32_t(cursor_);
            return true;
        case Kind::PatternSets:
            return take_pattern_sets();
        case Kind::Marked:
        case Kind::Padded:
        case Kind::Unmarked:
            break;
        }
        uint64_t bytes;
        if (!section_bytes(owners_, s, &bytes))
            return fail();
        if (s.count_type == CountType::One)
            TRACE("ptrread @%lx sz %d tag %d\n", (unsigned long)cursor_, int(bytes), int(tag_));
        else
            TRACE("vecread @%lx sz %d n=%d tag %d\n", (unsigned long)cursor_, int(s.unit), int(bytes / s.unit),
                  int(tag_));
        uint64_t start = cursor_;
        if (bytes > length_ - start)
            return fail();
        uint64_t end = start + bytes;
        uint64_t pad = s.kind == Kind::Unmarked ? 0 : padding_after(end);
        uint64_t marker = s.kind == Kind::Marked ? KVX_MARKER_SIZE : 0;
        if (pad + marker > length_ - end)
            return fail();
        if (pad > 0) {
            TRACE("pad @%lx pad=%d\n", (unsigned long)end, int(pad));
            memset(image_ + end, 0, pad);
        }
        hash(start, bytes + pad + marker);
        if (marker && !check_marker(end + pad))
            return false;
        kvx_layout_convert(s.layout, image_ + start, bytes / s.layout->size);
        set_section_data(owners_, s, image_ + start);
        if (s.layout == &kvx_layout_tables) {
            owners_.tables = image_ + start;
            if (!tables_fields_fit())
                return fail();
        }
        else if (s.layout == &kvx_layout_packet_filter)
            owners_.packet_filter = image_ + start;
        cursor_ = end + pad + marker;
        return true;
    }

    // The tables record is left out of the digest, so a change that keeps the layout loads
    // unless the reader judges it: the flag bits it knows, the first connection-type rule of each
    // application type below the rule count (or 0), and the state numbers of each used pattern
    // set within its states, its language's counters within its counter array. The log band words
    // and the pointer bytes stay unjudged.
    bool tables_fields_fit() const {
        const kvx_tables *t = reinterpret_cast<const kvx_tables *>(owners_.tables);
        if (t->magic != KVX_MAGIC)
            return false;
        if ((t->flags & ~(KVX_TFLAG_DEBUG_ALL | KVX_TFLAG_DEBUG_FILTERS | KVX_TFLAG_PROFILE)) != 0)
            return false;
        for (uint32_t first : t->apptype_first_conntype_rule)
            if (first != 0 && (t->conntype_rule_count < 0 || first >= uint32_t(t->conntype_rule_count)))
                return false;
        if (t->pattern_set_count < 0 || t->pattern_set_count > KVX_PATTERN_SETS)
            return false;
        for (int32_t e = 0; e < t->pattern_set_count; ++e) {
            const kvx_pattern_set &entry = t->pattern_sets[e];
            const uint32_t states = entry.state_count;
            if (states != 0 && (entry.first_oneway > states || entry.first_matching > states ||
                                entry.dense_count > states || entry.branch_states > states ||
                                entry.language_counters > entry.counter_max))
                return false;
        }
        return true;
    }

    // The arrays of each used entry lie back to back; an unused entry takes no bytes and keeps
    // the null pointers its conversion gave it.
    bool take_pattern_sets() {
        kvx_tables *tables = reinterpret_cast<kvx_tables *>(owners_.tables);
        int32_t used = tables->pattern_set_count;
        if (used < 0 || used > KVX_PATTERN_SETS)
            return fail();
        for (int32_t e = 0; e < KVX_PATTERN_SETS; ++e) {
            kvx_pattern_set &entry = tables->pattern_sets[e];
            // An entry not in use has no arrays: its pointer bytes, left out of the digest, must
            // not reach the consumer as addresses.
            if (e >= used || entry.state_count == 0) {
                for (const PatternArray &array : kPatternArrays)
                    memset(reinterpret_cast<uint8_t *>(&entry) + array.pointer, 0, sizeof(void *));
                continue;
            }
            uint64_t sizes[kPatternArrayCount];
            uint64_t total = 0;
            for (size_t a = 0; a < kPatternArrayCount; ++a) {
                sizes[a] = kPatternArrays[a].count(entry) * kPatternArrays[a].unit;
                total += sizes[a];
            }
            if (total > length_ - cursor_)
                return fail();
            for (size_t a = 0; a < kPatternArrayCount; ++a) {
                const PatternArray &array = kPatternArrays[a];
                TRACE("vecread @%lx sz %d n=%d tag %d\n", (unsigned long)cursor_, int(array.unit),
                      int(sizes[a] / array.unit), int(tag_));
                hash(cursor_, sizes[a]);
                uint8_t *data = image_ + cursor_;
                kvx_layout_convert(array.layout, data, sizes[a] / array.layout->size);
                memcpy(reinterpret_cast<uint8_t *>(&entry) + array.pointer, &data, sizeof data);
                cursor_ += sizes[a];
            }
            if (!automaton_fits(entry))
                return fail();
        }
        return true;
    }

    // Every state number, branch start, rule slot and counter number of a used entry lies in the
    // array it names: the automaton is walked by the driver without a bound of its own.
    bool automaton_fits(const kvx_pattern_set &e) const {
        const kvx_tables *t = reinterpret_cast<const kvx_tables *>(owners_.tables);
        const uint64_t states = e.state_count;
        const uint64_t slots = uint64_t(e.match_slots) + e.extra_slots + 1;
        for (uint64_t c = 0; c < uint64_t(e.dense_count) * KVX_DENSE_ROW_WORDS; ++c)
            if ((e.dense[c] >> 2) >= states) // target x 4, + 2 sparse, + 1 matching
                return false;
        if (e.branch_count > 0 && e.branches[e.branch_count - 1] != kBranchEnd)
            return false; // a walk from any start ends inside the list
        for (uint32_t b = 0; b < e.branch_count; ++b)
            if (e.branches[b] != kBranchEnd && (e.branches[b] >> 14) >= states) // target from bit 14
                return false;
        for (uint32_t s = 0; s < e.branch_states; ++s)
            if (s >= e.dense_count ? e.branch_index[s] >= e.branch_count : e.branch_index[s] > e.branch_count)
                return false;
        for (uint64_t s = 0; s < states; ++s)
            if ((e.failure[s] >> 1) >= states || e.first_rule[s] >= slots) // target x 2, + 1 sparse
                return false;
        for (uint64_t c = 0; c <= e.counter_max; ++c)
            if (e.counters[c] >= slots)
                return false;
        const uint8_t *rules = reinterpret_cast<const uint8_t *>(e.match_rules);
        for (uint64_t r = 1; r < slots; ++r) { // slot 0 is unused
            const uint8_t *rule = rules + r * KVX_RULE_SIZE;
            if (load16(rule + kRuleCounter) > e.counter_max || !code_fits(t, load32(rule + kRuleCode)))
                return false;
        }
        return true;
    }

    static uint32_t load32(const uint8_t *p) {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    static uint16_t load16(const uint8_t *p) {
        uint16_t v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    // An index into a table of count rows.
    static bool index_fits(uint64_t index, int64_t count) { return count > 0 && index < uint64_t(count); }
    // A row index where 0 means none.
    static bool none_or_fits(uint64_t index, int64_t count) { return index == 0 || index_fits(index, count); }
    // A run of count rows from first.
    static bool run_fits(uint64_t first, uint64_t count, int64_t rows) { return rows >= 0 && first + count <= uint64_t(rows); }
    // A code start: an instruction index, 0 for none.
    static bool code_fits(const kvx_tables *t, uint32_t code) { return none_or_fits(code, t->instruction_count); }

    // The references between the converted sections, each against the count of the table it
    // names. A mini read has no table behind its end word, so what points there is not judged.
    bool references_fit() const {
        const kvx_root *r = reinterpret_cast<const kvx_root *>(image_);
        const kvx_tables *t = reinterpret_cast<const kvx_tables *>(owners_.tables);
        const kvx_packet_filter *pf = reinterpret_cast<const kvx_packet_filter *>(owners_.packet_filter);
        for (uint32_t index : r->micro_table_index)
            if (!index_fits(index, r->micro_table_count))
                return false;

        const uint8_t *conntype = reinterpret_cast<const uint8_t *>(t->conntype_rules);
        for (int32_t i = 0; i < t->conntype_rule_count; ++i, conntype += KVX_CONNTYPE_RULE_SIZE)
            if (!index_fits(load16(conntype + kConntypeApptype), t->apptype_count) ||
                (!mini_ && (!code_fits(t, load32(conntype + kConntypeForward)) ||
                            !code_fits(t, load32(conntype + kConntypeBackward)))))
                return false;

        const uint8_t *context = reinterpret_cast<const uint8_t *>(t->contexts);
        for (int32_t i = 0; i < t->context_count; ++i, context += KVX_CONTEXT_SIZE)
            if (!none_or_fits(load32(context + kContextDepends), t->context_count) ||
                (!mini_ && !code_fits(t, load32(context + kContextCode))))
                return false;

        const uint8_t *rule = reinterpret_cast<const uint8_t *>(pf->rules);
        for (int32_t i = 0; i < pf->rule_count; ++i, rule += KVX_PACKET_RULE_SIZE) {
            if (!none_or_fits(load32(rule + kPacketSchedule), pf->schedule_count) ||
                !none_or_fits(load32(rule + kPacketContext), t->context_count))
                return false;
            for (uint32_t end : {kPacketSource, kPacketDest}) {
                const uint8_t *ep = rule + end;
                if (!run_fits(load32(ep), load32(ep + 4), pf->ip_mask_count) ||
                    !run_fits(load32(ep + 8), load32(ep + 12), pf->ip_range_count) ||
                    !run_fits(load32(ep + 16), load32(ep + 20), pf->port_count) ||
                    !run_fits(load32(ep + 24), load32(ep + 28), pf->mac_count))
                    return false;
            }
            if (!mini_ && (!run_fits(load32(rule + kPacketLocalUsers), load32(rule + kPacketLocalUsers + 4), pf->user_count) ||
                           !run_fits(load32(rule + kPacketRemoteUsers), load32(rule + kPacketRemoteUsers + 4), pf->user_count) ||
                           !run_fits(load32(rule + kPacketProcesses), load32(rule + kPacketProcesses + 4), pf->process_count)))
                return false;
        }
        return mini_ || full_references_fit(t, pf);
    }

    // The references into the tables behind the mini part's end word.
    bool full_references_fit(const kvx_tables *t, const kvx_packet_filter *pf) const {
        for (int32_t a = 0; a < t->apptype_count; ++a)
            if (!run_fits(t->apptype_first_filter[a], t->apptype_filter_count[a], t->filter_count))
                return false;

        const uint8_t *filter = reinterpret_cast<const uint8_t *>(t->filters);
        for (int32_t i = 0; i < t->filter_count; ++i, filter += KVX_FILTER_DEF_SIZE)
            if (!none_or_fits(load32(filter + kFilterContext), t->context_count) ||
                load32(filter + kFilterStringBase) > t->strings_size)
                return false;

        for (int32_t e = 0; e < t->event_count; ++e)
            if (!index_fits(t->event_index[e], t->event_rule_count))
                return false;
        // The last event rule is the terminator, which names no event and runs no code.
        const uint8_t *event = reinterpret_cast<const uint8_t *>(t->event_rules);
        for (int32_t i = 0; i + 1 < t->event_rule_count; ++i, event += KVX_RULE_SIZE)
            if (!index_fits(load32(event + kRulePattern), t->event_count) || !code_fits(t, load32(event + kRuleCode)))
                return false;

        const uint8_t *user = reinterpret_cast<const uint8_t *>(pf->users);
        for (int32_t i = 0; i < pf->user_count; ++i, user += KVX_USER_ENTRY_SIZE)
            if (!run_fits(load32(user), load32(user + 4), pf->strings_size) ||
                !run_fits(load32(user + 8), load32(user + 12), pf->strings_size))
                return false;
        const uint8_t *process = reinterpret_cast<const uint8_t *>(pf->processes);
        for (int32_t i = 0; i < pf->process_count; ++i, process += KVX_PROCESS_ENTRY_SIZE)
            if (!run_fits(load32(process), load32(process + 4), pf->strings_size))
                return false;
        return true;
    }

    bool check_digest() {
        if (!digest_.finish(root()->digest))
            return false;
        if (memcmp(root()->digest, saved_digest_, sizeof saved_digest_) != 0) {
            TRACE("HASH check failed\n");
            return false;
        }
        return true;
    }

    uint8_t *image_;
    uint64_t length_;
    bool mini_;
    Owners owners_ = {};
    uint64_t cursor_ = 0;
    uint32_t tag_ = 1;
    bool hashing_ = true;
    Digest digest_;
    uint8_t saved_digest_[kDigestSize];
};

int kvx_read_filters_gen(size_t length, void *image, bool mini) {
    if (!image)
        return KVX_ERR_FORMAT;
    return Reader(static_cast<uint8_t *>(image), length, mini).run();
}

} // namespace
} // namespace kvx

int kvx_read_filters(size_t length, void *image) { return kvx::kvx_read_filters_gen(length, image, false); }

int kvx_read_filters_mini(size_t length, void *image) {
    int rc = kvx::kvx_read_filters_gen(length, image, true);
    if (rc != KVX_OK)
        return rc;
    const uint8_t *end_word = static_cast<const uint8_t *>(image) + length - 4;
    return kvx_load_be32(end_word) == KVX_MAGIC ? KVX_OK : KVX_ERR_TRAILER;
}
