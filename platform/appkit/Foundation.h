// The Foundation half of the application layer: formatted strings, the
// system log, tasks, named threads, the file manager, and the install root
// that the installer and the launcher share.
//
// Objects are held through std::shared_ptr; a thread or a queued perform
// holds its target strongly until it has run.
#pragma once

#include "CoreFoundation.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------------------
// Formatted strings. "%@" stands for the next argument's description, "%%"
// for a percent sign. A missing string (an empty optional, a null C string)
// reads "(null)"; an argument without a "%@" for it is ignored, and a "%@"
// without an argument reads "(null)".

namespace ns_detail {
std::string description(const std::string& value);
std::string description(std::string_view value);
std::string description(const char* value);
std::string description(const std::optional<std::string>& value);
std::string description(bool value);
template <class T>
    requires std::is_arithmetic_v<T>
std::string description(T value)
{
    return std::to_string(value);
}
std::string format(std::string_view format, const std::vector<std::string>& arguments);
} // namespace ns_detail

template <class... Args>
std::string NSStringWithFormat(std::string_view format, const Args&... args)
{
    return ns_detail::format(format, {ns_detail::description(args)...});
}

// The pieces of a string between the occurrences of a separator; the whole
// string as its only piece when the separator does not occur (or is empty).
std::vector<std::string> NSStringComponentsSeparatedByString(const std::string& string,
                                                             const std::string& separator);

// ---------------------------------------------------------------------------
// The system log. Lines go to syslog(3) at notice priority, with the
// process's identity (NSSetLogIdentity; until it is set, the program's short
// name) and its process id; they are also echoed to standard error, as a
// console log would show them. A sink installed with NSSetLogSink receives
// every line instead (tests read the lines that way); an empty sink restores
// the system log. Thread-safe; lines never interleave.

using NSLogSink = std::function<void(const std::string& line)>;
void NSSetLogSink(NSLogSink sink);
void NSSetLogIdentity(const std::string& identity);
std::string NSLogIdentity();
void NSLogLine(const std::string& line);

template <class... Args>
void NSLog(std::string_view format, const Args&... args)
{
    NSLogLine(NSStringWithFormat(format, args...));
}

// ---------------------------------------------------------------------------
// The object root. Every object is made with std::make_shared, so that a
// perform or a thread can hold its target.

class NSObject : public std::enable_shared_from_this<NSObject> {
public:
    NSObject() = default;
    virtual ~NSObject() = default;
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    // Has the method run on the main thread's run loop. With waitUntilDone
    // the caller blocks until it has run (at once when the caller is the main
    // thread itself). The queued perform holds this object strongly. Answers
    // false when this object is not held by a shared_ptr.
    template <class T>
    bool performSelectorOnMainThread(void (T::*selector)(), bool waitUntilDone)
    {
        std::shared_ptr<T> target = std::dynamic_pointer_cast<T>(weak_from_this().lock());
        if (!target)
            return false;
        return CFPerformOnMainThread<T>(target, [selector](T& t) { (t.*selector)(); }, waitUntilDone);
    }

    // The same for any piece of work: the main-thread perform of the run loop.
    static bool performOnMainThread(std::function<void()> work, bool waitUntilDone);
};

// ---------------------------------------------------------------------------
// Threads with a name.
//
// The thread object keeps the whole name; the system, which allows 15
// characters for a thread's name on Linux, gets the name cut to 15 (so
// "threadName_Setup" shows as "threadName_Setu" in ps and debuggers). The
// running thread holds its object and its target until its entry returns.

class NSThread : public std::enable_shared_from_this<NSThread> {
public:
    // The system's limit on a thread's name, in bytes.
    static constexpr std::size_t kSystemNameLimit = 15;

    explicit NSThread(std::function<void()> entry);
    ~NSThread();
    NSThread(const NSThread&) = delete;
    NSThread& operator=(const NSThread&) = delete;

    // initWithTarget:selector:object: without an argument; the thread holds
    // the target strongly.
    template <class T>
    static std::shared_ptr<NSThread> threadWithTarget(const std::shared_ptr<T>& target,
                                                      void (T::*selector)())
    {
        return std::make_shared<NSThread>([target, selector] { ((*target).*selector)(); });
    }

    // The name may be set until the thread starts, and afterwards by the
    // thread itself.
    void setName(const std::string& name);
    std::string name() const;
    // The name as the system knows it: cut to kSystemNameLimit bytes, and
    // never in the middle of a UTF-8 character.
    static std::string systemNameFor(const std::string& name);

    // Starts the thread; false when the system cannot create one, when it
    // was started already, or when this object is not held by a shared_ptr.
    bool start();
    bool isExecuting() const;
    bool isFinished() const;
    // Blocks until the thread's entry has returned (at once when it never
    // started). Not on the thread itself.
    void waitUntilFinished();

