#include "engine_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(VirtualClock, SleepsAdvanceSimulatedTimeOnly)
{
    VirtualClock clock;
    ScopedEngineClock scoped(clock);
    auto realStart = std::chrono::steady_clock::now();
    engineClock().sleepMs(60000);
    EXPECT_EQ(engineClock().nowMs(), 60000u);
    EXPECT_EQ(clock.idleUs(), 60000000u);
    engineClock().pauseMs(250);
    EXPECT_EQ(engineClock().nowMs(), 60250u);
    EXPECT_EQ(clock.idleUs(), 60250000u);
    EXPECT_EQ(clock.pauses(), (std::vector<std::pair<uint64_t, uint64_t>>{{60000000, 60250000}}));
    clock.spendUs(40);
    EXPECT_EQ(clock.nowUs(), 60250040u);
    EXPECT_EQ(clock.idleUs(), 60250000u) << "time spent by a device is not idle time";
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

TEST(VirtualClock, WaitThatTimesOutChargesItsDuration)
{
    VirtualClock clock(5000);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(clock.waitFor(cv, lock, 1000, [] { return false; }));
    EXPECT_EQ(clock.nowUs(), 5000u + 1000000u);
    EXPECT_EQ(clock.idleUs(), 1000000u);
}

// A wait wakes at the simulated moment of its event, not at its limit, and
// charges no idle time of its own.
TEST(VirtualClock, WaitWakesAtTheMomentOfTheEvent)
{
    VirtualClock clock;
    VirtualClock::Participant me(clock);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread other = clock.startThread([&] {
        clock.sleepMs(30);
        {
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        clock.notifyAll(cv);
    });
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(clock.waitFor(cv, lock, 1000, [&] { return done; }));
    EXPECT_EQ(clock.nowUs(), 30000u);
    lock.unlock();
    other.join();
    EXPECT_EQ(clock.idleUs(), 30000u) << "only the other thread's sleep";
}

// Sleeping threads wake in the order of their deadlines, each at its own
// deadline, however the real scheduler runs them.
TEST(VirtualClock, SleepersWakeInOrderAtTheirDeadlines)
{
    VirtualClock clock;
    std::vector<uint64_t> wokeAt(3);
    {
        VirtualClock::Participant me(clock);
        const uint32_t durations[3] = {50, 10, 30};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < 3; ++i)
            sleepers.push_back(clock.startThread([&, i] {
                clock.sleepMs(durations[i]);
                wokeAt[i] = clock.nowUs();
                // A second sleep from the moment of waking.
                clock.sleepMs(5);
            }));
        // The driving thread sleeps past them all, then joins them: each has
        // finished by then in simulated time.
        clock.sleepMs(100);
        EXPECT_EQ(clock.nowUs(), 100000u);
        for (auto& t : sleepers)
            t.join();
    }
    EXPECT_EQ(wokeAt, (std::vector<uint64_t>{50000, 10000, 30000}));
}

// A participant that runs outside the clock (here spinning until a thread
// that is no participant lets it go) holds time still: the other's sleep
// cannot end before it has blocked in the clock.
TEST(VirtualClock, TimeWaitsForAParticipantBusyOutsideTheClock)
{
    VirtualClock clock;
    VirtualClock::Participant me(clock);
    std::atomic<bool> released{false}, passed{false};
    std::thread busy = clock.startThread([&] {
        while (!released.load())
            std::this_thread::yield();
        passed.store(true);
        clock.sleepMs(5); // over before the driving thread's sleep, so the join below ends
    });
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        released.store(true);
    });
    clock.sleepMs(10);
    EXPECT_TRUE(passed.load()) << "time moved while a participant was still running";
    EXPECT_EQ(clock.nowUs(), 10000u);
    busy.join();
    releaser.join();
}

// A thread that is no participant never holds time: alone, every sleep ends
// at once; next to a running participant it waits for that one to block.
TEST(VirtualClock, ThreadsThatAreNoParticipantsDoNotHoldTime)
{
    VirtualClock clock;
    std::thread bystander([&] {
        clock.sleepMs(1000);
        EXPECT_EQ(clock.nowUs(), 1000000u);
    });
    bystander.join();
    // advanceUs moves time by hand and wakes what falls due.
    clock.advanceUs(500);
    EXPECT_EQ(clock.nowUs(), 1000500u);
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
