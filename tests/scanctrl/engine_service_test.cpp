// The extended engine component's settings from a global configuration, the engine's telemetry
// service, and the settings dump printed to standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config_fixture.h"
#include "scanctrl_options.h"
#include "xeld_log_capture.h"
#include "xeld_process.h"

namespace {

// Owns one configuration for the length of a scope: the constructor obtains it and the destructor
// frees it. Functions under test get the raw pointer c, and copying the struct would make two
// destructors free the same pointer.
struct GlobalConfig {
    GlobalConfig() : c(xeld_event_new_global_config(0)) {}
    ~GlobalConfig() { xeld_event_free_global_config(c); }
    xeld_global_config *operator->() { return c; }
    xeld_global_config *c;
};

class EngineServiceTest : public ::testing::Test {
protected:
    // These switches are process globals, so they go back to neutral values after each test, even
    // one that ended in a fatal assertion. In the tables below, -1 stands for an option that is
    // not set, while 0 leaves the trigger type to the configuration.
    void TearDown() override {
        xeld_running_on_kvva = 0;
        sctrl_skarvx_enable = -1;
        sctrl_hypersensitive_mode_enabled = -1;
        sctrl_suspicious_trigger_type = 0;
        unsetenv("XELD_SK_FAIL");
    }
};

// Each row seeds the globals and a fresh configuration, makes one call, then checks the stored
// bits and the return value. With scanning 1 and assessment 1 over a stored 1, the result is 3 and
// a change is reported. A scanning value of 5 (binary 101) ends as 1, equal to what was stored, so
// the result is 0. An option of 7 is cut to 3.
TEST_F(EngineServiceTest, SkarvxConfigurationComesFromTheAgentUnlessTheOptionSetsIt) {
    const struct {
        const char *what;
        int32_t kvva, option, scan_enabled, assessment, stored_before;
        int32_t stored_after, changed;
    } rows[] = {
        {"scanning switched on", 0, -1, 1, 0, 0, 1, 1},
        {"the same again", 0, -1, 1, 0, 1, 1, 0},
        {"assessment mode with scanning", 0, -1, 1, 1, 1, 3, 1},
        {"assessment mode alone counts for nothing", 0, -1, 0, 1, 0, 0, 0},
        {"only the kept bits are compared", 0, -1, 5, 0, 1, 1, 0},
        {"the option decides and reports no change", 0, 2, 1, 1, 0, 2, 0},
        {"the option's low two bits", 0, 7, 0, 0, 0, 3, 0},
        {"the virtual appliance turns it off", 1, -1, 1, 1, 3, 0, 0},
    };
    for (const auto &row : rows) {
        GlobalConfig config;
        config->skarvx_scan_enabled = row.scan_enabled;
        config->skarvx_assessment_mode = row.assessment;
        config->skarvx_white_parent_process = 9;
        xeld_running_on_kvva = row.kvva;
        sctrl_skarvx_enable = row.option;
        sctrl_skarvx_scan_config = row.stored_before;
        // Seeded with a value no row expects, so both the 0 of the virtual appliance and the 9
        // copied from the configuration prove that the call wrote it. The option rows expect 9
        // too: the option governs the scan bits, not this setting.
        sctrl_skarvx_white_parent_process = -1;
        EXPECT_EQ(row.changed, on_skarvx_config_change(config.c)) << row.what;
        EXPECT_EQ(row.stored_after, sctrl_skarvx_scan_config.load()) << row.what;
        EXPECT_EQ(row.kvva ? 0 : 9, sctrl_skarvx_white_parent_process.load()) << row.what;
    }
}

// The return value follows the on/off switch alone. In the second row the trigger type moves from
// 77 to 5, yet the call returns 0 because the switch was already 0. The virtual appliance row also
// returns 0, although its switch drops from 1 to 0.
TEST_F(EngineServiceTest, SuspiciousEventSwitchesComeFromTheOptionsOrTheConfiguration) {
    const struct {
        const char *what;
        int32_t kvva, option, trigger_option, trigger_config, final_before;
        int32_t final_after;
        uint32_t trigger_after;
        int changed;
    } rows[] = {
        {"the option changes the switch", 0, 0, 0, 5, 1, 0, 5, 1},
        {"the same option again", 0, 0, 0, 5, 0, 0, 5, 0},
        {"without an option the switch stays", 0, -1, 0, 6, 1, 1, 6, 0},
        {"the trigger option wins over the configuration", 0, -1, 2, 6, 1, 1, 2, 0},
        {"the virtual appliance clears both", 1, 0, 2, 6, 1, 0, 0, 0},
    };
    for (const auto &row : rows) {
        GlobalConfig config;
        config->suspicious_trigger_type = row.trigger_config;
        xeld_running_on_kvva = row.kvva;
        sctrl_hypersensitive_mode_enabled = row.option;
        sctrl_suspicious_trigger_type = row.trigger_option;
        final_hypersensitive_mode_enabled = row.final_before;
        // 77 is no row's expected result, so a call that left the trigger type untouched would
        // fail every row.
        final_suspicious_trigger_type = 77;
        EXPECT_EQ(row.changed, on_suspicious_event_config_change(config.c)) << row.what;
        EXPECT_EQ(row.final_after, final_hypersensitive_mode_enabled.load()) << row.what;
        EXPECT_EQ(row.trigger_after, final_suspicious_trigger_type.load()) << row.what;
    }
}

TEST_F(EngineServiceTest, TelemetryServiceStartsReportsAndStops) {
    LogCapture log;
    EXPECT_EQ(0, am_engine_start_telemetry_service(3, 1));
    EXPECT_EQ(1u, log.Count(LOG_NOTICE, "3 worker threads for Telemetry."));
    sctrl_skarvx_scan_config = 3;
    // A nonzero start value shows that the call itself clears reserved.
    uint32_t scan_config = 0, reserved = 9;
    int32_t enabled = 0;
    char *metrics = nullptr, *telemetry = nullptr;
    EXPECT_EQ(0u, am_engine_get_telemetry(&scan_config, &reserved, &enabled, &metrics, &telemetry));
    EXPECT_EQ(3u, scan_config);
    EXPECT_EQ(0u, reserved);
    EXPECT_EQ(1, enabled);
    EXPECT_STREQ("{\"scans\":0,\"detections\":0}", metrics);
    EXPECT_STREQ("{\"service_threads\":3}", telemetry);
    // The caller owns both strings and releases them with free().
    free(metrics);
    free(telemetry);
    // Started again without a stop in between; the second argument is now 0, which the next query
    // reports as enabled 0.
    EXPECT_EQ(0, am_engine_start_telemetry_service(1, 0));
    // Null string pointers are accepted: each sets its own bit in the returned mask, and the other
    // outputs are still filled in.
    EXPECT_EQ(SCTRL_TELEMETRY_NO_METRICS | SCTRL_TELEMETRY_NO_TELEMETRY,
              am_engine_get_telemetry(&scan_config, &reserved, &enabled, nullptr, nullptr));
    EXPECT_EQ(0, enabled);
    EXPECT_EQ(0, am_engine_stop_telemetry_service(3));
    // TearDown does not restore this global, so the test does it here.
    sctrl_skarvx_scan_config = 0;
}

TEST_F(EngineServiceTest, TelemetryFailuresAreLoggedAndReported) {
    LogCapture log;
    // The variable takes comma-separated pairs of function name and return code, so several calls
    // can be made to fail in one go.
    setenv("XELD_SK_FAIL", "SKStartService=-6,SKStopService=-1,SKGetConfig=-5,SKGetGenericData=-6", 1);
    EXPECT_EQ(-6, am_engine_start_telemetry_service(3, 1));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "SKStartService() failed. Telemetry data might be missing!"));
    EXPECT_EQ(-1, am_engine_stop_telemetry_service(3));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "am_engine_stop_telemetry_service(): SKStopService() failed. Error: -1."));
    uint32_t scan_config = 0, reserved = 0;
    int32_t enabled = 7;
    char *metrics = nullptr, *telemetry = nullptr;
    // The mask gathers every part that could not be read instead of stopping at the first failure.
    // Both string pointers stay null, so there is nothing to free, and the two failed strings
    // account for the two "max_len" messages counted below.
    EXPECT_EQ(SCTRL_TELEMETRY_NO_ENABLED | SCTRL_TELEMETRY_NO_METRICS | SCTRL_TELEMETRY_NO_TELEMETRY,
              am_engine_get_telemetry(&scan_config, &reserved, &enabled, &metrics, &telemetry));
    EXPECT_EQ(nullptr, metrics);
    EXPECT_EQ(nullptr, telemetry);
    EXPECT_EQ(2u, log.Count(LOG_ERR, "max_len=6400 len="));
    unsetenv("XELD_SK_FAIL");
    // Only the configuration call fails now, and its code still becomes the result of the start.
    setenv("XELD_SK_FAIL", "SKSetConfig=-6", 1);
    EXPECT_EQ(-6, am_engine_start_telemetry_service(2, 0));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "SKCFG_ENGINE_TLM_CFG - SKARVX_SCAN_TELEMETRY_DISABLE"));
}

