// Bitmap contexts: clearing, drawing with scaling and clipping, the
// coordinate system and its saved states.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cg_internal.h"

using ktimageio::Alpha;
using ktimageio::Model;
using ktimageio::PixelFormat;

struct CGContext {
    uint8_t* data = nullptr;
    std::unique_ptr<uint8_t[]> owned;
    size_t width = 0;
    size_t height = 0;
    size_t bytesPerRow = 0;
    PixelFormat format;
    CGColorSpaceRef space;

    struct State {
        CGFloat tx = 0;
        CGFloat ty = 0;
    };
    State state;
    std::vector<State> saved;

    uint8_t* row(size_t y) const { return data + y * bytesPerRow; }
    size_t pixelBytes() const { return size_t(format.bitsPerPixel() / 8); }
};

namespace {

// The format a bitmap of these parameters holds, when it is one of the
// accepted ones.
bool bitmapFormat(CGColorSpaceModel model, size_t bitsPerComponent, CGBitmapInfo info,
                  PixelFormat* out)
{
    const CGBitmapInfo alpha = info & kCGBitmapAlphaInfoMask;
    const CGBitmapInfo order = info & kCGBitmapByteOrderMask;
    if (info & ~(kCGBitmapAlphaInfoMask | kCGBitmapByteOrderMask))
        return false;  // float components and unknown bits
    if (bitsPerComponent != 8 && bitsPerComponent != 16)
        return false;
    PixelFormat f;
    f.bitsPerComponent = uint8_t(bitsPerComponent);
    switch (model) {
    case kCGColorSpaceModelMonochrome:
    case kCGColorSpaceModelCMYK:
        if (alpha != kCGImageAlphaNone)
            return false;
        f.model = model == kCGColorSpaceModelCMYK ? Model::CMYK : Model::Gray;
        f.alpha = Alpha::None;
        break;
    case kCGColorSpaceModelRGB:
        f.model = Model::RGB;
        if (alpha == kCGImageAlphaPremultipliedLast)
            f.alpha = Alpha::Last;
        else if (alpha == kCGImageAlphaPremultipliedFirst && bitsPerComponent == 8)
            f.alpha = Alpha::First;
        else
            return false;
        break;
    default:
        return false;
    }
    if (bitsPerComponent == 16) {
        if (order != kCGBitmapByteOrderDefault && order != kCGBitmapByteOrder16Little &&
            order != kCGBitmapByteOrder16Big)
            return false;
        f.bigEndian = order == kCGBitmapByteOrder16Big;
    } else if (order != kCGBitmapByteOrderDefault) {
        return false;
    }
    *out = f;
    return true;
}

// The pixel span [first, last) whose centres lie in [lo, hi), within
// [0, limit).
bool centreSpan(double lo, double hi, size_t limit, size_t* first, size_t* last)
{
    if (!(std::isfinite(lo) && std::isfinite(hi)) || hi <= lo)
        return false;
    const double a = std::ceil(lo - 0.5), b = std::ceil(hi - 0.5);
    const double l = double(limit);
    const double f = std::clamp(a, 0.0, l), e = std::clamp(b, 0.0, l);
    if (e <= f)
        return false;
    *first = size_t(f);
    *last = size_t(e);
    return true;
}

// A rectangle in the context's user space, in device terms: left edge and
// top edge (rows counted from the top), width and height, all in pixels.
struct DeviceRect {
    double left, top, width, height;
};

DeviceRect toDevice(const CGContext& c, CGRect r)
{
    r = CGRectStandardize(r);
    const double x = r.origin.x + c.state.tx;
    const double y = r.origin.y + c.state.ty;
    return DeviceRect{x, double(c.height) - (y + r.size.height), r.size.width, r.size.height};
}

// A source image's rows from first to last (exclusive), as a matrix of its
// samples: the image's own memory when it has it, else rows read from its
// provider. 1-bit rows are expanded to 8-bit gray and 16-bit rows brought to
// the machine's byte order. format() is the format of the matrix's rows.
class SourceRows {
public:
    SourceRows(const CGImage& image, size_t first, size_t last) : format_(image.format)
    {
        const size_t rows = last - first;
        const PixelFormat& f = image.format;
        const bool expand = f.bitsPerComponent == 1;
        const bool swap = f.bitsPerComponent == 16 && f.bigEndian;
        std::vector<uint8_t> read;
        const uint8_t* base;
        if (image.provider) {
            read.resize(rows * image.bytesPerRow);
            image.provider->rewind();
            size_t got = 0;
            if (image.provider->skip(uint64_t(first) * image.bytesPerRow))
                got = image.provider->read(read.data(), read.size());
            std::memset(read.data() + got, 0, read.size() - got);
            base = read.data();
        } else {
            base = image.row(first);
        }
        if (expand || swap) {
            PixelFormat to = f;
            if (expand)
                to = PixelFormat{Model::Gray, 8, Alpha::None, false};
            to.bigEndian = false;
            const size_t rowBytes = image.width * size_t(to.bitsPerPixel() / 8);
            storage_.resize(rows * rowBytes);
            for (size_t j = 0; j < rows; ++j)
                ktimageio::convertRow(base + j * image.bytesPerRow, f, storage_.data() + j * rowBytes,
                                      to, image.width);
            format_ = to;
            mat_ = cv::Mat(int(rows), int(image.width), type(), storage_.data(), rowBytes);
        } else if (image.provider) {
            storage_ = std::move(read);
            mat_ = cv::Mat(int(rows), int(image.width), type(), storage_.data(), image.bytesPerRow);
        } else {
            mat_ = cv::Mat(int(rows), int(image.width), type(), const_cast<uint8_t*>(base),
                           image.bytesPerRow);
        }
    }

