// The parameter model of the selected functional unit: what the client sees
// (get parameters) and sets (set parameters), and the typed getters that a
// scan reads.
//
// A capability or feature record is a dictionary whose "type" names its
// container form:
//   "TWON_ONEVALUE"     "value": a number
//   "TWON_ENUMERATION"  "value" (or, for a feature with "labels", "values"):
//                       an array of numbers; "current": an index into it
//   "TWON_RANGE"        "min", "max", "current": numbers
#include "VirtualScanner.h"

#include <CoreServices.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace {

enum class Container { Other, OneValue, Enumeration, Range };

Container containerOf(const CFDictionaryRef& record)
{
    const CFTypeRef type = CFDictionaryGetValue(record, "type");
    if (CFStringEqualsText(type, "TWON_ONEVALUE"))
        return Container::OneValue;
    if (CFStringEqualsText(type, "TWON_ENUMERATION"))
        return Container::Enumeration;
    if (CFStringEqualsText(type, "TWON_RANGE"))
        return Container::Range;
    return Container::Other;
}

// An index into a list: a whole number from 0 to 2^32 - 1 (1.5 and -1 are
// none).
std::optional<uint32_t> indexValue(const CFTypeRef& value)
{
    const auto index = CFNumberGetUInt32(value);
    const auto exact = CFNumberGetDouble(value);
    if (!index || !exact || *exact != double(*index))
        return std::nullopt;
    return index;
}

// The entry of an enumeration's list at its "current" (a missing "current"
// counts as 0); none for an index outside the list or one that is not a whole
// number.
CFNumberRef currentEntry(const CFDictionaryRef& record, std::string_view listKey)
{
    const CFTypeRef current = CFDictionaryGetValue(record, "current");
    const auto index = current ? indexValue(current) : std::optional<uint32_t>(0);
    if (!index)
        return nullptr;
    return CFNumberCast(CFArrayGetValueAtIndex(CFArrayCast(CFDictionaryGetValue(record, listKey)), CFIndex(*index)));
}

// The first entry of the list equal as a number to value.
std::optional<uint32_t> firstIndexOf(const CFArrayRef& list, const CFTypeRef& value)
{
    const std::vector<CFTypeRef> entries = CFArrayCopyValues(list);
    for (std::size_t i = 0; i < entries.size() && i <= std::numeric_limits<uint32_t>::max(); ++i)
        if (CFNumberCompareValues(entries[i], value) == 0)
            return uint32_t(i);
    return std::nullopt;
}

// A range's new current value: the requested value without its fraction,
// when it is a finite number of at least 0 that lies, compared as whole
// numbers, within "min" and "max" and fits 32 bits. None otherwise.
std::optional<uint32_t> rangeValue(const CFTypeRef& requested, const CFDictionaryRef& record)
{
    const auto value = CFNumberGetDouble(requested);
    const auto low = CFNumberGetDouble(CFDictionaryGetValue(record, "min"));
    const auto high = CFNumberGetDouble(CFDictionaryGetValue(record, "max"));
    if (!value || !low || !high || *value < 0)
        return std::nullopt;
    const double whole = std::trunc(*value);
    if (whole < std::trunc(*low) || whole > std::trunc(*high) ||
        whole > double(std::numeric_limits<uint32_t>::max()))
        return std::nullopt;
    return uint32_t(whole);
}

// Sets an enumeration's "current" to the index of the requested value in
// its list, or a range's "current" to the requested value; a value that the
// record does not offer changes nothing.
void setCurrentValue(const CFDictionaryRef& record, Container container, std::string_view listKey,
                     const CFTypeRef& requested)
{
    std::optional<uint32_t> current;
    if (container == Container::Enumeration)
        current = firstIndexOf(CFArrayCast(CFDictionaryGetValue(record, listKey)), requested);
    else if (container == Container::Range)
        current = rangeValue(requested, record);
    if (current)
        CFDictionarySetValue(record, "current", CFNumberCreate(*current));
}

// The list of a feature's enumeration: "values" beside "labels", else
// "value".
std::string_view featureListKey(const CFDictionaryRef& feature)
{
    return CFDictionaryContainsKey(feature, "labels") ? "values" : "value";
}

// The value of a getter that a division or a cut to an integer uses: finite,
// above 0 and below 2^32; otherwise 0.
double positiveValue(const CFNumberRef& number)
{
    const auto value = CFNumberGetDouble(number);
    if (!value || !(*value > 0) || !(*value < 4294967296.0))
        return 0;
    return *value;
}

