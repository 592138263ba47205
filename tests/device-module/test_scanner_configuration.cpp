// The scanner object's creation roads, configuration files, unit table,
// labels, device properties and destruction.
#include "scanner_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace scannertest;

namespace {

// Each test builds its own module bundle, so the fixture holds only the environment.
class ScannerConfiguration : public ::testing::Test {
protected:
    // Run before any scanner is created in these tests.
    void SetUp() override { keepOffTheSessionBus(); }

    ScannerEnvironment env;
};

// A disk's volume in a temporary folder, with the chosen files in "QSCAN".
struct Volume {
    TempFolder folder;
    // The volume's root lies in a "volume" subfolder of the temporary folder.
    std::string path() const { return folder.path() + "/volume"; }
    // Copies a source file into the volume's QSCAN folder under the given name.
    void add(const std::string& name, const std::string& source) { copyFile(source, path() + "/QSCAN/" + name); }
};

// ---- Creation roads ------------------------------------------------------------

enum class From { Nothing, Bundle, Volume };

// One road to a scanner object: what the bundle and the disk hold, what is passed at creation, and
// what the object should look like afterwards.
struct RoadCase {
    const char* name;
    // Whether the module bundle ships ScannerProperties.plist and DeviceInfo.plist.
    bool bundleProperties, bundleDeviceInfo;
    std::optional<std::string> disk;  // the disk name given at creation
    // Whether a disk arbitration session is passed along with the disk name.
    bool session;
    bool mounted;                     // the disk has a volume
    // Whether the volume's QSCAN folder holds each of the two files.
    bool volumeProperties, volumeDeviceInfo;
    // Whether creation yields an object at all.
    bool created;
    // The expected answer of createdForDiskImage.
    bool forDisk;
    // Where propertyListPath and deviceInfoPath should point; Nothing goes with cases that expect
    // no object.
    From properties, deviceInfo;
    // An empty string means no "ERROR -" may appear in the output.
    const char* logged;               // part of a line on standard output
};

// A bundle missing either file makes no object. On the disk road only ScannerProperties must be in
// QSCAN, and DeviceInfo may come from the bundle. A disk without a mounted volume makes no object.
// A missing session or a refused disk name falls back to the bundle road. disk10s1 is accepted
// while the nine-character disk12345 is refused, and a control character is logged as a \x0a
// escape.
const RoadCase kRoads[] = {
    {"bundle", true, true, std::nullopt, false, false, false, false, true, false, From::Bundle, From::Bundle, ""},
    {"bundle without ScannerProperties", false, true, std::nullopt, false, false, false, false, false, false,
     From::Nothing, From::Nothing, "    ERROR - no ScannerProperties.plist among the module's resources"},
    {"bundle without DeviceInfo", true, false, std::nullopt, false, false, false, false, false, false,
     From::Nothing, From::Nothing, "    ERROR - no DeviceInfo.plist"},
    {"disk with both files", true, true, "disk2s1", true, true, true, true, true, true, From::Volume, From::Volume, ""},
    {"disk needs nothing of the bundle", false, false, "disk2s1", true, true, true, true, true, true, From::Volume,
     From::Volume, ""},
    {"disk without DeviceInfo takes the bundle's", true, true, "disk2s1", true, true, true, false, true, true,
     From::Volume, From::Bundle, ""},
    {"disk without DeviceInfo anywhere", true, false, "disk2s1", true, true, true, false, false, false,
     From::Nothing, From::Nothing, "    ERROR - no DeviceInfo.plist"},
    {"disk without ScannerProperties has no fallback", true, true, "disk2s1", true, true, false, true, false,
     false, From::Nothing, From::Nothing, "    ERROR - no ScannerProperties.plist in the disk's folder QSCAN"},
    {"disk without a volume", true, true, "disk2s1", true, false, false, false, false, false, From::Nothing,
     From::Nothing, "    ERROR - the disk disk2s1 has no mounted volume"},
    {"four-character disk name", true, true, "disk10s1", true, true, true, true, true, true, From::Volume,
     From::Volume, ""},
    {"disk name without a session", true, true, "disk2s1", false, true, true, true, true, false, From::Bundle,
     From::Bundle, ""},
    {"disk name with a path in it", true, true, "disk2s1/../../etc", true, true, true, true, true, false,
     From::Bundle, From::Bundle, "    ERROR - refused the disk name \"disk2s1/../../etc\""},
    {"disk name too long", true, true, "disk12345", true, true, true, true, true, false, From::Bundle,
     From::Bundle, "    ERROR - refused the disk name"},
    {"disk name with a control character", true, true, std::string("disk2\n"), true, true, true, true, true,
     false, From::Bundle, From::Bundle, "    ERROR - refused the disk name \"disk2\\x0a\""},
};

TEST_F(ScannerConfiguration, CreationRoads)
{
    for (const RoadCase& c : kRoads) {
        SCOPED_TRACE(c.name);
        // Each case starts from the full shipped resources and removes only what it lacks.
        ResourceFiles resources = shippedResources();
        if (!c.bundleProperties)
            resources.erase("ScannerProperties.plist");
        if (!c.bundleDeviceInfo)
            resources.erase("DeviceInfo.plist");
        ModuleBundle bundle(resources);
        Volume volume;
        // The volume folder exists in every case, so only the volumes map below decides whether
        // the disk is mounted.
        std::filesystem::create_directories(volume.path());
        if (c.volumeProperties)
            volume.add("ScannerProperties.plist", fixture("volume/QSCAN/ScannerProperties.plist"));
        if (c.volumeDeviceInfo)
            volume.add("DeviceInfo.plist", fixture("volume/QSCAN/DeviceInfo.plist"));
        std::map<std::string, std::string, std::less<>> volumes;
        if (c.mounted)
            volumes = {{"disk2s1", volume.path()}, {"disk10s1", volume.path()}};
        env.setVolumes(volumes);

        // Errors are written to standard output, so it is captured around the creation.
        testing::internal::CaptureStdout();
        // A session is created only for cases that pass one; otherwise the disk name comes without
        // a session.
        const auto scanner = VirtualScanner::initWithDiskBSDNameAndDASession(
            c.disk, c.session ? DASessionCreate() : nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        if (*c.logged) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("ERROR -"), std::string::npos) << "a good road reports no error\n" << out;
        }

        // A case that expects no object stops here.
        ASSERT_EQ(scanner != nullptr, c.created);
        if (!scanner)
            continue;
        EXPECT_EQ(scanner->createdForDiskImage(), c.forDisk);
        // Maps an expected origin to a file's full path: in the bundle's resources folder, in the
        // volume's QSCAN folder, or none.
        const auto expectedPath = [&](From from, const std::string& file) -> std::optional<std::string> {
            if (from == From::Bundle)
                return bundle.resourcesPath() + "/" + file;
            if (from == From::Volume)
                return volume.path() + "/QSCAN/" + file;
            return std::nullopt;
        };
        EXPECT_EQ(scanner->propertyListPath(), expectedPath(c.properties, "ScannerProperties.plist"));
        EXPECT_EQ(scanner->deviceInfoPath(), expectedPath(c.deviceInfo, "DeviceInfo.plist"));
        // Only an object made for a disk reports its volume path and BSD name.
        EXPECT_EQ(scanner->volumePath(), c.forDisk ? std::optional(volume.path()) : std::nullopt);
        EXPECT_EQ(scanner->bsdName(), c.forDisk ? c.disk : std::nullopt);
        // Whichever road was taken, the sample image path lies in the environment's working
        // folder, and that folder exists after creation.
        EXPECT_EQ(scanner->sampleImageFilePath(), env.workingFolder() + "/ScanImage.jpg");
        EXPECT_TRUE(std::filesystem::is_directory(env.workingFolder()));
        // The volume's units offer 250 dpi; the shipped ones 300 dpi.
        EXPECT_EQ(scanner->xResolution(), c.properties == From::Volume ? 250 : 300);
        // The remaining defaults are the same on every road: name KT6581, unit "0" selected, no
        // button polling, no open session and no button pressed.
        EXPECT_EQ(scanner->name(), "KT6581");
        EXPECT_EQ(scanner->selectedFunctionalUnitTypeString(), "0");
        EXPECT_FALSE(scanner->devicePollsForButtonPresses());
        EXPECT_FALSE(scanner->scannerSessionOpened());
        EXPECT_EQ(scanner->lastButtonPressed(), 0u);
    }
}

