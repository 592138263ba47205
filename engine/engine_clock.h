// The engine's one source of time.
//
// Every wait in the engine goes through the clock installed here: the hardware
// waits (motor idle, image data ready) measure their limits with nowMs() and
// pause between their polls with sleepMs(), the pauses the hardware needs
// (settling, the lamp's flash) use pauseMs(), and the waits between the
// caller's thread and the worker use waitFor(), which wakes as soon as the
// awaited event is announced through notifyAll(). The worker is started with
// startThread(), so that a clock that keeps simulated time knows it.
//
// The system clock measures wall time on the monotonic clock. Tests, the
// benchmarks and the simulated scanner install a VirtualClock, whose time is
// simulated, so that no test ever spends real seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class EngineClock {
public:
    virtual ~EngineClock() = default;

    // Milliseconds on a monotonic clock; only differences are meaningful.
    virtual uint64_t nowMs() = 0;

    // Pauses the calling thread for ms milliseconds.
    virtual void sleepMs(uint32_t ms) = 0;

    // A pause that the hardware needs (a settling time, the lamp's flash):
    // a sleep, which a clock that accounts for the hardware's busy time
    // counts as such.
    virtual void pauseMs(uint32_t ms) = 0;

    // Waits on cv (whose mutex `lock` holds) until ready() is true or ms
    // milliseconds have passed; answers ready() at the end. The wait is
    // woken early by notifyAll(cv).
    virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         uint32_t ms, const std::function<bool()>& ready) = 0;

    // Wakes every waitFor() on cv. Whoever changes what a waiter's ready()
    // reads does so under the waiter's mutex (or takes that mutex after the
    // change) and then calls this, never cv.notify_all() alone.
    virtual void notifyAll(std::condition_variable& cv) = 0;

    // Starts a thread that runs body and takes part in the engine's timing.
    // Throws what std::thread throws when no thread can be created.
    virtual std::thread startThread(std::function<void()> body) = 0;
};

// Wall time on std::chrono::steady_clock.
class SystemClock final : public EngineClock {
public:
    uint64_t nowMs() override;
    void sleepMs(uint32_t ms) override;
    void pauseMs(uint32_t ms) override { sleepMs(ms); }
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override;
    void notifyAll(std::condition_variable& cv) override { cv.notify_all(); }
    std::thread startThread(std::function<void()> body) override;
};

// Simulated time, kept in microseconds: a discrete-event clock.
//
// Time stands still while any participating thread is running, and moves
// only when every participating thread is blocked in the clock (in a sleep,
// a pause, a wait or spendUs()); it then jumps to the earliest moment at
// which one of them is due (the end of a sleep, the limit of a wait) and
// wakes that one. A wait woken through notifyAll() wakes at the simulated
// moment of the notify. So every thread sees events in the order and at the
// moments they would have on a real clock with infinitely fast processors,
// whatever the real scheduling: the simulated times are deterministic.
//
// The participants: threads started by startThread() (the engine's worker),
// for their whole life, and threads that hold a Participant (the thread that
// drives a scan in a benchmark or a test). A thread that is neither counts
// as blocked whatever it does: its sleeps and waits still take simulated
// time, but it never holds time still, so a single such thread sees every
// sleep end at once.
//
// The rule that keeps this from deadlocking: a participant that is not in a
// clock call counts as running, whatever it is doing: computing, blocked on
// a mutex, in a join, in a real sleep. So time never jumps past a thread
// blocked outside the clock; the price is that a participant must not wait
// outside the clock for something only simulated time can bring (joining a
// thread that still sleeps, polling in real time for another participant),
// and must not block in the clock while holding a lock that another
// participant may wait for outside it. The engine keeps both: its caller
// waits for the worker through waitFor() and joins it only after the worker
// has announced its end; only the worker uses the scanner while it runs, so
// the scanner's locks, held across a simulated transfer, are never contended.
// A thread started by startThread() must have ended before the clock goes.
class VirtualClock final : public EngineClock {
public:
    explicit VirtualClock(uint64_t startUs = 0) : nowUs_(startUs) {}
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    uint64_t nowMs() override { return nowUs_.load() / 1000; }
    uint64_t nowUs() const { return nowUs_.load(); }
    void sleepMs(uint32_t ms) override;
    void pauseMs(uint32_t ms) override;
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override;
    void notifyAll(std::condition_variable& cv) override;
    std::thread startThread(std::function<void()> body) override;

    // The calling thread is busy for us of simulated time (a simulated
    // device spends the time of a transfer, or waits for its data): like a
    // sleep, but not the engine's idle time.
    void spendUs(uint64_t us);

    // Moves time forward by us at once and wakes what falls due: for a test
    // that drives the clock by hand while no participant runs.
    void advanceUs(uint64_t us);

    // Total simulated time spent in sleepMs(), pauseMs() and in waitFor()
    // calls that timed out (each its full duration), on every thread: the
    // engine's idle time.
    uint64_t idleUs() const { return idleUs_.load(); }

    // The pauses the hardware needed, as [start, end) in simulated
    // microseconds, in order of their start.
    std::vector<std::pair<uint64_t, uint64_t>> pauses() const;

    // Makes the calling thread a participant for the life of the object.
    // A thread that already is one stays one, and stays one afterwards.
    class Participant {
    public:
        explicit Participant(VirtualClock& clock);
        ~Participant();
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

    private:
        VirtualClock& clock_;
        bool joined_;
    };

private:
    struct Waiter;

    bool isParticipant() const;
    void join();
    void leave();
    // Blocks the calling thread as w until it is woken; mutex_ held.
    void block(std::unique_lock<std::mutex>& held, Waiter& w);
    // Wakes w: by its deadline (timedOut) or a notify; mutex_ held.
    void wake(Waiter& w, bool timedOut);
    // Wakes every waiter whose deadline has come and, while no participant
    // runs, moves time to the next deadline; mutex_ held.
    void advanceWhileIdle();
    void sleepUs(uint64_t us, bool idle, bool pause);

    mutable std::mutex mutex_;
    std::atomic<uint64_t> nowUs_; // written under mutex_
    std::atomic<uint64_t> idleUs_{0};
    int running_ = 0;             // participants not blocked in the clock
    std::vector<Waiter*> waiters_;
    std::vector<std::pair<uint64_t, uint64_t>> pauses_;
};

// The clock the engine uses; the system clock until another is installed.
EngineClock& engineClock();

// Installs clock (nullptr restores the system clock). The caller keeps the
// clock alive while it is installed.
void setEngineClock(EngineClock* clock);

// Installs a clock for the life of a scope, then restores the previous one.
class ScopedEngineClock {
public:
    explicit ScopedEngineClock(EngineClock& clock);
    ~ScopedEngineClock();
    ScopedEngineClock(const ScopedEngineClock&) = delete;
    ScopedEngineClock& operator=(const ScopedEngineClock&) = delete;

private:
    EngineClock* previous_;
};
