// The feedback, report and behaviour records travel as event payloads: the last release of the
// event frees each through its release function, with all it owns, once.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cJSON.h>

#include "behavior_fixtures.h"
#include "sk_ioplugin.h"
#include "xeld_behavior.h"
#include "xeld_event.h"
#include "xeld_feedback.h"

namespace {

namespace fx = behavior_fixture;

// Sends nothing: a retained reference stands for a delivery in progress.
void carry(void *payload, xeld_release_func release) {
    // The event starts with one reference and the retain adds a second, so the first release below
    // returns 1 and must leave the payload alone. The second returns 0 and is the one that calls
    // the release function.
    xeld_event *event = xeld_event_alloc(0);
    ASSERT_NE(nullptr, event);
    // From here the event owns the payload. Callers must not touch or free it once carry returns.
    event->payload = payload;
    event->payload_release = release;
    xeld_event_retain(event);
    EXPECT_EQ(1, xeld_event_release(event));
    EXPECT_EQ(0, xeld_event_release(event));  // AddressSanitizer reports whatever stays
}

TEST(PayloadEventTest, FeedbackAndReports) {
    auto *feedback = static_cast<xeld_feedback_metadata *>(calloc(1, sizeof(xeld_feedback_metadata)));
    feedback->event_guid = strdup("guid");
    feedback->detection_time = strdup("1700000000");
    // This record holds its process chain as a cJSON tree, while the behaviour-monitoring report
    // below holds it as plain text. The two release functions therefore have different work to do
    // for the same member name.
    feedback->process_chain_info = cJSON_Parse(R"({"process_chain_info":[]})");
    feedback->orve_info = strdup("{}");
    feedback->qox_info = strdup("{}");
    carry(feedback, xeld_event_free_feedback_metadata);

    xeld_bm_report_event_t *bm = xeld_event_bm_report_new();
    bm->policy_id = strdup("policy");
    bm->process_chain_info = strdup("{}");
    carry(bm, xeld_event_bm_report_free);

    xeld_adc_report_event_s *adc = xeld_event_adc_report_new();
    ASSERT_EQ(0, xeld_event_adc_report_add_item(adc, "/usr/bin/perl", "/etc/shadow"));
    adc->engine_version = strdup("1.2");
    carry(adc, xeld_event_adc_report_free);

    xeld_qox_input_t *qox = xeld_event_parse_json_to_qox_input_t(R"({"triggerer":"t","objectInfo":{"objectUrl":"u"}})");
    ASSERT_NE(nullptr, qox);
    // The parser does not fill event_guid, so it is set by hand to give the release function one
    // more text to free.
    qox->event_guid = strdup("guid");
    carry(qox, xeld_event_free_qox_input_t);
}

// The count lives outside the test because the release callback is a plain function pointer, and a
// lambda that captures locals cannot convert to one.
int plugin_releases = 0;

TEST(PayloadEventTest, BehaviourPayloads) {
    xeld_process_exec_pre_t *pre = XELDProcessExecPreAlloc();
    pre->subject = fx::process(1);
    pre->tag = fx::tags(3);
    carry(pre, XELDProcessExecPreFree);

    xeld_process_suspicious_t *suspicious = XELDProcessSuspiciousAlloc();
    suspicious->owner = fx::process(2);
    // Each type value names the kind of object stored beside it. Keep the pairs in step when
    // changing either one.
    suspicious->srcType = XELD_OBJECT_TYPE_NETCONN;
    suspicious->sourceObject = fx::netconn();
    suspicious->targetType = XELD_OBJECT_TYPE_TAG;
    suspicious->targetObject = fx::tags(2);
    suspicious->header.data = strdup("attached");
    carry(suspicious, XELDProcessSuspiciousFree);

    xeld_dnsquery_event_t *dns = XELDDNSQueryEventAlloc();
    dns->object = fx::dnsquery();
    carry(dns, XELDDNSQueryEventFree);

    // The file event's plug-in, which its scan request points to as well, goes once.
    plugin_releases = 0;
    // The allocator also supplies scan_request, which is written to below without being allocated
    // here.
    xeld_file_common_t *file = XELDFileCommonAlloc();
    file->header.ioplugin = static_cast<SKIOPlugIn *>(calloc(1, sizeof(SKIOPlugIn)));
    file->header.ioplugin->cf_Size = sizeof(SKIOPlugIn);
    file->header.ioplugin->cf_Release = [](SKIOPlugIn *p) {
        plugin_releases++;
        free(p);
    };
    file->scan_request->ioplugin = file->header.ioplugin;
    file->scan_request->path = strdup("/srv/a");
    file->subject = fx::process(3);
    carry(file, XELDFileCommonFree);
    // A release through both pointers would count 2 and free the block twice.
    EXPECT_EQ(1, plugin_releases);
}

}  // namespace