// Creation needs an absolute home folder. The working folder is the home folder plus "/KT6581",
// made together with any missing parents.
TEST_F(ScannerConfiguration, WorkingFolder)
{
    ModuleBundle bundle;
    struct Case {
        const char* name;
        // Given a fresh temporary folder, prepares it and returns what the home folder lookup
        // should answer.
        std::function<std::optional<std::string>(const std::string& home)> prepare;  // answers the home folder
        bool created;
        const char* logged;
    };
    // A file where the folder should be still gives an object, with the reason logged. A missing
    // or relative home folder gives none.
    const Case cases[] = {
        {"an existing home", [](const std::string& home) { return home; }, true, ""},
        {"missing parents are made", [](const std::string& home) { return home + "/a/b"; }, true, ""},
        {"the folder exists already",
         [](const std::string& home) {
             std::filesystem::create_directories(home + "/KT6581");
             return home;
         },
         true, ""},
        {"a file is in the way",
         [](const std::string& home) {
             writeFile(home + "/KT6581", "not a folder");
             return home;
         },
         true, "    ERROR - the working folder cannot be used: "},
        {"no home folder", [](const std::string&) { return std::optional<std::string>(); }, false,
         "    ERROR - no home folder: the working folder KT6581 cannot be formed"},
        {"a relative home folder", [](const std::string&) { return std::optional<std::string>("relative"); },
         false, "    ERROR - no home folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const auto home = c.prepare(root.path());
        VirtualScannerServices services = VirtualScannerGetServices();
        // Only the home folder lookup is replaced; the other services stay as they were.
        services.homeFolder = [home] { return home; };
        VirtualScannerSetServices(services);

        testing::internal::CaptureStdout();
        const auto scanner = VirtualScanner::init();
        const std::string out = testing::internal::GetCapturedStdout();
        if (*c.logged) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        } else {
            // Good cases must log no error of any kind: the check looks for "ERROR" without the
            // dash.
            EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        }
        ASSERT_EQ(scanner != nullptr, c.created);
        if (scanner) {
            // Even with a file in the way, the object reports the path it would use.
            EXPECT_EQ(scanner->workingFolderPath(), *home + "/KT6581");
            EXPECT_EQ(scanner->sampleImageFilePath(), *home + "/KT6581/ScanImage.jpg");
        }
    }
}

