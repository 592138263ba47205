// The overview overlay of the 'area' message: an area of the last finished
// scan image, scaled to the area's size in pixels, its colours inverted, as
// packed RGB bytes.
#include "VirtualScanner.h"
#include "scan_support.h"

#include <ImageIO.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// The "value" of the capability record under key, as a double.
std::optional<double> requestResolution(const CFDictionaryRef& request, std::string_view key)
{
    return CFNumberGetDouble(CFDictionaryGetValue(CFDictionaryCast(CFDictionaryGetValue(request, key)), "value"));
}

// An offset cut toward zero to a 32-bit signed number.
std::optional<int32_t> offsetOf(const CFDictionaryRef& request, std::string_view key)
{
    const auto value = CFNumberGetDouble(CFDictionaryGetValue(request, key));
    if (!value)
        return std::nullopt;
    const double cut = std::trunc(*value);
    if (cut < double(std::numeric_limits<int32_t>::min()) || cut > double(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return int32_t(cut);
}

bool usableFactor(double factor) { return std::isfinite(factor) && factor > 0; }

}  // namespace

CFDataRef VirtualScanner::newInvertedRect(const CFDictionaryRef& request)
{
    if (vendorFeatureValue("KT_Invert") != 1)
        return nullptr;
    const auto xResolution = requestResolution(request, "ICAP_XRESOLUTION");
    const auto yResolution = requestResolution(request, "ICAP_YRESOLUTION");

    const auto samplePath = sampleImageFilePath();
    if (!samplePath)
        return nullptr;
    const CFURLRef url = CFURLCreateWithFileSystemPath(*samplePath, kCFURLPOSIXPathStyle, false);
    const CGImageSourceRef source = CGImageSourceCreateWithURL(url, nullptr);
    const CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source, 0, nullptr);
    const auto pixelWidth = CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyPixelWidth));
    const auto pixelHeight = CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyPixelHeight));
    if (!pixelWidth || !pixelHeight || !xResolution || !yResolution)
        return nullptr;

    // Request pixels per sample-image pixel.
    const double xFactor = physicalWidth() / xNativeResolution() * *xResolution / *pixelWidth;
    const double yFactor = physicalHeight() / yNativeResolution() * *yResolution / *pixelHeight;
    if (!usableFactor(xFactor) || !usableFactor(yFactor))
        return nullptr;

    const auto width = CFNumberGetUInt32(CFDictionaryGetValue(request, "width"));
    const auto height = CFNumberGetUInt32(CFDictionaryGetValue(request, "height"));
    const auto offsetX = offsetOf(request, "offsetX");
    const auto offsetY = offsetOf(request, "offsetY");
    if (!width || !height || *width == 0 || *height == 0 || !offsetX || !offsetY)
        return nullptr;
    // The working buffer (four bytes a pixel) must have a sane size.
    const uint64_t bufferBytes = 4 * uint64_t(*width) * uint64_t(*height);
    if (bufferBytes > kMaxScanBufferBytes)
        return nullptr;

    const CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    const CGRect cut = CGRectMake(*offsetX / xFactor, *offsetY / yFactor, *width / xFactor, *height / yFactor);
    const CGImageRef area = CGImageCreateWithImageInRect(image, cut);
    if (!area)
        return nullptr;

    auto* buffer = static_cast<uint8_t*>(std::malloc(size_t(bufferBytes)));
    if (buffer == nullptr)
        return nullptr;
    const CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    const CGContextRef bitmap = CGBitmapContextCreate(buffer, *width, *height, 8, 4 * size_t(*width), rgb,
                                                      kCGImageAlphaPremultipliedFirst, size_t(bufferBytes));
    if (!bitmap) {
        std::free(buffer);
        return nullptr;
    }
    const CGRect whole = CGRectMake(0, 0, *width, *height);
    CGContextClearRect(bitmap, whole);
    CGContextDrawImage(bitmap, whole, area);

    // Alpha first: red, green and blue are bytes 1 to 3 of each pixel. Every
    // write lands at or before the bytes still to be read.
    const uint64_t pixels = uint64_t(*width) * *height;
    for (uint64_t k = 0; k < pixels; ++k) {
        const uint8_t* in = buffer + 4 * k;
        uint8_t* out = buffer + 3 * k;
        const uint8_t r = in[1], g = in[2], b = in[3];
        out[0] = uint8_t(255 - r);
        out[1] = uint8_t(255 - g);
        out[2] = uint8_t(255 - b);
    }
    return CFDataCreateWithBytesNoCopy(buffer, CFIndex(3 * pixels), [](uint8_t* bytes) { std::free(bytes); });
}
