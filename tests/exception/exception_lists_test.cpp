// Process exclusion lists and their configuration, on the static library: module arguments, the
// list splitter, the ini files of a private install root (XELD_ROOT), the wildcard list built
// from real configuration records, and the change tests. Every case runs in its own process, so
// the process-wide switches start at their start values.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exception_config_handler.h"
#include "exception_records.h"
#include "xeld_log_capture.h"
#include "xeld_prefix.h"
#include "xeld_test_util.h"

// The install root is read once per process, and the module's switches keep what a case set.
XELD_TEST_ONE_CASE_PER_PROCESS();

using namespace xeld_test;
using Strings = std::vector<std::string>;

namespace {

const uint16_t kAm = XELD_FEATURE_AM;
const uint16_t kSap = XELD_FEATURE_SAP;
// Expected at the head of the wildcard list whenever the global record carries the SAP bit, in
// this order, even with wildcard exclusion switched off.
const Strings kSapPatterns = {"/usr/sap/*/*/exe/disp+work", "/usr/sap/*/*/exe/jlaunch",
                              "/sapmnt/*/exe/linux*/*/hdbxsengine"};

// The left operand is taken by value, so appending to it leaves the shared constant unchanged.
Strings operator+(Strings a, const Strings &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives each case a private install root, a log capture and a fresh handler. Members are destroyed
// in reverse order, so the capture and the folder outlive the handler that logs and reads there.
class ExceptionListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the first GetInstance() of the process: the root is read once, and a
        // later change of the variable would leave the paths pointing elsewhere.
        setenv("XELD_ROOT", root_.path().c_str(), 1);
        work_dir_ = XELDPrefix::GetInstance()->GetWorkDir();
        ASSERT_EQ(0, g_mkdir_with_parents(work_dir_.c_str(), 0755));
    }

    std::string ExcludeIni() const { return XELDPrefix::GetInstance()->GetExcludeProcImgIni(); }
    std::string WildcardIni() const { return XELDPrefix::GetInstance()->GetProcExceptWildcardIni(); }

    ExceptionInfoBase *Proc() const { return handler_.Holders()[0]; }
    // Copies the entries into a plain vector in list order, so that a comparison checks order and
    // duplicates together.
    Strings Wildcards() const {
        const ExceptionPatternList &list = Proc()->GetWildcardList();
        return Strings(list.begin(), list.end());
    }

    // Returns the handler's answer: 0 when the record changed something the module looks at, 1
    // when it did not.
    int32_t PushGlobal(uint16_t mask, int32_t wildcard) {
        GlobalPtr config(NewGlobal(mask, wildcard));
        return handler_.UpdateGlobalConfig(config.get());
    }
    // Answers as PushGlobal does, but a 0 here also means that the lists were rebuilt from this
    // record.
    int32_t PushVm(const VmSpec &spec) {
        VmPtr config(NewVm(spec));
        return handler_.UpdateVMConfig(config.get());
    }

    TempDir root_;
    std::string work_dir_;
    LogCapture log_;
    ExceptionConfigHandler handler_;
};

// ---- module arguments

struct ArgRow {
    // One argument text with the switch and capacity expected after it. The switch is -1 while the
    // argument leaves the decision to the policy, and the capacity starts at 1024. null_text is
    // separate because a std::string cannot hold a null pointer.
    const char *name;
    std::string text;
    bool null_text;
    int32_t ini_enabled;
    uint32_t capacity;
    std::string warning;  // the one severity-4 line expected, empty for none
};

// The total must be at least the tail's length plus 3, or the unsigned subtraction wraps. For 511
// and the 27-character enable setting it puts in 481 'b', so the final digit is character 511; for
// 512 the digit falls just past it and the switch stays at -1.
std::string Padded(size_t total, const std::string &tail) {
    // "a=bbb...b," then tail, the whole text `total` characters long.
    return "a=" + std::string(total - 3 - tail.size(), 'b') + "," + tail;
}