// ---- The unit table and labels ---------------------------------------------------

TEST_F(ScannerConfiguration, UnitTableKeysAndDelays)
{
    // The properties file to load, each unit's expected stored delay, and the lines the log must
    // contain.
    struct Case {
        const char* file;
        std::map<std::string, uint32_t> delays;  // unit key -> stored delay
        std::vector<const char*> logged;
    };
    // In several_units.plist a delay of 45 s is capped at 30 s, and a negative or non-numeric
    // delay becomes 0 with an error. Units 1 and 3 alone leave no unit 0, which is logged.
    const Case cases[] = {
        {"units_1_and_3.plist",
         {{"1", 2}, {"3", 0}},
         {"has no functional unit 0 with a unitProperties dictionary among the 2 entries of its "
          "\"functionalUnitProperties\"; the scanner offers no parameters"}},
        {"several_units.plist",
         {{"0", 0}, {"1", 3}, {"2", 30}, {"3", 0}, {"4", 0}, {"5", 2}, {"6", 30}},
         {"    ERROR - functional unit 2: unitDelay 45 s cut to 30 s",
          "    ERROR - functional unit 3: unitDelay -2 is not a number of seconds; no delay",
          "    ERROR - functional unit 4: unitDelay \"five\" is not a number of seconds; no delay",
          "    ERROR - functional unit 6: unitDelay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ResourceFiles resources = shippedResources();
        // Only ScannerProperties.plist is replaced; the other shipped resources stay.
        resources["ScannerProperties.plist"] = fixture(c.file);
        ModuleBundle bundle(resources);
        testing::internal::CaptureStdout();
        const auto scanner = VirtualScanner::init();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(scanner);
        for (const char* line : c.logged)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        // With no lines expected, the log must hold no error at all.
        if (c.logged.empty()) {
            EXPECT_EQ(out.find("ERROR -"), std::string::npos) << out;
        }

        const CFDictionaryRef table = VirtualScannerTestAccess::unitTable(*scanner);
        // Every unit adds two entries: its dictionary under its key, and its delay under the key
        // plus "-Delay".
        EXPECT_EQ(CFDictionaryGetCount(table), CFIndex(2 * c.delays.size()));
        for (const auto& [key, delay] : c.delays) {
            EXPECT_TRUE(CFDictionaryCast(CFDictionaryGetValue(table, key))) << key;
            // The stored delay is read back as an unsigned 32-bit number.
            EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(table, key + "-Delay")), delay) << key;
        }
        // The selected unit is "0" whatever the units are numbered.
        EXPECT_EQ(scanner->selectedFunctionalUnitTypeString(), "0");
    }
}

// Without a unit 0 there are no parameters: the parameters dictionary gets no "device" entry, and
// the resolution reads 0.
TEST_F(ScannerConfiguration, UnitsNumberedOneAndThreeLeaveUnitZeroWithoutParameters)
{
    ResourceFiles resources = shippedResources();
    resources["ScannerProperties.plist"] = fixture("units_1_and_3.plist");
    ModuleBundle bundle(resources);
    testing::internal::CaptureStdout();
    const auto scanner = VirtualScanner::init();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(scanner);
    // The expected text ends in a newline, so the check also shows the message fills a whole line.
    EXPECT_NE(out.find("ScannerProperties.plist has no functional unit 0 with a unitProperties dictionary among the 2 "
                       "entries of its \"functionalUnitProperties\"; the scanner offers no parameters\n"),
              std::string::npos)
        << out;
    ICD_ScannerGetParametersPB get{};
    // theDict is a mutable dictionary that the call fills in.
    get.theDict = CFDictionaryCreateMutable();
    EXPECT_EQ(scanner->getSelectedFunctionalUnitParams(&get), kICDNoErr);
    EXPECT_FALSE(CFDictionaryContainsKey(get.theDict, "device"));
    EXPECT_EQ(scanner->xResolution(), 0);
}

// The label entries of a unit's feature records, by feature.
std::map<std::string, std::pair<std::string, std::vector<std::string>>> labelsOf(VirtualScanner& scanner,
                                                                                 const std::string& unit)
{
    // Maps each feature name to its single label and its array of labels.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> result;
    const CFDictionaryRef props =
        CFDictionaryCast(CFDictionaryGetValue(VirtualScannerTestAccess::unitTable(scanner), unit));
    // Each element of the unit's "vendor features" array is one feature record.
    for (const CFTypeRef& f : CFArrayCopyValues(CFArrayCast(CFDictionaryGetValue(props, "vendor features")))) {
        const CFDictionaryRef feature = CFDictionaryCast(f);
        // operator[] adds the entry on first use. A feature listed twice would keep the last label
        // and collect the labels of both.
        auto& entry = result[CFStringGetString(CFStringCast(CFDictionaryGetValue(feature, "feature")))];
        entry.first = CFStringGetString(CFStringCast(CFDictionaryGetValue(feature, "label")));
        for (const CFTypeRef& l : CFArrayCopyValues(CFArrayCast(CFDictionaryGetValue(feature, "labels"))))
            entry.second.push_back(CFStringGetString(CFStringCast(l)));
    }
    return result;
}

