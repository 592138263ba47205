// Reads the stand-in module's record ("started PID", "quit PID") through a
// pipe, and waits for processes that are not the test's children; every
// wait is bounded and ends as soon as the event comes.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// How long a test waits for an event that should come at once.
constexpr int kEventBoundMs = 20000;

class StandinRecord {
public:
    // Makes the pipe at path and names it to the stand-in through the
    // environment (inherited by the programs the test starts).
    explicit StandinRecord(const std::string& path) : path_(path)
    {
        mkfifo(path.c_str(), 0600);
        read_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Held open so the pipe never reports a hang-up between writers.
        keep_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        setenv("KT6581_STANDIN_RECORD", path.c_str(), 1);
    }
    ~StandinRecord()
    {
        unsetenv("KT6581_STANDIN_RECORD");
        if (keep_ >= 0)
            close(keep_);
        if (read_ >= 0)
            close(read_);
    }
    StandinRecord(const StandinRecord&) = delete;
    StandinRecord& operator=(const StandinRecord&) = delete;

    bool ok() const { return read_ >= 0 && keep_ >= 0; }

    // The next line, or nothing when none comes within timeoutMs.
    std::optional<std::string> nextLine(int timeoutMs = kEventBoundMs)
    {
        for (;;) {
            std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{read_, POLLIN, 0};
            int rc = poll(&p, 1, timeoutMs);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0)
                return std::nullopt;
            char chunk[256];
            ssize_t n = read(read_, chunk, sizeof chunk);
            if (n > 0)
                buffer_.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return std::nullopt;
        }
    }

    // The pid of a "started PID" line, or 0.
    pid_t nextStarted(int timeoutMs = kEventBoundMs)
    {
        std::optional<std::string> line = nextLine(timeoutMs);
        if (!line || line->rfind("started ", 0) != 0)
            return 0;
        return static_cast<pid_t>(std::atol(line->c_str() + 8));
    }

private:
    std::string path_;
    int read_ = -1;
    int keep_ = -1;
    std::string buffer_;
};

// Waits until a process (child or not) has ended; false when it is still
// running after timeoutMs.
inline bool waitForExit(pid_t pid, int timeoutMs = kEventBoundMs)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int rc = 0;
    while ((rc = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    close(fd);
    return rc > 0;
}

// Asks a stand-in to quit and waits until it has.
inline bool quitStandin(pid_t pid)
{
    return pid > 0 && kill(pid, SIGTERM) == 0 && waitForExit(pid);
}
