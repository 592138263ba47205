// Fuzz target: mutated set-parameters requests applied to a scanner object,
// then get parameters, every getter and a whole scan transaction against a
// simulated KT6581 on a virtual clock.
//
// The window is kept tiny (at most 0.1 x 0.06 inch and 256 x 160 pixels;
// a larger one is rewritten by one more set request, a copy of the last
// settings request with the window cut), so that a scan costs milliseconds:
// the point is what the transaction makes of everything else the requests
// left (resolutions, pixel types, bit depths, progress modes, band sizes,
// documents, vendor features, units). Document folders are moved into the
// fuzzer's own folder, so that a run writes nowhere else.
//
// Input layout (missing bytes read as 0):
//   byte 0   bit 0: the scanner's units from the one-value fixture instead
//            of the shipped "ScannerProperties.plist"; bits 1-2: the
//            client's answer to band k (0 none, 1 cancel (-128), 2 a send
//            that fails, 3 the reply code -1); bit 3: the framework refuses
//            new image objects; bit 4: every notification that is not a
//            band fails to send; bit 5: scan twice
//   byte 1   k
//   then a property list: a dictionary is one request's "userScanArea", an
//   array a list of them, applied in order (each a dictionary, or an array
//   whose second element is one, as clients send them).
//
// What must hold (a failure aborts, which the fuzzer reports):
//   - every call returns, the unit switch waits at most the cap, the scan
//     takes a bounded simulated time;
//   - the scan answers one of the transaction's statuses;
//   - afterwards the engine is idle (no worker, no spool, scanner closed,
//     the session lock free), the working files and raw caches are gone;
//   - no crash, no sanitizer finding, no leak.
#include "VirtualScanner.h"
#include "fuzz_support.h"
#include "icd_test_hooks.h"
#include "scan_support.h"

#include <CFBundle.h>

#include "engine_clock.h"
#include "kt6581.h"
#include "kt6581_sim.h"
#include "spool.h"
#include "usb_sim_bus.h"
#include "usb_transport.h"

#include <opencv2/core.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string root, home, documents, temporary;
std::string shippedBundle, oneValueBundle;
ScannerObjectInfo device{};

// The longest simulated time a scan of the tiny window may take.
constexpr uint64_t kScanLimitUs = 3600ull * 1000000;

void check(bool condition, const char* what) { fuzzsupport::check(condition, "scan", what); }

