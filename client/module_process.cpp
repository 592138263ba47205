/*
 * Finds the module to talk to and connects to it, starting it when none is running. resolveModule
 * turns a bundle path, an executable path or a bare name into a ModuleTarget.
 * ModuleConnection::open first tries ica::Client::connect by that name, and only when that fails
 * spawns the executable, writing its output to a log beside the module sockets, and polls until
 * the new process serves. Up to kAttempts tries are made when the module reached turns out to be
 * quitting. The connection keeps the pid of a module it started, so that stop() and the destructor
 * can ask it to quit when idle or terminate it, and mark() with errorsSinceMark() reads the ERROR
 * lines the module logs in between.
 */
#include "module_process.h"

#include "ica_socket.h"

#include <CFBundle.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace ktscan {

namespace {

namespace fs = std::filesystem;

// The most a module may take to start serving, and to quit.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kQuitLimit = std::chrono::seconds(30);
// How long a module started here stays without a client, unless the
// environment says otherwise (icasocket::kQuitWhenIdleVariable).
constexpr const char* kDefaultIdleSeconds = "5";
// How often a module is looked for anew when the one reached was quitting.
constexpr int kAttempts = 3;

// True only for a regular file this process may execute; a directory with the execute bit does not
// count.
bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The executable of a bundle folder: its Info.plist's CFBundleExecutable,
// else the bundle's name without ".app".
std::optional<std::string> bundleExecutable(const std::string& bundlePath)
{
    std::error_code error;
    if (!fs::is_directory(bundlePath + "/Contents", error))
        return std::nullopt;
    std::string name = fs::path(bundlePath).filename().string();
    // A path ending in a slash has an empty filename, so the name comes from the last folder
    // instead: "/x/KT.app/" gives "KT.app".
    if (name.empty())
        name = fs::path(bundlePath).parent_path().filename().string();
    // Strips ".app" only when something is left: "KT.app" gives "KT", while a folder named just
    // ".app" keeps its name.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.resize(name.size() - 4);
    if (const auto bundle = CFBundleCreate(bundlePath)) {
        const auto declared = CFStringGetOptionalValue(CFBundleGetValueForInfoDictionaryKey(bundle, "CFBundleExecutable"));
        // A declared name holding a slash is ignored, so the executable always sits directly in
        // Contents/MacOS.
        if (declared && !declared->empty() && declared->find('/') == std::string::npos)
            name = *declared;
    }
    const std::string executable = bundlePath + "/Contents/MacOS/" + name;
    if (isExecutableFile(executable))
        return executable;
    return std::nullopt;
}

std::string ownFolder()
{
    std::error_code error;
    // Empty when /proc/self/exe cannot be read, which leaves resolveModule with only the
    // system-wide bundle folder.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

std::string readTail(const std::string& path, off_t from)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    in.seekg(from);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool resolveModule(const std::string& moduleOrPath, ModuleTarget& target, std::string& why)
{
    target = {};
    if (moduleOrPath.find('/') != std::string::npos) {
        std::error_code error;
        // The path is made absolute and normalised, then trailing slashes are dropped, keeping a
        // lone "/".
        const std::string path = fs::absolute(moduleOrPath, error).lexically_normal().string();
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        if (fs::is_directory(trimmed, error)) {
            target.executable = bundleExecutable(trimmed);
            if (!target.executable) {
                why = "the bundle " + trimmed + " holds no module executable";
                return false;
            }
        } else if (isExecutableFile(trimmed)) {
            target.executable = trimmed;
        } else {
            why = moduleOrPath + " is neither a module bundle nor a module executable";
            return false;
        }
        target.name = fs::path(*target.executable).filename().string();
        return true;
    }
    // A bare name is searched beside this program, then in a Library folder next to that folder,
    // then in the system folder; the first bundle with an executable wins. None found still
    // returns true: the target can then only reach a module that is already running.
    target.name = moduleOrPath;
    std::vector<std::string> candidates;
    if (const std::string own = ownFolder(); !own.empty()) {
        candidates.push_back(own + "/" + moduleOrPath + ".app");
        candidates.push_back(own + "/../Library/Image Capture/Devices/" + moduleOrPath + ".app");
    }
    candidates.push_back("/Library/Image Capture/Devices/" + moduleOrPath + ".app");
    for (const auto& bundle : candidates)
        if (auto executable = bundleExecutable(bundle)) {
            target.executable = fs::path(*executable).lexically_normal().string();
            break;
        }
    return true;
}

namespace {

// The module's environment: this program's, with the idle time of a module
// started on demand.
std::vector<char*> moduleEnvironment(std::vector<std::string>& storage)
{
    // Matches the variable by its "NAME=" prefix (rfind at 0 tests the start); a value set in this
    // program's environment is passed on unchanged, and only a missing one gets the 5-second
    // default.
    const std::string prefix = std::string(icasocket::kQuitWhenIdleVariable) + "=";
    bool given = false;
    for (char** e = environ; *e != nullptr; ++e) {
        storage.emplace_back(*e);
        given = given || storage.back().rfind(prefix, 0) == 0;
    }
    if (!given)
        storage.push_back(prefix + kDefaultIdleSeconds);
    // The pointers are taken only after storage has stopped growing, so no reallocation moves the
    // strings under them; storage must outlive the returned vector.
    std::vector<char*> out;
    for (auto& entry : storage)
        out.push_back(entry.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::unique_ptr<ModuleConnection> ModuleConnection::open(const ModuleTarget& target, std::string& why)
{
    // A module that was quitting as it was reached has let go of its socket
    // by then: the next attempt starts a new one.
    for (int attempt = 1;; ++attempt) {
        bool again = false;
        auto connection = attemptOpen(target, why, again);
        // Only a module that was quitting (again set) is tried anew, at most kAttempts times in
        // all; why is that of the last attempt.
        if (connection || !again || attempt == kAttempts)
            return connection;
    }
}

std::unique_ptr<ModuleConnection> ModuleConnection::attemptOpen(const ModuleTarget& target, std::string& why,
                                                                bool& again)
{
    std::unique_ptr<ModuleConnection> connection(new ModuleConnection());
    // Serving, or quitting (then it is looked for again).
    const auto serves = [&] {
        std::vector<ica::DeviceInfo> devices;
        const ICAError status = connection->client_->listDevices(devices);
        if (status == kICDNoErr)
            return true;
        // A lost connection counts as quitting too. client_ is reset on failure, so the
        // destructor's stop() terminates a module started here instead of asking it to quit.
        again = status == kICDQuittingErr || status == kICDConnectionErr;
        why = "the module " + target.name +
              (again ? " is quitting" : " cannot list its devices (status " + std::to_string(status) + ")");
        connection->client_.reset();
        return false;
    };
    std::string connectWhy;
    connection->client_ = ica::Client::connect(target.name, nullptr, &connectWhy);
    // A module already running is used as it is; pid_ stays unset, so stop() never ends it.
    if (connection->client_)
        return serves() ? std::move(connection) : nullptr;
    if (!target.executable) {
        why = "no module \"" + target.name + "\" is running, and its bundle was not found (" + connectWhy + ")";
        return nullptr;
    }

    // Start it, its log in the folder of the module sockets.
    std::string folderWhy;
    const std::string folder = icasocket::prepareSocketFolder(&folderWhy);
    if (folder.empty()) {
        why = "cannot prepare the folder of the module sockets: " + folderWhy;
        return nullptr;
    }
    std::string logName = icasocket::socketNameForModule(target.name);
    // The log is named after the socket without its suffix: "name.sock" becomes "name.log" in the
    // same folder.
    if (logName.size() > 5 && logName.compare(logName.size() - 5, 5, ".sock") == 0)
        logName.resize(logName.size() - 5);
    connection->logPath_ = folder + "/" + logName + ".log";
    // Appended to: a module that is still winding down may be writing its
    // last lines.
    const int logFd =
        ::open(connection->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (logFd < 0) {
        why = "cannot write the module's log " + connection->logPath_ + ": " + std::strerror(errno);
        return nullptr;
    }
    // The child reads /dev/null and writes both its standard output and standard error into the
    // log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // SETSID puts the module in a session of its own, so a Ctrl-C at this program's terminal does
    // not reach it; its signal mask is emptied and SIGINT, SIGTERM and SIGPIPE return to their
    // default actions, whatever this program set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    std::string argument0 = *target.executable;
    char* argv[] = {argument0.data(), nullptr};
    std::vector<std::string> environment;
    const std::vector<char*> envp = moduleEnvironment(environment);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, target.executable->c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(logFd);
    if (spawned != 0) {
        why = "cannot start the module " + *target.executable + ": " + std::strerror(spawned);
        return nullptr;
    }

    // Wait until it serves: short steps, growing, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // Steps of 2, 4, 8, 16, 32 ms, then 50 ms each, until kStartLimit has passed.
    auto step = std::chrono::milliseconds(2);
    bool exited = false;
    int status = 0;
    for (;;) {
        connection->client_ = ica::Client::connect(target.name, nullptr, &connectWhy);
        // The child is reaped at most once; exited keeps that, so waitpid is not called on it
        // again.
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        // When the child has exited but the name still answers, another process serves it: pid_
        // stays unset, so this connection never stops that module.
        if (connection->client_) {
            // Another module may have won the race to the socket: then that
            // one serves, and this one goes (it would serve no one, or take
            // the socket once the other has quit, with no client to stop it).
            if (!exited && connection->client_->serverProcess() == pid)
                connection->pid_ = pid;
            else if (!exited)
                endModule(pid, true);
            return serves() ? std::move(connection) : nullptr;
        }
        if (exited) {
            std::string log = readTail(connection->logPath_, 0);
            if (log.size() > 2000)
                log = "..." + log.substr(log.size() - 2000);
            why = "the module " + *target.executable + " ended before it served (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  "); its log " + connection->logPath_ + ":\n" + log;
            return nullptr;
        }
        // On timeout the child is terminated and reaped before returning, so no process started
        // here outlives a failed start.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            why = "the module " + *target.executable + " did not serve within " +
                  std::to_string(kStartLimit.count()) + " s; see its log " + connection->logPath_;
            return nullptr;
        }
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

ModuleConnection::~ModuleConnection()
{
    stop();
}

void ModuleConnection::mark()
{
    struct stat st {};
    // mark_ is the log's size now, or 0 when there is no log or it cannot be read, so
    // errorsSinceMark reads only what is written after.
    mark_ = (!logPath_.empty() && ::stat(logPath_.c_str(), &st) == 0) ? st.st_size : 0;
}

std::string ModuleConnection::errorsSinceMark() const
{
    if (logPath_.empty())
        return "";
    const std::string text = readTail(logPath_, mark_);
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // Each line holding "ERROR - " gives what follows those 8 characters, joined by "; ": "a
        // ERROR - no paper" and "b ERROR - jam" give "no paper; jam".
        if (const auto at = line.find("ERROR - "); at != std::string::npos) {
            if (!lines.empty())
                lines += "; ";
            lines += line.substr(at + 8);
        }
        start = end + 1;
    }
    return lines;
}

void ModuleConnection::stop()
{
    if (pid_ <= 0) {
        client_.reset();
        return;
    }
    const pid_t pid = pid_;
    // pid_ is cleared first, so a second stop(), such as the destructor's after an explicit call,
    // leaves the process alone.
    pid_ = -1;
    if (client_) {
        // A module that another client uses stays; it quits by itself once
        // no client has been connected for its idle time.
        const ICAError status = client_->quitWhenIdle();
        client_.reset();
        // When the module declines to quit when idle, it is left running and not waited for.
        if (status != kICDNoErr)
            return;
        // It was asked to quit, so no signal is sent: endModule only waits, sending SIGKILL after
        // kQuitLimit.
        endModule(pid, false);
    } else {
        endModule(pid, true);
    }
}

void ModuleConnection::endModule(pid_t pid, bool terminate)
{
    if (terminate)
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kQuitLimit;
    int status = 0;
    // waitpid returns 0 while the child still runs; it is polled every 5 ms until kQuitLimit, then
    // the child is killed and reaped.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ktscan
