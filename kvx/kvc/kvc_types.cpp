// Filter compiler: type definitions, the grammars the driver's lexer reads payloads with. A type is
// a run of entries of the one type table, from its opening entry to its closing one; every entry
// goes in through Array::add, since closes come without the room that each element start reserves.
// Constructs keep their open entry on the control stack that the payload-filter language shares,
// and every index taken from the stack is checked against the table before it is patched.
#include <stdlib.h>
#include <string.h>

#include "kvc.h"

// Translates the elements of a type definition into entries of a flat table and resolves the jumps
// between them. parseTypedef finds an element's row and calls its start function, which appends
// entries and, for a construct with a body, remembers an index on the control stack. Targets that
// lie ahead are filled in when the catch, else or close arrives, or are left as a label key that
// the close maps to an index. start_typedef must come first, since it names the type, opens its
// scope and resets the byte order; close_type undoes the scope.
const kvx_plugin kvx_plugtab[] = {
    {"http:uri", 1, 0},
    {"http:response", 2, 0},
    {"http:header", 3, 0},
    {"http:value", 4, 0},
    {"http:post", 5, 0},
    {"http:get", 6, 0},
    {"http:method", 7, 0},
    {"http:connect", 8, 0},
    {"http:request_headers_end", 9, 0},
    {"http:socks", 10, 0},
    {"http:response_status_code", 11, 0},
    {"hash:judge", 12, 0x10000},
    {"http:response_headers_end", 13, 0},
};
const size_t kvx_plugtab_count = sizeof kvx_plugtab / sizeof kvx_plugtab[0];

// Returns the new entry's index. Callers keep that index rather than the pointer, and patch the
// value later through set_value.
int32_t add_type_entry(pinfo *p, uint32_t kind, uint32_t value) {
    kvx_type_entry *e = p->type_entries.add();
    e->kind = kind;
    e->value = value;
    return p->type_entries.count - 1;
}

