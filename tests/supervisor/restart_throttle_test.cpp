// The supervisor's restart rule with a clock the test sets: growing waits, the 512-second window
// and the end after more than seven recent starts.
#include <gtest/gtest.h>

#include <vector>

#include "xeld_restart_throttle.h"

namespace {

const time_t kStart = 1700000000;

TEST(RestartThrottleTest, DelayDoublesFromOneSecondAndEndsAfterSevenRecentStarts) {
    const struct {
        int recent;
        int delay_ms;
    } rows[] = {{0, 0},     {1, 1000},  {2, 2000},  {3, 4000}, {4, 8000},
                {5, 16000}, {6, 32000}, {7, 64000}, {8, -1},   {-1, 0}};
    for (const auto &row : rows) EXPECT_EQ(row.delay_ms, XeldRestartThrottle::DelayMs(row.recent)) << row.recent;
}

// A worker that crashes at once after every start: eight starts in all, the second to the eighth
// after waits of 1, 2, 4 ... 64 seconds; the ninth attempt ends the supervisor.
TEST(RestartThrottleTest, WorkerCrashingAtEveryStartIsStartedEightTimes) {
    XeldRestartThrottle throttle;
    std::vector<int> waits;
    time_t now = kStart;
    for (;;) {
        const int delay = XeldRestartThrottle::DelayMs(throttle.RecentStarts(now));
        if (delay < 0) break;
        waits.push_back(delay);
        now += delay / 1000;
        throttle.RecordStart(now);
    }
    EXPECT_EQ((std::vector<int>{0, 1000, 2000, 4000, 8000, 16000, 32000, 64000}), waits);
    EXPECT_EQ(8, throttle.RecentStarts(now));
}

TEST(RestartThrottleTest, StartsLeaveTheWindowAfter512Seconds) {
    XeldRestartThrottle throttle;
    EXPECT_EQ(0, throttle.RecentStarts(kStart));
    throttle.RecordStart(kStart);
    throttle.RecordStart(kStart + 100);
    const struct {
        time_t now;
        int recent;
    } rows[] = {
        {kStart, 2},       {kStart + 511, 2}, {kStart + 512, 1},  // exactly 512 seconds old: outside
        {kStart + 611, 1}, {kStart + 612, 0},
    };
    for (const auto &row : rows) EXPECT_EQ(row.recent, throttle.RecentStarts(row.now)) << row.now - kStart;
}

// The ring keeps the last eight starts: a ninth overwrites the oldest, which then no longer counts.
TEST(RestartThrottleTest, RingKeepsTheLastEightStarts) {
    XeldRestartThrottle throttle;
    for (int i = 0; i < 8; i++) throttle.RecordStart(kStart + i);
    EXPECT_EQ(8, throttle.RecentStarts(kStart + 10));
    EXPECT_EQ(7, throttle.RecentStarts(kStart + 512));  // the first start has left the window
    throttle.RecordStart(kStart + 512);                 // overwrites the first start
    EXPECT_EQ(8, throttle.RecentStarts(kStart + 512));
    EXPECT_EQ(1, throttle.RecentStarts(kStart + 519));
}

}  // namespace
