// The program's settings: options, ini "main" lines and -o lists, one row per case (each case runs
// in its own process, so every row starts from the built-in defaults).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "xeld_event_ctx.h"
#include "xeld_log.h"
#include "xeld_process.h"
#include "xeld_settings.h"
#include "xeld_test_util.h"

// The settings are the process's own globals, each row starting from the built-in defaults.
XELD_TEST_ONE_CASE_PER_PROCESS();

using xeld_test::ReadFile;
using xeld_test::TempDir;
using xeld_test::WriteFile;

namespace {

// Catches what the code under test writes to one descriptor.
class CaptureFd {
public:
    // The descriptor number stays the same for the code under test; only what it refers to
    // changes, so writes through stdio and direct writes are both caught. path_ can use dir_ here
    // because members are initialised in the order of their declaration, not of this list.
    explicit CaptureFd(int fd) : fd_(fd), path_(dir_ / "captured") {
        // Text still sitting in stdio buffers belongs to the old destination; without the flush it
        // would turn up in the captured file.
        fflush(nullptr);
        saved_ = dup(fd);
        int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // From here fd itself refers to the file, so the descriptor that open returned is no
        // longer needed and is closed.
        dup2(file, fd);
        close(file);
    }
    // Restores the descriptor when a test leaves its scope without having called Text().
    ~CaptureFd() { Release(); }
    // Ends the capture before reading, so buffered output has reached the file. A second call
    // reads the same file again, and whatever is written after the first call goes to the original
    // destination.
    std::string Text() {
        Release();
        return ReadFile(path_);
    }

private:
    // Runs at most once per object: Text() and the destructor both call it, and saved_ below zero
    // marks the work as done. The flush has to come before dup2, or buffered text of the code
    // under test would go to the restored descriptor instead of the file.
    void Release() {
        if (saved_ < 0) return;
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    // Must stay declared before path_, which is built from it. The folder also outlives the
    // destructor's body, so the file is still there during Release().
    TempDir dir_;
    int fd_;
    std::string path_;
    // Duplicate of the original descriptor while the capture runs, -1 once it has been put back.
    int saved_ = -1;
};

// One case: the options are parsed first, then the ini file is read if there is one, and the
// outcome is compared with the remaining fields.
struct SettingsRow {
    // Becomes part of the gtest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    std::vector<std::string> args;  // after the program name
    const char *ini;                // contents of the ini file, or NULL for none
    XeldOptions runs;               // what the options answered
    // A piece of text to be found anywhere in standard error; further messages beside it do not
    // fail the row.
    const char *stderr_has;         // NULL: standard error stays empty
    // Looks at the settings object and the globals after both steps; may be empty when the return
    // value and the output say enough.
    std::function<void(const XeldSettings &)> check;
};

// gtest finds this overload through the argument's type and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const SettingsRow &row, std::ostream *os) { *os << row.name; }

// Filler without '=' or ',', so a settings list takes it as one pair without a value.
std::string Padding(size_t n) { return std::string(n, 'x'); }

// Rows differ in how a number is read: -v and -q accept decimal only, while the other numeric
// settings also take hex and octal. A value that cannot be read leaves the setting alone, whereas
// one out of bounds is either refused or moved to the nearest limit, depending on the setting.
const SettingsRow kRows[] = {
    {"Defaults", {}, nullptr, XELD_OPTIONS_RUN, nullptr, [](const XeldSettings &s) {
         // Nothing is given in this row, so these are the values that the rows about refused input
         // expect to find unchanged.
         EXPECT_EQ(5, s.debug_level);
         EXPECT_TRUE(s.daemon_mode);
         EXPECT_EQ(5, s.exit_timeout);
         EXPECT_EQ(3, s.core_file_count);
         EXPECT_EQ(10, s.bt_file_count);
         EXPECT_EQ(10, s.gdb_bt_file_count);
         EXPECT_FALSE(s.fips_mode);
         // The value is 2 to the power of 29; the refused xeld_mem_limit rows below compare
         // against the same number.
         EXPECT_EQ(536870912, xeld_mem_limit);
         EXPECT_EQ(10000, xeld_log_queue_size);
         EXPECT_EQ(0, xeld_thread_pool_mode_ini);
     }},
    {"LevelNineGivesFullMask", {"-v", "9"}, nullptr, XELD_OPTIONS_RUN, nullptr, [](const XeldSettings &s) {
         EXPECT_EQ(9, s.debug_level);
         // The mask has one low bit per level and stops at eight bits: level 6 gives 0x3f, level 9
         // gives 0xff and not 0x1ff.
         EXPECT_EQ(0xff, xeld_log_mask);
     }},
    {"LevelZeroGivesNoMask", {"-v", "0"}, nullptr, XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(0, xeld_log_mask); }},
    {"LogFileCountTooLow", {"-c", "1"}, nullptr, XELD_OPTIONS_RUN,
     "xeld_log_file_count set too low or out of bounds, has been reset to the minimum log file count",
     [](const XeldSettings &) { EXPECT_EQ(2, xeld_log_file_count); }},
    {"LogFileCountTooHighInHex", {"-c", "0x3e9"}, nullptr, XELD_OPTIONS_RUN,
     "xeld_log_file_count set too high, has been reset to the maximum log file count",
     [](const XeldSettings &) { EXPECT_EQ(1000, xeld_log_file_count); }},
    {"LogFileSizeTooHigh", {"-M", "500"}, nullptr, XELD_OPTIONS_RUN,
     "xeld_log_file_MB set too high, has been reset to the maximum log file MB",
     [](const XeldSettings &) { EXPECT_EQ(100, xeld_log_file_MB); }},
    {"LogFileSizeNotANumber", {"-M", "big"}, nullptr, XELD_OPTIONS_RUN,
     "-M big is no number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(10, xeld_log_file_MB); }},
    {"QueueSizeZero", {"-q", "0"}, nullptr, XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(10000, xeld_log_queue_size); }},
    {"QueueSizeNotANumber", {"-q", "many"}, nullptr, XELD_OPTIONS_RUN,
     "-q many is no decimal number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(10000, xeld_log_queue_size); }},
    {"QueueSizeNegative", {"-q", "-5"}, nullptr, XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(10000, xeld_log_queue_size); }},
    {"QueueSizeHexIsNoDecimal", {"-q", "0x10"}, nullptr, XELD_OPTIONS_RUN,
     "-q 0x10 is no decimal number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(10000, xeld_log_queue_size); }},
    {"QueueSizeBeyondInt", {"-q", "99999999999"}, nullptr, XELD_OPTIONS_RUN,
     "-q 99999999999 is out of range (-9223372036854775808 to 2147483647), the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(10000, xeld_log_queue_size); }},
    {"LevelNotADecimalNumberEndsTheStart", {"-v", "abc"}, nullptr, XELD_OPTIONS_FAIL,
     "-v abc: the debug level is a decimal number\nUsage : xeld [-h]",
     [](const XeldSettings &s) { EXPECT_EQ(5, s.debug_level); }},
    {"LevelInHexEndsTheStart", {"-v", "0x7"}, nullptr, XELD_OPTIONS_FAIL, "-v 0x7: the debug level is a decimal number",
     nullptr},
    {"NegativeLevelGivesNoMask", {}, "main=debug_level=-3\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &s) {
         // The level is stored as given, while the mask derived from it is empty just as for level
         // 0.
         EXPECT_EQ(-3, s.debug_level);
         EXPECT_EQ(0, xeld_log_mask);
     }},
    {"MaxEventNegativeKeepsTheDefault", {"-o", "xeld_max_event=-1"}, nullptr, XELD_OPTIONS_RUN,
     "xeld_max_event=-1 is out of range (0 to 2147483647), the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(5000, xeld_max_event); }},
    {"MaxEventTextKeepsTheDefault", {}, "main=xeld_max_event=lots\n", XELD_OPTIONS_RUN,
     "xeld_max_event=lots is no number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(5000, xeld_max_event); }},
    {"MaxEventDigitsThenText", {}, "main=xeld_max_event=12k\n", XELD_OPTIONS_RUN,
     "xeld_max_event=12k is no number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(5000, xeld_max_event); }},
    {"MaxEventBeyondInt", {}, "main=xeld_max_event=2147483648\n", XELD_OPTIONS_RUN,
     "xeld_max_event=2147483648 is out of range (0 to 2147483647)",
     [](const XeldSettings &) { EXPECT_EQ(5000, xeld_max_event); }},
    {"MaxEventZeroNeverDrops", {}, "main=xeld_max_event=0\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(0, xeld_max_event); }},
    {"MaxEventInHex", {}, "main=xeld_max_event=0x10\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(16, xeld_max_event); }},
    {"MaxEventOctalWithAnEight", {}, "main=xeld_max_event=08\n", XELD_OPTIONS_RUN,
     "xeld_max_event=08 is no number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(5000, xeld_max_event); }},
    {"ExitTimeoutNegativeKeepsTheDefault", {}, "main=xeld_exit_timeout=-1\n", XELD_OPTIONS_RUN,
     "xeld_exit_timeout=-1 is out of range (0 to 3600), the setting keeps its value",
     [](const XeldSettings &s) { EXPECT_EQ(5, s.exit_timeout); }},
    {"ExitTimeoutTextKeepsTheDefault", {"-o", "xeld_exit_timeout=abc"}, nullptr, XELD_OPTIONS_RUN,
     "xeld_exit_timeout=abc is no number, the setting keeps its value",
     [](const XeldSettings &s) { EXPECT_EQ(5, s.exit_timeout); }},
    {"ExitTimeoutAboveAnHour", {"-V"}, "main=xeld_exit_timeout=3601\n", XELD_OPTIONS_RUN,
     "xeld_exit_timeout=3601 is out of range (0 to 3600), the setting keeps its value",
     [](const XeldSettings &s) { EXPECT_EQ(20, s.exit_timeout); }},
    {"ExitTimeoutZeroEndsAtOnce", {}, "main=xeld_exit_timeout=0\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &s) { EXPECT_EQ(0, s.exit_timeout); }},
    {"ExitTimeoutInHex", {}, "main=xeld_exit_timeout=0x3c\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &s) { EXPECT_EQ(60, s.exit_timeout); }},
    {"MemLimitZeroKeepsTheDefault", {}, "main=xeld_mem_limit=0\n", XELD_OPTIONS_RUN,
     "xeld_mem_limit=0 is out of range (1 to 9223372036854775807), the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(536870912, xeld_mem_limit); }},
    {"MemLimitNegativeOptionKeepsTheDefault", {"-L", "-4096"}, nullptr, XELD_OPTIONS_RUN,
     "-L -4096 is out of range (1 to 9223372036854775807), the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(536870912, xeld_mem_limit); }},
    {"MemLimitText", {}, "main=xeld_mem_limit=1G\n", XELD_OPTIONS_RUN,
     "xeld_mem_limit=1G is no number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(536870912, xeld_mem_limit); }},
    {"MemLimitBeyond64Bits", {}, "main=xeld_mem_limit=99999999999999999999\n", XELD_OPTIONS_RUN,
     "xeld_mem_limit=99999999999999999999 is out of range",
     [](const XeldSettings &) { EXPECT_EQ(536870912, xeld_mem_limit); }},
    {"MemLimitInHex", {}, "main=xeld_mem_limit=0x40000000\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(1073741824, xeld_mem_limit); }},
    {"PlatformText", {"-P", "x86"}, nullptr, XELD_OPTIONS_RUN, "-P x86 is no number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(0, xeld_running_platform); }},
    {"PoolModeTextKeepsItsValue", {}, "main=xeld_thread_pool_mode=2,xeld_thread_pool_mode=two\n", XELD_OPTIONS_RUN,
     "xeld_thread_pool_mode=two is no number, the setting keeps its value",
     [](const XeldSettings &) { EXPECT_EQ(2, xeld_thread_pool_mode_ini); }},
    {"PoolCountHugeClamped", {}, "main=xeld_sync_file_tp_cnt=99999999999\n", XELD_OPTIONS_RUN,
     "xeld_sync_file_tp_cnt=99999999999 out of bounds, has been reset to 256",
     [](const XeldSettings &) { EXPECT_EQ(256, xeld_sync_file_tp_cnt); }},
    {"QueueSizeDecimal", {"-q", "0250"}, nullptr, XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(250, xeld_log_queue_size); }},
    {"NumbersWithAutomaticBase", {"-L", "0x100", "-P", "010"}, nullptr, XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) {
         // The prefix selects the base: 0x100 is 256 and 010 is octal 8. The -q row above reads
         // 0250 as 250, because that option is decimal only.
         EXPECT_EQ(256, xeld_mem_limit);
         EXPECT_EQ(8, xeld_running_platform);
     }},
    {"Flags", {"-n", "-R", "-F", "-s"}, nullptr, XELD_OPTIONS_RUN, nullptr, [](const XeldSettings &s) {
         // Four options without arguments are given together, and each must take effect without
         // disturbing the others.
         EXPECT_FALSE(s.daemon_mode);
         EXPECT_EQ(1, xeld_rthook_support);
         EXPECT_TRUE(s.fips_mode);
         EXPECT_TRUE(s.print_states);
     }},
    {"Paths", {"-f", "/etc/other.ini", "-g", "/var/log/am", "-d", "/srv/am"}, nullptr, XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &s) {
         // The first two are C strings and need EXPECT_STREQ, which compares the text rather than
         // the pointers.
         EXPECT_STREQ("/etc/other.ini", xeld_ini_file);
         EXPECT_STREQ("/var/log/am", xeld_log_path);
         EXPECT_EQ("/srv/am", s.work_dir);
     }},
    {"VirtualApplianceTimeout", {"-V"}, nullptr, XELD_OPTIONS_RUN, nullptr, [](const XeldSettings &s) {
         EXPECT_EQ(1, xeld_running_on_kvva);
         // -V also raises the exit timeout from 5 to 20. ExitTimeoutAboveAnHour relies on this to
         // show that a refused ini value keeps the current value, not the built-in one.
         EXPECT_EQ(20, s.exit_timeout);
     }},
    {"IniWinsOverOptions", {"-V", "-v", "3"}, "main=xeld_exit_timeout=2,debug_level=6\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &s) {
         // -V alone would leave 20 here; the ini file is read after the options, so its 2 replaces
         // it.
         EXPECT_EQ(2, s.exit_timeout);
         EXPECT_EQ(6, s.debug_level);
         // The mask has to follow the ini file's level 6, six bits, and not the 0x07 that -v 3
         // would give.
         EXPECT_EQ(0x3f, xeld_log_mask);
     }},
    {"HelpExitsWithZero", {"-h"}, nullptr, XELD_OPTIONS_USAGE, nullptr, nullptr},
    {"UnknownOptionExitsWithZero", {"-x"}, nullptr, XELD_OPTIONS_USAGE, "invalid option", nullptr},
    {"PoolCountsClamped", {"-o", "xeld_sync_process_tp_cnt=0,xeld_async_common_tp_cnt=1000,xeld_sync_file_tp_cnt=12"},
     nullptr, XELD_OPTIONS_RUN, "xeld_async_common_tp_cnt=1000 out of bounds, has been reset to 256",
     [](const XeldSettings &) {
         // The limits are 1 and 256: 0 is raised to 1, 1000 is lowered to 256, and 12 lies between
         // them and stays.
         EXPECT_EQ(1, xeld_sync_process_tp_cnt);
         EXPECT_EQ(256, xeld_async_common_tp_cnt);
         EXPECT_EQ(12, xeld_sync_file_tp_cnt);
     }},
    {"TwoMainLinesInOrder", {}, "main=debug_level=7,xeld_max_event=100\nother=1\nmain=debug_level=4\n",
     XELD_OPTIONS_RUN, nullptr, [](const XeldSettings &s) {
         // Both lines are applied from top to bottom, so the later 4 replaces 7, while the 100
         // that only the first line sets survives. The line between them has another key and is
         // ignored.
         EXPECT_EQ(4, s.debug_level);
         EXPECT_EQ(100, xeld_max_event);
     }},
    {"EmptyMainValueSkipped", {}, "main=\nmain=debug_level=6\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &s) { EXPECT_EQ(6, s.debug_level); }},
    {"PairWithoutValueEndsList", {}, "main=debug_level=7,broken,xeld_max_event=9\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &s) {
         EXPECT_EQ(7, s.debug_level);
         // The list is given up at "broken", which has no '=', so the 9 after it is not applied.
         // The pair before it has already taken effect and is not undone.
         EXPECT_EQ(5000, xeld_max_event);
     }},
    {"ValueEndsAtNextEquals", {}, "main=debug_level=6=9,foo=1,xeld_exit_timeout=0x10\n", XELD_OPTIONS_RUN,
     nullptr, [](const XeldSettings &s) {
         // The value is cut at the second '=', which leaves 6 and drops the 9. Neither that nor
         // the unknown name foo stops the list or prints a message, so the hex 0x10 behind them
         // still arrives as 16.
         EXPECT_EQ(6, s.debug_level);
         EXPECT_EQ(16, s.exit_timeout);
     }},
    {"OnlyTheMainKey", {}, "mainx=debug_level=7\n main=debug_level=7\nMAIN=debug_level=7\n", XELD_OPTIONS_RUN,
     nullptr, [](const XeldSettings &s) { EXPECT_EQ(5, s.debug_level); }},
    {"PoolModeOutOfRange", {}, "main=xeld_thread_pool_mode=5\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(0, xeld_thread_pool_mode_ini); }},
    {"PoolModeTwo", {}, "main=xeld_thread_pool_mode=2\r\n", XELD_OPTIONS_RUN, nullptr,
     [](const XeldSettings &) { EXPECT_EQ(2, xeld_thread_pool_mode_ini); }},
    {"CleanupCountsKeptInRange", {}, "main=xeld_core_file_count=-3,xeld_bt_file_count=11,xeld_gdb_bt_file_count=4",
     XELD_OPTIONS_RUN, nullptr, [](const XeldSettings &s) {
         // The counts are moved into 0 to 10 without a message: -3 becomes 0, 11 becomes 10 and 4
         // stays. The text has no newline at its end, so a last line without one must be read too.
         EXPECT_EQ(0, s.core_file_count);
         EXPECT_EQ(10, s.bt_file_count);
         EXPECT_EQ(4, s.gdb_bt_file_count);
     }},
    {"LogChecksFromIni", {}, "main=xeld_log_file_count=1,xeld_log_file_MB=500,xeld_mem_limit=1024\n",
     XELD_OPTIONS_RUN, "xeld_log_file_MB set too high", [](const XeldSettings &) {
         // The ini file goes through the same limits as -c and -M: 1 is raised to 2 and 500 is
         // lowered to 100. The memory limit has no such ceiling near it, and 1024 is taken as it
         // is.
         EXPECT_EQ(2, xeld_log_file_count);
         EXPECT_EQ(100, xeld_log_file_MB);
         EXPECT_EQ(1024, xeld_mem_limit);
     }},
};

// Carries the row only; each test builds its own settings object and folder.
class SettingsTableTest : public ::testing::TestWithParam<SettingsRow> {};

// Follows the order of a real start, options before ini file, with both output streams captured,
// and compares only after the captures have ended.
TEST_P(SettingsTableTest, Applies) {
    const SettingsRow &row = GetParam();
    TempDir dir;
    XeldSettings settings;
    xeld_settings_init(settings);

    // The parser expects the program name in front, as main receives it; the row lists only what
    // follows.
    std::vector<std::string> args = {"xeld"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::vector<char *> argv;
    // The pointers lead into the strings held by args, so args must not grow or change from here
    // until parsing is over.
    for (std::string &a : args) argv.push_back(&a[0]);
    // argv ends with a null pointer as in main, and it is not counted in the size passed to the
    // parser.
    argv.push_back(nullptr);

    CaptureFd err(STDERR_FILENO);
    CaptureFd out(STDOUT_FILENO);
    const XeldOptions runs = xeld_parse_options(settings, (int)args.size(), argv.data());
    // Read after the options on purpose: IniWinsOverOptions depends on this order.
    if (row.ini) {
        WriteFile(dir / "kv_am.ini", row.ini);
        xeld_read_ini_file(settings, (dir / "kv_am.ini").c_str());
    }
    // Both captures end before the first expectation, because gtest writes its failure text to
    // standard output and it would otherwise vanish into the captured file.
    const std::string errors = err.Text();
    const std::string output = out.Text();

    EXPECT_EQ(row.runs, runs);
    // A row without expected text demands silence, so an unexpected warning fails it as well.
    if (row.stderr_has)
        EXPECT_NE(std::string::npos, errors.find(row.stderr_has)) << errors;
    else
        EXPECT_EQ("", errors);
    // On a failed start the usage text goes to standard error together with the reason, and
    // standard output must stay empty.
    if (row.runs == XELD_OPTIONS_FAIL) {
        EXPECT_EQ("", output);
    }
    if (row.runs == XELD_OPTIONS_USAGE) {
        // Position 0 means that nothing may be printed before the usage text; the next check takes
        // a line from further down to show that the text is not cut short.
        EXPECT_EQ(0u, output.find("Usage : xeld [-h] [-n] [-v debug_level]")) << output;
        EXPECT_NE(std::string::npos, output.find("  -F              enable FIPS mode.\n")) << output;
    }
    if (row.check) row.check(settings);
}

// The last argument turns the row's name into the test's suffix, so a single row can be picked
// with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Rows, SettingsTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SettingsRow> &info) { return info.param.name; });

// Lines longer than the 1023 characters of the line buffer are skipped whole: their tail is no
// line of its own.
TEST(IniFileTest, LongLineSkippedWhole) {
    // Writes three lines: one too long, a short one, and one of exactly the longest length that is
    // still read.
    TempDir dir;
    XeldSettings settings;
    // Read in pieces of 1023 characters, the long line's second piece would be a "main" line.
    const std::string head = "main=xeld_max_event=7,";
    // The head has 22 characters, so 1001 of padding fill the first 1023 and the text
    // "main=debug_level=1" starts exactly where a second piece would.
    const std::string long_line = head + Padding(1023 - head.size()) + "main=debug_level=1";
    // The 19 is the length of "main=debug_level=2,", which leaves 1004 characters of padding. The
    // padding has no '=', so it ends the list after the level has been set.
    const std::string longest_read = "main=debug_level=2," + Padding(1023 - 19);
    WriteFile(dir / "kv_am.ini", long_line + "\nmain=xeld_exit_timeout=3\n" + longest_read + "\n");
    CaptureFd err(STDERR_FILENO);
    xeld_read_ini_file(settings, (dir / "kv_am.ini").c_str());
    const std::string errors = err.Text();
    // The pair at the start of the long line must not count either, although it lies within the
    // first 1023 characters.
    EXPECT_EQ(5000, xeld_max_event);
    // Skipping stops at the long line's own newline, so the next line is read normally.
    EXPECT_EQ(3, settings.exit_timeout);
    EXPECT_EQ(2, settings.debug_level) << "a line of exactly 1023 characters is read";
    EXPECT_NE(std::string::npos, errors.find("line 1 is longer than 1023 characters, skipped")) << errors;
    // The third line is at the limit, not above it, and must not be reported.
    EXPECT_EQ(std::string::npos, errors.find("line 3")) << errors;
}

// A file that cannot be opened gives one message and leaves the settings as they were; the call
// returns normally.
TEST(IniFileTest, MissingFileReported) {
    TempDir dir;
    XeldSettings settings;
    CaptureFd err(STDERR_FILENO);
    xeld_read_ini_file(settings, (dir / "none.ini").c_str());
    EXPECT_EQ("fopen(" + (dir / "none.ini") + ") failed\n", err.Text());
    EXPECT_EQ(5, settings.debug_level);
}

TEST(DirectoryTest, CreatedWhenMissingRefusedWhenUnwritable) {
    TempDir dir;
    // Neither a nor a/b exists yet, so the missing parent has to be created as well.
    EXPECT_TRUE(xeld_prepare_dir(dir / "a/b"));
    EXPECT_TRUE(xeld_test::FileExists(dir / "a/b"));
    CaptureFd err(STDERR_FILENO);
    // procfs does not let even root create a folder there, so the refusal does not depend on who
    // runs the test.
    EXPECT_FALSE(xeld_prepare_dir("/proc/1/xeld"));
    EXPECT_EQ("fail to write directory /proc/1/xeld, exit.\n", err.Text());
}

// A working folder anyone but its owner could write is refused, with a line naming the folder,
// its owner and mode; one that only root, the daemon's user or XELD_ROOT's owner (at and above
// XELD_ROOT) may write is taken. The rows that give folders to another user need root.
TEST(DirectoryTest, AWorkingFolderOthersMayWriteIsRefused) {
    // Serves as user and group in the chown below, and as the owner that the refusal must then
    // name.
    const uid_t nobody = 65534;
    // Only root may give a folder to another user; without it those rows are skipped rather than
    // failed.
    const bool root = geteuid() == 0;
    // Shared by all rows, so each row's top folder needs a name of its own (w1, r2, w3 and so on),
    // or mkdir would fail on the second use.
    TempDir dir;
    const struct {
        const char *name;
        bool needs_root;
        // Folders below the temporary one, each with its mode and whether nobody owns it; the last
        // is the working folder.
        std::vector<std::tuple<std::string, mode_t, bool>> folders;
        std::string install_root;   // below the temporary folder; "" unset, "." the folder itself
        std::string refused;        // the folder the line names; "" taken
        // The owner and mode expected in the message; they are not looked at when refused is
        // empty.
        uid_t owner;
        mode_t mode;
    } rows[] = {
        {"a private working folder of the daemon's user", false, {{"w1", 0700, false}}, "", "", 0, 0},
        {"XELD_ROOT in a temporary folder below sticky /tmp", false, {{"r2", 0755, false}, {"r2/am", 0755, false}},
         "r2", "", 0, 0},
        {"a working folder open to all", false, {{"w3", 0777, false}}, "", "w3", geteuid(), 0777},
        {"a group-writable folder above", false, {{"g4", 0775, false}, {"g4/am", 0700, false}}, "", "g4",
         geteuid(), 0775},
        {"a sticky folder open to all above a folder of the daemon's user", false,
         {{"s5", 01777, false}, {"s5/mine", 0755, false}, {"s5/mine/am", 0755, false}}, "", "", 0, 0},
        {"a working folder of another user", true, {{"o6", 0755, true}}, "", "o6", nobody, 0755},
        {"one of nobody open to all", true, {{"n7", 0777, true}}, "", "n7", nobody, 0777},
        {"as root, XELD_ROOT in a user's folder", true, {{"h8", 0755, true}, {"h8/am", 0755, false}}, "h8", "", 0,
         0},
        {"a user's folder without XELD_ROOT", true, {{"h9", 0755, true}, {"h9/am", 0755, false}}, "", "h9",
         nobody, 0755},
        {"a user's folder below XELD_ROOT", true, {{"b10", 0755, true}, {"b10/am", 0755, true}}, "b10",
         "b10/am", nobody, 0755},
        {"XELD_ROOT right below a sticky folder, of another user", true,
         {{"t11", 01777, false}, {"t11/theirs", 0755, true}, {"t11/theirs/am", 0755, false}}, "t11/theirs",
         "t11/theirs", nobody, 0755},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && !root) continue;
        // Parents must be listed before their children, since each mkdir creates a single level.
        for (const auto &folder : row.folders) {
            const std::string path = dir / std::get<0>(folder);
            ASSERT_EQ(0, mkdir(path.c_str(), 0700));
            // mkdir's mode is reduced by the umask: with 022 a 0777 would come out as 0755. chmod
            // sets the exact bits, the sticky one included.
            ASSERT_EQ(0, chmod(path.c_str(), std::get<1>(folder)));
            if (std::get<2>(folder)) {
                ASSERT_EQ(0, chown(path.c_str(), nobody, nobody));
            }
        }
        const std::string work = dir / std::get<0>(row.folders.back());
        CaptureFd err(STDERR_FILENO);
        const bool taken = xeld_work_dir_trusted(work, row.install_root.empty() ? "" : dir / row.install_root);
        EXPECT_EQ(row.refused.empty(), taken);
        if (!row.refused.empty()) {
            // Four octal digits and the terminating null fit; the leading zero, as in 0775, is
            // part of the message.
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", (unsigned)row.mode);
            // The text is compared whole. It names two folders that can differ: for g4/am the
            // working folder is g4/am, but the one refused is g4 above it.
            EXPECT_EQ("working folder " + work + " refused: " + (dir / row.refused) + " is owned by uid " +
                          std::to_string(row.owner) + " with mode " + mode +
                          "; every folder to it must be root's or the daemon's own and writable by no one else, "
                          "exit.\n",
                      err.Text());
        } else {
            EXPECT_EQ("", err.Text());
        }
    }
}

}  // namespace