// labels.plist gives features with missing, file-supplied and short label entries, and the string
// table fills in some of them.
TEST_F(ScannerConfiguration, FeatureLabelsComeFromTheStringTable)
{
    ResourceFiles resources = shippedResources();
    resources["ScannerProperties.plist"] = fixture("labels.plist");
    ModuleBundle bundle(resources);
    const auto scanner = VirtualScanner::init();
    ASSERT_TRUE(scanner);

    // Labels of unit 0, keyed by feature name.
    auto unit0 = labelsOf(*scanner, "0");
    EXPECT_EQ(unit0["KT_ColorMatch"].first, "Color Matching");
    EXPECT_EQ(unit0["KT_Descreen"].first, "Descreen");  // added where the file has none
    // KT_Invert keeps what the file says.
    EXPECT_EQ(unit0["KT_Invert"].first, "file invert label");
    EXPECT_EQ(unit0["KT_Invert"].second, (std::vector<std::string>{"file off", "file on"}));
    // Only the two entries that exist are replaced.
    EXPECT_EQ(unit0["KT_UnsharpMask"].first, "Unsharp Mask");
    EXPECT_EQ(unit0["KT_UnsharpMask"].second, (std::vector<std::string>{"None", "Low"}));

    auto unit1 = labelsOf(*scanner, "1");
    // Unit 1's five entries come out as four translations followed by "e".
    EXPECT_EQ(unit1["KT_UnsharpMask"].second, (std::vector<std::string>{"None", "Low", "Middle", "High", "e"}));
    EXPECT_EQ(unit1["KT_TextEnhance"].first, "Text Enhancement");

    // What the client is shown carries the labels.
    ICD_ScannerGetParametersPB get{};
    get.theDict = CFDictionaryCreateMutable();
    ASSERT_EQ(scanner->getSelectedFunctionalUnitParams(&get), kICDNoErr);
    // The parameters dictionary's "device" entry holds the selected unit's record, with the
    // translated label on its first feature.
    const CFDictionaryRef device = CFDictionaryCast(CFDictionaryGetValue(get.theDict, "device"));
    const CFDictionaryRef first =
        CFDictionaryCast(CFArrayGetValueAtIndex(CFArrayCast(CFDictionaryGetValue(device, "vendor features")), 0));
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(first, "label"), "Color Matching"));
}

TEST_F(ScannerConfiguration, AKeyWithoutTranslationIsItsOwnLabel)
{
    // A strings file that translates only KT_STR_DESCREEN.
    TempFolder strings;
    writeFile(strings.file("Localizable.strings"), "\"KT_STR_DESCREEN\" = \"Entrastern\";\n");
    ResourceFiles resources = shippedResources();
    resources["ScannerProperties.plist"] = shippedResource("ScannerProperties.plist");
    // It takes the place of the shipped English string table.
    resources["en.lproj/Localizable.strings"] = strings.file("Localizable.strings");
    ModuleBundle bundle(resources);
    const auto scanner = VirtualScanner::init();
    ASSERT_TRUE(scanner);
    auto unit0 = labelsOf(*scanner, "0");
    EXPECT_EQ(unit0["KT_Descreen"].first, "Entrastern");
    // Keys with no translation in the table are used unchanged as labels, both for the single
    // label and for each entry of the labels array.
    EXPECT_EQ(unit0["KT_ColorMatch"].first, "KT_STR_COLOR_MATCH");
    EXPECT_EQ(unit0["KT_UnsharpMask"].second,
              (std::vector<std::string>{"KT_STR_NONE", "KT_STR_LOW", "KT_STR_MIDDLE", "KT_STR_HIGH"}));
}

// ---- The shipped configuration ------------------------------------------------------