namespace {

constexpr uint32_t kNoIndex = 0xffffffffu; // a struct or handler that names no type; a dstring's string
// These are also entry kinds, one pair for each order: a two-byte integer uses the number itself
// and a four-byte one the number plus 1, so little endian gives 1 and 2, big endian 3 and 4. Zero
// is left to mean that no order has been set.
constexpr int kLittleEndian = 1, kBigEndian = 3;
constexpr uint32_t kMaxBase = 16;
// A plugin entry packs the flags into the upper half and the id into the lower, so ids have to
// stay below 0x10000: "hash:judge" becomes 0x1000c.
constexpr uint32_t kPlugFlagsMask = 0xffff0000u;

bool named(const char *name, const char *wanted) { return strcmp(name, wanted) == 0; }

int32_t entry_count(const pinfo *p) { return p->type_entries.count; }

// Null for an index outside the table, including the -1 that close_exec leaves in exec_entry.
kvx_type_entry *entry_at(pinfo *p, int32_t index) {
    return index >= 0 && index < p->type_entries.count ? &p->type_entries[index] : nullptr;
}

// An index outside the table is ignored without a report, so a wrong patch shows up only as an
// entry that keeps its old value.
void set_value(pinfo *p, int32_t index, uint32_t value) {
    if (kvx_type_entry *e = entry_at(p, index))
        e->value = value;
}

// Keys of the type label map: the construct's entry index and which construct it is. Constructs
// opened at one index (an if right after a while's do, a try as an if's first step) would
// otherwise share a key, and the inner one's target would serve the outer one's jumps.
enum LabelOf : uint32_t { LABEL_WHILE = 1, LABEL_TRY = 2, LABEL_IF = 3 };
// Four keys are set aside for each index, enough for the three constructs: index 5 gives 21 for a
// while, 22 for a try and 23 for an if. A jump and the close that sets its target must build the
// key from the same index.
uint32_t label_key(int32_t index, LabelOf of) { return uint32_t(index) * 4 + of; }
void set_type_label(pinfo *p, uint32_t key, int32_t target) { imap_add(&p->type_labels, int(key), target); }

// Names are compared with case, and the first match wins. Null means the attribute is absent,
// which several callers treat as meaningful whatever its value would be.
const char *find(const XML_Char **attributes, const char *name) {
    for (const XML_Char **a = attributes; a[0]; a += 2)
        if (named(a[0], name))
            return a[1];
    return nullptr;
}

// The top of the control stack when it holds one of the two kinds, else null.
kvc_control *top_of(pinfo *p, int32_t kind, int32_t other = -1) {
    kvc_control *c = control_top(p);
    return c && (c->kind == kind || c->kind == other) ? c : nullptr;
}

// An entry whose value is the offset of an edit string in the pool; false after the report.
bool add_edit_string_entry(pinfo *p, uint32_t kind, const char *text) {
    int32_t at = addprocstr(p, text);
    if (at < 0)
        return false;
    add_type_entry(p, kind, uint32_t(at));
    return true;
}

void start_exec(pinfo *p, const char *, const XML_Char **) {
    // The value is where the block's code will begin in the instruction table. close_exec compares
    // it with the count at the end to see whether any code was written, and finds the entry
    // through exec_entry.
    p->exec_entry = add_type_entry(p, TK_CODE, uint32_t(p->instructions.count));
    p->state = PS_CODE;
}

void start_string(pinfo *p, const char *name, const XML_Char **attributes) {
    const char *pat = find(attributes, "pat");
    if (!pat) {
        errf(p, "missing pat attribute");
        return;
    }
    const char *nocase = find(attributes, "nocase"), *hold = find(attributes, "hold");
    // "istr" ignores case whatever its attributes say; the other two names need a nonzero nocase.
    bool ignore_case = named(name, "istr") || (nocase && numattr(p, "nocase", nocase) != 0);
    int32_t at = addprocstr(p, pat);
    if (at < 0)
        return;
    kvc_string_search *search = p->string_searches.add();
    // A pool string has its length in the first byte and its text after it: "GET" stored at offset
    // 40 has 3 at 40 and its letters from 41. That is why the search is prepared from bytes + 1
    // with bytes[0] as length.
    uint8_t *bytes = reinterpret_cast<uint8_t *>(p->tables->strings) + at;
    // Lower-cases the pattern in the pool for a search without regard to case.
    hp_prep(bytes + 1, bytes[0], search->words, ignore_case);
    // The last two words tie the search to its pattern: the pool offset and whether case is
    // ignored. The type entry itself holds only the index of the search.
    search->words[257] = uint32_t(at);
    search->words[258] = ignore_case ? 1 : 0;
    add_type_entry(p, hold && numattr(p, "hold", hold) != 0 ? TK_STRING_HOLD : TK_STRING,
                   uint32_t(p->string_searches.count - 1));
}

void start_dstring(pinfo *p, const char *, const XML_Char **attributes) {
    const char *reg = find(attributes, "reg");
    if (!reg) {
        errf(p, "missing <reg> for dstring");
        return;
    }
    const char *nocase = find(attributes, "nocase"), *hold = find(attributes, "hold");
    int number = 0;
    // isreg may report an error of its own. Comparing the count before and after avoids a second
    // message for the same register, which would also bring the error limit closer.
    int errors = p->errors;
    if (!isreg(p, reg, &number)) {
        if (p->errors == errors)
            errf(p, "invalid register %s", reg);
        return;
    }
    add_type_entry(p, nocase && numattr(p, "nocase", nocase) != 0 ? TK_DSTRING_NOCASE : TK_DSTRING, uint32_t(number));
    // The pattern is in a register, so there is no prepared search to point to and the index stays
    // empty. The three entries belong together in this order: register, string, end.
    add_type_entry(p, hold && numattr(p, "hold", hold) != 0 ? TK_STRING_HOLD : TK_STRING, kNoIndex);
    add_type_entry(p, TK_DSTRING_END, 1);
}

void start_regex(pinfo *p, const char *, const XML_Char **attributes) {
    const char *pat = find(attributes, "pat");
    if (!pat) {
        errf(p, "missing <name> for type");
        return;
    }
    kvc_bpreg_table *table = p->bpreg_tables.add();
    // A faulty expression keeps its table and entry: the run fails on the error anyway.
    if (bpreg_compile(pat, int(strlen(pat)), table->words) < 0)
        errf(p, "error in regexp");
    add_type_entry(p, TK_REGEX, uint32_t(p->bpreg_tables.count - 1));
}

void start_limit(pinfo *p, const char *, const XML_Char **attributes) {
    const char *len = find(attributes, "len");
    if (!len) {
        errf(p, "limit missing required len attribute");
        return;
    }
    add_type_entry(p, TK_LIMIT, uint32_t(numattr(p, "len", len)));
    // Pushed after the entry is added, so the start is the first index inside the limit. With the
    // limit at 7 the start is 8, and a count still at 8 on closing tells close_limit that nothing
    // was nested.
    control_push(p, CTL_LIMIT, entry_count(p), 0);
}

void start_bytescan(pinfo *p, const char *, const XML_Char **attributes) {
    const char *byte = find(attributes, "byte"), *pat = find(attributes, "pat");
    // One above the largest byte, so a missing attribute and a number that is too large are caught
    // by the same test below. A byte attribute takes precedence over a pattern, of which only the
    // first character counts.
    uint32_t value = 256; // none given
    if (byte)
        value = uint32_t(numattr(p, "byte", byte));
    else if (pat && pat[0])
        value = static_cast<unsigned char>(pat[0]);
    if (value > 255) {
        errf(p, "byte scan out of range");
        return;
    }
    add_type_entry(p, TK_BYTESCAN, value);
}

void start_munch(pinfo *p, const char *, const XML_Char **attributes) {
    const char *pat = find(attributes, "pat");
    if (!pat) {
        errf(p, "missing munch set");
        return;
    }
    int32_t at = addprocstr(p, pat);
    if (at < 0)
        return;
    const uint8_t *text = reinterpret_cast<const uint8_t *>(p->tables->strings) + at;
    int length = text[0];
    ++text;
    // The set is a table indexed by byte value, where nonzero means member. The plain branch
    // writes only the members, so it depends on the new table starting out as zeros.
    kvc_munch_table *set = p->munch_tables.add();
    // A leading caret inverts the set: "^ab" marks every byte except a and b, and a caret alone
    // marks them all. The length is tested first because an empty pattern has no first byte; it
    // gives an empty set. The other characters each stand for themselves, with no ranges.
    if (length > 0 && text[0] == '^') {
        memset(set->bytes, 255, sizeof set->bytes);
        for (int i = 1; i < length; ++i)
            set->bytes[text[i]] = 0;
    } else {
        for (int i = 0; i < length; ++i)
            set->bytes[text[i]] = 1;
    }
    add_type_entry(p, TK_MUNCH, uint32_t(p->munch_tables.count - 1));
}

// Adds no entry; it changes the kind that later integers of the same type get.
void set_big_endian(pinfo *p, const char *, const XML_Char **) { p->byte_order = kBigEndian; }
void set_little_endian(pinfo *p, const char *, const XML_Char **) { p->byte_order = kLittleEndian; }

void start_integer(pinfo *p, const char *name, const XML_Char **attributes) {
    if (named(name, "byte")) {
        add_type_entry(p, TK_BYTE, 1);
    } else {
        if (p->byte_order == 0)
            errf(p, "no preceeding default endian in type");
        // "int" is not "int2", so it takes the second kind of the pair, the same as "int4".
        add_type_entry(p, uint32_t(named(name, "int2") ? p->byte_order : p->byte_order + 1));
    }
    const char *min = nullptr, *max = nullptr;
    // The constraint entries follow the integer's entry in the order the attributes were written,
    // and are added before the two are compared.
    for (const XML_Char **a = attributes; a[0]; a += 2) {
        if (named(a[0], "min")) {
            min = a[1];
            add_type_entry(p, TK_MIN, uint32_t(numattr(p, "min", min)));
        } else if (named(a[0], "max")) {
            max = a[1];
            add_type_entry(p, TK_MAX, uint32_t(numattr(p, "max", max)));
        }
    }
    // The check needs both bounds; equal bounds pass and allow a single value.
    if (min && max && intattr(max) < intattr(min))
        errf(p, "int constraint error min > max");
}

void start_peek(pinfo *p, const char *, const XML_Char **) { add_type_entry(p, TK_PEEK, 1); }

// A number always takes two entries, the base directly after the number, so nothing may be added
// between them.
void add_number(pinfo *p, uint32_t base) {
    add_type_entry(p, TK_NUMBER);
    add_type_entry(p, TK_BASE, base);
}

void start_hex(pinfo *p, const char *, const XML_Char **) { add_number(p, 16); }
void start_dec(pinfo *p, const char *, const XML_Char **) { add_number(p, 10); }

void start_num(pinfo *p, const char *, const XML_Char **attributes) {
    const char *base = find(attributes, "base");
    uint32_t value = base ? uint32_t(numattr(p, "base", base)) : 10;
    if (value > kMaxBase) {
        errf(p, "unsupported base");
        return;
    }
    add_number(p, value);
}

void start_blob(pinfo *p, const char *, const XML_Char **attributes) {
    const char *len = find(attributes, "len");
    add_type_entry(p, TK_BLOB, len ? uint32_t(numattr(p, "len", len)) : 0);
}

void start_try(pinfo *p, const char *, const XML_Char **) {
    // The value is unknown until the handler's index is, and start_catch or close_try fills it in.
    // Here the stack keeps the index of the try entry itself, not the one after it as a limit
    // does.
    int32_t at = add_type_entry(p, TK_TRY);
    control_push(p, CTL_TRY, at, 0);
}

void start_catch(pinfo *p, const char *, const XML_Char **) {
    kvc_control *c = top_of(p, CTL_TRY);
    if (!c) {
        errf(p, "catch must be at top level inside try block");
        return;
    }
    int32_t at = c->start;
    // With the try at 10 and its body at 11 and 12, the jump goes in at 13 and the handler at 14.
    // Entry 10 then gets the value 14, and the handler's entry points back with 10.
    add_type_entry(p, TK_LABEL_JUMP, label_key(at, LABEL_TRY)); // the body's end jumps past the handler
    int32_t handler = add_type_entry(p, TK_CATCH, uint32_t(at));
    set_value(p, at, uint32_t(handler));
    // The changed kind makes a second catch in the same block fail the test above, and tells
    // close_try that the handler is already there.
    c->kind = CTL_CATCH;
}

// The start is the first entry of the condition, the place to which the loop returns. The zero
// says that no do has been seen yet.
void start_while(pinfo *p, const char *, const XML_Char **) { control_push(p, CTL_WHILE, entry_count(p), 0); }

void start_do(pinfo *p, const char *, const XML_Char **) {
    kvc_control *c = top_of(p, CTL_WHILE);
    if (!c) {
        errf(p, "do must be inside while loop");
        return;
    }
    // One past the do entry, which is where the body begins. It can never be 0, so it also serves
    // as the sign that the clause was present.
    c->then = add_type_entry(p, TK_DO) + 1;
}

void start_leave(pinfo *p, bool is_break) {
    int32_t levels = 0;
    const kvc_control *loop = nullptr;
    // Walks outwards to the nearest loop and counts the constructs left on the way: a break inside
    // a limit inside a try gives 2. An if adds nothing, nor does a catch, whose kind start_catch
    // has changed. The stack is shared, so a kind that does not belong among types ends the walk
    // with an error.
    for (int32_t k = p->control_count - 1; k >= 0 && !loop; --k) {
        switch (p->control[k].kind) {
        case CTL_TRY:
        case CTL_LIMIT:
        case CTL_TOKBUF:
            ++levels;
            break;
        case CTL_IF:
        case CTL_CATCH:
            break;
        case CTL_WHILE:
            loop = &p->control[k];
            break;
        default:
            errf(p, "internal error break/continue inside unexpected scope");
            return;
        }
    }
    if (!loop) {
        errf(p, "break/continue not within loop");
        return;
    }
    // Has to go in before the jump, since an entry after it would not be reached. It is left out
    // when there is nothing to leave.
    if (levels)
        add_type_entry(p, TK_LEAVE, uint32_t(levels));
    // A break goes forward to an index not known yet, so it uses the label that close_while sets
    // under the same key. A continue goes back to the condition, whose index is already on the
    // stack.
    if (is_break)
        add_type_entry(p, TK_LABEL_JUMP, label_key(loop->then, LABEL_WHILE));
    else
        add_type_entry(p, TK_JUMP, uint32_t(loop->start));
}

void start_break(pinfo *p, const char *, const XML_Char **) { start_leave(p, true); }
void start_continue(pinfo *p, const char *, const XML_Char **) { start_leave(p, false); }

void start_if(pinfo *p, const char *, const XML_Char **) { control_push(p, CTL_IF, entry_count(p), 0); }

void start_then(pinfo *p, const char *, const XML_Char **) {
    kvc_control *c = top_of(p, CTL_IF);
    if (!c) {
        errf(p, "<then/> not directly inside <if>");
        return;
    }
    // Nonzero after an earlier then or an else. An elseif sets it back to 0, which is what lets
    // its own then follow.
    if (c->then)
        errf(p, "misplaced <then/> clause");
    // The value is a placeholder: start_else or close_type_if replaces it with the place to go
    // when the condition fails.
    c->then = add_type_entry(p, TK_THEN, uint32_t(c->start));
}

void start_else(pinfo *p, const char *name, const XML_Char **) {
    kvc_control *c = if_for_else(p);
    if (!c)
        return;
    // Ends the part before the else by jumping to the end of the whole if. With the if starting at
    // 30, its then at 31, the body at 32 and this jump at 33, entry 31 gets the value 34, where
    // the alternative begins.
    int32_t jump = add_type_entry(p, TK_LABEL_JUMP, label_key(c->start, LABEL_IF));
    set_value(p, c->then, uint32_t(jump + 1));
    // After an else the field equals the start, telling close_type_if that no then is waiting for
    // a target. After an elseif it is 0, so a further then is required before the close.
    c->then = named(name, "else") ? c->start : 0;
}

void start_loop(pinfo *p, const char *, const XML_Char **) {
    if (p->open_loop) {
        errf(p, "nested loop not allowed");
        return;
    }
    // One past the loop entry, so it is the first index of the body and never 0. Zero means no
    // loop is open, which is why loops cannot be nested: there is one field, not a stack.
    p->open_loop = add_type_entry(p, TK_LOOP) + 1;
}

void start_rep(pinfo *p, const char *, const XML_Char **) {
    if (!p->open_loop) {
        errf(p, "no loop start defined for rep");
        return;
    }
    // Goes back to the entry after the loop's opening one, so the opening is not run again with
    // each repeat.
    add_type_entry(p, TK_REP, uint32_t(p->open_loop));
    p->open_loop = 0;
}

void start_skip(pinfo *p, const char *, const XML_Char **attributes) {
    const char *levels = find(attributes, "levels");
    uint32_t value = levels ? uint32_t(numattr(p, "levels", levels)) : 0;
    add_type_entry(p, TK_SCAN, value);
    add_type_entry(p, TK_SKIP, value);
}

void start_scan(pinfo *p, const char *name, const XML_Char **attributes) {
    const char *tag = find(attributes, "tag");
    // The break attribute counts by being there, whatever its value. The tag entry belongs to
    // "scan" alone, so "process" gives a single entry.
    add_type_entry(p, find(attributes, "break") ? TK_SCAN_BREAK : TK_SCAN);
    if (named(name, "scan"))
        add_type_entry(p, TK_SCAN_TAG, tag ? uint32_t(numattr(p, "tag", tag)) : 0);
}

void start_choice(pinfo *p, const char *, const XML_Char **) {
    // A choice is tracked by a scope bit rather than on the control stack, so just one can be open
    // at a time. close_choice relies on this when it searches back for the opening entry.
    if (p->scope & kScopeChoice) {
        errf(p, "choices can not be nested");
        return;
    }
    p->scope |= kScopeChoice;
    add_type_entry(p, TK_CHOICE);
}

void start_case(pinfo *p, const char *, const XML_Char **attributes) {
    if (!(p->scope & kScopeChoice)) {
        errf(p, "case can only be used inside a choice");
        return;
    }
    const char *val = find(attributes, "val");
    if (find(attributes, "default"))
        add_type_entry(p, TK_CASE_DEFAULT);
    else
        add_type_entry(p, TK_CASE, val ? uint32_t(numattr(p, "val", val)) : 0);
}

// The index a type's name maps to, or kNoIndex after the report.
uint32_t type_index(pinfo *p, const char *name, const char *not_found) {
    int index = smap_find(&p->type_names, name);
    if (index >= 0)
        return uint32_t(index);
    errf(p, "%s", not_found);
    return kNoIndex;
}

void start_struct(pinfo *p, const char *, const XML_Char **attributes) {
    const char *name = find(attributes, "name");
    if (!name) {
        errf(p, "missing <name> for type");
        return;
    }
    // The entry is added even when the name is unknown, with kNoIndex as its value; the error has
    // been counted by then. A type may name itself, because start_typedef stores the name before
    // the body is read.
    add_type_entry(p, TK_STRUCT, type_index(p, name, "struct name not found"));
}

void start_tokbuf(pinfo *p, const char *, const XML_Char **) {
    add_type_entry(p, TK_TOKBUF);
    control_push(p, CTL_TOKBUF, entry_count(p), 0);
}

void start_tokclr(pinfo *p, const char *, const XML_Char **) { add_type_entry(p, TK_TOKCLR); }

void start_tok(pinfo *p, const char *, const XML_Char **attributes) {
    const char *set = find(attributes, "pat");
    if (!set)
        set = find(attributes, "delim");
    if (!set) {
        errf(p, "missing delim set");
        return;
    }
    int32_t at = addprocstr(p, set);
    if (at < 0)
        return;
    // A token normally starts empty; cont or append, by being present, keeps what was gathered
    // before. The string is stored first, so that a refused one leaves no clearing entry behind on
    // its own.
    if (!find(attributes, "cont") && !find(attributes, "append"))
        add_type_entry(p, TK_TOKCLR);
    add_type_entry(p, TK_TOK, uint32_t(at));
}

void start_tokcmp(pinfo *p, const char *, const XML_Char **attributes) {
    const char *pat = find(attributes, "pat");
    if (!pat) {
        errf(p, "missing tokcmp pat");
        return;
    }
    add_edit_string_entry(p, TK_TOKCMP, pat);
}

void start_plug(pinfo *p, const char *, const XML_Char **attributes) {
    const char *plug = find(attributes, "plug");
    if (!plug) {
        errf(p, "missing plugin name");
        return;
    }
    for (const kvx_plugin &row : kvx_plugtab)
        if (named(plug, row.name)) {
            add_type_entry(p, TK_PLUG, row.id | (row.flags & kPlugFlagsMask));
            return;
        }
    // An unknown plugin gets a note and no entry, so the compile goes on without it.
    notef(p, "plug name '%s' not known", plug);
}

void start_dbg(pinfo *p, const char *, const XML_Char **attributes) {
    const char *name = find(attributes, "dbg");
    if (!name) {
        errf(p, "missing dbg name");
        return;
    }
    add_type_entry(p, TK_DBG, addstr_nt(p, name));
}

// The same kind of entry that close_type puts at the end of a type, so this ends the type early.
void start_ret(pinfo *p, const char *, const XML_Char **) { add_type_entry(p, TK_TYPE); }
void start_true(pinfo *p, const char *, const XML_Char **) { add_type_entry(p, TK_TRUE); }
void start_false(pinfo *p, const char *, const XML_Char **) { add_type_entry(p, TK_FALSE); }

void start_onerror(pinfo *p, const char *, const XML_Char **attributes) {
    const char *handler = find(attributes, "handler");
    if (!handler) {
        errf(p, "missing handler= for <onerror>");
        return;
    }
    add_type_entry(p, TK_ONERROR, type_index(p, handler, "handler struct name not found"));
}

// The position is the offset from TK_HASH_START, so this order must match the order of those
// kinds: "hashpause" is one above "hashstart", "hashclear" four above.
const char *const hash_elements[] = {"hashstart", "hashpause", "hashresume", "hashend", "hashclear"};

void start_hash(pinfo *p, const char *name, const XML_Char **) {
    for (uint32_t k = 0; k < sizeof hash_elements / sizeof hash_elements[0]; ++k)
        if (named(name, hash_elements[k]))
            add_type_entry(p, TK_HASH_START + k);
}

// One row of the element table. The start function is given the element's name, so names that
// differ in a detail, such as "then" parts opened by "else" and "elseif", can share a function.
struct TypeElement {
    const char *name;
    bool needs_type;        // refused outside a type definition ("not in type def")
    const char *attributes; // the attributes it takes, each followed by a blank
    void (*start)(pinfo *p, const char *name, const XML_Char **attributes);
};

// Compared in this order.
const TypeElement type_elements[] = {
    {"exec", false, "", start_exec},
    {"string", true, "pat nocase hold ", start_string},
    {"str", true, "pat nocase hold ", start_string},
    {"istr", true, "pat nocase hold ", start_string},
    {"dstring", true, "reg nocase hold ", start_dstring},
    {"regex", true, "pat ", start_regex},
    {"limit", true, "len ", start_limit},
    {"bytescan", true, "byte pat ", start_bytescan},
    {"munch", true, "pat ", start_munch},
    {"be", true, "", set_big_endian},
    {"bigendian", true, "", set_big_endian},
    {"le", true, "", set_little_endian},
    {"littleendian", true, "", set_little_endian},
    {"int", true, "min max ", start_integer},
    {"int2", true, "min max ", start_integer},
    {"int4", true, "min max ", start_integer},
    {"byte", true, "min max ", start_integer},
    {"peek", false, "", start_peek},
    {"hex", false, "", start_hex},
    {"dec", false, "", start_dec},
    {"num", false, "base ", start_num},
    {"blob", true, "len ", start_blob},
    {"try", false, "", start_try},
    {"catch", false, "", start_catch},
    {"while", false, "", start_while},
    {"do", false, "", start_do},
    {"continue", false, "", start_continue},
    {"break", false, "", start_break},
    {"if", false, "", start_if},
    {"then", false, "", start_then},
    {"else", false, "", start_else},
    {"elseif", false, "", start_else},
    {"loop", true, "", start_loop},
    {"rep", true, "", start_rep},
    {"skip", true, "levels ", start_skip},
    {"scan", true, "tag break ", start_scan},
    {"process", true, "tag break ", start_scan},
    {"choice", false, "", start_choice},
    {"case", false, "val default ", start_case},
    {"struct", true, "name ", start_struct},
    {"tokbuf", true, "", start_tokbuf},
    {"tokclr", true, "", start_tokclr},
    {"tok", true, "pat delim cont append ", start_tok},
    {"tokcmp", true, "pat ", start_tokcmp},
    {"plug", true, "plug ", start_plug},
    {"dbg", true, "dbg ", start_dbg},
    {"ret", true, "", start_ret},
    {"t", true, "", start_true},
    {"f", true, "", start_false},
    {"onerror", true, "handler ", start_onerror},
    {"hashstart", false, "", start_hash},
    {"hashpause", false, "", start_hash},
    {"hashresume", false, "", start_hash},
    {"hashend", false, "", start_hash},
    {"hashclear", false, "", start_hash},
};

// Looks for a whole word in a list where a blank ends each name. In "pat nocase hold " the text
// "case" is found but refused, because the character in front of it is an o; the search then moves
// on by one. An empty name is turned away first, as strstr would match it everywhere.
bool takes(const char *list, const char *attribute) {
    size_t n = strlen(attribute);
    if (n == 0)
        return false;
    for (const char *at = strstr(list, attribute); at; at = strstr(at + 1, attribute))
        if ((at == list || at[-1] == ' ') && at[n] == ' ')
            return true;
    return false;
}

void report_other_attributes(pinfo *p, const char *takes_list, const XML_Char **attributes) {
    for (const XML_Char **a = attributes; a[0]; a += 2)
        if (!takes(takes_list, a[0]))
            errf(p, "unrecognised attribute");
}

// Code written directly between type elements becomes an entry of its own.
void close_pending_code(pinfo *p) {
    if (p->instructions.count <= p->block_start)
        return;
    // The entry takes the old start before it is moved. The new start is read after end_code, so
    // whatever that call appends still belongs to the block just closed.
    add_type_entry(p, TK_CODE, uint32_t(p->block_start));
    end_code(p);
    p->block_start = p->instructions.count;
}

} // namespace

