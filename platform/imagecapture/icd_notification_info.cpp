// Band entries of notification dictionaries, the band-information look-up,
// and the colour spaces of pages.
#include "ICADevices.h"
#include "ICDHost.h"

#include <atomic>
#include <mutex>

namespace {

// Stores value as a number under key, replacing whatever the key held before.
void setU32(const CFMutableDictionaryRef& dict, const CFStringRef& key, uint32_t value)
{
    CFDictionarySetValue(dict, key, CFNumberCreate(value));
}

// Writes the six band-geometry entries that both public functions share. The pixel entry is set
// only when there is both a buffer and a nonzero size; otherwise it is removed, so a dictionary
// filled again for a later band never keeps an earlier band's pixels.
void addBand(const CFMutableDictionaryRef& dict, uint32_t width, uint32_t height, uint32_t bytesPerRow,
             uint32_t dataStartRow, uint32_t dataNumberOfRows, uint32_t dataSize, void* dataBuffer)
{
    setU32(dict, kICANotificationImageWidthKey, width);
    setU32(dict, kICANotificationImageHeightKey, height);
    setU32(dict, kICANotificationImageBytesPerRowKey, bytesPerRow);
    setU32(dict, kICANotificationImageStartRowKey, dataStartRow);
    setU32(dict, kICANotificationImageNumberOfRowsKey, dataNumberOfRows);
    setU32(dict, kICANotificationImageDataSizeKey, dataSize);
    // The pixels are referred to, not copied: the sender writes them to the
    // client from this buffer (or copies them before it returns).
    if (dataBuffer != nullptr && dataSize != 0)
        CFDictionarySetValue(dict, kICANotificationImageDataKey,
                             CFDataCreateWithBytesNoCopy(static_cast<uint8_t*>(dataBuffer), CFIndex(dataSize),
                                                         nullptr));
    else
        CFDictionaryRemoveValue(dict, kICANotificationImageDataKey);
}

// The observer of profile paths that tests set.
struct ProfilePathObserver {
    // Held both while the observer is replaced and while it is called, so a replacement never
    // overlaps a call in progress.
    std::mutex mutex;
    std::function<void(const std::string&)> observer;
};
ProfilePathObserver& profilePathObserver()
{
    // A function-local static is built on first use, and C++ makes that first construction
    // thread-safe.
    static ProfilePathObserver observer;
    return observer;
}

// The band-information function: resolved once, replaceable by tests.
std::atomic<ICDAddBandInfoProc>& bandInfoFunction()
{
    // Starts as the real band function. It is atomic so that a test's store and a caller's load on
    // other threads do not race.
    static std::atomic<ICDAddBandInfoProc> function{&ICDAddBandInfoToNotificationDictionary};
    return function;
}

}  // namespace

// A null dictionary gives kICDParamErr and nothing is written. Otherwise only the band geometry
// and pixel entries are set; no format entries are added.
ICAError ICDAddImageInfoToNotificationDictionary(CFMutableDictionaryRef dict, uint32_t width, uint32_t height,
                                                 uint32_t bytesPerRow, uint32_t dataStartRow,
                                                 uint32_t dataNumberOfRows, uint32_t dataSize, void* dataBuffer)
{
    if (!dict)
        return kICDParamErr;
    addBand(dict, width, height, bytesPerRow, dataStartRow, dataNumberOfRows, dataSize, dataBuffer);
    return kICDNoErr;
}

// Same null check as above. Then the five pixel-format entries are stored, followed by the same
// band entries as ICDAddImageInfoToNotificationDictionary.
ICAError ICDAddBandInfoToNotificationDictionary(CFMutableDictionaryRef dict, uint32_t width, uint32_t height,
                                                uint32_t bitsPerPixel, uint32_t bitsPerComponent,
                                                uint32_t numComponents, uint32_t byteOrder,
                                                uint32_t pixelDataType, uint32_t bytesPerRow,
                                                uint32_t dataStartRow, uint32_t dataNumberOfRows,
                                                uint32_t dataSize, void* dataBuffer)
{
    if (!dict)
        return kICDParamErr;
    setU32(dict, kICANotificationImageBitsPerPixelKey, bitsPerPixel);
    setU32(dict, kICANotificationImageBitsPerComponentKey, bitsPerComponent);
    setU32(dict, kICANotificationImageSamplesPerPixelKey, numComponents);
    setU32(dict, kICANotificationImageByteOrderKey, byteOrder);
    setU32(dict, kICANotificationImagePixelDataTypeKey, pixelDataType);
    addBand(dict, width, height, bytesPerRow, dataStartRow, dataNumberOfRows, dataSize, dataBuffer);
    return kICDNoErr;
}

// Answers whatever was last stored by the override, or the real function if nothing was stored; a
// stored null is answered as is.
ICDAddBandInfoProc ICDLookUpAddBandInfoFunction() { return bandInfoFunction().load(); }

void ICDOverrideAddBandInfoFunctionForTesting(ICDAddBandInfoProc proc) { bandInfoFunction().store(proc); }

// Passing an empty function clears the observer, because the check before each call skips an empty
// one.
void ICDObserveColorSpaceProfilePathsForTesting(std::function<void(const std::string& profilePath)> observer)
{
    std::lock_guard lock(profilePathObserver().mutex);
    profilePathObserver().observer = std::move(observer);
}

// The observer is told the path, or "" for null, before any validation, so it sees rejected calls
// too. The space is chosen from samplesPerPixel alone, and the unnamed parameters are ignored. For
// example, 24 bits with 3 samples divides evenly and gives RGB; 32 bits with 3 samples leaves 2
// and gives null; 16 bits with 2 samples passes the check but falls to default and gives null.
CGColorSpaceRef ICDCreateColorSpace(uint32_t bitsPerPixel, uint32_t samplesPerPixel, uint32_t, CFStringRef,
                                    CFDataRef, const char* profilePath)
{
    {
        std::lock_guard lock(profilePathObserver().mutex);
        if (profilePathObserver().observer)
            profilePathObserver().observer(profilePath != nullptr ? profilePath : "");
    }
    // samplesPerPixel is tested for zero before the modulo so the remainder never divides by zero.
    if (samplesPerPixel == 0 || bitsPerPixel == 0 || bitsPerPixel % samplesPerPixel != 0)
        return nullptr;
    switch (samplesPerPixel) {
    case 1:
        return CGColorSpaceCreateDeviceGray();
    case 3:
        return CGColorSpaceCreateDeviceRGB();
    case 4:
        return CGColorSpaceCreateDeviceCMYK();
    default:
        return nullptr;
    }
}
