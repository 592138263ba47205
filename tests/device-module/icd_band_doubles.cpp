// Stand-ins for the framework's band entries, band-information look-up and
// colour spaces; built only while the framework host is not in the tree
// (like icd_doubles.cpp).
#include "scan_test_hooks.h"

#ifdef KT_DEVICE_MODULE_ICD_DOUBLES

#include <atomic>

namespace {

void setNumber(const CFMutableDictionaryRef& dict, const CFStringRef& key, uint32_t value)
{
    CFDictionarySetValue(dict, key, CFNumberCreate(value));
}

// Every band entry gets the same six geometry numbers; the data entry is added only when there is
// a buffer and a non-zero size, so an empty band still carries its size key (0) but no data key.
void addBand(const CFMutableDictionaryRef& dict, uint32_t width, uint32_t height, uint32_t bytesPerRow,
             uint32_t startRow, uint32_t rows, uint32_t dataSize, void* data)
{
    setNumber(dict, kICANotificationImageWidthKey, width);
    setNumber(dict, kICANotificationImageHeightKey, height);
    setNumber(dict, kICANotificationImageBytesPerRowKey, bytesPerRow);
    setNumber(dict, kICANotificationImageStartRowKey, startRow);
    setNumber(dict, kICANotificationImageNumberOfRowsKey, rows);
    setNumber(dict, kICANotificationImageDataSizeKey, dataSize);
    if (data != nullptr && dataSize != 0)
        CFDictionarySetValue(dict, kICANotificationImageDataKey,
                             CFDataCreateWithBytesNoCopy(static_cast<uint8_t*>(data), CFIndex(dataSize), nullptr));
}

// Starts at this file's own band function; loads and stores are atomic, so a look-up on a scan
// thread and an override from a test do not race.
std::atomic<ICDAddBandInfoProc>& bandInfoFunction()
{
    static std::atomic<ICDAddBandInfoProc> function{&ICDAddBandInfoToNotificationDictionary};
    return function;
}

}  // namespace

// Adds only the geometry and data, with no pixel-format keys; a null dictionary answers
// kICDParamErr and writes nothing.
ICAError ICDAddImageInfoToNotificationDictionary(CFMutableDictionaryRef dict, uint32_t width, uint32_t height,
                                                 uint32_t bytesPerRow, uint32_t dataStartRow,
                                                 uint32_t dataNumberOfRows, uint32_t dataSize, void* dataBuffer)
{
    if (!dict)
        return kICDParamErr;
    addBand(dict, width, height, bytesPerRow, dataStartRow, dataNumberOfRows, dataSize, dataBuffer);
    return kICDNoErr;
}

// Writes the five pixel-format numbers, then the same geometry and data as an image entry.
ICAError ICDAddBandInfoToNotificationDictionary(CFMutableDictionaryRef dict, uint32_t width, uint32_t height,
                                                uint32_t bitsPerPixel, uint32_t bitsPerComponent,
                                                uint32_t numComponents, uint32_t byteOrder,
                                                uint32_t pixelDataType, uint32_t bytesPerRow,
                                                uint32_t dataStartRow, uint32_t dataNumberOfRows,
                                                uint32_t dataSize, void* dataBuffer)
{
    if (!dict)
        return kICDParamErr;
    setNumber(dict, kICANotificationImageBitsPerPixelKey, bitsPerPixel);
    setNumber(dict, kICANotificationImageBitsPerComponentKey, bitsPerComponent);
    setNumber(dict, kICANotificationImageSamplesPerPixelKey, numComponents);
    setNumber(dict, kICANotificationImageByteOrderKey, byteOrder);
    setNumber(dict, kICANotificationImagePixelDataTypeKey, pixelDataType);
    addBand(dict, width, height, bytesPerRow, dataStartRow, dataNumberOfRows, dataSize, dataBuffer);
    return kICDNoErr;
}

// Answers whatever the last override stored, or this file's own band function if there was none.
ICDAddBandInfoProc ICDLookUpAddBandInfoFunction() { return bandInfoFunction().load(); }

void ICDOverrideAddBandInfoFunctionForTesting(ICDAddBandInfoProc proc) { bandInfoFunction().store(proc); }

// The colour space depends only on the number of samples, once the bits split evenly among them.
// For example, 24 bits and 3 samples give RGB, 32 and 4 give CMYK, and 10 and 3 give nullptr (10 %
// 3 != 0). A count of 2 also gives nullptr, and so does zero bits or zero samples. The remaining
// arguments are ignored.
CGColorSpaceRef ICDCreateColorSpace(uint32_t bitsPerPixel, uint32_t samplesPerPixel, uint32_t, CFStringRef,
                                    CFDataRef, const char*)
{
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

#endif
