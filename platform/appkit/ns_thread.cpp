// Named threads.
#include "Foundation.h"

#include <pthread.h>
#include <system_error>

namespace {
thread_local NSThread* tCurrentThread = nullptr;
} // namespace

NSThread::NSThread(std::function<void()> entry) : entry_(std::move(entry)) {}

NSThread::~NSThread()
{
    // The running thread holds its own object, so the last holder lets go
    // either on the thread itself, as its entry ends, or elsewhere once the
    // entry has returned.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

std::string NSThread::systemNameFor(const std::string& name)
{
    if (name.size() <= kSystemNameLimit)
        return name;
    std::size_t cut = kSystemNameLimit;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

void NSThread::setName(const std::string& name)
{
    std::lock_guard lock(mutex_);
    if (started_ && tCurrentThread != this)
        return;
    name_ = name;
    if (started_)
        pthread_setname_np(pthread_self(), systemNameFor(name_).c_str());
}

std::string NSThread::name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

bool NSThread::start()
{
    std::shared_ptr<NSThread> self = weak_from_this().lock();
    if (!self)
        return false;
    std::lock_guard lock(mutex_);
    if (started_)
        return false;
    try {
        thread_ = std::thread([this, self]() mutable { body(std::move(self)); });
    } catch (const std::system_error&) {
        return false;
    }
    started_ = true;
    return true;
}

void NSThread::body(std::shared_ptr<NSThread> self)
{
    tCurrentThread = this;
    {
        std::lock_guard lock(mutex_);
        if (!name_.empty())
            pthread_setname_np(pthread_self(), systemNameFor(name_).c_str());
    }
    std::function<void()> entry = std::move(entry_);
    if (entry)
        entry();
    entry = nullptr; // lets go of the target on this thread, before finishing
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
    tCurrentThread = nullptr;
    self.reset();
}

bool NSThread::isExecuting() const
{
    std::lock_guard lock(mutex_);
    return started_ && !finished_;
}

bool NSThread::isFinished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

void NSThread::waitUntilFinished()
{
    std::unique_lock lock(mutex_);
    if (!started_)
        return;
    finishedChanged_.wait(lock, [this] { return finished_; });
}

NSThread* NSThread::currentThread()
{
    return tCurrentThread;
}

bool NSThread::isMainThread()
{
    return CFRunLoopIsMainThread();
}