    const cv::Mat& mat() const { return mat_; }
    const PixelFormat& format() const { return format_; }

private:
    int type() const
    {
        return CV_MAKETYPE(format_.bitsPerComponent == 16 ? CV_16U : CV_8U, format_.channels());
    }

    PixelFormat format_;
    std::vector<uint8_t> storage_;
    cv::Mat mat_;
};

// Positions are carried in 1/32 pixel, the precision of the resampler's own
// table, computed from each output pixel's absolute position alone.
constexpr double kSubpixel = 32.0;

long long sourcePosition(size_t out, double edge, double scale, size_t limit)
{
    // A pixel whose centre lies in the rectangle maps inside the image;
    // the clamp only keeps a rectangle of a sliver's width in range.
    const double at = std::clamp((double(out) + 0.5 - edge) * scale - 0.5, -1.0, double(limit));
    return std::llround(at * kSubpixel);
}

// The source pixels [first, last) that the positions [lo, hi] (in 1/32
// pixel) need for bilinear taps, with a pixel of margin either side.
void tapSpan(long long lo, long long hi, size_t limit, size_t* first, size_t* last)
{
    const long long a = (lo >> 5) - 1, b = (hi >> 5) + 3;
    *first = size_t(std::clamp<long long>(a, 0, (long long)limit - 1));
    *last = size_t(std::clamp<long long>(b, (long long)*first + 1, (long long)limit));
}

void drawImage(CGContext& c, CGRect rect, const CGImage& image)
{
    const DeviceRect d = toDevice(c, rect);
    size_t u0, u1, v0, v1;
    if (!centreSpan(d.left, d.left + d.width, c.width, &u0, &u1) ||
        !centreSpan(d.top, d.top + d.height, c.height, &v0, &v1))
        return;
    const PixelFormat& to = c.format;
    const size_t outBytes = c.pixelBytes();
    const bool identity = d.width == double(image.width) && d.height == double(image.height) &&
                          d.left == std::floor(d.left) && d.top == std::floor(d.top);
    if (identity) {
        // Pixel for pixel: the bitmap's pixel (u, v) is the image's
        // (u - left, v - top).
        const long long left = (long long)d.left, top = (long long)d.top;
        const size_t sx = size_t((long long)u0 - left), sy = size_t((long long)v0 - top);
        const size_t count = u1 - u0;
        if (image.provider || image.format.bitsPerComponent == 1 || image.format.bigEndian) {
            SourceRows rows(image, sy, sy + (v1 - v0));
            const size_t inBytes = size_t(rows.format().bitsPerPixel() / 8);
            for (size_t v = v0; v < v1; ++v)
                ktimageio::convertRow(rows.mat().ptr<uint8_t>(int(v - v0)) + sx * inBytes,
                                      rows.format(), c.row(v) + u0 * outBytes, to, count);
        } else {
            const size_t inBytes = size_t(image.format.bitsPerPixel() / 8);
            for (size_t v = v0; v < v1; ++v)
                ktimageio::convertRow(image.row(sy + (v - v0)) + sx * inBytes, image.format,
                                      c.row(v) + u0 * outBytes, to, count);
        }
        return;
    }

    // Resampled, in tiles of the output: every output pixel's position in
    // the image, in 1/32 pixel, from its own place alone. The resampler
    // addresses its source in 16-bit coordinates, so each tile's source
    // stays well under 32767 pixels a side.
    const double scaleX = double(image.width) / d.width;
    const double scaleY = double(image.height) / d.height;
    const size_t cols = u1 - u0;
    std::vector<long long> qx(cols);
    for (size_t i = 0; i < cols; ++i)
        qx[i] = sourcePosition(u0 + i, d.left, scaleX, image.width);
    constexpr double kSourceSpan = 16000;
    const size_t tileCols =
        std::min<size_t>({cols, 4096, size_t(1 + std::max(0.0, (kSourceSpan - 8) / scaleX))});
    const size_t tileRows = std::max<size_t>(
        1, std::min<size_t>((64u << 10) / tileCols, size_t(1 + std::max(0.0, (kSourceSpan - 8) / scaleY))));
    std::vector<float> mapRowX(tileCols);
    cv::Mat mapX, mapY, out;
    for (size_t va = v0; va < v1; va += tileRows) {
        const size_t n = std::min(tileRows, v1 - va);
        size_t sy0, sy1;
        tapSpan(sourcePosition(va, d.top, scaleY, image.height),
                sourcePosition(va + n - 1, d.top, scaleY, image.height), image.height, &sy0, &sy1);
        const SourceRows rows(image, sy0, sy1);
        const PixelFormat& from = rows.format();
        for (size_t ua = 0; ua < cols; ua += tileCols) {
            const size_t m = std::min(tileCols, cols - ua);
            size_t sx0, sx1;
            tapSpan(qx[ua], qx[ua + m - 1], image.width, &sx0, &sx1);
            const cv::Mat source = rows.mat().colRange(int(sx0), int(sx1));
            for (size_t i = 0; i < m; ++i)
                mapRowX[i] = float(double(qx[ua + i] - (long long)sx0 * 32) / kSubpixel);
            mapX.create(int(n), int(m), CV_32F);
            mapY.create(int(n), int(m), CV_32F);
            for (size_t j = 0; j < n; ++j) {
                std::memcpy(mapX.ptr<float>(int(j)), mapRowX.data(), m * sizeof(float));
                const long long q = sourcePosition(va + j, d.top, scaleY, image.height) - (long long)sy0 * 32;
                float* my = mapY.ptr<float>(int(j));
                std::fill(my, my + m, float(double(q) / kSubpixel));
            }
            cv::remap(source, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            for (size_t j = 0; j < n; ++j)
                ktimageio::convertRow(out.ptr<uint8_t>(int(j)), from, c.row(va + j) + (u0 + ua) * outBytes,
                                      to, m);
        }
    }
}

} // namespace

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, const CGColorSpaceRef& space,
                                   CGBitmapInfo bitmapInfo, size_t bufferSize)
{
    if (!space || width == 0 || height == 0)
        return nullptr;
    PixelFormat f;
    if (!bitmapFormat(space->model, bitsPerComponent, bitmapInfo, &f))
        return nullptr;
    // The resampler addresses rows and columns as int.
    if (width > size_t(std::numeric_limits<int>::max()) ||
        height > size_t(std::numeric_limits<int>::max()))
        return nullptr;
    const size_t minimum = ktimageio::minimumRowBytes(width, f.bitsPerPixel());
    if (minimum == 0)
        return nullptr;
    if (bytesPerRow == 0)
        bytesPerRow = minimum;
    if (bytesPerRow < minimum || (f.bitsPerComponent == 16 && bytesPerRow % 2 != 0))
        return nullptr;
    if (height > std::numeric_limits<size_t>::max() / bytesPerRow)
        return nullptr;
    const size_t needed = height * bytesPerRow;
    auto c = std::make_shared<CGContext>();
    if (data) {
        if (bufferSize < needed)
            return nullptr;
        if (f.bitsPerComponent == 16 && reinterpret_cast<uintptr_t>(data) % 2 != 0)
            return nullptr;
        c->data = static_cast<uint8_t*>(data);
    } else {
        c->owned.reset(new (std::nothrow) uint8_t[needed]());
        if (!c->owned)
            return nullptr;
        c->data = c->owned.get();
    }
    c->width = width;
    c->height = height;
    c->bytesPerRow = bytesPerRow;
    c->format = f;
    c->space = space;
    return c;
}

