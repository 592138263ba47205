// Fixtures of the image I/O tests: images over test pixels, in memory or
// behind a sequential provider that counts its calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "CoreGraphics.h"
#include "cg_internal.h"

namespace imageio_test {

// Bytes handed out through the four sequential callbacks.
struct ByteFeed {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    size_t limit = SIZE_MAX;  // the data ends here (a short delivery)
    int releases = 0;
    int rewinds = 0;
    size_t largestRequest = 0;

    static size_t getBytes(void* info, void* buffer, size_t count)
    {
        ByteFeed* f = static_cast<ByteFeed*>(info);
        f->largestRequest = std::max(f->largestRequest, count);
        const size_t end = std::min(f->bytes.size(), f->limit);
        const size_t n = f->position >= end ? 0 : std::min(count, end - f->position);
        std::memcpy(buffer, f->bytes.data() + f->position, n);
        f->position += n;
        return n;
    }
    static off_t skipForward(void* info, off_t count)
    {
        ByteFeed* f = static_cast<ByteFeed*>(info);
        f->position += size_t(count);
        return count;
    }
    static void rewind(void* info)
    {
        ByteFeed* f = static_cast<ByteFeed*>(info);
        f->position = 0;
        ++f->rewinds;
    }
    static void releaseInfo(void* info) { ++static_cast<ByteFeed*>(info)->releases; }

    CGDataProviderRef provider()
    {
        CGDataProviderSequentialCallbacks callbacks{0, getBytes, skipForward, rewind, releaseInfo};
        return CGDataProviderCreateSequential(this, &callbacks);
    }
};

inline CGColorSpaceRef spaceOf(ktimageio::Model m)
{
    return m == ktimageio::Model::Gray  ? CGColorSpaceCreateDeviceGray()
           : m == ktimageio::Model::RGB ? CGColorSpaceCreateDeviceRGB()
                                        : CGColorSpaceCreateDeviceCMYK();
}

// An image over a copy of bytes (rows of rowBytes), held in memory as a
// decoded image is.
inline CGImageRef memoryImage(size_t width, size_t height, const ktimageio::PixelFormat& format,
                              const std::vector<uint8_t>& bytes, size_t rowBytes)
{
    std::shared_ptr<uint8_t> copy(new uint8_t[bytes.size()], std::default_delete<uint8_t[]>());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return ktimageio::makeImage(width, height, format, std::move(copy), rowBytes);
}

// An image whose rows come from feed's provider.
inline CGImageRef providerImage(ByteFeed& feed, size_t width, size_t height, size_t bpc, size_t bpp,
                                size_t rowBytes, const CGColorSpaceRef& space,
                                CGBitmapInfo info = kCGImageAlphaNone)
{
    return CGImageCreate(width, height, bpc, bpp, rowBytes, space, info, feed.provider(), nullptr,
                         false, kCGRenderingIntentDefault);
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

} // namespace imageio_test
