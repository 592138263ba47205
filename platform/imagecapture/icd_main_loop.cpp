#include "icd_main_loop.h"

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

}  // namespace icdhost
