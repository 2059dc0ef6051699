// Event channels to the agent and the senders on them. evtChannelLock is held for each whole send
// attempt (connect, header, body), so a slow agent holds up every sender of the process.
#include "am_event_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <glib.h>
#include <wx/mstream.h>

#include "am_event.h"
#include "brakk_adc_event.h"
#include "cmd_handler_globals.h"
#include "im_entity.h"
#include "xeld_log.h"

namespace {

const int kTimeoutS = 30;   // receive and send time-out of a connected channel

// Called with evtChannelLock held: the line carries the counter's value at the time.
void LogCouldNotSend(int32_t code, const char *uuid) {
    XELD_LOG(LOG_ERR, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", code,
             (int)evtChannels.seq, uuid);
}

int &ChannelSlot(const char *channel) {
    return channel && strcmp(channel, KVAM_EVT_CHANNEL_AC) == 0 ? evtChannels.ac_fd : evtChannels.am_fd;
}

int GiveUp(int &slot, int error) {
    XELD_LOG(LOG_ERR, "[AMEVENTIPC] amsocket connect failed errno=%d %s", error, strerror(error));
    if (slot >= 0) close(slot);
    slot = -1;
    return -1;
}

// The events carry paths, hashes and process chains: only root or the daemon's own user may be
// the listener. The credentials are those the listener had when it called listen.
bool PeerAllowed(int fd, uid_t *uid) {
    struct ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
        *uid = (uid_t)-1;
        return false;
    }
    *uid = cred.uid;
    return cred.uid == 0 || cred.uid == geteuid();
}

void SetTimeout(int fd, int option, const char *failed) {
    const struct timeval timeout = {kTimeoutS, 0};
    if (setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) != 0)
        XELD_LOG(LOG_ERR, "[AMEVENTIPC] setsockopt() %s failed: %s", failed, strerror(errno));
}

// The record's XML (options word 0, flag clear) as UTF-8 on channel am. The writer produces UTF-8
// bytes, so they are sent as written, without a round trip through a wide text.
int SendRecord(const char *vm_id, int32_t code, const KvaCore::XMLObject &record) {
    wxMemoryOutputStream text;
    if (!record.ToXML(text, 0, false)) {
        XELD_LOG(LOG_ERR, "[AMEVENTIPC] event_code: %d: the record could not be written as XML", code);
        return -1;
    }
    return kvamipc_evt_sync(vm_id, code, text.GetOutputStreamBuffer()->GetBufferStart(), (uint32_t)text.GetLength(),
                            KVAM_EVT_CHANNEL_AM);
}

// A text body is its bytes without the NUL.
int SendText(const char *vm_id, int32_t code, const char *text, const char *channel) {
    return kvamipc_evt_sync(vm_id, code, text, text ? (uint32_t)strlen(text) : 0, channel);
}

// Writes every byte of the parts, in order, in as few system calls as the socket allows: partial
// writes are continued and EINTR repeated. written counts the bytes that went out. Positive when
// all went, 0 when the socket took nothing, -1 on another error (errno kept).
int WriteParts(int fd, struct iovec *parts, size_t count, size_t *written) {
    size_t left = 0;
    for (size_t i = 0; i < count; i++) left += parts[i].iov_len;
    *written = 0;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    while (left > 0) {
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        if ((size_t)n < left) XELD_LOG(LOG_ERR, "[AMEVENTIPC] evt_sync() write: %d <= %d", (int)n, (int)left);
        left -= (size_t)n;
        *written += (size_t)n;
        // Skip what went out: whole parts first, then into the part that was cut.
        size_t done = (size_t)n;
        while (msg.msg_iovlen > 0 && done >= msg.msg_iov[0].iov_len) {
            done -= msg.msg_iov[0].iov_len;
            msg.msg_iov++;
            msg.msg_iovlen--;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov[0].iov_base = (char *)msg.msg_iov[0].iov_base + done;
            msg.msg_iov[0].iov_len -= done;
        }
    }
    return 1;
}

}  // namespace

