// The parameter model: get and set parameters, capability and vendor-feature
// records of every container form, unit switches, the per-scan settings and
// their defaults, hostile requests.
#include "scanner_test_support.h"

#include <cmath>
#include <limits>

using namespace scannertest;

namespace {

// Fixture for the parameter model: each test builds its scanner from a property list it picks, and
// talks to it only through set and get requests, the scanner's getters and the unit table reached
// through VirtualScannerTestAccess.
class ParameterModel : public ::testing::Test {
protected:
    void SetUp() override { keepOffTheSessionBus(); }

    // Swaps the shipped ScannerProperties.plist for the given file, puts the bundle in place, then
    // builds the scanner. Loops call it once per case, so each case starts from the file's own
    // records and sees nothing an earlier case wrote.
    std::shared_ptr<VirtualScanner> load(const std::string& propertiesFile)
    {
        ResourceFiles resources = shippedResources();
        resources["ScannerProperties.plist"] = propertiesFile;
        // Emplacing destroys any bundle from an earlier load in the same test before the new one
        // is built.
        bundle_.emplace(resources);
        return VirtualScanner::init();
    }

    // Applies a set request whose "userScanArea" is params; answers the status.
    static ICAError set(VirtualScanner& scanner, const CFTypeRef& userScanArea)
    {
        ICD_ScannerSetParametersPB pb{};
        // With no area, the request still carries an empty dictionary, so it reaches the parameter
        // code with no "userScanArea" key. A request whose theDict is null is a different case: it
        // is refused with kICDNoParametersErr (see MissingDictionariesAreRefused).
        pb.theDict = userScanArea ? dict({{"userScanArea", userScanArea}}) : CFDictionaryCreateMutable();
        return scanner.setSelectedFunctionalUnitParams(&pb);
    }

    // The client's view of the selected unit ("device" of get parameters).
    static CFDictionaryRef device(VirtualScanner& scanner)
    {
        // Get parameters adds "device" to the caller's dictionary. A unit without parameters still
        // answers kICDNoErr but leaves "device" out, so the result here can be null.
        ICD_ScannerGetParametersPB pb{};
        pb.theDict = CFDictionaryCreateMutable();
        EXPECT_EQ(scanner.getSelectedFunctionalUnitParams(&pb), kICDNoErr);
        return CFDictionaryCast(CFDictionaryGetValue(pb.theDict, "device"));
    }

    static CFDictionaryRef record(VirtualScanner& scanner, const std::string& key)
    {
        // The stored record of one capability key in the client's view, or null when the unit has
        // none.
        return CFDictionaryCast(CFDictionaryGetValue(device(scanner), key));
    }

    static CFDictionaryRef feature(VirtualScanner& scanner, const std::string& key)
    {
        // Linear search of the "vendor features" array by the "feature" name. The first match is
        // returned, and nullptr when no entry names the key.
        for (const CFTypeRef& f : CFArrayCopyValues(CFArrayCast(CFDictionaryGetValue(device(scanner), "vendor features"))))
            if (CFStringEqualsText(CFDictionaryGetValue(CFDictionaryCast(f), "feature"), key))
                return CFDictionaryCast(f);
        return nullptr;
    }