void* CGBitmapContextGetData(const CGContextRef& c) { return c ? c->data : nullptr; }
size_t CGBitmapContextGetWidth(const CGContextRef& c) { return c ? c->width : 0; }
size_t CGBitmapContextGetHeight(const CGContextRef& c) { return c ? c->height : 0; }
size_t CGBitmapContextGetBytesPerRow(const CGContextRef& c) { return c ? c->bytesPerRow : 0; }
size_t CGBitmapContextGetBitsPerComponent(const CGContextRef& c)
{
    return c ? c->format.bitsPerComponent : 0;
}
size_t CGBitmapContextGetBitsPerPixel(const CGContextRef& c)
{
    return c ? size_t(c->format.bitsPerPixel()) : 0;
}

void CGContextClearRect(const CGContextRef& c, CGRect rect)
{
    if (!c)
        return;
    const DeviceRect d = toDevice(*c, rect);
    size_t u0, u1, v0, v1;
    if (!centreSpan(d.left, d.left + d.width, c->width, &u0, &u1) ||
        !centreSpan(d.top, d.top + d.height, c->height, &v0, &v1))
        return;
    const size_t px = c->pixelBytes();
    for (size_t v = v0; v < v1; ++v)
        std::memset(c->row(v) + u0 * px, 0, (u1 - u0) * px);
}

void CGContextDrawImage(const CGContextRef& c, CGRect rect, const CGImageRef& image)
{
    if (!c || !image || image->width == 0 || image->height == 0)
        return;
    if (image->width > size_t(std::numeric_limits<int>::max()) ||
        image->height > size_t(std::numeric_limits<int>::max()))
        return;
    try {
        drawImage(*c, rect, *image);
    } catch (const std::exception&) {
        // Out of memory or a refusal inside the resampler: nothing more is drawn.
    }
}

void CGContextTranslateCTM(const CGContextRef& c, CGFloat tx, CGFloat ty)
{
    if (!c)
        return;
    c->state.tx += tx;
    c->state.ty += ty;
}

void CGContextSaveGState(const CGContextRef& c)
{
    if (c)
        c->saved.push_back(c->state);
}

void CGContextRestoreGState(const CGContextRef& c)
{
    if (!c || c->saved.empty())
        return;
    c->state = c->saved.back();
    c->saved.pop_back();
}
