/*
 * Checks that a VirtualClock installed through ScopedEngineClock makes engineClock() sleeps and
 * timed waits move simulated time instead of real time, with slept or timed-out spans charged as
 * idle. It also checks that leaving the scope puts the previous clock back.
 */
#include "engine_clock.h"

#include <gtest/gtest.h>

#include <thread>

TEST(VirtualClock, SleepsAdvanceSimulatedTimeOnly)
{
    VirtualClock clock;
    ScopedEngineClock scoped(clock);
    auto realStart = std::chrono::steady_clock::now();
    engineClock().sleepMs(60000);
    EXPECT_EQ(engineClock().nowMs(), 60000u);
    // 60000 ms slept is 60000000 us, all counted as idle.
    EXPECT_EQ(clock.idleUs(), 60000000u);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

TEST(VirtualClock, WaitWakesOnTheEventWithoutChargingIdleTime)
{
    VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread other([&] {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // The predicate turns true before the 1000 ms limit, so no idle time is added.
    EXPECT_TRUE(clock.waitFor(cv, lock, 1000, [&] { return done; }));
    lock.unlock();
    other.join();
    EXPECT_EQ(clock.idleUs(), 0u);
}

TEST(VirtualClock, WaitThatTimesOutChargesItsDuration)
{
    VirtualClock clock(5000);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(clock.waitFor(cv, lock, 1000, [] { return false; }));
    // The clock starts at 5000 us; the 1000 ms timeout adds 1000000 us.
    EXPECT_EQ(clock.nowUs(), 5000u + 1000000u);
}

TEST(EngineClock, ScopedClockRestoresThePreviousOne)
{
    EngineClock* before = &engineClock();
    {
        VirtualClock clock;
        ScopedEngineClock scoped(clock);
        EXPECT_EQ(&engineClock(), &clock);
    }
    EXPECT_EQ(&engineClock(), before);
}
