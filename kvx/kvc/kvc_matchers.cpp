// Filter compiler: the two small matchers of type definitions, byte-pattern expressions (a Shift-And
// automaton of at most 32 positions) and Horspool search. The compiler builds the tables; the
// search halves are here too because they define what the tables mean. Case goes through the case
// tables only, never the locale.
#include <string.h>

#include "kvc.h"

namespace {

enum BpregWord {
    kOptional = 0,
    kRunStart = 1,
    kRunEnd = 2,
    kByteMasks = 3, // 3 + byte
    kRepeat = 259,
    kStart = 260,
    kFinal = 261,
    kFlags = 262,
};
constexpr uint32_t kAnchored = 1u << 31;
constexpr int kMaxPositions = 32;
constexpr int kMaxTokens = 255;

enum TokenKind { T_BYTE, T_CLASS, T_BAR, T_OPTIONAL, T_REPEAT, T_ANY_COUNT };

struct Token {
    TokenKind kind;
    uint8_t byte;      // T_BYTE
    bool negated;      // T_CLASS
    uint8_t set[256];  // T_CLASS: membership
};

bool is_class_letter(int c) { return strchr("adwspc.", trlower[uint8_t(c)]) != nullptr && c != 0; }

int hex_digit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = trlower[uint8_t(c)];
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// An escape after its backslash at *s: a byte (true), a class letter (*letter set), or a fault.
bool read_escape(const char **s, uint8_t *byte, int *letter) {
    const char *e = *s;
    *letter = 0;
    if (*e == 0)
        return false;
    if (*e == 'n' || *e == 'r') {
        *byte = *e == 'n' ? '\n' : '\r';
    } else if (strchr("\"\\|?*+[^-]", *e)) {
        *byte = uint8_t(*e);
    } else if (is_class_letter(*e)) {
        *letter = *e;
    } else if (*e == 'x') {
        int high = hex_digit(e[1]), low = high < 0 ? -1 : hex_digit(e[2]);
        if (low < 0)
            return false;
        *byte = uint8_t(high << 4 | low);
        e += 2;
    } else {
        return false;
    }
    *s = e + 1;
    return true;
}

// One byte of a class at *c (escaped or plain): 1 a byte, 2 a class letter, 0 the text ended, -1 a
// fault.
int class_byte(const char **c, uint8_t *byte, int *letter) {
    *letter = 0;
    if (**c != '\\') {
        *byte = uint8_t(*(*c)++);
        return 1;
    }
    ++*c;
    if (!read_escape(c, byte, letter))
        return **c == 0 ? 0 : -1;
    return *letter ? 2 : 1;
}

// A class from just past its "[" up to and including its "]". 1 read, 0 not closed, -1 a fault.
int read_class(const char **s, Token *t) {
    const char *c = *s;
    t->kind = T_CLASS;
    t->negated = false;
    memset(t->set, 0, sizeof t->set);
    while (*c && *c != ']') {
        if (*c == '^') {
            if (t->negated)
                return -1;
            t->negated = true;
            ++c;
            continue;
        }
        // A "-" that does not stand between two bytes is lone.
        if (strchr("|?*+-", *c))
            return -1;
        uint8_t first, last;
        int letter;
        int rc = class_byte(&c, &first, &letter);
        if (rc <= 0)
            return rc;
        if (rc == 2) {
            fillspecial(nullptr, 0, letter, t->set);
            continue;
        }
        if (*c != '-') {
            t->set[first] = 1;
            continue;
        }
        ++c;
        if (*c == 0)
            return 0;
        if (strchr("]^|?*+-", *c))
            return -1;
        rc = class_byte(&c, &last, &letter);
        if (rc <= 0 || rc == 2)
            return rc == 0 ? 0 : -1;
        for (int b = first; b <= last; ++b)
            t->set[b] = 1;
    }
    if (*c != ']')
        return 0;
    *s = c + 1;
    return 1;
}

} // namespace

void fillspecial(uint32_t *table, int position, int letter, uint8_t *set) {
    auto member = [letter](int b) {
        switch (trlower[uint8_t(letter)]) {
        case 'a':
            return trlower[b] >= 'a' && trlower[b] <= 'z';
        case 'd':
            return b >= '0' && b <= '9';
        case 'w':
            return (trlower[b] >= 'a' && trlower[b] <= 'z') || (b >= '0' && b <= '9');
        case 's':
            return b == 9 || b == 10 || b == 13 || b == 32;
        case 'p':
            return b >= 33 && b <= 126 && !(trlower[b] >= 'a' && trlower[b] <= 'z') && !(b >= '0' && b <= '9');
        case '.':
            return true;
        default: // "c" selects no byte
            return false;
        }
    };
    // A capital letter is the complement of its small one; "." has no capital.
    bool complement = letter >= 'A' && letter <= 'Z';
    for (int b = 0; b < 256; ++b) {
        if (member(b) == complement)
            continue;
        if (set)
            set[b] = 1;
        else
            table[kByteMasks + b] |= 1u << position;
    }
}