TEST_F(ScannerConfiguration, ShippedConfigurationOffersWhatTheEngineScans)
{
    // The default bundle holds the shipped resources unchanged.
    ModuleBundle bundle;
    const auto scanner = VirtualScanner::init();
    ASSERT_TRUE(scanner);
    EXPECT_EQ(scanner->name(), "KT6581");
    // One unit: its dictionary and its delay entry.
    EXPECT_EQ(CFDictionaryGetCount(VirtualScannerTestAccess::unitTable(*scanner)), 2);  // unit 0 and its delay
    EXPECT_EQ(scanner->bitDepth(), 8u);
    EXPECT_EQ(scanner->pixelType(), 2u);
    EXPECT_EQ(scanner->xResolution(), 300);
    EXPECT_EQ(scanner->yResolution(), 300);
    // The physical size in pixels at the native resolution is the engine's
    // scan area of 11.98 x 16.5 inches.
    EXPECT_DOUBLE_EQ(scanner->physicalWidth() / scanner->xNativeResolution(), 11.98);
    EXPECT_DOUBLE_EQ(scanner->physicalHeight() / scanner->yNativeResolution(), 16.5);
    // Each of the five vendor features has a value.
    for (const char* feature : {"KT_ColorMatch", "KT_Descreen", "KT_TextEnhance", "KT_UnsharpMask", "KT_Invert"})
        EXPECT_TRUE(scanner->getValueForVendorFeature(feature)) << feature;
    EXPECT_EQ(scanner->vendorFeatureValue("KT_ColorMatch"), 1u);
    EXPECT_EQ(scanner->vendorFeatureValue("KT_Invert"), 0u);

    // Every settable capability is an enumeration or a range: a client's
    // value outside them is dropped, never stored.
    const CFDictionaryRef unit =
        CFDictionaryCast(CFDictionaryGetValue(VirtualScannerTestAccess::unitTable(*scanner), "0"));
    // Each of these capability records names its kind in "type".
    for (const char* key : {"ICAP_BITDEPTH", "ICAP_PIXELTYPE", "ICAP_UNITS", "ICAP_XRESOLUTION",
                            "ICAP_YRESOLUTION", "ICAP_XSCALING", "ICAP_YSCALING"}) {
        const CFTypeRef type = CFDictionaryGetValue(CFDictionaryCast(CFDictionaryGetValue(unit, key)), "type");
        EXPECT_TRUE(CFStringEqualsText(type, "TWON_ENUMERATION") || CFStringEqualsText(type, "TWON_RANGE")) << key;
    }
    const std::vector<double> resolutions = {200, 300, 600, 1200, 2400};
    // Each listed resolution is accepted and becomes the current X resolution.
    for (double dpi : resolutions) {
        scanner->setValueForKeyFromDictionary(
            "ICAP_XRESOLUTION", dict({{"ICAP_XRESOLUTION", dict({{"value", num(dpi)}})}}));
        EXPECT_EQ(scanner->xResolution(), dpi);
    }
    // 4800 dpi lies outside what the unit offers. The value is dropped, and 2400, the last
    // accepted value, remains.
    scanner->setValueForKeyFromDictionary("ICAP_XRESOLUTION",
                                          dict({{"ICAP_XRESOLUTION", dict({{"value", num(4800)}})}}));
    EXPECT_EQ(scanner->xResolution(), 2400);

    // The four button codes.
    auto props = CFDictionaryCreateMutable();
    // The device properties list the four button codes in this order.
    scanner->addPropertiesToDictionary(props);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(props, "Buttons"),
                        CFArrayCreate({integer(kICAButtonScan), integer(kICAButtonCopy), integer(kICAButtonMail),
                                       integer(kICAButtonWeb)})));
}

// ---- Device properties ----------------------------------------------------------------

