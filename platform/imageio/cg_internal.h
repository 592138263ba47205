// The objects behind the references of CoreGraphics.h, shared by the
// drawing code and the codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CoreGraphics.h"
#include "pixel_format.h"

struct CGColorSpace {
    CGColorSpaceModel model = kCGColorSpaceModelRGB;
};

struct CGDataConsumer {
    int fd = -1;
};

struct CGDataProvider {
    void* info = nullptr;
    CGDataProviderSequentialCallbacks callbacks;

    CGDataProvider(void* i, const CGDataProviderSequentialCallbacks& c) : info(i), callbacks(c) {}
    ~CGDataProvider()
    {
        if (callbacks.releaseInfo)
            callbacks.releaseInfo(info);
    }
    CGDataProvider(const CGDataProvider&) = delete;
    CGDataProvider& operator=(const CGDataProvider&) = delete;

    // Fills buffer with count bytes, calling getBytes until it has them or
    // the data ends; answers the bytes delivered. A callback answering more
    // than it was asked for counts as the end of the data.
    size_t read(uint8_t* buffer, size_t count);
    // Passes over count bytes (skipForward, or reads when there is none or
    // it passes fewer); answers false when the data ended first.
    bool skip(uint64_t count);
    void rewind()
    {
        if (callbacks.rewind)
            callbacks.rewind(info);
    }
};

struct CGImage {
    size_t width = 0;
    size_t height = 0;
    size_t bytesPerRow = 0;
    ktimageio::PixelFormat format;
    CGColorSpaceRef space;
    CGBitmapInfo bitmapInfo = 0;
    // Decoded pixels (first row at pixels.get()), shared with sub-images,
    // or the provider the rows come from.
    std::shared_ptr<const uint8_t> pixels;
    CGDataProviderRef provider;

    const uint8_t* row(size_t y) const { return pixels.get() + y * bytesPerRow; }
};

namespace ktimageio {

// A decoded image over its own buffer of height x bytesPerRow bytes.
CGImageRef makeImage(size_t width, size_t height, const PixelFormat& format,
                     std::shared_ptr<const uint8_t> pixels, size_t bytesPerRow);

CGColorSpaceRef colourSpaceFor(Model model);

// Reads an image's rows in order, top first, whether they are in memory or
// come from a provider; a provider's rows are pulled a few at a time. When
// the provider's data ends early the missing rows read as zero bytes and
// short() turns true.
class RowReader {
public:
    explicit RowReader(const CGImage& image);
    // The next row (bytesPerRow bytes valid), or null after the last one.
    const uint8_t* next();
    // Reads the next count rows into dst, rowBytes (at most the image's
    // bytes per row) apart; a provider whose rows have no padding fills
    // dst directly.
    void readRows(uint8_t* dst, size_t count, size_t rowBytes);
    bool isShort() const { return short_; }

private:
    const CGImage& image_;
    size_t y_ = 0;
    std::vector<uint8_t> chunk_;
    size_t chunkFirst_ = 0;
    size_t chunkRows_ = 0;
    bool short_ = false;
};

} // namespace ktimageio
