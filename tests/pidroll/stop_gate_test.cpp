// Stop gate of the Lua functions: refusal after a stop, the bounded wait, the wake-up by the last
// call, and many calls entering and leaving while a stop comes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "stop_gate.h"

using Pidroll::StopGate;

TEST(StopGate, StopWithoutCallsReturnsAtOnceAndRefusesLaterCalls) {
    StopGate gate;
    ASSERT_TRUE(gate.Enter());
    gate.Leave();
    gate.Leave();  // an extra leave never takes the count below 0
    EXPECT_EQ(0, gate.InFlight());
    EXPECT_TRUE(gate.Stop(60000));
    EXPECT_FALSE(gate.Enter());
    EXPECT_EQ(0, gate.InFlight());
    EXPECT_TRUE(gate.Stop(60000));
}

TEST(StopGate, StopGivesUpAfterItsTimeWhileACallStaysInFlight) {
    StopGate gate;
    ASSERT_TRUE(gate.Enter());
    EXPECT_FALSE(gate.Stop(50));
    EXPECT_EQ(1, gate.InFlight());
    EXPECT_FALSE(gate.Enter());
    gate.Leave();
    EXPECT_EQ(0, gate.InFlight());
    EXPECT_TRUE(gate.Stop(50));
}

TEST(StopGate, LastLeaveWakesAWaitingStop) {
    StopGate gate;
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter());
    bool drained = false;
    std::thread stopper([&] { drained = gate.Stop(600000); });
    // A refused call shows that the stop flag is set: the stopper has read the count.
    while (gate.Enter()) gate.Leave();
    gate.Leave();
    EXPECT_EQ(1, gate.InFlight());
    gate.Leave();
    stopper.join();  // a missed wake-up would hang here until the test's timeout
    EXPECT_TRUE(drained);
}

TEST(StopGate, ManyCallersAndOneStop) {
    StopGate gate;
    const int kThreads = 8;
    std::mutex lock;
    std::condition_variable entered;
    int callers_in = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            bool counted = false;
            while (gate.Enter()) {
                gate.Leave();
                if (!counted) {
                    counted = true;
                    std::lock_guard<std::mutex> guard(lock);
                    ++callers_in;
                    entered.notify_all();
                }
            }
        });
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        entered.wait(guard, [&] { return callers_in == kThreads; });
    }
    EXPECT_TRUE(gate.Stop(600000));
    for (auto &caller : callers) caller.join();
    EXPECT_EQ(0, gate.InFlight());
    EXPECT_FALSE(gate.Enter());
}