TEST_F(ScannerConfiguration, DevicePropertiesByDeviceInfoAndRoad)
{
    // The four button codes, in the order the shipped DeviceInfo yields them.
    const CFTypeRef allButtons = CFArrayCreate(
        {integer(kICAButtonScan), integer(kICAButtonCopy), integer(kICAButtonMail), integer(kICAButtonWeb)});
    // Where the configuration files lie: both in the bundle, both in the
    // volume's "QSCAN", or ScannerProperties in "QSCAN" and DeviceInfo in
    // the bundle (the disk road's fallback).
    enum class Road { Bundle, Disk, DiskWithTheBundlesDeviceInfo };
    // A null deviceInfo or properties means the shipped file. buttons is the expected "Buttons"
    // array, and icon tells whether a "deviceIconPath" entry is expected.
    struct Case {
        const char* name;
        const char* deviceInfo;
        const char* properties;
        Road road;
        bool bundleIcon;
        CFTypeRef buttons;  // null: no "Buttons"
        bool icon;
        const char* scannerName;
    };
    // Only the disk roads name an icon, and only when the bundle ships one and DeviceInfo is
    // readable and lists devices. A DeviceInfo describing another scanner keeps the icon but loses
    // the buttons. A properties file with no scanner name gives "Unknown Scanner".
    const Case cases[] = {
        {"shipped, bundle road", nullptr, nullptr, Road::Bundle, true, allButtons, false, "KT6581"},
        {"shipped, disk road", nullptr, nullptr, Road::Disk, true, allButtons, true, "KT6581"},
        {"shipped, disk road with the bundle's DeviceInfo", nullptr, nullptr, Road::DiskWithTheBundlesDeviceInfo,
         true, allButtons, true, "KT6581"},
        {"no ButtonTypes, bundle road", "deviceinfo_no_buttons.plist", nullptr, Road::Bundle, true, nullptr, false,
         "KT6581"},
        {"no ButtonTypes, disk road", "deviceinfo_no_buttons.plist", nullptr, Road::Disk, true, nullptr, true,
         "KT6581"},
        {"no devices, disk road", "deviceinfo_no_devices.plist", nullptr, Road::Disk, true, nullptr, false,
         "KT6581"},
        {"another scanner, disk road", "deviceinfo_other_scanner.plist", nullptr, Road::Disk, true, nullptr, true,
         "KT6581"},
        {"unreadable, disk road", "not_a_plist.plist", nullptr, Road::Disk, true, nullptr, false, "KT6581"},
        {"no icon in the bundle, disk road", nullptr, nullptr, Road::Disk, false, allButtons, false, "KT6581"},
        {"nameless scanner", "deviceinfo_unknown_scanner.plist", "no_name.plist", Road::Bundle, true,
         CFArrayCreate({str("for the nameless")}), false, "Unknown Scanner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string deviceInfo = c.deviceInfo ? fixture(c.deviceInfo) : shippedResource("DeviceInfo.plist");
        const std::string properties =
            c.properties ? fixture(c.properties) : shippedResource("ScannerProperties.plist");
        ResourceFiles resources = shippedResources();
        if (!c.bundleIcon)
            resources.erase("KT6581 Scanner.icns");
        Volume volume;
        // Both disk roads put ScannerProperties into QSCAN; only Road::Disk puts DeviceInfo there
        // too.
        const bool disk = c.road != Road::Bundle;
        if (disk)
            volume.add("ScannerProperties.plist", properties);
        else
            resources["ScannerProperties.plist"] = properties;
        if (c.road == Road::Disk)
            volume.add("DeviceInfo.plist", deviceInfo);
        else
            resources["DeviceInfo.plist"] = deviceInfo;
        ModuleBundle bundle(resources);
        // disk3 is the only mounted disk, and only the disk roads ask for it.
        env.setVolumes({{"disk3", volume.path()}});
        const auto scanner = disk ? VirtualScanner::initWithDiskBSDNameAndDASession("disk3", DASessionCreate())
                                  : VirtualScanner::init();
        ASSERT_TRUE(scanner);
        // DeviceInfo is read from QSCAN only when it was put there; otherwise it comes from the
        // bundle.
        EXPECT_EQ(scanner->deviceInfoPath(), (c.road == Road::Disk ? volume.path() + "/QSCAN"
                                                                   : bundle.resourcesPath()) +
                                                 "/DeviceInfo.plist");

        auto props = CFDictionaryCreateMutable();
        scanner->addPropertiesToDictionary(props);
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(props, "Buttons"), c.buttons))
            << CFCopyDescription(CFDictionaryGetValue(props, "Buttons"));
        // The icon named is the one in the volume's "QSCAN", never the bundle's.
        const CFTypeRef icon = CFDictionaryGetValue(props, "deviceIconPath");
        if (c.icon) {
            EXPECT_TRUE(CFStringEqualsText(icon, volume.path() + "/QSCAN/KT6581 Scanner.icns"))
                << CFCopyDescription(icon);
        } else {
            EXPECT_FALSE(icon);
        }
        EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(props, kICAUserAssignedDeviceNameKey), c.scannerName));
        // The raw file format flag is 0, stored as a 64-bit signed number.
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(props, "supportsICARawFileFormat"), integer(0)));
        EXPECT_EQ(CFNumberGetKind(CFNumberCast(CFDictionaryGetValue(props, "supportsICARawFileFormat"))),
                  CFNumberKind::SInt64);
    }
}

// ---- Hostile property lists -------------------------------------------------------------

TEST_F(ScannerConfiguration, HostilePropertyListsLoadWithoutHarm)
{
    // The expected scanner name, unit keys and selected unit, and, where parameters are missing,
    // the one log line that explains why.
    struct Case {
        const char* file;
        const char* scannerName;
        std::vector<std::string> units;  // keys of the unit table without the delay keys
        std::optional<std::string> selected;
        // Why the scanner offers no parameters, in one line of the log.
        std::optional<std::string> noParameters;
    };
    // hostile.plist still yields units 1, 0, 3 and 4, with unit 0 selected. The other files give
    // no units and no selected unit, each with its own message.
    const Case cases[] = {
        {"hostile.plist", "Unknown Scanner", {"1", "0", "3", "4"}, "0", std::nullopt},
        {"hostile_structure.plist", "Odd", {}, std::nullopt,
         "ScannerProperties.plist has no \"functionalUnitProperties\" array in its \"Scanner Properties\"; the "
         "scanner offers no parameters\n"},
        {"no_scanner_properties.plist", "Bare", {}, std::nullopt,
         "ScannerProperties.plist has no \"Scanner Properties\" dictionary; the scanner offers no parameters\n"},
        {"root_array.plist", "Unknown Scanner", {}, std::nullopt,
         "ScannerProperties.plist as a dictionary; the scanner has no functional units\n"},
        {"not_a_plist.plist", "Unknown Scanner", {}, std::nullopt,
         "ScannerProperties.plist as a dictionary; the scanner has no functional units\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ResourceFiles resources = shippedResources();
        resources["ScannerProperties.plist"] = fixture(c.file);
        ModuleBundle bundle(resources);
        testing::internal::CaptureStdout();
        const auto scanner = VirtualScanner::init();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(scanner);  // the file exists: the object is made, with what can be used
        if (c.noParameters) {
            EXPECT_NE(out.find(*c.noParameters), std::string::npos) << out;
            // Equal first and last positions mean "ERROR - " appears at most once.
            EXPECT_EQ(out.find("ERROR - "), out.rfind("ERROR - ")) << "one line: " << out;
        } else {
            EXPECT_EQ(out.find("no parameters"), std::string::npos) << out;
        }
        EXPECT_EQ(scanner->name(), c.scannerName);
        EXPECT_EQ(scanner->selectedFunctionalUnitTypeString(), c.selected);
        const CFDictionaryRef table = VirtualScannerTestAccess::unitTable(*scanner);
        // Again twice the units, since each unit key has its delay entry.
        EXPECT_EQ(CFDictionaryGetCount(table), CFIndex(2 * c.units.size()));
        for (const std::string& unit : c.units)
            EXPECT_TRUE(CFDictionaryCast(CFDictionaryGetValue(table, unit))) << unit;

        // Every getter of a malformed record answers 0.
        EXPECT_EQ(scanner->bitDepth(), 0u);
        EXPECT_EQ(scanner->pixelType(), 0u);
        for (double value : {scanner->xResolution(), scanner->yResolution(), scanner->xNativeResolution(),
                             scanner->yNativeResolution(), scanner->physicalWidth(), scanner->physicalHeight()})
            EXPECT_EQ(value, 0);
        for (const char* feature : {"KT_ColorMatch", "KT_UnsharpMask", "KT_TextEnhance", "KT_Invert"})
            EXPECT_EQ(scanner->vendorFeatureValue(feature), 0u) << feature;

        auto props = CFDictionaryCreateMutable();
        scanner->addPropertiesToDictionary(props);
        // The device name in the properties matches the scanner's name even for these files.
        EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(props, kICAUserAssignedDeviceNameKey), c.scannerName));
    }
}

