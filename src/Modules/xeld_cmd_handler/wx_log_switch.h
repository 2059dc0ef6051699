// The wx log switched off while the bridge serves a request, so that nothing the object model or
// the streams report reaches the daemon log through the wx log bridge. Restored by the destructor,
// on every way out; it only ever touches the calling thread's switch.
#pragma once

// Off the wx main thread wx has a switch per thread, and that is the one turned off. On it, or
// while wx knows no main thread (the daemon never starts wx, so every thread then counts as its
// main thread), wx's only switch is the process-wide one that the daemon's main loop sets and
// that every connection thread would share: saved and restored per request, overlapping requests
// leave it off for good or on under a running request. There the thread's own mute of the log
// bridge is used instead (xeld_log_wx_mute).
class WxLogOff {
public:
    WxLogOff();
    ~WxLogOff();
    WxLogOff(const WxLogOff &) = delete;
    WxLogOff &operator=(const WxLogOff &) = delete;

private:
    bool wx_thread_switch_;
    bool previous_ = true;   // the thread's own wx switch, when wx_thread_switch_
};
