// The data type of a scanned object: from the scan engine, or from the metadata utility when the
// module option filetype_cache_enable is set; failures leave the unknown type (-2) and say why.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "scanctrl_am_sap.h"
#include "scanctrl_metainv.h"
#include "scanctrl_options.h"
#include "sk_engine.h"
#include "sk_file_plugin.h"
#include "xeld_log_capture.h"
#include "xeld_test_util.h"

namespace {

// A case can call Open several times over one engine context; each call replaces the file, the
// plugin and the result together, so nothing of the former object reaches the next query.
class DataTypeQuery : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, SKInit(0, "XEL", 0, &context_)); }
    // Close comes before SKQuit so that the plugin is gone while the context still exists. The
    // option and the two variables belong to the whole process and would otherwise carry over into
    // the next case.
    void TearDown() override {
        Close();
        SKQuit(context_);
        sctrl_filetype_cache_enable = 0;
        unsetenv("XELD_METAINV_FAIL");
        unsetenv("XELD_SK_FAIL");
    }

    void Open(const std::string &bytes) {
        Close();
        path_ = dir_ / "object";
        xeld_test::WriteFile(path_, bytes);
        plugin_ = sk_file_plugin_open(path_.c_str(), nullptr);
        ASSERT_NE(nullptr, plugin_);
        result_ = xeld_event_new_scan_result();
        result_->path = strdup(path_.c_str());
        // The size comes from the string, not from strlen, because the binary case holds a NUL.
        result_->size = bytes.size();
        // No case expects 77, so a type that the query leaves unwritten shows up as a mismatch.
        result_->true_type = result_->sub_true_type = 77;
    }
    // The first Open gets here with both pointers null, so the two free calls must accept null.
    // Clearing the members keeps TearDown from freeing them a second time.
    void Close() {
        xeld_event_free_scan_result(result_);
        xeld_event_free_ioplugin(plugin_);
        result_ = nullptr;
        plugin_ = nullptr;
    }

    xeld_test::TempDir dir_;
    SKHandle context_ = 0;
    std::string path_;
    SKIOPlugIn *plugin_ = nullptr;
    xeld_scan_result *result_ = nullptr;
};

TEST_F(DataTypeQuery, FromTheEngineOrTheMetadataUtility) {
    struct TypeCase {
        const char *what;
        std::string bytes;
        int32_t type, subtype;
        bool engine_failure_line;  // the engine reports an unknown type as a failure
    };
    // The binary literal is split after \x7f because the E would be read as another hex digit. Its
    // length of 8 is given because the seventh byte is a NUL, where a plain C string would end
    // after six.
    const TypeCase cases[] = {
        {"text", "plain words\n", 29, 0, false},
        {"binary", std::string("\x7f" "ELF\x02\x01\x00\xff", 8), 3, 0, false},
        {"empty", "", -2, -2, true},
    };
    // Both sources must give the same pair for the same bytes, so the table has one expected pair
    // for each object.
    for (int cache : {0, 1}) {
        for (const TypeCase &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (cache ? " through the utility" : " from the engine"));
            sctrl_filetype_cache_enable = cache;
            Open(c.bytes);
            LogCapture log;
            result_->option = 0;  // the engine's or the utility's pair, not refined
            EXPECT_EQ(0, am_engine_check_mime_type(context_, plugin_, result_));
            EXPECT_EQ(c.type, result_->true_type);
            EXPECT_EQ(c.subtype, result_->sub_true_type);
            // The failure line is due in one of the six runs only: the empty object asked from the
            // engine. Through the utility the same -2 arrives without it.
            EXPECT_EQ(!cache && c.engine_failure_line ? 1u : 0u,
                      log.Count(LOG_NOTICE, "SKResourceDataType() failed: -2"));
            EXPECT_EQ(1u, log.Count(LOG_NOTICE, "am_engine_check_dtype() doing: dt_type(" + std::to_string(c.type) +
                                                    "," + std::to_string(c.subtype) + ") path[" + path_ + "]"));
        }
    }
}

// On request the pair is refined by content (the inspection's tables built by its start-up).
TEST_F(DataTypeQuery, RefinedByContentOnRequest) {
    ASSERT_EQ(0, am_engine_sap_init());
    const std::string signed_text = "iTut and more";  // a signature that decides whatever the engine said
    for (uint32_t option : {0u, (unsigned)XELD_SCAN_OPT_REFINE_DATA_TYPE}) {
        SCOPED_TRACE(option);
        Open(signed_text);
        result_->extension = strdup("txt");
        result_->option = option;
        EXPECT_EQ(0, am_engine_check_mime_type(context_, plugin_, result_));
        // Without the option the engine's 29/0 stands although the signature is there; with it the
        // content decides and the pair becomes -1/8.
        EXPECT_EQ(option ? -1 : 29, result_->true_type);
        EXPECT_EQ(option ? 8 : 0, result_->sub_true_type);
    }
    am_engine_sap_fini();
}

TEST_F(DataTypeQuery, FailuresLeaveTheUnknownType) {
    struct FailCase {
        const char *what;
        int cache;
        const char *variable, *value;
        const char *line;
        int severity;
    };
    // In the last row the engine fails beneath the utility: its -8 is not passed on, and the line
    // reports the utility's own code 6 instead.
    const FailCase cases[] = {
        {"engine call", 0, "XELD_SK_FAIL", "SKResourceDataType=-8", "SKResourceDataType() failed: -8", LOG_NOTICE},
        {"utility query", 1, "XELD_METAINV_FAIL", "QueryMeta", "QueryMeta failed: 9 path=", LOG_ERR},
        {"utility type", 1, "XELD_METAINV_FAIL", "GetFileType:4", "GetFileType failed: 4 path=", LOG_ERR},
        {"engine under the utility", 1, "XELD_SK_FAIL", "SKResourceDataType=-8",
         "QueryMeta failed: 6 path=", LOG_ERR},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        sctrl_filetype_cache_enable = c.cache;
        // The setting is already in force while the object is opened, and it is removed straight
        // after the query so that the next row meets only its own failure.
        setenv(c.variable, c.value, 1);
        Open("plain words\n");
        LogCapture log;
        // The query returns 0 even when it fails; a caller can tell only from the -2 pair.
        EXPECT_EQ(0, am_engine_check_mime_type(context_, plugin_, result_));
        unsetenv(c.variable);
        EXPECT_EQ(-2, result_->true_type);
        EXPECT_EQ(-2, result_->sub_true_type);
        EXPECT_EQ(1u, log.Count(c.severity, c.line));
    }
}

TEST_F(DataTypeQuery, TheUtilityQueryLeavesItsOutputsAloneOnFailure) {
    Open("plain words\n");
    int32_t type = 55, subtype = 66;
    // The successful call shows that the outputs do get written, which gives the untouched 55 and
    // 66 after the failing call their meaning.
    EXPECT_EQ(0, am_engine_metainv_filetype_query(context_, plugin_, result_, result_->path, 0, &type, &subtype));
    EXPECT_EQ(29, type);
    EXPECT_EQ(0, subtype);

    type = 55, subtype = 66;
    LogCapture log;
    // The path argument differs from the one in the result, and the log line must name the
    // argument.
    EXPECT_EQ(METAINV_E_INVALID, am_engine_metainv_filetype_query(context_, nullptr, result_, "/x", 1, &type, &subtype));
    EXPECT_EQ(55, type);
    EXPECT_EQ(66, subtype);
    EXPECT_EQ(1u, log.Count(LOG_ERR, "QueryMeta failed: 1 path=/x"));
}

}  // namespace