// A flag of a set request: a boolean, or a number (not 0 is true); false
// when absent.
bool flagValue(const CFTypeRef& value)
{
    if (const auto flag = CFBooleanGetOptionalValue(value))
        return *flag;
    const auto number = CFNumberGetDouble(value);
    return number && *number != 0;
}

// A document name or extension: a string that cannot leave the folder it
// is put in (no "/", no NUL, not "." or ".."). Refused values leave the
// setting unset.
std::optional<std::string> documentNamePart(const CFTypeRef& value, std::string_view what)
{
    auto text = CFStringGetOptionalValue(value);
    if (!text)
        return std::nullopt;
    if (text->find('/') != std::string::npos || text->find('\0') != std::string::npos || *text == "." ||
        *text == "..") {
        ktLogError("refused the " + std::string(what) + " \"" + printableText(*text) +
                   "\": it must be a plain file name");
        return std::nullopt;
    }
    return text;
}

// A document folder: an absolute path, or one that starts with "~" (the
// home folder).
std::optional<std::string> documentFolder(const CFTypeRef& value)
{
    auto text = CFStringGetOptionalValue(value);
    if (!text)
        return std::nullopt;
    const bool absolute = !text->empty() && (*text)[0] == '/';
    const bool home = *text == "~" || text->starts_with("~/");
    if ((!absolute && !home) || text->find('\0') != std::string::npos) {
        ktLogError("refused the document folder \"" + printableText(*text) +
                   "\": it must be an absolute path or start with ~/");
        return std::nullopt;
    }
    return text;
}

// The capabilities that a set request may change, in the order applied.
constexpr std::array<const char*, 7> kSettableCapabilities{
    "ICAP_BITDEPTH", "ICAP_PIXELTYPE", "ICAP_UNITS", "ICAP_XRESOLUTION",
    "ICAP_YRESOLUTION", "ICAP_XSCALING", "ICAP_YSCALING",
};

// Request keys of the scan window and the entries they set, in the order
// applied.
constexpr std::array<std::pair<const char*, const char*>, 4> kScanWindowKeys{{
    {"height", "scanImageHeight"},
    {"width", "scanImageWidth"},
    {"offsetX", "offsetX"},
    {"offsetY", "offsetY"},
}};

}  // namespace

CFDictionaryRef VirtualScanner::selectedUnitDictionary() const
{
    const auto selected = selectedFunctionalUnitTypeString();
    if (!selected)
        return nullptr;
    return CFDictionaryCast(CFDictionaryGetValue(_functionalUnitSettings, *selected));
}

ICAError VirtualScanner::getSelectedFunctionalUnitParams(ICD_ScannerGetParametersPB* pb)
{
    if (pb == nullptr || !pb->theDict)
        return kICDParamErr;
    // A copy: what the client is handed cannot change the unit behind the
    // module's back. Without a unit there is no "device" entry.
    if (const CFDictionaryRef unit = selectedUnitDictionary())
        if (const CFTypeRef copy = CFPropertyListCreateDeepCopy(unit))
            CFDictionarySetValue(pb->theDict, "device", copy);
    return kICDNoErr;
}

ICAError VirtualScanner::setSelectedFunctionalUnitParams(ICD_ScannerSetParametersPB* pb)
{
    if (pb == nullptr || !pb->theDict)
        return kICDNoParametersErr;
    const CFTypeRef area = CFDictionaryGetValue(pb->theDict, "userScanArea");
    if (!area)
        return kICDNoErr;
    // The parameter dictionary itself, or the second element of an array.
    CFDictionaryRef params = CFDictionaryCast(area);
    if (!params)
        params = CFDictionaryCast(CFArrayGetValueAtIndex(CFArrayCast(area), 1));
    if (!params) {
        ktLogError("ignored a userScanArea that is neither a parameter dictionary nor an array holding one");
        return kICDNoErr;
    }
    if (const CFTypeRef unitType = CFDictionaryGetValue(params, "selectedFunctionalUnitType"))
        return switchFunctionalUnit(unitType);

    updateScanParamsUsingValuesInDictionary(params);
    applyScanSettingsFromDictionary(params);
    return kICDNoErr;
}