// Parsing ends at the first token that lacks a key or a value, so settings after it keep their
// defaults. The out-of-range rows tell a cut value from a refused one: 4294967297 is 2^32 + 1 and
// would become 1, enabled, if it were cut to 32 bits. 4294967295 still fits, so it is clamped to
// 1048576 instead of falling back to 1024.
const ArgRow kArgRows[] = {
    {"Null", "", true, -1, 1024, ""},
    {"Empty", "", false, -1, 1024, ""},
    {"EnableOne", "wildcard_exception_enable=1", false, 1, 1024, ""},
    {"EnableZero", "wildcard_exception_enable=0", false, 0, 1024, ""},
    {"EnableTwoLetsPolicyDecide", "wildcard_exception_enable=2", false, -1, 1024, ""},
    {"BothSettings", "proc_exception_cache_capacity=50,wildcard_exception_enable=1", false, 1, 50, ""},
    {"FirstTokenWithoutValueEndsParse", "debug,wildcard_exception_enable=1", false, -1, 1024, ""},
    {"EmptyKeyEndsParse", "=1,wildcard_exception_enable=1", false, -1, 1024, ""},
    {"OtherKeysIgnored", "debug_level=7,proc_exception_cache_capacity=8", false, -1, 8, ""},
    {"KeyEndingAtCharacter511", Padded(511, "wildcard_exception_enable=1"), false, 1, 1024, ""},
    {"KeyPastCharacter511", Padded(512, "wildcard_exception_enable=1"), false, -1, 1024, ""},
    // Not numbers keep their decimal reading, and say so.
    {"CapacityNotANumber", "proc_exception_cache_capacity=abc", false, -1, 0,
     "[ExceptConfig] proc_exception_cache_capacity: 'abc' is not a number, read as 0"},
    {"CapacityWithTrailingLetters", "proc_exception_cache_capacity=12k", false, -1, 12,
     "[ExceptConfig] proc_exception_cache_capacity: '12k' is not a number, read as 12"},
    {"EnableNotANumber", "wildcard_exception_enable=on", false, 0, 1024,
     "[ExceptConfig] wildcard_exception_enable: 'on' is not a number, read as 0"},
    {"OtherKeyNotANumber", "debug_level=high", false, -1, 1024, ""},
    // Out of range: past 32 bits, or past what strtoul reads, the default stays; above the
    // largest cache, the largest.
    {"CapacityPast64Bits", "proc_exception_cache_capacity=99999999999999999999", false, -1, 1024,
     "[ExceptConfig] proc_exception_cache_capacity: '99999999999999999999' is out of range, read as 1024"},
    {"CapacityPast32Bits", "proc_exception_cache_capacity=4294967296", false, -1, 1024,
     "[ExceptConfig] proc_exception_cache_capacity: '4294967296' is out of range, read as 1024"},
    {"CapacityNegative", "proc_exception_cache_capacity=-1", false, -1, 1024,
     "[ExceptConfig] proc_exception_cache_capacity: '-1' is out of range, read as 1024"},
    {"CapacityLargest32BitIsClamped", "proc_exception_cache_capacity=4294967295", false, -1, 1048576,
     "[ExceptConfig] proc_exception_cache_capacity: '4294967295' is out of range, read as 1048576"},
    {"CapacityOverTheLargestIsClamped", "proc_exception_cache_capacity=1048577", false, -1, 1048576,
     "[ExceptConfig] proc_exception_cache_capacity: '1048577' is out of range, read as 1048576"},
    {"CapacityTheLargest", "proc_exception_cache_capacity=1048576", false, -1, 1048576, ""},
    {"CapacityZero", "proc_exception_cache_capacity=0", false, -1, 0, ""},
    {"EnablePast32Bits", "wildcard_exception_enable=4294967297", false, -1, 1024,
     "[ExceptConfig] wildcard_exception_enable: '4294967297' is out of range, read as -1"},
};

// GoogleTest finds this by argument lookup and prints the row's name in failures; without it the
// row would appear as raw bytes.
void PrintTo(const ArgRow &row, std::ostream *os) { *os << row.name; }

class ParseArgTest : public ExceptionListsTest, public ::testing::WithParamInterface<ArgRow> {};

