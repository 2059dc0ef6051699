// wx log bridge: wx messages become daemon log lines at severity 2. The daemon line carries its
// own time and source, so the bridge's formatter passes the bare message on.
#include "xeld_log_bridge.h"

#include "xeld_log.h"

namespace {

class BareFormatter : public wxLogFormatter {
public:
    wxString Format(wxLogLevel, const wxString &msg, const wxLogRecordInfo &) const override { return msg; }
};

}  // namespace

CXeldLog::CXeldLog() { delete SetFormatter(new BareFormatter); }

CXeldLog::~CXeldLog() {}

// wx knows no main thread in the daemon, so every thread's message arrives here on that thread:
// a thread that muted its wx messages is asked here.
void CXeldLog::DoLogText(const wxString &text) {
    if (!XELD_LOG_ENABLED(LOG_CRIT) || xeld_log_wx_muted()) return;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    XELD_LOG(LOG_CRIT, "%s", utf8.data());
}

// wx keeps its target, switch, level and verbosity in plain process-wide variables that every
// wx message reads without a lock, so they are written before any thread that logs through wx.
void xeld_log_bridge_start(void) {
    delete wxLog::SetActiveTarget(new CXeldLog);
    wxLog::EnableLogging(true);
    wxLog::SetVerbose(true);
    wxLog::SetLogLevel(wxLOG_Info);
}

void xeld_log_bridge_announce(void) { wxLogInfo("wxLogging has been initialized entering main loop"); }

void xeld_log_bridge_flush(void) { wxLog::FlushActive(); }

void xeld_log_bridge_stop(void) {
    wxLog::FlushActive();
    delete wxLog::SetActiveTarget(nullptr);
}