extern "C" {

int kvam_evt_connect(const char *channel) {
    std::lock_guard<std::recursive_mutex> hold(evtChannelLock);   // nests in the sender's
    int &slot = ChannelSlot(channel);
    if (slot >= 0) return slot;

    const std::string path = std::string("../") + XELD_EVENT_SOCKET_PREFIX + (channel ? channel : KVAM_EVT_CHANNEL_AM);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return GiveUp(slot, ENAMETOOLONG);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // Close-on-exec, so that scripts the daemon runs do not inherit the channel.
    slot = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot < 0) return GiveUp(slot, errno);
    const time_t start = time(nullptr);
    // AF_UNIX connects at once or fails; EAGAIN (the listener's backlog is full) is retried.
    while (connect(slot, (const struct sockaddr *)&addr, sizeof addr) != 0) {
        const int error = errno;
        if (error == ECONNREFUSED || error == ENOENT) return GiveUp(slot, error);
        const time_t now = time(nullptr);
        if (now > start + 1) return GiveUp(slot, error);
        const long left = (long)(start + 1 - now);
        XELD_LOG(LOG_ERR, "[AMEVENTIPC] retry connect to amsocket %ld seconds left", left);
        g_usleep((gulong)left * G_USEC_PER_SEC + 100 * 1000);
    }

    uid_t uid;
    if (!PeerAllowed(slot, &uid)) {
        XELD_LOG(LOG_ERR, "[AMEVENTIPC] amsocket peer uid=%u refused on %s", (unsigned)uid, path.c_str());
        close(slot);
        slot = -1;
        return -1;
    }
    const int flags = fcntl(slot, F_GETFL);
    if (flags >= 0) fcntl(slot, F_SETFL, flags & ~O_NONBLOCK);
    SetTimeout(slot, SO_RCVTIMEO, "SO_RCVTIMEO");
    SetTimeout(slot, SO_SNDTIMEO, "SO_SNDTIMEO");
    XELD_LOG(LOG_ERR, "[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", slot, path.c_str());
    return slot;
}

int kvamipc_evt_sync(const char *vm_id, int32_t code, const void *body, uint32_t length, const char *channel) {
    KvAmRqHdr hdr;
    memset(&hdr, 0, sizeof hdr);
    if (vm_id)
        strncpy(hdr.vm_id, vm_id, sizeof hdr.vm_id - 1);
    else
        hdr.flags = KVAM_RQ_FLAG_IS_GLOBAL;
    if (!body) length = 0;   // a header never announces bytes that do not follow
    const char *uuid = vm_id ? hdr.vm_id : "global";

    int rc = -1;
    for (int attempt = 0; attempt < 2; attempt++) {
        std::lock_guard<std::recursive_mutex> hold(evtChannelLock);
        const int fd = kvam_evt_connect(channel);
        if (fd < 0) {
            LogCouldNotSend(code, uuid);
            return rc;
        }
        // A number is taken only for an attempt that has a connection to write on.
        hdr.version = 1;
        hdr.seq = evtChannels.seq++;
        hdr.code = code;
        hdr.data_len = length;
        // Header and body go out together, header first: one system call and one wake-up of the
        // agent per event, where a write for each part costs two of each.
        struct iovec parts[2] = {{&hdr, sizeof hdr}, {const_cast<void *>(body), length}};
        size_t written = 0;
        rc = WriteParts(fd, parts, length > 0 ? 2 : 1, &written);
        if (rc > 0) return length > 0 ? (int)length : (int)sizeof hdr;   // the last part's length
        const int error = errno;
        if (written < sizeof hdr)
            XELD_LOG(LOG_ERR, "[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", (int)hdr.seq, error,
                     strerror(error));
        else
            XELD_LOG(LOG_ERR, "[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)", (int)hdr.seq,
                     error, strerror(error));
        close(fd);
        ChannelSlot(channel) = -1;
    }
    std::lock_guard<std::recursive_mutex> hold(evtChannelLock);
    LogCouldNotSend(code, uuid);
    return rc;
}

