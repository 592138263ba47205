// kt6581-scan: scans a page with a KT6581 through its Image Capture device
// module, after scanimage's conventions (see scan_options.h, or --help).
// Starts the module when none is running and stops it again afterwards.
// A Ctrl-C (or SIGTERM) is acknowledged at once and cancels the scan at the
// first moment the framework allows, the reply to the next band; a second
// one ends the program at once (the module then cancels the scan itself).
#include "scan_client.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::atomic<bool> gCancel{false};

void onInterrupt(int signal)
{
    if (gCancel.exchange(true)) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    static const char kCancelling[] = "\nkt6581-scan: cancelling\u2026\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kCancelling, sizeof kCancelling - 1);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> args(argv, argv + argc);
    ktscan::ScanOptions options;
    std::string error;
    if (!ktscan::parseScanOptions(args, options, error)) {
        std::fprintf(stderr, "kt6581-scan: %s\n%s", error.c_str(), ktscan::scanUsage().c_str());
        return ktscan::kExitUsage;
    }
    if (options.help) {
        std::fputs(ktscan::scanUsage().c_str(), stdout);
        return ktscan::kExitOK;
    }
    struct sigaction action {};
    action.sa_handler = &onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return ktscan::runScanClient(options, stdout, stderr, gCancel);
}
