// Behaviour-monitoring and application-detection reports: construction and release. The
// application-detection report keeps its rows in an array it grows one row at a time.
#include <stdlib.h>

#include <array>

#include "xeld_alloc.h"
#include "xeld_feedback.h"

namespace {

// The 22 texts a behaviour-monitoring report owns.
auto bm_texts(xeld_bm_report_event_t *r) {
    // Holds the addresses of the fields, not their values. xeld_event_bm_report_free releases
    // exactly what is listed, so a new owned text has to be added here or it leaks.
    return std::array{
        &r->policy_id, &r->section_id, &r->infected_file_path, &r->command_line, &r->target,
        &r->user_name, &r->group_name, &r->file_md5, &r->file_sha1, &r->file_sha256, &r->cve,
        &r->mitre, &r->malware_name, &r->extra_text_1, &r->extra_text_2, &r->extra_text_3,
        &r->obj_command_line, &r->obj_process_user_name, &r->target_md5, &r->target_sha1,
        &r->target_sha256, &r->process_chain_info,
    };
}

auto adc_texts(xeld_adc_report_event_s *r) {
    return std::array{&r->infected_file_path, &r->command_line, &r->policy_id, &r->engine_version,
                      &r->pattern_version};
}

// Also takes a half-built row, as xeld_event_adc_report_add_item hands over after a failed copy:
// free ignores a NULL text.
void free_adc_item(xeld_adc_report_item *item) {
    if (item == NULL)
        return;
    free(item->attacking_program);
    free(item->target);
    free(item);
}

}  // namespace

xeld_bm_report_event_t *xeld_event_bm_report_new(void) {
    return static_cast<xeld_bm_report_event_t *>(xeld_calloc(1, sizeof(xeld_bm_report_event_t)));
}

void xeld_event_bm_report_free(void *report) {
    xeld_bm_report_event_t *r = static_cast<xeld_bm_report_event_t *>(report);
    if (r == NULL)
        return;
    // The array points into the report itself, so the texts go before the report.
    for (char **text : bm_texts(r))
        free(*text);
    free(r);
}

xeld_adc_report_event_s *xeld_event_adc_report_new(void) {
    return static_cast<xeld_adc_report_event_s *>(xeld_calloc(1, sizeof(xeld_adc_report_event_s)));
}

// Appends one row holding its own copies of both texts. Returns 0, or -1 with the report
// unchanged, since nothing in it is written until every allocation has succeeded.
int xeld_event_adc_report_add_item(xeld_adc_report_event_s *report, const char *attacking_program,
                                   const char *target) {
    if (report == NULL)
        return -1;
    xeld_adc_report_item *item = static_cast<xeld_adc_report_item *>(xeld_calloc(1, sizeof(xeld_adc_report_item)));
    if (item == NULL)
        return -1;
    item->attacking_program = xeld_strdup(attacking_program);
    item->target = xeld_strdup(target);
    size_t count = static_cast<size_t>(report->item_count);
    xeld_adc_report_item **items = static_cast<xeld_adc_report_item **>(
        xeld_calloc(count + 1, sizeof(xeld_adc_report_item *)));
    // A NULL argument is a legal empty text; only a NULL copy of a non-NULL argument counts as a
    // failure.
    if ((attacking_program != NULL && item->attacking_program == NULL) ||
        (target != NULL && item->target == NULL) || items == NULL) {
        free(items);
        free_adc_item(item);
        return -1;
    }
    // Moves the row pointers, not the rows. With two rows, a three-entry array takes both, the new
    // row lands at index 2 and item_count becomes 3; then only the old array is freed, because its
    // rows live on in the new one.
    for (size_t i = 0; i < count; i++)
        items[i] = report->items[i];
    items[count] = item;
    free(report->items);
    report->items = items;
    report->item_count++;
    return 0;
}

void xeld_event_adc_report_free(void *report) {
    xeld_adc_report_event_s *r = static_cast<xeld_adc_report_event_s *>(report);
    if (r == NULL)
        return;
    // Rows go first, as the array holds the only pointers used to reach them.
    for (int32_t i = 0; i < r->item_count; i++)
        free_adc_item(r->items[i]);
    free(r->items);
    for (char **text : adc_texts(r))
        free(*text);
    free(r);
}
