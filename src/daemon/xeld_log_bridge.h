// The bridge from the wx log of the worker and every module into the daemon log.
#pragma once

#include <wx/log.h>

class CXeldLog : public wxLog {
public:
    CXeldLog();
    ~CXeldLog() override;

protected:
    // wx 3.2 hands the formatted text here (the older wide-text DoLogString is no longer called).
    void DoLogText(const wxString &text) override;
};

// Makes a CXeldLog the active wx log target: logging on, verbose, wx level information. Called
// before any module code runs: wx reads these settings unlocked on every message, so no
// module thread may exist yet.
void xeld_log_bridge_start(void);
// The main loop's first line, said through wx.
void xeld_log_bridge_announce(void);
// Flushes what wx has buffered (messages of other threads wait for the main thread).
void xeld_log_bridge_flush(void);
// Flushes, then removes and deletes the bridge.
void xeld_log_bridge_stop(void);
