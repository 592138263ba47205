// Constants, the callback table with the framework's defaults, the
// module's argument list, and the record helpers.
#include "ICADevices.h"

#include <algorithm>
#include <cstring>

// ---- Notification keys, types and subtypes ----------------------------------

const CFStringRef kICANotificationICAObjectKey = CFString::make("ICANotificationICAObjectKey");
// As with the object key above, each notification key's text is the same as its constant's name.
const CFStringRef kICANotificationTypeKey = CFString::make("ICANotificationTypeKey");
const CFStringRef kICANotificationSubTypeKey = CFString::make("ICANotificationSubTypeKey");
const CFStringRef kICANotificationDataKey = CFString::make("ICANotificationDataKey");
const CFStringRef kICANotificationScannerButtonTypeKey = CFString::make("ICANotificationScannerButtonTypeKey");
const CFStringRef kICANotificationScannerDocumentNameKey =
    CFString::make("ICANotificationScannerDocumentNameKey");

// Notification types, each holding its own name as text.
const CFStringRef kICANotificationTypeDeviceStatusInfo = CFString::make("ICANotificationTypeDeviceStatusInfo");
const CFStringRef kICANotificationTypeDeviceStatusError = CFString::make("ICANotificationTypeDeviceStatusError");
const CFStringRef kICANotificationTypeScannerButtonPressed =
    CFString::make("ICANotificationTypeScannerButtonPressed");
const CFStringRef kICANotificationTypeScannerOverviewOverlayAvailable =
    CFString::make("ICANotificationTypeScannerOverviewOverlayAvailable");
const CFStringRef kICANotificationTypeScanProgressStatus =
    CFString::make("ICANotificationTypeScanProgressStatus");
const CFStringRef kICANotificationTypeScannerPageDone = CFString::make("ICANotificationTypeScannerPageDone");
const CFStringRef kICANotificationTypeObjectAdded = CFString::make("ICANotificationTypeObjectAdded");
const CFStringRef kICANotificationTypeScannerScanDone = CFString::make("ICANotificationTypeScannerScanDone");
const CFStringRef kICANotificationTypeTransactionCanceled =
    CFString::make("ICANotificationTypeTransactionCanceled");

// Notification subtypes, named the same way.
const CFStringRef kICANotificationSubTypeWarmUpStarted = CFString::make("ICANotificationSubTypeWarmUpStarted");
const CFStringRef kICANotificationSubTypeWarmUpDone = CFString::make("ICANotificationSubTypeWarmUpDone");
const CFStringRef kICANotificationSubTypePerformOverviewScan =
    CFString::make("ICANotificationSubTypePerformOverviewScan");

// The image keys filled by the two band functions: the first seven are band geometry and pixels,
// and the last five are pixel format.
const CFStringRef kICANotificationImageWidthKey = CFString::make("ICANotificationImageWidthKey");
const CFStringRef kICANotificationImageHeightKey = CFString::make("ICANotificationImageHeightKey");
const CFStringRef kICANotificationImageBytesPerRowKey = CFString::make("ICANotificationImageBytesPerRowKey");
const CFStringRef kICANotificationImageStartRowKey = CFString::make("ICANotificationImageStartRowKey");
const CFStringRef kICANotificationImageNumberOfRowsKey = CFString::make("ICANotificationImageNumberOfRowsKey");
const CFStringRef kICANotificationImageDataSizeKey = CFString::make("ICANotificationImageDataSizeKey");
const CFStringRef kICANotificationImageDataKey = CFString::make("ICANotificationImageDataKey");
const CFStringRef kICANotificationImageBitsPerPixelKey = CFString::make("ICANotificationImageBitsPerPixelKey");
const CFStringRef kICANotificationImageBitsPerComponentKey =
    CFString::make("ICANotificationImageBitsPerComponentKey");
const CFStringRef kICANotificationImageSamplesPerPixelKey =
    CFString::make("ICANotificationImageSamplesPerPixelKey");
const CFStringRef kICANotificationImageByteOrderKey = CFString::make("ICANotificationImageByteOrderKey");
const CFStringRef kICANotificationImagePixelDataTypeKey =
    CFString::make("ICANotificationImagePixelDataTypeKey");

const CFStringRef kICAUserAssignedDeviceNameKey = CFString::make("ICAUserAssignedDeviceNameKey");
const CFStringRef kICABonjourServiceNameKey = CFString::make("ICABonjourServiceNameKey");
// Unlike the keys above, this value is a type identifier, not the constant's own name.
const CFStringRef kICUTTypeRaw = CFString::make("public.ica-raw-image");