int do_write(int fd, const void *bytes, int length) {
    if (length < 1) return 0;
    struct iovec part = {const_cast<void *>(bytes), (size_t)length};
    size_t written = 0;
    const int rc = WriteParts(fd, &part, 1, &written);
    return rc > 0 ? length : rc;
}

int do_read(int fd, void *buffer, int length) {
    char *p = (char *)buffer;
    int left = length;
    while (left > 0) {
        const ssize_t n = recv(fd, p, (size_t)left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (n < left) XELD_LOG(LOG_ERR, "[AMEVENTIPC] evt_sync() read: %d <= %d", (int)n, left);
        p += n;
        left -= (int)n;
    }
    return 0;
}

int kvam_agentEvent(const char *vm_id, const char *text, const char *channel) {
    return SendText(vm_id, KvAmEvtHdr::AGENT_EVENT, text, channel);
}

int kvam_agentSysEvent(const char *text) {
    return SendText(nullptr, KvAmEvtHdr::AGENT_EVENT, text, KVAM_EVT_CHANNEL_AM);
}

int kvam_amEvent(const char *vm_id, KvaPluginAm::CSqlAmEvent &record) {
    return SendRecord(vm_id, KvAmEvtHdr::AM_EVENT, record);
}

int kvam_imEvents(const char *vm_id, KvaPluginIm::CSqlEntity &record) {
    return SendRecord(vm_id, KvAmEvtHdr::IM_EVENTS, record);
}

int kvam_im_scan_complete(const char *vm_id) {
    return kvamipc_evt_sync(vm_id, KvAmEvtHdr::IM_SCAN_COMPLETE, nullptr, 0, KVAM_EVT_CHANNEL_AM);
}

int kvam_acEvent(const char *vm_id, const void *bytes, uint32_t length) {
    return kvamipc_evt_sync(vm_id, KvAmEvtHdr::AC_EVENT, bytes, length, KVAM_EVT_CHANNEL_AC);
}

int kvam_ac_scan_complete(const char *vm_id) {
    return kvamipc_evt_sync(vm_id, KvAmEvtHdr::AC_SCAN_COMPLETE, nullptr, 0, KVAM_EVT_CHANNEL_AC);
}

int kvam_rtimEvent(const char *vm_id, const void *bytes, uint32_t length) {
    return kvamipc_evt_sync(vm_id, KvAmEvtHdr::RTIM_EVENT, bytes, length, KVAM_EVT_CHANNEL_AM);
}

int kvam_bmEvent(const char *vm_id, KvaPluginAm::CSqlBrakkEvent &record) {
    return SendRecord(vm_id, KvAmEvtHdr::BM_EVENT, record);
}

int kvam_suspiciousEvent(const char *vm_id, const char *text) {
    return SendText(vm_id, KvAmEvtHdr::SUSPICIOUS_EVENT, text, KVAM_EVT_CHANNEL_AM);
}

int kvam_adcEvent(const char *vm_id, const char *text) {
    return SendText(vm_id, KvAmEvtHdr::ADC_EVENT, text, KVAM_EVT_CHANNEL_AM);
}

int kvam_imEvent2(const char *vm_id, int32_t code, const void *bytes, uint32_t length) {
    return kvamipc_evt_sync(vm_id, code, bytes, length, KVAM_EVT_CHANNEL_AM);
}

int kvam_ac_inv_report(const char *vm_id, int32_t code, const void *bytes, uint32_t length) {
    return kvamipc_evt_sync(vm_id, code, bytes, length, KVAM_EVT_CHANNEL_AM);
}

}  // extern "C"