ICAError VirtualScanner::switchFunctionalUnit(const CFTypeRef& unitType)
{
    const auto unitNumber = CFNumberGetUInt64(unitType);
    if (!unitNumber) {
        ktLogError("ignored the functional unit type " + printableText(CFCopyDescription(unitType), 60) +
                   ": not a unit number");
        return kICDNoErr;
    }
    const std::string key = functionalUnitKey(*unitNumber);
    if (selectedFunctionalUnitTypeString() == key)
        return kICDNoErr;
    setSelectedFunctionalUnitTypeString(key);
    const auto delay =
        CFNumberGetUInt32(CFDictionaryGetValue(_functionalUnitSettings, functionalUnitDelayKey(key)));
    if (delay && *delay > 0)
        VirtualScannerGetServices().sleep(std::chrono::seconds(std::min(*delay, kMaxUnitDelaySeconds)));
    return kICDNoErr;
}

void VirtualScanner::updateScanParamsUsingValuesInDictionary(const CFDictionaryRef& params)
{
    for (const char* key : kSettableCapabilities)
        setValueForKeyFromDictionary(key, params);
    setValuesForVendorFeaturesFromDictionary(params);
}

void VirtualScanner::setValueForKeyFromDictionary(std::string_view key, const CFDictionaryRef& params)
{
    const CFTypeRef requested = CFDictionaryGetValue(params, key);
    if (!requested)
        return;
    const CFDictionaryRef request = CFDictionaryCast(requested);
    if (!request) {
        ktLogError("ignored " + std::string(key) + ": not a capability record");
        return;
    }
    const CFDictionaryRef unit = selectedUnitDictionary();
    if (!unit)
        return;
    const CFTypeRef stored = CFDictionaryGetValue(unit, key);
    const CFDictionaryRef record = CFDictionaryCast(stored);
    if (!stored || (record && containerOf(record) == Container::OneValue)) {
        // The client's record replaces a one-value record whole; the unit
        // keeps a copy of its own.
        if (const CFTypeRef copy = CFPropertyListCreateDeepCopy(request))
            CFDictionarySetValue(unit, key, copy);
        return;
    }
    setCurrentValue(record, containerOf(record), "value", CFDictionaryGetValue(request, "value"));
}

void VirtualScanner::setValuesForVendorFeaturesFromDictionary(const CFDictionaryRef& params)
{
    const CFArrayRef features = CFArrayCast(CFDictionaryGetValue(selectedUnitDictionary(), "vendor features"));
    if (!features)
        return;
    const std::vector<CFTypeRef> requests = CFArrayCopyValues(CFArrayCast(CFDictionaryGetValue(params, "vendor features")));
    if (requests.empty())
        return;
    for (const CFTypeRef& value : CFArrayCopyValues(features)) {
        const CFDictionaryRef feature = CFDictionaryCast(value);
        const CFStringRef featureKey = CFStringCast(CFDictionaryGetValue(feature, "feature"));
        if (!featureKey)
            continue;
        CFDictionaryRef request;
        for (const CFTypeRef& candidate : requests) {
            const CFDictionaryRef r = CFDictionaryCast(candidate);
            if (CFEqual(CFDictionaryGetValue(r, "feature"), featureKey)) {
                request = r;
                break;
            }
        }
        if (!request)
            continue;
        const CFTypeRef requestedValue = CFDictionaryGetValue(request, "value");
        const Container container = containerOf(feature);
        if (container == Container::OneValue) {
            // Only "value" changes; a request without one changes nothing.
            if (const CFTypeRef copy = CFPropertyListCreateDeepCopy(requestedValue))
                CFDictionarySetValue(feature, "value", copy);
        } else {
            setCurrentValue(feature, container, featureListKey(feature), requestedValue);
        }
    }
}

void VirtualScanner::applyScanSettingsFromDictionary(const CFDictionaryRef& params)
{
    const auto value = [&](const char* key) { return CFDictionaryGetValue(params, key); };

    setSendProgressNotificationsWithOverviewData(flagValue(value("progressNotificationWithData")));
    setSendProgressNotificationsWithoutData(flagValue(value("progressNotificationNoData")));
    setSendProgressNotificationsWithScanData(flagValue(value("progressNotificationWithScanData")));

    // The band size's integer value as an unsigned 32-bit number (-1 is
    // 0xFFFFFFFF; band delivery keeps a band within its page).
    uint32_t bandSize = kDefaultMaxProgressBandSize;
    const CFTypeRef band = value("progressNotificationWithScanDataMaxBandSize");
    if (const auto s = CFNumberGetSInt64(band))
        bandSize = uint32_t(*s);
    else if (const auto u = CFNumberGetUInt64(band))
        bandSize = uint32_t(*u);
    setMaxProgressBandSize(bandSize);

    setColorSyncMode(CFStringGetOptionalValue(value("ColorSyncMode")));
    setDocumentName(documentNamePart(value("document name"), "document name"));
    setDocumentFolderPath(documentFolder(value("document folder")));

    const bool withoutData = sendProgressNotificationsWithoutData();
    auto uti = CFStringGetOptionalValue(value("document format"));
    if (!uti && withoutData)
        uti = CFStringGetString(kUTTypeTIFF);
    setDocumentUTI(uti);

    std::optional<std::string> extension;
    if (const CFTypeRef given = value("document extension"); CFStringCast(given))
        extension = documentNamePart(given, "document extension");
    else if (withoutData && uti)
        if (const CFStringRef tag = UTTypeCopyPreferredTagWithClass(CFStringCreate(*uti), kUTTagClassFilenameExtension))
            extension = CFStringGetString(tag);
    setDocumentExtension(extension);

    setScannedImageMetadata(CFDictionaryCast(value("metadata")));

    // The window keeps the entries that the request does not carry; only
    // numbers are stored.
    for (const auto& [requestKey, settingKey] : kScanWindowKeys)
        if (const CFNumberRef number = CFNumberCast(value(requestKey)))
            CFDictionarySetValue(_scanImageSettings, settingKey, number);
}

