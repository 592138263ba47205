// A stand-in for the device module's executable in "KT6581 Scanner.app":
// it starts, reports that it runs, and quits on request (SIGTERM, SIGINT or
// SIGHUP). When KT6581_STANDIN_RECORD names a file or a pipe that has a
// reader, it appends "started PID" and, on quitting, "quit PID" to it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void record(const char* what)
{
    const char* path = std::getenv("KT6581_STANDIN_RECORD");
    if (path == nullptr || *path == '\0')
        return;
    // Non-blocking, so that a pipe without a reader never holds the module.
    int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string line = std::string(what) + " " + std::to_string(getpid()) + "\n";
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

} // namespace

int main()
{
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGHUP);
    // Blocked before it reports, so a request that comes at once is kept.
    sigprocmask(SIG_BLOCK, &quit, nullptr);
    record("started");
    int signal = 0;
    sigwait(&quit, &signal);
    record("quit");
    return 0;
}
