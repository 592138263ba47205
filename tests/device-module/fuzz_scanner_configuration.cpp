// Fuzz target: a scanner object made from a mutated "ScannerProperties.plist",
// then mutated set-parameters requests, get parameters and every getter.
//
// Input: the property list's bytes, the separator line below, and a property
// list that is the request's parameters (the value of "userScanArea"; the
// same list is also applied as the whole request dictionary). Without the
// separator the whole input is the property list and the requests are
// empty.
//
// Nothing may crash, hang or leak; a switch never waits more than the cap;
// the getters that divisions use answer finite values of at least 0.
#include "VirtualScanner.h"
#include "icd_test_hooks.h"

#include <CFBundle.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSeparator = "\n--KT6581-SET-PARAMETERS--\n";

std::string root;
std::string resources;
ScannerObjectInfo device{};

void removeRoot()
{
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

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
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kt6581-fuzz-bus", 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    CFSetLogHandler([](const std::string&) {});

    char pattern[] = "/tmp/kt-fuzz-scanner-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    root = pattern;
    std::atexit(removeRoot);
    const std::string bundle = root + "/KT6581 Scanner.app";
    resources = bundle + "/Contents/Resources";
    std::filesystem::create_directories(resources + "/en.lproj");
    std::filesystem::create_directories(root + "/home");
    writeFile(resources + "/DeviceInfo.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>devices</key><dict>"
              "<key>KT6581</key><dict><key>ButtonTypes</key><array><integer>1935892846</integer></array></dict>"
              "</dict></dict></plist>");
    writeFile(resources + "/en.lproj/Localizable.strings",
              "\"KT_STR_COLOR_MATCH\" = \"Color Matching\";\n\"KT_STR_NONE\" = \"None\";\n");
    CFBundleSetMainBundle(CFBundleCreate(bundle));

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
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(kSeparator);
    const std::string_view properties = input.substr(0, split);
    const std::string_view request =
        split == std::string_view::npos ? std::string_view() : input.substr(split + kSeparator.size());

    writeFile(resources + "/ScannerProperties.plist", properties);
    const auto scanner = VirtualScanner::init();
    if (!scanner)
        return 0;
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
    (void)scanner->name();
    return 0;
}
