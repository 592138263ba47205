// "KT6581 Simulated Scanner": the device module with a simulated KT6581 on
// the USB host, a page on its glass. It runs the module's own main
// unchanged: the simulated scanner is attached before the module starts,
// and the module finds it as it would find a real one.
//
// The module's command line is the module's (-d only). The simulated
// scanner is set up from the environment:
//   KT6581_SIM_PAGE         the page on the glass: any image OpenCV reads
//                           (default: the astronaut photograph of the
//                           project's pages, "astronaut.png" among the
//                           bundle's resources)
//   KT6581_SIM_PAGE_WIDTH   its width on the glass in inches (default 6);
//                           the height follows the image's aspect ratio
//   KT6581_SIM_HOME         the folder in which the module keeps its
//                           working folder "KT6581" (default: the user's
//                           home folder)
//   KT6581_SIM_OPEN         how opening the scanner ends: "ok" (default),
//                           "busy" (another program holds it) or "denied"
//                           (the user may not open it); "absent": no KT6581
//                           on the host (another USB device is attached in
//                           its place)
// The simulated scanner keeps simulated time: the engine's waits for the
// lamp, the motor and the sensor take no real seconds, and a loaded machine
// changes none of its times (engine_clock.h).
#include "module_entry.h"

#include <CFBundle.h>
#include <engine_clock.h>
#include <kt6581_sim.h>
#include <usb_sim_bus.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// The default page, from the module's own bundle wherever it lies; empty
// when the bundle holds none.
std::string defaultPage()
{
    const CFBundleRef bundle = CFBundleGetMainBundle();
    return bundle ? CFBundleCopyResourcePath(bundle, "astronaut", "png").value_or("") : "";
}

}  // namespace

int main(int argc, char* argv[])
{
#if defined(__SANITIZE_THREAD__)
    // OpenCV's parallel loops run on TBB's threads, whose synchronisation
    // ThreadSanitizer cannot see: under it they run on the calling thread.
    cv::setNumThreads(0);
#endif
    const std::string page = environment("KT6581_SIM_PAGE", defaultPage().c_str());
    const std::string widthText = environment("KT6581_SIM_PAGE_WIDTH", "6");
    const std::string home = environment("KT6581_SIM_HOME", "");
    const std::string open = environment("KT6581_SIM_OPEN", "ok");

    char* end = nullptr;
    const double width = std::strtod(widthText.c_str(), &end);
    if (end == widthText.c_str() || *end != '\0' || !(width > 0.0 && width <= 11.98)) {
        std::fprintf(stderr, "KT6581_SIM_PAGE_WIDTH: \"%s\" is not a width from 0 to 11.98 inches\n",
                     widthText.c_str());
        return 2;
    }
    if (page.empty()) {
        std::fprintf(stderr, "KT6581_SIM_PAGE: unset, and the bundle's resources hold no astronaut.png\n");
        return 2;
    }
    const cv::Mat image = cv::imread(page, cv::IMREAD_COLOR);
    if (image.empty()) {
        std::fprintf(stderr, "KT6581_SIM_PAGE: cannot read the page image %s\n", page.c_str());
        return 2;
    }
    double height = width * image.rows / image.cols;
    if (height > 16.5)
        height = 16.5;

    ktsim::Kt6581Options options;
    options.pagePath = page;
    options.pageWidthInches = width;
    options.pageHeightInches = height;
    if (open == "busy")
        options.openResult = usbsim::OpenResult::ExclusiveAccess;
    else if (open == "denied")
        options.openResult = usbsim::OpenResult::NotPermitted;
    else if (open == "absent")
        options.productId = 0x0001;
    else if (open != "ok") {
        std::fprintf(stderr, "KT6581_SIM_OPEN: \"%s\" is none of ok, busy, denied, absent\n", open.c_str());
        return 2;
    }

    if (!home.empty()) {
        if (home[0] != '/') {
            std::fprintf(stderr, "KT6581_SIM_HOME: \"%s\" is not an absolute path\n", home.c_str());
            return 2;
        }
        VirtualScannerServices services;
        services.homeFolder = [home]() -> std::optional<std::string> { return home; };
        VirtualScannerSetServices(services);
    }

    VirtualClock clock;
    ScopedEngineClock scopedClock(clock);
    usbsim::ScopedSimDevice attached(ktsim::makeKt6581(clock, options));
    std::printf("simulated KT6581 with %s (%.2f x %.2f in) on its glass\n", page.c_str(), width, height);
    std::fflush(stdout);
    return KTModuleMain(argc, argv);
}