TEST_P(ParseArgTest, SetsSwitchAndCapacity) {
    const ArgRow &row = GetParam();
    handler_.ParseArg(row.null_text ? nullptr : row.text.c_str());
    EXPECT_EQ(row.ini_enabled, ExceptionInfoBase::wildcard_exception_ini_enabled);
    EXPECT_EQ(row.capacity, Proc()->GetCapacity());
    // Both settings are logged once per parse with their resulting values, also when the text
    // named neither.
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[ExceptConfig] wildcard_exception_enable=" + std::to_string(row.ini_enabled)));
    EXPECT_EQ(1u, log_.Count(LOG_NOTICE, "[ExceptConfig] proc_exception_cache_capacity=" + std::to_string(row.capacity)));
    EXPECT_EQ(row.warning.empty() ? 0u : 1u, log_.Count(LOG_WARNING, ""));
    if (!row.warning.empty()) {
        EXPECT_EQ(1u, log_.Count(LOG_WARNING, row.warning));
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ParseArgTest, ::testing::ValuesIn(kArgRows),
                         [](const ::testing::TestParamInfo<ArgRow> &info) { return std::string(info.param.name); });

// ---- the list splitter

TEST(StrsplitTest, RunsOfCommasBlanksAndLength) {
    // 1023 characters is the longest item. One more empties the whole result, including items
    // already split off, and a literal comma counts: 1022 characters plus one comma still fit,
    // 1023 plus one do not.
    const std::string x1022(1022, 'x'), x1023(1023, 'x'), x1024(1024, 'x');
    // Commas are read from the left: three in a row give one literal comma, and the one or two
    // that remain act as a single separator. Four commas are thus a literal and a separator,
    // giving "a," and "b"; six are two literals, giving "a,,b". Blank items appear at the ends of
    // the text, and only with allow_blank.
    const struct {
        std::string text;
        int8_t allow_blank;
        Strings expected;
    } rows[] = {
        {"a,,b", 0, {"a", "b"}},
        {"a,,b", 1, {"a", "b"}},
        {"a,b,c", 0, {"a", "b", "c"}},
        {"a,,,b", 0, {"a,b"}},
        {"a,,,b", 1, {"a,b"}},
        {"a,,,,b", 0, {"a,", "b"}},
        {"a,,,,,,b", 0, {"a,,b"}},
        {"a,", 0, {"a"}},
        {"a,", 1, {"a", ""}},
        {",a", 0, {"a"}},
        {",a", 1, {"", "a"}},
        {",", 1, {""}},
        {"a,,,", 1, {"a,"}},
        {"", 1, {}},
        {"/x/*,/y,/z/*", 0, {"/x/*", "/y", "/z/*"}},
        {x1023, 0, {x1023}},
        {x1024, 0, {}},
        {"a," + x1024 + ",b", 1, {}},
        {x1022 + ",,,", 0, {x1022 + ","}},  // a literal comma counts one
        {x1023 + ",,,", 0, {}},
    };
    for (const auto &row : rows) {
        const Strings items = am_config_strsplit(row.text.c_str(), row.allow_blank);
        // The text is shortened because some rows exceed a thousand characters, and the flag is
        // cast because an int8_t would print as a character.
        EXPECT_EQ(row.expected, items) << "'" << row.text.substr(0, 40) << "' allow_blank " << (int)row.allow_blank;
    }
    // A null text gives no items, not one blank item, even with blanks allowed.
    EXPECT_TRUE(am_config_strsplit(nullptr, 1).empty());
}

TEST(StrsplitTest, LogsEachItemWithItsInternedNumber) {
    LogCapture log;
    const Strings items = am_config_strsplit("/a/*,/b,/a/*", 0);
    ASSERT_EQ(Strings({"/a/*", "/b", "/a/*"}), items);
    // Looked up after the split, since g_quark_try_string returns 0 for a text nobody interned
    // yet. The repeated text has the same number at positions 0 and 2: the splitter keeps
    // duplicates, and the wildcard list drops them later.
    const std::string quark = std::to_string(g_quark_try_string("/a/*"));
    EXPECT_EQ(1u, log.Count(LOG_DEBUG, "[Except] glist: (0) (" + quark + ")[/a/*]"));
    EXPECT_EQ(1u, log.Count(LOG_DEBUG, "[Except] glist: (2) (" + quark + ")[/a/*]"));
    EXPECT_EQ(1u, log.Count(LOG_DEBUG, "[Except] char**: (1) [/b]"));
    EXPECT_EQ(3u, log.Count(LOG_DEBUG, "[Except] char**: ("));
}

// ---- ini files

// A line over the read's 4095 characters is skipped whole, whatever wildcards its pieces hold: the
// piece "*" of 4095 'a' and a '*' would exclude every process. A line of exactly 4095 characters,
// also before "\r\n" and as a last line without a newline, is kept.
TEST_F(ExceptionListsTest, IniLinesWithWildcardsAreKeptTrimmedAtTheEnd) {
    // The stars stand at indexes 10 and 4100, one on each side of a cut at 4095, so a reader that
    // split the line would keep a false pattern from both pieces.
    std::string long_line = std::string(10, 'a') + "*" + std::string(4989, 'b');  // 5000 characters
    long_line[4100] = '*';
    // Each of the three is 4095 characters long, the largest length kept: one ends in a newline,
    // one in CR LF, and one at the end of the file.
    const std::string exact = std::string(4094, 'e') + "*", exact_crlf = "*" + std::string(4094, 'c'),
                      exact_last = std::string(4090, 'l') + "/*/xx";
    WriteFile(ExcludeIni(), "  /opt/app/*/bin  \r\n/usr/bin/ls\n\n   \n/opt/*\n" + long_line + "\n" +
                                std::string(4095, 'a') + "*\n" + exact + "\n" + exact_crlf + "\r\n*  \r\r\n");
    WriteFile(WildcardIni(), "/opt/*\n/srv/*/x\n" + exact_last);
    Proc()->LoadExceptionIni();
    EXPECT_EQ(Strings({"  /opt/app/*/bin", "/opt/*", exact, exact_crlf, "*", "/opt/*", "/srv/*/x", exact_last}),
              Proc()->GetIniList());
    // Line numbers count blank lines and lines without a star too, which makes the two long lines
    // the sixth and seventh.
    for (int line : {6, 7})
        EXPECT_EQ(1u, log_.Count(LOG_ERR, "[Except] " + ExcludeIni() + " line " + std::to_string(line) +
                                              " is longer than 4095 characters: skipped"));
    EXPECT_EQ(2u, log_.Count("is longer than"));
    EXPECT_EQ(0u, log_.Count("doesn't exist"));
}

TEST_F(ExceptionListsTest, MissingIniFileIsLoggedAndTheOtherStillRead) {
    WriteFile(WildcardIni(), "/srv/*\n");
    Proc()->LoadExceptionIni();
    EXPECT_EQ(Strings({"/srv/*"}), Proc()->GetIniList());
    EXPECT_EQ(1u, log_.Count(LOG_ERR, "path " + ExcludeIni() + " doesn't exist. No such file or directory(2)"));
    // Counts without the path, so a complaint about the file that does exist would fail here.
    EXPECT_EQ(1u, log_.Count("doesn't exist"));
}

// Run as uid 65534 in a child, so that a run as root meets a file it cannot read too.
TEST_F(ExceptionListsTest, UnreadableIniFileIsSkippedSilently) {
    WriteFile(ExcludeIni(), "/opt/*\n");
    ASSERT_EQ(0, chmod(ExcludeIni().c_str(), 0));
    WriteFile(WildcardIni(), "/srv/*\n");
    // Lets another user enter the root folder; otherwise the child could not reach the wildcard
    // file it is meant to read.
    ASSERT_EQ(0, chmod(root_.path().c_str(), 0755));
    // An expectation that fails in the child would not be recorded in this process, so the child
    // tells its findings by its return value: 1 for wrong lists, 2 for a logged error, 77 when it
    // cannot search the work folder.
    const int status = RunAsNobody([&] {
        if (access(work_dir_.c_str(), X_OK) != 0) return 77;
        Proc()->LoadExceptionIni();
        if (Proc()->GetIniList() != Strings({"/srv/*"})) return 1;
        return log_.Count(LOG_ERR, "") == 0 ? 0 : 2;
    });
    if (status == 77) GTEST_SKIP() << "the install root's folders are not searchable by uid 65534";
    EXPECT_EQ(0, status) << "1: the lists, 2: a line was logged";
}

// UTF-16 text of an ASCII text, little-endian.
std::string Utf16(const std::string &text) {
    std::string out;
    // The braces make a two-character string of the character and a zero byte. Parentheses would
    // select the count constructor and give a run of zero bytes instead.
    for (char c : text) out += std::string{c, '\0'};
    return out;
}

// What an ini file in the second file's place gives: a NUL, an over-long line, UTF-16 text, lone
// CRs, and what is not a file at all. The first file ("/x/*") is always there and read.
TEST_F(ExceptionListsTest, CarelessIniContentsGiveOnlyTheLinesTheyName) {
    // After "x" and a NUL, 4093 characters bring the line to 4095 and the star makes it 4096. Such
    // a line is reported as too long, not as holding a NUL.
    const std::string a4093(4093, 'a'), a4096(4096, 'a');
    std::string cr_lines;
    // A thousand lines of 6 bytes make 6000 bytes without a newline. A reader that ended lines
    // only at a newline would take them for one over-long line and drop them all.
    for (int i = 0; i < 1000; i++) cr_lines += "/o" + std::to_string(i % 10) + "/*\r";
    Strings cr_expected;
    for (int i = 0; i < 1000; i++) cr_expected.push_back("/o" + std::to_string(i % 10) + "/*");
    enum Kind { kText, kFifo, kFolder };
    // A NUL in the first line refuses the whole file, while one in a later line costs that line
    // alone. A byte order mark of UTF-16 refuses the file too. The UTF-8 mark is removed before
    // the length is counted, so 4095 characters after it still fit, but on a later line it stays
    // part of the pattern. CR LF counts as one line end, which is why the long line after it is
    // number 2.
    const struct {
        const char *name;
        Kind kind;
        std::string text;
        Strings lines;    // after "/x/*"
        std::string log;  // the one severity-3 line, after the path; empty for none
    } rows[] = {
        {"NulBefore4095", kText, "/opt/*\nx" + std::string(1, '\0') + a4093 + "*\n/srv/*\n", {"/opt/*", "/srv/*"},
         " line 2 is longer than 4095 characters: skipped"},
        {"NulAfter4095", kText, "/opt/*\n" + a4096 + std::string(1, '\0') + "*\n/srv/*\n", {"/opt/*", "/srv/*"},
         " line 2 is longer than 4095 characters: skipped"},
        {"NulInAShortLine", kText, "/opt/*\n/a" + std::string(1, '\0') + "*\n/srv/*\n", {"/opt/*", "/srv/*"},
         " line 2 holds a NUL: skipped"},
        {"NulInTheFirstLine", kText, "x" + std::string(1, '\0') + a4093 + "*\n/opt/*\n", {}, " is not a text file: skipped"},
        {"Utf16WithMark", kText, "\xff\xfe" + Utf16("/opt/*\r\n/srv/*\r\n"), {}, " is not a text file: skipped"},
        {"Utf16BigEndianMarkAlone", kText, "\xfe\xff\n/opt/*\n", {}, " is not a text file: skipped"},
        {"Utf16WithoutMark", kText, Utf16("/opt/*\n" + std::string(4093, 'u') + "*\n"), {}, " is not a text file: skipped"},
        {"LoneCrsEndLines", kText, "/opt/*\r/srv/*\r", {"/opt/*", "/srv/*"}, ""},
        {"CrOnlyOver4095Bytes", kText, cr_lines, cr_expected, ""},
        {"CrLfIsOneLineEnd", kText, "/opt/*\r\n" + a4096 + "*\r/srv/*", {"/opt/*", "/srv/*"},
         " line 2 is longer than 4095 characters: skipped"},
        // A UTF-8 mark used to stay in front of the first pattern, which then never matched.
        {"Utf8MarkSkipped", kText, "\xef\xbb\xbf/opt/*\n/srv/*\n", {"/opt/*", "/srv/*"}, ""},
        {"Utf8MarkOnlyOnTheFirstLine", kText, "/opt/*\n\xef\xbb\xbf/srv/*\n", {"/opt/*", "\xef\xbb\xbf/srv/*"}, ""},
        {"Utf8MarkThenALongLine", kText, "\xef\xbb\xbf" + a4096 + "*\n/srv/*\n", {"/srv/*"},
         " line 1 is longer than 4095 characters: skipped"},
        {"Utf8MarkAnd4095Characters", kText, "\xef\xbb\xbf/" + std::string(4093, 'a') + "*\n", {"/" + std::string(4093, 'a') + "*"},
         ""},
        // A line over several read blocks is skipped whole.
        {"LongLineOverBlocks", kText, std::string(200000, 'b') + "*\n/srv/*\r\n", {"/srv/*"},
         " line 1 is longer than 4095 characters: skipped"},
        {"Fifo", kFifo, "", {}, " is not a regular file: skipped"},
        {"Folder", kFolder, "", {}, " is not a regular file: skipped"},
    };
    WriteFile(ExcludeIni(), "/x/*\n");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A capture of its own for each row, so the count of errors below concerns this reading
        // alone.
        LogCapture log;
        const size_t before = Proc()->GetIniList().size();  // the list only grows
        // The previous row may have left a file, a FIFO or a folder. This removes each kind and
        // accepts that nothing is there.
        std::filesystem::remove_all(WildcardIni());
        if (row.kind == kText) WriteFile(WildcardIni(), row.text);
        if (row.kind == kFifo) {
            ASSERT_EQ(0, mkfifo(WildcardIni().c_str(), 0644));
        }
        if (row.kind == kFolder) {
            ASSERT_EQ(0, mkdir(WildcardIni().c_str(), 0755));
        }
        // Opening a FIFO for reading blocks until a writer comes, and no row provides one, so a
        // reader that waited would hang the run without a limit.
        Watchdog watchdog(60, std::string("reading the ini files of row ") + row.name);
        Proc()->LoadExceptionIni();
        const Strings &all = Proc()->GetIniList();
        EXPECT_EQ(Strings({"/x/*"}) + row.lines, Strings(all.begin() + before, all.end()));
        EXPECT_EQ(row.log.empty() ? 0u : 1u, log.Count(LOG_ERR, ""));
        if (!row.log.empty()) {
            EXPECT_EQ(1u, log.Count(LOG_ERR, "[Except] " + WildcardIni() + row.log));
        }
    }
}

