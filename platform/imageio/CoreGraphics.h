// Drawing services in the shape the device module calls them: geometry,
// device colour spaces, images (shared, sharing their pixels), bitmap
// contexts over the caller's buffer, and sequential data providers.
//
// Every object is held by a shared_ptr (the *Ref types); the last holder
// letting go releases it, so nothing here is released by hand. Functions
// given a null reference do nothing and answer nothing (0, false or null).
//
// Coordinates grow upward: in a bitmap context the origin is the bottom-left
// corner of the bitmap, whose rows are stored top row first. A pixel belongs
// to a rectangle when its centre lies inside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

using CGFloat = double;

struct CGPoint {
    CGFloat x = 0;
    CGFloat y = 0;
};

struct CGSize {
    CGFloat width = 0;
    CGFloat height = 0;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
};

inline CGPoint CGPointMake(CGFloat x, CGFloat y) { return CGPoint{x, y}; }
inline CGSize CGSizeMake(CGFloat width, CGFloat height) { return CGSize{width, height}; }
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
{
    return CGRect{CGPoint{x, y}, CGSize{width, height}};
}

// A rectangle with a negative width or height is the same rectangle with
// its origin moved to the other corner.
CGRect CGRectStandardize(CGRect rect);
// True for a rectangle without area (a width or height of 0, or not finite).
bool CGRectIsEmpty(CGRect rect);
// The smallest rectangle with whole-number corners that holds rect: the
// origin rounded down, the far edges rounded up.
CGRect CGRectIntegral(CGRect rect);
// The common part of two rectangles; an empty rectangle when they do not
// overlap.
CGRect CGRectIntersection(CGRect a, CGRect b);

// ---- colour spaces --------------------------------------------------------

enum CGColorSpaceModel : int32_t {
    kCGColorSpaceModelUnknown = -1,
    kCGColorSpaceModelMonochrome = 0,
    kCGColorSpaceModelRGB = 1,
    kCGColorSpaceModelCMYK = 2,
};

struct CGColorSpace;
using CGColorSpaceRef = std::shared_ptr<const CGColorSpace>;

CGColorSpaceRef CGColorSpaceCreateDeviceRGB();
CGColorSpaceRef CGColorSpaceCreateDeviceGray();
CGColorSpaceRef CGColorSpaceCreateDeviceCMYK();
// kCGColorSpaceModelUnknown for a null colour space.
CGColorSpaceModel CGColorSpaceGetModel(const CGColorSpaceRef& space);
// 1 for gray, 3 for RGB, 4 for CMYK (0 for a null colour space).
size_t CGColorSpaceGetNumberOfComponents(const CGColorSpaceRef& space);

// ---- bitmap information ---------------------------------------------------

using CGBitmapInfo = uint32_t;

enum CGImageAlphaInfo : uint32_t {
    kCGImageAlphaNone = 0,
    kCGImageAlphaPremultipliedLast = 1,
    kCGImageAlphaPremultipliedFirst = 2,
    kCGImageAlphaLast = 3,
    kCGImageAlphaFirst = 4,
    kCGImageAlphaNoneSkipLast = 5,
    kCGImageAlphaNoneSkipFirst = 6,
    kCGImageAlphaOnly = 7,
};

constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
constexpr CGBitmapInfo kCGBitmapFloatComponents = 1u << 8;
constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
// Default byte order: 16-bit samples are stored in the machine's own order
// (little-endian here), which is what the encoders read for it.
constexpr CGBitmapInfo kCGBitmapByteOrderDefault = 0u << 12;
constexpr CGBitmapInfo kCGBitmapByteOrder16Little = 1u << 12;
constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2u << 12;
constexpr CGBitmapInfo kCGBitmapByteOrder16Big = 3u << 12;
constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4u << 12;

enum CGColorRenderingIntent : int32_t {
    kCGRenderingIntentDefault = 0,
    kCGRenderingIntentAbsoluteColorimetric,
    kCGRenderingIntentRelativeColorimetric,
    kCGRenderingIntentPerceptual,
    kCGRenderingIntentSaturation,
};

// ---- sequential data providers --------------------------------------------

// The four callbacks of a sequential provider. getBytes copies up to count
// bytes to buffer and answers how many it delivered (0 at the end of the
// data); skipForward passes over count bytes and answers how many it passed;
// rewind starts the data over; releaseInfo runs exactly once, when the last
// holder of the provider lets go. Any of the last three may be null.
struct CGDataProviderSequentialCallbacks {
    unsigned int version = 0;
    size_t (*getBytes)(void* info, void* buffer, size_t count) = nullptr;
    off_t (*skipForward)(void* info, off_t count) = nullptr;
    void (*rewind)(void* info) = nullptr;
    void (*releaseInfo)(void* info) = nullptr;
};

struct CGDataProvider;
using CGDataProviderRef = std::shared_ptr<CGDataProvider>;

