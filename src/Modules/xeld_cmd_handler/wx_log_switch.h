// The wx log switched off while the bridge serves a request, so that nothing the object model or
// the streams report reaches the daemon log through the wx log bridge. The switch is restored by
// the destructor, on every way out.
#pragma once

// Off the wx main thread the switch is the thread's own. On it, or while wx knows no main thread
// (the daemon never starts wx, so then every thread counts as its main thread), there is one
// switch for the process, which connection threads share: the first scope in turns it off and
// saves what it was, the last one out restores it. Saving and restoring it per scope instead
// would let overlapping requests leave it off for good, or on under a running request.
class WxLogOff {
public:
    WxLogOff();
    ~WxLogOff();
    WxLogOff(const WxLogOff &) = delete;
    WxLogOff &operator=(const WxLogOff &) = delete;

private:
    bool per_thread_;
    bool previous_ = true;   // the thread's own switch, when per_thread_
};
