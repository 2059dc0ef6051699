// Scan requests asking for content inspection, through the loaded module over real files: the data
// type the engine gives each file picks its inspection route, and a finding is the request's
// verdict (status 12 with its name), which a request with a dispatch result keeps to its sender.
#include "scan_request_fixture.h"
#include "scanctrl_scan.h"
#include "xeld_scan_fixtures.h"

using namespace module_test;

namespace {

TEST_F(ScanRequestTest, ContentInspectionFindsActiveContent) {
    Configure();
    const struct {
        const char *file;
        std::string bytes;
        const char *finding;  // nullptr: nothing found, the engine scans the file
        const char *line;
    } rows[] = {
        {"page.html", xeld_test::ScriptHtml(), "ZR_ACTIVE_CONTENT_JAVASCRIPT_HTML",
         "am_engine_scanfile_local(): found active content in HTML = 1"},
        {"doc.pdf", xeld_test::ScriptPdf(), "ZR_ACTIVE_CONTENT_SCRIPT_PDF",
         "am_engine_scanfile_local(): found active content in PDF"},
        {"image.gif", xeld_test::Gifar(), "ZR_ACTIVE_CONTENT_GIFAR",
         "am_engine_scanfile_local(): found active content gifar in GIF = 1"},
        {"plain.gif", xeld_test::Gif(), nullptr, nullptr},
    };
    const uint32_t options = XELD_SCAN_OPT_ACTIVE_CONTENT | XELD_SCAN_OPT_REFINE_DATA_TYPE;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = File(row.file, row.bytes);
        const int32_t status = row.finding ? SCTRL_STATUS_ACTIVE_CONTENT : SCTRL_STATUS_CLEAN;

        xeld_scan_request *q = Request(path);
        q->option = options;
        const Reply sync = Scan(XELD_EVENT_SCANENGINE_SCAN_SYNC, q);
        // A verdict that ends the scan without actions returns 14; the answer is filled all the same.
        EXPECT_EQ(row.finding ? 14 : 0, sync.status);
        ASSERT_TRUE(sync.has_dispatch);
        EXPECT_EQ(status, sync.data.scan_status);
        EXPECT_EQ(1, sync.data.engine_scanned);
        EXPECT_EQ(1, sync.action);
        if (row.line) {
            EXPECT_EQ(1u, log_.Count(LOG_NOTICE, row.line));
        }

        // The same request answered with its result attached shows the finding itself.
        q = Request(path);
        q->option = options;
        const Reply attached = Scan(XELD_EVENT_SCANENGINE_SCAN_GET_RESULT, q, false);
        ASSERT_TRUE(attached.attached);
        EXPECT_EQ(status, attached.attached_status);
        EXPECT_EQ(0, attached.attached_send);
        if (row.finding) {
            ASSERT_EQ(1u, attached.findings.size());
            EXPECT_EQ(row.finding, attached.findings[0].name);
            EXPECT_EQ(12u, attached.findings[0].kind);
            EXPECT_EQ(8u, attached.findings[0].major);
        } else {
            EXPECT_TRUE(attached.findings.empty());
        }
    }
    Barrier(0);  // no finding went to the agent bridge
}

}  // namespace
