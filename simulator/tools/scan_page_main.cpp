// kt6581-scan-page: lays a page image on the glass of the simulated KT6581
// and scans it through the engine into a finished JPEG: the scan to file
// (home check, calibration, scan, colour correction, JPEG), then the
// descreen, unsharp-mask and text-enhancement steps. Prints the path of the
// result.
//
//   kt6581-scan-page [--page FILE] [--width INCHES] [--dpi 300|600|1200]
//                    [--out FOLDER]
//
// The page keeps its aspect ratio; the scan window is the whole page.

#include "engine_clock.h"
#include "kt6581.h"
#include "kt6581_sim.h"
#include "usb_sim_bus.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

struct Options {
    std::string page = KT_DEFAULT_PAGE;
    double widthInches = 6.0;
    uint32_t dpi = 300;
    std::string out = "out";
};

void usage()
{
    std::fprintf(stderr,
                 "usage: kt6581-scan-page [--page FILE] [--width INCHES] [--dpi 300|600|1200] "
                 "[--out FOLDER]\n");
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            usage();
            return false;
        }
        if (!std::strcmp(a, "--page"))
            o->page = v;
        else if (!std::strcmp(a, "--width"))
            o->widthInches = std::atof(v);
        else if (!std::strcmp(a, "--dpi"))
            o->dpi = uint32_t(std::strtoul(v, nullptr, 10));
        else if (!std::strcmp(a, "--out"))
            o->out = v;
        else {
            usage();
            return false;
        }
        ++i;
    }
    if (!(o->widthInches > 0.0 && o->widthInches <= 11.98) ||
        !(o->dpi == 300 || o->dpi == 600 || o->dpi == 1200)) {
        usage();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parse(argc, argv, &opt))
        return 2;

    const cv::Mat page = cv::imread(opt.page, cv::IMREAD_COLOR);
    if (page.empty()) {
        std::fprintf(stderr, "cannot read the page image %s\n", opt.page.c_str());
        return 1;
    }
    double heightInches = opt.widthInches * page.rows / page.cols;
    if (heightInches > 16.5)
        heightInches = 16.5;

    // The simulated scanner keeps simulated time: the scan takes no real
    // seconds of waiting.
    VirtualClock clock;
    ScopedEngineClock scopedClock(clock);
    ktsim::Kt6581Options simOptions;
    simOptions.pagePath = opt.page;
    simOptions.pageWidthInches = opt.widthInches;
    simOptions.pageHeightInches = heightInches;
    auto scanner = ktsim::makeKt6581(clock, simOptions);
    usbsim::ScopedSimDevice attached(scanner);

    std::error_code ec;
    std::filesystem::create_directories(opt.out, ec);
    const std::string folder = std::filesystem::absolute(opt.out, ec).string() + "/KT6581";
    const std::string sdk = folder + "/SDKImage.jpg";
    const std::string descreen = folder + "/Descreen.jpg";
    const std::string unsharp = folder + "/UnsharpMask.jpg";
    const std::string result = folder + "/ScanImage.jpg";

    std::printf("scanning %s (%.2f x %.2f in) at %u dpi\n", opt.page.c_str(), opt.widthInches,
                heightInches, opt.dpi);
    setWorkingFolder(folder.c_str());
    if (!lockScanSession()) {
        std::fprintf(stderr, "the scanner is busy\n");
        return 1;
    }
    const bool scanned = scanToFile(int32_t(ScanImageType::Colour24), opt.dpi, opt.dpi, 16, 1,
                                    sdk.c_str(), 0.0f, 0.0f, float(opt.widthInches),
                                    float(heightInches), nullptr);
    unlockScanSession();
    if (!scanned) {
        std::fprintf(stderr, "the scan failed\n");
        return 1;
    }
    if (!applyDescreenStep(int32_t(opt.dpi), int32_t(opt.dpi), int32_t(opt.dpi),
                           int32_t(opt.dpi), sdk.c_str(), descreen.c_str(), 1) ||
        !applyUnsharpStep(descreen.c_str(), unsharp.c_str(), UnsharpLevel::Low) ||
        !applyTextEnhanceStep(unsharp.c_str(), result.c_str(), 1)) {
        std::fprintf(stderr, "a finishing step failed\n");
        return 1;
    }
    std::printf("%s\n", result.c_str());
    return 0;
}
