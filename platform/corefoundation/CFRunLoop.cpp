// The main run loop: a queue of work under one mutex, a condition variable
// that wakes the loop, and one that tells waiting callers their work is done.
#include "CFRunLoop.h"

#include <sys/types.h>
#include <unistd.h>

// One queued perform, held by shared_ptr both in the queue and in a waiting perform(), so that
// caller can still read done, ran and error after the loop has popped the item and dropped its own
// copy. ran keeps the work's answer: false when the work returned false or threw.
struct CFRunLoop::Item {
    std::function<bool()> work;
    bool waiting = false;
    // Set under the loop's mutex once the work has run.
    bool done = false;
    bool ran = false;
    std::exception_ptr error;
};

namespace {

bool isInitialThread()
{
    // On Linux the thread id equals the process id only on the process's initial thread.
    return ::gettid() == ::getpid();
}

// Runs work, turning an exception into a log line and an exception_ptr.
bool runGuarded(const std::function<bool()>& work, std::exception_ptr& error)
{
    try {
        return work();
    } catch (const std::exception& e) {
        CFLog(std::string("work performed on the main thread threw: ") + e.what());
        error = std::current_exception();
    } catch (...) {
        CFLog("work performed on the main thread threw");
        error = std::current_exception();
    }
    return false;
}

}  // namespace

// Only the thread already inside a run may enter again, which nests and raises depth_. The lock
// argument is not used; it shows the caller holds mutex_.
bool CFRunLoop::enter(std::unique_lock<std::mutex>&)
{
    if (depth_ > 0 && runner_ != std::this_thread::get_id()) {
        CFLog("the main run loop is already running on another thread; this run is refused");
        return false;
    }
    runner_ = std::this_thread::get_id();
    ++depth_;
    return true;
}

void CFRunLoop::leave(std::unique_lock<std::mutex>&)
{
    // runner_ is cleared only when the outermost run leaves, so onMainThread() then falls back to
    // the initial thread.
    if (--depth_ == 0)
        runner_ = std::thread::id();
}

bool CFRunLoop::runNextLocked(std::unique_lock<std::mutex>& lock)
{
    if (queue_.empty())
        return false;
    std::shared_ptr<Item> item = std::move(queue_.front());
    queue_.pop_front();
    // The work runs with the mutex released so it can call perform(), stop() or pending() without
    // deadlocking on mutex_.
    lock.unlock();
    std::exception_ptr error;
    const bool ran = runGuarded(item->work, error);
    // The work (and the target it holds) goes before the lock is taken
    // again: a destructor it runs may hand work to the loop itself.
    item->work = nullptr;
    lock.lock();
    // The results are stored under the lock because a waiting perform() reads them under the same
    // lock once done is true.
    item->done = true;
    item->ran = ran;
    item->error = error;
    if (item->waiting)
        finished_.notify_all();
    return true;
}

void CFRunLoop::run()
{
    std::unique_lock lock(mutex_);
    if (!enter(lock))
        return;
    for (;;) {
        // A stop is checked before queued work, so items still queued when it comes stay queued
        // for the next run.
        wake_.wait(lock, [&] { return stopRequested_ || !queue_.empty(); });
        if (stopRequested_)
            break;
        runNextLocked(lock);
    }
    // The flag is cleared here so the next run starts normally. A stop made before any run leaves
    // it set, and that next run then ends at once.
    stopRequested_ = false;
    leave(lock);
}

bool CFRunLoop::runOne()
{
    std::unique_lock lock(mutex_);
    if (!enter(lock))
        return false;
    const bool ran = runNextLocked(lock);
    leave(lock);
    return ran;
}

void CFRunLoop::runUntil(const std::function<bool()>& done)
{
    std::unique_lock lock(mutex_);
    if (!enter(lock))
        return;
    for (;;) {
        lock.unlock();
        // done() is asked without the lock because it may call into the loop. A null done counts
        // as finished at once.
        const bool finishedNow = !done || done();
        lock.lock();
        if (finishedNow)
            break;
        if (stopRequested_) {
            stopRequested_ = false;
            break;
        }
        wake_.wait(lock, [&] { return stopRequested_ || !queue_.empty(); });
        // When woken by a stop, no item runs; the loop asks done() once more, and only then does
        // the branch above clear the stop and end the run.
        if (!stopRequested_)
            runNextLocked(lock);
    }
    leave(lock);
}

void CFRunLoop::stop()
{
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    wake_.notify_all();
}

bool CFRunLoop::isRunning() const
{
    std::lock_guard lock(mutex_);
    return depth_ > 0;
}

bool CFRunLoop::onMainThread() const
{
    std::lock_guard lock(mutex_);
    // While a run is active, only the thread running it counts as the main thread.
    if (depth_ > 0)
        return runner_ == std::this_thread::get_id();
    return isInitialThread();
}

std::size_t CFRunLoop::pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool CFRunLoop::perform(std::function<bool()> work, bool waitUntilDone)
{
    if (!work)
        return false;
    // Waiting on the loop from its own thread would never return, so the work runs here, and its
    // exception is rethrown just as on the queued path.
    if (waitUntilDone && onMainThread()) {
        std::exception_ptr error;
        const bool ran = runGuarded(work, error);
        work = nullptr;  // the target goes now, as it would after a queued run
        if (error)
            std::rethrow_exception(error);
        return ran;
    }
    auto item = std::make_shared<Item>();
    item->work = std::move(work);
    item->waiting = waitUntilDone;
    std::unique_lock lock(mutex_);
    queue_.push_back(item);
    wake_.notify_all();
    if (!waitUntilDone)
        return true;
    // The predicate filters wakeups caused by other items, since finished_ is shared by all
    // waiting callers.
    finished_.wait(lock, [&] { return item->done; });
    if (item->error)
        std::rethrow_exception(item->error);
    return item->ran;
}

CFRunLoopRef CFRunLoopGetMain()
{
    // A function-local static is created once, even when the first calls race.
    static const CFRunLoopRef loop = std::make_shared<CFRunLoop>();
    return loop;
}

void CFRunLoopRun()
{
    CFRunLoopGetMain()->run();
}

void CFRunLoopStop(const CFRunLoopRef& loop)
{
    if (loop)
        loop->stop();
}

bool CFRunLoopIsRunning(const CFRunLoopRef& loop)
{
    return loop && loop->isRunning();
}

bool CFRunLoopIsMainThread()
{
    return CFRunLoopGetMain()->onMainThread();
}

bool CFRunLoopRunOne(const CFRunLoopRef& loop)
{
    return loop && loop->runOne();
}

void CFRunLoopRunUntil(const CFRunLoopRef& loop, const std::function<bool()>& done)
{
    if (loop)
        loop->runUntil(done);
}

std::size_t CFRunLoopGetPendingCount(const CFRunLoopRef& loop)
{
    return loop ? loop->pending() : 0;
}

bool CFRunLoopPerformBlock(const CFRunLoopRef& loop, std::function<void()> work)
{
    if (!loop || !work)
        return false;
    return loop->perform(
        [work = std::move(work)] {
            work();
            return true;
        },
        false);
}

bool CFPerformOnMainThread(std::function<void()> work, bool waitUntilDone)
{
    if (!work)
        return false;
    return CFRunLoopGetMain()->perform(
        [work = std::move(work)] {
            work();
            return true;
        },
        waitUntilDone);
}
