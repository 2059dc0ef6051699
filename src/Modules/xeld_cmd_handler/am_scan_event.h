// Scan result events: each detection of a scan result (event 0x132006 from scan control) becomes
// one AntiMalwareEvent record of the agent on the am channel. The bridge keeps nothing of a
// result; the event's last release frees it.
#pragma once

#include <stdint.h>

#include "xeld_event.h"
#include "xeld_scan.h"

namespace KvaPluginAm {
class CSqlAmEvent;
}

// The event's payload is the scan result, read and never changed; an event without one is ignored.
void handle_am_event(xeld_event *event);

// Fills the VM id and the record from the result and one of its detections: 0, or -1 with nothing
// filled when either is missing.
int convert_am_event(const xeld_scan_result *result, const xeld_scan_virus_info *virus, KvAm_VmId vm_id,
                     KvaPluginAm::CSqlAmEvent &record);

// The agent's action code for a daemon action code of a scan of that profile.
int convert_scan_action(uint8_t action, uint16_t profile);