// Nothing without a getBytes callback or for a version other than 0 (then
// releaseInfo is not called: the caller still owns info).
CGDataProviderRef CGDataProviderCreateSequential(void* info,
                                                 const CGDataProviderSequentialCallbacks* callbacks);

// ---- data consumers --------------------------------------------------------

struct CGDataConsumer;
using CGDataConsumerRef = std::shared_ptr<CGDataConsumer>;

// A consumer that writes into a file that the caller holds open for reading
// and writing (an image destination may read back and move within what it
// wrote: a TIFF document links its directories). The descriptor stays the
// caller's: it is neither closed nor kept past the consumer's last holder.
// Nothing for a descriptor that is not an open regular file.
CGDataConsumerRef CGDataConsumerCreateWithFileDescriptor(int fd);

// ---- images ---------------------------------------------------------------

struct CGImage;
using CGImageRef = std::shared_ptr<CGImage>;

// An image over a provider's rows, top row first, each bytesPerRow bytes
// apart. Accepted: a gray, RGB or CMYK colour space, no alpha, 8 or 16 bits
// per component with bitsPerPixel = components x bitsPerComponent, or 1 bit
// per pixel in gray; bytesPerRow at least width x bitsPerPixel / 8 rounded
// up; no decode array. The rows are read only when the image is drawn or
// encoded. Anything else gives nothing.
CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, const CGColorSpaceRef& space, CGBitmapInfo bitmapInfo,
                         const CGDataProviderRef& provider, const CGFloat* decode,
                         bool shouldInterpolate, CGColorRenderingIntent intent);

// The part of image inside rect (in the image's pixels, top-left origin):
// rect is made integral and intersected with the image. Shares the image's
// pixels. Nothing when the result is empty, or for an image over a
// sequential provider.
CGImageRef CGImageCreateWithImageInRect(const CGImageRef& image, CGRect rect);

size_t CGImageGetWidth(const CGImageRef& image);
size_t CGImageGetHeight(const CGImageRef& image);
size_t CGImageGetBitsPerComponent(const CGImageRef& image);
size_t CGImageGetBitsPerPixel(const CGImageRef& image);
size_t CGImageGetBytesPerRow(const CGImageRef& image);
CGColorSpaceRef CGImageGetColorSpace(const CGImageRef& image);
CGBitmapInfo CGImageGetBitmapInfo(const CGImageRef& image);
CGImageAlphaInfo CGImageGetAlphaInfo(const CGImageRef& image);
// The provider an image was created over (null for a decoded image).
CGDataProviderRef CGImageGetDataProvider(const CGImageRef& image);

// ---- bitmap contexts and drawing ------------------------------------------

struct CGContext;
using CGContextRef = std::shared_ptr<CGContext>;

// A bitmap over data (top row first, bytesPerRow bytes apart). bufferSize is
// the size of data in bytes; height x bytesPerRow must fit in it. With data
// null the context allocates a zeroed buffer of its own (bufferSize is not
// read). bytesPerRow 0 asks for the smallest row. Accepted formats:
//   gray, 8 or 16 bits, no alpha;
//   RGB, 8 or 16 bits, premultiplied alpha after the colour;
//   RGB, 8 bits, premultiplied alpha before the colour;
//   CMYK, 8 or 16 bits, no alpha.
// 16-bit samples take the default byte order or kCGBitmapByteOrder16Little
// (the machine's order) or kCGBitmapByteOrder16Big. Anything else, and a
// buffer too small, gives nothing.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, const CGColorSpaceRef& space,
                                   CGBitmapInfo bitmapInfo, size_t bufferSize);

void* CGBitmapContextGetData(const CGContextRef& context);
size_t CGBitmapContextGetWidth(const CGContextRef& context);
size_t CGBitmapContextGetHeight(const CGContextRef& context);
size_t CGBitmapContextGetBytesPerRow(const CGContextRef& context);
size_t CGBitmapContextGetBitsPerComponent(const CGContextRef& context);
size_t CGBitmapContextGetBitsPerPixel(const CGContextRef& context);

// Sets every byte of the pixels inside rect to zero.
void CGContextClearRect(const CGContextRef& context, CGRect rect);
// Draws image scaled to fill rect. Only the pixels inside the bitmap are
// computed, so drawing a page into a band-sized bitmap costs the band. A
// draw at the image's own size onto whole pixels copies the pixels exactly;
// any other size is resampled bilinearly (each output pixel from its own
// position alone, so a page drawn band by band equals the page drawn
// whole). Colours are converted to the bitmap's colour space and depth;
// alpha is opaque.
void CGContextDrawImage(const CGContextRef& context, CGRect rect, const CGImageRef& image);
// Moves the origin of the coordinate system by (tx, ty).
void CGContextTranslateCTM(const CGContextRef& context, CGFloat tx, CGFloat ty);
// Pushes and pops the graphics state (the coordinate system). A restore
// without a save does nothing.
void CGContextSaveGState(const CGContextRef& context);
void CGContextRestoreGState(const CGContextRef& context);
