// Filter compiler, the preload file: a filter configuration file beside the policy whose
// payload-side tables a compile starts from. Preload files are written with the image writer from
// sample results; changed ones are sealed again with a fresh digest, as a writer would have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kvc_test_util.h"
#include "kvx_sample.h"

using kvc_test::Compiled;
using kvc_test::compile_raw;
using kvc_test::policy;
using kvc_test::Result;
using kvc_test::run_kvc;
using kvc_test::RunOptions;
using kvc_test::setting;
using testing::HasSubstr;
using testing::Not;
using xeld_test::TempDir;

namespace {

// Four entries that a compile accepts unchanged. A compile that ignores its preload file ends with
// one instruction, so a count of 4 in the output shows that the file was really used.
std::vector<kvx_instruction> valid_instructions() {
    return {{0x01, 0, 0, 0}, {0x02, 0x1000, 5, 0}, {0x82, 0x0800, 3, 0}, {0x00, 0, 0, 0}};
}

// The copy comes from malloc because preload_file puts it into a sample result, whose arrays are
// released with free; the result owns it from then on. T has to be trivially copyable, since the
// elements are copied as bytes.
template <typename T> T *malloc_copy(const std::vector<T> &v) {
    // An empty vector gives a null table to go with its count of 0, and keeps malloc and memcpy
    // away from a size of zero.
    if (v.empty())
        return nullptr;
    T *p = static_cast<T *>(malloc(v.size() * sizeof(T)));
    memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

// A sample result with instructions and type entries that a compile accepts.
std::vector<uint8_t> preload_file(std::vector<kvx_instruction> instructions = valid_instructions(),
                                  std::vector<kvx_type_entry> types = {{30, 1}, {55, 2}, {41, 3}},
                                  const std::vector<kvx_conntype_rule> *conntype_rules = nullptr) {
    auto root = kvx_test::sample_build(kvx_test::SampleOptions());
    kvx_tables *t = root->tables;
    // A null pointer keeps the sample's own connection-type rules, while a pointer to an empty
    // vector would replace them with none.
    if (conntype_rules) {
        free(t->conntype_rules);
        t->conntype_rule_count = int32_t(conntype_rules->size());
        t->conntype_rules = malloc_copy(*conntype_rules);
    }
    // Each table is freed before its pointer is overwritten, and its count changes along with it,
    // so that the writer finds as many entries as the count says.
    free(t->instructions);
    t->instruction_count = int32_t(instructions.size());
    t->instructions = malloc_copy(instructions);
    free(t->type_entries);
    t->type_entry_count = int32_t(types.size());
    t->type_entries = malloc_copy(types);
    // Comes after all the replacements, because it is given the root alone and can work only from
    // the tables as they stand at this call.
    kvx_test::sample_fit_indexes(root.get());
    int rc = 0;
    // Writing consumes the result, so t must not be used after this call.
    std::vector<uint8_t> file = kvx_test::write_image(root.get(), &rc);
    EXPECT_EQ(0, rc);
    return file;
}

// The file after change (given its plain form and mini size), sealed with a fresh digest.
std::vector<uint8_t> resealed(const std::vector<uint8_t> &file, const std::function<void(uint8_t *, uint32_t)> &change) {
    // Two copies of the file are needed: this one is read in place to find the offsets and the
    // mini size, the other is changed and sealed. Offsets count from the start of the image, so
    // those taken here hold for the second copy too.
    kvx_test::AlignedImage read(file);
    EXPECT_EQ(KVX_OK, kvx_read_filters(read.size(), read.data()));
    // The digest covers two stretches of the plain form: from the start to the tables record, and
    // from behind the packet filter record and its marker to the trailer. The records between them
    // are left out.
    uint64_t tables = read.offset_of(read.root()->tables);
    uint64_t after_records = read.offset_of(read.root()->packet_filter) + KVX_PACKET_FILTER_SIZE + KVX_MARKER_SIZE;
    kvx_test::AlignedImage plain(file);
    kvx_test::to_plain_form(plain.data(), plain.size(), true);
    change(plain.data(), read.root()->mini_size);
    // The 20 digest bytes at 28 to 47 lie in the first hashed stretch and count as zero while
    // hashing. They are cleared after the change, so whatever a change puts there is lost.
    memset(plain.data() + 28, 0, 20);
    std::vector<uint8_t> hashed(plain.data(), plain.data() + tables);
    hashed.insert(hashed.end(), plain.data() + after_records, plain.data() + plain.size() - KVX_TRAILER_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(hashed.data(), hashed.size(), plain.data() + 28, &length, EVP_sha1(), nullptr));
    // The digest is taken over the plain form, so the conversion back has to come after it is
    // stored.
    kvx_test::to_file_form(plain.data(), plain.size(), true);
    return std::vector<uint8_t>(plain.data(), plain.data() + plain.size());
}

// Most significant byte first, whatever the host's order: 5800 is 0x16a8 and becomes 00 00 16 a8.
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The tests use offset 0 for the revision, 12 for the second number of the version and 20 for the
// build, as the expected mismatch lines show. All three lie before the digest field, so sealing
// leaves the new value in place.
std::vector<uint8_t> with_header_word(const std::vector<uint8_t> &file, size_t offset, uint32_t value) {
    return resealed(file, [&](uint8_t *plain, uint32_t) { put_be32(plain + offset, value); });
}

// The string is built from a range, not from a C string, so zero bytes in the image are written as
// well.
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    xeld_test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// The limit of 3 has to turn up in settings slot 40 of the output, which tells the policy's
// settings from those of the preload file.
const std::string kPolicy = policy({setting("tcpMssLimit", "3"), kvc_test::agent_port()});

// The count is in elements of T, not in bytes. The assertion leaves this helper but not the
// calling test, so one missing table does not keep the later ones from being compared.
template <typename T> void expect_same(const T *a, const T *b, int32_t count, const char *what) {
    ASSERT_TRUE(count == 0 || (a && b)) << what;
    EXPECT_EQ(0, memcmp(a, b, size_t(count) * sizeof(T))) << what;
}

// The preload file and the compiled output are both opened with the image reader and compared
// table by table, so the expectations follow the sample and need no values of their own.
TEST(KvcPreload, ThePayloadTablesAreTakenOverAndTheRestIsDropped) {
    TempDir dir;
    write_bytes(dir / "preload.qrf", preload_file());
    Result r = compile_raw(dir, kPolicy);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("config size "));
    EXPECT_THAT(r.err, Not(HasSubstr("missmatch")));

    Compiled from(dir / "preload.qrf");
    Compiled out(dir / "policy.qrf");
    ASSERT_TRUE(from.ok());
    ASSERT_TRUE(out.ok());
    // The sizes in this line are those of the preload file, not of the image that the compile
    // writes.
    EXPECT_THAT(r.out, HasSubstr("config size " + std::to_string(from.bytes().size()) + " mini size " +
                                 std::to_string(from.root()->mini_size) + "\n"));
    kvx_tables *a = from.tables();
    kvx_tables *b = out.tables();
    // Each count is asserted before its table is compared, since the comparison uses the preload
    // file's count for both sides and would run past the end of a shorter output table.
    ASSERT_EQ(a->instruction_count, b->instruction_count);
    expect_same(a->instructions, b->instructions, a->instruction_count, "instructions");
    ASSERT_EQ(a->type_entry_count, b->type_entry_count);
    expect_same(a->type_entries, b->type_entries, a->type_entry_count, "type entries");
    ASSERT_EQ(a->munch_table_count, b->munch_table_count);
    // The count is in whole tables, so it is multiplied by the elements of one table; the
    // byte-pattern tables and string searches below are handled alike.
    expect_same(a->munch_tables, b->munch_tables, a->munch_table_count * KVX_MUNCH_TABLE_SIZE, "munch tables");
    ASSERT_EQ(a->bpreg_table_count, b->bpreg_table_count);
    expect_same(a->bpreg_tables, b->bpreg_tables, a->bpreg_table_count * KVX_BPREG_TABLE_WORDS, "byte-pattern tables");
    ASSERT_EQ(a->string_search_count, b->string_search_count);
    expect_same(a->string_searches, b->string_searches, a->string_search_count * KVX_STRING_SEARCH_WORDS,
                "string searches");
    ASSERT_EQ(a->strings_size, b->strings_size);
    expect_same(a->strings, b->strings, int32_t(a->strings_size), "string pool");
    expect_same(a->apptype_first_conntype_rule, b->apptype_first_conntype_rule, KVX_APPTYPES, "first-rule table");
    ASSERT_EQ(a->apptype_count, b->apptype_count);
    expect_same(a->apptype_var_slots, b->apptype_var_slots, a->apptype_count, "variable slots");
    ASSERT_EQ(a->conntype_rule_count, b->conntype_rule_count);
    expect_same(a->conntype_rules, b->conntype_rules, a->conntype_rule_count, "connection-type rules");

    // Dropped: the other tables, the packet side and the settings.
    EXPECT_EQ(1, b->filter_count);
    EXPECT_EQ(0, b->context_count);
    EXPECT_EQ(0, b->global_var_count);
    EXPECT_EQ(0u, b->apptype_filter_count[1]);
    // Only built-in rules, the agent's pair among them: the preloaded connection types count.
    EXPECT_EQ(11, out.pf()->rule_count);
    // Together with the count of 11, this shows that no packet rule of the preload file has
    // slipped in among the built-in ones.
    for (int32_t i = 0; i < out.pf()->rule_count; ++i)
        EXPECT_TRUE(out.pf()->rules[i].flag_bits & KVC_RULE_BUILTIN) << i;
    EXPECT_EQ(1, out.pf()->interface_count);
    EXPECT_EQ(0, out.root()->log_rule_count);
    EXPECT_EQ(3u, out.root()->settings[40]);
    EXPECT_EQ(60000u, out.root()->settings[0]);
    EXPECT_EQ(1u, out.root()->settings[91]); // the preloaded connection types count as defined
}

// Rules without ctype name more ports of the type that the preload file brought: the first one
// empties the preloaded rules, and each takes rule 0's type, "http fom" flag and code.
// A policy named without a folder lies in ".": its preload file is the one beside it, and the
// image is the same however the policy's path is spelled.
TEST(KvcPreload, ThePreloadBesideABareNamedPolicyIsMerged) {
    TempDir dir;
    write_bytes(dir / "preload.qrf", preload_file());
    xeld_test::WriteFile(dir / "policy.xml", kPolicy);
    // Running inside the folder lets the two relative inputs and all the relative output names
    // resolve there, while the third input is a full path.
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    const struct {
        std::string input, output;
    } rows[] = {{"policy.xml", "bare.qrf"}, {"./policy.xml", "dotted.qrf"}, {dir / "policy.xml", "full.qrf"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input);
        Result r = run_kvc({"-r", "-c", row.input, "-o", row.output}, in_dir);
        ASSERT_EQ(0, r.status) << r.err;
        // A preload file that is not found does not fail the run, so the exit status alone would
        // not show a lookup in the wrong folder.
        EXPECT_THAT(r.out, Not(HasSubstr("can't open preload file")));
        EXPECT_THAT(r.out, HasSubstr("config size "));
    }
    // Whole files are compared, so the spelling of the path must not leave a trace anywhere in the
    // image.
    const std::string bare = xeld_test::ReadFile(dir / "bare.qrf");
    EXPECT_EQ(bare, xeld_test::ReadFile(dir / "dotted.qrf"));
    EXPECT_EQ(bare, xeld_test::ReadFile(dir / "full.qrf"));
    Compiled out(dir / "bare.qrf");
    ASSERT_TRUE(out.ok());
    // Three equal images could also mean that the preload was left out each time; this slot rules
    // that out, as the policy itself defines no connection type.
    EXPECT_EQ(1u, out.root()->settings[91]);  // the preloaded connection types count as defined
}

TEST(KvcPreload, RulesWithoutCtypeTakeOverThePreloadedType) {
    const uint16_t tcp = 0x2000, udp = 0x1000, http_fom = 0x0040;
    // The two rules differ in type (2 and 1), in the "http fom" flag and in their last two values
    // (1, 2 and 3, 3), so a value taken from rule 1 instead of rule 0 would show.
    const std::vector<kvx_conntype_rule> rules = {{80, 80, -1, 0, uint16_t(tcp | http_fom), 0, 0, 2, 0, 1, 2},
                                                  {90, 90, -1, 0, tcp, 0, 0, 1, 0, 3, 3}};
    TempDir dir;
    write_bytes(dir / "preload.qrf", preload_file(valid_instructions(), {{30, 1}, {55, 2}, {41, 3}}, &rules));
    Result r = compile_raw(dir, policy({kvc_test::agent_port(), "<conType port=\"81\" udp=\"1\"/>",
                                        "<conType port=\"82-83\" tcp=\"1\" interfaces=\"4\"/>"}));
    ASSERT_EQ(0, r.status) << r.err;
    Compiled out(dir / "policy.qrf");
    ASSERT_TRUE(out.ok());
    const kvx_tables *t = out.tables();
    // Two rules, not four: the preloaded ports 80 and 90 are gone. The assertion also guards the
    // comparison of two entries below.
    ASSERT_EQ(2, t->conntype_rule_count);
    // Ports, protocol and interfaces come from the policy, the rest from rule 0: port 81 over udp
    // gets 0x1000 | 0x0040 = 0x1040, then type 2 and the values 0, 1, 2.
    const kvx_conntype_rule expected[] = {{81, 81, -1, 0, uint16_t(udp | http_fom), 0, 0, 2, 0, 1, 2},
                                          {82, 83, 4, 0, uint16_t(tcp | http_fom), 0, 0, 2, 0, 1, 2}};
    EXPECT_EQ(0, memcmp(expected, t->conntype_rules, sizeof expected));
    EXPECT_EQ(3, t->apptype_count);
}

TEST(KvcPreload, AnotherBuildOfTheSameVersionIsUsedAfterTheMismatchLine) {
    TempDir dir;
    write_bytes(dir / "preload.qrf", with_header_word(preload_file(), 20, 5800));
    Result r = compile_raw(dir, kPolicy);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("revision missmatch info=12.6.0.5800:rev=5063 expecting=12.6.0.5801:rev=5063\n"));
    Compiled out(dir / "policy.qrf");
    ASSERT_TRUE(out.ok());
    // All four preloaded instructions are there, so a differing build number is reported but does
    // not discard the file, unlike a differing version or revision.
    EXPECT_EQ(int32_t(valid_instructions().size()), out.tables()->instruction_count);
}

