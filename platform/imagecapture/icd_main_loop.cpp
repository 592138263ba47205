#include "icd_main_loop.h"

#if __has_include("CFRunLoop.h")
#include "CFRunLoop.h"

namespace icdhost {

void runMainLoop() { CFRunLoopRun(); }
void stopMainLoop() { CFRunLoopStop(CFRunLoopGetMain()); }
void runMainLoopUntil(const std::function<bool()>& done) { CFRunLoopRunUntil(CFRunLoopGetMain(), done); }
void wakeMainLoop() { CFRunLoopPerformBlock(CFRunLoopGetMain(), [] {}); }

}  // namespace icdhost

#else
// Until the CoreFoundation layer has its run loop: a loop that only waits
// for its stop.
#include <condition_variable>
#include <mutex>

namespace icdhost {

namespace {
std::mutex gMutex;
std::condition_variable gChanged;
bool gStop = false;
}  // namespace

void runMainLoop()
{
    std::unique_lock lock(gMutex);
    gChanged.wait(lock, [] { return gStop; });
    gStop = false;
}

void stopMainLoop()
{
    {
        std::lock_guard lock(gMutex);
        gStop = true;
    }
    gChanged.notify_all();
}

void runMainLoopUntil(const std::function<bool()>& done)
{
    std::unique_lock lock(gMutex);
    gChanged.wait(lock, [&] { return done(); });
}

void wakeMainLoop()
{
    { std::lock_guard lock(gMutex); }
    gChanged.notify_all();
}

}  // namespace icdhost
#endif