// ---- the wildcard list

TEST_F(ExceptionListsTest, KernelTextsAreSplitAtBarsWithoutDuplicates) {
    handler_.ParseArg("wildcard_exception_enable=1");
    ASSERT_EQ(0, PushVm({"a|b||c|", "b|d|a*", {}}));
    // Kernel entries need no star, and the empty text between two bars is an entry like others.
    // The second "b" is dropped, while "a*" is a different text from "a" and stays.
    EXPECT_EQ(Strings({"a", "b", "", "c", "d", "a*"}), Wildcards());
}

// Enough entries to grow the list's index several times, each text given twice and, on the next
// rebuild, in another order with new ones: each is held once, where it came first.
TEST_F(ExceptionListsTest, ManyEntriesAreHeldOnceInOrderAcrossRebuilds) {
    handler_.ParseArg("wildcard_exception_enable=1");
    Strings first, second;
    std::string kernel, kernel_all, next;
    for (int i = 0; i < 3000; i++) {
        const std::string entry = "/opt/e" + std::to_string(i) + "/*";
        first.push_back(entry);
        // The text ends in a bar, yet the expected list has no empty entry: a closing bar does not
        // begin another one.
        kernel += entry + "|";
        // Putting each entry in front reverses the second text. The expected order is that of the
        // first, so kernel must be added before kernel_all.
        kernel_all = entry + "|" + kernel_all;
    }
    ASSERT_EQ(0, PushVm({kernel.c_str(), kernel_all.c_str(), {}}));
    EXPECT_EQ(first, Wildcards());

    // Takes the odd numbers from 2999 down to 1, each with a new text: 1500 pairs, 3000 entries.
    // The even ones of the first build must be gone, so the rebuild has to start from an empty
    // list and an empty index.
    for (int i = 2999; i >= 0; i -= 2) {
        const std::string entry = "/opt/e" + std::to_string(i) + "/*", fresh = "/srv/n" + std::to_string(i);
        second.insert(second.end(), {entry, fresh});
        next += entry + "|" + fresh + "|" + entry + "|";
    }
    ASSERT_EQ(0, PushVm({next.c_str(), nullptr, {}}));
    EXPECT_EQ(second, Wildcards());
}

