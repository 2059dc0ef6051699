// The inspection's entry points as scan control calls them, over real files through the file
// access plug-in: the route each data type takes, the detection it records, the HTML route's
// second reading, and a detection list that is full.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bt_test_text.h"
#include "sapscan.h"
#include "scan_test_util.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_options.h"
#include "xeld_log_capture.h"
#include "xeld_scan_fixtures.h"

using bt_test::Widen;

namespace {

class ActiveContent : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, am_engine_sap_init()); }
    void TearDown() override {
        sctrl_virus_info_count = saved_count_;
        am_engine_sap_fini();
    }

    // Scans bytes as an object of that type (options may make the plug-in's operations fail); the
    // result is freed by the caller's Free.
    xeld_scan_result *Scan(const std::string &bytes, int32_t type, int32_t subtype,
                           const sk_file_plugin_options *options = nullptr) {
        scan_test::PluginFile file(bytes, options);
        xeld_scan_result *result = xeld_event_new_scan_result();
        result->path = strdup(file.path().c_str());
        result->true_type = type;
        result->sub_true_type = subtype;
        EXPECT_EQ(0, am_engine_scan_active_content(file.plugin(), result));
        return result;
    }

    int32_t saved_count_ = sctrl_virus_info_count;
};

const std::string kScriptHtml = xeld_test::ScriptHtml();

TEST_F(ActiveContent, EachDataTypeTakesItsRoute) {
    const std::string gif = xeld_test::Gif();
    struct Route {
        const char *what;
        int32_t type, subtype;
        std::string bytes;
        const char *name;  // nullptr: no finding
    } routes[] = {
        {"html", 28, 1, kScriptHtml, "ZR_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"html typed 18", 18, 0, kScriptHtml, "ZR_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"xml subtype", -1, 10, kScriptHtml, "ZR_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"hta subtype", -1, 17, kScriptHtml, "ZR_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"clean html", 28, 1, "<p>x</p>", nullptr},
        {"jpeg", 4002, -1, "\xFF\xD8\xFF<script>", "ZR_ACTIVE_CONTENT_SCRIPT_JPEG"},
        {"clean jpeg", 4002, -1, "\xFF\xD8\xFF\xE0 data", nullptr},
        {"gifar", 6005, -1, xeld_test::Gifar(), "ZR_ACTIVE_CONTENT_GIFAR"},
        {"script in a gif", 6005, -1, gif + "<script>", "ZR_ACTIVE_CONTENT_SCRIPT_GIF"},
        {"plain gif", 6005, -1, gif, nullptr},
        {"gif in a jar", 4049, -1, BT_BYTES("GIF89a\x01\x00PK\x03\x04"), "ZR_ACTIVE_CONTENT_GIFAR"},
        {"script in a jar", 4049, -1, BT_BYTES("PK\x03\x04<script>"), "ZR_ACTIVE_CONTENT_SCRIPT_GIF"},
        {"pdf", 6015, -1, xeld_test::ScriptPdf(), "ZR_ACTIVE_CONTENT_SCRIPT_PDF"},
        {"clean pdf", 6015, -1, "%PDF-1.4\n/Title (x)", nullptr},
        {"javascript file, not read", -1, 1, "", "ZR_ACTIVE_CONTENT_JAVASCRIPT_FILE"},
        {"unknown type", -2, -2, "ab<script>", "ZR_ACTIVE_CONTENT_SCRIPT"},
        {"text", 29, 0, "ab<script>", "ZR_ACTIVE_CONTENT_SCRIPT"},
        {"other subtype of -1", -1, 2, "ab<script>", "ZR_ACTIVE_CONTENT_SCRIPT"},
        {"past the default route's 1024 bytes", -2, -2, std::string(2000, 'x') + "<script>", nullptr},
    };
    for (const Route &r : routes) {
        SCOPED_TRACE(r.what);
        xeld_scan_result *result = Scan(r.bytes, r.type, r.subtype);
        if (r.name) {
            ASSERT_EQ(1, result->nr_virus_info);
            EXPECT_STREQ(r.name, result->virus_info_head->name);
            EXPECT_EQ(12u, result->virus_info_head->virus_type);
            EXPECT_EQ(8u, result->virus_info_head->major_type);
            EXPECT_EQ(12, result->status);
        } else {
            EXPECT_EQ(0, result->nr_virus_info);
            EXPECT_EQ(0, result->status);
        }
        xeld_event_free_scan_result(result);
    }
}

// The default route reads the first 1,024 bytes at every read unit and log mask: what ends by
// then is found, what starts at 1,024 is never read, and the verdict is the one of those bytes
// alone.
TEST_F(ActiveContent, TheDefaultRouteReadsTheFirstKilobyteAtEveryReadUnit) {
    for (size_t at = 1016; at <= 1050; ++at) {
        SCOPED_TRACE("script at " + std::to_string(at));
        const std::string page = std::string(at, 'x') + "<script src=//x/a.js>" + std::string(400, 'y');
        scan_test::PluginFile first_kilobyte(page.substr(0, 1024));
        const bool found = sapscan_scan_bin(first_kilobyte.plugin(), "", 0, 0, nullptr) > 0;
        EXPECT_TRUE(found || at > 1016);
        EXPECT_FALSE(found && at >= 1024);
        for (int mask : {0x1f, 0xff}) {
            for (int32_t unit : {INT32_MAX, 1, 7, 33, 4031}) {
                SCOPED_TRACE("mask " + std::to_string(mask) + ", read unit " + std::to_string(unit));
                LogCapture log(mask);
                sctrl_debug_read_unit = unit;
                xeld_scan_result *result = Scan(page, 29, 0);
                sctrl_debug_read_unit = INT32_MAX;
                EXPECT_EQ(found ? 12 : 0, result->status);
                xeld_event_free_scan_result(result);
            }
        }
    }
}