// Standard output of body, as text.
template <typename Body>
std::string StandardOutput(const xeld_test::TempDir &dir, Body body) {
    // Text already buffered must go to the old target before descriptor 1 is switched, or it would
    // end up in the captured file.
    fflush(stdout);
    const int saved = dup(1);
    const int fd = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    body();
    // Flushed while descriptor 1 still points at the file; otherwise the tail of the output would
    // go to the restored target and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return xeld_test::ReadFile(dir / "stdout");
}

class DumpTest : public config_test::EngineTest {};

TEST_F(DumpTest, PrintsEverySectionAndQuitsTheContext) {
    WritePattern("zuk$bel.", 175);
    ASSERT_NE(nullptr, Restart());
    xeld_am_config *config = config_test::NewConfig({.ext_exclude = "tmp"});
    scanctrl_am_config_info *info = Add(config);
    // Freed before the engine is cloned and dumped, so the exclusion checked below has to survive
    // without this configuration.
    xeld_event_free_am_config(config);
    ASSERT_NE(nullptr, info);
    SKHandle context = 0;
    // The dump quits the context it is given, so it gets a clone and not the engine held by info.
    ASSERT_EQ(0, am_engine_clone_skc(&context, info->engine));
    LogCapture log;
    // Neither of the results expected from the dump, 0 or -1, so a body that never ran would be
    // noticed.
    int rc = -2;
    const std::string out = StandardOutput(dir_, [&] { rc = scanctrl_dump_skc(context); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, log.Count(LOG_ERR, "dump_skc() test: ACTIVE_SCAN"));
    // Each search starts at the previous match, which checks the order of the sections as well as
    // their presence. After one miss, at is npos and all later searches miss too.
    size_t at = 0;
    for (const char *section : {"[SKC] [Version]", "[SKC] [Ext]", "[SKC] [Flags]", "[SKC] [Scan Layers]",
                                "[SKC] [Config]", "[SKC] [Path]", "[SKC] [Limits]", "[SKC] [Others]",
                                "[SKC] [Action]", "[SKC] 1 viruses can be detected"}) {
        at = out.find(section, at);
        EXPECT_NE(std::string::npos, at) << section;
    }
    EXPECT_NE(std::string::npos, out.find("[SKC] ARC_PROCESS_EXCLUDE = ;tmp;"));
    EXPECT_NE(std::string::npos, out.find("[SKC]   SKGREY_PASSWDCRACK = 1"));
    EXPECT_NE(std::string::npos, out.find("[SKC] ACTION = 0 (UNCHANGE)"));
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    for (const std::string &line : xeld_test::ReadLines(dir_ / "stdout")) EXPECT_EQ(0u, line.rfind("[SKC]", 0)) << line;
    int32_t value = 0;
    EXPECT_EQ(SK_RC_BAD_CONTEXT, SKGetFlag(context, SK_FLAG_LOG, &value));
    EXPECT_EQ(-1, scanctrl_dump_skc(context));  // a query on a quit context fails
}

}  // namespace