    // Records the sleeps of unit switches over the whole test. SwitchingBackAndForth reads it;
    // UnitSwitchesWaitTheUnitsDelay uses a fresh one for each case instead.
    ScannerEnvironment env;
    // Optional, so load can replace the bundle each time it is called.
    std::optional<ModuleBundle> bundle_;
};

// A request record with a "value" and no "type". Enumeration and range records keep their own type
// and take the value, but a one-value record is replaced whole, so afterwards it has no readable
// value (see the ICAP_BITDEPTH case below).
CFMutableDictionaryRef capability(const CFTypeRef& value) { return dict({{"value", value}}); }

// ---- Capabilities: every record type x request value ---------------------------

TEST_F(ParameterModel, CapabilityRecordsTakeRequestValues)
{
    // NaN marks "no value" in the expected columns, and as a request value it must be refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        const char* key;
        CFTypeRef request;        // the capability record of the request
        const char* entry;        // the entry of the stored record to check
        // For an enumeration this is the index into its list, not the listed value.
        double stored;            // its number afterwards (NaN: none)
        double read;              // getValueForKey afterwards (NaN: none)
    };
    // records.plist supplies the starting records named in the group headings. Examples: 300 is
    // index 1 of [150, 300, 600], so it stores 1 and reads 300. 120.7 is cut to 120 within 50 ...
    // 200. 200.9 is cut to 200 and so lies at the maximum. -0.5 and every value outside 0 ... 2^32
    // - 1 leave current as it was, even inside the wide range -10 ... 10^12.
    const Case cases[] = {
        // Enumeration [150, 300, 600], current 0.
        {"enumeration: a listed value", "ICAP_XRESOLUTION", capability(integer(300)), "current", 1, 300},
        {"enumeration: listed as a real", "ICAP_XRESOLUTION", capability(num(600.0)), "current", 2, 600},
        {"enumeration: not listed", "ICAP_XRESOLUTION", capability(integer(400)), "current", 0, 150},
        {"enumeration: a string", "ICAP_XRESOLUTION", capability(str("300")), "current", 0, 150},
        {"enumeration: NaN", "ICAP_XRESOLUTION", capability(num(nan)), "current", 0, 150},
        {"enumeration: no value", "ICAP_XRESOLUTION", CFDictionaryCreateMutable(), "current", 0, 150},
        {"enumeration: not a record", "ICAP_XRESOLUTION", integer(300), "current", 0, 150},
        // Range 50 ... 200, current 100.
        {"range: the minimum", "ICAP_YRESOLUTION", capability(integer(50)), "current", 50, 50},
        {"range: the maximum", "ICAP_YRESOLUTION", capability(integer(200)), "current", 200, 200},
        {"range: a fraction is dropped", "ICAP_YRESOLUTION", capability(num(120.7)), "current", 120, 120},
        {"range: a fraction above the maximum", "ICAP_YRESOLUTION", capability(num(200.9)), "current", 200, 200},
        {"range: below", "ICAP_YRESOLUTION", capability(integer(49)), "current", 100, 100},
        {"range: above", "ICAP_YRESOLUTION", capability(integer(201)), "current", 100, 100},
        {"range: negative", "ICAP_YRESOLUTION", capability(integer(-5)), "current", 100, 100},
        {"range: a small negative", "ICAP_YRESOLUTION", capability(num(-0.5)), "current", 100, 100},
        {"range: NaN", "ICAP_YRESOLUTION", capability(num(nan)), "current", 100, 100},
        {"range: infinity", "ICAP_YRESOLUTION", capability(num(inf)), "current", 100, 100},
        {"range: beyond 64 bits", "ICAP_YRESOLUTION", capability(num(1e30)), "current", 100, 100},
        {"range: a boolean", "ICAP_YRESOLUTION", capability(kCFBooleanTrue), "current", 100, 100},
        // Range -10 ... 10^12, current 10: only values from 0 to 2^32 - 1
        // can be stored, whatever the record allows.
        {"wide range: 0", "ICAP_YSCALING", capability(integer(0)), "current", 0, 0},
        {"wide range: 2^32 - 1", "ICAP_YSCALING", capability(integer(4294967295)), "current", 4294967295.0,
         4294967295.0},
        {"wide range: 2^32", "ICAP_YSCALING", capability(integer(4294967296)), "current", 10, 10},
        {"wide range: 5e9", "ICAP_YSCALING", capability(num(5e9)), "current", 10, 10},
        {"wide range: a negative value within it", "ICAP_YSCALING", capability(integer(-5)), "current", 10, 10},
        {"wide range: a small negative within it", "ICAP_YSCALING", capability(num(-0.5)), "current", 10, 10},
        // One value 8: the client's record replaces it whole.
        {"one value: a number", "ICAP_BITDEPTH", dict({{"type", str("TWON_ONEVALUE")}, {"value", integer(16)}}),
         "value", 16, 16},
        {"one value: replaced by a range, type and all", "ICAP_BITDEPTH",
         dict({{"type", str("TWON_RANGE")}, {"min", integer(1)}, {"max", integer(16)}, {"current", integer(4)}}),
         "current", 4, 4},
        {"one value: replaced by a string", "ICAP_BITDEPTH",
         dict({{"type", str("TWON_ONEVALUE")}, {"value", str("eight")}}), "value", nan, nan},
        {"one value: a record without a type has no value", "ICAP_BITDEPTH", capability(integer(1)), "value", 1,
         nan},
        // A capability that the unit lacks is added.
        {"absent: added", "ICAP_PIXELTYPE", dict({{"type", str("TWON_ONEVALUE")}, {"value", integer(1)}}), "value",
         1, 1},
        // Another container form: nothing changes.
        {"other type", "ICAP_UNITS", capability(integer(1)), "value", nan, nan},
    };
    // Each case gets a scanner of its own. The log is captured only to keep refusal lines out of
    // the test output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scanner = load(fixture("records.plist"));
        ASSERT_TRUE(scanner);
        testing::internal::CaptureStdout();
        EXPECT_EQ(set(*scanner, dict({{c.key, c.request}})), kICDNoErr);
        testing::internal::GetCapturedStdout();
        // A NaN expectation means the entry must not read as a number at all; otherwise the stored
        // number must match exactly.
        EXPECT_TRUE(std::isnan(c.stored) ? !CFNumberGetDouble(CFDictionaryGetValue(record(*scanner, c.key), c.entry))
                                          : numberAt(record(*scanner, c.key), c.entry) == c.stored)
            << CFCopyDescription(record(*scanner, c.key));
        // getValueForKey reads through the record's form: an enumeration answers the listed value
        // at its current index, a range its current, a one-value record its value.
        const auto read = CFNumberGetDouble(scanner->getValueForKey(c.key));
        if (std::isnan(c.read)) {
            EXPECT_FALSE(read);
        } else {
            EXPECT_EQ(read, c.read);
        }
    }
}

// Both the top-level value and a nested entry of the client's dictionary are changed after the
// set. The stored record keeps 16 and a = 1, so it shares no part with the client's dictionary.
TEST_F(ParameterModel, AReplacedRecordIsACopyOfTheClients)
{
    const auto scanner = load(fixture("records.plist"));
    auto request = dict({{"type", str("TWON_ONEVALUE")}, {"value", integer(16)}, {"extra", dict({{"a", integer(1)}})}});
    set(*scanner, dict({{"ICAP_BITDEPTH", request}}));
    CFDictionarySetValue(request, "value", integer(1));
    CFDictionarySetValue(CFDictionaryCast(CFDictionaryGetValue(request, "extra")), "a", integer(2));
    EXPECT_EQ(scanner->bitDepth(), 16u);
    EXPECT_EQ(numberAt(CFDictionaryCast(CFDictionaryGetValue(record(*scanner, "ICAP_BITDEPTH"), "extra")), "a"), 1);
}

