// The wx log switch of a request: wx's own per thread where wx has one, else the thread's mute of
// the daemon's wx log bridge.
#include "wx_log_switch.h"

#include <wx/log.h>
#include <wx/thread.h>

#include "xeld_log.h"

WxLogOff::WxLogOff() : wx_thread_switch_(!wxThread::IsMain()) {
    if (wx_thread_switch_)
        previous_ = wxLog::EnableLogging(false);
    else
        xeld_log_wx_mute(1);
}

WxLogOff::~WxLogOff() {
    if (wx_thread_switch_)
        wxLog::EnableLogging(previous_);
    else
        xeld_log_wx_mute(0);
}
