// Filter compiler, the payload-filter assembler and the pattern compiler driven in process through
// the XML reader's callbacks: lines of code and the instructions they become, pragmas between
// elements, and the rule records that patterns compile into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvc_compile_state.h"

using kvc_test::CompileState;
using testing::HasSubstr;
using testing::Not;

namespace {

// An expected instruction, in the order in which the tables below write it: opcode, operand flags,
// first and second operand.
struct Op {
    uint16_t opcode;
    uint16_t flags;
    uint32_t operand1;
    uint32_t operand2;
};

// Takes the expected side on the left and the compiled one on the right; there is no overload for
// the other order, so comparisons must be written that way round.
bool operator==(const Op &a, const kvx_instruction &b) {
    return a.opcode == b.opcode && a.flags == b.operand_flags && a.operand1 == b.operand1 && a.operand2 == b.operand2;
}

// Prints instructions in the form of the expected tables, so a failure can be held against the
// source directly.
std::string show(const std::vector<kvx_instruction> &ops) {
    std::string s;
    // Enough for one instruction: with four hex digits for opcode and flags and ten digits per
    // operand a line has 41 characters.
    char line[80];
    for (const kvx_instruction &op : ops) {
        snprintf(line, sizeof line, "{0x%02x, 0x%04x, %u, %u} ", op.opcode, op.operand_flags, op.operand1, op.operand2);
        s += line;
    }
    return s;
}

// The same mnemonic can behave differently in the two places: "pg" counts pages in a rule and is
// an error in a context.
enum class Where { Rule, Context };

// Inside the rule of a filter (payload-filter code), or inside a context.
void enter(CompileState &c, Where where) {
    // The elements are left open on return, so text passed to chars() afterwards is taken as their
    // code. The filter is named, which is why expected messages start with filter="f" rule=1.
    if (where == Where::Rule) {
        c.open("filter", {"id", "7", "name", "f"});
        c.open("rule", {"pat", "x"});
    } else {
        c.open("context", {"id", "1", "name", "ctx"});
    }
}

// Set when the operand is a register number and not a value: "skip r3" and "skip 4" differ by this
// flag and by the destination bits.
constexpr uint16_t R1 = kOperand1Reg;
constexpr uint16_t R2 = kOperand2Reg;
// The destination register sits in the flag bits from kDestShift up. "add r2 c3" thus has the
// flags dest(2) | R1 and the operand 11, the number of c3. dest(0) is 0, so these bits alone don't
// tell register 0 from no destination.
constexpr uint16_t dest(int reg) { return uint16_t(reg << kDestShift); }

// One piece of source text with what it must leave behind, both in the instruction table and in
// the messages.
struct LineCase {
    const char *what;
    Where where;
    std::string code;
    // The complete list: an instruction too many fails as well. Most faulty lines still leave an
    // instruction, often with the operand 0, while an unknown mnemonic leaves none.
    std::vector<Op> ops;
    const char *message; // a line the reporters print; null: no error at all
};

// Covers operand forms, packing and faults. Negation adds 0x80 to the opcode: eq is 0x02 and !eq
// is 0x82. Jumps are written relative and stored absolute: "jump 2" at instruction 1 becomes 3.
// Two values may share one operand: "strset r1 0x12 0x34" gives 0x1234, and "delete 5 r3" gives 3
// << 16 | 5 = 0x30005, with the register flag standing for the 3.
TEST(KvcAssembler, LinesBecomeTheirInstructions) {
    // In the loads the opcode holds the size, 0x18 for two big-endian bytes and 0x1a for four, and
    // an address left out becomes 0. A case may expect an error and instructions at once, because
    // a fault in an operand doesn't stop the assembler from writing the line.
    const LineCase cases[] = {
        {"negated test", Where::Rule, "!eq r1 5", {{0x82, dest(1), 5, 0}}, nullptr},
        {"register source", Where::Rule, "add r2 c3", {{0x0b, dest(2) | R1, 11, 0}}, nullptr},
        {"number source without destination", Where::Rule, "gt 0x10", {{0x05, 0, 16, 0}}, nullptr},
        {"one register is both destination and source", Where::Rule, "strlen r4", {{0x53, dest(4) | R1, 4, 0}}, nullptr},
        {"no negated form", Where::Rule, "!load r1 5", {{0x95, dest(1), 5, 0}},
         "error: filter=\"f\" rule=1: internal op table check failed, instruction load\n"},
        {"invalid register number", Where::Rule, "eq r8 1", {{0x02, 0, 0, 0}}, "invalid register\n"},
        {"register followed by more", Where::Rule, "eq r1x 1", {{0x02, 0, 0, 0}}, "invalid register r1x\n"},
        {"two lines and a comment", Where::Rule, "eq r1 1;add r2 3 # c", {{0x02, dest(1), 1, 0}, {0x0b, dest(2), 3, 0}},
         nullptr},
        {"a comment runs to the next semicolon", Where::Rule, "eq r1 1 # note; sub r1 2",
         {{0x02, dest(1), 1, 0}, {0x0d, dest(1), 2, 0}}, nullptr},
        {"loads of 2 and 4 bytes", Where::Rule, "loadbe r1 4 r2; loadle r3 2 -1; loadbe r1 2",
         {{0x1a, dest(1) | R1, 2, 0}, {0x19, dest(3), 0xffffffffu, 0}, {0x18, dest(1), 0, 0}}, nullptr},
        {"load of another size", Where::Rule, "loadle r1 3", {{0x19, dest(1), 0, 0}}, "invalid load size\n"},
        {"state by number", Where::Rule, "stateset 0x1f", {{0x15, 0, 31, 0}}, nullptr},
        // Unquoted, "#" would start a comment.
        {"tags by name and number", Where::Rule, "open uriquery; close \"#4\"; ifopen bwd",
         {{0x39, 0, 3, 0}, {0x3a, 0, 4, 0}, {0x3d, 0, 1, 0}}, nullptr},
        {"a tag out of range", Where::Rule, "open \"#16\"", {{0x39, 0, 0, 0}}, "tag out of range\n"},
        {"a negative tag", Where::Rule, "open -2", {{0x39, 0, 0, 0}}, "tag out of range\n"},
        {"an unknown tag name", Where::Rule, "open nowhere", {{0x39, 0, 0, 0}}, "invalid tag name\n"},
        {"skip takes its register", Where::Rule, "skip r3; skip 4", {{0x3e, dest(3) | R1, 3, 0}, {0x3e, 0, 4, 0}}, nullptr},
        // The rule starts after the filter name's BREAK: instruction 1 is the first of its code.
        {"forward jump", Where::Rule, "jump 2; cancel; cancel", {{0x40, 0, 3, 0}, {0x3b, 0, 0, 0}, {0x3b, 0, 0, 0}},
         nullptr},
        {"jump to itself", Where::Rule, "jump 0; cancel", {{0x40, 0, 1, 0}, {0x3b, 0, 0, 0}}, "note: filter=\"f\" rule=1: invalid non forward jump\n"},
        {"fixed operands", Where::Rule, "pgall; pgnotall; pgnone; clrdrop", {{0x25, 0, 255, 0}, {0xa5, 0, 255, 0}, {0x25, 0, 0, 0}, {0x36, 0, 0, 0}},
         nullptr},
        {"page counters count per filter", Where::Rule, "pg; pg", {{0x21, 0, 1, 0}, {0x21, 0, 2, 0}}, nullptr},
        {"packed byte pair", Where::Rule, "strset r1 0x12 0x34", {{0x52, dest(1), 0x1234, 0}}, nullptr},
        {"packed copy operands", Where::Rule, "copy r2 0x12345 7", {{0x2e, dest(2), 0x72345, 0}}, nullptr},
        {"edit pair with a register count", Where::Rule, "delete 5 r3", {{0x2d, R1, 0x30005, 0}}, nullptr},
        {"tokcmp is a NOP", Where::Rule, "tokcmp a b", {{0x00, 0, 0, 0}}, nullptr},
        {"protocols by name", Where::Rule, "drule_proto tcp; drule_proto udp; drule_proto r2",
         {{0x5f, 0, 6, 0}, {0x5f, 0, 17, 0}, {0x5f, dest(2) | R1, 2, 0}}, nullptr},
        {"incoming as a boolean", Where::Rule, "drule_incoming false; drule_incoming yes", {{0x61, 0, 0, 0}, {0x61, 0, 1, 0}},
         nullptr},
        {"modules by name", Where::Rule, "modinsert base64 3", {{0x46, dest(3), 3, 0}}, nullptr},
        {"an unknown module", Where::Rule, "modinsert top 3", {{0x46, 0, 3, 0}}, "unrecognised module/type name\n"},
        {"undefined variable gives a NOP", Where::Rule, "!loadvar r1 nothere", {{0x00, 0, 0, 0}},
         "undefined variable name nothere\n"},
        {"undefined global variable", Where::Rule, "gadd r1 nothere", {{0x20, dest(1), 0, 0}}, "undefined variable name nothere\n"},
        {"unknown sub", Where::Rule, "call nosub", {{0x3f, 0, 0, 0}}, "sub name not found\n"},
        {"unknown event", Where::Rule, "signal noevent", {{0x70, 0, 0, 0}}, "event name 'noevent' not defined\n"},
        {"unknown type", Where::Rule, "lex a:b", {{0x43, 0, 0, 0}}, "lex type not defined\n"},
        {"unknown mnemonic", Where::Rule, "frobnicate r1", {}, "unrecognised instruction\n"},
        {"counter has no row of its own", Where::Rule, "counter 3", {{0x45, 0, 3, 0}},
         "internal op table check failed, instruction counter\n"},
        // "x" is the pool's first string.
        {"banned outside payload filters", Where::Context, "drop \"x\"", {{0x33, 0, 1, 0}},
         "instruction not allowed in this context\n"},
        {"edit mnemonics exist only outside scopes", Where::Context, "replace \"x\" 1", {}, "unrecognised instruction\n"},
        {"no pg inside a scope", Where::Context, "pg", {{0x21, 0, 0, 0}}, "can't use 'pg' in sub, use explicit pgset instead\n"},
        {"no startcount inside a scope", Where::Context, "startcount", {{0x31, R1, 0, 0}}, "cannot use startcount in sub\n"},
        {"a quote left open", Where::Rule, "log \"open", {}, "missing end quote on cmd log \"open\n"},
        {"seventeen operands", Where::Rule, "add 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", {{0x0b, 0, 1, 0}},
         "cmd too long in one line\n"},
        {"table function with a wrong count", Where::Rule, "table_get t1 r2", {{0x74, dest(1) | R1, 2, 0}},
         "incorrect 2 args for table_get (requires 3)\n"},
        {"table function with a wrong kind", Where::Rule, "table_find t1 r2 r3", {{0x76, dest(1) | R1 | R2, 2, 3}},
         "invalid arg 2 type for table_find\n"},
        {"table function without a register first", Where::Rule, "packet_debug 1", {{0x6f, 0, 0, 0}}, "dst not reg\n"},
        {"table function of registers", Where::Rule, "table_next t1 t2 r3", {{0x78, dest(1) | R1 | R2, 2, 3}}, nullptr},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new state per case, since page counters, the string pool and the error count would
        // otherwise carry over into the next one.
        CompileState s;
        enter(s, c.where);
        // Opening the elements may already have written instructions; counting from here leaves
        // those out.
        int32_t first = s.p->instructions.count;
        // The line feed ends the line of code; the texts in the table don't have one.
        std::string err = s.reported([&] { s.chars(c.code + "\n"); });
        std::vector<kvx_instruction> got = s.instructions_from(first);
        // Asserted because the loop below indexes both lists. A mismatch ends the whole test, so
        // later cases don't run after it.
        ASSERT_EQ(c.ops.size(), got.size()) << show(got);
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(c.ops[k] == got[k]) << "instruction " << k << ": " << show(got);
        // A case without a message must be free of errors, but notes pass. The case of a jump to
        // itself gives its note as the message.
        if (c.message)
            EXPECT_THAT(err, HasSubstr(c.message));
        else
            EXPECT_THAT(err, Not(HasSubstr("error"))) << err;
    }
}

// Inside quotes a semicolon doesn't split the line and "#" starts no comment. The backslashes
// before the inner quotes keep the string open and are themselves stored in the pool, unlike in
// the edit strings tested next.
TEST(KvcAssembler, QuotedOperandsGoToThePoolAsWritten) {
    CompileState s;
    enter(s, Where::Rule);
    int32_t first = s.p->instructions.count;
    std::string err = s.reported([&] { s.chars("table_set t1 \"a \\\"key\\\"\" r2\nlog \"said; #no comment\"\n"); });
    EXPECT_EQ("", err);
    std::vector<kvx_instruction> ops = s.instructions_from(first);
    ASSERT_EQ(2u, ops.size());
    EXPECT_EQ(0x75, ops[0].opcode);
    // The string in the middle is an offset and has no register flag, while r2 behind it is marked
    // as the second operand's register.
    EXPECT_EQ(dest(1) | R2, ops[0].operand_flags);
    EXPECT_STREQ("a \\\"key\\\"", s.pool_string(ops[0].operand1));
    EXPECT_EQ(2u, ops[0].operand2);
    EXPECT_EQ(0x37, ops[1].opcode);
    EXPECT_STREQ("said; #no comment", s.pool_string(ops[1].operand1));
}

// These strings are stored with a length byte in front, which limits them to 255 bytes. The first
// case goes through the escapes one by one: \x41 becomes A, \| a plain bar, and the run |42 43-44|
// the bytes BCD, with blank and dash both accepted between the hex pairs.
TEST(KvcAssembler, EditStringsTranslateEscapesAndHexRunsUpTo255Bytes) {
    struct Case {
        // The text as it stands between the quotes of the source line. The limit counts translated
        // bytes: 250 letters and a run of six hex pairs make 256, one too many.
        std::string text;
        std::string bytes;  // what the pool holds after the length byte
        const char *error;  // null: none
    } cases[] = {
        {"a\\x41\\n\\r\\\\\\|\\\"|42 43-44|z", std::string("aA\n\r\\|\"BCDz"), nullptr},
        {std::string(255, 'e'), std::string(255, 'e'), nullptr},
        {std::string(256, 'e'), "", "edit string too long\n"},
        {std::string(250, 'e') + "|01 02 03 04 05 06|", "", "edit string too long\n"},
        {"\\q", "", "unrecognised escape char\n"},
        {"\\x4", "", "missing hex byte\n"},
        {"\\x4g", "", "invalid hex byte\n"},
        {"|41 42", "", "unterminated hexpipe\n"},
        {"|41 4|", "", "parse error in hexpipe\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        CompileState s;
        enter(s, Where::Rule);
        int32_t first = s.p->instructions.count;
        std::string err = s.reported([&] { s.chars("strload r1 \"" + c.text + "\"\n"); });
        std::vector<kvx_instruction> ops = s.instructions_from(first);
        // A faulty string still leaves its instruction, so the count is 1 in both kinds of case.
        ASSERT_EQ(1u, ops.size());
        EXPECT_EQ(0x4c, ops[0].opcode);
        if (c.error) {
            EXPECT_THAT(err, HasSubstr(c.error));
            // A failed translation shows as an operand of -1, which is no pool offset. The case
            // ends here because there is nothing to read from the pool.
            EXPECT_EQ(0xffffffffu, ops[0].operand1);
            continue;
        }
        EXPECT_EQ("", err);
        uint32_t at = ops[0].operand1;
        // The cast matters for the string of 255 bytes: with a signed char its length byte would
        // read as -1.
        EXPECT_EQ(c.bytes.size(), uint8_t(s.pool(at, 1)[0]));
        EXPECT_EQ(c.bytes, s.pool(at + 1, c.bytes.size()));
    }
    // Through the assembler a last backslash escapes the closing quote; type definitions hand their
    // attribute values over as they are.
    CompileState s;
    // Called directly, as a line of code cannot deliver a string ending in a single backslash. The
    // result is -1, the same bits as the operand of the faulty cases above.
    std::string err = s.reported([&] { EXPECT_EQ(-1, addprocstr(s.p, "ab\\")); });
    EXPECT_THAT(err, HasSubstr("missing escape char\n"));
}

// The edit string sits behind the filter's string base; the offset travels in the low half.
TEST(KvcAssembler, EditStringsAreAddressedFromTheFiltersStringBase) {
    CompileState s;
    enter(s, Where::Rule);
    // The filter is still open, so its record is the one at index count, just behind the finished
    // filters.
    uint32_t base = s.p->filters.data[s.p->filters.count].string_base;
    int32_t first = s.p->instructions.count;
    std::string err = s.reported([&] { s.chars("insert \"ab\" r2\n"); });
    EXPECT_EQ("", err);
    std::vector<kvx_instruction> ops = s.instructions_from(first);
    ASSERT_EQ(1u, ops.size());
    EXPECT_EQ(0x2c, ops[0].opcode);
    EXPECT_EQ(R1, ops[0].operand_flags);
    // Here the offset counts from the filter's base, whereas strload above stores an offset into
    // the whole pool. The high half is left for the count, which in this line is register 2 and
    // explains the R1 flag.
    uint32_t relative = ops[0].operand1 & 0xffff;
    EXPECT_EQ(2u, ops[0].operand1 >> 16);
    // One length byte, then the text. The literal is split because a and b are hex digits and
    // would otherwise be read as part of the \x escape.
    EXPECT_EQ("\x02" "ab", s.pool(base + relative, 3));

    // Far past the base: the limit.
    std::string filler;
    // Three strings of 100 characters put more than 300 bytes behind the base, next to the "ab"
    // already there.
    for (int i = 0; i < 3; ++i)
        filler += "replace \"" + std::string(100, 'f') + "\" 1\n";
    err = s.reported([&] { s.chars(filler); });
    EXPECT_THAT(err, HasSubstr("per filter string data limit exceeded\n"));
}

// The names the types define are looked up in their maps; a type name also serves modinsert.
TEST(KvcAssembler, NamedOperandsResolveThroughTheirMaps) {
    // The maps are filled by hand with what a connection type's children would define, before any
    // code refers to the names. The numbers are chosen to differ, so an operand taken from the
    // wrong map is noticed.
    CompileState s;
    smap_add(&s.p->type_names, "http:req", 12);
    smap_add(&s.p->subs, "helper", 40);
    smap_add(&s.p->event_map, "alarm", 3);
    smap_add(&s.p->global_vars, "g:count", 5);
    // A connection variable needs both maps: its slot from this one and the type it belongs to
    // from the next. loadvar joins them as 2 | 9 << 16.
    smap_add(&s.p->conn_var_slots, "c:seen", 2);
    smap_add(&s.p->conn_var_types, "c:seen", 9);
    enter(s, Where::Rule);
    int32_t first = s.p->instructions.count;
    std::string err = s.reported([&] {
        s.chars("lexregion http:req\ncall helper\nsignal alarm\ngstorevar r3 g:count\nloadvar r1 c:seen\n"
                "modinsert http:req 1\npacket_ip_header_lex http:req\n");
    });
    EXPECT_EQ("", err);
    std::vector<kvx_instruction> ops = s.instructions_from(first);
    // Seven lines give nine instructions, because lexregion expands to three, the second being the
    // close of tag 0. modinsert with a type name has 2 in the destination bits and the type's
    // number 12 as second operand, where a module such as base64 has its own number and no second
    // operand.
    const std::vector<Op> expected = {
        {0x44, 0, 12, 0}, {0x3a, 0, 0, 0},          {0x47, 0, 1, 0},           {0x3f, 0, 40, 0},
        {0x70, 0, 3, 0},  {0x1f, dest(3), 5, 0},    {0x1c, dest(1), 2 | 9 << 16, 0},
        {0x46, dest(2), 1, 12}, {0x6e, 0, 12, 0},
    };
    ASSERT_EQ(expected.size(), ops.size()) << show(ops);
    for (size_t k = 0; k < ops.size(); ++k)
        EXPECT_TRUE(expected[k] == ops[k]) << "instruction " << k << ": " << show(ops);
}

// A filter's own variables are found under the filter's id; dynamic-port names referenced before
// any type defined them are numbered on from the first dynamic-port number.
TEST(KvcAssembler, FilterVariablesAndForwardDynamicPorts) {
    // Two kinds of name that no connection type has defined: a variable declared inside the filter
    // itself, and a dynamic port that a later type may still define.
    CompileState s;
    // A port that is already defined keeps its number. It must neither be renumbered nor affect
    // the number that "later" receives.
    smap_add(&s.p->dynport_names, "known", 70000);
    s.open("filter", {"id", "7"});
    s.open("var", {"name", "hits", "scope", "filter"});
    s.open("rule", {"pat", "x"});
    int32_t first = s.p->instructions.count;
    // "later" is used twice with another port in between; both uses must give the same number, not
    // 65537 and 65538.
    std::string err = s.reported([&] { s.chars("storevar r2 hits\ndrule_alloc later\ndrule_alloc known\ndrule_alloc later\n"); });
    EXPECT_EQ("", err);
    std::vector<kvx_instruction> ops = s.instructions_from(first);
    // hits is slot 0 of type 1, the type in the high half as for connection variables. The filter
    // names no ctype and is compiled for type 1.
    const std::vector<Op> expected = {
        {0x1d, dest(2), 0 | 1 << 16, 0}, {0x58, 0, 65537, 0}, {0x58, 0, 70000, 0}, {0x58, 0, 65537, 0}};
    ASSERT_EQ(expected.size(), ops.size()) << show(ops);
    for (size_t k = 0; k < ops.size(); ++k)
        EXPECT_TRUE(expected[k] == ops[k]) << "instruction " << k << ": " << show(ops);
    // The name stays in the map of forward references, from which a type that defines it later can
    // take over the number.
    EXPECT_EQ(65537, smap_find(&s.p->dynport_forward, "later"));
}

// Text given outside all elements, with the state it must leave.
struct PragmaCase {
    std::string text;
    int tag;             // the current tag afterwards
    const char *message; // null: nothing reported
};

TEST(KvcPragmas, TextBetweenElementsSelectsTagsOrIsNoted) {
    const PragmaCase cases[] = {
        {"#pragma tag(3)\n", 3, nullptr},
        {"#pragma tag(99)\n", 0, "error: tag out of range\n"},
        {"#pragma tag(-1)\n", 0, "error: tag out of range\n"},
        {"#pragma tagx\n", 0, "error: syntax error in tag pragma\n"},
        {"#pragma use_tag(\"uriquery\")\n", 3, nullptr},
        {"#pragma use_tag(\"\")\n", 0, nullptr},
        {"#pragma use_tag(\"#5\")\n", 5, nullptr},
        {"#pragma use_tag(\"nosuch\")\n", 0, "error: invalid tag name\n"},
        {"#pragma use_tag uri\n", 0, "error: syntax error in use_tag pragma\n"},
        {"  #pragma declare_tag(5 \"x\")\n", 0, "error: syntax error in declare_tag pragma\n"},
        // Only the declare_tag error form allows leading blanks.
        {"  #pragma tag(3)\n", 0, nullptr},
        {"#pragma frobnicate\n", 0, nullptr},
        {"# a comment\n", 0, nullptr},
        {"  stray words\n", 0, "note: spurious non comment text between elements\n"},
    };
    for (const PragmaCase &c : cases) {
        SCOPED_TRACE(c.text);
        CompileState s;
        std::string err = s.reported([&] { s.chars(c.text); });
        EXPECT_EQ(c.tag, s.p->tag);
        if (c.message)
            EXPECT_THAT(err, HasSubstr(c.message));
        else
            EXPECT_EQ("", err);
        // A new state already holds one instruction, so 1 means that the text added none.
        EXPECT_EQ(1, s.p->instructions.count) << "pragma text is no code";
    }
}

// A name is found regardless of case, since MINE selects the tag declared as mine, but it is
// stored as it was written.
TEST(KvcPragmas, DeclaredTagsNameTheirSlots) {
    CompileState s;
    std::string err = s.reported([&] {
        s.chars("#pragma declare_tag(9, \"mine\")\n");
        s.chars("#pragma use_tag(\"MINE\")\n");
    });
    EXPECT_EQ("", err);
    EXPECT_EQ(9, s.p->tag);
    EXPECT_STREQ("mine", s.p->tag_names[9]);

    // These run in order on the state from above. The first needs slot 9 to be named already, and
    // the last finds slot 1 named by the case before it.
    struct Case {
        const char *text;
        const char *message;
        // Where the name ends up in spite of the error: a second name for slot 9 replaces the
        // first, and the values 16 and -1, both outside 0 to 15, put the name into slot 1.
        int slot;
        const char *name;
    } faults[] = {
        {"#pragma declare_tag(9, \"other\")\n", "tag name already defined\n", 9, "other"},
        {"#pragma declare_tag(16, \"big\")\n", "invalid tag value\n", 1, "big"},
        {"#pragma declare_tag(-1, \"neg\")\n", "invalid tag value\n", 1, "neg"},
    };
    for (const Case &f : faults) {
        SCOPED_TRACE(f.text);
        err = s.reported([&] { s.chars(f.text); });
        EXPECT_THAT(err, HasSubstr(f.message));
        EXPECT_STREQ(f.name, s.p->tag_names[f.slot]);
    }
}

// The records of one rule with a pattern, read from its tag's rules once the rule ended.
struct PatternCase {
    const char *what;
    std::string pattern;
    // Names and values in turn, without the null that ends such a list; the test appends it.
    std::vector<const char *> extra; // further rule attributes
    // The tag whose rules are read back: 0 for a plain rule, 1 for a reversed one, or the one
    // named by the tag attribute.
    int tag;
    struct Record {
        // Literals as they are and one byte per class, in these cases 0x02 for \d, 0x04 for \s and
        // 0xfc for \W.
        std::string bytes;
        // lead and trail count the class bytes at either end of the segment. ext is the number of
        // the extended pattern, 0 for none. ext_end is the length up to the end of the segment for
        // most records: in "ab\d\dcd" the second one ends at 6.
        uint8_t lead, trail, ext, ext_end;
        // Bits count back from the segment's last byte. In "\d\Wab" b is bit 0 and a is bit 1, so
        // the classes are bits 2 and 3 and class_mask is 0xc. In "ab\d\dcd" end_mask is 0x11: bit
        // 0 for the final d and bit 4 for the b that ended the first segment.
        uint32_t class_mask, end_mask, flags;
        // The distances are stored measured to the end of the pattern. For "abc", dist 5,10
        // becomes 8,13, and offset 5,0 becomes 5 + 3 - 1 = 7 while the 0 stays 0.
        uint16_t counter, distmin, distmax;
    };
    std::vector<Record> records;
};

// A class between literals splits a pattern into segments with one record each, tied together by
// their extended-pattern number. Trailing classes don't open a segment but join the one before,
// and the rule then takes a counter.
TEST(KvcPatterns, PatternsCompileIntoSegmentRecords) {
    const std::string digit = "\x02";
    const PatternCase cases[] = {
        {"plain bytes", "abc", {}, 0, {{"abc", 0, 0, 0, 3, 0, 1, 0, 0, 0, 0}}},
        {"escapes and a hex run", "a\\x41\\n\\\\|42 43|\\|", {}, 0, {{"aA\n\\BC|", 0, 0, 0, 7, 0, 1, 0, 0, 0, 0}}},
        {"leading classes", "\\d\\Wab", {}, 0, {{digit + "\xfc" "ab", 2, 0, 0, 4, 0xc, 1, 0, 0, 0, 0}}},
        {"classes between literals make an extended pattern", "ab\\d\\dcd", {}, 0,
         {{"ab", 0, 0, 1, 0, 0, 1, 0x8000, 0, 0, 0}, {digit + digit + "cd", 2, 0, 1, 6, 0xc, 0x11, 0, 0, 0, 0}}},
        {"trailing classes fold into the segment and take a counter", "abc\\d", {}, 0,
         {{"abc" + digit, 0, 1, 0, 1, 1, 3, 0, 1, 0, 0}}},
        {"trailing classes after a second segment", "ab\\dc\\s", {}, 0,
         {{"ab", 0, 0, 1, 0, 0, 1, 0x8000, 0, 0, 0}, {digit + "c\x04", 1, 1, 1, 5, 0x5, 0xb, 0, 1, 0, 0}}},
        // Forty literal bytes shift every older class bit out of the 32-bit masks.
        {"a long segment", "\\d" + std::string(40, 'a'), {}, 0, {{digit + std::string(40, 'a'), 1, 0, 0, 41, 0, 1, 0, 0, 0, 0}}},
        {"distances grow by the length", "abc", {"dist", "5,10"}, 0, {{"abc", 0, 0, 0, 3, 0, 1, 0, 0, 8, 13}}},
        {"offsets then drop by one", "abc", {"offset", "5,0"}, 0, {{"abc", 0, 0, 0, 3, 0, 1, 0x800000, 0, 7, 0}}},
        {"a backward rule", "abc", {"reverse", "1", "case", "1"}, 1, {{"abc", 0, 0, 0, 3, 0, 1, 0x200000, 0, 0, 0}}},
        {"a tag by name", "abc", {"tag", "uriquery"}, 3, {{"abc", 0, 0, 0, 3, 0, 1, 0, 0, 0, 0}}},
    };
    for (const PatternCase &c : cases) {
        SCOPED_TRACE(c.what);
        CompileState s;
        s.open("filter", {"id", "1"});
        // Built by hand because the number of attributes varies. The list must end with a null
        // pointer, and the pattern is passed as a pointer into the case, which outlives the call.
        std::vector<const char *> attributes = {"pat", c.pattern.c_str()};
        attributes.insert(attributes.end(), c.extra.begin(), c.extra.end());
        attributes.push_back(nullptr);
        std::string err = s.reported([&] {
            start(s.p, "rule", attributes.data());
            s.close("rule");
        });
        EXPECT_THAT(err, Not(HasSubstr("error"))) << err;
        // Read while the filter is still open, straight from the rules collected for the tag.
        const kvc_tag_rules &rules = s.p->tags[c.tag];
        ASSERT_EQ(int32_t(c.records.size()), rules.rules.count);
        for (size_t k = 0; k < c.records.size(); ++k) {
            SCOPED_TRACE("record " + std::to_string(k));
            const PatternCase::Record &want = c.records[k];
            const kvx_rule &got = rules.rules[int32_t(k)];
            EXPECT_EQ(want.bytes, s.pool(got.pattern, got.length));
            EXPECT_EQ(want.lead, got.lead_classes);
            EXPECT_EQ(want.trail, got.trail_classes);
            EXPECT_EQ(want.ext, got.ext_pattern);
            EXPECT_EQ(want.ext_end, got.ext_end);
            EXPECT_EQ(want.class_mask, got.class_mask);
            EXPECT_EQ(want.end_mask, got.end_mask);
            EXPECT_EQ(want.flags, got.flags);
            EXPECT_EQ(want.counter, got.counter);
            EXPECT_EQ(want.distmin, got.distmin);
            EXPECT_EQ(want.distmax, got.distmax);
        }
        // The pool ends with the last segment's bytes.
        const kvx_rule &last = rules.rules[rules.rules.count - 1];
        // The bytes can be fewer than the characters of the source. "abc\d" has five characters
        // and compiles to four bytes, so the pool must end behind the fourth.
        EXPECT_EQ(last.pattern + last.length, s.p->tables->strings_size);
        // An extended pattern keeps its number; one that folded into one record gives it back.
        EXPECT_EQ(c.records.size() > 1 ? 1 : 0, s.p->ext_patterns);
    }
}

// Each pattern has one fault, in a different place: before any literal, in a later segment after
// 100 good bytes, or in the total length. The last splits its 261 bytes into segments of 200 and
// 61.
TEST(KvcPatterns, FaultyPatternsAreReported) {
    const struct {
        std::string pattern;
        const char *message;
    } cases[] = {
        {"\\d\\d", "invalid pattern: has only char class content and no fixed string part\n"},
        {"", "invalid pattern: has only char class content and no fixed string part\n"},
        {"\\", "trailing \\ on pattern\n"},
        {"ab\\", "missing escape char\n"},
        {"ab\\q", "unrecognised escape sequence\n"},
        {std::string(100, 'a') + "\\dc\\q", "unrecognised escape sequence\n"},
        {"ab\\x4", "missing escaped hex byte\n"},
        {"ab\\x4z", "invalid escaped hex byte\n"},
        {"a|41 4|", "parse error in hexpipe\n"},
        {"a|41", "unterminated hexpipe\n"},
        {"||", "parse error in pattern\n"},
        {std::string(300, 'p'), "pattern too long\n"},
        {std::string(200, 'p') + "\\d" + std::string(60, 'q'), "pattern too long\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        CompileState s;
        s.open("filter", {"id", "1"});
        // Taken after the filter was opened and before the rule, so the growth measured below
        // belongs to the pattern alone.
        const uint32_t pool = s.p->tables->strings_size;
        std::string err = s.reported([&] {
            s.open("rule", {"pat", c.pattern.c_str()});
            s.close("rule");
        });
        EXPECT_THAT(err, HasSubstr(c.message));
        // Closing the rule must not report the same fault again, hence exactly one error and not
        // at least one.
        EXPECT_EQ(1, s.p->errors) << err;
        // What a fault leaves of the records stays inside the pool, which holds no more than the
        // raw pattern added.
        EXPECT_LE(s.p->tables->strings_size, pool + c.pattern.size() + 1);
        // A fault in a later segment can leave records of the earlier ones behind, so those
        // present are checked, however many there are.
        const Array<kvx_rule> &rules = s.p->tags[0].rules;
        for (int32_t k = 0; k < rules.count; ++k)
            EXPECT_LE(rules[k].pattern + rules[k].length, s.p->tables->strings_size) << "record " << k;
    }
}

// Extended patterns are numbered per filter, and 15 is the highest number. "a\db" needs one
// because the class stands between two literals.
TEST(KvcPatterns, TheSixteenthExtendedPatternOfAFilterIsOneTooMany) {
    CompileState s;
    s.open("filter", {"id", "1"});
    std::string err = s.reported([&] {
        for (int i = 0; i < 15; ++i) {
            s.open("rule", {"pat", "a\\db"});
            s.close("rule");
        }
    });
    EXPECT_THAT(err, Not(HasSubstr("error"))) << err;
    EXPECT_EQ(15, s.p->ext_patterns);
    // The message gives the number that was asked for, 16, not the limit.
    err = s.reported([&] {
        s.open("rule", {"pat", "a\\db"});
        s.close("rule");
    });
    EXPECT_THAT(err, HasSubstr("too many extended patterns in filter(16)\n"));
    // The next filter counts from nothing again.
    s.close("filter");
    s.open("filter", {"id", "2"});
    s.open("rule", {"pat", "a\\db"});
    // Checked before the rule is closed: the number is already taken when the rule's pattern is
    // read at its start.
    EXPECT_EQ(1, s.p->ext_patterns);
}

// Which rule set a rule lands in, and the counter that links a counted rule to its counter rule.
TEST(KvcRules, TagsCountersAndTheRulesThatAreNone) {
    // One run without errors, then one with four, on the same filter. The second continues the
    // numbering of rules and counters, so its expected values build on the first.
    CompileState s;
    // Must be set before the filter is opened. The filter names no ctype and works with type 1,
    // whose inbound flag moves tag 0 to 6 and whose tcp flag shows in the rules.
    s.p->apptype_flags[1] = APPTYPE_INBOUND | APPTYPE_TCP;
    s.open("filter", {"id", "1"});
    std::string err = s.reported([&] {
        s.open("fwd", {"pat", "in"}); // inbound: tag 6
        s.close("fwd");
        s.open("uri", {"pat", "/a"});
        s.close("uri");
        // startcount leaves a counter waiting, and the next element has to be the counter rule
        // that belongs to it.
        s.open("rule", {"pat", "ab"});
        s.chars("startcount\n");
        s.close("rule");
        s.open("counter");
        s.chars("drop \"counted\"\n");
        s.close("counter");
        s.open("rule"); // no attributes: no rule
        s.chars("cancel\n");
        s.close("rule");
    });
    EXPECT_THAT(err, Not(HasSubstr("error"))) << err;
    EXPECT_THAT(err, HasSubstr("note: spurious non comment text between elements\n"));
    // Nothing may land in tag 0, as the type is inbound. The uri rule goes to tag 2, which is not
    // moved.
    EXPECT_EQ(0, s.p->tags[0].rules.count);
    ASSERT_EQ(1, s.p->tags[2].rules.count);
    ASSERT_EQ(3, s.p->tags[6].rules.count);
    const kvc_tag_rules &t6 = s.p->tags[6];
    EXPECT_EQ(0x20000u, t6.rules[0].flags); // the type's TCP flag
    // startcount adds 0x400000 to the type's 0x20000.
    EXPECT_EQ(0x420000u, t6.rules[1].flags);
    EXPECT_EQ(1, t6.rules[1].counter);
    EXPECT_EQ(1, t6.counters);
    // An index into the tag's rules: "in" is 0, "ab" is 1 and the counter rule is 2. Counters
    // themselves are numbered from 1.
    EXPECT_EQ(2, t6.counter_rule[1]); // the counter rule
    // The counter rule has no pattern, so its length is 0.
    EXPECT_EQ(0, t6.rules[2].length);
    EXPECT_EQ(1, t6.init_counter_rules);
    EXPECT_EQ(6, s.p->max_tag);
    EXPECT_FALSE(s.p->counter_pending);
    // "in", "/a", "ab" and the counter; the rule without attributes is not counted, and its text
    // is what caused the note.
    EXPECT_EQ(4, s.p->filter_rules);

    // Four faults in a row: a counter with nothing waiting, a gap without a distance, a plain rule
    // where the counter was due, and an invalid gap class.
    err = s.reported([&] {
        s.open("counter");
        s.close("counter");
        s.open("rule", {"pat", "q", "gap", "\\d"});
        s.chars("startcount\n");
        s.close("rule");
        s.open("rule", {"pat", "r"}); // taken as the counter
        s.close("rule");
        s.open("rule", {"pat", "s", "gap", ""});
        s.close("rule");
    });
    EXPECT_THAT(err, HasSubstr("counter without rule\n"));
    EXPECT_THAT(err, HasSubstr("must specify (max)distance constraint with gap\n"));
    EXPECT_THAT(err, HasSubstr("missing counter\n"));
    EXPECT_THAT(err, HasSubstr("invalid gap class\n"));
    // The first run added none, so these are the four messages above.
    EXPECT_EQ(4, s.p->errors);
    EXPECT_EQ(2, s.p->tags[6].counters);
    // The stray counter adds no rule, so "q" is rule 3 and "r" rule 4. Although reported, "r" is
    // entered as the rule of counter 2.
    EXPECT_EQ(4, s.p->tags[6].counter_rule[2]);
}

} // namespace
