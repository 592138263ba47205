// The codecs behind image sources and destinations: libjpeg-turbo, libpng
// and libtiff for reading and writing, and a small BMP writer. No library
// error ends the process: each library's error path comes back here as a
// failure (libjpeg and libpng through setjmp error managers, libtiff through
// handlers of the open file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreGraphics.h"

namespace ktimageio {

enum class FileKind { Unknown, Jpeg, Png, Tiff, Bmp };

// The kind of image file whose first bytes are these.
FileKind sniffKind(const uint8_t* bytes, size_t count);

// What a file's header tells without decoding its pixels.
struct HeaderInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;  // bits per sample
    CGColorSpaceModel model = kCGColorSpaceModelUnknown;
    std::optional<double> dpiWidth;
    std::optional<double> dpiHeight;
    std::optional<int> orientation;
};

// Each answers false (or null) for a file it cannot read, after any library
// error, and for a truncated or corrupt file.
bool readJpegHeader(const std::string& path, HeaderInfo* info);
bool readPngHeader(const std::string& path, HeaderInfo* info);
bool readTiffHeader(const std::string& path, HeaderInfo* info);
CGImageRef decodeJpeg(const std::string& path);
CGImageRef decodePng(const std::string& path);
CGImageRef decodeTiff(const std::string& path);

// The properties of one page of a document.
struct PageProperties {
    std::optional<double> dpiWidth;
    std::optional<double> dpiHeight;
    std::optional<int> orientation;  // 1 to 8
    std::optional<double> quality;   // lossy compression quality, 0 to 1
};

struct Page {
    CGImageRef image;
    PageProperties properties;
};

// Writes the pages to fd (open for writing, empty) in the format of kind;
// false after any codec, I/O or format error (with a reason in *error). The
// image's rows are pulled in order while the page is encoded. fd stays open.
// JPEG, PNG and BMP hold one page.
bool encodeTiff(int fd, const std::vector<Page>& pages, std::string* error);
bool encodeJpeg(int fd, const Page& page, std::string* error);
bool encodePng(int fd, const Page& page, std::string* error);
bool encodeBmp(int fd, const Page& page, std::string* error);

// Whether a TIFF of these pages needs the 64-bit offsets of BigTIFF: its
// samples and bookkeeping may pass 4 GiB.
bool tiffNeedsBigTiff(const std::vector<Page>& pages);

} // namespace ktimageio
