// A recording opener for the launcher's tests. Each run appends to the file
// named by KT6581_TEST_EVENTS one line "open" followed by its arguments,
// each after a tab, and, when it ends, the line "open-end". Opening a
// package with -W stands for a finished installation: it makes the module
// bundle's folder under the install root (KT6581_INSTALL_ROOT), unless
// KT6581_TEST_NO_INSTALL is set. It exits with KT6581_TEST_OPEN_STATUS
// (0 when unset); opening anything but a package, with
// KT6581_TEST_APP_STATUS when that is set. A status of "kill" ends it by
// SIGKILL instead.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void append(const std::string& line)
{
    const char* path = std::getenv("KT6581_TEST_EVENTS");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

bool endsWith(const std::string& s, const char* tail)
{
    std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string line = "open";
    bool wait = false;
    bool package = false;
    for (int i = 1; i < argc; ++i) {
        line += std::string("\t") + argv[i];
        wait = wait || std::strcmp(argv[i], "-W") == 0;
        package = package || endsWith(argv[i], ".pkg");
    }
    append(line);
    if (wait && package && std::getenv("KT6581_TEST_NO_INSTALL") == nullptr) {
        const char* root = std::getenv("KT6581_INSTALL_ROOT");
        std::error_code ignored;
        std::filesystem::create_directories(
            std::string(root != nullptr ? root : "/") + "/Library/Image Capture/Devices/KT6581 Scanner.app/Contents",
            ignored);
    }
    append("open-end");
    const char* status = std::getenv("KT6581_TEST_OPEN_STATUS");
    if (const char* app = std::getenv("KT6581_TEST_APP_STATUS"); app != nullptr && !package)
        status = app;
    if (status != nullptr && std::strcmp(status, "kill") == 0)
        std::raise(SIGKILL);
    return status != nullptr ? std::atoi(status) : 0;
}