TEST(KvcPreload, UnusableFilesAreIgnoredWithTheirReason) {
    std::vector<uint8_t> good = preload_file();
    ASSERT_GT(good.size(), size_t(KVX_ROOT_SIZE));
    // Only the last byte is exchanged, so the size stays right and the trailing word is what
    // fails.
    std::vector<uint8_t> bad_trailer(good.begin(), good.end() - 1);
    bad_trailer.push_back(0xad);
    // Changed directly and not through resealed, so the stored digest is still that of the old
    // content.
    std::vector<uint8_t> bad_digest = good;
    bad_digest[100] ^= 1;
    // Each case makes its own preload path, since some need a folder, a FIFO or nothing at all
    // instead of bytes. Opening a FIFO for plain reading waits for a writer, so that case also
    // shows that the run does not hang.
    struct Case {
        const char *what;
        std::function<void(const std::string &path)> make;
        std::string out; // on standard output, else standard error
        std::string err;
    } cases[] = {
        {"another version", [&](const std::string &p) { write_bytes(p, with_header_word(good, 12, 5)); }, "",
         "revision missmatch info=12.5.0.5801:rev=5063 expecting=12.6.0.5801:rev=5063\n"},
        {"another revision", [&](const std::string &p) { write_bytes(p, with_header_word(good, 0, 5062)); }, "",
         "revision missmatch info=12.6.0.5801:rev=5062 expecting=12.6.0.5801:rev=5063\n"},
        {"no trailer", [&](const std::string &p) { write_bytes(p, bad_trailer); }, "",
         "bad trailing magic acfeedad, corrupt blob\n"},
        {"digest mismatch", [&](const std::string &p) { write_bytes(p, bad_digest); }, "",
         "corrupted preload file - ignored\n"},
        {"too short for a header", [](const std::string &p) { xeld_test::WriteFile(p, "short"); }, "",
         "corrupted preload file - ignored\n"},
        {"empty", [](const std::string &p) { xeld_test::WriteFile(p, ""); }, "", "corrupted preload file - ignored\n"},
        {"a folder", [](const std::string &p) { mkdir(p.c_str(), 0755); }, "preload file is not a regular file - ignored ", ""},
        {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, "preload file is not a regular file - ignored ", ""},
        {"missing", [](const std::string &) {}, "can't open preload file - ignored ", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that no preload file or output is left over from the case
        // before.
        TempDir dir;
        c.make(dir / "preload.qrf");
        Result r = compile_raw(dir, kPolicy);
        ASSERT_EQ(0, r.status) << r.err;
        if (!c.out.empty()) {
            // These messages end with the path of the preload file, which is known only once the
            // folder exists, so it is added here.
            EXPECT_THAT(r.out, HasSubstr(c.out + dir / "preload.qrf" + "\n"));
        } else {
            EXPECT_THAT(r.err, HasSubstr(c.err));
        }
        Compiled out(dir / "policy.qrf");
        ASSERT_TRUE(out.ok());
        // One instruction and one application type are what this policy gives without a preload;
        // the good file would have brought four instructions.
        EXPECT_EQ(1, out.tables()->instruction_count);
        EXPECT_EQ(1, out.tables()->apptype_count);
    }
}

TEST(KvcPreload, AnImageWhoseMiniPartDoesNotEndInItsEndWordStopsTheRun) {
    TempDir dir;
    // The word is changed before sealing, so the digest fits and the run gets as far as the check
    // of the end word, the last four bytes of the mini part.
    write_bytes(dir / "preload.qrf",
                resealed(preload_file(), [](uint8_t *plain, uint32_t mini) { put_be32(plain + mini - 4, 0x12345678); }));
    // An older output is put in place first, so that a failed run can be seen to leave it
    // untouched.
    xeld_test::WriteFile(dir / "policy.qrf", "older");
    Result r = compile_raw(dir, kPolicy);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("bad trailing mini magic 12345678, corrupt blob\n"));
    EXPECT_EQ("older", xeld_test::ReadFile(dir / "policy.qrf"));
}