// An enumeration's current must be a whole index within the list [1, 2]. A missing current counts
// as index 0 and reads 1; 1.0 is accepted as index 1. 2^32 would be index 0 if cut to 32 bits,
// which would read 1, but it must read as no value instead.
TEST_F(ParameterModel, EnumerationCurrentThatIsNoIndexReadsAsNoValue)
{
    const auto scanner = load(fixture("records.plist"));
    struct Case {
        const char* name;
        CFTypeRef current;  // null: no "current"
        double read;        // NaN: no value
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"in range", integer(1), 2},
        {"missing counts as 0", nullptr, 1},
        {"out of range", integer(7), none},
        {"negative", integer(-1), none},
        {"a fraction", num(1.5), none},
        {"a whole real", num(1.0), 2},
        {"a string", str("1"), none},
        {"beyond 32 bits", integer(int64_t(1) << 32), none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is rebuilt for each case and written straight into unit "0" without a set
        // request, so only the reading side's checks are exercised.
        auto rec = dict({{"type", str("TWON_ENUMERATION")}, {"value", CFArrayCreate({integer(1), integer(2)})}});
        if (c.current)
            CFDictionarySetValue(rec, "current", c.current);
        CFDictionarySetValue(CFDictionaryCast(CFDictionaryGetValue(VirtualScannerTestAccess::unitTable(*scanner), "0")),
                             "ICAP_YNATIVERESOLUTION", rec);
        const auto read = CFNumberGetDouble(scanner->getValueForKey("ICAP_YNATIVERESOLUTION"));
        if (std::isnan(c.read)) {
            EXPECT_FALSE(read);
        } else {
            EXPECT_EQ(read, c.read);
        }
    }
}

// The x and y resolutions, native resolutions and physical sizes answer 0 for any value that is
// not a finite number above 0 and at most 2^32 - 1. Fractions are kept, for example 300.5.
// 4294967296 and 1e300 give 0.
TEST_F(ParameterModel, GettersThatADivisionUsesAnswerOnlyFinitePositiveValues)
{
    const auto scanner = load(fixture("records.plist"));
    struct Case {
        CFTypeRef value;
        double read;
    };
    const Case cases[] = {
        {integer(300), 300},
        {num(300.5), 300.5},
        {integer(0), 0},
        {integer(-300), 0},
        {num(std::numeric_limits<double>::quiet_NaN()), 0},
        {num(std::numeric_limits<double>::infinity()), 0},
        {num(1e300), 0},
        {num(4294967296.0), 0},
        {num(4294967295.0), 4294967295.0},
        {str("300"), 0},
    };
    using Getter = double (VirtualScanner::*)() const;
    // Pointers to the const getters, paired with the unit-table key each one reads.
    const std::pair<const char*, Getter> getters[] = {
        {"ICAP_XRESOLUTION", &VirtualScanner::xResolution},
        {"ICAP_YRESOLUTION", &VirtualScanner::yResolution},
        {"ICAP_XNATIVERESOLUTION", &VirtualScanner::xNativeResolution},
        {"ICAP_YNATIVERESOLUTION", &VirtualScanner::yNativeResolution},
        {"ICAP_PHYSICALWIDTH", &VirtualScanner::physicalWidth},
        {"ICAP_PHYSICALHEIGHT", &VirtualScanner::physicalHeight},
    };
    const CFDictionaryRef unit =
        CFDictionaryCast(CFDictionaryGetValue(VirtualScannerTestAccess::unitTable(*scanner), "0"));
    // Every key is tried with every value. Each write replaces the record, so a case never sees
    // the previous value.
    for (const auto& [key, getter] : getters)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key) + " = " + CFCopyDescription(c.value));
            CFDictionarySetValue(unit, key, dict({{"type", str("TWON_ONEVALUE")}, {"value", c.value}}));
            // Calls the getter through its member pointer on the loaded scanner.
            EXPECT_EQ(((*scanner).*getter)(), c.read);
        }
    // bitDepth and pixelType: the unsigned 32-bit value, else 0.
    for (const auto& [value, read] : std::vector<std::pair<CFTypeRef, uint32_t>>{
             {integer(8), 8}, {num(8.9), 8}, {integer(-1), 0}, {integer(int64_t(1) << 32), 0}, {str("8"), 0}}) {
        // Unlike the double getters, bitDepth and pixelType cut 8.9 to 8. -1 and 2^32 are not
        // unsigned 32-bit values, so they give 0.
        CFDictionarySetValue(unit, "ICAP_BITDEPTH", dict({{"type", str("TWON_ONEVALUE")}, {"value", value}}));
        CFDictionarySetValue(unit, "ICAP_PIXELTYPE", dict({{"type", str("TWON_ONEVALUE")}, {"value", value}}));
        EXPECT_EQ(scanner->bitDepth(), read) << CFCopyDescription(value);
        EXPECT_EQ(scanner->pixelType(), read) << CFCopyDescription(value);
    }
}

// ---- Vendor features -------------------------------------------------------------------