void start_typedef(pinfo *p, const XML_Char **attributes) {
    const char *name = name_only(p, attributes);
    uint32_t offset = 0;
    if (!name) {
        errf(p, "missing <name> for type");
    } else {
        // A faulty name still opens its type, so that what is nested in it is read as a type.
        if (!strchr(name, ':'))
            errf(p, "type name %s is not of form prefix:name", name);
        // The name maps to the entry after the opening one, which is not added yet: with 50
        // entries in the table the opening goes to 50 and the name to 51. A duplicate is reported,
        // and its body is still read.
        int added = smap_add(&p->type_names, name, entry_count(p) + 1);
        if (added == -1)
            errf(p, "duplicate type definition %s", name);
        else if (added == -2)
            errf(p, "out of memory");
        offset = addstr_nt(p, name);
        if (p->instructions.count > 0)
            p->instructions[p->instructions.count - 1].operand1 = offset;
    }
    // Paired with scope_leave in close_type.
    scope_enter(p);
    p->state = PS_TYPEDEF;
    p->scope |= kScopeTypedef;
    add_type_entry(p, TK_TYPE, offset);
    // An order set in one type does not carry over to the next; each type with integers wider than
    // a byte has to state its own.
    p->byte_order = 0;
}

void parseTypedef(pinfo *p, const XML_Char *name, const XML_Char **attributes) {
    // Must come before the element adds anything, or code written ahead of the element would end
    // up after it in the table.
    close_pending_code(p);
    for (const TypeElement &e : type_elements) {
        if (!named(name, e.name))
            continue;
        if (e.needs_type && !(p->scope & kScopeTypedef)) {
            errf(p, "not in type def");
            return;
        }
        // Each unknown attribute is one error, but the element is still started, so that its close
        // finds the construct it expects.
        report_other_attributes(p, e.attributes, attributes);
        e.start(p, name, attributes);
        return;
    }
    // An element named like a defined type is a struct of that type.
    int index = smap_find(&p->type_names, name);
    if (index < 0) {
        errf(p, "unrecognised element");
        return;
    }
    report_other_attributes(p, "", attributes);
    add_type_entry(p, TK_STRUCT, uint32_t(index));
}

