// The engine's one source of time.
//
// Every wait in the engine goes through the clock installed here: the hardware
// waits (motor idle, image data ready) measure their limits with nowMs(), the
// pauses sleep with sleepMs(), and the waits between the caller's thread and
// the worker use waitFor(), which wakes as soon as the awaited event happens.
//
// The system clock measures wall time on the monotonic clock. Tests and the
// simulated scanner install a VirtualClock, whose time moves only when the
// engine sleeps or the simulated device charges time for a transfer, so no
// test ever spends real seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class EngineClock {
public:
    virtual ~EngineClock() = default;

    // Milliseconds on a monotonic clock; only differences are meaningful.
    virtual uint64_t nowMs() = 0;

    // Pauses the calling thread for ms milliseconds.
    virtual void sleepMs(uint32_t ms) = 0;

    // Waits on cv (whose mutex `lock` holds) until ready() is true or ms
    // milliseconds have passed; answers ready() at the end. The wait is
    // woken early by a notify on cv.
    virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         uint32_t ms, const std::function<bool()>& ready) = 0;
};

// Wall time on std::chrono::steady_clock.
class SystemClock final : public EngineClock {
public:
    uint64_t nowMs() override;
    void sleepMs(uint32_t ms) override;
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override;
};

// Simulated time, kept in microseconds. It moves only through advanceUs()
// (called by a simulated device for the time a transfer takes) and through
// the engine's own sleeps and waits, which advance it instead of blocking.
// waitFor() still blocks for real, but only until the other thread's notify
// (bounded by a short real-time cap), and then charges the simulated duration
// when the event did not come.
class VirtualClock final : public EngineClock {
public:
    explicit VirtualClock(uint64_t startUs = 0) : nowUs_(startUs) {}

    uint64_t nowMs() override { return nowUs_.load() / 1000; }
    uint64_t nowUs() const { return nowUs_.load(); }
    void advanceUs(uint64_t us) { nowUs_.fetch_add(us); }
    void sleepMs(uint32_t ms) override;
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override;

    // Total simulated time spent in sleepMs() and in waitFor() calls that
    // timed out: the engine's idle time.
    uint64_t idleUs() const { return idleUs_.load(); }

private:
    std::atomic<uint64_t> nowUs_;
    std::atomic<uint64_t> idleUs_{0};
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
