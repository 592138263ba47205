// Tasks run with posix_spawn.
#include "Foundation.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Owns the spawn attributes for one launch.
class SpawnAttributes {
public:
    // ok_ records whether init worked, so destroy runs only on initialised attributes.
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes()
    {
        if (ok_)
            posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The child starts with no signal blocked and every signal at its
    // default action, whatever the launcher has set for itself.
    bool prepare()
    {
        if (!ok_)
            return false;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // The flags are what make the child actually take the mask and default actions set just
        // before.
        return posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
               posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

} // namespace

NSTask::~NSTask() = default;

bool NSTask::launch(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    // A task launches once; error is optional and set only on failure.
    if (launched_)
        return fail("the task was launched already");
    if (launchPath_.empty())
        return fail("no launch path");

    std::vector<char*> argv;
    argv.reserve(arguments_.size() + 2);
    // argv[0] is the launch path; the pointers stay valid because they point into members that
    // outlive the spawn.
    argv.push_back(const_cast<char*>(launchPath_.c_str()));
    for (const std::string& argument : arguments_)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The attributes live until posix_spawn returns and are destroyed with this scope.
    SpawnAttributes attributes;
    if (!attributes.prepare())
        return fail("cannot prepare the launch");
    pid_t pid = 0;
    // posix_spawn (not posix_spawnp): the launch path is taken as it is, with
    // no search and no shell. glibc reports a failed exec as its result.
    int rc = posix_spawn(&pid, launchPath_.c_str(), nullptr, attributes.get(), argv.data(), environ);
    if (rc != 0)
        return fail("launch path '" + launchPath_ + "' not accessible: " + std::strerror(rc));
    // pid and launched_ are set only on success, so a failed launch may be tried again.
    pid_ = pid;
    launched_ = true;
    return true;
}

void NSTask::record(int waitStatus)
{
    exited_ = true;
    // An exit gives Exit with its code (exit 3 gives 3); a signal gives UncaughtSignal with its
    // number (SIGTERM gives 15).
    if (WIFEXITED(waitStatus)) {
        reason_ = NSTaskTerminationReason::Exit;
        status_ = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        reason_ = NSTaskTerminationReason::UncaughtSignal;
        status_ = WTERMSIG(waitStatus);
    }
}

void NSTask::waitUntilExit()
{
    // Nothing to wait for before a launch or after the end is known, so repeated calls return at
    // once.
    if (!launched_ || exited_)
        return;
    for (;;) {
        int waitStatus = 0;
        pid_t got = waitpid(pid_, &waitStatus, 0);
        if (got == pid_) {
            record(waitStatus);
            return;
        }
        // A signal that interrupted waitpid is not an end, so the wait resumes.
        if (got < 0 && errno == EINTR)
            continue;
        // Someone else reaped the child: it has ended, its status is lost.
        exited_ = true;
        return;
    }
}

bool NSTask::isRunning()
{
    if (!launched_ || exited_)
        return false;
    int waitStatus = 0;
    pid_t got = waitpid(pid_, &waitStatus, WNOHANG);
    // With WNOHANG, 0 means the child is still running.
    if (got == 0)
        return true;
    // Any other result, such as an error from waitpid, marks the task ended with no status.
    if (got == pid_)
        record(waitStatus);
    else
        exited_ = true;
    return false;
}

// ---------------------------------------------------------------------------
// Processes of this user.

std::vector<NSUserProcess> NSCopyProcessesOfThisUser()
{
    std::vector<NSUserProcess> found;
    // The unique_ptr closes the directory on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only wholly numeric, positive names are processes; "self" and other entries fail here.
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        struct stat st {};
        // Entries whose stat fails, as when the process has just ended, or that belong to another
        // effective user are skipped.
        if (stat(folder.c_str(), &st) != 0 || CFFileOwner(folder, st.st_uid) != geteuid())
            continue;
        char target[PATH_MAX];
        // readlink writes no terminating NUL, so the string is built from its length; processes
        // whose executable cannot be read are skipped.
        ssize_t n = readlink((folder + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        found.push_back({static_cast<pid_t>(pid), std::string(target, static_cast<std::size_t>(n))});
    }
    return found;
}