struct CompositionRow {
    const char *name;
    bool sap;
    bool wildcard;
    bool realtime;
    Strings expected;
};

// The order is SAP patterns, ini lines, kernel texts, policy items. The SAP patterns depend on the
// feature bit alone; the other three need the wildcard switch. "/q" is missing throughout because
// policy items without a star do not enter this list.
const CompositionRow kCompositionRows[] = {
    {"SapWildcardRealtime", true, true, true, kSapPatterns + Strings{"/ini/*", "/k/*", "/p/*"}},
    {"SapWildcard", true, true, false, kSapPatterns + Strings{"/ini/*", "/k/*"}},
    {"SapRealtime", true, false, true, kSapPatterns},
    {"Sap", true, false, false, kSapPatterns},
    {"WildcardRealtime", false, true, true, {"/ini/*", "/k/*", "/p/*"}},
    {"Wildcard", false, true, false, {"/ini/*", "/k/*"}},
    {"Realtime", false, false, true, {}},
    {"Nothing", false, false, false, {}},
};

void PrintTo(const CompositionRow &row, std::ostream *os) { *os << row.name; }

class CompositionTest : public ExceptionListsTest, public ::testing::WithParamInterface<CompositionRow> {};

// The same text from the ini file, the kernel text and the policy list is held once.
TEST_P(CompositionTest, BuildsTheListInOrder) {
    const CompositionRow &row = GetParam();
    WriteFile(WildcardIni(), "/ini/*\n/plain\n");
    handler_.ParseArg("");
    Proc()->LoadExceptionIni();
    // The global record goes first because the lists are built while the VM record is parsed, from
    // the features and switches in force at that moment.
    ASSERT_EQ(0, PushGlobal(kAm | (row.sap ? kSap : 0), row.wildcard ? 1 : 0));
    VmSpec vm = {"/k/*|/ini/*", nullptr, {}};
    if (row.realtime) vm.configs.push_back({0, "/p/*,/q,/ini/*", 0});
    ASSERT_EQ(0, PushVm(vm));
    EXPECT_EQ(row.expected, Wildcards());
    // The policy list is filled whenever a real-time configuration exists, even with wildcard
    // exclusion off, and it keeps plain paths and texts that the wildcard list already holds.
    EXPECT_EQ(row.realtime ? Strings({"/p/*", "/q", "/ini/*"}) : Strings(), Proc()->GetPolicyList());
    // The VM's own switch is 0 in the real-time rows, so the stored value has to follow the global
    // record.
    EXPECT_EQ(row.wildcard ? 1 : 0, handler_.StoredEnabled());
}

