// Geometry, colour spaces, data providers and images.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cg_internal.h"

using ktimageio::Alpha;
using ktimageio::Model;
using ktimageio::PixelFormat;

// ---- geometry ---------------------------------------------------------------

CGRect CGRectStandardize(CGRect r)
{
    // A negative width means the rect reaches left of its origin, so moving the origin by the
    // width and flipping the sign covers the same area: x 10, width -4 becomes x 6, width 4.
    if (r.size.width < 0) {
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

// Empty when any coordinate is NaN or infinite, or when either side is exactly zero; a negative
// size alone does not make a rect empty.
bool CGRectIsEmpty(CGRect r)
{
    return !(std::isfinite(r.origin.x) && std::isfinite(r.origin.y) &&
             std::isfinite(r.size.width) && std::isfinite(r.size.height)) ||
           r.size.width == 0 || r.size.height == 0;
}

// Floors the low edges and ceils the high ones, giving the smallest whole-number rect that covers
// r: x 1.5, width 2.2 (right edge 3.7) gives x 1, width 3. Empty input gives the zero rect.
CGRect CGRectIntegral(CGRect r)
{
    if (CGRectIsEmpty(r))
        return CGRect{};
    // Standardizing first makes origin the low edge; without it, floor and ceil would round the
    // wrong sides of a negative-size rect.
    r = CGRectStandardize(r);
    const CGFloat x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    const CGFloat x1 = std::ceil(r.origin.x + r.size.width);
    const CGFloat y1 = std::ceil(r.origin.y + r.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// The overlap runs from the larger low edge to the smaller high edge. No overlap, or a shared edge
// only (x1 == x0), gives the zero rect: [0,10) and [10,20) share no area.
CGRect CGRectIntersection(CGRect a, CGRect b)
{
    if (CGRectIsEmpty(a) || CGRectIsEmpty(b))
        return CGRect{};
    a = CGRectStandardize(a);
    b = CGRectStandardize(b);
    const CGFloat x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
    const CGFloat x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    const CGFloat y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    if (x1 <= x0 || y1 <= y0)
        return CGRect{};
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

// ---- colour spaces ----------------------------------------------------------

namespace ktimageio {

// The three spaces are built on the first call, and the same pointer is handed back after that.
// Any model other than Gray or RGB gets the CMYK space.
CGColorSpaceRef colourSpaceFor(Model model)
{
    // One shared object per device space: colour spaces are immutable.
    static const CGColorSpaceRef gray = std::make_shared<const CGColorSpace>(
        CGColorSpace{kCGColorSpaceModelMonochrome});
    static const CGColorSpaceRef rgb =
        std::make_shared<const CGColorSpace>(CGColorSpace{kCGColorSpaceModelRGB});
    static const CGColorSpaceRef cmyk =
        std::make_shared<const CGColorSpace>(CGColorSpace{kCGColorSpaceModelCMYK});
    return model == Model::Gray ? gray : model == Model::RGB ? rgb : cmyk;
}

} // namespace ktimageio

// Each of these returns the shared object from colourSpaceFor, so two calls give equal pointers.
CGColorSpaceRef CGColorSpaceCreateDeviceRGB() { return ktimageio::colourSpaceFor(Model::RGB); }
CGColorSpaceRef CGColorSpaceCreateDeviceGray() { return ktimageio::colourSpaceFor(Model::Gray); }
CGColorSpaceRef CGColorSpaceCreateDeviceCMYK() { return ktimageio::colourSpaceFor(Model::CMYK); }

// A null space answers Unknown instead of being dereferenced.
CGColorSpaceModel CGColorSpaceGetModel(const CGColorSpaceRef& space)
{
    return space ? space->model : kCGColorSpaceModelUnknown;
}

// A null space, or any model other than the three device ones, counts 0 components.
size_t CGColorSpaceGetNumberOfComponents(const CGColorSpaceRef& space)
{
    if (!space)
        return 0;
    return space->model == kCGColorSpaceModelMonochrome ? 1
           : space->model == kCGColorSpaceModelRGB      ? 3
           : space->model == kCGColorSpaceModelCMYK     ? 4
                                                        : 0;
}

// ---- data providers ---------------------------------------------------------

CGDataProviderRef CGDataProviderCreateSequential(void* info,
                                                 const CGDataProviderSequentialCallbacks* callbacks)
{
    // Only version 0 callbacks that have getBytes are accepted. The callback struct is copied into
    // the provider, so the caller's struct need not outlive it.
    if (!callbacks || callbacks->version != 0 || !callbacks->getBytes)
        return nullptr;
    return std::make_shared<CGDataProvider>(info, *callbacks);
}

// Loops because getBytes may hand back fewer bytes than asked. It stops at the first 0, or at a
// count above what was asked, and treats either as the end. The result falls short of count only
// at such a stop.
size_t CGDataProvider::read(uint8_t* buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done;
        const size_t got = callbacks.getBytes(info, buffer + done, want);
        if (got == 0 || got > want)
            break;
        done += got;
    }
    return done;
}

// Tries skipForward first for the whole count, then reads and throws away whatever it did not
// pass, 16 KiB at a time. Answers false when the data ends before count bytes have passed.
bool CGDataProvider::skip(uint64_t count)
{
    if (count == 0)
        return true;
    // The off_t bound keeps the cast from going negative. A reply of zero, a negative number or
    // more than was asked is ignored, and the whole count is read instead.
    if (callbacks.skipForward && count <= uint64_t(std::numeric_limits<off_t>::max())) {
        const off_t passed = callbacks.skipForward(info, off_t(count));
        if (passed > 0 && uint64_t(passed) <= count)
            count -= uint64_t(passed);
    }
    uint8_t sink[16384];
    while (count > 0) {
        const size_t want = size_t(std::min<uint64_t>(count, sizeof sink));
        // A short read means the provider ran out, so the skip fails.
        if (read(sink, want) != want)
            return false;
        count -= want;
    }
    return true;
}

// ---- images -----------------------------------------------------------------

namespace ktimageio {

// Builds an image over memory already in hand: pixels set, no provider, the device space of the
// format's model and no alpha. RowReader reads such an image straight from pixels through row().
CGImageRef makeImage(size_t width, size_t height, const PixelFormat& format,
                     std::shared_ptr<const uint8_t> pixels, size_t bytesPerRow)
{
    auto image = std::make_shared<CGImage>();
    image->width = width;
    image->height = height;
    image->format = format;
    image->bytesPerRow = bytesPerRow;
    image->space = colourSpaceFor(format.model);
    image->bitmapInfo = kCGImageAlphaNone;
    image->pixels = std::move(pixels);
    return image;
}

// For a provider-backed image, the provider is rewound so that rows come from the start. The chunk
// buffer is then sized to whole rows.
RowReader::RowReader(const CGImage& image) : image_(image)
{
    if (image_.provider) {
        image_.provider->rewind();
        // Whole rows, about 256 KiB at a time, at least one.
        const size_t rows =
            std::max<size_t>(1, std::min<size_t>(image_.height, (256u << 10) / image_.bytesPerRow));
        // With bytesPerRow 1000, 262144 / 1000 gives 262 rows, a 262000-byte buffer. A row wider
        // than 256 KiB gives 0, which is raised to 1 row.
        chunk_.resize(rows * image_.bytesPerRow);
    }
}

// Hands out each row once, top to bottom, then null. Rows of a memory image point into pixels.
// Provider rows point into chunk_ and hold only until the next call refills it.
const uint8_t* RowReader::next()
{
    if (y_ >= image_.height)
        return nullptr;
    const size_t y = y_++;
    if (!image_.provider)
        return image_.row(y);
    // The chunk is refilled only once y has passed the rows it holds. The last chunk is cut to the
    // rows left: height 600 with 262-row chunks loads 262, then 262, then 76.
    if (y >= chunkFirst_ + chunkRows_) {
        chunkFirst_ = y;
        chunkRows_ = std::min(chunk_.size() / image_.bytesPerRow, image_.height - y);
        const size_t want = chunkRows_ * image_.bytesPerRow;
        // After one short read the provider is not asked again. The missing bytes, and every later
        // row, are filled with zero bytes, so a truncated provider yields zeroed rows rather than
        // an error.
        const size_t got = short_ ? 0 : image_.provider->read(chunk_.data(), want);
        if (got < want) {
            short_ = true;
            std::memset(chunk_.data() + got, 0, want - got);
        }
    }
    return chunk_.data() + (y - chunkFirst_) * image_.bytesPerRow;
}

// Copies up to count rows into dst at a stride of rowBytes, cut to the rows left. It reads
// straight from the provider into dst when the strides match and no chunk rows are pending.
// Otherwise it goes row by row through next(), and the cut keeps next() from answering null there.
void RowReader::readRows(uint8_t* dst, size_t count, size_t rowBytes)
{
    count = std::min(count, image_.height - std::min(image_.height, y_));
    // Rows already in chunk_ have been taken from the provider, so reading the provider now would
    // skip them. The direct path is taken only after the chunk is used up.
    const bool buffered = y_ < chunkFirst_ + chunkRows_;
    if (image_.provider && rowBytes == image_.bytesPerRow && !buffered) {
        const size_t want = count * rowBytes;
        const size_t got = short_ ? 0 : image_.provider->read(dst, want);
        if (got < want) {
            short_ = true;
            std::memset(dst + got, 0, want - got);
        }
        // chunkFirst_ and chunkRows_ stay as they were. Because y_ is now past them, the next call
        // to next() refills the chunk.
        y_ += count;
        return;
    }
    for (size_t j = 0; j < count; ++j)
        std::memcpy(dst + j * rowBytes, next(), rowBytes);
}

} // namespace ktimageio

// Accepts only a narrow set of images: no decode array, no alpha, integer components and a Gray,
// RGB or CMYK space. Components are 8 or 16 bits, or 1 bit for gray, and rows are no shorter than
// the packed width. The image keeps the provider and reads it later through RowReader; no pixels
// are read here.
CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, const CGColorSpaceRef& space, CGBitmapInfo bitmapInfo,
                         const CGDataProviderRef& provider, const CGFloat* decode,
                         bool /*shouldInterpolate*/, CGColorRenderingIntent /*intent*/)
{
    if (width == 0 || height == 0 || !space || !provider || decode)
        return nullptr;
    if ((bitmapInfo & kCGBitmapAlphaInfoMask) != kCGImageAlphaNone ||
        (bitmapInfo & kCGBitmapFloatComponents))
        return nullptr;
    // Any bit outside the alpha, byte-order and float masks makes the call fail.
    const CGBitmapInfo order = bitmapInfo & kCGBitmapByteOrderMask;
    if (bitmapInfo & ~(kCGBitmapAlphaInfoMask | kCGBitmapByteOrderMask | kCGBitmapFloatComponents))
        return nullptr;
    if (space->model != kCGColorSpaceModelMonochrome && space->model != kCGColorSpaceModelRGB &&
        space->model != kCGColorSpaceModelCMYK)
        return nullptr;
    PixelFormat f;
    f.model = ktimageio::modelOf(space->model);
    f.alpha = Alpha::None;
    // One bit per component is allowed only as 1-bit-per-pixel gray.
    if (bitsPerComponent == 1) {
        if (f.model != Model::Gray || bitsPerPixel != 1)
            return nullptr;
    } else if (bitsPerComponent != 8 && bitsPerComponent != 16) {
        return nullptr;
    }
    f.bitsPerComponent = uint8_t(bitsPerComponent);
    // bitsPerPixel must match what the format computes: RGB at 16 bits needs 48.
    if (bitsPerPixel != size_t(f.bitsPerPixel()))
        return nullptr;
    // Byte order matters only for 16-bit samples. Default and 16Little leave bigEndian false, and
    // only 16Big sets it. 1-bit and 8-bit images accept only the default order.
    if (bitsPerComponent == 16) {
        if (order != kCGBitmapByteOrderDefault && order != kCGBitmapByteOrder16Little &&
            order != kCGBitmapByteOrder16Big)
            return nullptr;
        f.bigEndian = order == kCGBitmapByteOrder16Big;
    } else if (order != kCGBitmapByteOrderDefault) {
        return nullptr;
    }
    // A minimum of 0 is taken as a width that cannot be laid out. 16-bit rows must be an even
    // number of bytes, so every row's samples start at an even offset.
    const size_t minimum = ktimageio::minimumRowBytes(width, f.bitsPerPixel());
    if (minimum == 0 || bytesPerRow < minimum || (bitsPerComponent == 16 && bytesPerRow % 2 != 0))
        return nullptr;
    // Fails when height times bytesPerRow would overflow size_t.
    if (height > std::numeric_limits<size_t>::max() / bytesPerRow)
        return nullptr;
    auto image = std::make_shared<CGImage>();
    image->width = width;
    image->height = height;
    image->bytesPerRow = bytesPerRow;
    image->format = f;
    image->space = space;
    image->bitmapInfo = bitmapInfo;
    image->provider = provider;
    return image;
}

// Works only on images held in memory; a provider-backed image gives null. The rect is rounded
// outward and clipped to the image: (-2, 3.5, 10, 4) on a 5x5 image becomes (-2, 3, 10, 5), then
// (0, 3, 5, 2).
CGImageRef CGImageCreateWithImageInRect(const CGImageRef& image, CGRect rect)
{
    if (!image || !image->pixels)
        return nullptr;
    const CGRect whole = CGRectMake(0, 0, CGFloat(image->width), CGFloat(image->height));
    const CGRect r = CGRectIntersection(CGRectIntegral(rect), whole);
    if (CGRectIsEmpty(r))
        return nullptr;
    const size_t x = size_t(r.origin.x), y = size_t(r.origin.y);
    const size_t w = size_t(r.size.width), h = size_t(r.size.height);
    const int bpp = image->format.bitsPerPixel();
    // 1-bit rows cut from column 0 still start on a byte, so they can share the parent's buffer.
    // Any other start column needs the bit-by-bit copy.
    if (bpp % 8 != 0 && x != 0) {
        // A 1-bit image cut at a column that is not the first would start
        // inside a byte: copy those rows.
        const size_t rowBytes = ktimageio::minimumRowBytes(w, bpp);
        // The buffer starts zeroed, so only set bits are written. Bit 7 of each byte is the
        // leftmost pixel: source column 10 is in byte 1, at shift 7 - 2 = 5.
        std::shared_ptr<uint8_t> copy(new uint8_t[rowBytes * h](), std::default_delete<uint8_t[]>());
        for (size_t j = 0; j < h; ++j) {
            const uint8_t* src = image->row(y + j);
            uint8_t* dst = copy.get() + j * rowBytes;
            for (size_t i = 0; i < w; ++i) {
                const size_t s = x + i;
                if ((src[s >> 3] >> (7 - (s & 7))) & 1)
                    dst[i >> 3] |= uint8_t(0x80u >> (i & 7));
            }
        }
        // makeImage sets the device space of the model; the parent's space is put back on the cut.
        auto cut = ktimageio::makeImage(w, h, image->format, std::move(copy), rowBytes);
        cut->space = image->space;
        return cut;
    }
    // The cut starts at byte y * bytesPerRow + x * bytes per pixel and keeps the parent's
    // bytesPerRow as its stride. At 24 bits, bytesPerRow 300, x 2 and y 1 give offset 306.
    const size_t offset = y * image->bytesPerRow + x * size_t(bpp / 8);
    // Takes every field of the parent (format, space, bitmapInfo, provider, stride), then narrows
    // width, height and pixels.
    auto cut = std::make_shared<CGImage>(*image);
    cut->width = w;
    cut->height = h;
    // Shares the parent's buffer: the aliasing constructor keeps it alive.
    cut->pixels = std::shared_ptr<const uint8_t>(image->pixels, image->pixels.get() + offset);
    return cut;
}

// Each getter answers 0 or null for a null image instead of dereferencing it.
size_t CGImageGetWidth(const CGImageRef& image) { return image ? image->width : 0; }
size_t CGImageGetHeight(const CGImageRef& image) { return image ? image->height : 0; }
size_t CGImageGetBitsPerComponent(const CGImageRef& image)
{
    return image ? image->format.bitsPerComponent : 0;
}
size_t CGImageGetBitsPerPixel(const CGImageRef& image)
{
    return image ? size_t(image->format.bitsPerPixel()) : 0;
}
size_t CGImageGetBytesPerRow(const CGImageRef& image) { return image ? image->bytesPerRow : 0; }
CGColorSpaceRef CGImageGetColorSpace(const CGImageRef& image)
{
    return image ? image->space : nullptr;
}
CGBitmapInfo CGImageGetBitmapInfo(const CGImageRef& image) { return image ? image->bitmapInfo : 0; }
CGImageAlphaInfo CGImageGetAlphaInfo(const CGImageRef& image)
{
    // The alpha info is the masked part of bitmapInfo. makeImage stores kCGImageAlphaNone and
    // CGImageCreate refuses any other alpha, so an image built by those two reports None.
    return CGImageAlphaInfo(image ? image->bitmapInfo & kCGBitmapAlphaInfoMask : 0);
}
CGDataProviderRef CGImageGetDataProvider(const CGImageRef& image)
{
    return image ? image->provider : nullptr;
}
