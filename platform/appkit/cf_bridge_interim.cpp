// INTERIM: a minimal main run loop and bundle look-up, until the
// CoreFoundation layer's run loop and bundles are in; then cf_bridge.cpp
// forwards to them and this file goes.
#include "cf_bridge.h"

#include "CoreFoundation.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kt_cf {

namespace {

std::mutex gLoopMutex;
std::condition_variable gLoopChanged;
std::deque<std::function<void()>> gWork;
bool gStop = false;
bool gRunning = false;
std::thread::id gLoopThread;
const std::thread::id gMainThread = std::this_thread::get_id();

std::mutex gBundleMutex;
bool gBundleSet = false;
std::optional<std::string> gBundle;

bool onMainThread()
{
    std::lock_guard lock(gLoopMutex);
    return std::this_thread::get_id() == (gRunning ? gLoopThread : gMainThread);
}

} // namespace

void runMainRunLoop()
{
    std::unique_lock lock(gLoopMutex);
    gRunning = true;
    gLoopThread = std::this_thread::get_id();
    // A stop made while the loop was not running ends this run at once.
    while (!gStop) {
        gLoopChanged.wait(lock, [] { return gStop || !gWork.empty(); });
        if (gStop)
            break;
        std::function<void()> work = std::move(gWork.front());
        gWork.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
    }
    gStop = false;
    gRunning = false;
}

void stopMainRunLoop()
{
    // Notified under the lock: once the lock is let go, the main thread may
    // end the process, and nothing here may still be touched.
    std::lock_guard lock(gLoopMutex);
    gStop = true;
    gLoopChanged.notify_all();
}

void performOnMainThread(std::function<void()> work, bool wait)
{
    if (wait && onMainThread()) {
        work();
        return;
    }
    if (!wait) {
        std::lock_guard lock(gLoopMutex);
        gWork.push_back(std::move(work));
        gLoopChanged.notify_all();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        std::lock_guard lock(gLoopMutex);
        gWork.push_back([work = std::move(work), done] {
            work();
            done->set_value();
        });
        gLoopChanged.notify_all();
    }
    finished.wait();
}

std::optional<std::string> mainBundlePath()
{
    std::lock_guard lock(gBundleMutex);
    if (gBundleSet)
        return gBundle;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::nullopt;
    std::string path(exe, static_cast<std::size_t>(n));
    std::size_t macos = path.rfind("/Contents/MacOS/");
    if (macos == std::string::npos)
        return std::nullopt;
    std::string bundle = path.substr(0, macos);
    if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0)
        return std::nullopt;
    return bundle;
}

void setMainBundlePath(const std::optional<std::string>& path)
{
    std::lock_guard lock(gBundleMutex);
    gBundleSet = true;
    gBundle = path;
}

std::optional<std::string> bundleResourcePath(const std::string& bundle, const std::string& name,
                                              const std::string& type)
{
    std::string path = bundle + "/Contents/Resources/" + name + (type.empty() ? "" : "." + type);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return path;
}

std::optional<std::string> bundleInfoString(const std::string& bundle, const std::string& key)
{
    CFDictionaryRef info = CFDictionaryCreateWithContentsOfFile(bundle + "/Contents/Info.plist");
    return CFStringGetOptionalValue(CFDictionaryGetValue(info, key));
}

} // namespace kt_cf
