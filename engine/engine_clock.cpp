#include "engine_clock.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace {

SystemClock gSystemClock;
std::atomic<EngineClock*> gClock{&gSystemClock};

// The virtual clock the calling thread takes part in, if any.
thread_local const VirtualClock* tParticipantOf = nullptr;

} // namespace

// ---------------------------------------------------------------------------
// The system clock.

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

std::thread SystemClock::startThread(std::function<void()> body)
{
    return std::thread(std::move(body));
}

// ---------------------------------------------------------------------------
// The virtual clock.

// A thread blocked in the clock. It waits on a condition variable of its own
// under the clock's mutex; `event` names the condition variable whose
// notifyAll() wakes it (none for a sleep).
struct VirtualClock::Waiter {
    const std::condition_variable* event = nullptr;
    uint64_t deadlineUs = 0;
    bool participant = false;
    bool woken = false;
    bool timedOut = false;
    std::condition_variable wakeUp;
};

VirtualClock::~VirtualClock()
{
    assert(waiters_.empty() && "a thread is still blocked in a clock that is going away");
    if (tParticipantOf == this)
        tParticipantOf = nullptr;
}

bool VirtualClock::isParticipant() const
{
    return tParticipantOf == this;
}

void VirtualClock::join()
{
    std::lock_guard<std::mutex> held(mutex_);
    ++running_;
    tParticipantOf = this;
}

void VirtualClock::leave()
{
    std::lock_guard<std::mutex> held(mutex_);
    tParticipantOf = nullptr;
    --running_;
    advanceWhileIdle();
}

VirtualClock::Participant::Participant(VirtualClock& clock)
    : clock_(clock), joined_(!clock.isParticipant())
{
    if (joined_)
        clock_.join();
}

VirtualClock::Participant::~Participant()
{
    if (joined_)
        clock_.leave();
}

void VirtualClock::wake(Waiter& w, bool timedOut)
{
    w.woken = true;
    w.timedOut = timedOut;
    // From now on the woken thread runs, even before it has been scheduled:
    // time must not move on past it.
    if (w.participant)
        ++running_;
    w.wakeUp.notify_one();
}

void VirtualClock::advanceWhileIdle()
{
    for (;;) {
        const uint64_t now = nowUs_.load();
        uint64_t next = std::numeric_limits<uint64_t>::max();
        for (Waiter* w : waiters_) {
            if (w->woken)
                continue;
            if (w->deadlineUs <= now)
                wake(*w, true);
            else
                next = std::min(next, w->deadlineUs);
        }
        if (running_ > 0 || next == std::numeric_limits<uint64_t>::max())
            return;
        nowUs_.store(next);
    }
}

void VirtualClock::block(std::unique_lock<std::mutex>& held, Waiter& w)
{
    waiters_.push_back(&w);
    if (w.participant)
        --running_;
    advanceWhileIdle();
    while (!w.woken)
        w.wakeUp.wait(held);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
}

void VirtualClock::sleepUs(uint64_t us, bool idle, bool pause)
{
    if (us == 0)
        return;
    std::unique_lock<std::mutex> held(mutex_);
    const uint64_t start = nowUs_.load();
    if (pause)
        pauses_.push_back({start, start + us});
    if (idle)
        idleUs_.fetch_add(us);
    Waiter w;
    w.deadlineUs = start + us;
    w.participant = isParticipant();
    block(held, w);
}

void VirtualClock::sleepMs(uint32_t ms)
{
    sleepUs(uint64_t(ms) * 1000, true, false);
}

void VirtualClock::pauseMs(uint32_t ms)
{
    sleepUs(uint64_t(ms) * 1000, true, true);
}

void VirtualClock::spendUs(uint64_t us)
{
    sleepUs(us, false, false);
}

void VirtualClock::advanceUs(uint64_t us)
{
    std::lock_guard<std::mutex> held(mutex_);
    nowUs_.fetch_add(us);
    advanceWhileIdle();
}

bool VirtualClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           uint32_t ms, const std::function<bool()>& ready)
{
    if (ready())
        return true;
    uint64_t deadline = 0;
    for (;;) {
        std::unique_lock<std::mutex> held(mutex_);
        if (deadline == 0)
            deadline = nowUs_.load() + uint64_t(ms) * 1000;
        Waiter w;
        w.event = &cv;
        w.deadlineUs = deadline;
        w.participant = isParticipant();
        // The waiter is known to the clock before the caller's mutex is
        // released, so a notify that follows a change made under that mutex
        // finds it.
        lock.unlock();
        block(held, w);
        held.unlock();
        lock.lock();
        if (ready())
            return true;
        if (w.timedOut) {
            idleUs_.fetch_add(uint64_t(ms) * 1000);
            return false;
        }
    }
}

void VirtualClock::notifyAll(std::condition_variable& cv)
{
    {
        std::lock_guard<std::mutex> held(mutex_);
        for (Waiter* w : waiters_)
            if (!w->woken && w->event == &cv)
                wake(*w, false);
    }
    cv.notify_all(); // for anyone waiting on cv outside the clock
}

std::thread VirtualClock::startThread(std::function<void()> body)
{
    // The new thread counts as running from here on, before it has even
    // started, so time cannot move on before it has had its turn.
    {
        std::lock_guard<std::mutex> held(mutex_);
        ++running_;
    }
    try {
        return std::thread([this, body = std::move(body)] {
            tParticipantOf = this;
            body();
            leave();
        });
    } catch (...) {
        std::lock_guard<std::mutex> held(mutex_);
        --running_;
        advanceWhileIdle();
        throw;
    }
}

std::vector<std::pair<uint64_t, uint64_t>> VirtualClock::pauses() const
{
    std::lock_guard<std::mutex> held(mutex_);
    return pauses_;
}

// ---------------------------------------------------------------------------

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