// ---- The callback table -----------------------------------------------------

namespace {

// Slot 1: a location with a registry path opens as the location alone.
ICAError defaultOpenUSBDeviceWithPath(uint32_t locationID, const char*, ScannerObjectInfo* deviceRecord)
{
    // The slot is read at call time, so an openUSBDevice set after start-up still receives path
    // opens. The registry path is dropped.
    const auto open = gICDScannerCallbackFunctions.openUSBDevice;
    // Without an openUSBDevice the call answers kICDNotSupportedErr instead of calling through a
    // null pointer.
    return open ? open(locationID, deviceRecord) : kICDNotSupportedErr;
}

// Slots 12 and 21: this framework opens devices only by location.
ICAError defaultOpenGUIDDevice(uint64_t, ScannerObjectInfo*) { return kICDNotSupportedErr; }
// Like the GUID default, this answers kICDNotSupportedErr whatever it is given.
ICAError defaultOpenNetworkDevice(CFDictionaryRef, ScannerObjectInfo*) { return kICDNotSupportedErr; }

}  // namespace

// Constant-initialised, so it holds the defaults before any code runs.
constinit ICD_ScannerCallbackFunctions gICDScannerCallbackFunctions = {
    .openUSBDevice = nullptr,
    .openUSBDeviceWithPath = &defaultOpenUSBDeviceWithPath,
    .closeDevice = nullptr,
    .acquireButtonPress = nullptr,
    .getObjectInfo = nullptr,
    .cleanup = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
    .readFileData = nullptr,
    .reserved9 = nullptr,
    .sendMessage = nullptr,
    .addPropertiesToDictionary = nullptr,
    .openGUIDDevice = &defaultOpenGUIDDevice,
    .reserved13 = nullptr,
    .openSession = nullptr,
    .closeSession = nullptr,
    .reserved16 = nullptr,
    .getParameters = nullptr,
    .setParameters = nullptr,
    .reserved19 = nullptr,
    .startScan = nullptr,
    .openNetworkDevice = &defaultOpenNetworkDevice,
    .reserved22 = nullptr,
    .reserved23 = nullptr,
};

// The module's argument count and list; they begin as 0 and an empty list.
int gArgc = 0;
std::vector<std::string> gArgv;

// ---- Record helpers ---------------------------------------------------------

void ICDSetObjectName(ScannerObjectInfo& record, std::string_view name)
{
    // At most one byte less than the field, so the last byte is always left for the terminator.
    size_t n = std::min(name.size(), sizeof(record.name) - 1);
    // Never end inside a multi-byte character: step back over continuation
    // bytes to the start of the character that does not fit whole.
    if (n < name.size()) {
        // This only runs when the name was cut. name[n] is the first byte left out; while it is a
        // continuation byte, a character is split, so n steps back. For "abé" (a b C3 A9) with n =
        // 3: name[3] is A9, so n becomes 2; name[2] is C3, a lead byte, so the loop stops and "ab"
        // is copied.
        while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80)
            --n;
    }
    // Zeroing the whole field terminates the copy and clears any longer name stored before.
    std::memset(record.name, 0, sizeof(record.name));
    std::memcpy(record.name, name.data(), n);
}

// Writes local time as "YYYY:MM:DD HH:MM:SS", 19 characters plus the terminator.
void ICDSetCreationDate(ScannerObjectInfo& record, std::time_t t)
{
    // The size is fixed at 20 so the format's 19 characters and terminator fit exactly, matching
    // the 20-byte fallback copy.
    static_assert(sizeof(record.creationDate) == 20);
    std::memset(record.creationDate, 0, sizeof(record.creationDate));
    std::tm local{};
    // Success requires exactly 19 characters. A year below 1000, such as 999, gives 18 characters;
    // a year of five digits does not fit, so strftime answers 0. Both of these fall through to the
    // placeholder.
    if (localtime_r(&t, &local) != nullptr &&
        std::strftime(record.creationDate, sizeof(record.creationDate), "%Y:%m:%d %H:%M:%S", &local) == 19)
        return;
    // Overwrites all 20 bytes, including any partial output from a failed strftime, with the
    // all-zero date and its terminator.
    std::memcpy(record.creationDate, "0000:00:00 00:00:00", 20);
}