TEST_F(ParameterModel, VendorFeaturesTakeRequestValues)
{
    struct Case {
        const char* name;
        CFTypeRef requests;  // the request's "vendor features"
        const char* feature;
        const char* entry;
        double stored;
        uint32_t read;
    };
    // The "value" entry is left out when the value is null, to build a request that names a
    // feature but carries no value.
    const auto request = [](const char* feature, CFTypeRef value) {
        auto r = dict({{"feature", str(feature)}});
        if (value)
            CFDictionarySetValue(r, "value", value);
        return r;
    };
    const auto one = [&](const char* feature, CFTypeRef value) { return CFArrayCreate({request(feature, value)}); };
    // For a range or an enumeration, a value it does not allow leaves current at 0, for example 4
    // in 0 ... 3. Within one request only the first record naming a feature is applied, so 1 wins
    // over 3. Entries that are not records, or that name a feature the unit lacks, are skipped
    // without stopping the rest.
    const Case cases[] = {
        // Enumeration with labels: the index into "values".
        {"labels: a listed value", one("KT_UnsharpMask", integer(2)), "KT_UnsharpMask", "current", 2, 2},
        {"labels: not listed", one("KT_UnsharpMask", integer(9)), "KT_UnsharpMask", "current", 0, 0},
        {"labels: no value", one("KT_UnsharpMask", nullptr), "KT_UnsharpMask", "current", 0, 0},
        // Enumeration without labels: the index into "value".
        {"no labels: a listed value", one("KT_ColorMatch", integer(0)), "KT_ColorMatch", "current", 0, 0},
        // One value: only "value" changes.
        {"one value", one("KT_Descreen", integer(1)), "KT_Descreen", "value", 1, 1},
        {"one value: no value in the request", one("KT_Descreen", nullptr), "KT_Descreen", "value", 0, 0},
        // Range 0 ... 3.
        {"range: inside", one("KT_TextEnhance", integer(3)), "KT_TextEnhance", "current", 3, 3},
        {"range: above", one("KT_TextEnhance", integer(4)), "KT_TextEnhance", "current", 0, 0},
        {"range: negative", one("KT_TextEnhance", integer(-1)), "KT_TextEnhance", "current", 0, 0},
        // The first request record for a feature counts.
        {"first request wins", CFArrayCreate({request("KT_UnsharpMask", integer(1)), request("KT_UnsharpMask", integer(3))}),
         "KT_UnsharpMask", "current", 1, 1},
        // Requests that are not records, or name no stored feature, are ignored.
        {"junk among requests", CFArrayCreate({str("junk"), request("KT_Nothing", integer(1)), request("KT_UnsharpMask", integer(3))}),
         "KT_UnsharpMask", "current", 3, 3},
        {"requests not an array", request("KT_UnsharpMask", integer(3)), "KT_UnsharpMask", "current", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scanner = load(fixture("records.plist"));
        ASSERT_TRUE(scanner);
        EXPECT_EQ(set(*scanner, dict({{"vendor features", c.requests}})), kICDNoErr);
        // The stored entry and vendorFeatureValue must agree: for these features the value read is
        // the stored index or number itself.
        EXPECT_EQ(numberAt(feature(*scanner, c.feature), c.entry), c.stored) << CFCopyDescription(feature(*scanner, c.feature));
        EXPECT_EQ(scanner->vendorFeatureValue(c.feature), c.read);
    }
}

// A one-value feature takes only the request's "value". Its own "type", "label" and extra entries
// stay, even when the request claims TWON_RANGE. A request for a feature the unit lacks (KT_Invert
// here) adds nothing, and vendorFeatureValue answers 0 for it.
TEST_F(ParameterModel, AOneValueFeatureKeepsItsRecordAndAFeatureIsNeverAdded)
{
    const auto scanner = load(fixture("records.plist"));
    // The count before the set; it must be the same afterwards, since no feature is added.
    const CFIndex before = CFArrayGetCount(CFArrayCast(CFDictionaryGetValue(device(*scanner), "vendor features")));
    set(*scanner, dict({{"vendor features", CFArrayCreate({dict({{"feature", str("KT_Descreen")}, {"value", integer(1)}, {"type", str("TWON_RANGE")}}),
                                                          dict({{"feature", str("KT_Invert")}, {"value", integer(1)}})})}}));
    const CFDictionaryRef descreen = feature(*scanner, "KT_Descreen");
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(descreen, "type"), "TWON_ONEVALUE"));
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(descreen, "extra"), "kept"));
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(descreen, "label"), "Descreen"));
    EXPECT_EQ(numberAt(descreen, "value"), 1);
    EXPECT_EQ(CFArrayGetCount(CFArrayCast(CFDictionaryGetValue(device(*scanner), "vendor features"))), before);
    EXPECT_FALSE(scanner->getValueForVendorFeature("KT_Invert"));
    EXPECT_EQ(scanner->vendorFeatureValue("KT_Invert"), 0u);
    EXPECT_FALSE(scanner->getValueForVendorFeature("KT_Other"));  // a form that has no value
}

// ---- The request's forms --------------------------------------------------------------

