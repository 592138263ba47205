// The scanner's configuration files: "ScannerProperties.plist" loaded into
// the table of functional units with localized vendor-feature labels, the
// scanner's name, and the device properties from "DeviceInfo.plist".
#include "VirtualScanner.h"

#include <CFBundle.h>

#include <algorithm>
#include <array>

std::string functionalUnitKey(uint64_t unitNumber)
{
    return std::to_string(unitNumber);
}

std::string functionalUnitDelayKey(std::string_view unitKey)
{
    return std::string(unitKey) + "-Delay";
}

namespace {

// The feature records whose labels come from the module's string table.
struct LabelRule {
    std::string_view feature;
    const char* labelKey;
    bool levelLabels;  // also entries 0 to 3 of "labels"
};
constexpr std::array<LabelRule, 4> kLabelRules{{
    {"KT_ColorMatch", "KT_STR_COLOR_MATCH", false},
    {"KT_Descreen", "KT_STR_DESCREEN", false},
    {"KT_TextEnhance", "KT_STR_TEXT_ENHANCE", false},
    {"KT_UnsharpMask", "KT_STR_UNSHARP_MASK", true},
}};
constexpr std::array<const char*, 4> kLevelLabelKeys{"KT_STR_NONE", "KT_STR_LOW", "KT_STR_MIDDLE", "KT_STR_HIGH"};

// The text of a key in the module's default string table for the user's
// language; the key itself when no table has it.
CFStringRef localizedText(const char* key)
{
    if (CFStringRef text = CFBundleCopyLocalizedString(CFBundleGetMainBundle(), key, key, {}))
        return text;
    return CFStringCreate(key);
}

void localizeFeatureLabels(const CFDictionaryRef& unitProperties)
{
    const CFArrayRef features = CFArrayCast(CFDictionaryGetValue(unitProperties, "vendor features"));
    for (const CFTypeRef& value : CFArrayCopyValues(features)) {
        const CFDictionaryRef feature = CFDictionaryCast(value);
        const auto key = CFStringGetOptionalValue(CFDictionaryGetValue(feature, "feature"));
        if (!key)
            continue;
        const auto rule = std::find_if(kLabelRules.begin(), kLabelRules.end(),
                                       [&](const LabelRule& r) { return r.feature == *key; });
        if (rule == kLabelRules.end())
            continue;
        CFDictionarySetValue(feature, "label", localizedText(rule->labelKey));
        if (!rule->levelLabels)
            continue;
        // Only the entries that the file has are replaced.
        const CFArrayRef labels = CFArrayCast(CFDictionaryGetValue(feature, "labels"));
        const CFIndex count = std::min<CFIndex>(CFArrayGetCount(labels), CFIndex(kLevelLabelKeys.size()));
        for (CFIndex i = 0; i < count; ++i)
            CFArraySetValueAtIndex(labels, i, localizedText(kLevelLabelKeys[size_t(i)]));
    }
}

// A unit's delay in whole seconds: a number of at least 0, at most the cap.
uint32_t unitDelaySeconds(const CFTypeRef& value, const std::string& unitKey)
{
    if (!value)
        return 0;
    auto seconds = CFNumberGetUInt64(value);
    if (const auto real = CFNumberGetDouble(value); !seconds && real && *real > kMaxUnitDelaySeconds)
        seconds = UINT64_MAX;  // beyond every integer width: as long as can be
    if (!seconds) {
        ktLogError("functional unit " + unitKey + ": unitDelay " + printableText(CFCopyDescription(value), 60) +
                   " is not a number of seconds; no delay");
        return 0;
    }
    if (*seconds > kMaxUnitDelaySeconds) {
        ktLogError("functional unit " + unitKey + ": unitDelay " + printableText(CFCopyDescription(value), 60) +
                   " s cut to " + std::to_string(kMaxUnitDelaySeconds) + " s");
        return kMaxUnitDelaySeconds;
    }
    return uint32_t(*seconds);
}

}  // namespace