// The table fix-ups run after the parse; what they find wrong still fails the run without output.
TEST(KvcPreload, ErrorsOfTheFinalPassesEndTheRunWithoutOutput) {
    // Opcode 69 is 0x45 and 66 is 0x42. The jump to label 9 counts twice: the fix-up finds no
    // label, and the opcode it leaves behind then fails the consistency check.
    struct Case {
        const char *what;
        std::vector<kvx_instruction> instructions;
        std::vector<kvx_type_entry> types;
        std::vector<std::string> lines;
    } cases[] = {
        {"an opcode outside the instruction table", {{0x01, 0, 0, 0}, {0x45, 0, 1, 0}}, {},
         {"error: internal consistency error on opcode 69\n", "1 errors during parsing\n"}},
        {"a label jump without its label", {{0x01, 0, 0, 0}, {0x42, 0, 9, 0}}, {},
         {"error: internal symbol fixup error\n", "error: internal consistency error on opcode 66\n",
          "2 errors during parsing\n"}},
        {"a type label without its value", {{0x01, 0, 0, 0}}, {{35, 4}},
         {"error: internal symbol fixup error\n", "1 errors during parsing\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_bytes(dir / "preload.qrf", preload_file(c.instructions, c.types));
        xeld_test::WriteFile(dir / "policy.qrf", "older");
        Result r = compile_raw(dir, kPolicy);
        EXPECT_EQ(1, r.status);
        // Each line is looked for by itself, so their order in the error output is not tested.
        for (const std::string &line : c.lines)
            EXPECT_THAT(r.err, HasSubstr(line));
        EXPECT_EQ("older", xeld_test::ReadFile(dir / "policy.qrf"));
    }
}

TEST(KvcPreload, AnUnmappedDynamicPortIsANoteAndBecomesIdZero) {
    TempDir dir;
    // 65537 lies above the highest real port, 65535, and has no mapping here. The entry with 44
    // has to end as 0 too, though the test expects no note for it.
    write_bytes(dir / "preload.qrf", preload_file({{0x01, 0, 0, 0}, {0x58, 0, 65537, 0}, {0x62, 0, 44, 0}}));
    Result r = compile_raw(dir, kPolicy);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("note: could not map virtual port 65537\n"));
    Compiled out(dir / "policy.qrf");
    ASSERT_TRUE(out.ok());
    // Asserted first, since entries 1 and 2 are read next.
    ASSERT_EQ(3, out.tables()->instruction_count);
    EXPECT_EQ(0u, out.tables()->instructions[1].operand1);
    EXPECT_EQ(0u, out.tables()->instructions[2].operand1);
}

} // namespace
