// Event channels to the agent: the agent listens on "../event_socket_am" and "../event_socket_ac"
// and the bridge writes each event as a KvAmRqHdr and a body. Every send holds evtChannelLock for
// its whole attempt; the lock guards both cached descriptors and the one sequence counter.
#pragma once

#include <stdint.h>

#include "xeld_cmd_handler.h"

namespace KvaPluginAm {
class CSqlAmEvent;
class CSqlBrakkEvent;
}  // namespace KvaPluginAm
namespace KvaPluginIm {
class CSqlEntity;
}

// Channel names; any name but "ac" shares the am channel's descriptor.
#define KVAM_EVT_CHANNEL_AM "am"
#define KVAM_EVT_CHANNEL_AC "ac"

// Event codes of the channels, in the header's code field.
struct KvAmEvtHdr {
    enum EvtType : int32_t {
        AGENT_EVENT = 1,        // an agent event text
        AM_EVENT = 2,           // AntiMalwareEvent XML
        IM_EVENTS = 3,          // integrity-monitoring record XML
        IM_SCAN_COMPLETE = 4,   // no body
        AC_EVENT = 7,           // application-control bytes, on ac
        AC_SCAN_COMPLETE = 8,   // no body, on ac
        RTIM_EVENT = 15,
        BM_EVENT = 17,          // AntiMalwareBrakkEvent XML
        SUSPICIOUS_EVENT = 22,
        ADC_EVENT = 23,
    };
};

// C names, so that tests reach them in the loaded module with dlsym. A VM id of NULL marks an
// event that concerns no VM (flag is_global, 48 zero bytes). Every sender returns what
// kvamipc_evt_sync returns: positive once the whole event was written, 0 or -1 when it was not.
extern "C" {

// The channel's cached descriptor, or a new connection to a listener of uid 0 or the daemon's
// own; -1 when there is none. Called with evtChannelLock held.
int kvam_evt_connect(const char *channel);
// One event: at most two attempts, the second on a new connection with a new sequence number.
int kvamipc_evt_sync(const char *vm_id, int32_t code, const void *body, uint32_t length, const char *channel);
// Writes every byte (partial writes continued, EINTR repeated): positive when all were written, 0
// when the socket took nothing or length is below 1, -1 on another error (errno kept).
int do_write(int fd, const void *bytes, int length);
// Reads until length bytes are there or the stream ends or fails; 0 in every case. The agent never
// answers on an event channel, so nothing calls it.
int do_read(int fd, void *buffer, int length);

int kvam_agentEvent(const char *vm_id, const char *text, const char *channel);
int kvam_agentSysEvent(const char *text);
int kvam_amEvent(const char *vm_id, KvaPluginAm::CSqlAmEvent &record);
int kvam_imEvents(const char *vm_id, KvaPluginIm::CSqlEntity &record);
int kvam_im_scan_complete(const char *vm_id);
int kvam_acEvent(const char *vm_id, const void *bytes, uint32_t length);
int kvam_ac_scan_complete(const char *vm_id);
int kvam_rtimEvent(const char *vm_id, const void *bytes, uint32_t length);
int kvam_bmEvent(const char *vm_id, KvaPluginAm::CSqlBrakkEvent &record);
int kvam_suspiciousEvent(const char *vm_id, const char *text);
int kvam_adcEvent(const char *vm_id, const char *text);
// The integrity-monitoring events 18 to 21, with the caller's code.
int kvam_imEvent2(const char *vm_id, int32_t code, const void *bytes, uint32_t length);
// The caller's code on channel am; its caller passes no VM.
int kvam_ac_inv_report(const char *vm_id, int32_t code, const void *bytes, uint32_t length);
}
