#include "engine_clock.h"

#include <thread>

namespace {

SystemClock gSystemClock;
std::atomic<EngineClock*> gClock{&gSystemClock};

// How long a virtual wait may block for real while it waits for the other
// thread to notify: long enough for a busy machine to schedule the other
// thread, short enough that a wait that never ends costs the test nothing.
constexpr auto kVirtualWaitRealCap = std::chrono::milliseconds(20);

} // namespace

uint64_t SystemClock::nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::sleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SystemClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          uint32_t ms, const std::function<bool()>& ready)
{
    return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
}

void VirtualClock::sleepMs(uint32_t ms)
{
    advanceUs(uint64_t(ms) * 1000);
    idleUs_.fetch_add(uint64_t(ms) * 1000);
    // Let the other thread run, as a real sleep would.
    std::this_thread::yield();
}

bool VirtualClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           uint32_t ms, const std::function<bool()>& ready)
{
    if (cv.wait_for(lock, kVirtualWaitRealCap, ready))
        return true;
    advanceUs(uint64_t(ms) * 1000);
    idleUs_.fetch_add(uint64_t(ms) * 1000);
    return ready();
}

EngineClock& engineClock()
{
    return *gClock.load();
}

void setEngineClock(EngineClock* clock)
{
    gClock.store(clock ? clock : &gSystemClock);
}

ScopedEngineClock::ScopedEngineClock(EngineClock& clock) : previous_(&engineClock())
{
    setEngineClock(&clock);
}

ScopedEngineClock::~ScopedEngineClock()
{
    setEngineClock(previous_);
}