int bpreg_compile(const char *expression, int /*length*/, uint32_t *table) {
    // Tokens are large (a class carries its set); 255 of them stay off the stack.
    static Token tokens[kMaxTokens];
    int count = 0, positions = 0;
    bool anchored = false;
    const char *s = expression;
    if (*s == '^') {
        anchored = true;
        ++s;
    }
    while (*s) {
        if (count == kMaxTokens)
            return -1;
        Token &t = tokens[count];
        char c = *s;
        if (c == '[') {
            ++s;
            int rc = read_class(&s, &t);
            if (rc == 0)
                return ~positions;
            if (rc < 0)
                return -1;
        } else if (c == '|' || c == '?' || c == '*' || c == '+') {
            t.kind = c == '|' ? T_BAR : c == '?' ? T_OPTIONAL : c == '*' ? T_ANY_COUNT : T_REPEAT;
            ++s;
        } else if (c == '\\') {
            ++s;
            int letter;
            t.kind = T_BYTE;
            if (!read_escape(&s, &t.byte, &letter))
                return -1;
            if (letter) {
                t.kind = T_CLASS;
                t.negated = false;
                memset(t.set, 0, sizeof t.set);
                fillspecial(nullptr, 0, letter, t.set);
            }
        } else {
            t.kind = T_BYTE;
            t.byte = uint8_t(c);
            ++s;
        }
        if (t.kind == T_BYTE || t.kind == T_CLASS)
            ++positions;
        ++count;
    }
    if (count == 0)
        return 0;
    TokenKind last = tokens[count - 1].kind;
    if (last == T_OPTIONAL || last == T_REPEAT || last == T_ANY_COUNT)
        return -1;

    memset(table, 0, KVX_BPREG_TABLE_WORDS * sizeof(uint32_t));
    table[kStart] = 1;
    table[kFlags] = anchored ? kAnchored : 0;
    int p = 0; // the next position
    // The previous position's bit; a quantifier with none before it marks bit 31.
    auto previous = [&p]() { return 1u << ((p - 1) & 31); };
    for (int i = 0; i < count; ++i) {
        const Token &t = tokens[i];
        switch (t.kind) {
        case T_BYTE:
        case T_CLASS:
            if (p == kMaxPositions)
                return -1;
            if (t.kind == T_BYTE) {
                table[kByteMasks + t.byte] |= 1u << p;
            } else {
                for (int b = 0; b < 256; ++b)
                    if (t.set[b] != t.negated)
                        table[kByteMasks + b] |= 1u << p;
            }
            ++p;
            break;
        case T_OPTIONAL:
            table[kOptional] |= previous();
            break;
        case T_REPEAT:
            table[kRepeat] |= previous();
            break;
        case T_ANY_COUNT:
            table[kOptional] |= previous();
            table[kRepeat] |= previous();
            break;
        case T_BAR: {
            TokenKind before = i > 0 ? tokens[i - 1].kind : T_BAR;
            if (i == 0 || anchored || before == T_OPTIONAL || before == T_REPEAT || before == T_ANY_COUNT ||
                p == kMaxPositions)
                return -1;
            table[kFinal] |= previous();
            table[kStart] |= 1u << p;
            break;
        }
        }
    }
    if (p > 0)
        table[kFinal] |= previous();
    for (int q = 0; q < kMaxPositions; ++q) {
        uint32_t bit = 1u << q, before = 1u << ((q - 1) & 31);
        if (!(table[kOptional] & bit))
            continue;
        if (table[kRunEnd] & before) {
            table[kRunEnd] = (table[kRunEnd] & ~before) | bit;
        } else {
            table[kRunEnd] |= bit;
            table[kRunStart] |= before;
        }
    }
    return 0;
}

int bpreg_scan(const uint32_t *table, uint32_t *state, const uint8_t *data, int count) {
    uint32_t d = *state;
    const uint32_t optional = table[kOptional], run_start = table[kRunStart], run_end = table[kRunEnd];
    const uint32_t repeat = table[kRepeat], start = table[kStart], final = table[kFinal];
    const bool anchored = (table[kFlags] & kAnchored) != 0;
    for (int i = 0; i < count; ++i) {
        uint32_t l = table[kByteMasks + data[i]] & (start | (repeat & d) | (d << 1));
        uint32_t ends = run_end | l;
        d = l | (optional & (~ends ^ (ends - run_start)));
        if ((d & final) || (d == 0 && anchored)) {
            *state = d;
            return i;
        }
    }
    *state = d;
    return -1;
}

void hp_prep(uint8_t *pattern, int m, uint32_t *table, int ignore_case) {
    if (ignore_case)
        for (int i = 0; i < m; ++i)
            pattern[i] = trlower[pattern[i]];
    for (int b = 0; b < 256; ++b)
        table[b] = uint32_t(m);
    for (int i = 0; i + 1 < m; ++i) {
        table[pattern[i]] = uint32_t(m - 1 - i);
        if (ignore_case)
            table[trupper[pattern[i]]] = uint32_t(m - 1 - i);
    }
    table[256] = uint32_t(m);
}

int hp_scan(const uint32_t *table, const uint8_t *pattern, const uint8_t *text, int length, int start) {
    const int64_t m = table[256];
    const bool ignore_case = table[258] == 1;
    if (start < 0)
        return -1;
    if (m == 0)
        return start <= length ? start : -1;
    // In 64 bits: a text shorter than the pattern, or a start near the top of int, cannot wrap.
    for (int64_t at = start; at + m <= length;) {
        int64_t j = m - 1;
        while (j >= 0 && (ignore_case ? trlower[text[at + j]] : text[at + j]) == pattern[j])
            --j;
        if (j < 0)
            return int(at + m);
        at += table[text[at + m - 1]];
    }
    return -1;
}