TEST_F(ParameterModel, UserScanAreaForms)
{
    // Builds a new dictionary on each call, so no two cases share one request object.
    const auto params = [] { return dict({{"ICAP_XRESOLUTION", capability(integer(600))}, {"width", integer(10)}}); };
    struct Case {
        const char* name;
        std::function<CFTypeRef()> area;  // null result: no "userScanArea"
        bool applied;
        const char* logged;
    };
    // Only two forms are accepted: the parameter dictionary itself, or an array whose second
    // element is one, whatever else the array holds. A one-element array, an empty array, a second
    // element that is not a dictionary, a string or a number is logged and ignored. An absent key
    // is ignored without a log line.
    const Case cases[] = {
        {"the dictionary itself", [&] { return CFTypeRef(params()); }, true, ""},
        {"the second element of an array", [&] { return CFTypeRef(CFArrayCreate({str("first"), params()})); }, true, ""},
        {"an array of three", [&] { return CFTypeRef(CFArrayCreate({integer(0), params(), integer(2)})); }, true, ""},
        {"an array of one", [&] { return CFTypeRef(CFArrayCreate({params()})); }, false,
         "    ERROR - ignored a userScanArea that is neither a parameter dictionary nor an array holding one"},
        {"an empty array", [&] { return CFTypeRef(CFArrayCreateMutable()); }, false, "    ERROR - ignored a userScanArea"},
        {"a second element that is no dictionary", [&] { return CFTypeRef(CFArrayCreate({params(), str("x")})); }, false,
         "    ERROR - ignored a userScanArea"},
        {"a string", [&] { return CFTypeRef(str("userScanArea")); }, false, "    ERROR - ignored a userScanArea"},
        {"a number", [&] { return CFTypeRef(integer(1)); }, false, "    ERROR - ignored a userScanArea"},
        {"absent", [&] { return CFTypeRef(); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scanner = load(fixture("records.plist"));
        // 7 is a marker. An applied request resets the band size to its default of 0x80000
        // (524288), while an ignored request leaves 7 in place.
        scanner->setMaxProgressBandSize(7);
        testing::internal::CaptureStdout();
        EXPECT_EQ(set(*scanner, c.area()), kICDNoErr);
        const std::string out = testing::internal::GetCapturedStdout();
        // An empty expected log means the output is not checked.
        if (*c.logged) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        }
        // 150 is what records.plist reads before any request: enumeration index 0 of [150, 300,
        // 600].
        EXPECT_EQ(scanner->xResolution(), c.applied ? 600 : 150);
        EXPECT_EQ(scanner->scanImageSettingValue("scanImageWidth"), c.applied ? 10u : 0u);
        // A request that is not applied changes the settings neither.
        EXPECT_EQ(scanner->maxProgressBandSize(), c.applied ? 0x80000u : 7u);
    }
}

// A get without a dictionary, or without a parameter block, answers kICDParamErr. The same cases
// for set answer kICDNoParametersErr.
TEST_F(ParameterModel, MissingDictionariesAreRefused)
{
    const auto scanner = load(fixture("records.plist"));
    ICD_ScannerGetParametersPB get{};
    EXPECT_EQ(scanner->getSelectedFunctionalUnitParams(&get), kICDParamErr);
    EXPECT_EQ(scanner->getSelectedFunctionalUnitParams(nullptr), kICDParamErr);
    ICD_ScannerSetParametersPB setPB{};
    EXPECT_EQ(scanner->setSelectedFunctionalUnitParams(&setPB), kICDNoParametersErr);
    EXPECT_EQ(scanner->setSelectedFunctionalUnitParams(nullptr), kICDNoParametersErr);
}

// Get parameters keeps the caller's own entries and adds "device" beside them. The unit's entries
// that the module never reads reach the client unchanged. Changes to that view, nested records
// included, never reach the scanner: the copy is deep.
TEST_F(ParameterModel, GetParametersHandsOutACopyOfTheLiveUnit)
{
    const auto scanner = load(fixture("records.plist"));
    set(*scanner, dict({{"ICAP_XRESOLUTION", capability(integer(300))}}));
    ICD_ScannerGetParametersPB pb{};
    pb.theDict = dict({{"kept", integer(1)}});
    ASSERT_EQ(scanner->getSelectedFunctionalUnitParams(&pb), kICDNoErr);
    EXPECT_EQ(numberAt(pb.theDict, "kept"), 1);
    const CFDictionaryRef shown = CFDictionaryCast(CFDictionaryGetValue(pb.theDict, "device"));
    // Every value set so far, and the entries that the module does not read.
    EXPECT_EQ(numberAt(CFDictionaryCast(CFDictionaryGetValue(shown, "ICAP_XRESOLUTION")), "current"), 1);
    EXPECT_TRUE(CFStringEqualsText(CFDictionaryGetValue(CFDictionaryCast(CFDictionaryGetValue(shown, "KT_Unread")), "note"),
                                   "reaches the client unchanged"));
    // Changing what was handed out changes nothing in the scanner.
    CFDictionarySetValue(CFDictionaryCast(CFDictionaryGetValue(shown, "ICAP_XRESOLUTION")), "current", integer(2));
    CFDictionaryRemoveValue(shown, "ICAP_YRESOLUTION");
    EXPECT_EQ(scanner->xResolution(), 300);
    EXPECT_EQ(scanner->yResolution(), 100);
}

// ---- Unit switches ----------------------------------------------------------------------

TEST_F(ParameterModel, UnitSwitchesWaitTheUnitsDelay)
{
    struct Case {
        const char* name;
        CFTypeRef unitType;
        std::vector<std::chrono::seconds> slept;
        std::optional<std::string> selected;
        // 0 means the selected unit has no parameters, so it answers no resolution and shows no
        // "device".
        double xResolution;  // of the unit then selected (0: none)
    };
    using std::chrono::seconds;
    // A unit's delay is cut to whole seconds and capped at 30 s, so 2.7 s sleeps 2 and 45 s sleeps
    // 30. A negative delay or one that is not a number gives no wait. A unit number missing from
    // the table is selected at once. A whole real such as 1.0 counts as a unit number. A negative
    // number or a string is refused, and unit 0 stays selected.
    const Case cases[] = {
        {"the selected unit: no wait", integer(0), {}, "0", 300},
        {"unit 1: 3 s", integer(1), {seconds(3)}, "1", 101},
        {"45 s is cut to 30 s", integer(2), {seconds(30)}, "2", 102},
        {"a negative delay: none", integer(3), {}, "3", 103},
        {"a delay that is not a number: none", integer(4), {}, "4", 104},
        {"2.7 s: two whole seconds", integer(5), {seconds(2)}, "5", 105},
        {"the largest unsigned delay is cut", integer(6), {seconds(30)}, "6", 106},
        {"a unit the table lacks: at once", integer(9), {}, "9", 0},
        {"a unit number given as a real", num(1.0), {seconds(3)}, "1", 101},
        {"a negative unit number is refused", integer(-1), {}, "0", 300},
        {"a string is refused", str("1"), {}, "0", 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScannerEnvironment local;  // fresh record of sleeps
        const auto scanner = load(fixture("several_units.plist"));
        ASSERT_TRUE(scanner);
        // The same 7 marker: a switch request does not apply the per-scan settings, so the default
        // band size must not replace it.
        scanner->setMaxProgressBandSize(7);
        testing::internal::CaptureStdout();
        // Nothing else of a switch request is applied.
        EXPECT_EQ(set(*scanner, dict({{"selectedFunctionalUnitType", c.unitType},
                                       {"ICAP_XRESOLUTION", capability(integer(300))},
                                       {"width", integer(5)}})),
                  kICDNoErr);
        testing::internal::GetCapturedStdout();
        // Only the switch sleeps; an unchanged unit or a refused switch records no sleep.
        EXPECT_EQ(local.sleeps(), c.slept);
        EXPECT_EQ(scanner->selectedFunctionalUnitTypeString(), c.selected);
        EXPECT_EQ(scanner->xResolution(), c.xResolution);
        EXPECT_EQ(scanner->scanImageSettingValue("scanImageWidth"), 0u);
        // The band size stays at 7 for every case, refused switches included.
        EXPECT_EQ(scanner->maxProgressBandSize(), 7u);
        // A unit without parameters shows the client no "device".
        EXPECT_EQ(device(*scanner) != nullptr, c.xResolution != 0);
    }
}

// Each unit keeps its own records. Unit 1's 300 does not overwrite unit 0's 600. Only the switch
// to unit 1 slept; the return to unit 0 added no sleep.
TEST_F(ParameterModel, SwitchingBackAndForth)
{
    const auto scanner = load(fixture("several_units.plist"));
    set(*scanner, dict({{"ICAP_XRESOLUTION", capability(integer(600))}}));
    set(*scanner, dict({{"selectedFunctionalUnitType", integer(1)}}));
    set(*scanner, dict({{"ICAP_XRESOLUTION", capability(integer(300))}}));
    EXPECT_EQ(scanner->xResolution(), 300);
    set(*scanner, dict({{"selectedFunctionalUnitType", integer(0)}}));
    // Each unit kept its own current value.
    EXPECT_EQ(scanner->xResolution(), 600);
    EXPECT_EQ(env.sleeps(), (std::vector<std::chrono::seconds>{std::chrono::seconds(3)}));
}

// ---- The per-scan settings ------------------------------------------------------------

TEST_F(ParameterModel, EachSetRequestRestoresTheDefaults)
{
    // The shipped property list, so the defaults checked below are those of the real
    // configuration.
    const auto scanner = load(shippedResource("ScannerProperties.plist"));
    ASSERT_TRUE(scanner);
    // Everything set once.
    set(*scanner, dict({{"progressNotificationWithData", kCFBooleanTrue},
                        {"progressNotificationNoData", kCFBooleanTrue},
                        {"progressNotificationWithScanData", kCFBooleanTrue},
                        {"progressNotificationWithScanDataMaxBandSize", integer(1000)},
                        {"ColorSyncMode", str("mode")},
                        {"document name", str("Scan")},
                        {"document folder", str("~/Scans")},
                        {"document format", str("public.jpeg")},
                        {"document extension", str("jpg")},
                        {"metadata", dict({{"Orientation", integer(6)}})},
                        {"width", integer(2550)},
                        {"height", integer(3300)},
                        {"offsetX", integer(150)},
                        {"offsetY", num(150.5)}}));
    EXPECT_TRUE(scanner->sendProgressNotificationsWithOverviewData());
    EXPECT_TRUE(scanner->sendProgressNotificationsWithoutData());
    EXPECT_TRUE(scanner->sendProgressNotificationsWithScanData());
    EXPECT_EQ(scanner->maxProgressBandSize(), 1000u);
    EXPECT_EQ(scanner->colorSyncMode(), "mode");
    EXPECT_EQ(scanner->documentName(), "Scan");
    EXPECT_EQ(scanner->documentFolderPath(), "~/Scans");
    EXPECT_EQ(scanner->documentUTI(), "public.jpeg");
    EXPECT_EQ(scanner->documentExtension(), "jpg");
    EXPECT_EQ(numberAt(scanner->scannedImageMetadata(), "Orientation"), 6);
    // The window keeps whole numbers only: 150.5 is stored as 150.
    EXPECT_EQ(scanner->scanImageSettingValue("offsetY"), 150u);

    struct Case {
        const char* name;
        CFDictionaryRef request;
        bool withoutData;
        uint32_t bandSize;
        std::optional<std::string> uti, extension;
    };
    // Every request first restores the defaults: all notification flags off, band size 0x80000,
    // and no names, folder, ColorSync mode or metadata. Without data, the UTI defaults to
    // public.tiff. The extension comes from the UTI when it is known (jpeg, not the earlier jpg),
    // is missing for an unknown UTI, and is the client's own when one is given. Band size -1
    // becomes 0xFFFFFFFF and 4096.9 becomes 4096. A string or NaN gives the default.
    const Case cases[] = {
        {"nothing: every default", dict({}), false, 0x80000, std::nullopt, std::nullopt},
        {"without data: TIFF and its extension", dict({{"progressNotificationNoData", kCFBooleanTrue}}), true, 0x80000,
         "public.tiff", "tiff"},
        {"without data, a format: its extension",
         dict({{"progressNotificationNoData", kCFBooleanTrue}, {"document format", str("public.jpeg")}}), true, 0x80000,
         "public.jpeg", "jpeg"},
        {"without data, a format unknown here: no extension",
         dict({{"progressNotificationNoData", kCFBooleanTrue}, {"document format", str("com.example.unknown")}}), true,
         0x80000, "com.example.unknown", std::nullopt},
        {"without data, the client's extension",
         dict({{"progressNotificationNoData", kCFBooleanTrue}, {"document extension", str("tif")}}), true, 0x80000,
         "public.tiff", "tif"},
        {"without data as the number 1", dict({{"progressNotificationNoData", integer(1)}}), true, 0x80000,
         "public.tiff", "tiff"},
        {"with data: no defaults", dict({{"progressNotificationNoData", kCFBooleanFalse}}), false, 0x80000, std::nullopt,
         std::nullopt},
        {"band size -1 is 0xFFFFFFFF", dict({{"progressNotificationWithScanDataMaxBandSize", integer(-1)}}), false,
         0xFFFFFFFF, std::nullopt, std::nullopt},
        {"band size as a real", dict({{"progressNotificationWithScanDataMaxBandSize", num(4096.9)}}), false, 4096,
         std::nullopt, std::nullopt},
        {"band size not a number", dict({{"progressNotificationWithScanDataMaxBandSize", str("big")}}), false, 0x80000,
         std::nullopt, std::nullopt},
        {"band size NaN", dict({{"progressNotificationWithScanDataMaxBandSize", num(std::nan(""))}}), false, 0x80000,
         std::nullopt, std::nullopt},
    };
    // One scanner serves every case, so each case also proves that what the previous case set was
    // cleared again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(*scanner, c.request);
        EXPECT_FALSE(scanner->sendProgressNotificationsWithOverviewData());
        EXPECT_EQ(scanner->sendProgressNotificationsWithoutData(), c.withoutData);
        EXPECT_FALSE(scanner->sendProgressNotificationsWithScanData());
        EXPECT_EQ(scanner->maxProgressBandSize(), c.bandSize);
        EXPECT_FALSE(scanner->colorSyncMode());
        EXPECT_FALSE(scanner->documentName());
        EXPECT_FALSE(scanner->documentFolderPath());
        EXPECT_EQ(scanner->documentUTI(), c.uti);
        EXPECT_EQ(scanner->documentExtension(), c.extension);
        EXPECT_FALSE(scanner->scannedImageMetadata());
        // The window keeps what the request does not carry.
        EXPECT_EQ(scanner->scanImageSettingValue("scanImageWidth"), 2550u);
        EXPECT_EQ(scanner->scanImageSettingValue("scanImageHeight"), 3300u);
        EXPECT_EQ(scanner->scanImageSettingValue("offsetX"), 150u);
        // The raw check stays false for public.tiff, public.jpeg and an unknown UTI alike; it
        // turns true only for kICUTTypeRaw.
        EXPECT_EQ(scanner->isDocumentUTI_ICA_RAW(), false);
    }
    set(*scanner, dict({{"document format", kICUTTypeRaw}}));
    EXPECT_TRUE(scanner->isDocumentUTI_ICA_RAW());
}

// One bad entry in a request is refused and logged alone. The request still answers kICDNoErr, and
// its other entries are handled on their own merits.
TEST_F(ParameterModel, HostileSetRequestsAreRefusedPiecewise)
{
    const auto scanner = load(shippedResource("ScannerProperties.plist"));
    ASSERT_TRUE(scanner);
    set(*scanner, dict({{"width", integer(100)}, {"offsetX", integer(7)}}));

    struct Case {
        const char* name;
        const char* key;
        CFTypeRef value;
        const char* logged;
    };
    const Case cases[] = {
        {"a name with a slash", "document name", str("../../etc/passwd"), "    ERROR - refused the document name \"../../etc/passwd\": it must be a plain file name"},
        {"a name that is ..", "document name", str(".."), "    ERROR - refused the document name \"..\""},
        {"a name that is .", "document name", str("."), "    ERROR - refused the document name \".\""},
        {"a name with a NUL", "document name", CFString::make(std::string("a\0b", 3)), "    ERROR - refused the document name \"a\\x00b\""},
        {"an extension with a slash", "document extension", str("tiff/../../x"), "    ERROR - refused the document extension"},
        {"an extension that is ..", "document extension", str(".."), "    ERROR - refused the document extension"},
        {"a relative folder", "document folder", str("Scans"), "    ERROR - refused the document folder \"Scans\": it must be an absolute path or start with ~/"},
        {"another user's home", "document folder", str("~root/x"), "    ERROR - refused the document folder"},
        {"an empty folder", "document folder", str(""), "    ERROR - refused the document folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // Each request also carries a width that is a string and an offsetX that is an array.
        // Neither is a number, so the window must keep the 100 and 7 set above.
        // progressNotificationNoData is set so the default UTI and extension would apply.
        EXPECT_EQ(set(*scanner, dict({{c.key, c.value}, {"progressNotificationNoData", kCFBooleanTrue},
                                      {"width", str("wide")}, {"offsetX", CFArrayCreate({integer(1)})}})),
                  kICDNoErr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        // Name and folder are unset after every case: the refused value is not stored, and the
        // reset at the start of each request cleared any earlier value.
        EXPECT_FALSE(scanner->documentName());
        EXPECT_FALSE(scanner->documentFolderPath());
        // A refused extension stays unset rather than taking the default.
        if (std::string(c.key) == "document extension") {
            EXPECT_FALSE(scanner->documentExtension());
        }
        // Only numbers reach the window.
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(VirtualScannerTestAccess::scanImageSettings(*scanner), "scanImageWidth"),
                            integer(100)));
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(VirtualScannerTestAccess::scanImageSettings(*scanner), "offsetX"),
                            integer(7)));
    }
    // Accepted forms.
    for (const char* folder : {"/srv/scans", "~", "~/Scans", "/a/../b"}) {
        set(*scanner, dict({{"document folder", str(folder)}, {"document name", str("Scan 1.final")},
                            {"document extension", str("tiff")}}));
        // A folder is accepted when it is absolute or is "~" or starts with "~/". ".." inside an
        // absolute path is not refused, and a name may hold spaces and dots.
        EXPECT_EQ(scanner->documentFolderPath(), folder);
        EXPECT_EQ(scanner->documentName(), "Scan 1.final");
        EXPECT_EQ(scanner->documentExtension(), "tiff");
    }
}

