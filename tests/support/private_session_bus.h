// A D-Bus session bus of the test's own (dbus-daemon in a temporary folder),
// and a child process whose standard output and error the test reads.
// Every wait is on a pipe or the child's end, with a generous limit as a
// safety net only: nothing here sleeps.
#pragma once

#include "temp_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

// A running program, with its standard output (and error, unless told to
// drop that) on one pipe; or, as a shell's "> FILE" does, its standard
// output in a file and its standard error alone on the pipe.
class ChildProcess {
public:
    using Environment = std::map<std::string, std::optional<std::string>>;
    enum class Stderr { Join, Drop };
    // Where its standard output goes instead of the pipe (created or
    // emptied), and the folder it starts in; none: the pipe, this process's.
    struct Redirection {
        std::optional<std::string> stdoutFile;
        std::optional<std::string> workingFolder;
    };

    // env: variables to set (a value) or remove (nullopt) in the child's copy
    // of this process's environment.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env = {},
                 Stderr err = Stderr::Join, const Redirection& redirection = {})
    {
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string var = *e;
            if (!env.count(var.substr(0, var.find('='))))
                vars.push_back(var);
        }
        for (const auto& [name, value] : env)
            if (value)
                vars.push_back(name + "=" + *value);
        std::vector<char*> envp, args;
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> copy = argv;
        for (auto& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (redirection.stdoutFile)
            posix_spawn_file_actions_addopen(&actions, 1, redirection.stdoutFile->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (err == Stderr::Join || redirection.stdoutFile)
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (redirection.workingFolder)
            posix_spawn_file_actions_addchdir_np(&actions, redirection.workingFolder->c_str());
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of output without its newline; nullopt at the end of the
    // output or when none came within the limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Reads the rest of the output and waits for the end; the exit status,
    // or -1 when the program did not end within the limit (it is killed) or
    // did not exit normally.
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        if (pid_ <= 0)
            return -1;
        int status = 0;
        if (!eof_)
            kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        waitStatus_ = status;
        return eof_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // After finish: the status waitpid gave (to tell a signal's end).
    int waitStatus() const { return waitStatus_; }

    // Everything read so far that readLine() has not handed out.
    const std::string& output() const { return buffered_; }

    // Reads until the output so far holds text (count times); false at the
    // end of the output or when it did not come within the limit.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20),
                       size_t count = 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto seen = [&] {
            size_t n = 0;
            for (size_t at = 0; n < count && (at = buffered_.find(text, at)) != std::string::npos; at += text.size())
                ++n;
            return n == count;
        };
        while (!seen())
            if (!fill(deadline))
                return false;
        return true;
    }

private:
    // Reads what is there; false at the end of the output or the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        if (out_ < 0 || eof_)
            return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out_, POLLIN, 0};
            const int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            buffered_.append(chunk, size_t(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    int waitStatus_ = 0;
    std::string buffered_;
};

// dbus-daemon with the session configuration, listening in a temporary
// folder of its own; stopped when the object goes. Its complaints (it cannot
// raise its file limit in a container) are dropped.
class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        if (folder_.path().empty())
            return;
        daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                 "--print-address",
                                                 "--address=unix:dir=" + folder_.path()},
                        ChildProcess::Environment{}, ChildProcess::Stderr::Drop);
        // The daemon prints its address once it is listening.
        if (auto line = daemon_->readLine())
            address_ = *line;
    }

    // The bus's address, empty when the daemon could not be started.
    const std::string& address() const { return address_; }

    // Stops the daemon now: every connection to it is cut.
    void stop() { daemon_.reset(); }

private:
    TempFolder folder_;
    std::optional<ChildProcess> daemon_;
    std::string address_;
};