INSTANTIATE_TEST_SUITE_P(Rows, CompositionTest, ::testing::ValuesIn(kCompositionRows),
                         [](const ::testing::TestParamInfo<CompositionRow> &info) { return std::string(info.param.name); });

TEST_F(ExceptionListsTest, OverlongListTokenEmptiesOnlyThePolicyList) {
    WriteFile(WildcardIni(), "/ini/*\n");
    handler_.ParseArg("wildcard_exception_enable=1");
    Proc()->LoadExceptionIni();
    const std::string list = "/a/*," + std::string(1024, 'x');
    ASSERT_EQ(0, PushVm({"/k/*", nullptr, {{0, list.c_str(), 0}}}));
    EXPECT_TRUE(Proc()->GetPolicyList().empty());
    EXPECT_EQ(Strings({"/ini/*", "/k/*"}), Wildcards());
}

// ---- the real-time configuration of a VM

TEST(RealtimeConfigTest, LastEntryOfTheWeekNamingAConfigurationWins) {
    // "Last" means the highest hour of the week whose index names a configuration that exists.
    // With two configurations, index 2 is already out of range; such an entry, a negative index or
    // a NULL configuration is passed over, and the earlier choice stands.
    const struct {
        const char *name;
        std::vector<std::pair<int, int>> entries;  // (hour of the week, index)
        bool null_entry_1;
        int expected;  // index into am_config, -1 none
    } rows[] = {
        {"later entry wins", {{5, 0}, {100, 1}}, false, 1},
        {"earlier entry kept when later names none", {{5, 1}, {100, -1}}, false, 1},
        {"index n_am_config names none", {{5, 0}, {6, 2}}, false, 0},
        {"only out of range", {{6, 2}, {7, 100}}, false, -1},
        {"NULL entry after a valid one", {{5, 0}, {100, 1}}, true, 0},
        {"NULL entry alone", {{100, 1}}, true, -1},
        {"no entries", {}, false, -1},
    };
    for (const auto &row : rows) {
        VmPtr vm(xeld_event_new_vm_config("vm", 2));
        vm->am_config[0] = xeld_event_new_am_config();
        if (!row.null_entry_1) vm->am_config[1] = xeld_event_new_am_config();
        for (const auto &entry : row.entries) vm->realtime_scan_index[entry.first] = (int8_t)entry.second;
        const xeld_am_config *expected = row.expected < 0 ? nullptr : vm->am_config[row.expected];
        // Compares addresses: the function returns a pointer into the record, valid only as long
        // as the record is.
        EXPECT_EQ(expected, exception_realtime_config(vm.get())) << row.name;
    }
    EXPECT_EQ(nullptr, exception_realtime_config(nullptr));
}

