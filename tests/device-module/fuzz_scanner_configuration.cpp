// Fuzz target: a scanner object made from a mutated "ScannerProperties.plist",
// "DeviceInfo.plist" and string table ("Localizable.strings"), then mutated
// set-parameters requests, get parameters and every getter.
//
// Input: the property list's bytes, then up to three sections, each opened
// by its marker line and running to the next marker (or the end):
//   --KT6581-DEVICE-INFO--      "DeviceInfo.plist" (empty: no such file)
//   --KT6581-STRINGS--          "en.lproj/Localizable.strings"
//   --KT6581-SET-PARAMETERS--   a property list that is the request's
//                               parameters (the value of "userScanArea"; the
//                               same list is also applied as the whole
//                               request dictionary)
// each marker with a line feed before and after it. A section that is
// absent leaves the shipped-like default (a device entry with one button,
// two labels, no request). The first occurrence of a marker counts.
//
// Nothing may crash, hang or leak; a switch never waits more than the cap;
// the getters that divisions use answer finite values of at least 0; the
// localized labels are texts.
#include "VirtualScanner.h"
#include "fuzz_support.h"
#include "icd_test_hooks.h"

#include <CFBundle.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kDeviceInfoMarker = "\n--KT6581-DEVICE-INFO--\n";
constexpr std::string_view kStringsMarker = "\n--KT6581-STRINGS--\n";
constexpr std::string_view kSetParametersMarker = "\n--KT6581-SET-PARAMETERS--\n";

constexpr std::string_view kDefaultDeviceInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>devices</key><dict>"
    "<key>KT6581</key><dict><key>ButtonTypes</key><array><integer>1935892846</integer></array></dict>"
    "</dict></dict></plist>";
constexpr std::string_view kDefaultStrings =
    "\"KT_STR_COLOR_MATCH\" = \"Color Matching\";\n\"KT_STR_NONE\" = \"None\";\n";

// The input cut into its files.
struct Sections {
    std::string_view properties;
    std::optional<std::string_view> deviceInfo, strings, request;
};

Sections cut(std::string_view input)
{
    struct Found {
        size_t at;
        std::string_view marker;
        std::optional<std::string_view>* into;
    };
    Sections s;
    std::vector<Found> found;
    for (auto [marker, into] : {std::pair{kDeviceInfoMarker, &s.deviceInfo}, std::pair{kStringsMarker, &s.strings},
                                std::pair{kSetParametersMarker, &s.request}})
        if (const size_t at = input.find(marker); at != std::string_view::npos)
            found.push_back({at, marker, into});
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
    s.properties = input.substr(0, found.empty() ? input.size() : found.front().at);
    for (size_t i = 0; i < found.size(); ++i) {
        const size_t begin = found[i].at + found[i].marker.size();
        // Markers may overlap (one's final line feed is the next one's
        // first): a section never runs backwards.
        const size_t end = std::max(begin, i + 1 < found.size() ? found[i + 1].at : input.size());
        *found[i].into = begin <= input.size() ? input.substr(begin, end - begin) : std::string_view();
    }
    return s;
}

std::string root;
std::string bundle;
std::string resources;
ScannerObjectInfo device{};

