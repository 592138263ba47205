// A module that never serves, for the tests of a client that starts one:
// it tells the test that it runs (its process id, on the FIFO that
// KT_STALLED_MODULE_FIFO names, whose end it holds open while it lives)
// and waits until it is ended.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main()
{
    const char* fifo = std::getenv("KT_STALLED_MODULE_FIFO");
    if (fifo == nullptr)
        return 2;
    const int fd = open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    const std::string pid = std::to_string(getpid()) + "\n";
    if (write(fd, pid.data(), pid.size()) != ssize_t(pid.size()))
        return 1;
    for (;;)
        pause();
}