// ---- change sequences

TEST_F(ExceptionListsTest, SapOnlyGlobalChangeForcesTheNextVmParse) {
    const VmSpec vm = {"/k/*", nullptr, {{1, "/p/*", 0}}};
    EXPECT_EQ(0, PushGlobal(kAm, 0));
    EXPECT_EQ(0, PushVm(vm));  // the first VM record is always parsed
    // The same content again is unchanged, although PushVm builds a new record each time: the
    // comparison is by value.
    EXPECT_EQ(1, PushVm(vm));
    EXPECT_EQ(1, PushGlobal(kAm, 0));

    // The new SAP bit alters the head of the wildcard list, which a global record does not
    // rebuild. The flag it raises makes the next VM record parsed even when its content is the
    // same, and that parse clears it.
    EXPECT_EQ(0, PushGlobal(kAm | kSap, 0));
    EXPECT_TRUE(handler_.ReparseFlag());
    EXPECT_EQ(Strings({"/k/*", "/p/*"}), Wildcards());  // the lists change only with a VM parse
    EXPECT_EQ(0, PushVm(vm));
    EXPECT_FALSE(handler_.ReparseFlag());
    // The global switch is 0 here; the VM's own switch of 1 is enough to let the kernel and policy
    // entries in.
    EXPECT_EQ(kSapPatterns + Strings({"/k/*", "/p/*"}), Wildcards());
    EXPECT_EQ(1, PushVm(vm));
}

TEST_F(ExceptionListsTest, GlobalChangesOfFeaturesAndSwitch) {
    EXPECT_EQ(0, PushGlobal(kAm, 0));
    EXPECT_EQ(0, PushGlobal(kAm | XELD_FEATURE_SENSOR, 0));
    EXPECT_EQ(0, PushGlobal(XELD_FEATURE_SENSOR, 0));
    EXPECT_EQ(1, PushGlobal(XELD_FEATURE_SENSOR | XELD_FEATURE_FW, 0));  // other bits are not looked at
    // Going from 0 to 2 is a change of the switch, and so is 2 to 1 on the next line, though the
    // feature bits stay the same.
    EXPECT_EQ(0, PushGlobal(XELD_FEATURE_SENSOR, 2));
    EXPECT_EQ(0, PushGlobal(XELD_FEATURE_SENSOR, 1));
    EXPECT_EQ(ExceptionInfoBase::kFeatureSensor, ExceptionInfoBase::enabled_features);
    EXPECT_EQ(1, ExceptionInfoBase::wildcard_exception_policy_enabled[0]);
    // The SAP bit was not touched, so nothing forces a VM parse.
    EXPECT_FALSE(handler_.ReparseFlag());
}

