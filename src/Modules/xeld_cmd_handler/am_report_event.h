// Behaviour-monitoring (0x132012) and application-detection (0x132019) reports: each becomes
// agent records on the am channel, code 17 and code 23. The reports are read, never changed;
// the event's last release frees them.
#pragma once

#include <string>
#include <vector>

#include "xeld_event.h"
#include "xeld_feedback.h"

namespace KvaPluginAm {
class CSqlBrakkEvent;
}

// 0 once sent; -1 without payload; otherwise the sender's result (0 or negative).
int handle_bm_report(xeld_event *event);
int convert_bm_event(const xeld_bm_report_event_t *report, KvAm_VmId vm_id, KvaPluginAm::CSqlBrakkEvent &record);

// -1 without payload; the first negative send result (the rest is not sent); else the last
// send's result, 0 when nothing was sent.
int handle_adc_report(xeld_event *event);
// Appends the whole record's XML, then each item's, in the process locale's encoding.
int convert_adc_event(const xeld_adc_report_event_s *report, KvAm_VmId vm_id, std::vector<std::string> &texts);

// The agent's action code for a daemon action code of either report.
int convert_report_action(uint32_t action);
