// The supervisor's restart rule: the worker starts of the last 512 seconds decide how long the
// next start waits, and more than seven of them end the supervisor. Times are seconds since the
// epoch, handed in by the caller, so that the rule is tested without waiting.
#pragma once

#include <time.h>

class XeldRestartThrottle {
public:
    static const int kWindowSeconds = 512;
    static const int kMaxRecentStarts = 7;

    // Recorded starts later than now - 512 s.
    int RecentStarts(time_t now) const;
    void RecordStart(time_t now);

    // Milliseconds to wait before a start that follows `recent` starts within the window: 0 for
    // none, 1000 << (recent - 1) for 1 to 7, -1 for more (too many restarts).
    static int DelayMs(int recent);

private:
    static const int kSlots = 8;
    time_t starts_[kSlots] = {};  // a ring; zero slots lie far outside any window
    int position_ = 0;            // next slot to write
};