TEST_F(ExceptionListsTest, NullRecordsAreUnchangedAndChangeNothing) {
    EXPECT_EQ(1, handler_.UpdateGlobalConfig(nullptr));
    EXPECT_EQ(1, handler_.UpdateVMConfig(nullptr));
    EXPECT_EQ(0u, ExceptionInfoBase::enabled_features);
    EXPECT_EQ(-1, handler_.StoredEnabled());
    // Still the first VM record: parsed.
    EXPECT_EQ(0, PushVm({}));
    // The first VM parse turns the stored switch from its start value -1 into 0 although no global
    // record has arrived.
    EXPECT_EQ(0, handler_.StoredEnabled());
    EXPECT_EQ(1, PushVm({}));
}

TEST_F(ExceptionListsTest, VmChangesOfKernelTextsListAndBlankSetting) {
    handler_.ParseArg("wildcard_exception_enable=1");
    VmSpec vm = {"/k/*", nullptr, {{0, "/p/*", 0}}};
    EXPECT_EQ(0, PushVm(vm));
    EXPECT_EQ(1, PushVm(vm));
    vm.kernel_all = "/k2/*";
    EXPECT_EQ(0, PushVm(vm));
    vm.configs[0].list = "/p/*,/r/*";
    EXPECT_EQ(0, PushVm(vm));
    EXPECT_EQ(Strings({"/k/*", "/k2/*", "/p/*", "/r/*"}), Wildcards());
    // The setting alone makes the record a changed one, even though this list splits into the same
    // items with or without blanks.
    vm.configs[0].allow_blank = 1;
    EXPECT_EQ(0, PushVm(vm));
    EXPECT_EQ(1, PushVm(vm));
}

// A global enable that arrives while the VM's switch is on is stored: the VM's switch going off
// afterwards keeps the ini lines, and the global switch going off then ends wildcard exclusion.
TEST_F(ExceptionListsTest, GlobalEnableUnderVmSwitchIsKept) {
    WriteFile(WildcardIni(), "/ini/*\n");
    // Leaves the argument's switch at -1, so the global and VM switches alone decide in this case.
    handler_.ParseArg("");
    Proc()->LoadExceptionIni();
    EXPECT_EQ(0, PushGlobal(kAm, 0));
    EXPECT_EQ(0, PushVm({nullptr, nullptr, {{1, nullptr, 0}}}));
    // The VM's switch brings in the ini lines even though its policy list is NULL and the global
    // switch is 0.
    EXPECT_EQ(Strings({"/ini/*"}), Wildcards());

    EXPECT_EQ(0, PushGlobal(kAm, 1));
    // Slot 0 holds the global switch and slot 1 the VM's. Exclusion is on while either is, so the
    // global value must be stored even when it makes no difference yet.
    EXPECT_EQ(1, ExceptionInfoBase::wildcard_exception_policy_enabled[0]);
    EXPECT_EQ(0, PushVm({nullptr, nullptr, {{0, nullptr, 0}}}));
    EXPECT_EQ(Strings({"/ini/*"}), Wildcards());
    EXPECT_TRUE(Proc()->IsWildcardExceptEnabledAll());

    EXPECT_EQ(0, PushGlobal(kAm, 0));
    // The global switch takes effect at once, without a VM record in between; the lists themselves
    // wait for the next parse.
    EXPECT_FALSE(Proc()->IsWildcardExceptEnabledAll());
}

TEST_F(ExceptionListsTest, VmWithoutRealtimeConfigUsesIniSwitch) {
    WriteFile(WildcardIni(), "/ini/*\n");
    handler_.ParseArg("wildcard_exception_enable=1");
    Proc()->LoadExceptionIni();
    EXPECT_EQ(0, PushVm({"/k/*", nullptr, {}}));
    // With no real-time configuration the VM's slot is 0, so the ini and kernel entries below can
    // come only from the argument's switch.
    EXPECT_EQ(0, ExceptionInfoBase::wildcard_exception_policy_enabled[1]);
    EXPECT_EQ(Strings({"/ini/*", "/k/*"}), Wildcards());
    EXPECT_EQ(1u, log_.Count(LOG_DEBUG, "wildcard_exception_policy_enabled = false"));
}

}  // namespace
