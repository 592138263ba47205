// The main run loop: performs from other threads with and without waiting,
// waiting performs made on the main thread itself, strong and weak targets
// (including targets destroyed while their performs are queued), stops and
// failing work. Every wait here ends on an event, never on a clock.
#include "CFRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LogCapture {
    LogCapture() { CFSetLogHandler([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { CFSetLogHandler(nullptr); }
    std::vector<std::string> lines;  // written under the log's lock, read after the threads end
};

// A target that records where its method ran and when it died.
struct Scanner {
    explicit Scanner(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    ~Scanner()
    {
        alive = false;
        if (destroyed != nullptr)
            destroyed->fetch_add(1);
    }
    void buttonPressed(uint32_t code)
    {
        EXPECT_TRUE(alive);
        EXPECT_TRUE(CFRunLoopIsMainThread());
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        lastButton = code;
        ++presses;
    }
    std::atomic<int>* destroyed;
    bool alive = true;
    uint32_t lastButton = 0;
    int presses = 0;
    std::thread::id mainThread = std::this_thread::get_id();
};

const CFRunLoopRef& mainLoop()
{
    static const CFRunLoopRef loop = CFRunLoopGetMain();
    return loop;
}

// Every test starts and ends with an empty queue.
class RunLoop : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CFRunLoopGetPendingCount(mainLoop()), 0u); }
    void TearDown() override
    {
        while (CFRunLoopRunOne(mainLoop())) {
        }
    }
};

TEST_F(RunLoop, PerformsWithoutWaitingRunOnTheMainThreadInOrder)
{
    ASSERT_TRUE(CFRunLoopIsMainThread());
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the main thread
    std::atomic<int> ran{0};
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            EXPECT_FALSE(CFRunLoopIsMainThread());
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(CFPerformOnMainThread(
                    [&, t, i] {
                        EXPECT_EQ(std::this_thread::get_id(), mainThread);
                        seen[std::size_t(t)].push_back(i);
                        ++ran;
                    },
                    false));
        });
    CFRunLoopRunUntil(mainLoop(), [&] { return ran.load() == kThreads * kEach; });
    for (auto& t : threads)
        t.join();
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(s[std::size_t(i)], i);
    }
}

TEST_F(RunLoop, AWaitingPerformFromAnotherThreadReturnsOnceTheWorkHasRun)
{
    int value = 0;  // written on the main thread, read by the worker after its perform returns
    std::atomic<bool> returned{false};
    int seenByWorker = -1;
    std::thread worker([&] {
        EXPECT_TRUE(CFPerformOnMainThread([&] { value = 42; }, true));
        seenByWorker = value;
        returned = true;
    });
    // The worker cannot return before the main thread runs its work.
    CFRunLoopRunUntil(mainLoop(), [&] { return CFRunLoopGetPendingCount(mainLoop()) == 0 && value == 42; });
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(seenByWorker, 42);
}

TEST_F(RunLoop, AWaitingPerformOnTheMainThreadRunsAtOnce)
{
    std::vector<std::string> order;
    CFPerformOnMainThread([&] { order.push_back("queued"); }, false);
    // Waiting here for the loop would never end: the work runs now, ahead
    // of the queued item.
    EXPECT_TRUE(CFPerformOnMainThread([&] { order.push_back("at once"); }, true));
    EXPECT_EQ(order, (std::vector<std::string>{"at once"}));
    EXPECT_EQ(CFRunLoopGetPendingCount(mainLoop()), 1u);
    // The same from work the loop runs.
    CFPerformOnMainThread(
        [&] {
            EXPECT_TRUE(CFPerformOnMainThread([&] { order.push_back("nested"); }, true));
            order.push_back("after nested");
        },
        false);
    while (CFRunLoopRunOne(mainLoop())) {
    }
    EXPECT_EQ(order, (std::vector<std::string>{"at once", "queued", "nested", "after nested"}));
}

TEST_F(RunLoop, AStrongTargetLivesUntilItsPerformHasRun)
{
    std::atomic<int> destroyed{0};
    auto scanner = std::make_shared<Scanner>(&destroyed);
    EXPECT_TRUE(performSelectorOnMainThread(scanner, &Scanner::buttonPressed, 0x636F7079u, false));
    scanner.reset();  // the queued perform is now the only holder
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_TRUE(CFRunLoopRunOne(mainLoop()));
    EXPECT_EQ(destroyed.load(), 1);  // released once the work has run
}