    // The thread object of the calling thread; null on threads that no
    // NSThread started (the main thread among them).
    static NSThread* currentThread();
    // The thread that runs the main run loop, or, while none runs it, the
    // process's initial thread.
    static bool isMainThread();

private:
    void body(std::shared_ptr<NSThread> self);

    std::function<void()> entry_;
    mutable std::mutex mutex_;
    std::condition_variable finishedChanged_;
    std::string name_;
    bool started_ = false;
    bool finished_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Running processes of this user: those whose owner (the effective user, as
// the owner of /proc/PID, seen through CFFileOwner) is the user who runs
// this one. Another user's process never counts, even for root.

struct NSUserProcess {
    pid_t processIdentifier = 0;
    std::string executablePath;  // the file it runs, with no link in it
};
// This process among them.
std::vector<NSUserProcess> NSCopyProcessesOfThisUser();

// ---------------------------------------------------------------------------
// Tasks: a program run with posix_spawn from a launch path and an argument
// list, never through a shell. The child gets the parent's environment, an
// empty signal mask and default signal actions.

enum class NSTaskTerminationReason { Exit = 1, UncaughtSignal = 2 };

class NSTask {
public:
    NSTask() = default;
    ~NSTask();
    NSTask(const NSTask&) = delete;
    NSTask& operator=(const NSTask&) = delete;

    void setLaunchPath(const std::string& path) { launchPath_ = path; }
    const std::string& launchPath() const { return launchPath_; }
    void setArguments(const std::vector<std::string>& arguments) { arguments_ = arguments; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // Starts the program. A launch path that does not exist or cannot be run,
    // or a task that was launched already, is an error result: false, with
    // the reason in *error when given. Never throws.
    bool launch(std::string* error = nullptr);
    // Blocks until the launched program has exited (at once when it never
    // launched or has been waited for).
    void waitUntilExit();
    bool isRunning();

    pid_t processIdentifier() const { return pid_; }
    // After waitUntilExit: the exit code, or the signal's number when a
    // signal ended the program; -1 before that or when it never launched.
    int terminationStatus() const { return status_; }
    NSTaskTerminationReason terminationReason() const { return reason_; }

private:
    void record(int waitStatus);

    std::string launchPath_;
    std::vector<std::string> arguments_;
    pid_t pid_ = 0;
    bool launched_ = false;
    bool exited_ = false;
    int status_ = -1;
    NSTaskTerminationReason reason_ = NSTaskTerminationReason::Exit;
};

// ---------------------------------------------------------------------------
// The file manager.

class NSFileManager {
public:
    static NSFileManager& defaultManager();
    // YES when something exists at the path; a symbolic link counts by what
    // it points to (a dangling link does not exist).
    bool fileExistsAtPath(const std::string& path) const;
    bool fileExistsAtPath(const std::string& path, bool* isDirectory) const;
};

// ---------------------------------------------------------------------------
// Bundles: a folder NAME.app holding Contents/Info.plist, Contents/MacOS/
// and Contents/Resources/.

class NSBundle {
public:
    explicit NSBundle(CFBundleRef bundle) : bundle_(std::move(bundle)) {}

    // The bundle of the running program, found from its executable's place
    // (NAME.app/Contents/MacOS/; for a program outside a bundle, its own
    // folder, without an Info.plist).
    static std::shared_ptr<NSBundle> mainBundle();
    // The bundle at an absolute path; null when there is none.
    static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);
    // Tests choose the main bundle; nothing returns to the program's own.
    static void setMainBundlePathForTesting(const std::optional<std::string>& path);

    std::string bundlePath() const { return CFBundleGetBundlePath(bundle_); }
    // A resource by name and type ("Settings", "plist"): its path, or
    // nothing when the bundle has no such resource.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;
    // A string value of the bundle's Info.plist.
    std::optional<std::string> objectForInfoDictionaryKey(const std::string& key) const;
    std::optional<std::string> bundleIdentifier() const
    {
        return objectForInfoDictionaryKey("CFBundleIdentifier");
    }

private:
    CFBundleRef bundle_;
};

// ---------------------------------------------------------------------------
// The install root: the folder under which "/Library/Image Capture/Devices/"
// lies for the installer and for the launcher. It is "/" unless the
// environment variable KT6581_INSTALL_ROOT names another folder (tests and
// staged installs use one). An empty value counts as unset.

inline constexpr const char* kKTInstallRootVariable = "KT6581_INSTALL_ROOT";

std::string KTInstallRoot();
// An absolute path placed under the install root: "/Library/x" stays as it is
// with the root "/", and becomes "/tmp/r/Library/x" with the root "/tmp/r".
std::string KTPathUnderInstallRoot(const std::string& absolutePath);