CFNumberRef VirtualScanner::getValueForKey(std::string_view key) const
{
    const CFDictionaryRef record = CFDictionaryCast(CFDictionaryGetValue(selectedUnitDictionary(), key));
    switch (containerOf(record)) {
    case Container::OneValue:
        return CFNumberCast(CFDictionaryGetValue(record, "value"));
    case Container::Enumeration:
        return currentEntry(record, "value");
    case Container::Range:
        return CFNumberCast(CFDictionaryGetValue(record, "current"));
    case Container::Other:
        break;
    }
    return nullptr;
}

CFNumberRef VirtualScanner::getValueForVendorFeature(std::string_view key) const
{
    const CFArrayRef features = CFArrayCast(CFDictionaryGetValue(selectedUnitDictionary(), "vendor features"));
    for (const CFTypeRef& value : CFArrayCopyValues(features)) {
        const CFDictionaryRef feature = CFDictionaryCast(value);
        if (!CFStringEqualsText(CFDictionaryGetValue(feature, "feature"), key))
            continue;
        switch (containerOf(feature)) {
        case Container::OneValue:
            return CFNumberCast(CFDictionaryGetValue(feature, "value"));
        case Container::Enumeration:
            return currentEntry(feature, featureListKey(feature));
        case Container::Range:
            return CFNumberCast(CFDictionaryGetValue(feature, "current"));
        case Container::Other:
            break;
        }
    }
    return nullptr;
}

uint32_t VirtualScanner::bitDepth() const
{
    return CFNumberGetUInt32(getValueForKey("ICAP_BITDEPTH")).value_or(0);
}

uint32_t VirtualScanner::pixelType() const
{
    return CFNumberGetUInt32(getValueForKey("ICAP_PIXELTYPE")).value_or(0);
}

double VirtualScanner::xResolution() const
{
    return positiveValue(getValueForKey("ICAP_XRESOLUTION"));
}

double VirtualScanner::yResolution() const
{
    return positiveValue(getValueForKey("ICAP_YRESOLUTION"));
}

double VirtualScanner::xNativeResolution() const
{
    return positiveValue(getValueForKey("ICAP_XNATIVERESOLUTION"));
}

double VirtualScanner::yNativeResolution() const
{
    return positiveValue(getValueForKey("ICAP_YNATIVERESOLUTION"));
}

double VirtualScanner::physicalWidth() const
{
    return positiveValue(getValueForKey("ICAP_PHYSICALWIDTH"));
}

double VirtualScanner::physicalHeight() const
{
    return positiveValue(getValueForKey("ICAP_PHYSICALHEIGHT"));
}

uint32_t VirtualScanner::vendorFeatureValue(std::string_view key) const
{
    return CFNumberGetUInt32(getValueForVendorFeature(key)).value_or(0);
}

std::string VirtualScanner::capabilityText(std::string_view key) const
{
    const CFDictionaryRef unit = selectedUnitDictionary();
    if (!unit)
        return "functional unit " + selectedFunctionalUnitTypeString().value_or("(none)") + " has no parameters";
    const CFTypeRef record = CFDictionaryGetValue(unit, key);
    return std::string(key) + " is " + (record ? printableText(CFCopyDescription(record), 160) : "absent");
}

uint32_t VirtualScanner::scanImageSettingValue(std::string_view key) const
{
    return CFNumberGetUInt32(CFDictionaryGetValue(_scanImageSettings, key)).value_or(0);
}