void VirtualScanner::readProperties()
{
    const auto path = propertyListPath();
    _propertyListDictionary = path ? CFDictionaryCreateWithContentsOfFile(*path) : nullptr;
    if (path && !_propertyListDictionary)
        ktLogError("cannot read " + printableText(*path) + " as a dictionary; the scanner has no functional units");
    _functionalUnitSettings = CFDictionaryCreateMutable();
    _scanImageSettings = CFDictionaryCreateMutable();

    const CFDictionaryRef scannerProperties =
        CFDictionaryCast(CFDictionaryGetValue(_propertyListDictionary, "Scanner Properties"));
    const CFArrayRef units = CFArrayCast(CFDictionaryGetValue(scannerProperties, "functionalUnitProperties"));
    CFIndex position = -1;
    for (const CFTypeRef& value : CFArrayCopyValues(units)) {
        ++position;
        const std::string entryName = "entry " + std::to_string(position);
        const CFDictionaryRef entry = CFDictionaryCast(value);
        const CFDictionaryRef unitProperties = CFDictionaryCast(CFDictionaryGetValue(entry, "unitProperties"));
        if (!unitProperties) {
            ktLogError("functional unit " + entryName + " has no unitProperties dictionary; skipped");
            continue;
        }
        uint64_t unitNumber = 0;
        if (const CFTypeRef number = CFDictionaryGetValue(entry, "unitNumber")) {
            const auto n = CFNumberGetUInt64(number);
            if (!n) {
                ktLogError("functional unit " + entryName + ": unitNumber " +
                           printableText(CFCopyDescription(number), 60) + " is not a unit number; skipped");
                continue;
            }
            unitNumber = *n;
        }
        const std::string key = functionalUnitKey(unitNumber);
        const uint32_t delay = unitDelaySeconds(CFDictionaryGetValue(entry, "unitDelay"), key);

        // The unit's own dictionary, not a copy: the client's changes are
        // made in the loaded tree.
        CFDictionarySetValue(_functionalUnitSettings, key, unitProperties);
        CFDictionarySetValue(_functionalUnitSettings, functionalUnitDelayKey(key), CFNumberCreate(delay));
        setSelectedFunctionalUnitTypeString(functionalUnitKey(0));
        localizeFeatureLabels(unitProperties);
    }

    // Without unit 0, the unit selected at the start, the scanner offers a
    // client no parameters; the log says why (an unreadable file has said
    // so already).
    if (!_propertyListDictionary || CFDictionaryContainsKey(_functionalUnitSettings, functionalUnitKey(0)))
        return;
    std::string why;
    if (!scannerProperties)
        why = "has no \"Scanner Properties\" dictionary";
    else if (!units)
        why = "has no \"functionalUnitProperties\" array in its \"Scanner Properties\"";
    else
        why = "has no functional unit 0 with a unitProperties dictionary among the " +
              std::to_string(CFArrayGetCount(units)) + " entries of its \"functionalUnitProperties\"";
    ktLogError(printableText(path.value_or("ScannerProperties.plist")) + " " + why +
               "; the scanner offers no parameters");
}

std::string VirtualScanner::name() const
{
    return CFStringGetOptionalValue(CFDictionaryGetValue(_propertyListDictionary, "Scanner Name"))
        .value_or(kUnknownScannerName);
}

void VirtualScanner::addPropertiesToDictionary(const CFMutableDictionaryRef& dict)
{
    if (!dict)
        return;
    const std::string scannerName = name();
    if (const auto path = deviceInfoPath()) {
        const CFDictionaryRef deviceInfo = CFDictionaryCreateWithContentsOfFile(*path);
        if (const CFDictionaryRef devices = CFDictionaryCast(CFDictionaryGetValue(deviceInfo, "devices"))) {
            const CFDictionaryRef entry = CFDictionaryCast(CFDictionaryGetValue(devices, scannerName));
            if (const CFTypeRef buttons = CFDictionaryGetValue(entry, "ButtonTypes"))
                CFDictionarySetValue(dict, "Buttons", buttons);
            // The icon of the same name in the disk's folder "QSCAN".
            const auto icon = CFBundleCopyResourceURL(CFBundleGetMainBundle(), "KT6581 Scanner", "icns");
            const auto volume = volumePath();
            if (icon && createdForDiskImage() && volume) {
                if (const CFStringRef iconPath =
                        CFStringCreate(*volume + "/QSCAN/" + CFURLCopyLastPathComponent(icon)))
                    CFDictionarySetValue(dict, "deviceIconPath", iconPath);
            }
        }
    }
    if (const CFStringRef text = CFStringCreate(scannerName))
        CFDictionarySetValue(dict, kICAUserAssignedDeviceNameKey, text);
    CFDictionarySetValue(dict, "supportsICARawFileFormat", CFNumberCreate(0));
}
