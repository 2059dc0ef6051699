// The wx log switch of a request: per thread where wx has one, else the process-wide switch under
// a count of the scopes that hold it off (cmd_handler_globals).
#include "wx_log_switch.h"

#include <wx/log.h>
#include <wx/thread.h>

#include "cmd_handler_globals.h"

WxLogOff::WxLogOff() : per_thread_(!wxThread::IsMain()) {
    if (per_thread_) {
        previous_ = wxLog::EnableLogging(false);
        return;
    }
    std::lock_guard<std::mutex> lock(wxLogShared.lock);
    if (wxLogShared.holders++ == 0) wxLogShared.saved = wxLog::EnableLogging(false);
}

WxLogOff::~WxLogOff() {
    if (per_thread_) {
        wxLog::EnableLogging(previous_);
        return;
    }
    std::lock_guard<std::mutex> lock(wxLogShared.lock);
    if (--wxLogShared.holders == 0) wxLog::EnableLogging(wxLogShared.saved);
}
