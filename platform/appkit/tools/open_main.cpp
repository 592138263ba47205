// kt6581-open: opens packages and application bundles.
//
//   kt6581-open [-n] [-W] FILE...
//
// A FILE ending in ".pkg" is opened in the installer, the installer
// application of the installation that holds this tool: PREFIX/bin/kt6581-open
// runs PREFIX/libexec/kt6581/Installer.app/Contents/MacOS/kt6581-installer
// (the build tree holds them the same way). A folder ending in ".app" is opened
// by starting the bundle's executable, Contents/MacOS/ followed by the
// CFBundleExecutable of its Contents/Info.plist (the bundle's name without
// ".app" when the list names none).
//
//   -n  always start a new instance; without it, an application bundle whose
//       executable already runs is not started again.
//   -W  wait until each opened program has quit; the tool then exits with
//       the status of the last one that failed (128 + the signal's number
//       when a signal ended it), or 0.
//
// Without -W the tool exits 0 once the programs have started. A file that
// does not exist, one that nothing opens, or a program that cannot start
// makes the tool exit 1 with a message on standard error; 2 for a wrong
// command line. Programs start through posix_spawn, never a shell, with
// this tool's environment.
#include "CoreFoundation.h"
#include "Foundation.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* kToolName = "kt6581-open";
// Larger Info.plist files are not read.
constexpr std::size_t kInfoPlistLimit = 1024 * 1024;

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string baseName(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The installer, found from this tool's own place; empty when that cannot
// be read.
std::string installerPath()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "";
    return (self.parent_path().parent_path() / "libexec/kt6581/Installer.app/Contents/MacOS/kt6581-installer")
        .string();
}

std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// CFBundleExecutable of a bundle's Info.plist (XML or binary).
std::optional<std::string> bundleExecutableName(const std::string& bundle)
{
    const std::string info = bundle + "/Contents/Info.plist";
    struct stat st{};
    if (stat(info.c_str(), &st) != 0)
        return std::nullopt; // a bundle without Info.plist is opened by its name
    CFDictionaryRef root = CFDictionaryCreateWithContentsOfFile(info, nullptr, kInfoPlistLimit);
    return CFStringGetOptionalValue(CFDictionaryGetValue(root, "CFBundleExecutable"));
}

// A process of this user (never another user's, whoever runs this tool)
// that runs the executable, if any.
std::optional<pid_t> runningInstance(const std::string& executable)
{
    for (const NSUserProcess& process : NSCopyProcessesOfThisUser())
        if (process.processIdentifier != getpid() && process.executablePath == executable)
            return process.processIdentifier;
    return std::nullopt;
}

// Waits until a process that is not our child has ended.
void waitForProcess(pid_t pid)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return; // it has ended already, or cannot be watched
    pollfd watch{fd, POLLIN, 0};
    while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
}

struct Opened {
    std::string file;
    std::unique_ptr<NSTask> task; // null when an instance was already running
    pid_t runningPid = 0;
};

int exitStatusOf(const NSTask& task)
{
    if (task.terminationReason() == NSTaskTerminationReason::UncaughtSignal)
        return 128 + task.terminationStatus();
    return task.terminationStatus() < 0 ? 1 : task.terminationStatus();
}

int usage()
{
    std::fprintf(stderr, "usage: %s [-n] [-W] FILE...\n", kToolName);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    bool newInstance = false;
    bool waitForQuit = false;
    int option = 0;
    while ((option = getopt(argc, argv, "+nW")) != -1) {
        switch (option) {
        case 'n':
            newInstance = true;
            break;
        case 'W':
            waitForQuit = true;
            break;
        default:
            return usage();
        }
    }
    if (optind >= argc)
        return usage();

    std::vector<Opened> opened;
    for (int i = optind; i < argc; ++i) {
        std::string file = withoutTrailingSlashes(argv[i]);
        struct stat st{};
        if (stat(file.c_str(), &st) != 0) {
            std::fprintf(stderr, "The file %s does not exist.\n", file.c_str());
            return 1;
        }
        std::string launchPath;
        std::vector<std::string> arguments;
        bool fresh = newInstance;
        if (endsWith(file, ".pkg") && S_ISREG(st.st_mode)) {
            launchPath = installerPath();
            if (launchPath.empty()) {
                std::fprintf(stderr, "%s: cannot find the installer: this tool's own place (/proc/self/exe) "
                                     "cannot be read\n", kToolName);
                return 1;
            }
            arguments = {"-pkg", file};
            fresh = true; // each package gets an installer of its own
        } else if (endsWith(file, ".app") && S_ISDIR(st.st_mode)) {
            std::string name = bundleExecutableName(file).value_or(baseName(file).substr(0, baseName(file).size() - 4));
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
                std::fprintf(stderr, "%s: the bundle %s names no usable executable\n", kToolName, file.c_str());
                return 1;
            }
            launchPath = file + "/Contents/MacOS/" + name;
        } else {
            std::fprintf(stderr, "No application knows how to open %s.\n", file.c_str());
            return 1;
        }

        Opened entry;
        entry.file = file;
        if (!fresh) {
            if (std::optional<pid_t> pid = runningInstance(canonical(launchPath))) {
                entry.runningPid = *pid;
                opened.push_back(std::move(entry));
                continue;
            }
        }
        entry.task = std::make_unique<NSTask>();
        entry.task->setLaunchPath(launchPath);
        entry.task->setArguments(arguments);
        std::string error;
        if (!entry.task->launch(&error)) {
            std::fprintf(stderr, "%s: cannot open %s: %s\n", kToolName, file.c_str(), error.c_str());
            return 1;
        }
        opened.push_back(std::move(entry));
    }

    if (!waitForQuit)
        return 0;
    int status = 0;
    for (Opened& entry : opened) {
        if (!entry.task) {
            waitForProcess(entry.runningPid);
            continue;
        }
        entry.task->waitUntilExit();
        int code = exitStatusOf(*entry.task);
        if (code != 0)
            status = code;
    }
    return status;
}
