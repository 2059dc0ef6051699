// The scan control module's argument string: the pairs it takes, where parsing ends, the two range
// rules, the 511 characters that count, and the values it echoes in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanctrl_module.h"
#include "scanctrl_options.h"
#include "xeld_log_capture.h"

namespace {

// Feeds argument strings to scanctrl_parse_args and checks the global option variables and the log
// lines that follow. The options are process-wide and reached through the scanctrl_options table,
// so the fixture saves every value by table index before a test, and Reset() writes them back by
// the same index. The first test resets before each row so that no row sees a value an earlier one
// stored.
class ArgsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < scanctrl_option_count; i++) defaults_.push_back(*scanctrl_options[i].value);
    }
    void Reset() {
        for (size_t i = 0; i < scanctrl_option_count; i++) *scanctrl_options[i].value = defaults_[i];
    }
    std::vector<int32_t> defaults_;
};

TEST_F(ArgsTest, PairsRangesAndWhereParsingEnds) {
    // 2 + 489 + 1 = 492 characters come before the real pair, and the 19 of "virus_info_count=12"
    // bring the total to 511, so the cut falls inside the number and 12345 is read as 12. The key
    // x is unknown and skipped.
    const std::string cut_prefix = "x=" + std::string(511 - 2 - 1 - strlen("virus_info_count=12"), 'y') + ",";
    // A token with no '=', an empty key or an empty value ends parsing, but pairs already read
    // stay: virus is 5 while error keeps INT32_MAX. The large values would expose a truncation to
    // 32 bits: 4294967301 is 2^32 + 5 and would become 5, and 4294967299 would become 3, which
    // max_objs accepts.
    const struct {
        std::string args;
        int32_t max_objs, virus, error, ipresolve;
    } rows[] = {
        {"", 8, INT32_MAX, INT32_MAX, 0},
        {"max_objs=3", 3, INT32_MAX, INT32_MAX, 0},
        {"max_objs=0", 8, INT32_MAX, INT32_MAX, 0},
        {"max_objs=9", 8, INT32_MAX, INT32_MAX, 0},
        {"max_objs=abc", 8, INT32_MAX, INT32_MAX, 0},
        {"MAX_OBJS=3", 8, INT32_MAX, INT32_MAX, 0},  // keys are case-sensitive
        {"pelk_ipresolve_mode=2", 8, INT32_MAX, INT32_MAX, 2},
        {"pelk_ipresolve_mode=3", 8, INT32_MAX, INT32_MAX, 0},
        {"pelk_ipresolve_mode=-1", 8, INT32_MAX, INT32_MAX, 0},
        {",,virus_info_count=5,,error_info_count=6,", 8, 5, 6, 0},   // empty tokens are skipped
        {"virus_info_count=5,orphan,error_info_count=6", 8, 5, INT32_MAX, 0},
        {"virus_info_count=5,=7,error_info_count=6", 8, 5, INT32_MAX, 0},
        {"virus_info_count=5,error_info_count=,max_objs=2", 8, 5, INT32_MAX, 0},
        {"virus_info_count=5,unknown=1,error_info_count=6", 8, 5, 6, 0},
        {"virus_info_count=-4x", 8, -4, INT32_MAX, 0},
        // Past 32 bits: the default stays (a ranged key's fallback).
        {"virus_info_count=4294967301", 8, INT32_MAX, INT32_MAX, 0},
        {"virus_info_count=-99999999999999999999", 8, INT32_MAX, INT32_MAX, 0},
        {"max_objs=4294967299", 8, INT32_MAX, INT32_MAX, 0},
        {"pelk_ipresolve_mode=4294967298", 8, INT32_MAX, INT32_MAX, 0},
        {cut_prefix + "virus_info_count=12345", 8, 12, INT32_MAX, 0},   // 511 characters count
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args.size() > 80 ? "(long)" : row.args);
        Reset();
        scanctrl_parse_args(row.args.c_str());
        EXPECT_EQ(row.max_objs, scanctrl_opt_max_objs);
        EXPECT_EQ(row.virus, sctrl_virus_info_count);
        EXPECT_EQ(row.error, sctrl_error_info_count);
        EXPECT_EQ(row.ipresolve, sctrl_pelk_ipresolve_mode);
    }
    // Puts the starting values back before the null string, which must change nothing. The echo
    // test expects these same values for the options it does not set.
    Reset();
    scanctrl_parse_args(nullptr);
    for (size_t i = 0; i < scanctrl_option_count; i++) EXPECT_EQ(defaults_[i], *scanctrl_options[i].value);
}

// The -1 given for suspicious_trigger_type is echoed unsigned, as 4294967295, while skarvx_enable
// keeps its sign.
TEST_F(ArgsTest, EchoesEveryValueButMaxObjsInOrder) {
    LogCapture log;
    scanctrl_parse_args("max_objs=2,suspicious_trigger_type=-1,extract_file_ratio=7");
    std::vector<std::string> echoed;
    for (const std::string &line : log.lines())
        if (line.find('=') != std::string::npos) echoed.push_back(line);
    const std::vector<std::string> expected = {
        "mmap_threshold=4096", "audit_performance=0", "extract_file_count=-1", "extract_file_radio=7",
        "extract_file_size=-1", "active_content_quick=0", "sctrl_debug_dorq=0", "virus_info_count=2147483647",
        "object_info_count=2147483647", "error_info_count=2147483647", "debug_read_unit=2147483647",
        "orve_paging_enable=1", "skarvx_enable=-1", "skarvx_telemetry_enable=1", "skarvx_telemetry_thread_count=3",
        "skarvx_telemetry_stop_timeout=3", "filetype_cache_enable=0", "pelk_try_update=1", "pelk_ipresolve_mode=0",
        "deep_scan_enable=1", "hypersensitive_mode_enabled=-1", "suspicious_trigger_type=4294967295",
        "xdr_wave_fields_enabled_level=-1", "process_chain_info_size_threshold_kb=0"};
    EXPECT_EQ(expected, echoed);
    // The count at LOG_NOTICE equals the number of echoed lines, so none of them was logged at
    // another level.
    EXPECT_EQ(expected.size(), log.Count(LOG_NOTICE, "="));
}

}  // namespace