TEST_F(ActiveContent, AFullListStillGetsTheVerdict) {
    sctrl_virus_info_count = 0;
    xeld_scan_result *result = Scan(kScriptHtml, 28, 1);
    EXPECT_EQ(0, result->nr_virus_info);
    EXPECT_EQ(12, result->status);
    xeld_event_free_scan_result(result);
}

// A seek or read that fails in mid-file is no clean end: the object counts as unscannable, once,
// with an error node naming the offset, and the status stays 0 for the engine's scan; a finding
// made before the failure stands alone.
TEST_F(ActiveContent, AFailedReadCountsTheObjectUnscannable) {
    const std::string page = std::string(13000, 'x') + "<script>";
    struct Row {
        const char *what;
        int32_t type, subtype;
        std::string bytes;
        sk_file_plugin_options options;
        const char *text;  // of the error node; nullptr: none
        int32_t status;
    } rows[] = {
        // The encoding's read, then the first of the reading; the second fails.
        {"html, a read fails", 28, 1, page, {0, SK_FILE_OP_READ, -5, 2, 0},
         "active content: reading failed at offset 4032", 0},
        {"html, the seek fails", 28, 1, page, {0, SK_FILE_OP_SEEK, -5, 0, 0},
         "active content: reading failed at offset 0", 0},
        {"default route, the seek fails", -2, -2, page, {0, SK_FILE_OP_SEEK, -5, 0, 0},
         "active content: reading failed at offset 0", 0},
        {"pdf, a read fails", 6015, -1, "%PDF-1.4\n" + std::string(9000, ' '), {0, SK_FILE_OP_READ, -5, 1, 0},
         "active content: reading failed at offset 4032", 0},
        {"found before the failure", 28, 1, "<script>" + page, {0, SK_FILE_OP_READ, -5, 2, 0}, nullptr, 12},
        {"read to its end", 28, 1, page, {}, nullptr, 12},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        xeld_scan_result *result = Scan(row.bytes, row.type, row.subtype, &row.options);
        EXPECT_EQ(row.status, result->status);
        EXPECT_EQ(row.text ? 1 : 0, result->nr_unscannable);
        if (row.text) {
            ASSERT_EQ(1, result->nr_error_info);
            EXPECT_STREQ(row.text, result->error_info_head->message);
            EXPECT_EQ(-5, result->error_info_head->error_code);
            EXPECT_EQ(1u, log.Count(LOG_WARNING, "/scanned: reading failed at "));
        } else {
            EXPECT_EQ(0, result->nr_error_info);
        }
        xeld_event_free_scan_result(result);
    }
}

// A byte-order mark fixes the encoding: one reading. Without one, a start that sniffs as UTF-16
// is read as 8-bit text first and then again as UTF-16.
TEST_F(ActiveContent, HtmlIsReadAgainInTheSniffedEncoding) {
    struct Case {
        const char *what;
        std::string bytes;
        size_t readings;  // of the whole file
        bool found;
    } cases[] = {
        {"marked, clean", "\xFF\xFE" + Widen("<p>hello there</p>", 1), 1, false},
        {"unmarked, clean", Widen("<p>hello there</p>", 1), 2, false},
        // Found by the first reading already: its IE fork drops the NULs.
        {"unmarked, script", Widen("<p>hello there</p><script>", 1), 0, true},
        {"8-bit", "<p>hello there</p>", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        xeld_scan_result *result = Scan(c.bytes, 28, 1);
        EXPECT_EQ(c.readings, log.Count("scna_file() EOF: scan_buf()"));
        EXPECT_EQ(c.found ? 12 : 0, result->status);
        EXPECT_EQ(c.found ? 0u : 1u, log.Count("no active content in HTML"));
        xeld_event_free_scan_result(result);
    }
}

TEST_F(ActiveContent, EncodingFromTheMarkOrTheSniffer) {
    struct Case {
        std::string bytes;
        int result, encoding;
    } cases[] = {
        {"\xEF\xBB\xBF<p>", 0, 0},
        {"\xFF\xFE" + Widen("<p>", 1), 1, 1},
        {"\xFE\xFF" + Widen("<p>", 2), 2, 2},
        {Widen("<p>hello there</p>", 1), 0, 1},
        {"<p>hello there</p>", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        scan_test::PluginFile file(c.bytes);
        int encoding = -5;
        EXPECT_EQ(c.result, sapscan_get_encoding(file.plugin(), &encoding)) << c.bytes;
        EXPECT_EQ(c.encoding, encoding) << c.bytes;
    }
}

}  // namespace
