// The main thread's run loop and "perform on the main thread".
//
// The main run loop runs work handed to the main thread from any thread, in
// the order it was handed over. CFRunLoopRun() runs it on the thread that
// calls it (the process's main thread, in the programs of this system) until
// CFRunLoopStop(); a stop made while the loop is not running ends the next
// run at once, so a stop is never lost.
//
// The main thread is the thread running the main loop, or, while no thread
// runs it, the process's initial thread. A perform that waits, made on the
// main thread, runs at once on the caller's stack (waiting for the loop
// there would never end); a perform that does not wait is always queued.
//
// Targets: a perform with a strong target (std::shared_ptr) keeps the
// target alive until the work has run; one with a weak target
// (std::weak_ptr) takes hold of it only when the work runs, and skips the
// work when the target is gone by then. Either way a perform queued just
// before its object is destroyed never touches freed memory.
//
// Work that throws does not end the loop: the exception is logged, and a
// waiting caller gets it rethrown.
//
// There are no timers; nothing here waits on a clock.
#pragma once

#include "CFBase.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CFRunLoop final : public CFObject {
public:
    struct Item;

    CFRunLoop() : CFObject(kCFRunLoopTypeID) {}

    // The layer's own entries; code above uses the CFRunLoop functions.
    void run();
    bool runOne();
    void runUntil(const std::function<bool()>& done);
    void stop();
    bool isRunning() const;
    bool onMainThread() const;
    bool perform(std::function<bool()> work, bool waitUntilDone);
    std::size_t pending() const;

private:
    bool runNextLocked(std::unique_lock<std::mutex>& lock);
    bool enter(std::unique_lock<std::mutex>& lock);
    void leave(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable wake_;      // work queued, or a stop
    std::condition_variable finished_;  // a waited-for item has run
    std::deque<std::shared_ptr<Item>> queue_;
    bool stopRequested_ = false;
    std::thread::id runner_;  // the thread inside run()/runOne()/runUntil(), if any
    int depth_ = 0;           // nested runs on that thread
};

using CFRunLoopRef = std::shared_ptr<CFRunLoop>;

inline CFTypeID CFRunLoopGetTypeID() { return kCFRunLoopTypeID; }

CFRunLoopRef CFRunLoopGetMain();

// Runs the main loop on the calling thread until it is stopped. Refused
// (returns at once, with a log line) while another thread runs it.
void CFRunLoopRun();
// Ends the innermost run of the loop after the work it is running.
void CFRunLoopStop(const CFRunLoopRef& loop);
bool CFRunLoopIsRunning(const CFRunLoopRef& loop);

// Whether the calling thread is the main thread (see above).
bool CFRunLoopIsMainThread();

// For tests and programs that drive the loop themselves, on the calling
// thread (which counts as the main thread meanwhile): run one queued item if
// there is one (false when there was none), or run items, waiting for them,
// until done() answers true (asked before each wait and after each item, so
// it must become true through work the loop runs). A stop ends
// CFRunLoopRunUntil early.
bool CFRunLoopRunOne(const CFRunLoopRef& loop);
void CFRunLoopRunUntil(const CFRunLoopRef& loop, const std::function<bool()>& done);
// Items queued and not yet run.
std::size_t CFRunLoopGetPendingCount(const CFRunLoopRef& loop);

// Queues work on the loop without waiting (the platform's
// CFRunLoopPerformBlock). False for a null loop or empty work.
bool CFRunLoopPerformBlock(const CFRunLoopRef& loop, std::function<void()> work);

// Has work run on the main thread; with waitUntilDone, returns once it has
// run (at once on the main thread itself). True when the work ran or was
// queued.
bool CFPerformOnMainThread(std::function<void()> work, bool waitUntilDone);

// The same with a strong target: the queued perform holds the target.
template <class T>
bool CFPerformOnMainThread(const std::shared_ptr<T>& target, std::function<void(T&)> work, bool waitUntilDone)
{
    if (!target || !work)
        return false;
    return CFRunLoopGetMain()->perform(
        [target, work = std::move(work)] {
            work(*target);
            return true;
        },
        waitUntilDone);
}

// The same with a weak target: the work runs only if the target still lives
// when its turn comes. With waitUntilDone, false when it was skipped.
template <class T>
bool CFPerformOnMainThreadWeak(const std::weak_ptr<T>& target, std::function<void(T&)> work, bool waitUntilDone)
{
    if (!work)
        return false;
    return CFRunLoopGetMain()->perform(
        [target, work = std::move(work)] {
            const std::shared_ptr<T> alive = target.lock();
            if (!alive)
                return false;
            work(*alive);
            return true;
        },
        waitUntilDone);
}

// The shape of performSelectorOnMainThread:withObject:waitUntilDone: for a
// method taking one argument, with a strong or a weak target.
template <class T, class Arg, class Value>
bool performSelectorOnMainThread(const std::shared_ptr<T>& target, void (T::*selector)(Arg), Value&& argument,
                                 bool waitUntilDone)
{
    return CFPerformOnMainThread<T>(
        target, [selector, argument = std::forward<Value>(argument)](T& t) { (t.*selector)(argument); },
        waitUntilDone);
}

template <class T, class Arg, class Value>
bool performSelectorOnMainThread(const std::weak_ptr<T>& target, void (T::*selector)(Arg), Value&& argument,
                                 bool waitUntilDone)
{
    return CFPerformOnMainThreadWeak<T>(
        target, [selector, argument = std::forward<Value>(argument)](T& t) { (t.*selector)(argument); },
        waitUntilDone);
}

template <class T>
bool performSelectorOnMainThread(const std::shared_ptr<T>& target, void (T::*selector)(), bool waitUntilDone)
{
    return CFPerformOnMainThread<T>(target, [selector](T& t) { (t.*selector)(); }, waitUntilDone);
}

template <class T>
bool performSelectorOnMainThread(const std::weak_ptr<T>& target, void (T::*selector)(), bool waitUntilDone)
{
    return CFPerformOnMainThreadWeak<T>(target, [selector](T& t) { (t.*selector)(); }, waitUntilDone);
}
