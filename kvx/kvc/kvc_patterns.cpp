// Filter compiler: the pattern compiler of rules. A pattern is written over its raw copy in the
// payload pool as one segment per record: a segment ends where a class escape follows literal
// bytes, and the rest goes into a copy of the record appended behind it. The records are found by
// index, never by address, since every appended segment may move the tag's array. The 32-bit
// masks carry the newest byte lowest: a segment of 32 bytes or more shifts every older bit out.
#include <stdint.h>
#include <string.h>

#include <string>

#include "kvc.h"

namespace {

constexpr int kMaxByte = 255;         // a segment's length and end offset are byte fields
constexpr int kMaxExtended = 15;      // extended patterns of a filter
constexpr uint32_t kRuleOffsets = 0x800000;
constexpr uint32_t kRuleContinued = 0x8000;

uint32_t shl(uint32_t bits, int n) { return n >= 32 ? 0 : bits << n; }
uint32_t ones(int n) { return n >= 32 ? ~0u : (1u << n) - 1; }

bool is_class_letter(char c) { return getclass(static_cast<unsigned char>(c)) > 0; }

kvx_rule &record(pinfo *p, int32_t index) { return p->tags[p->rule_tag].rules.data[index]; }

// The segment's bytes over the pool from the record's offset; the raw text copied there at the rule
// start is at least as long as anything compiled from it.
void write_bytes(pinfo *p, const kvx_rule &r, const std::string &bytes) {
    kvx_tables *t = p->tables;
    size_t room = r.pattern < t->strings_size ? t->strings_size - r.pattern : 0;
    memcpy(t->strings + r.pattern, bytes.data(), bytes.size() < room ? bytes.size() : room);
}

// Class escapes with nothing after them in a continuation: they belong to the previous segment as
// its trailing classes, and the segment compiled for them is dropped.
int fold_trailing_classes(pinfo *p, int32_t index, int classes) {
    kvx_rule &prev = record(p, index - 1);
    record(p, index) = kvx_rule();
    p->rule_records--;
    if (prev.length + classes > kMaxByte || prev.ext_end + classes > kMaxByte) {
        errf(p, "pattern too long");
        return -1;
    }
    prev.length = uint8_t(prev.length + classes);
    prev.ext_end = uint8_t(prev.ext_end + classes);
    prev.trail_classes = uint8_t(prev.trail_classes + classes);
    prev.class_mask = shl(prev.class_mask, classes) | ones(classes);
    prev.end_mask = shl(prev.end_mask, classes) | 1;
    kvc_tag_rules &tag = p->tags[p->rule_tag];
    if (++tag.counters > kMaxCounters) {
        --tag.counters;
        errf(p, "too many counters");
        return -1;
    }
    prev.counter = uint16_t(tag.counters);
    return prev.ext_end;
}

// One segment into the record at index; the rest of the text recursively into the records behind.
int compile_segment(pinfo *p, const char *text, int length, int offset, bool continuation, int32_t index) {
    std::string bytes;
    int i = 0, classes = 0;
    while (i < length && text[i] == '\\') {
        if (i + 1 == length) {
            errf(p, "trailing \\ on pattern");
            return -1;
        }
        int code = getclass(static_cast<unsigned char>(text[i + 1]));
        if (code < 0)
            break;
        bytes += char(code);
        ++classes;
        i += 2;
    }
    if (i == length) {
        if (continuation) {
            write_bytes(p, record(p, index), bytes);
            return fold_trailing_classes(p, index, classes);
        }
        errf(p, "invalid pattern: has only char class content and no fixed string part");
        return -1;
    }
    int fault = 0;
    while (i < length && !fault) {
        char c = text[i];
        if (c == '|') {
            std::string run(size_t(length - i), '\0');
            int count = int(run.size());
            int left = hexpipe(text + i + 1, length - i - 1, reinterpret_cast<uint8_t *>(&run[0]), &count);
            if (left <= 0) {
                errf(p, left < 0 ? "parse error in hexpipe" : "unterminated hexpipe");
                fault = 1;
                break;
            }
            bytes.append(run, 0, size_t(count));
            i = length - left + 1;
            continue;
        }
        if (c != '\\') {
            bytes += c;
            ++i;
            continue;
        }
        if (i + 1 == length) {
            errf(p, "missing escape char");
            fault = 1;
            break;
        }
        char e = text[i + 1];
        if (is_class_letter(e))
            break;
        switch (e) {
        case '\\':
        case '|':
            bytes += e;
            break;
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 'x':
            if (i + 3 >= length) {
                errf(p, "missing escaped hex byte");
                fault = 1;
            } else if (hex_digit(text[i + 2]) < 0 || hex_digit(text[i + 3]) < 0) {
                errf(p, "invalid escaped hex byte");
                fault = 1;
            } else {
                bytes += char(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
                i += 2;
            }
            break;
        default:
            errf(p, "unrecognised escape sequence");
            fault = 1;
        }
        i += 2;
    }
    kvx_rule &r = record(p, index);
    write_bytes(p, r, bytes);
    if (fault)
        return -1;
    int n = int(bytes.size());
    if (n == 0) {
        errf(p, "parse error in pattern");
        return -1;
    }
    int end = offset + n;
    if (n > kMaxByte || end > kMaxByte) {
        errf(p, "pattern too long");
        return -1;
    }
    r.length = uint8_t(n);
    r.lead_classes = uint8_t(classes);
    if (r.distmin)
        r.distmin = uint16_t(r.distmin + n);
    if (r.distmax)
        r.distmax = uint16_t(r.distmax + n);
    if (r.flags & kRuleOffsets) {
        if (r.distmin)
            r.distmin--;
        if (r.distmax)
            r.distmax--;
    }
    r.ext_end = uint8_t(end);
    r.class_mask = shl(shl(r.class_mask, classes) | ones(classes), n - classes);
    r.end_mask = shl(r.end_mask, n) | 1;
    if (i == length)
        return end;

    // A class escape follows: the rest is the next segment.
    if (!continuation) {
        r.ext_pattern = uint8_t(++p->ext_patterns);
        if (p->ext_patterns > kMaxExtended)
            errf(p, "too many extended patterns in filter(16)");
    }
    kvx_rule *next = p->tags[p->rule_tag].rules.spare(index + 1 - p->tags[p->rule_tag].rules.count);
    kvx_rule &first = record(p, index);
    *next = first;
    next->pattern = first.pattern + uint32_t(n);
    // The segment's own fields start empty: a fault in it must not leave this segment's length
    // over bytes that it never had.
    next->length = next->lead_classes = next->trail_classes = 0;
    p->rule_records++;
    if (!continuation)
        first.ext_end = 0;
    int result = compile_segment(p, text + i, length - i, end, true, index + 1);
    kvx_rule &self = record(p, index);
    if (p->rule_index + p->rule_records > index + 1)
        self.flags |= kRuleContinued;
    else if (!continuation) {
        p->ext_patterns--;
        self.ext_pattern = 0;
    }
    return result;
}

} // namespace

int parsepat(pinfo *p, const char *text, int length, int offset, int continuation) {
    if (p->rule_index < 0 || p->rule_is_event || p->rule_records < 1)
        return -1;
    return compile_segment(p, text, length, offset, continuation != 0, p->rule_index + p->rule_records - 1);
}

int hexpipe(const char *text, int length, uint8_t *out, int *count) {
    int room = *count, written = 0;
    for (int i = 0; i < length;) {
        char c = text[i];
        if (c == '|') {
            *count = written;
            return length - i;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') {
            ++i;
            continue;
        }
        if (i + 1 == length || hex_digit(c) < 0 || hex_digit(text[i + 1]) < 0 || written == room)
            return -1;
        out[written++] = uint8_t(hex_digit(c) * 16 + hex_digit(text[i + 1]));
        i += 2;
    }
    *count = written;
    return 0;
}

int getclass(int letter) {
    switch (letter) {
    case 'a':
        return 1;
    case 'd':
        return 2;
    case 'w':
        return 3;
    case 's':
        return 4;
    case 'p':
        return 8;
    case 'c':
        return 16;
    case 'A':
        return 254;
    case 'D':
        return 253;
    case 'W':
        return 252;
    case 'S':
        return 251;
    case 'P':
        return 247;
    case 'C':
        return 239;
    case '.':
        return 255;
    default:
        return -1;
    }
}
