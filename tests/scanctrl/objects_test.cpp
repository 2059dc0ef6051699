// The small services of the scan-control objects: the module-wide largest file size swapped with
// its previous value, and the two operations this platform does not support.
#include <gtest/gtest.h>

#include "scanctrl_objects.h"
#include "xeld_log_capture.h"

namespace {

TEST(ScanControlServices, MaxFileScanSizeIsSwapped) {
    EXPECT_EQ(0u, sctrl_get_max_file_scan_size());
    EXPECT_EQ(0u, sctrl_set_max_file_scan_size(40));
    EXPECT_EQ(40u, sctrl_set_max_file_scan_size(7));
    EXPECT_EQ(7u, sctrl_get_max_file_scan_size());
}

TEST(ScanControlServices, UnsupportedOperationsAnswerWithTheirLines) {
    LogCapture log;
    xeld_scan_result result = {};
    EXPECT_EQ(-1, sctrl_process_suspicious_event(nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "[SCANCTRL] Invalid input: sresult is NULL"));
    EXPECT_EQ(0, sctrl_process_suspicious_event(&result));
    EXPECT_EQ(1u, log.Count(LOG_WARNING, "[SCANCTRL] Function not supported on this platform"));
    EXPECT_EQ(nullptr, sctrl_convert_scan_result_to_feedback_metadata(nullptr));
    EXPECT_EQ(1u, log.Count(LOG_ERR, "[SCANCTRL] Invalid input: scan result is NULL"));
    xeld_feedback_metadata *record = sctrl_convert_scan_result_to_feedback_metadata(&result);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(1u, log.Count(LOG_WARNING, "[SCANCTRL] Conversion not supported on this platform"));
    xeld_event_free_feedback_metadata(record);
}

}  // namespace