void writeFile(const std::string& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkGetter(double value)
{
    check(std::isfinite(value) && value >= 0 && value < 4294967296.0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No bus, no real home, no output flood.
    fuzzsupport::quietProcess();

    root = fuzzsupport::runFolder("kt-fuzz-scanner");
    // The working folder and the button names need no locale of the
    // machine's: the string table is looked up for English (the quiet
    // process's LANG).
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    bundle = root + "/KT6581 Scanner.app";
    resources = bundle + "/Contents/Resources";
    std::filesystem::create_directories(resources + "/en.lproj");
    std::filesystem::create_directories(root + "/home");
    VirtualScannerServices services;
    services.sleep = [](std::chrono::seconds delay) { check(delay.count() >= 0 && delay.count() <= kMaxUnitDelaySeconds); };
    services.homeFolder = [home = root + "/home"]() -> std::optional<std::string> { return home; };
    services.notifyPost = [](const char*) { return uint32_t(0); };
    VirtualScannerSetServices(services);

    ICDTestHooks hooks;
    hooks.notification = [](const CFDictionaryRef&, bool, int32_t& reply) {
        reply = 0;
        return ICAError(kICDNoErr);
    };
    ICDSetTestHooks(hooks);

    device.icaObject = 42;
    device.icaObjectInfo = {kICAObjectTypeDevice, kICAObjectSubtypeScanner};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Sections input = cut(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view request = input.request.value_or(std::string_view());

    writeFile(resources + "/ScannerProperties.plist", input.properties);
    const std::string deviceInfoPath = resources + "/DeviceInfo.plist";
    if (input.deviceInfo && input.deviceInfo->empty())
        std::filesystem::remove(deviceInfoPath);
    else
        writeFile(deviceInfoPath, input.deviceInfo.value_or(kDefaultDeviceInfo));
    writeFile(resources + "/en.lproj/Localizable.strings", input.strings.value_or(kDefaultStrings));
    // A bundle of its own for each input: a bundle keeps the string tables
    // it has read.
    CFBundleSetMainBundle(CFBundleCreate(bundle));

    const auto scanner = VirtualScanner::init();
    if (!scanner) {
        // Only a missing configuration file keeps the object from being made.
        check(input.deviceInfo && input.deviceInfo->empty());
        return 0;
    }
    scanner->setDeviceObjectInfo(&device);

    const CFTypeRef params = request.empty() ? CFTypeRef() : CFPropertyListCreateWithBytes(request.data(), request.size());
    ICD_ScannerSetParametersPB set{};
    set.theDict = CFDictionaryCreateMutable();
    if (params)
        CFDictionarySetValue(set.theDict, "userScanArea", params);
    check(scanner->setSelectedFunctionalUnitParams(&set) == kICDNoErr);
    if (const CFDictionaryRef whole = CFDictionaryCast(params)) {
        set.theDict = whole;
        check(scanner->setSelectedFunctionalUnitParams(&set) == kICDNoErr);
    }
    // Again, over what the first requests changed.
    set.theDict = CFDictionaryCreateMutable();
    if (params)
        CFDictionarySetValue(set.theDict, "userScanArea", params);
    check(scanner->setSelectedFunctionalUnitParams(&set) == kICDNoErr);

    ICD_ScannerGetParametersPB get{};
    get.theDict = CFDictionaryCreateMutable();
    check(scanner->getSelectedFunctionalUnitParams(&get) == kICDNoErr);
    // The labels that come from the string table are texts, whatever the
    // table held.
    const CFDictionaryRef unit = CFDictionaryCast(CFDictionaryGetValue(get.theDict, "device"));
    for (const CFTypeRef& value : CFArrayCopyValues(CFArrayCast(CFDictionaryGetValue(unit, "vendor features")))) {
        const CFDictionaryRef feature = CFDictionaryCast(value);
        const auto key = CFStringGetOptionalValue(CFDictionaryGetValue(feature, "feature"));
        if (key == "KT_ColorMatch" || key == "KT_Descreen" || key == "KT_TextEnhance" || key == "KT_UnsharpMask")
            check(CFStringCast(CFDictionaryGetValue(feature, "label")) != nullptr);
    }

    (void)scanner->bitDepth();
    (void)scanner->pixelType();
    checkGetter(scanner->xResolution());
    checkGetter(scanner->yResolution());
    checkGetter(scanner->xNativeResolution());
    checkGetter(scanner->yNativeResolution());
    checkGetter(scanner->physicalWidth());
    checkGetter(scanner->physicalHeight());
    for (const char* feature : {"KT_ColorMatch", "KT_Descreen", "KT_TextEnhance", "KT_UnsharpMask", "KT_Invert"})
        (void)scanner->vendorFeatureValue(feature);
    for (const char* entry : {"scanImageWidth", "scanImageHeight", "offsetX", "offsetY"})
        (void)scanner->scanImageSettingValue(entry);

    // What the module keeps of the client's document settings never leaves
    // the folder meant.
    for (const auto& part : {scanner->documentName(), scanner->documentExtension()})
        check(!part || (part->find('/') == std::string::npos && *part != ".."));
    if (const auto folder = scanner->documentFolderPath())
        check(!folder->empty() && ((*folder)[0] == '/' || (*folder)[0] == '~'));

    auto props = CFDictionaryCreateMutable();
    scanner->addPropertiesToDictionary(props);
    // The name is always reported, and the disk road's icon never on the
    // bundle road.
    check(CFStringGetOptionalValue(CFDictionaryGetValue(props, kICAUserAssignedDeviceNameKey)) == scanner->name());
    check(!CFDictionaryContainsKey(props, "deviceIconPath"));
    check(CFNumberGetUInt32(CFDictionaryGetValue(props, "supportsICARawFileFormat")) == 0u);
    return 0;
}
