// Image sources and destinations in the shape the device module calls them:
// file locations are CFURLs, properties CF dictionaries. Sources read JPEG,
// PNG and TIFF; destinations write TIFF, JPEG, PNG and BMP. No codec error
// ends the process: a file that cannot be read gives nothing, a document
// that cannot be written makes finalize answer false.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "CoreFoundation.h"
#include "CoreGraphics.h"

// ---- property keys ----------------------------------------------------------

// Numbers read from the file's header.
#define kCGImagePropertyPixelWidth CFSTR("PixelWidth")
#define kCGImagePropertyPixelHeight CFSTR("PixelHeight")
#define kCGImagePropertyDepth CFSTR("Depth")
// A string: kCGImagePropertyColorModelRGB, ...Gray or ...CMYK.
#define kCGImagePropertyColorModel CFSTR("ColorModel")
#define kCGImagePropertyColorModelRGB CFSTR("RGB")
#define kCGImagePropertyColorModelGray CFSTR("Gray")
#define kCGImagePropertyColorModelCMYK CFSTR("CMYK")
// Resolution in dots per inch (numbers), and the orientation (1 to 8, as
// the Exif orientation). Read from a source when the file has them; written
// by a destination where the format has a place for them.
#define kCGImagePropertyDPIWidth CFSTR("DPIWidth")
#define kCGImagePropertyDPIHeight CFSTR("DPIHeight")
#define kCGImagePropertyOrientation CFSTR("Orientation")
// A destination image property: JPEG quality from 0 to 1 (0.9 when absent).
#define kCGImageDestinationLossyCompressionQuality CFSTR("kCGImageDestinationLossyCompressionQuality")

// ---- image sources ----------------------------------------------------------

struct CGImageSource;
using CGImageSourceRef = std::shared_ptr<CGImageSource>;

// A source on the file at url: nothing for a missing file, a folder, a
// file that is not JPEG, PNG or TIFF, or a URL that names a folder. Options
// are not read.
CGImageSourceRef CGImageSourceCreateWithURL(const CFURLRef& url, const CFDictionaryRef& options);
// The source's type identifier ("public.jpeg", "public.png", "public.tiff").
CFStringRef CGImageSourceGetType(const CGImageSourceRef& source);
// 1 for a source whose first image's header can be read, else 0.
size_t CGImageSourceGetCount(const CGImageSourceRef& source);
// The first image's properties (index 0 only), from the header alone,
// without decoding its pixels: pixel width and height, depth, colour model,
// and the resolution and orientation when the file records them. Nothing
// when the header cannot be read.
CFDictionaryRef CGImageSourceCopyPropertiesAtIndex(const CGImageSourceRef& source, size_t index,
                                                   const CFDictionaryRef& options);
// The first image, decoded (index 0 only): 8-bit gray, RGB or CMYK, or
// 16-bit gray or RGB for such PNG and TIFF files. Nothing for a truncated or
// corrupt file. While an image from the source is held, the same image is
// answered again.
CGImageRef CGImageSourceCreateImageAtIndex(const CGImageSourceRef& source, size_t index,
                                           const CFDictionaryRef& options);

// ---- image destinations -------------------------------------------------------

struct CGImageDestination;
using CGImageDestinationRef = std::shared_ptr<CGImageDestination>;

// A destination writing count images to the file at url in the format of
// type: "public.tiff" (any number of pages), "public.jpeg", "public.png" or
// "com.microsoft.bmp" (one image). Nothing for any other type, a count of 0,
// or a URL that names a folder; the file is not touched until finalize.
// Options are not read.
CGImageDestinationRef CGImageDestinationCreateWithURL(const CFURLRef& url, const CFStringRef& type,
                                                      size_t count, const CFDictionaryRef& options);
// The same into a consumer's file: the document replaces what the file
// held, and a finalize that fails leaves the file empty (the file stays;
// it is the caller's). Nothing without a consumer.
CGImageDestinationRef CGImageDestinationCreateWithDataConsumer(const CGDataConsumerRef& consumer,
                                                               const CFStringRef& type, size_t count,
                                                               const CFDictionaryRef& options);
// Adds an image with its properties (resolution, orientation, JPEG
// quality). The image's rows are read only when the destination finalizes.
void CGImageDestinationAddImage(const CGImageDestinationRef& destination, const CGImageRef& image,
                                const CFDictionaryRef& properties);
// Writes the document, pulling each image's rows in order (from its
// provider, a batch at a time) into the encoder, so a page never has to be
// in memory whole. Pages are written in the formats the file type holds:
// TIFF holds 1-bit, gray, RGB and CMYK at 8 and 16 bits; PNG 1-bit, gray
// and RGB (CMYK becomes RGB); JPEG 8-bit gray, RGB and CMYK (deeper samples
// are reduced, 1-bit pages become gray); BMP 1-bit, 8-bit gray and RGB.
//
// True only when the whole document was written and closed. On any codec
// or I/O error (a full disk, a folder that cannot be written, a provider
// whose data ends early, an image added past the count) it answers false
// and no partial file is left at the path. The path is never followed
// through a symbolic link. A second finalize answers false.
bool CGImageDestinationFinalize(const CGImageDestinationRef& destination);
// Why the last finalize failed ("" when it did not).
std::string CGImageDestinationCopyErrorDescription(const CGImageDestinationRef& destination);
