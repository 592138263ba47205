// Pieces the codecs share: a buffered writer on a file descriptor, the
// format each encoder takes a page's rows in, the small Exif block that
// carries an orientation, and the size limit of a decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cg_internal.h"
#include "codecs.h"
#include "pixel_format.h"

namespace ktimageio {

// Writes through a buffer to fd; the first failure is kept and every later
// write answers false.
class FdSink {
public:
    explicit FdSink(int fd, size_t capacity = 256u << 10) : fd_(fd) { buffer_.reserve(capacity); }
    bool write(const void* data, size_t count);
    bool flush();
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    void fail(const std::string& why);

private:
    bool writeOut(const uint8_t* data, size_t count);
    int fd_;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
    std::string error_;
};

// Writes all of count bytes to fd (restarting after signals); false with
// errno set when it cannot.
bool writeAll(int fd, const void* data, size_t count);
bool pwriteAll(int fd, const void* data, size_t count, uint64_t offset);

// A page's rows in the format an encoder takes (converted when the image
// holds another), read in order. The rows stay valid until the next call.
class PageRows {
public:
    PageRows(const CGImage& image, const PixelFormat& wanted);
    const uint8_t* next();
    // The next count rows, rowBytes() apart, into dst.
    void readInto(uint8_t* dst, size_t count);
    // True when the image's provider delivered fewer rows than the image has.
    bool isShort() const { return reader_.isShort(); }
    size_t rowBytes() const { return rowBytes_; }

private:
    const CGImage& image_;
    PixelFormat wanted_;
    RowReader reader_;
    bool convert_;
    size_t rowBytes_;
    std::vector<uint8_t> row_;
};

// The Exif block (a little-endian TIFF structure with IFD0 holding the
// orientation tag alone), without the "Exif\0\0" prefix of a JPEG APP1.
std::vector<uint8_t> exifOrientationBlock(int orientation);
// The orientation in an Exif block (with or without the JPEG prefix).
std::optional<int> exifOrientation(const uint8_t* data, size_t size);

// A decode refuses an image whose pixels would take more than this.
uint64_t maxDecodedBytes();
void setMaxDecodedBytes(uint64_t bytes);

// A buffer for a decoded image, or null when it is too large or cannot be
// had.
std::shared_ptr<uint8_t> allocatePixels(uint64_t rowBytes, uint64_t rows);

// A dots-per-inch value usable in a file: finite and positive.
std::optional<double> usableDpi(const std::optional<double>& dpi);

} // namespace ktimageio