// From hostile.plist, huge delays are capped at 30 s and a negative one becomes 0. Each unusable
// unit entry is skipped with its own error naming its position.
TEST_F(ScannerConfiguration, HostileUnitDelaysAreCut)
{
    ResourceFiles resources = shippedResources();
    resources["ScannerProperties.plist"] = fixture("hostile.plist");
    ModuleBundle bundle(resources);
    testing::internal::CaptureStdout();
    const auto scanner = VirtualScanner::init();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(scanner);
    const CFDictionaryRef table = VirtualScannerTestAccess::unitTable(*scanner);
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(table, "1-Delay")), 30u);  // 1e300 s
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(table, "3-Delay")), 0u);   // -1 s
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(table, "4-Delay")), 30u);  // 99999999999 s
    for (const char* line : {"    ERROR - functional unit entry 0 has no unitProperties dictionary; skipped",
                             "    ERROR - functional unit entry 1 has no unitProperties dictionary; skipped",
                             "    ERROR - functional unit entry 2 has no unitProperties dictionary; skipped",
                             "    ERROR - functional unit entry 3: unitNumber \"seven\" is not a unit number; skipped",
                             "    ERROR - functional unit entry 4: unitNumber -4 is not a unit number; skipped"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The short label arrays of the hostile unit 0 were relabelled where
    // they have entries.
    auto unit0 = labelsOf(*scanner, "0");
    // Unit 0's one-entry KT_UnsharpMask array is translated to "None" and not lengthened.
    EXPECT_EQ(unit0["KT_UnsharpMask"].second, (std::vector<std::string>{"None"}));
    EXPECT_EQ(unit0["KT_ColorMatch"].first, "Color Matching");
}

// ---- Bare objects, properties, destruction ----------------------------------------------

TEST_F(ScannerConfiguration, BareInitializersGiveSafeObjects)
{
    // Network parameters holding only a name.
    const auto params = dict({{"name", str("net")}});
    // One object from each of the USB, FireWire and network initializers; none of them has a
    // properties file.
    const std::shared_ptr<VirtualScanner> scanners[] = {
        VirtualScanner::initWithLocationID(7),
        VirtualScanner::initWithGUIDAndIORegPath(0x1122334455667788ull, "IOService:/x"),
        VirtualScanner::initWithParameters(params),
    };
    EXPECT_EQ(scanners[0]->usbLocationID(), 7u);
    EXPECT_EQ(scanners[1]->firewireGuid(), 0x1122334455667788ull);
    EXPECT_TRUE(CFEqual(scanners[2]->networkParams(), params));
    for (const auto& scanner : scanners) {
        EXPECT_EQ(scanner->name(), "Unknown Scanner");
        EXPECT_FALSE(scanner->propertyListPath());
        EXPECT_FALSE(scanner->selectedFunctionalUnitTypeString());
        EXPECT_EQ(scanner->numberOfScannedImages(), 0u);
        // The progress band size has this default even without any configuration.
        EXPECT_EQ(scanner->maxProgressBandSize(), 0x80000u);
        EXPECT_EQ(scanner->xResolution(), 0);
        ICD_ScannerGetParametersPB get{};
        get.theDict = CFDictionaryCreateMutable();
        // With no unit selected, the call succeeds and adds nothing.
        EXPECT_EQ(scanner->getSelectedFunctionalUnitParams(&get), kICDNoErr);
        EXPECT_EQ(CFDictionaryGetCount(get.theDict), 0);
        ICD_ScannerSetParametersPB set{};
        // userScanArea gives a width of 100 alongside an X resolution.
        set.theDict = dict({{"userScanArea", dict({{"ICAP_XRESOLUTION", dict({{"value", num(300)}})},
                                                    {"width", num(100)}})}});
        EXPECT_EQ(scanner->setSelectedFunctionalUnitParams(&set), kICDNoErr);
        // The width is stored as a scan setting even though no unit exists to check it against.
        EXPECT_EQ(scanner->scanImageSettingValue("scanImageWidth"), 100u);
        auto props = CFDictionaryCreateMutable();
        scanner->addPropertiesToDictionary(props);
        EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(props, kICAUserAssignedDeviceNameKey), "Unknown Scanner"));
    }
}

