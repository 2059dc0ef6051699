// Behaviour-monitoring and application-detection reports: construction, rows, release of
// everything they own (AddressSanitizer finds what is left), and failed allocations.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "xeld_alloc.h"
#include "xeld_feedback.h"

namespace {

// Compares raw bytes, padding included. That is why the reference record is cleared with memset,
// which also sets the padding, and why this suits plain C structures only.
template <typename Record>
bool all_zero(const Record *r) {
    Record zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&zero, r, sizeof zero) == 0;
}

TEST(BmReportTest, NewIsZeroAndFreeReleasesEveryText) {
    xeld_bm_report_event_t *r = xeld_event_bm_report_new();
    ASSERT_NE(nullptr, r);
    EXPECT_TRUE(all_zero(r));
    // Holds the addresses of the members, so that one loop can give each its own heap text. A text
    // the release function forgets then shows up as a leak. A text member added to the record
    // needs an entry here and a new count below.
    char **texts[] = {
        &r->policy_id, &r->section_id, &r->infected_file_path, &r->command_line, &r->target,
        &r->user_name, &r->group_name, &r->file_md5, &r->file_sha1, &r->file_sha256, &r->cve,
        &r->mitre, &r->malware_name, &r->extra_text_1, &r->extra_text_2, &r->extra_text_3,
        &r->obj_command_line, &r->obj_process_user_name, &r->target_md5, &r->target_sha1,
        &r->target_sha256, &r->process_chain_info,
    };
    EXPECT_EQ(22u, sizeof texts / sizeof texts[0]);
    for (char **text : texts)
        *text = strdup("text");
    // These two are character arrays inside the record, so they are copied into and not freed
    // separately. In the application-detection report engine_version is a pointer instead.
    strcpy(r->uuid, XELD_LOCAL_VM_ID);
    strcpy(r->engine_version, "12.500.1008");
    xeld_event_bm_report_free(r);
    xeld_event_bm_report_free(nullptr);
}

TEST(BmReportTest, NewFailsCleanly) {
    // Zero successes makes the very first allocation fail, which is the record itself.
    xeld_test_fail_allocation(0);
    EXPECT_EQ(nullptr, xeld_event_bm_report_new());
    EXPECT_TRUE(xeld_test_allocation_failed());
}

TEST(AdcReportTest, NewIsEmptyAndRowsAreOwnedCopies) {
    xeld_adc_report_event_s *r = xeld_event_adc_report_new();
    ASSERT_NE(nullptr, r);
    EXPECT_TRUE(all_zero(r));
    std::string program = "/usr/bin/python3";
    for (int i = 0; i < 5; i++) {
        // This string is gone at the end of each pass, so the check on row 4 after the loop holds
        // only if the row made its own copy.
        std::string target = "/srv/t" + std::to_string(i);
        ASSERT_EQ(0, xeld_event_adc_report_add_item(r, program.c_str(), target.c_str()));
    }
    // Missing texts still make a row: the count goes from 5 to 6 and both members stay NULL.
    ASSERT_EQ(0, xeld_event_adc_report_add_item(r, nullptr, nullptr));
    ASSERT_EQ(6, r->item_count);
    EXPECT_NE(program.c_str(), r->items[0]->attacking_program);
    EXPECT_STREQ("/usr/bin/python3", r->items[4]->attacking_program);
    EXPECT_STREQ("/srv/t4", r->items[4]->target);
    EXPECT_EQ(nullptr, r->items[5]->attacking_program);
    EXPECT_EQ(nullptr, r->items[5]->target);
    for (char **text : {&r->infected_file_path, &r->command_line, &r->policy_id, &r->engine_version,
                        &r->pattern_version})
        *text = strdup("text");
    xeld_event_adc_report_free(r);
    xeld_event_adc_report_free(nullptr);
}

// Each allocation of a row in turn fails: -1, the report keeps its rows, nothing leaks.
TEST(AdcReportTest, AddItemFailsCleanly) {
    xeld_adc_report_event_s *r = xeld_event_adc_report_new();
    ASSERT_EQ(0, xeld_event_adc_report_add_item(r, "a", "b"));
    // Remembered to show that a failed add leaves the row array where it was, not just its count.
    xeld_adc_report_item **items = r->items;
    // Each pass allows one more allocation, and the same report is used throughout. The first pass
    // without a failure adds the second row and ends the loop.
    for (int successes = 0;; successes++) {
        xeld_test_fail_allocation(successes);
        int result = xeld_event_adc_report_add_item(r, "program", "target");
        if (!xeld_test_allocation_failed()) {
            EXPECT_EQ(0, result);
            EXPECT_EQ(2, r->item_count);
            EXPECT_STREQ("target", r->items[1]->target);
            break;
        }
        EXPECT_EQ(-1, result) << successes;
        EXPECT_EQ(1, r->item_count);
        EXPECT_EQ(items, r->items);
        EXPECT_STREQ("a", r->items[0]->attacking_program);
    }
    // The last pass set up a failure that was never reached. It is switched off here so that it
    // cannot strike a later allocation.
    xeld_test_fail_allocation(-1);
    EXPECT_EQ(-1, xeld_event_adc_report_add_item(nullptr, "a", "b"));
    xeld_event_adc_report_free(r);
}

TEST(AdcReportTest, NewFailsCleanly) {
    xeld_test_fail_allocation(0);
    EXPECT_EQ(nullptr, xeld_event_adc_report_new());
}

}  // namespace
