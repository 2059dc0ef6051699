// Filter compiler, type definitions: whole runs of the real program on application types with
// types in them, the type table and its side tables read back from the compiled file. Where a
// fault fails the run, the entries it left are read from a parse in process instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bio.h>

#include <string>
#include <vector>

#include "kvc_compile_state.h"
#include "kvc_test_util.h"

using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::Result;
using testing::HasSubstr;
using xeld_test::TempDir;

namespace {

// Compiles small policies that hold one application type and checks the table entries their type
// elements turn into. Policies that must succeed go through the real program and their entries are
// read from the compiled file. Policies that must fail are run the same way for their message and
// status; where a case lists entries, the same text is then parsed again in process, since a
// failed run leaves no file to read. The last tests look at deep nesting and at the side tables
// that entries refer to by index. Jump targets in the expected lists are indexes into the whole
// type table.
const std::string kAgentPort = kvc_test::agent_port();
constexpr uint32_t kAny = 0xa5a5a5a5u; // a value the test does not look at (a pool offset)
// All bits set, the value found where an entry has nothing to refer to: a dstring's search entry,
// or a struct whose name was not found. A failure message prints it as -1.
constexpr uint32_t kNone = 0xffffffffu;

struct Entry {
    uint32_t kind, value;
};

// An application type with the lines as its children.
std::string apptype_policy(const std::string &children) {
    return kvc_test::policy({kAgentPort, "<conType ctype=\"7\" port=\"80\" tcp=\"1\">", children, "</conType>"});
}

// One type named t:x around the elements.
std::string type_x(const std::string &elements) { return "<type name=\"t:x\">" + elements + "</type>"; }

// Each type is framed by these two. The opening entry takes an index too, so in a policy with one
// type the first element's entry is at index 1. A <ret/> leaves the same pair as the closing one,
// {55,0}.
const Entry kOpen = {55, kAny}, kClose = {55, 0};

// Values are printed signed and a wildcard as *, so that the expected and the actual list can be
// compared by eye in a failure message.
std::string show(const std::vector<Entry> &entries) {
    std::string s;
    for (const Entry &e : entries)
        s += "{" + std::to_string(e.kind) + "," + (e.value == kAny ? std::string("*") : std::to_string(int32_t(e.value))) + "} ";
    return s;
}

// Compares whole lists and reports both at once, because one missing entry shifts all those behind
// it and a message per entry would hide where the difference starts. The wildcard counts only on
// the expected side.
void expect_entries(const std::vector<Entry> &expected, const kvx_type_entry *got, int32_t count) {
    std::vector<Entry> actual;
    for (int32_t i = 0; i < count; ++i)
        actual.push_back({got[i].kind, got[i].value});
    bool same = actual.size() == expected.size();
    // The sizes are compared first and the loop ends as soon as same is false, so a table of
    // another length is never indexed past its end.
    for (size_t i = 0; same && i < actual.size(); ++i)
        same = actual[i].kind == expected[i].kind && (expected[i].value == kAny || actual[i].value == expected[i].value);
    EXPECT_TRUE(same) << "expected " << show(expected) << "\n     got " << show(actual);
}

// The type table that a parse in process leaves (before the final passes), and what it reported.
std::vector<kvx_type_entry> parsed_entries(const std::string &text, std::string *reported) {
    kvc_test::CompileState state;
    *reported = state.reported([&] {
        // A memory BIO reads the caller's bytes in place without copying them, so text has to stay
        // alive until the BIO is freed.
        BIO *in = BIO_new_mem_buf(text.data(), int(text.size()));
        read_policy(state.p, in);
        BIO_free(in);
    });
    const Array<kvx_type_entry> &t = state.p->type_entries;
    // The entries are copied out because the state they are read from is local to this function.
    return std::vector<kvx_type_entry>(t.data, t.data + t.count);
}

// Each case compiles its children and compares the complete table. To follow the jumps, count from
// the opening entry at 0. In the if with an else, <then/> leaves {37,5} at index 2, which leads to
// the else branch's blob at 5, and the then branch ends with {36,6} at index 4, which skips that
// blob and lands on the closing entry. In the choice, both cases end in {33,9}, the index right
// after the choice's own end at 8.
TEST(KvcTypes, ElementsBecomeTheirEntriesAndJumpsResolveToTheirTargets) {
    struct Case {
        const char *what;
        std::string children;
        // Loops show two targets. In the case of an if right after the <do/>, {38,6} at index 1
        // leaves the loop for the closing entry at 6, the break at index 4 is {36,6} to the same
        // place, and the loop's end at 5 is {36,1}, back to its start. When a <while> has elements
        // before its <do/>, the jump back goes to the first of them, so they are run again in each
        // round.
        std::vector<Entry> entries;
        // Text that must appear among the messages of a run that still succeeds; empty means that
        // the messages are not looked at.
        std::string note = "";
    } cases[] = {
        {"byte orders and integers with bounds", type_x("<be/><int2 min=\"1\"/><int4/><le/><int/><byte max=\"9\"/>"),
         {kOpen, {3, 0}, {24, 1}, {4, 0}, {2, 0}, {0, 1}, {25, 9}, kClose}},
        {"an empty limit holds the next element, a limit with content closes on its own",
         type_x("<limit len=\"4\"/><byte/><limit len=\"2\"><byte/></limit>"),
         {kOpen, {40, 4}, {0, 1}, {41, 0}, {40, 2}, {0, 1}, {41, 5}, kClose}},
        // Leaving the try is one level; the break goes past the loop, not past the try opened at
        // the same index.
        {"break in a try in a while", type_x("<while><do/><try><break/></try></while>"),
         {kOpen, {38, 10}, {42, 6}, {39, 1}, {36, 10}, {36, 8}, {44, 2}, {45, 2}, {43, 2}, {36, 1}, kClose}},
        {"continue in a try with a catch", type_x("<while><byte/><do/><try><continue/><catch/><peek/></try></while>"),
         {kOpen, {0, 1}, {38, 12}, {42, 7}, {39, 1}, {36, 1}, {36, 10}, {44, 3}, {17, 1}, {45, 3}, {43, 3}, {36, 1}, kClose}},
        {"if, then and else", type_x("<if><peek/><then/><byte/><else/><blob len=\"2\"/></if>"),
         {kOpen, {17, 1}, {37, 5}, {0, 1}, {36, 6}, {5, 2}, kClose}},
        {"an if right after a while's do: its break still leaves the loop",
         type_x("<while><do/><if><peek/><then/><break/></if></while>"),
         {kOpen, {38, 6}, {17, 1}, {37, 5}, {36, 6}, {36, 1}, kClose}},
        {"a choice patches its case closes",
         type_x("<choice><case val=\"1\"><byte/></case><case default=\"1\"><byte/></case></choice>"),
         {kOpen, {20, 0}, {22, 1}, {0, 1}, {33, 9}, {23, 0}, {0, 1}, {33, 9}, {21, 0}, kClose}},
        {"loop, rep, skip, scan and process",
         type_x("<loop/><byte/><rep/><skip levels=\"2\"/><scan tag=\"3\" break=\"1\"/><process/>"),
         {kOpen, {31, 0}, {0, 1}, {32, 2}, {27, 2}, {28, 2}, {26, 0}, {29, 3}, {27, 0}, kClose}},
        {"numbers and blobs", type_x("<hex/><dec/><num base=\"8\"/><num/><peek/><blob/>"),
         {kOpen, {50, 0}, {18, 16}, {50, 0}, {18, 10}, {50, 0}, {18, 8}, {50, 0}, {18, 10}, {17, 1}, {5, 0}, kClose}},
        {"dstring's three entries", type_x("<dstring reg=\"r2\" nocase=\"1\" hold=\"1\"/><dstring reg=\"c1\"/>"),
         {kOpen, {11, 2}, {8, kNone}, {12, 1}, {10, 9}, {7, kNone}, {12, 1}, kClose}},
        {"tokens", type_x("<tokbuf><tok delim=\" ,\"/><tok pat=\";\" append=\"1\"/><tokclr/><tokcmp pat=\"ab\"/></tokbuf>"),
         {kOpen, {46, 0}, {48, 0}, {16, kAny}, {16, kAny}, {48, 0}, {49, kAny}, {47, 2}, kClose}},
        {"hashing, results and a debug name",
         type_x("<hashstart/><hashpause/><hashresume/><hashend/><hashclear/><ret/><t/><f/><dbg dbg=\"here\"/>"),
         {kOpen, {56, 0}, {57, 0}, {58, 0}, {59, 0}, {60, 0}, {55, 0}, {53, 0}, {54, 0}, {52, kAny}, kClose}},
        {"plug-ins; an unknown one is a note", type_x("<plug plug=\"http:get\"/><plug plug=\"hash:judge\"/><plug plug=\"x:y\"/>"),
         {kOpen, {51, 6}, {51, 0x1000c}, kClose}, "note: plug name 'x:y' not known"},
        {"an element named like a defined type is a struct of it",
         "<type name=\"t:a\"><byte/></type>" + type_x("<t:a/><struct name=\"t:a\"/><onerror handler=\"t:a\"/>"),
         {kOpen, {0, 1}, kClose, kOpen, {6, 1}, {6, 1}, {34, 1}, kClose}},
        {"an exec that inserts a module is preceded by a scan entry", type_x("<byte/><exec>modinsert t:x 1\n</exec>"),
         {kOpen, {0, 1}, {27, 0}, {30, 1}, kClose}},
        {"an empty exec leaves no entry; code after an exec is a block of its own",
         type_x("<exec></exec><byte/><exec>loadimm r1 1\n</exec> loadimm r2 2\n"),
         {kOpen, {0, 1}, {30, 1}, {30, 4}, kClose}, "note: empty exec block"},
        {"code between elements", type_x("<byte/> loadimm r1 1\n<byte/>"), {kOpen, {0, 1}, {30, 1}, {0, 1}, kClose}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory per case, so that the file read below can't be one that an earlier case
        // left.
        TempDir dir;
        Result r = compile_raw(dir, apptype_policy(c.children));
        // Stops the whole test at the first policy that does not compile, as there would be no
        // file to compare.
        ASSERT_EQ(0, r.status) << r.err;
        if (!c.note.empty()) {
            EXPECT_THAT(r.err, HasSubstr(c.note));
        }
        // No output name is passed to the compiler, so the result lies beside policy.xml with its
        // extension replaced.
        Compiled file(dir / "policy.qrf");
        ASSERT_TRUE(file.ok());
        expect_entries(c.entries, file.tables()->type_entries, file.tables()->type_entry_count);
    }
}

// Puts inside into the innermost of depth tries: a depth of 2 around <byte/> gives
// <try><try><byte/></try></try>. The tests use 65, which must be refused, and 64, which must
// compile, and so pin the limit from both sides.
std::string nested_tries(int depth, const std::string &inside = "") {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<try>";
    s += inside;
    for (int i = 0; i < depth; ++i)
        s += "</try>";
    return s;
}

// Every case has to exit with 1, name its fault and leave no compiled file. The listed entries
// show how the parse goes on after a fault: an int2 without a byte order still leaves an entry,
// {0,0}, and a struct of no type leaves {6,-1}, while a misplaced <catch/>, <do/>, <then/> or
// <else/> leaves nothing between the opening and the closing entry.
TEST(KvcTypes, FaultsFailTheRunAndLeaveTheEntriesThePartsName) {
    struct Case {
        const char *what;
        std::string children;
        std::string error;
        std::vector<Entry> entries; // left by the parse; empty: not looked at
    } cases[] = {
        {"int2 without a byte order", type_x("<int2/>"), "no preceeding default endian in type", {kOpen, {0, 0}, kClose}},
        {"min above max", type_x("<le/><int min=\"5\" max=\"3\"/>"), "int constraint error min > max",
         {kOpen, {2, 0}, {24, 5}, {25, 3}, kClose}},
        {"a faulty expression keeps its entry", type_x("<regex pat=\"[ab\"/>"), "error in regexp", {kOpen, {13, 0}, kClose}},
        {"a struct of no type", type_x("<struct name=\"t:none\"/>"), "struct name not found", {kOpen, {6, kNone}, kClose}},
        {"catch outside a try", type_x("<catch/>"), "catch must be at top level inside try block", {kOpen, kClose}},
        {"do outside a while", type_x("<do/>"), "do must be inside while loop", {kOpen, kClose}},
        {"then outside an if", type_x("<then/>"), "<then/> not directly inside <if>", {kOpen, kClose}},
        {"else outside an if", type_x("<else/>"), "else/elsif not directly inside <if>", {kOpen, kClose}},
        {"else before then", type_x("<if><else/><then/></if>"), "else without preceding <then> clause", {}},
        {"a second else", type_x("<if><peek/><then/><else/><else/></if>"), "extraneous else clause", {}},
        {"if without then", type_x("<if><peek/></if>"), "missing <then> clause", {}},
        {"while without do", type_x("<while><byte/></while>"), "error in while loop, possible missing <do/> clause?", {}},
        {"break outside a loop", type_x("<try><break/></try>"), "break/continue not within loop", {}},
        {"nested loops", type_x("<loop/><loop/>"), "nested loop not allowed", {}},
        {"rep without loop", type_x("<rep/>"), "no loop start defined for rep", {}},
        {"nested choices", type_x("<choice><choice/></choice>"), "choices can not be nested", {}},
        {"case outside a choice", type_x("<case val=\"1\"/>"), "case can only be used inside a choice", {}},
        {"a close whose start was refused", type_x("<try><limit/></try>"), "closed element without matching start", {}},
        {"string without pat", type_x("<string/>"), "missing pat attribute", {}},
        {"dstring without reg", type_x("<dstring/>"), "missing <reg> for dstring", {}},
        {"dstring with no register", type_x("<dstring reg=\"x\"/>"), "invalid register x", {}},
        {"limit without len", type_x("<limit/>"), "limit missing required len attribute", {}},
        {"bytescan above 255", type_x("<bytescan byte=\"256\"/>"), "byte scan out of range", {}},
        {"bytescan without value", type_x("<bytescan/>"), "byte scan out of range", {}},
        {"munch without set", type_x("<munch/>"), "missing munch set", {}},
        {"base above 16", type_x("<num base=\"17\"/>"), "unsupported base", {}},
        {"tok without set", type_x("<tok/>"), "missing delim set", {}},
        {"tokcmp without pat", type_x("<tokcmp/>"), "missing tokcmp pat", {}},
        {"plug without name", type_x("<plug/>"), "missing plugin name", {}},
        {"dbg without name", type_x("<dbg/>"), "missing dbg name", {}},
        {"onerror without handler", type_x("<onerror/>"), "missing handler= for <onerror>", {}},
        {"onerror of no type", type_x("<onerror handler=\"t:none\"/>"), "handler struct name not found", {}},
        {"an attribute an element does not take", type_x("<byte len=\"1\"/>"), "unrecognised attribute", {}},
        {"an unknown element", type_x("<bogus/>"), "unrecognised element", {}},
        {"an edit string that does not end its hex run", type_x("<str pat=\"|41\"/>"), "unterminated hexpipe", {}},
        {"a type without name", "<type><byte/></type>", "missing <name> for type", {}},
        {"a name without prefix", "<type name=\"x\"><byte/></type>", "type name x is not of form prefix:name", {}},
        {"a name defined twice", type_x("") + type_x(""), "duplicate type definition t:x", {}},
        {"nesting beyond the control stack", type_x(nested_tries(65)), "nesting too deep", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string text = apptype_policy(c.children);
        Result r = compile_raw(dir, text);
        EXPECT_EQ(1, r.status);
        // The prefix and the line end are part of the match, so the message has to be complete and
        // not just contain the expected words.
        EXPECT_THAT(r.err, HasSubstr("error: " + c.error + "\n"));
        EXPECT_FALSE(xeld_test::FileExists(dir / "policy.qrf"));
        if (c.entries.empty())
            continue;
        std::string reported;
        // The policy is the very text that the program refused, so the message and the entries
        // belong to the same fault.
        std::vector<kvx_type_entry> entries = parsed_entries(text, &reported);
        EXPECT_THAT(reported, HasSubstr(c.error));
        expect_entries(c.entries, entries.data(), int32_t(entries.size()));
    }
}

// Closes come without the room that each start reserves: every one appends through the array.
TEST(KvcTypes, SixtyFourNestedTriesCloseInARowInsideTheTable) {
    TempDir dir;
    Result r = compile_raw(dir, apptype_policy(type_x(nested_tries(64, "<byte/>"))));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // The opening, 64 tries, the byte, four entries per close, the closing.
    ASSERT_EQ(1 + 64 + 1 + 64 * 4 + 1, t->type_entry_count);
    const kvx_type_entry *e = t->type_entries;
    // The tries take the indexes 1 to 64, which puts the byte at 65 and the first close at 66.
    EXPECT_EQ(0u, e[65].kind);
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        const int32_t at = 64 - i; // the innermost try closes first
        // Every close appends four entries. For i = 0 the try at 64 closes at 66 to 69: its own
        // value becomes 67, the entry at 66 jumps to 69, and the entries at 67, 68 and 69 each
        // carry 64, the index of their try. For i = 63 the try at 1 closes at 318 to 321, just
        // before the type's closing entry at 322.
        const int32_t closed_at = 66 + 4 * i;
        const kvx_type_entry *close = e + closed_at;
        EXPECT_EQ(42u, e[at].kind);
        EXPECT_EQ(uint32_t(closed_at + 1), e[at].value); // the try names its catch entry
        EXPECT_EQ(36u, close[0].kind);                   // the body's end jumps past the construct
        EXPECT_EQ(uint32_t(closed_at + 3), close[0].value);
        EXPECT_EQ((std::vector<uint32_t>{44, uint32_t(at), 45, uint32_t(at), 43, uint32_t(at)}),
                  (std::vector<uint32_t>{close[1].kind, close[1].value, close[2].kind, close[2].value, close[3].kind,
                                         close[3].value}));
    }
}

TEST(KvcTypes, SideTablesHoldTheSearchesSetsAndExpressions) {
    TempDir dir;
    Result r = compile_raw(dir, apptype_policy(type_x("<str pat=\"AbC\"/><istr pat=\"AbC|5a|\"/>"
                                                      "<string pat=\"Q\" nocase=\"1\" hold=\"1\"/>"
                                                      "<munch pat=\"^ab\"/><munch pat=\"\\x01c\"/><regex pat=\"a+b\"/>"
                                                      "<bytescan pat=\"ZZ\"/>")));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled file(dir / "policy.qrf");
    ASSERT_TRUE(file.ok());
    const kvx_tables *t = file.tables();
    // Searches, munch sets and expressions are each numbered on their own from 0 in the order of
    // the elements, and the entry's value is that number. The bytescan needs no side table: of its
    // pattern "ZZ" the entry keeps a single 'Z'.
    expect_entries({kOpen, {7, 0}, {7, 1}, {8, 2}, {15, 0}, {15, 1}, {13, 0}, {14, 'Z'}, kClose}, t->type_entries,
                   t->type_entry_count);

    ASSERT_EQ(3, t->string_search_count);
    // The patterns as the string pool must hold them. The plain str keeps its case; in the istr
    // the hex run |5a| becomes the byte Z, and the whole pattern is then folded to "abcz"; the
    // string with nocase is folded to "q".
    struct Search {
        std::string pool;
        uint32_t ignores_case;
    } searches[] = {{"AbC", 0}, {"abcz", 1}, {"q", 1}};
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        // A search is a fixed block of words: one shift for each byte value from 0 to 255, then
        // the pattern's length at 256, its offset in the string pool at 257 and the case flag at
        // 258.
        const uint32_t *words = t->string_searches + s * KVX_STRING_SEARCH_WORDS;
        const std::string &pattern = searches[s].pool;
        const uint8_t *at = reinterpret_cast<const uint8_t *>(t->strings) + words[257];
        // Checked before the pool is read through the offset, where a length byte comes first and
        // the pattern's bytes follow it.
        ASSERT_LT(words[257], t->strings_size);
        EXPECT_EQ(pattern, std::string(reinterpret_cast<const char *>(at + 1), at[0]));
        EXPECT_EQ(searches[s].ignores_case, words[258]);
        EXPECT_EQ(pattern.size(), words[256]);
        // A byte the pattern does not hold before its last shifts by the whole length.
        EXPECT_EQ(pattern.size(), words[static_cast<unsigned char>('x')]);
        // The first byte shifts by the distance to the pattern's end: 2 for the A of "AbC", 3 for
        // the a of "abcz". In a pattern of one byte the first is also the last, so this rule does
        // not apply to "q".
        if (pattern.size() > 1) {
            EXPECT_EQ(pattern.size() - 1, words[static_cast<unsigned char>(pattern[0])]);
        }
    }
    // Without regard to case both cases of a byte shift alike; with regard to it, only the one given.
    EXPECT_EQ(3u, t->string_searches[KVX_STRING_SEARCH_WORDS + 'A']);
    // The two equal numbers have different reasons. In "abcz" an A counts as the first letter and
    // shifts by 4 - 1 = 3; "AbC" holds no small a, so that byte shifts by the full length of 3.
    EXPECT_EQ(3u, t->string_searches[static_cast<unsigned char>('a')]);

    ASSERT_EQ(2, t->munch_table_count);
    const uint8_t *caret = t->munch_tables, *plain = t->munch_tables + KVX_MUNCH_TABLE_SIZE;
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // A set with a leading caret marks the bytes outside it with 255 and those it lists with
        // 0; a plain set marks its members with 1. In the second pattern \x01 takes two hex
        // digits, so the c behind it is a member of its own.
        EXPECT_EQ(b == 'a' || b == 'b' ? 0 : 255, caret[b]);
        EXPECT_EQ(b == 1 || b == 'c' ? 1 : 0, plain[b]);
    }

    ASSERT_EQ(1, t->bpreg_table_count);
    // Starts out zeroed because the comparison below covers the whole table, including any words
    // that the compile does not write.
    uint32_t expected[KVX_BPREG_TABLE_WORDS] = {};
    // The program ran as a process of its own, so nothing it set up exists here; the case tables
    // are built before the expression is compiled directly.
    kvc_build_case_tables();
    ASSERT_EQ(0, bpreg_compile("a+b", 3, expected));
    EXPECT_EQ(0, memcmp(expected, t->bpreg_tables, sizeof expected));
}

} // namespace
