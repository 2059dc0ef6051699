// The supervisor's restart rule over its ring of the last eight worker starts.
#include "xeld_restart_throttle.h"

int XeldRestartThrottle::RecentStarts(time_t now) const {
    int recent = 0;
    for (time_t start : starts_)
        if (start > now - kWindowSeconds) recent++;
    return recent;
}

void XeldRestartThrottle::RecordStart(time_t now) {
    starts_[position_] = now;
    position_ = (position_ + 1) % kSlots;
}

int XeldRestartThrottle::DelayMs(int recent) {
    if (recent > kMaxRecentStarts) return -1;
    if (recent <= 0) return 0;
    return 1000 << (recent - 1);
}