void end_type_block(pinfo *p) {
    // Set by close_limit for a limit that held nothing. The flag is cleared at once, so the
    // postponed end is added a single time.
    if (p->scope & kScopeLimit) {
        add_type_entry(p, TK_LIMIT_END);
        p->scope &= ~kScopeLimit;
    }
    if (p->state != PS_TYPEDEF || p->instructions.count <= p->block_start)
        return;
    // Only this block's own code entry stands in for it: after an exec's entry, code that
    // follows the exec is a block of its own and must not be lost.
    const int32_t n = entry_count(p);
    const kvx_type_entry *last = n > 0 ? &p->type_entries[n - 1] : nullptr;
    // With a block starting at 12, a last entry of TK_CODE with 12 already covers it and nothing
    // is added. A last entry of TK_CODE with 5 belongs to an earlier block, so a new one is
    // needed.
    if (!last || last->kind != TK_CODE || last->value != uint32_t(p->block_start))
        add_type_entry(p, TK_CODE, uint32_t(p->block_start));
}

kvc_close_result close_case(pinfo *p) {
    // The value is filled in by close_choice, when the end of the whole choice is known.
    add_type_entry(p, TK_CASE_END);
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_choice(pinfo *p) {
    int32_t end = add_type_entry(p, TK_CHOICE_END);
    // Goes back to the nearest opening entry and sends the end of each case past the choice. With
    // the choice at 40, case ends at 43 and 46 and its own end at 47, both case ends get 48.
    for (int32_t i = end - 1; i >= 0 && p->type_entries[i].kind != TK_CHOICE; --i)
        if (p->type_entries[i].kind == TK_CASE_END)
            p->type_entries[i].value = uint32_t(end + 1);
    p->scope &= ~kScopeChoice;
    return KVC_CLOSE_BLOCK;
}

// A close whose construct is not the top of the control stack: its start was refused, so the
// construct below it is left for its own close.
kvc_close_result stray_close(pinfo *p) {
    errf(p, "closed element without matching start");
    return KVC_CLOSE_REFUSED;
}

kvc_close_result close_limit(pinfo *p) {
    kvc_control *c = top_of(p, CTL_LIMIT);
    if (!c)
        return stray_close(p);
    // An empty limit holds the element that follows it: its close comes at that element's end.
    if (entry_count(p) == c->start)
        p->scope |= kScopeLimit;
    else
        add_type_entry(p, TK_LIMIT_END, uint32_t(c->start));
    control_pop(p);
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_tokbuf(pinfo *p) {
    kvc_control *c = top_of(p, CTL_TOKBUF);
    if (!c)
        return stray_close(p);
    // Points back to the first entry inside the buffer, not to the one that opened it. The start
    // is read before the pop, while the stack entry is still in use.
    add_type_entry(p, TK_TOKBUF_END, uint32_t(c->start));
    control_pop(p);
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_while(pinfo *p) {
    kvc_control *c = top_of(p, CTL_WHILE);
    if (!c || c->then == 0) {
        errf(p, "error in while loop, possible missing <do/> clause?");
        return KVC_CLOSE_REFUSED;
    }
    // With the condition at 20 and 21, the do at 22 and the body at 23, this jump lands at 24 with
    // the value 20, and the loop is left at 25. The do entry gets 25 for a failed condition, and
    // breaks reach it through the label.
    int32_t after = add_type_entry(p, TK_JUMP, uint32_t(c->start)) + 1;
    set_value(p, c->then - 1, uint32_t(after));
    set_type_label(p, label_key(c->then, LABEL_WHILE), after);
    control_pop(p);
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_try(pinfo *p) {
    kvc_control *c = top_of(p, CTL_TRY, CTL_CATCH);
    if (!c)
        return stray_close(p);
    int32_t at = c->start;
    kvx_type_entry *entry = entry_at(p, at);
    if (!entry || entry->kind != TK_TRY) {
        errf(p, "internal error parsing try block");
        return KVC_CLOSE_REFUSED;
    }
    // Still of the first kind, so no catch was written. The same jump and handler entry are added
    // here, which gives the try entry a valid handler in both cases.
    if (c->kind == CTL_TRY) {
        add_type_entry(p, TK_LABEL_JUMP, label_key(at, LABEL_TRY));
        int32_t handler = add_type_entry(p, TK_CATCH, uint32_t(at));
        set_value(p, at, uint32_t(handler));
    }
    add_type_entry(p, TK_TRY_END, uint32_t(at));
    // The label is set between the two entries on purpose: a body that finishes normally jumps to
    // the TK_TRY_AFTER entry and passes over TK_TRY_END, which lies on the handler's path.
    set_type_label(p, label_key(at, LABEL_TRY), entry_count(p));
    add_type_entry(p, TK_TRY_AFTER, uint32_t(at));
    control_pop(p);
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_type_if(pinfo *p) {
    kvc_control *c = top_of(p, CTL_IF);
    if (!c)
        return stray_close(p);
    if (c->then == 0) {
        errf(p, "missing <then> clause");
        return KVC_CLOSE_REFUSED;
    }
    // A then that no else has followed still needs its target: the first entry after the if. When
    // an else was seen, start_else has already patched it.
    if (c->then != c->start)
        set_value(p, c->then, uint32_t(entry_count(p)));
    // Every part that ended in a jump, one for each else or elseif, used this same key, so a
    // single label serves them all.
    set_type_label(p, label_key(c->start, LABEL_IF), entry_count(p));
    control_pop(p);
    return KVC_CLOSE_BLOCK;
}

kvc_close_result close_exec(pinfo *p) {
    const int32_t at = p->exec_entry;
    kvx_type_entry *entry = entry_at(p, at);
    if (!entry)
        return stray_close(p);
    // Reset at once, so a second close without a new start finds no entry and is refused.
    p->exec_entry = -1;
    p->state = PS_TYPEDEF;
    Array<kvx_type_entry> &t = p->type_entries;
    // Copied before the table changes, because an insertion below puts a different entry at this
    // index.
    const int32_t first = int32_t(entry->value);
    // No instruction was written since the start, so the entry is taken out again and those after
    // it move down by one.
    if (first >= p->instructions.count) {
        notef(p, "empty exec block");
        memmove(&t[at], &t[at + 1], size_t(t.count - at - 1) * sizeof(kvx_type_entry));
        t.count--;
        return KVC_CLOSE_BLOCK;
    }
    bool moves_modules = false;
    // One instruction that inserts or removes a module is enough, and the search stops there.
    for (int32_t i = first; i < p->instructions.count && !moves_modules; ++i) {
        uint16_t op = p->instructions[i].opcode;
        moves_modules = op == OP_MODINSERT || op == OP_MODREMOVE;
    }
    if (moves_modules) {
        // Room is made at the end first, and then the tail is moved up. With the exec entry at 5
        // and 6 entries, the count becomes 7 and one entry moves from 5 to 6, so the scan lands
        // directly in front of the code.
        t.add();
        memmove(&t[at + 1], &t[at], size_t(t.count - at - 1) * sizeof(kvx_type_entry));
        t[at] = {TK_SCAN, 0};
    }
    end_code(p);
    return KVC_CLOSE_ENDED;
}

kvc_close_result close_type(pinfo *p) {
    // The scope bit is the check here, since a type is not on the control stack.
    if (!(p->scope & kScopeTypedef))
        return stray_close(p);
    // Added while the type is still open; only then are the bit and the scope given up and the
    // state set back to that of the application type.
    add_type_entry(p, TK_TYPE);
    p->scope &= ~kScopeTypedef;
    scope_leave(p);
    p->state = PS_APPTYPE;
    return KVC_CLOSE_BLOCK;
}
