// The overview overlay of the 'area' message: an area of the last finished
// scan image, scaled to the area's size in pixels, its colours inverted, as
// packed RGB bytes.
//
// A request that cannot give an overlay is refused with -50 and its reason
// in the log: no resolution, no area or offsets, an overlay larger than a
// notification carries, an area that runs past the scan image. Before the
// image is opened the request costs no more than reading it.
#include "VirtualScanner.h"
#include "scan_support.h"

#include <ImageIO.h>

#include <cmath>
#include <cstdio>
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

// A request's entry as a log line shows it.
std::string entryText(const CFDictionaryRef& request, std::string_view key)
{
    const CFTypeRef value = CFDictionaryGetValue(request, key);
    return std::string(key) + " " + (value ? printableText(CFCopyDescription(value), 60) : "absent");
}

std::string pixelsText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

CFDataRef VirtualScanner::newInvertedRect(const CFDictionaryRef& request, ICAError* status)
{
    ICAError ignored = kICDNoErr;
    ICAError& answer = status ? *status : ignored;
    answer = kICDNoErr;
    const auto refused = [&](const std::string& why) {
        ktLogError("refused the overview area: " + why);
        answer = kICDParamErr;
        return CFDataRef();
    };

    if (vendorFeatureValue("KT_Invert") != 1)
        return nullptr;
    const auto xResolution = requestResolution(request, "ICAP_XRESOLUTION");
    const auto yResolution = requestResolution(request, "ICAP_YRESOLUTION");
    for (const auto& [value, key] :
         {std::pair{xResolution, "ICAP_XRESOLUTION"}, std::pair{yResolution, "ICAP_YRESOLUTION"}})
        if (!value || !usableFactor(*value))
            return refused(entryText(request, key) + " gives no resolution");
    const auto width = CFNumberGetUInt32(CFDictionaryGetValue(request, "width"));
    const auto height = CFNumberGetUInt32(CFDictionaryGetValue(request, "height"));
    if (!width || *width == 0)
        return refused(entryText(request, "width") + " is no number of pixels");
    if (!height || *height == 0)
        return refused(entryText(request, "height") + " is no number of pixels");
    const auto offsetX = offsetOf(request, "offsetX");
    const auto offsetY = offsetOf(request, "offsetY");
    if (!offsetX)
        return refused(entryText(request, "offsetX") + " is no offset in pixels");
    if (!offsetY)
        return refused(entryText(request, "offsetY") + " is no offset in pixels");
    // The overlay travels in one notification.
    const uint64_t pixels = uint64_t(*width) * *height;
    if (3 * pixels > kICDMaxNotificationDataSize)
        return refused("an overlay of " + std::to_string(*width) + " x " + std::to_string(*height) + " pixels (" +
                       std::to_string(3 * pixels) + " bytes) is larger than a notification carries (" +
                       std::to_string(kICDMaxNotificationDataSize) + " bytes)");

    const auto samplePath = sampleImageFilePath();
    if (!samplePath)
        return nullptr;
    const CFURLRef url = CFURLCreateWithFileSystemPath(*samplePath, kCFURLPOSIXPathStyle, false);
    const CGImageSourceRef source = CGImageSourceCreateWithURL(url, nullptr);
    const CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source, 0, nullptr);
    const auto pixelWidth = CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyPixelWidth));
    const auto pixelHeight = CFNumberGetDouble(CFDictionaryGetValue(properties, kCGImagePropertyPixelHeight));
    if (!pixelWidth || !pixelHeight)
        return nullptr;  // no finished scan image: no overlay to give

    // Request pixels per sample-image pixel.
    const double xFactor = physicalWidth() / xNativeResolution() * *xResolution / *pixelWidth;
    const double yFactor = physicalHeight() / yNativeResolution() * *yResolution / *pixelHeight;
    if (!usableFactor(xFactor) || !usableFactor(yFactor))
        return refused("the unit's ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT and native resolutions give the "
                       "scan image no size at the request's resolution");

    // The area lies on the image: from its first pixel to (a part of) its
    // last one, at the request's resolution.
    const double imageWidth = *pixelWidth * xFactor;
    const double imageHeight = *pixelHeight * yFactor;
    if (*offsetX < 0 || *offsetY < 0 || double(*offsetX) + *width > std::ceil(imageWidth) ||
        double(*offsetY) + *height > std::ceil(imageHeight))
        return refused("the area of " + std::to_string(*width) + " x " + std::to_string(*height) + " pixels at " +
                       std::to_string(*offsetX) + ", " + std::to_string(*offsetY) +
                       " runs past the scan image (" + pixelsText(imageWidth) + " x " + pixelsText(imageHeight) +
                       " pixels at " + pixelsText(*xResolution) + " x " + pixelsText(*yResolution) + " dpi)");

    const CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    const CGRect cut = CGRectMake(*offsetX / xFactor, *offsetY / yFactor, *width / xFactor, *height / yFactor);
    const CGImageRef area = CGImageCreateWithImageInRect(image, cut);
    if (!area)
        return nullptr;  // the image cannot be decoded: no overlay to give

    const uint64_t bufferBytes = 4 * pixels;
    auto* buffer = static_cast<uint8_t*>(std::malloc(size_t(bufferBytes)));
    if (buffer == nullptr)
        return refused("no memory for an overlay of " + std::to_string(*width) + " x " + std::to_string(*height) +
                       " pixels");
    const CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    const CGContextRef bitmap = CGBitmapContextCreate(buffer, *width, *height, 8, 4 * size_t(*width), rgb,
                                                      kCGImageAlphaPremultipliedFirst, size_t(bufferBytes));
    if (!bitmap) {
        std::free(buffer);
        return refused("CGBitmapContextCreate failed");
    }
    const CGRect whole = CGRectMake(0, 0, *width, *height);
    CGContextClearRect(bitmap, whole);
    CGContextDrawImage(bitmap, whole, area);

    // Alpha first: red, green and blue are bytes 1 to 3 of each pixel. Every
    // write lands at or before the bytes still to be read.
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
