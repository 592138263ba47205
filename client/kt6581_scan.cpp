// kt6581-scan: scans a page with a KT6581 through its Image Capture device
// module, after scanimage's conventions (see scan_options.h, or --help).
// Starts the module when none is running and stops it again afterwards.
// A Ctrl-C (or SIGTERM) is acknowledged at once and cancels the scan at the
// first moment the framework allows, the reply to the next band, or the
// document until it is complete; a second one ends the program at once (the
// module then cancels the scan itself), leaving no document behind
// (interrupts.h).
#include "interrupts.h"
#include "scan_client.h"

#include <cstdio>
#include <string>
#include <vector>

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
    ktscan::interrupts::install();
    return ktscan::runScanClient(options, stdout, stderr, ktscan::interrupts::cancelRequested());
}