void emptyFolder(const std::string& folder)
{
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
        std::filesystem::remove_all(e.path(), ignored);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A document folder of the client, moved into the fuzzer's folders (the
// module refuses what is neither absolute nor in the home folder).
CFTypeRef confined(const CFTypeRef& folder)
{
    const auto text = CFStringGetOptionalValue(folder);
    if (!text || text->empty())
        return folder;
    if ((*text)[0] == '/')
        return CFStringCreate(documents);
    if ((*text)[0] == '~')
        return CFStringCreate(std::string("~/documents"));
    return folder;
}

// One "userScanArea" value with its folders confined; the parameter
// dictionary in it (if any) is returned through params.
CFTypeRef confinedArea(const CFTypeRef& area, CFMutableDictionaryRef* params)
{
    auto confineDictionary = [](const CFDictionaryRef& d) {
        CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(d);
        if (const CFTypeRef folder = CFDictionaryGetValue(d, "document folder"))
            CFDictionarySetValue(copy, "document folder", confined(folder));
        return copy;
    };
    if (const CFDictionaryRef d = CFDictionaryCast(area)) {
        *params = confineDictionary(d);
        return *params;
    }
    if (const CFArrayRef a = CFArrayCast(area)) {
        if (const CFDictionaryRef d = CFDictionaryCast(CFArrayGetValueAtIndex(a, 1))) {
            CFMutableArrayRef copy = CFArrayCreateMutableCopy(a);
            *params = confineDictionary(d);
            CFArraySetValueAtIndex(copy, 1, *params);
            return copy;
        }
    }
    return area;
}

ICAError setArea(VirtualScanner& scanner, const CFTypeRef& area)
{
    ICD_ScannerSetParametersPB set{};
    set.theDict = CFDictionaryCreateMutable();
    CFDictionarySetValue(set.theDict, "userScanArea", area);
    return scanner.setSelectedFunctionalUnitParams(&set);
}

// The largest window side that keeps a scan tiny, in pixels at resolution.
uint32_t limitOf(double resolution, double inches, uint32_t most)
{
    if (!std::isfinite(resolution) || resolution <= 0)
        return 1;
    return uint32_t(std::clamp(std::floor(resolution * inches), 1.0, double(most)));
}

struct Knobs {
    bool oneValueUnits = false;
    int bandAnswer = 0;
    uint32_t band = 0;
    bool refuseObjects = false;
    bool failNotifications = false;
    bool twice = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No bus, no real home, no output flood; OpenCV's threads stay out.
    fuzzsupport::quietProcess();
    cv::setNumThreads(0);

    root = fuzzsupport::runFolder("kt-fuzz-scan");
    home = root + "/home";
    documents = root + "/documents";
    temporary = root + "/tmp";
    for (const auto& folder : {home, home + "/documents", documents, temporary})
        std::filesystem::create_directories(folder);
    // Raw caches and documents without a folder go to the temporary folder.
    setenv("TMPDIR", temporary.c_str(), 1);
    shippedBundle = fuzzsupport::makeBundle(
        root + "/shipped", std::string(KT_SOURCE_DIR) + "/device-module/resources/ScannerProperties.plist");
    oneValueBundle = fuzzsupport::makeBundle(
        root + "/one-value", std::string(KT_SOURCE_DIR) + "/tests/device-module/fixtures/scan_units.plist");

    VirtualScannerServices services;
    services.sleep = [](std::chrono::seconds delay) {
        check(delay.count() >= 0 && delay.count() <= kMaxUnitDelaySeconds, "a unit switch waits at most the cap");
    };
    services.homeFolder = []() -> std::optional<std::string> { return home; };
    services.notifyPost = [](const char*) { return uint32_t(0); };
    VirtualScannerSetServices(services);
    ScanServices scanServices;
    scanServices.pause = [](std::chrono::microseconds) {};
    VirtualScannerSetScanServices(scanServices);

    device.icaObject = 42;
    device.icaObjectInfo = {kICAObjectTypeDevice, kICAObjectSubtypeScanner};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Knobs knobs;
    if (size > 0) {
        knobs.oneValueUnits = data[0] & 1;
        knobs.bandAnswer = (data[0] >> 1) & 3;
        knobs.refuseObjects = data[0] & 8;
        knobs.failNotifications = data[0] & 16;
        knobs.twice = data[0] & 32;
    }
    if (size > 1)
        knobs.band = data[1];
    const size_t skip = std::min<size_t>(size, 2);
    const CFTypeRef list = CFPropertyListCreateWithBytes(data + skip, size - skip);

    size_t bands = 0;
    uint32_t nextObject = 101;
    ICDTestHooks hooks;
    hooks.notification = [&](const CFDictionaryRef&, bool wait, int32_t& reply) {
        if (!wait)
            return ICAError(knobs.failNotifications ? -1 : kICDNoErr);
        reply = 0;
        if (bands++ != knobs.band)
            return ICAError(kICDNoErr);
        switch (knobs.bandAnswer) {
        case 1:
            reply = kICDUserCanceledReply;
            break;
        case 2:
            return ICAError(-1);
        case 3:
            reply = -1;
            break;
        }
        return ICAError(kICDNoErr);
    };
    hooks.newObject = [&](const ScannerObjectInfo*, uint32_t, uint32_t* id) {
        if (knobs.refuseObjects)
            return ICAError(kICDParamErr);
        *id = nextObject++;
        return ICAError(kICDNoErr);
    };
    ICDSetTestHooks(hooks);

    CFBundleSetMainBundle(CFBundleCreate(knobs.oneValueUnits ? oneValueBundle : shippedBundle));
    VirtualClock clock;
    ScopedEngineClock installed(clock);
    VirtualClock::Participant driver(clock);
    ktsim::Kt6581Options options;
    options.sensor = ktsim::SensorModel::Ideal;
    options.keepTrace = false;
    usbsim::ScopedSimDevice attached(ktsim::makeKt6581(clock, options));
    {
        const auto scanner = VirtualScanner::init();
        check(scanner != nullptr, "the scanner object is made from the bundle");
        scanner->setDeviceObjectInfo(&device);

        // The requests, in order.
        std::vector<CFTypeRef> areas;
        if (const CFArrayRef array = CFArrayCast(list))
            areas = CFArrayCopyValues(array);
        else if (list)
            areas.push_back(list);
        CFMutableDictionaryRef lastSettings;
        for (const CFTypeRef& area : areas) {
            CFMutableDictionaryRef params;
            const CFTypeRef request = confinedArea(area, &params);
            check(setArea(*scanner, request) == kICDNoErr, "a set request with a dictionary answers 0");
            if (params && !CFDictionaryContainsKey(params, "selectedFunctionalUnitType"))
                lastSettings = params;
        }

        ICD_ScannerGetParametersPB get{};
        get.theDict = CFDictionaryCreateMutable();
        check(scanner->getSelectedFunctionalUnitParams(&get) == kICDNoErr, "get parameters answers 0");
        (void)scanner->bitDepth();
        (void)scanner->pixelType();
        for (const double value : {scanner->xResolution(), scanner->yResolution(), scanner->xNativeResolution(),
                                   scanner->yNativeResolution(), scanner->physicalWidth(), scanner->physicalHeight()})
            check(std::isfinite(value) && value >= 0 && value < 4294967296.0, "a getter answers a sane value");
        for (const char* feature : {"KT_ColorMatch", "KT_Descreen", "KT_TextEnhance", "KT_UnsharpMask", "KT_Invert"})
            (void)scanner->vendorFeatureValue(feature);

        // Keep the window tiny.
        const uint32_t widthLimit = limitOf(scanner->xResolution(), 0.1, 256);
        const uint32_t heightLimit = limitOf(scanner->yResolution(), 0.06, 160);
        const uint32_t width = scanner->scanImageSettingValue("scanImageWidth");
        const uint32_t height = scanner->scanImageSettingValue("scanImageHeight");
        if (width > widthLimit || height > heightLimit) {
            CFMutableDictionaryRef cut = lastSettings ? CFDictionaryCreateMutableCopy(lastSettings)
                                                      : CFDictionaryCreateMutable();
            CFDictionarySetValue(cut, "width", CFNumberCreate(std::min(width, widthLimit)));
            CFDictionarySetValue(cut, "height", CFNumberCreate(std::min(height, heightLimit)));
            check(setArea(*scanner, cut) == kICDNoErr, "the window's cut answers 0");
            check(scanner->scanImageSettingValue("scanImageWidth") <= widthLimit &&
                      scanner->scanImageSettingValue("scanImageHeight") <= heightLimit,
                  "the window is cut");
        }

        for (int scan = 0; scan < (knobs.twice ? 2 : 1); ++scan) {
            bands = 0;
            const uint64_t start = clock.nowUs();
            ICD_ScannerStartPB pb{};
            const ICAError status = scanner->startScanningWithParams(&pb);
            check(clock.nowUs() - start < kScanLimitUs, "the scan takes a bounded time");
            // 0, -50 (settings that cannot be scanned), -9912 (a failure) or,
            // after a cancel, the status of the cancelled notification.
            check(status == kICDNoErr || status == kICDParamErr || status == kICDImageUnreadableErr ||
                      status == -1,
                  "the scan answers one of its statuses");

            // Nothing left behind in the engine or the folders.
            check(!isWorkerRunning(gWorker) && !gWorker.thread.joinable(), "no worker is left");
            check(!gSpool.open, "the spool is closed");
            check(gUsbDevice.isOpen == 0, "the scanner is closed");
            check(lockScanSession(), "the session lock is free");
            unlockScanSession();
            const std::string working = home + "/" + kWorkingFolderName;
            for (const char* file : {kSpoolFileName, "SDKImage.jpg", "Descreen.jpg", "UnsharpMask.jpg", "ScanImage.jpg"})
                check(!exists(working + "/" + file), "the working files are gone");
            for (const auto& e : std::filesystem::directory_iterator(temporary))
                check(e.path().filename().string().rfind("icaRawImage", 0) != 0, "the raw cache is gone");
        }
    }
    usbsim::SimBus::instance().clear();
    ICDSetTestHooks({});
    emptyFolder(documents);
    emptyFolder(home + "/documents");
    emptyFolder(temporary);
    return 0;
}