TEST_F(ParameterModel, HostilePropertyListAnswersHostileRequests)
{
    const auto scanner = load(fixture("hostile.plist"));
    ASSERT_TRUE(scanner);
    // Only the two dictionaries here are records: one whose value is an empty dictionary, and one
    // whose value is NaN.
    const CFTypeRef junk[] = {integer(-1), str("x"), CFArrayCreate({str("y")}), dict({{"value", dict({})}}),
                              dict({{"value", num(std::nan(""))}}), kCFBooleanTrue, CFDataCreate("ab", 2)};
    // Each request is answered 0 and changes only what it may: a value that
    // is not a capability record is refused with a line that says so; a
    // record for a capability that the unit lacks is added as the client
    // gave it; the unit's own hostile records take nothing.
    for (const char* key : {"ICAP_BITDEPTH", "ICAP_PIXELTYPE", "ICAP_UNITS", "ICAP_XRESOLUTION", "ICAP_YRESOLUTION",
                            "ICAP_XSCALING", "ICAP_YSCALING", "vendor features"}) {
        for (const CFTypeRef& value : junk) {
            SCOPED_TRACE(std::string(key) + " " + CFCopyDescription(value));
            // A deep copy of the client's view, so later changes to the scanner cannot change the
            // baseline.
            const CFDictionaryRef before = CFDictionaryCast(CFPropertyListCreateDeepCopy(device(*scanner)));
            ASSERT_TRUE(before);
            testing::internal::CaptureStdout();
            EXPECT_EQ(set(*scanner, dict({{key, value}})), kICDNoErr);
            const std::string out = testing::internal::GetCapturedStdout();
            // The expected view is the old one plus only the case that may add something: a record
            // for a capability the unit lacks. Vendor features and the unit's own hostile records
            // must stay exactly as they were.
            const bool capability = std::string(key) != "vendor features";
            const bool record = CFDictionaryCast(value) != nullptr;
            CFMutableDictionaryRef expected = CFDictionaryCreateMutableCopy(before);
            if (capability && record && !CFDictionaryContainsKey(before, key))
                CFDictionarySetValue(expected, key, value);
            EXPECT_TRUE(CFEqual(device(*scanner), expected)) << CFCopyDescription(device(*scanner));
            if (capability && !record) {
                // Every value that is not a dictionary, given for a capability key, is logged by
                // its key.
                EXPECT_NE(out.find("    ERROR - ignored " + std::string(key) + ": not a capability record"),
                          std::string::npos)
                    << out;
            }
        }
    }
    // A capability that the unit lacks took the first record the client
    // gave; the later one was offered to that record, which has no type.
    EXPECT_TRUE(CFEqual(record(*scanner, "ICAP_UNITS"), dict({{"value", dict({})}})));
    testing::internal::CaptureStdout();
    // The three features are set in one request; the hostile records decide what each one takes.
    EXPECT_EQ(set(*scanner, dict({{"vendor features",
                                   CFArrayCreate({dict({{"feature", str("KT_Descreen")}, {"value", integer(2)}}),
                                                  dict({{"feature", str("KT_ColorMatch")}, {"value", integer(1)}}),
                                                  dict({{"feature", str("KT_UnsharpMask")}, {"value", integer(0)}})})}})),
              kICDNoErr);
    testing::internal::GetCapturedStdout();
    // The hostile range (min 3 > max 1) takes nothing; it reads its stored current.
    EXPECT_EQ(scanner->vendorFeatureValue("KT_Descreen"), 2u);
    // The hostile property list gives resolutions that the getters do not accept, so both answer
    // 0.
    EXPECT_EQ(scanner->xResolution(), 0);
    EXPECT_EQ(scanner->yResolution(), 0);
    // Even with hostile records, get parameters still shows the unit's "device".
    EXPECT_NE(device(*scanner), nullptr);
}

}  // namespace