TEST_F(RunLoop, AWeakTargetDestroyedBeforeItsTurnIsSkipped)
{
    std::atomic<int> destroyed{0};
    auto scanner = std::make_shared<Scanner>(&destroyed);
    const std::weak_ptr<Scanner> weak = scanner;
    EXPECT_TRUE(performSelectorOnMainThread(weak, &Scanner::buttonPressed, 0x7363616Eu, false));
    EXPECT_TRUE(performSelectorOnMainThread(weak, &Scanner::buttonPressed, 0x6D61696Cu, false));
    EXPECT_TRUE(CFRunLoopRunOne(mainLoop()));
    EXPECT_EQ(scanner->lastButton, 0x7363616Eu);
    scanner.reset();  // destroyed with one perform still queued
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(CFRunLoopRunOne(mainLoop()));  // skipped: nothing touches the freed object

    // A waiting perform onto a destroyed target answers false.
    bool answer = true;
    std::thread worker([&] {
        answer = CFPerformOnMainThreadWeak<Scanner>(weak, [](Scanner&) { ADD_FAILURE() << "ran on a dead target"; },
                                                    true);
    });
    while (CFRunLoopGetPendingCount(mainLoop()) == 0)
        std::this_thread::yield();  // until the worker's perform is queued
    EXPECT_TRUE(CFRunLoopRunOne(mainLoop()));
    worker.join();
    EXPECT_FALSE(answer);
}

TEST_F(RunLoop, TargetsDestroyedWhilePressesArriveAreNeverTouchedAfterDeath)
{
    // Button presses arrive from a delivering thread while the object's
    // owner, on another thread, lets it go: every press either runs on a
    // live object or is skipped.
    constexpr int kRounds = 50, kPresses = 20;
    std::atomic<int> destroyed{0};
    std::atomic<int> queued{0};
    for (int round = 0; round < kRounds; ++round) {
        auto scanner = std::make_shared<Scanner>(&destroyed);
        const std::weak_ptr<Scanner> weak = scanner;
        std::thread delivering([&, weak] {
            for (int i = 0; i < kPresses; ++i) {
                performSelectorOnMainThread(weak, &Scanner::buttonPressed, uint32_t(i), false);
                ++queued;
            }
        });
        std::thread owner([scanner = std::move(scanner)]() mutable { scanner.reset(); });
        // Run presses meanwhile, on the main thread.
        while (queued.load() < (round + 1) * kPresses)
            CFRunLoopRunOne(mainLoop());
        delivering.join();
        owner.join();
        while (CFRunLoopRunOne(mainLoop())) {
        }
        EXPECT_EQ(destroyed.load(), round + 1);
    }
}

TEST_F(RunLoop, RunEndsOnStopAndAStopIsNeverLost)
{
    // A stop made before the loop runs ends the next run at once.
    CFRunLoopStop(mainLoop());
    CFRunLoopRun();
    EXPECT_FALSE(CFRunLoopIsRunning(mainLoop()));

    // The launcher's shape: a second thread has four steps run on the main
    // thread one after another, each awaited, and the last one stops the loop.
    std::vector<std::string> steps;  // touched only on the main thread
    std::thread setup([&] {
        for (const char* step : {"miniaturize", "install package", "open module"})
            EXPECT_TRUE(CFPerformOnMainThread(
                [&, step] {
                    EXPECT_TRUE(CFRunLoopIsMainThread());
                    steps.emplace_back(step);
                },
                true));
        EXPECT_TRUE(CFPerformOnMainThread(
            [&] {
                steps.emplace_back("quit");
                CFRunLoopStop(CFRunLoopGetMain());
            },
            true));
    });
    CFRunLoopRun();
    setup.join();
    EXPECT_EQ(steps, (std::vector<std::string>{"miniaturize", "install package", "open module", "quit"}));
    EXPECT_FALSE(CFRunLoopIsRunning(mainLoop()));
}

TEST_F(RunLoop, OnlyOneThreadRunsTheLoop)
{
    LogCapture log;
    std::atomic<bool> refused{false};
    CFPerformOnMainThread(
        [&] {
            // The loop is running on this (the main) thread; another thread
            // that tries to run it is refused.
            std::thread other([&] {
                EXPECT_FALSE(CFRunLoopIsMainThread());
                refused = !CFRunLoopRunOne(mainLoop());
            });
            other.join();
            CFRunLoopStop(mainLoop());
        },
        false);
    CFPerformOnMainThread([] {}, false);  // stays queued: the stop came first
    CFRunLoopRun();
    EXPECT_TRUE(refused);
    EXPECT_EQ(CFRunLoopGetPendingCount(mainLoop()), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(RunLoop, FailingWorkDoesNotEndTheLoopAndReachesAWaitingCaller)
{
    LogCapture log;
    std::atomic<bool> caught{false};
    int after = 0;
    CFPerformOnMainThread([] { throw std::runtime_error("no paper"); }, false);
    std::thread worker([&] {
        try {
            CFPerformOnMainThread([] { throw std::runtime_error("lamp"); }, true);
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "lamp";
        }
        CFPerformOnMainThread([&] { after = 1; }, true);
    });
    CFRunLoopRunUntil(mainLoop(), [&] { return after == 1; });
    worker.join();
    EXPECT_TRUE(caught);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_THROW(CFPerformOnMainThread([] { throw std::runtime_error("inline"); }, true), std::runtime_error);
}

}  // namespace
