// Filter compiler: the payload-filter assembler. Text between elements is code while the scope word
// says inside a scope or a rule, and pragma text otherwise; every code line becomes one instruction
// (lexregion three) through the one table of mnemonics below. Operands are packed in unsigned
// 32-bit arithmetic, so a shift never meets a negative number.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "kvc.h"

namespace {

// Unrecognised pragmas are noted only with verbose output, which no switch turns on.
const bool verbose_output = false;

// Size of Line::ops; tokenize reports an operand past the sixteenth and keeps the ones already
// read.
constexpr int kMaxOperands = 16;
// Highest tag a filter may use, and also the last index into the tag_names slots.
constexpr int kMaxTag = KVX_PATTERN_SETS - 1;
// An edit string is stored behind a one-byte length, so 255 is the most that byte can express.
constexpr size_t kEditStringMax = 255;
// Bound on the offset of a replace or insert string, counted from the start of the filter's own
// strings and not from the start of the pool.
constexpr uint32_t kFilterStringLimit = 255;
constexpr int kMaxStartCounters = 8190;
constexpr uint32_t kRuleStartCount = 0x400000;
constexpr uint32_t kRulePageCounters = 0x80000;

// For an unquoted operand both readings are kept: value holds the number or register, text the
// spelling. Encodings that expect a name look up text and ignore value.
struct Operand {
    int kind = 0;       // ARG_...; 0 for an operand the line does not supply
    uint32_t value = 0; // number, string offset or register number
    std::string text;   // as written; a string without its quotes, backslashes kept
};

// The default values matter: assemble_line and table_function read the first three operands
// without checking count, and an absent one must read as kind 0, value 0 and empty text.
struct Line {
    std::string written; // the mnemonic as written, "!" included
    std::string name;    // without the "!"
    bool negated = false;
    Operand ops[kMaxOperands];
    int count = 0;
};

bool is_register(const Operand &o) { return o.kind == ARG_REG || o.kind == ARG_TREG; }

// Splits one code line into its mnemonic and operands; false for a line that holds nothing.
bool tokenize(pinfo *p, const std::string &text, Line *line) {
    size_t i = 0, n = text.size();
    auto skip_blanks = [&] {
        while (i < n && isspace(static_cast<unsigned char>(text[i])))
            ++i;
    };
    skip_blanks();
    if (i == n || text[i] == '#')
        return false;
    size_t from = i;
    while (i < n && !isspace(static_cast<unsigned char>(text[i])))
        ++i;
    line->written = text.substr(from, i - from);
    // The token has at least one character here, since blanks were skipped and the end of the text
    // was ruled out, so reading its first character is valid.
    line->negated = line->written[0] == '!';
    line->name = line->written.substr(line->negated ? 1 : 0);
    for (;;) {
        skip_blanks();
        if (i == n)
            break;
        // The surplus is reported once and dropped; the line is still assembled from the sixteen
        // operands it has.
        if (line->count == kMaxOperands) {
            errf(p, "cmd too long in one line");
            break;
        }
        Operand &o = line->ops[line->count++];
        if (text[i] == '"') {
            from = ++i;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. The bound on i + 1 keeps a trailing backslash from moving i past n.
            while (i < n && text[i] != '"')
                i += text[i] == '\\' && i + 1 < n ? 2 : 1;
            o.text = text.substr(from, i - from);
            if (i < n)
                ++i;
            o.kind = ARG_STR;
            // A quoted operand enters the string pool here with its escapes undecoded. text_offset
            // reuses this offset, while edit strings are decoded from text and stored again by
            // addprocstr.
            o.value = addstr_nt(p, o.text.c_str());
            continue;
        }
        from = i;
        while (i < n && !isspace(static_cast<unsigned char>(text[i])))
            ++i;
        o.text = text.substr(from, i - from);
        int reg = 0;
        // Operands are separated by blanks alone, so "r1,5" is a single token, which isreg reports
        // as an invalid register.
        if (isreg(p, o.text.c_str(), &reg)) {
            o.kind = o.text[0] == 't' ? ARG_TREG : ARG_REG;
            o.value = uint32_t(reg);
        } else {
            // Whatever is not a register or a quoted string gets this kind, names included, so
            // ARG_NUM does not prove that the operand was written as a number.
            o.kind = ARG_NUM;
            o.value = uint32_t(intattr(o.text.c_str()));
        }
    }
    return true;
}

// How a mnemonic's operands become the instruction, beyond the general form.
enum class Enc {
    General,       // [rD,] src
    LoadSized,     // rD, size[, offset]: the opcode for 2 bytes; the one for 4 is 2 further on
    State,         // state number
    ConnVar,       // rD, name of a connection variable
    GlobalVar,     // rD, name of a global variable
    Tag,           // tag
    Fixed,         // operand 1 = the row's value
    Skip,          // an operand 1 of 0 becomes the destination register
    StartCount,    // as Skip, and a counter for the next rule
    Jump,          // relative forward distance
    Text,          // the first operand's string
    PageCounter,   // the filter's next page counter
    Call,          // sub name
    Lex,           // type name
    LexRegion,     // type name, then a CLOSE and a MODREMOVE
    ModInsert,     // module or type name, n
    BytePair,      // rD, a, b: (a << 8) | b
    EditText,      // rD, quoted edit string
    Copy,          // x, a, b: (b << 16) | (a & 0xffff)
    DynamicRule,   // dynamic-port name
    Incoming,      // boolean
    Protocol,      // "tcp", "udp", or the general form
    Signal,        // event name
    EditString,    // quoted edit string, n (outside scopes only)
    EditPair,      // a, n (outside scopes only)
    Nop,           // a NOP (outside scopes only)
};

// One row per spelling, so synonyms such as stateset and setstate have a row each. The enc column
// selects the case in assemble_line that adjusts the general form.
struct Mnemonic {
    const char *name;
    uint16_t opcode;
    Enc enc;
    uint32_t value; // Fixed: operand 1
};

// In the order of the instruction set's documentation. The rows from "replace" on exist only
// outside scopes.
const Mnemonic mnemonics[] = {
    {"eq", 0x02, Enc::General, 0},
    {"gt", 0x05, Enc::General, 0},
    {"lt", 0x06, Enc::General, 0},
    {"ugt", 0x07, Enc::General, 0},
    {"ult", 0x08, Enc::General, 0},
    {"mgt", 0x09, Enc::General, 0},
    {"mlt", 0x0a, Enc::General, 0},
    {"add", 0x0b, Enc::General, 0},
    {"sub", 0x0d, Enc::General, 0},
    {"mask", 0x03, Enc::General, 0},
    {"and", 0x04, Enc::General, 0},
    {"or", 0x0e, Enc::General, 0},
    {"xor", 0x0c, Enc::General, 0},
    {"mul", 0x0f, Enc::General, 0},
    {"div", 0x10, Enc::General, 0},
    {"mod", 0x11, Enc::General, 0},
    {"shiftl", 0x12, Enc::General, 0},
    {"shiftr", 0x13, Enc::General, 0},
    {"load", 0x15, Enc::General, 0},
    {"loadimm", 0x15, Enc::General, 0},
    {"loadimmh", 0x16, Enc::General, 0},
    {"load1", 0x17, Enc::General, 0},
    {"loadbe", 0x18, Enc::LoadSized, 0},
    {"loadle", 0x19, Enc::LoadSized, 0},
    {"stateset", 0x15, Enc::State, 0},
    {"setstate", 0x15, Enc::State, 0},
    {"loadvar", 0x1c, Enc::ConnVar, 0},
    {"storevar", 0x1d, Enc::ConnVar, 0},
    {"gloadvar", 0x1e, Enc::GlobalVar, 0},
    {"gstorevar", 0x1f, Enc::GlobalVar, 0},
    {"gadd", 0x20, Enc::GlobalVar, 0},
    {"open", 0x39, Enc::Tag, 0},
    {"ifopen", 0x3d, Enc::Tag, 0},
    {"close", 0x3a, Enc::Tag, 0},
    {"flush", 0x3c, Enc::General, 0},
    {"cancel", 0x3b, Enc::General, 0},
    {"break", 0x01, Enc::Fixed, 0},
    {"skip", 0x3e, Enc::Skip, 0},
    {"jump", 0x40, Enc::Jump, 0},
    {"log", 0x37, Enc::Text, 0},
    {"logr", 0x38, Enc::General, 0},
    {"drop", 0x33, Enc::Text, 0},
    {"dropq", 0x34, Enc::Text, 0},
    {"setdrop", 0x35, Enc::Text, 0},
    {"clrdrop", 0x36, Enc::Fixed, 0},
    {"clrcount", 0x32, Enc::General, 0},
    {"startcount", 0x31, Enc::StartCount, 0},
    // Not a row of the instruction table, so the table check reports every use.
    {"counter", 0x45, Enc::General, 0},
    {"pg", 0x21, Enc::PageCounter, 0},
    {"pgset", 0x21, Enc::General, 0},
    {"pgclr", 0x22, Enc::General, 0},
    {"pgtest", 0x23, Enc::General, 0},
    {"pgreset", 0x24, Enc::General, 0},
    {"pgcnteq", 0x25, Enc::General, 0},
    {"pgcntne", 0xa5, Enc::General, 0},
    {"pgcnteqx", 0x26, Enc::General, 0},
    {"pgnone", 0x25, Enc::Fixed, 0},
    {"pgany", 0xa5, Enc::Fixed, 0},
    {"pgall", 0x25, Enc::Fixed, 255},
    {"pgnotall", 0xa5, Enc::Fixed, 255},
    {"call", 0x3f, Enc::Call, 0},
    {"lex", 0x43, Enc::Lex, 0},
    {"lexregion", 0x44, Enc::LexRegion, 0},
    {"modscope", 0x48, Enc::General, 0},
    {"modremove", 0x47, Enc::General, 0},
    {"modinsert", 0x46, Enc::ModInsert, 0},
    {"stralloc", 0x49, Enc::General, 0},
    {"strfree", 0x4a, Enc::General, 0},
    {"strtod", 0x4d, Enc::General, 0},
    {"strtox", 0x4e, Enc::General, 0},
    {"strfmtx", 0x4f, Enc::General, 0},
    {"strfmtd", 0x50, Enc::General, 0},
    {"strget", 0x51, Enc::General, 0},
    {"strset", 0x52, Enc::BytePair, 0},
    {"strsubstr", 0x55, Enc::BytePair, 0},
    {"strtrunk", 0x54, Enc::General, 0},
    {"strcat", 0x4b, Enc::General, 0},
    {"strlen", 0x53, Enc::General, 0},
    {"strload", 0x4c, Enc::EditText, 0},
    {"strnote2", 0x56, Enc::General, 0},
    {"strnote2_ip", 0x57, Enc::General, 0},
    {"copy", 0x2e, Enc::Copy, 0},
    {"drule_alloc", 0x58, Enc::DynamicRule, 0},
    {"drule_timeout", 0x60, Enc::General, 0},
    {"drule_dest_ports", 0x5e, Enc::General, 0},
    {"drule_dest_ip", 0x5b, Enc::General, 0},
    {"drule_dest_ip_mask", 0x5c, Enc::General, 0},
    {"drule_source_ports", 0x5d, Enc::General, 0},
    {"drule_source_ip", 0x59, Enc::General, 0},
    {"drule_source_ip_mask", 0x5a, Enc::General, 0},
    {"drule_incoming", 0x61, Enc::Incoming, 0},
    {"drule_proto", 0x5f, Enc::Protocol, 0},
    {"drule_add", 0x62, Enc::General, 0},
    {"connection_proto", 0x67, Enc::General, 0},
    {"connection_source_port", 0x63, Enc::General, 0},
    {"connection_dest_port", 0x64, Enc::General, 0},
    {"connection_source_ip", 0x65, Enc::General, 0},
    {"connection_dest_ip", 0x66, Enc::General, 0},
    {"packet_ip_proto", 0x68, Enc::General, 0},
    {"packet_interface", 0x69, Enc::General, 0},
    {"packet_ip_header_len", 0x6a, Enc::General, 0},
    {"packet_transport_header_len", 0x6b, Enc::General, 0},
    {"packet_transport_data_len", 0x6c, Enc::General, 0},
    {"packet_ip_header_lex", 0x6e, Enc::Lex, 0},
    {"packet_transport_header_lex", 0x6d, Enc::Lex, 0},
    {"debug", 0x71, Enc::General, 0},
    {"offset", 0x73, Enc::General, 0},
    {"dump", 0x72, Enc::Text, 0},
    {"signal", 0x70, Enc::Signal, 0},
    {"replace", 0x2a, Enc::EditString, 0},
    {"insert", 0x2c, Enc::EditString, 0},
    {"delete", 0x2d, Enc::EditPair, 0},
    {"fill", 0x2b, Enc::EditPair, 0},
    {"tokcmp", 0x00, Enc::Nop, 0},
};

// Inside a scope, assemble_line answers these encodings with the same report as an unknown
// mnemonic.
bool outside_scopes_only(Enc enc) { return enc == Enc::EditString || enc == Enc::EditPair || enc == Enc::Nop; }

// The match is exact, case included, and takes the name without its "!". The first matching row
// wins; null means there is none.
const Mnemonic *find_mnemonic(const std::string &name) {
    for (const Mnemonic &m : mnemonics)
        if (name == m.name)
            return &m;
    return nullptr;
}

// Module names of modinsert, numbered from "scan"; "top" cannot be inserted.
const char *const modnames[] = {"top", "scan", "lex", "base64", "uri", "zed"};
// Index of "lex" in modnames. ModInsert writes it when it is given a type name, so it must change
// if that array is reordered.
constexpr uint32_t kModuleLex = 2;

// Replaces the four-bit destination field and leaves the other flag bits alone. The largest
// register number, 15 for c7, just fits.
void set_dest(kvx_instruction *op, uint32_t reg) {
    op->operand_flags = uint16_t((op->operand_flags & ~(0xfu << kDestShift)) | ((reg & 0xf) << kDestShift));
}

uint32_t dest_of(const kvx_instruction &op) { return uint32_t(op.operand_flags >> kDestShift) & 0xf; }

// The string offset of an operand that names a text: a quoted one is already in the pool.
uint32_t text_offset(pinfo *p, const Operand &o) { return o.kind == ARG_STR ? o.value : addstr_nt(p, o.text.c_str()); }

// The filter being built sits at index count, one past the finished ones. With no filter open the
// base is 0, so offsets relative to it are plain pool offsets.
int32_t filter_string_base(pinfo *p) {
    return p->filter_open ? int32_t(p->filters.data[p->filters.count].string_base) : 0;
}

// Appends op; its index.
int32_t append(pinfo *p, const kvx_instruction &op) {
    *growops(p) = op;
    // The count before the increment is the index of the new instruction; assemble_line uses it to
    // reach the instruction again for its final checks.
    return p->instructions.count++;
}

// Encodes a line by its parsetab row: operand 1 is the destination, operands 2 and 3 become
// operand1 and operand2. assemble_line returns straight after this, so the checks at its end do
// not apply to these instructions.
void table_function(pinfo *p, const Line &l, const kvc_parsetab &row) {
    if (l.count != row.nargs)
        errf(p, "incorrect %d args for %s (requires %d)", l.count, row.name, row.nargs);
    // Both bounds are needed because a wrong operand count has been reported but not refused.
    // row.kinds is a mask, so one position can accept several ARG_ kinds.
    for (int a = 0; a < l.count && a < row.nargs; ++a)
        if (!(l.ops[a].kind & row.kinds[a]))
            errf(p, "invalid arg %d type for %s", a, row.name);
    if (!is_register(l.ops[0]))
        errf(p, "dst not reg");
    kvx_instruction op = {};
    op.opcode = uint16_t(row.opcode);
    if (is_register(l.ops[0]))
        set_dest(&op, l.ops[0].value);
    op.operand1 = l.ops[1].value;
    if (is_register(l.ops[1]))
        op.operand_flags |= kOperand1Reg;
    op.operand2 = l.ops[2].value;
    if (is_register(l.ops[2]))
        op.operand_flags |= kOperand2Reg;
    append(p, op);
}

// A connection variable's slot and type, looked up as written and, in a filter's code, under the
// filter's own prefix; false when neither is defined.
bool find_connection_variable(pinfo *p, const std::string &name, uint32_t *operand) {
    // The name as written is tried first, so it takes precedence over a variable of the same name
    // under the filter's prefix. The prefixed form is tried only outside scopes and with a filter
    // open.
    std::string key = name;
    int slot = smap_find(&p->conn_var_slots, key.c_str());
    if (slot < 0 && scope_depth(p) == 0 && p->filter_open) {
        key = filter_variable_name(p, name.c_str());
        slot = smap_find(&p->conn_var_slots, key.c_str());
    }
    if (slot < 0)
        return false;
    // The type is read under the key that gave the slot, so both maps must be filled with the same
    // spelling. Slot 5 with type 2 packs to 0x20005.
    int type = smap_find(&p->conn_var_types, key.c_str());
    *operand = uint32_t(slot) | (uint32_t(type) << 16);
    return true;
}

// The counter that a startcount in a rule's code defines, for the counter rule that follows.
void start_counter(pinfo *p) {
    // A counter belongs to a payload rule and its tag, so code in a scope or an event rule is
    // refused before any state changes.
    if (scope_depth(p) > 0 || (p->scope & kScopeEventRule)) {
        errf(p, "cannot use startcount in sub");
        return;
    }
    kvx_rule *rule = current_payload_rule(p);
    if (!rule)
        return;
    kvc_tag_rules &tag = p->tags[p->rule_tag];
    rule->flags |= kRuleStartCount;
    // Counters are numbered from 1 within each tag. Past the limit the increment is taken back, so
    // the tag's count stays at 8190 however many more are asked for.
    int32_t count = ++tag.counters;
    if (count > kMaxStartCounters) {
        --tag.counters;
        errf(p, "too many counters");
        return;
    }
    // A rule without trailing classes takes the counter's number itself. One with trailing classes
    // already has a number in this field, and the new counter must be the very next one; anything
    // else is an internal error.
    if (rule->trail_classes == 0)
        rule->counter = uint16_t(count);
    else if (count != int32_t(rule->counter) + 1)
        errf(p, "internal error on suffix counter");
    // These three fields go together: the flag says that a counter rule is owed, the others give
    // its number and the tag it was counted under.
    p->counter_pending = true;
    p->pending_counter = count;
    p->pending_counter_tag = p->rule_tag;
}

// Defined names are searched first, then names used ahead of their definition. An unknown name
// takes the next free number and is recorded as forward, so with next_dynport at 3 the first use
// yields 3, and a repeat yields 3 again without using up another.
uint32_t dynamic_port_number(pinfo *p, const std::string &name) {
    int number = smap_find(&p->dynport_names, name.c_str());
    if (number < 0)
        number = smap_find(&p->dynport_forward, name.c_str());
    if (number < 0) {
        number = p->next_dynport++;
        if (smap_add(&p->dynport_forward, name.c_str(), number) == -2)
            errf(p, "out of memory");
    }
    return uint32_t(number);
}

// Assembles one line in stages: the parsetab functions, then the mnemonics table, the general
// form, the adjustment for the row's encoding, the append and the final checks. Most errors are
// reported and a fallback operand is used, so one bad line does not stop the assembly.
void assemble_line(pinfo *p, const std::string &text) {
    Line l;
    if (!tokenize(p, text, &l))
        return;
    // parsemap is searched with the mnemonic as written, so a leading "!" is part of the name
    // there; only the mnemonics table below is searched without it.
    int row = smap_find(&p->parsemap, l.written.c_str());
    if (row >= 0 && row < parsetab_count) {
        table_function(p, l, parsetab[row]);
        return;
    }
    const Mnemonic *m = find_mnemonic(l.name);
    if (!m || (outside_scopes_only(m->enc) && scope_depth(p) > 0)) {
        errf(p, "unrecognised instruction");
        return;
    }

    // The general form: a register first operand is the destination, the source follows it.
    kvx_instruction op = {};
    op.opcode = m->opcode;
    const Operand &first = l.ops[0], &second = l.ops[1], &third = l.ops[2];
    // "add r1 5" gives destination 1 and operand1 5. A lone register is both destination and
    // source, so "pgset r2" gives destination 2 and operand1 2 with kOperand1Reg set. Without a
    // leading register the destination stays 0.
    const Operand *src = &first;
    if (is_register(first)) {
        set_dest(&op, first.value);
        if (l.count > 1)
            src = &second;
    }
    op.operand1 = src->value;
    if (is_register(*src))
        op.operand_flags |= kOperand1Reg;
    // Puts an immediate into operand1. The register flag has to be cleared because the general
    // form may have set it for the operand being replaced; the destination is kept.
    auto plain = [&op](uint32_t operand1) {
        op.operand_flags &= uint16_t(~kOperand1Reg);
        op.operand1 = operand1;
    };

    // Stays -1 for every encoding but LexRegion, and that value tells the code after the switch to
    // append op.
    int32_t last = -1; // where an encoding appended the instruction itself
    switch (m->enc) {
    case Enc::General:
        break;
    case Enc::LoadSized:
        // The general form has put the size into operand1, where the offset belongs, so operand1
        // is rebuilt from the third operand, or 0 without one. "loadbe r1 4 8" becomes opcode 0x1a
        // with destination 1 and offset 8.
        if (second.value == 4)
            op.opcode = uint16_t(m->opcode + 2);
        else if (second.value != 2)
            errf(p, "invalid load size");
        op.operand_flags &= uint16_t(~kOperand1Reg);
        op.operand1 = l.count > 2 ? third.value : 0;
        if (l.count > 2 && is_register(third))
            op.operand_flags |= kOperand1Reg;
        break;
    case Enc::State:
        // Clears the destination as well as the register flag, as the instruction carries nothing
        // but the state number.
        op.operand_flags = 0;
        op.operand1 = uint32_t(get_state(first.text.c_str()));
        break;
    case Enc::ConnVar: {
        uint32_t operand = 0;
        // A NOP takes the place of the failed instruction, so the line still occupies one position
        // and jump distances across it stay right. The return skips the append and the checks
        // below.
        if (!find_connection_variable(p, second.text, &operand)) {
            errf(p, "undefined variable name %s", second.text.c_str());
            emit(p, OP_NOP);
            return;
        }
        plain(operand);
        break;
    }
    case Enc::GlobalVar: {
        int index = smap_find(&p->global_vars, second.text.c_str());
        // Unlike a missing connection variable, a missing global one falls back to index 0 and the
        // instruction is still emitted.
        if (index < 0) {
            errf(p, "undefined variable name %s", second.text.c_str());
            index = 0;
        }
        plain(uint32_t(index));
        break;
    }
    case Enc::Tag:
        // The tag is taken from the source operand's text, so it may be a number or a declared
        // name; get_tag sorts out which.
        plain(uint32_t(get_tag(p, src->text.c_str())));
        break;
    case Enc::Fixed:
        // The table supplies the operand whatever the line says: pgnone and pgall share opcode
        // 0x25 and differ only in 0 against 255.
        plain(m->value);
        break;
    case Enc::StartCount:
        start_counter(p);
        [[fallthrough]];
    case Enc::Skip:
        // "skip r3 0" arrives with destination 3 and operand1 0, and leaves with operand1 3 marked
        // as a register. A nonzero operand is kept as it is.
        if (op.operand1 == 0) {
            op.operand1 = dest_of(op);
            op.operand_flags |= kOperand1Reg;
        }
        break;
    case Enc::Jump: {
        int32_t distance = int32_t(src->value);
        // A distance below 1 draws only a note, and the instruction is still encoded.
        if (distance < 1)
            notef(p, "invalid non forward jump");
        op.operand_flags &= uint16_t(~kOperand1Reg);
        // The jump is not appended yet, so the count equals its own index and the sum is an
        // absolute target: at index 10, "jump 3" stores 13. Computing this after the append would
        // be off by one.
        op.operand1 = uint32_t(p->instructions.count) + uint32_t(distance);
        if (op.operand1 > p->max_jump_target)
            p->max_jump_target = op.operand1;
        break;
    }
    case Enc::Text:
        op.operand_flags = 0;
        op.operand1 = text_offset(p, first);
        break;
    case Enc::PageCounter:
        // Page counters are numbered per filter, and code in a scope does not belong to a single
        // filter, so it has to name its counter with pgset.
        if (scope_depth(p) > 0) {
            errf(p, "can't use 'pg' in sub, use explicit pgset instead");
            break;
        }
        // The increment comes first, so the first pg of a filter gets 1 if its count started at 0.
        if (p->filter_open)
            plain(++p->filters.data[p->filters.count].page_counters);
        if (kvx_rule *rule = current_payload_rule(p))
            rule->flags |= kRulePageCounters;
        break;
    case Enc::Call: {
        // The name must already be in the map when this line is assembled. An unknown one is
        // reported and encoded as sub 0.
        int sub = smap_find(&p->subs, first.text.c_str());
        if (sub < 0) {
            errf(p, "sub name not found");
            sub = 0;
        }
        plain(uint32_t(sub));
        break;
    }
    case Enc::Lex:
    case Enc::LexRegion: {
        int type = smap_find(&p->type_names, first.text.c_str());
        if (type < 0) {
            errf(p, "lex type not defined");
            type = 0;
        }
        plain(uint32_t(type));
        // The three instructions are appended here in their fixed order, and last keeps the code
        // after the switch from appending op again. A jump across a lexregion has to count three.
        if (m->enc == Enc::LexRegion) {
            append(p, op);
            emit(p, OP_CLOSE);
            last = emit(p, OP_MODREMOVE, 1);
        }
        break;
    }
    // The destination field carries a module number here, not a register; operand1 is n and
    // operand2 the type. "modinsert base64 4" gives module 3 and operand1 4, while a type numbered
    // 9 gives module 2 and operand2 9.
    case Enc::ModInsert: {
        plain(second.value);
        op.operand2 = 0;
        set_dest(&op, 0);
        uint32_t module = 0;
        // Starting at 1 leaves "top" out and frees 0 to mean no match. Modules are tried before
        // types, so a type that shares a module's name cannot be inserted by it.
        for (uint32_t k = 1; k < sizeof modnames / sizeof modnames[0]; ++k)
            if (first.text == modnames[k])
                module = k;
        int type = -1;
        if (module)
            set_dest(&op, module);
        else if ((type = smap_find(&p->type_names, first.text.c_str())) >= 0) {
            set_dest(&op, kModuleLex);
            op.operand2 = uint32_t(type);
        } else
            errf(p, "unrecognised module/type name");
        break;
    }
    case Enc::BytePair:
        // "strset r1 2 65" packs to (2 << 8) | 65, which is 577, with destination 1.
        plain((second.value << 8) | third.value);
        break;
    case Enc::EditText:
        // The text still has its backslashes from tokenize, which addprocstr needs in order to
        // decode the escapes.
        plain(uint32_t(addprocstr(p, second.text.c_str())));
        break;
    case Enc::Copy:
        // "copy r1 5 3" packs to 0x30005. The mask keeps a value wider than 16 bits from running
        // into the upper half.
        plain((third.value << 16) | (second.value & 0xffff));
        break;
    case Enc::DynamicRule:
        op.operand_flags = 0;
        op.operand1 = dynamic_port_number(p, first.text);
        break;
    case Enc::Incoming:
        plain(boolattr(src->text.c_str()) ? 1 : 0);
        break;
    case Enc::Protocol:
        // 6 and 17 are the IP protocol numbers of TCP and UDP. Any other operand keeps the general
        // form, so a number or a register works too.
        if (first.text == "tcp")
            plain(6);
        else if (first.text == "udp")
            plain(17);
        break;
    case Enc::Signal: {
        if (p->scope & kScopeEventRule)
            errf(p, "cannot signal another event from inside an event rule");
        int event = smap_find(&p->event_map, first.text.c_str());
        if (event < 0) {
            errf(p, "event name '%s' not defined", first.text.c_str());
            event = 0;
        }
        plain(uint32_t(event));
        break;
    }
    case Enc::EditString: {
        // The general form took the first operand as the source, so the flags are rebuilt: no
        // destination, and the register flag now refers to n in the upper half of operand1.
        op.operand_flags = is_register(second) ? kOperand1Reg : 0;
        int32_t at = addprocstr(p, first.text.c_str());
        // A string at 1040 in a filter whose base is 1000 has offset 40, and with n of 5 operand1
        // becomes 0x50028. A negative offset means that addprocstr has already reported the
        // string, so the limit check stays quiet.
        uint32_t relative = uint32_t(at) - uint32_t(filter_string_base(p));
        if (at >= 0 && relative > kFilterStringLimit)
            errf(p, "per filter string data limit exceeded");
        op.operand1 = (second.value << 16) | (relative & 0xffff);
        break;
    }
    case Enc::EditPair:
        op.operand_flags = is_register(second) ? kOperand1Reg : 0;
        // "delete 10 4" packs to 0x4000a. The mask also reduces a negative first value to its low
        // 16 bits, so -1 becomes 0xffff.
        op.operand1 = (second.value << 16) | (first.value & 0xffff);
        break;
    case Enc::Nop:
        // Wipes what the general form filled in, so operands on the line leave no trace in the
        // NOP.
        op = kvx_instruction();
        break;
    }
    if (last < 0)
        last = append(p, op);

    // Taken only after the append, since adding an instruction may move the array. For lexregion
    // this is the last of its three instructions.
    kvx_instruction &done = p->instructions[last];
    uint32_t plain_opcode = done.opcode & ~uint32_t(kOpNegated);
    // A set bit in opbar means that the opcode is barred in that state. The lookup ignores
    // negation, and the size test has to come before the index.
    if (plain_opcode < kOpbarSize && (uint32_t(p->opbar[plain_opcode]) & (1u << p->state)))
        errf(p, "instruction not allowed in this context");
    // The bit is toggled, not set, so an opcode that already carries it loses it under "!".
    if (l.negated)
        done.opcode ^= kOpNegated;
    // Checked after the negation, so "!" on an instruction without a negated form in the table is
    // reported here.
    if (done.opcode >= kOpcheckSize || !p->opcheck[done.opcode])
        errf(p, "internal op table check failed, instruction %s", l.name.c_str());
}

// Code: lines end at a line feed or at a ";" outside quotes; a "#" outside quotes starts a comment
// that runs to the next ";" or line feed.
void assemble(pinfo *p, const char *text, size_t n) {
    // Collects one line at a time and passes it to assemble_line at each terminator. Quotes and
    // backslashes are copied along, because tokenize parses them again.
    std::string line;
    bool quoted = false, comment = false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (comment) {
            // The code in front of the comment is still held in line and is assembled now; "eq r1
            // 5 # note" gives the same instruction as without the note.
            if (c == ';' || c == '\n') {
                comment = false;
                assemble_line(p, line);
                line.clear();
            }
            continue;
        }
        if (quoted) {
            // Inside quotes a ";", "#" or line feed is ordinary text. The character after a
            // backslash is copied unseen, so an escaped quote does not close the string.
            line += c;
            if (c == '\\' && i + 1 < n)
                line += text[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            line += c;
        } else if (c == '#') {
            comment = true;
        } else if (c == ';' || c == '\n') {
            assemble_line(p, line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The last line needs no terminator. If a quote is still open, the collected line is reported
    // and not assembled.
    if (quoted)
        errf(p, "missing end quote on cmd %s", line.c_str());
    else
        assemble_line(p, line);
}

void set_tag(pinfo *p, int tag) {
    if (tag < 0 || tag > kMaxTag) {
        errf(p, "tag out of range");
        tag = 0;
    }
    p->tag = tag;
}

// Pragma text, matched from its first character; the first form that matches decides.
void pragma(pinfo *p, const char *text) {
    // sscanf stores end only if the text after the last conversion matched too, so end >= 0 proves
    // that the closing parenthesis was there. Otherwise the next form catches the text and reports
    // a syntax error.
    int number = 0, end = -1;
    // Each %32 conversion can write 32 characters and a terminator, so these widths and
    // kTagNameMax have to be changed together.
    char name[kTagNameMax + 1] = "";
    char word[kTagNameMax + 1] = "";
    if (sscanf(text, "#pragma declare_tag(%d, \"%32[^)\"]\")%n", &number, name, &end) == 2 && end >= 0) {
        // After the report the name goes to slot 1, which keeps the index within tag_names.
        if (number < 0 || number > kMaxTag) {
            errf(p, "invalid tag value");
            number = 1;
        }
        char *slot = p->tag_names[number];
        // Declaring the same name again for a number is accepted. A different name is reported and
        // then replaces the old one.
        if (*slot && strcmp(slot, name) != 0)
            errf(p, "tag name already defined");
        strcpy(slot, name);
    } else if (sscanf(text, " #pragma declare_tag%32s", word) == 1) {
        errf(p, "syntax error in declare_tag pragma");
    } else if (sscanf(text, "#pragma use_tag(\"%32[^)])%n", name, &end) == 1 && end >= 0) {
        // The scan stops at the parenthesis and so takes the closing quote along. It matched at
        // least one character, so the index is valid; use_tag("") leaves an empty name, which
        // selects tag 0.
        name[strlen(name) - 1] = '\0'; // the closing quote
        p->tag = *name ? get_tag(p, name) : 0;
    } else if (sscanf(text, "#pragma use_tag%32s", word) == 1) {
        errf(p, "syntax error in use_tag pragma");
    } else if (sscanf(text, "#pragma tag(%d)", &number) == 1) {
        set_tag(p, number);
    } else if (sscanf(text, "#pragma tag%32s", word) == 1) {
        errf(p, "syntax error in tag pragma");
    } else if (verbose_output) {
        fprintf(stderr, "note: unrecognised pragma %s\n", text);
    }
}

void between_elements(pinfo *p, const char *text) {
    if (strstr(text, "#pragma")) {
        pragma(p, text);
        return;
    }
    const char *c = text;
    while (*c && isspace(static_cast<unsigned char>(*c)))
        ++c;
    if (*c && *c != '#')
        notef(p, "spurious non comment text between elements");
}

} // namespace

void processTextData(pinfo *p) {
    kvc_text &t = p->pending_text;
    if (!t.data)
        return;
    // Taken out first: a report that ends the run must not find the text half consumed.
    kvc_text text = t;
    t = kvc_text();
    // The bytes are copied so that the buffer can be released before assembly starts, which leaves
    // nothing to free if a report ends the run.
    std::string copy(text.data, text.length);
    text_clear(&text);
    // The scope at the time of this call decides how the text is read, so pending text must be
    // processed before the scope word changes.
    if (in_code(p))
        assemble(p, copy.data(), copy.size());
    else
        between_elements(p, copy.c_str());
}

// Returns 1 and the number for a register, otherwise 0 with number untouched. The test for an
// empty token is needed because strchr also finds the terminating zero.
int isreg(pinfo *p, const char *token, int *number) {
    if (!token[0] || !strchr("rbct", token[0]) || !isdigit(static_cast<unsigned char>(token[1])))
        return 0;
    // A register letter and a digit commit the token to being a register, so "r10" or a name such
    // as "c2x" is reported, while "count" is simply not a register.
    if (token[2] && !isspace(static_cast<unsigned char>(token[2]))) {
        errf(p, "invalid register %s", token);
        return 0;
    }
    // The c registers are numbered 8 to 15; r, b and t share 0 to 7, and only the operand's kind
    // tells a t register apart. All of these fit the four-bit destination field.
    int n = token[1] - '0';
    if (n > 7) {
        errf(p, "invalid register");
        return 0;
    }
    *number = token[0] == 'c' ? n + 8 : n;
    return 1;
}

// Accepts "#5", "5", "0x10" as 16, or a declared name. An unusable tag is reported and becomes 0.
int get_tag(pinfo *p, const char *text) {
    // Read wide, so that a number of more than 32 bits is out of range, not its low bits.
    long long tag = strtoll(text[0] == '#' ? text + 1 : text, nullptr, 0);
    // strtoll gives 0 for text that is not a number, which sends it to the name search. A bare "0"
    // goes the same way, so tag 0 has to be written "#0".
    if (text[0] != '#' && tag == 0) {
        for (int slot = 1; slot <= kMaxTag; ++slot)
            if (p->tag_names[slot][0] && strcasecmp(text, p->tag_names[slot]) == 0)
                return slot;
        errf(p, "invalid tag name");
        return 0;
    }
    if (tag < 0 || tag > kMaxTag) {
        errf(p, "tag out of range");
        return 0;
    }
    return int(tag);
}

int get_state(const char *text) { return intattr(text); }

// Decodes escapes and bar-delimited hex runs, then stores a length byte followed by the bytes and
// returns the offset of the length byte. Each decoding error returns -1 before anything is added
// to the pool.
int32_t addprocstr(pinfo *p, const char *text) {
    std::string out;
    const size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '|') {
            // The run cannot hold more bytes than half its characters; the length check follows.
            std::string run(n / 2 + 1, '\0');
            int count = int(run.size());
            // count goes in as the room in run and comes out as the number of bytes written. The
            // result is negative for a parse error, 0 if the closing bar is absent, and otherwise
            // the characters left, counted from that bar.
            int left = hexpipe(text + i + 1, int(n - i - 1), reinterpret_cast<uint8_t *>(&run[0]), &count);
            if (left < 0) {
                errf(p, "parse error in hexpipe");
                return -1;
            }
            if (left == 0) {
                errf(p, "unterminated hexpipe");
                return -1;
            }
            out.append(run, 0, size_t(count));
            // With n of 6 and the closing bar at index 5, left is 1 and i becomes 5; the loop's
            // increment then steps past the bar.
            i = n - size_t(left); // the closing bar
        } else if (c != '\\') {
            out += c;
        } else if (i + 1 == n) {
            errf(p, "missing escape char");
            return -1;
        } else {
            switch (char e = text[++i]) {
            case '"':
            case '\\':
            case '|':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x': {
                // i stands on the "x", and both digits must lie before n. "\x41" gives 4 * 16 + 1,
                // or 65, the letter A.
                if (i + 2 >= n) {
                    errf(p, "missing hex byte");
                    return -1;
                }
                int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
                if (hi < 0 || lo < 0) {
                    errf(p, "invalid hex byte");
                    return -1;
                }
                out += char(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                errf(p, "unrecognised escape char");
                return -1;
            }
        }
        // Tested after each character or hex run, so the size is known to fit in the length byte
        // once the loop ends.
        if (out.size() > kEditStringMax) {
            errf(p, "edit string too long");
            return -1;
        }
    }
    uint8_t length = uint8_t(out.size());
    // Nothing may be added to the pool between these two calls, because the bytes are found only
    // by following the length byte.
    uint32_t at = addstrn(p, &length, 1);
    addstrn(p, out.data(), out.size());
    return int32_t(at);
}