TEST_F(ScannerConfiguration, DictionaryPropertiesKeepCopiesOfTheirOwn)
{
    const auto scanner = VirtualScanner::initWithLocationID(1);
    auto given = dict({{"Orientation", integer(6)}, {"nested", dict({{"a", integer(1)}})}});
    // The scanner stores its own copy of the metadata.
    scanner->setScannedImageMetadata(given);
    CFDictionarySetValue(given, "Orientation", integer(1));
    // Changing the caller's dictionary afterwards, nested one included, does not reach the stored
    // copy, so the copy is deep.
    CFDictionarySetValue(CFDictionaryCast(CFDictionaryGetValue(given, "nested")), "a", integer(2));
    auto read = scanner->scannedImageMetadata();
    // The getter also hands out a copy: changing it leaves the stored value as it was.
    CFDictionarySetValue(read, "Orientation", integer(3));
    const auto again = scanner->scannedImageMetadata();
    EXPECT_EQ(numberAt(again, "Orientation"), 6);
    EXPECT_EQ(numberAt(CFDictionaryCast(CFDictionaryGetValue(again, "nested")), "a"), 1);
    // Null clears the metadata, and the getter then answers null.
    scanner->setScannedImageMetadata(nullptr);
    EXPECT_FALSE(scanner->scannedImageMetadata());
}

// Counts calls of the data provider's release callback. A lambda converted to a plain function
// pointer cannot capture, so the count lives at namespace scope.
size_t releasedImages = 0;

// Destroying the scanner must release its CGImage and delete the cache file it names.
TEST_F(ScannerConfiguration, DestructionReleasesTheRawFileImageAndCache)
{
    TempFolder folder;
    // The cache lies in a temporary folder, so deleting it touches nothing else.
    const std::string cache = folder.file("icaRawImageAAAAAA.ica");
    writeFile(cache, "raw");
    // A weak pointer observes the image without keeping it alive.
    std::weak_ptr<CGImage> image;
    {
        auto scanner = VirtualScanner::initWithLocationID(1);
        VirtualScannerTestAccess::rawImageFileCachePath(*scanner) = cache;
        // The scanner is given an open raw file that appends to the cache, and some data is
        // written to it.
        VirtualScannerTestAccess::rawImageFile(*scanner).reset(std::fopen(cache.c_str(), "a"));
        std::fputs(" rows", VirtualScannerTestAccess::rawImageFile(*scanner).get());
        CGDataProviderSequentialCallbacks callbacks;
        // No image data is read in this test, so getBytes delivers nothing.
        callbacks.getBytes = [](void*, void*, size_t) -> size_t { return 0; };
        callbacks.releaseInfo = [](void*) { ++releasedImages; };
        // The scanner pointer is the provider's info, which releaseInfo receives when the provider
        // is released.
        auto provider = CGDataProviderCreateSequential(scanner.get(), &callbacks);
        auto cg = CGImageCreate(1, 1, 8, 8, 1, CGColorSpaceCreateDeviceGray(), 0, provider, nullptr, false,
                                kCGRenderingIntentDefault);
        ASSERT_TRUE(cg);
        image = cg;
        // After the move, only the scanner keeps the image alive.
        VirtualScannerTestAccess::rawCGImage(*scanner) = std::move(cg);
    }
    // Leaving the block destroyed the scanner: the image is gone, the release callback ran once
    // and the cache file was deleted.
    EXPECT_TRUE(image.expired());
    EXPECT_EQ(releasedImages, 1u);
    EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(ScannerConfiguration, DeletingTheRawCacheForgetsItsPath)
{
    TempFolder folder;
    const auto scanner = VirtualScanner::initWithLocationID(1);
    // The path is set before the file exists; deleteRawImageCache removes whatever file is at the
    // path when it runs.
    VirtualScannerTestAccess::rawImageFileCachePath(*scanner) = folder.file("cache.ica");
    writeFile(folder.file("cache.ica"), "x");
    // Deleting clears the stored path as well as the file.
    scanner->deleteRawImageCache();
    EXPECT_FALSE(std::filesystem::exists(folder.file("cache.ica")));
    EXPECT_TRUE(VirtualScannerTestAccess::rawImageFileCachePath(*scanner).empty());
    // A file made later under the same name is not touched again.
    writeFile(folder.file("cache.ica"), "someone else's");
    // With the path forgotten, the second call has nothing to delete.
    scanner->deleteRawImageCache();
    EXPECT_TRUE(std::filesystem::exists(folder.file("cache.ica")));
}

// Unit keys are the decimal form of the unit number across the full 64-bit range, and delay keys
// append "-Delay" to a unit key.
TEST(UnitKeys, OneHelperFormsEveryKey)
{
    EXPECT_EQ(functionalUnitKey(0), "0");
    EXPECT_EQ(functionalUnitKey(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(functionalUnitDelayKey(functionalUnitKey(3)), "3-Delay");
}

}  // namespace
